/*
 * Swaps descriptors 1 and 2 for pipes and runs one reader thread per pipe. Each reader polls its
 * pipe next to a shared eventfd and passes what it reads to queue, which fills the bounded channel
 * that Next empties. Restore undoes the swap, closes the channel, wakes the readers through the
 * eventfd and joins them. The destructor closes the descriptors only after that, so no reader can
 * still be polling one.
 */
#include "firewall/plugin/process/stdio_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "foundation/concurrency/spawn.hpp"

namespace firewall::plugin::process {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;

foundation::Result<std::unique_ptr<StdioRelay>> StdioRelay::Start() {
  std::unique_ptr<StdioRelay> r(new StdioRelay());
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return errors::Unexpected(errors::Errorf("pipe: {}", std::strerror(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because the close calls below may overwrite errno.
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return errors::Unexpected(errors::Errorf("pipe: {}", std::strerror(e)));
  }
  r->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The minimum of 3 keeps the duplicates off descriptors 0 to 2, even if one of those is closed.
  r->real_out_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  r->real_err_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (r->stop_fd_ < 0 || r->real_out_ < 0 || r->real_err_ < 0) {
    int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return errors::Unexpected(errors::Errorf("redirect standard output: {}", std::strerror(e)));
  }
  // Text buffered before the swap must reach the real output, not the pipe.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(out[1], STDOUT_FILENO);
  ::dup2(err[1], STDERR_FILENO);
  ::close(out[1]);
  ::close(err[1]);
  // A pipe makes stdio fully buffered; keep lines flowing to the host.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  r->out_r_ = out[0];
  r->err_r_ = err[0];
  StdioRelay* self = r.get();
  Error started =
      cc::StartThread(&r->out_reader_, [self] { self->ReadLoop(self->out_r_, kStdout); });
  // An Error converts to true when it holds a failure, so the second reader starts only if the
  // first did.
  if (!started) {
    started =
        cc::StartThread(&r->err_reader_, [self] { self->ReadLoop(self->err_r_, kStderr); });
  }
  if (started) {
    r->Restore();  // the real descriptors back, a reader already started joined
    return errors::Unexpected(errors::Wrap(started, "relay standard output"));
  }
  return r;
}

StdioRelay::~StdioRelay() {
  Restore();
  for (int fd : {real_out_, real_err_, out_r_, err_r_, stop_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void StdioRelay::ReadLoop(int fd, Channel ch) {
  ::pthread_setname_np(::pthread_self(), ch == kStdout ? "plugin-stdout" : "plugin-stderr");
  char buf[kChunkSize];
  while (true) {
    // Nobody reads the eventfd, so a single write to it stays visible and wakes both readers.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    // Never wait: a writer of the plugin blocked on a full pipe would hold
    // its call, and with it the thread serving it, for as long as nobody
    // reads. What does not fit is counted, and the count goes out in place.
    if (chunks_.IsClosed()) return;  // stopped
    queue(Chunk{ch, std::string(buf, static_cast<size_t>(got))});
  }
}

void StdioRelay::queue(Chunk chunk) {
  std::lock_guard lock(queue_mu_);
  const uint64_t size = chunk.data.size();
  // With 3000 bytes lost and no room for the notice, a 500-byte chunk is dropped too and lost_
  // becomes 3500. If the notice fits but the chunk does not, lost_ restarts at 500.
  if (lost_ > 0) {
    Chunk notice{kStderr, fmt::format("[{} bytes of plugin output dropped: nobody read them]\n",
                                      lost_)};
    if (!chunks_.TrySend(std::move(notice))) {
      lost_ += size;
      dropped_total_.fetch_add(size);
      return;
    }
    lost_ = 0;
  }
  if (!chunks_.TrySend(std::move(chunk))) {
    lost_ += size;
    dropped_total_.fetch_add(size);
  }
}

std::optional<StdioRelay::Chunk> StdioRelay::Next(const foundation::concurrency::Context& ctx) {
  if (chunks_.IsClosed()) return std::nullopt;
  return chunks_.Receive(ctx).item;
}

void StdioRelay::Stop() { chunks_.Close(); }

void StdioRelay::Restore() {
  if (restored_) return;
  restored_ = true;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(real_out_, STDOUT_FILENO);
  ::dup2(real_err_, STDERR_FILENO);
  Stop();
  uint64_t one = 1;
  // End of file cannot be relied on here: a child that inherited descriptor 1 or 2 may still hold
  // a pipe's write end.
  [[maybe_unused]] auto w = ::write(stop_fd_, &one, sizeof one);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

}  // namespace firewall::plugin::process
