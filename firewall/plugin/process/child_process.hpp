// A child process with its standard output and error read line by line.
//
// The child gets /dev/null as standard input, pipes as standard output and
// error, no other inherited descriptor, an empty signal mask and default
// signal dispositions. A reaper thread waits for it, so it never stays a
// zombie; Kill never hits a recycled process id because the id is only
// released by that reaper, under the same lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/concurrency/signal.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::plugin::process {

struct ChildOptions {
  std::string path;
  std::vector<std::string> args;  // without argv[0]
  std::vector<std::string>
      extra_env;  // KEY=VALUE, replacing inherited and earlier entries of the key
  // Called on reader threads with each line, line feed removed. Longer lines
  // than max_line arrive in pieces.
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
  // Called once when standard output reached its end (after the last line).
  std::function<void()> on_stdout_closed;
  size_t max_line = 64 * 1024;
};

class ChildProcess {
 public:
  static foundation::Result<std::unique_ptr<ChildProcess>> Start(ChildOptions opts);

  // Kills the child if it still runs, reaps it and stops the readers.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Exited reports whether the child has ended (and was reaped).
  bool Exited() const;

  // WaitExited waits up to timeout for the child to end.
  bool WaitExited(std::chrono::nanoseconds timeout) const;

  // OnExit registers fn to run once the child has ended (at once when it has).
  // fn runs on the reaper thread or the caller's; it must not block.
  void OnExit(std::function<void()> fn);

  // Kill sends SIGKILL unless the child has already ended.
  void Kill();

  // Signal sends sig unless the child has already ended.
  void Signal(int sig);

  // WaitStatus is the raw status from waitpid; valid once Exited().
  int WaitStatus() const;

  // WaitReaders waits until both output pipes reached their end.
  void WaitReaders();

 private:
  ChildProcess() = default;
  void ReapLoop();
  void ReadLoop(int fd, const std::function<void(std::string_view)>& sink);

  ChildOptions opts_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that stops the readers

  mutable std::mutex mu_;
  bool reaped_ = false;                         // guarded by mu_; the id is released
  foundation::concurrency::Signal exited_;      // closed once exit callbacks have run
  int status_ = 0;                              // guarded by mu_
  std::vector<std::function<void()>> on_exit_;  // guarded by mu_

  std::thread reaper_;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace firewall::plugin::process
