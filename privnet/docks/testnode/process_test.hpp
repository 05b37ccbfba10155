// The test node (docks-testnode) in a child process, for tests that need a
// hub of their own: its output is read line by line, and closing its stdin
// stops it. DOCKS_TESTNODE names the executable.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace privnet::docks::testing {

class NodeProcess {
 public:
  explicit NodeProcess(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    args.insert(args.begin(), DOCKS_TESTNODE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, DOCKS_TESTNODE, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  ~NodeProcess() {
    Stop();
    if (pid_ > 0 && Wait() < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The next line of output; empty after 20 s without one.
  std::string Line() {
    std::string l;
    for (;;) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return "";
      char c;
      if (::read(stdout_, &c, 1) != 1 || c == '\n') return l;
      l += c;
    }
  }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The node's threads and open descriptors, from /proc.
  int Threads() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  }
  int OpenFDs() const {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  // The relays the node holds open now; -1 when it did not answer within
  // 20 s.
  int Relays() {
    static constexpr char kAsk[] = "relays\n";
    // A node that ended fails the write, rather than ending this process.
    static const bool noSigpipe = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)noSigpipe;
    if (stdin_ < 0 || ::write(stdin_, kAsk, sizeof kAsk - 1) != ssize_t(sizeof kAsk - 1)) return -1;
    std::string l = Line();
    if (l.rfind("relays ", 0) != 0) return -1;
    return std::stoi(l.substr(7));
  }
  // Whether the node holds n relays open within timeout (asked every 50 ms:
  // each question is a round trip through the node's stdin).
  bool HoldsRelaysWithin(int n, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Relays() != n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // Ends the node's stdin: it stops its cranes and exits.
  void Stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The exit status, or -1 when the node is still running after 20 s.
  int Wait() {
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace privnet::docks::testing
