// Starting a server program as a host starts a plugin, and timing it until
// its first line on standard output (the handshake line).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/plugin/process/handshake.hpp"
#include "firewall/plugin/shared/handshake.hpp"

extern char** environ;

namespace bench::plugin {

// The host's environment for a plugin, its temporary directory set to dir.
inline std::vector<std::string> PluginEnvironment(const std::string& dir) {
  namespace process = firewall::plugin::process;
  const auto& hs = firewall::plugin::shared::Handshake;
  std::vector<std::string> extra = {
      std::string(hs.cookie_key) + "=" + std::string(hs.cookie_value),
      std::string(process::kEnvMinPort) + "=" + std::string(process::kMinPort),
      std::string(process::kEnvMaxPort) + "=" + std::string(process::kMaxPort),
      std::string(process::kEnvProtocolVersions) + "=" + std::to_string(hs.protocol_version),
      "TMPDIR=" + dir,
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string key = std::string(entry.substr(0, entry.find('='))) + "=";
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || std::string_view(x).starts_with(key);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The socket path of a handshake line ("1|1|unix|<path>|grpc|"); empty when
// the line names none.
inline std::string SocketOf(std::string_view line) {
  size_t a = line.find("|unix|");
  if (a == std::string_view::npos) return {};
  size_t b = line.find('|', a + 6);
  return std::string(line.substr(a + 6, b == std::string_view::npos ? b : b - a - 6));
}

// Starts path with args and env, reads its first stdout line, then kills and
// reaps it and removes the socket it announced. Returns an error text, empty
// on success; took is the time from the start until the line was read.
inline std::string StartToLine(const std::string& path, const std::vector<std::string>& args,
                               std::vector<std::string> env, std::string* line,
                               std::chrono::steady_clock::duration* took) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return "spawn " + path + ": " + std::strerror(rc);
  }
  line->clear();
  char c;
  for (;;) {
    ssize_t n = ::read(out[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line->push_back(c);
  }
  *took = std::chrono::steady_clock::now() - start;
  ::close(out[0]);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // A killed server leaves its socket behind.
  const std::string socket = SocketOf(*line);
  if (socket.empty()) return path + " wrote no handshake line";
  ::unlink(socket.c_str());
  return {};
}

}  // namespace bench::plugin
