/*
 * Runs a child program, passes its stdout and stderr to callbacks line by line, and tracks it
 * until it exits. Start builds the environment and arguments, spawns the child and starts three
 * threads: one reaps it, two read its pipes. The mutex ties reaping to signalling and to the
 * registration of exit callbacks, while stop_fd_ tells both readers to finish. Teardown has a
 * fixed order: kill, reap, stop the readers, join them, and only then close the descriptors they
 * use.
 */
#include "firewall/plugin/process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "foundation/concurrency/spawn.hpp"

extern char** environ;

namespace firewall::plugin::process {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;

namespace {

// Without an '=' the whole entry is the key, as find returns npos.
std::string_view EnvKey(std::string_view entry) { return entry.substr(0, entry.find('=')); }

void ClosePair(int p[2]) {
  if (p[0] >= 0) ::close(p[0]);
  if (p[1] >= 0) ::close(p[1]);
}

}  // namespace

foundation::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(ChildOptions opts) {
  std::unique_ptr<ChildProcess> c(new ChildProcess());
  c->opts_ = std::move(opts);

  // With A=1 inherited and A=2, A=3 among the extra entries, the child sees only A=3.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : c->opts_.extra_env) replaced = replaced || EnvKey(x) == EnvKey(entry);
    if (!replaced) env.emplace_back(entry);
  }
  // Among the extra entries the last one of a key wins.
  const auto& extra = c->opts_.extra_env;
  for (size_t i = 0; i < extra.size(); ++i) {
    bool later = false;
    for (size_t j = i + 1; j < extra.size(); ++j)
      later = later || EnvKey(extra[j]) == EnvKey(extra[i]);
    if (!later) env.push_back(extra[i]);
  }
  // These pointers lead into the strings of env, which must not grow or change from here until the
  // spawn; the same goes for args and argv.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args;
  args.push_back(c->opts_.path);
  for (const auto& a : c->opts_.args) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    // Keep errno before closing, which may overwrite it.
    int e = errno;
    ClosePair(out);
    ClosePair(err);
    return errors::Unexpected(errors::Errorf("pipe: {}", std::strerror(e)));
  }
  c->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->stop_fd_ < 0) {
    int e = errno;
    ClosePair(out);
    ClosePair(err);
    return errors::Unexpected(errors::Errorf("eventfd: {}", std::strerror(e)));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // Nothing else of ours leaks into the child, whatever other threads opened.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise pass through exec, and the child could start deaf
  // to a signal such as SIGTERM.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, c->opts_.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns its error instead of setting errno. The write ends are closed by now in
  // either case: while the parent held one, the readers would never see end of file.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    ::close(c->stop_fd_);
    // The destructor runs on this return and must not close the descriptor a second time.
    c->stop_fd_ = -1;
    return errors::Unexpected(errors::Errorf("start {}: {}", c->opts_.path, std::strerror(rc)));
  }
  c->pid_ = pid;
  c->out_fd_ = out[0];
  c->err_fd_ = err[0];
  // The threads read pid_ and the descriptors, so these are set before any thread starts. The raw
  // pointer stays good when the unique_ptr is moved to the caller, and the destructor joins the
  // threads before the object goes.
  ChildProcess* self = c.get();
  // Without its threads the child is not served: it is killed and reaped
  // (the destructor), and the caller gets the error.
  Error failed = cc::StartThread(&c->reaper_, [self] { self->ReapLoop(); });
  if (!failed) {
    failed = cc::StartThread(&c->out_reader_, [self] {
      self->ReadLoop(self->out_fd_, self->opts_.on_stdout);
      if (self->opts_.on_stdout_closed) self->opts_.on_stdout_closed();
    });
  }
  if (!failed) {
    failed = cc::StartThread(&c->err_reader_,
                          [self] { self->ReadLoop(self->err_fd_, self->opts_.on_stderr); });
  }
  if (failed) return errors::Unexpected(errors::Wrap(failed, "start " + c->opts_.path));
  return c;
}

// Must not run inside a callback on one of the three threads, since it joins them.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    Kill();
    if (reaper_.joinable()) {
      reaper_.join();
    } else {
      ::waitpid(pid_, nullptr, 0);  // no reaper could be started
    }
  }
  // End of file may never come if a descendant of the child still holds a pipe open, so the
  // readers are woken explicitly. Neither reads the eventfd, so one write stays visible to both.
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop_fd_, &one, sizeof one);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void ChildProcess::ReapLoop() {
  // Learn of the exit without releasing the id, so that Kill (under mu_)
  // can never signal a recycled process.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::vector<std::function<void()>> fns;
  {
    // The child has already exited, so waitpid does not hold the lock for long. Setting reaped_
    // and taking the callbacks in the same section means OnExit either adds to this batch or runs
    // its callback itself; none is lost.
    std::lock_guard<std::mutex> lock(mu_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    reaped_ = true;
    fns.swap(on_exit_);
  }
  // Exit callbacks finish before waiters learn of the exit.
  for (auto& fn : fns) fn();
  exited_.Close();
}

// Lines reach sink without their newline, as views into a buffer that changes afterwards: a sink
// must copy what it keeps.
void ChildProcess::ReadLoop(int fd, const std::function<void(std::string_view)>& sink) {
  std::string pending;
  char buf[4096];
  bool draining = false;
  auto emit = [&](std::string_view line) {
    if (sink) sink(line);
  };
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      // Stopping: keep what is already written (the child may be gone, its
      // last lines are still in the pipe), without waiting for more.
      if (!draining) {
        draining = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
      // While stopping, leave once this poll shows neither data nor a hang-up on the pipe.
      if (!(fds[0].revents & (POLLIN | POLLHUP))) break;
    }
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && !draining) continue;
      break;
    }
    if (r == 0) break;
    pending.append(buf, static_cast<size_t>(r));
    size_t start = 0;
    // From "ab\ncd\nef" this passes on "ab" and "cd" and keeps "ef" for the next read.
    while (true) {
      size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      emit(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    // Only an unfinished tail is cut, to bound memory: with max_line 10, 25 bytes go out as 10 and
    // 10, and 5 stay. A max_line of 0 would loop forever.
    while (pending.size() >= opts_.max_line) {
      emit(std::string_view(pending).substr(0, opts_.max_line));
      pending.erase(0, opts_.max_line);
    }
  }
  // Output that ends without a newline still counts as a line.
  if (!pending.empty()) emit(pending);
}

bool ChildProcess::Exited() const { return exited_.IsClosed(); }

bool ChildProcess::WaitExited(std::chrono::nanoseconds timeout) const {
  return exited_.WaitFor(std::chrono::duration_cast<foundation::concurrency::Duration>(timeout));
}

// Runs fn on the reaper's thread, or at once on the caller's when the child is already reaped; in
// both cases without the lock, so fn may call Signal.
void ChildProcess::OnExit(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaped_) {
      on_exit_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void ChildProcess::Kill() { Signal(SIGKILL); }

void ChildProcess::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reaped_) ::kill(pid_, sig);
}

// The raw waitpid status, meaningful only after the exit: exit code 3 reads as 768, so decode it
// with WIFEXITED and WEXITSTATUS.
int ChildProcess::WaitStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

// Does not wake the readers, so it blocks until both streams end, even past the child's exit if a
// descendant keeps one open.
void ChildProcess::WaitReaders() {
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

}  // namespace firewall::plugin::process
