/*
 * Creates Unix socket listeners at fresh random paths and accepts connections until told to stop.
 * Listen reserves a path, binds a socket of mode 0600 to it and pairs it with an eventfd. Accept
 * polls both descriptors; Close, which may run on another thread, makes the eventfd readable,
 * shuts the socket down and removes its file. The descriptors stay open until the destructor, so
 * the accepting thread must have ended by then.
 */
#include "firewall/plugin/process/unix_listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "foundation/utils/quote.hpp"

namespace firewall::plugin::process {

namespace errors = foundation::errors;

namespace {
// Wait after a failed accept, doubled while failures go on.
constexpr int kAcceptBackoffMinMs = 5;
constexpr int kAcceptBackoffMaxMs = 1000;
}  // namespace

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t == nullptr || *t == '\0') return "/tmp";
  return t;
}

foundation::Result<std::string> ReserveSocketPath(const std::string& dir_in) {
  std::string dir = dir_in.empty() ? TempDir() : dir_in;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string tmpl = dir + "/pluginXXXXXX";
  constexpr size_t kMaxPath = sizeof(sockaddr_un{}.sun_path) - 1;
  // sun_path holds 108 bytes on Linux, one kept for the terminating NUL. "/pluginXXXXXX" takes 13
  // of the other 107, so dir may have up to 94.
  if (tmpl.size() > kMaxPath) {
    return errors::Unexpected(errors::Errorf(
        "socket path {} is too long for a Unix socket ({} bytes, at most {}); use a shorter TMPDIR",
        foundation::utils::Quote(tmpl), tmpl.size(), kMaxPath));
  }
  // mkostemp replaces the X characters in tmpl itself, so tmpl then holds the chosen name.
  int tfd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (tfd < 0) {
    return errors::Unexpected(
        errors::Errorf("create temporary file in {}: {}", dir, std::strerror(errno)));
  }
  ::close(tfd);
  ::unlink(tmpl.c_str());
  // The name is free again from here on; if something else takes it first, bind fails with an
  // error and does not replace the file.
  return tmpl;
}

foundation::Result<std::unique_ptr<UnixListener>> UnixListener::Listen(const std::string& dir) {
  auto reserved = ReserveSocketPath(dir);
  if (!reserved) return errors::Unexpected(reserved.error());
  std::string tmpl = std::move(*reserved);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Unexpected(errors::Errorf("socket: {}", std::strerror(errno)));
  // On Linux the socket file takes the socket inode's mode at bind time, so
  // the file never exists with wider permissions.
  if (::fchmod(fd, 0600) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return errors::Unexpected(errors::Errorf("chmod socket: {}", std::strerror(e)));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and ReserveSocketPath limits the length, so a terminating NUL remains.
  std::memcpy(addr.sun_path, tmpl.data(), tmpl.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return errors::Unexpected(errors::Errorf("listen unix {}: {}", tmpl, std::strerror(e)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return errors::Unexpected(errors::Errorf("listen unix {}: {}", tmpl, std::strerror(e)));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return errors::Unexpected(errors::Errorf("eventfd: {}", std::strerror(e)));
  }
  return std::unique_ptr<UnixListener>(new UnixListener(fd, wake, std::move(tmpl)));
}

UnixListener::UnixListener(int fd, int wake_fd, std::string path)
    : fd_(fd), wake_fd_(wake_fd), path_(std::move(path)) {}

UnixListener::~UnixListener() {
  // Close keeps both descriptors open. Closing them there could let their numbers be reused while
  // Accept still polls them.
  Close();
  ::close(fd_);
  ::close(wake_fd_);
}

int UnixListener::Accept() {
  int backoff_ms = 0;  // after a failed accept: wait before the next try
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // While backing off only Close can end the wait.
    int n = backoff_ms > 0 ? ::poll(&fds[1], 1, backoff_ms) : ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Looked at before accepting, so closing wins over a connection that is already queued.
    if (fds[1].revents != 0) return -1;
    if (backoff_ms == 0 && (fds[0].revents & (POLLERR | POLLNVAL))) return -1;
    // Also reached when a backoff wait times out, which is how the accept is tried again.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    switch (errno) {
      case EINTR:
      case EAGAIN:
      case ECONNABORTED:
        // These say nothing about the listener's health, so the next turn polls again without a
        // delay.
        backoff_ms = 0;
        continue;
      case EBADF:
      case EINVAL:
      case ENOTSOCK:
      case EOPNOTSUPP:
      case EFAULT:
        return -1;  // the listener itself is gone
      // The wait runs 5, 10, 20 and so on to 640 ms, then stays at 1000. The listening socket is
      // left out of that poll, since its queued connection would end the wait at once.
      default:
        // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), or
        // a connection's own failure: it may pass, so keep accepting, but
        // without spinning while it lasts.
        backoff_ms = std::min(backoff_ms == 0 ? kAcceptBackoffMinMs : backoff_ms * 2,
                              kAcceptBackoffMaxMs);
        continue;
    }
  }
}

void UnixListener::Close() {
  // Just the first call goes on, so a repeated Close cannot unlink a file made later at the same
  // path.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  // Accept does not read the counter back, so the eventfd stays readable and later calls return -1
  // too. The shutdown below ends an accept4 that is already blocking.
  [[maybe_unused]] auto w = ::write(wake_fd_, &one, sizeof one);
  ::shutdown(fd_, SHUT_RDWR);
  ::unlink(path_.c_str());
}

}  // namespace firewall::plugin::process
