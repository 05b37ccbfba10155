/*
 * Turns Linux stream sockets into connection and listener objects that one thread can block on
 * while another ends them. A dial or an accept yields a descriptor, held by a guard while setup
 * can still fail and then owned by an FdConn. Reading, writing and accepting share one pattern
 * with Close: it sets closed_ first and shuts the socket down second, and the woken thread checks
 * closed_ again to tell its own side's close from a peer's or a system error. Addresses are not
 * stored but asked of the kernel on each call.
 */
#include "privnet/ships/conn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace privnet::ships {

namespace errors = foundation::errors;
namespace cc = foundation::concurrency;

namespace {

std::string sysErr(int e) { return std::strerror(e); }

// Ports arrive in network byte order, so the bytes 1F 90 become 8080 through ntohs. The length
// matters only for Unix sockets: an unnamed one ends where sun_path begins, which gives n = 0 and
// an empty Text, and strnlen keeps a path without a terminating NUL within bounds.
NetAddr fromSockaddr(const sockaddr_storage& ss, socklen_t len) {
  NetAddr a;
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    a.Network = "tcp";
    a.ip = *IP::FromBytes({reinterpret_cast<const uint8_t*>(&s->sin_addr), 4});
    a.Port = ntohs(s->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.Network = "tcp";
    a.ip = *IP::FromBytes({reinterpret_cast<const uint8_t*>(&s->sin6_addr), 16});
    a.Port = ntohs(s->sin6_port);
  } else if (ss.ss_family == AF_UNIX) {
    const auto* s = reinterpret_cast<const sockaddr_un*>(&ss);
    a.Network = "unix";
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    a.Text = std::string(s->sun_path, strnlen(s->sun_path, n));
  } else {
    a.Network = "unknown";
  }
  return a;
}

NetAddr sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The lookup can fail in normal use, for example getpeername once the peer is gone; callers then
  // get an address without an IP instead of an error.
  if (rc != 0) return NetAddr::Other("unknown", "");
  return fromSockaddr(ss, len);
}

socklen_t toSockaddr(const IP& ip, uint16_t port, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof(*ss));
  // The 16-byte form keeps an IPv4 address in its last four bytes, hence the offset 12. An address
  // that is not IPv4, the empty one included, takes the IPv6 path below, which Listen relies on.
  if (ip.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, ip.Bytes16().data() + 12, 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  std::memcpy(&s->sin6_addr, ip.Bytes16().data(), 16);
  return sizeof(sockaddr_in6);
}

// An owned descriptor for the paths that may fail half-way.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Gives up ownership: the destructor then sees -1 and closes nothing. Call it only when no
  // failure can follow that should close the descriptor.
  int release() { return std::exchange(fd, -1); }
};

// Errors of accept that concern only the connection it was about to return.
bool pendingConnError(int e) {
  switch (e) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string NetAddr::String() const {
  if (!HasIP()) return Text;
  if (ip.Is4()) return fmt::format("{}:{}", ip.String(), Port);
  return fmt::format("[{}]:{}", ip.String(), Port);
}

const Error& ErrEOF() {
  static const Error e = errors::Sentinel("EOF");
  return e;
}

const Error& ErrClosed() {
  static const Error e = errors::Sentinel("use of closed network connection");
  return e;
}

const Error& ErrTimeout() {
  static const Error e = errors::Sentinel("i/o timeout");
  return e;
}

FdConn::FdConn(int fd) : fd_(fd) {}

FdConn::~FdConn() { ::close(fd_); }

Result<size_t> FdConn::Read(std::span<uint8_t> buf) {
  // recv with no room would return 0, which is read as the end of the stream below.
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (closed_.load()) return errors::Unexpected(ErrClosed());
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      // The shutdown in Close also makes recv return 0, so only the flag separates a local close
      // from the peer's end of stream.
      if (closed_.load()) return errors::Unexpected(ErrClosed());
      return errors::Unexpected(ErrEOF());
    }
    if (errno == EINTR) continue;
    return errors::Unexpected(errors::Errorf("read: {}", sysErr(errno)));
  }
}

// Tries to send before looking at the deadline, so data that fits at once goes out even if the
// deadline has passed. When the buffer is full it polls for room and starts over; poll's own
// findings are ignored, since the next send reports any socket error.
Result<size_t> FdConn::Write(std::span<const uint8_t> data,
                             std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (closed_.load()) return errors::Unexpected(ErrClosed());
    // Never blocks in send: a peer that stops reading must not hold the
    // writer past its deadline.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    // Saved at once, because later calls may overwrite errno.
    int e = errno;
    if (e == EINTR) continue;
    if (closed_.load()) return errors::Unexpected(ErrClosed());
    if (e != EAGAIN && e != EWOULDBLOCK) {
      return errors::Unexpected(errors::Errorf("write: {}", sysErr(e)));
    }
    // Rounding up keeps the last fraction: 0.4 ms left polls for 1 ms, where rounding down would
    // give 0 and time out early. The cap of 1 << 30 ms, about 12 days, keeps the value within
    // poll's int; a longer wait simply goes round the loop again.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) return errors::Unexpected(errors::Wrapf(ErrTimeout(), "write"));
    // Close shuts the socket down, which wakes this poll.
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30))) < 0 &&
        errno != EINTR) {
      return errors::Unexpected(errors::Errorf("write: poll: {}", sysErr(errno)));
    }
  }
}

