// Test support: this test binary started again to run one case in a
// process of its own (a crash, a kill or a resource limit of its own).
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace foundation::utils::testing {

// Starts this binary running the tests filter names, with env added to the
// environment and, when fd3 is not negative, fd3 as its descriptor 3; its
// output goes to ours. The child's id, or -1.
inline pid_t spawnSelf(const std::string& filter, const std::vector<std::string>& env,
                       int fd3 = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string f = "--gtest_filter=" + filter;
  std::string brief = "--gtest_brief=1";
  char* argv[] = {self.data(), f.data(), brief.data(), nullptr};
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; e++) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return err == 0 ? pid : -1;
}

}  // namespace foundation::utils::testing