void FdConn::Close() {
  // The flag must be set before the shutdown, or a woken thread could still read it as false and
  // report an end of stream or a system error.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

NetAddr FdConn::LocalAddr() const { return sockName(fd_, false); }
NetAddr FdConn::RemoteAddr() const { return sockName(fd_, true); }

Result<std::shared_ptr<Conn>> DialTCP(const cc::Context& ctx, const IP& ip, uint16_t port,
                                      std::chrono::nanoseconds timeout) {
  NetAddr target = NetAddr::TCP(ip, port);
  auto fail = [&](std::string reason) {
    return errors::Unexpected(errors::Errorf("dial tcp {}: {}", target.String(), reason));
  };
  if (Error e = ctx.Err()) return errors::Unexpected(errors::Wrapf(e, "dial tcp {}", target.String()));
  if (ip.Empty()) return fail("missing address");

  sockaddr_storage ss;
  socklen_t sslen = toSockaddr(ip, port, &ss);
  // Non-blocking, so that connect returns at once with EINPROGRESS and the wait can watch the
  // context and the timeout as well.
  Fd sock(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return fail("socket: " + sysErr(errno));

  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&ss), sslen) != 0) {
    if (errno != EINPROGRESS) return fail("connect: " + sysErr(errno));
    // The context's end rings an eventfd that the wait below polls; the
    // callback owns its own reference, as it may run after we returned.
    auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake->fd < 0) return fail("eventfd: " + sysErr(errno));
    cc::AfterFuncHandle onEnd = cc::AfterFunc(ctx, [wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake->fd, &one, sizeof(one));
    });
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        onEnd.Stop();
        return fail("i/o timeout");
      }
      pollfd p[2] = {{sock.fd, POLLOUT, 0}, {wake->fd, POLLIN, 0}};
      int rc = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        onEnd.Stop();
        return fail("poll: " + sysErr(errno));
      }
      // Checked before the socket, so a context that ended wins even if the connection completed
      // in the same poll. If the eventfd rang but the context gives no error, ErrCanceled stands
      // in, so the caller still gets a failure.
      if (p[1].revents != 0 || ctx.Err()) {
        onEnd.Stop();
        Error e = ctx.Err();
        if (!e) e = cc::ErrCanceled();
        return errors::Unexpected(errors::Wrapf(e, "dial tcp {}", target.String()));
      }
      if (p[0].revents != 0) break;
    }
    onEnd.Stop();
    // Readiness only says that the attempt is over, not that it succeeded. A refused connection
    // also wakes the poll, and its reason is found in SO_ERROR.
    int soErr = 0;
    socklen_t l = sizeof(soErr);
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &soErr, &l) != 0) soErr = errno;
    if (soErr != 0) return fail("connect: " + sysErr(soErr));
  }
  // FdConn::Read expects a blocking socket: on a non-blocking one recv would fail with EAGAIN
  // whenever no data is waiting, and Read would return that as an error.
  int flags = ::fcntl(sock.fd, F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail("fcntl: " + sysErr(errno));
  }
  int one = 1;
  ::setsockopt(sock.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return std::make_shared<FdConn>(sock.release());
}

TCPListener::~TCPListener() { ::close(fd_); }

Result<std::shared_ptr<TCPListener>> TCPListener::ListenOn(const IP& ip, uint16_t port,
                                                           int backlog) {
  sockaddr_storage ss;
  socklen_t sslen = toSockaddr(ip, port, &ss);
  Fd sock(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return errors::Unexpected(errors::Errorf("listen tcp: socket: {}", sysErr(errno)));
  int one = 1;
  ::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Must come before bind. Only the empty address opens the socket to IPv4 too; a specific IPv6
  // address keeps the system's setting.
  if (ss.ss_family == AF_INET6 && ip.Empty()) {
    int zero = 0;
    ::setsockopt(sock.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  NetAddr a = NetAddr::TCP(ip, port);
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&ss), sslen) != 0) {
    return errors::Unexpected(errors::Errorf("listen tcp {}: bind: {}", a.String(), sysErr(errno)));
  }
  if (::listen(sock.fd, backlog) != 0) {
    return errors::Unexpected(errors::Errorf("listen tcp {}: {}", a.String(), sysErr(errno)));
  }
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<TCPListener>(new TCPListener(sock.release()));
}

Result<std::shared_ptr<TCPListener>> TCPListener::Listen(uint16_t port) {
  // The unspecified IPv6 address takes IPv4 as well; hosts without IPv6
  // fall back to IPv4 only.
  auto l = ListenOn(IP(), port, SOMAXCONN);
  // Any failure of the first attempt leads to the second, whose result, error included, is what
  // the caller gets.
  if (l) return l;
  return ListenOn(IP::V4(0, 0, 0, 0), port, SOMAXCONN);
}

Result<std::shared_ptr<Conn>> TCPListener::Accept() {
  for (;;) {
    if (closed_.load()) return errors::Unexpected(ErrClosed());
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return std::make_shared<FdConn>(fd);
    }
    int e = errno;
    // Close wakes accept4 with an error of its own, so the flag is checked before the code is
    // judged.
    if (closed_.load()) return errors::Unexpected(ErrClosed());
    if (pendingConnError(e)) continue;
    return errors::Unexpected(errors::Errorf("accept tcp {}: {}", Addr().String(), sysErr(e)));
  }
}

void TCPListener::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

// Asks the socket, so after listening on port 0 this shows the port the kernel picked.
NetAddr TCPListener::Addr() const { return sockName(fd_, false); }

}  // namespace privnet::ships
