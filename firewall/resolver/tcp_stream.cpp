// Dialing the TCP and TLS streams of the TCP transport, and the framing of
// DNS messages on them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "firewall/resolver/tcp.hpp"
#include "firewall/resolver/internal.hpp"

namespace firewall::resolver {

namespace errors = foundation::errors;
using Clock = std::chrono::steady_clock;

// Framing.

void tcpFrameReader::Feed(std::span<const uint8_t> bytes) {
  // Once every buffered byte has been handed out, the buffer restarts at the front, which costs no
  // copying. A leftover partial message is not dropped here: then off_ is below the size and the
  // new bytes go behind it.
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<dnsmsg::Message>> tcpFrameReader::Next() {
  // Works on the unread part that starts at off_. Callers repeat the call after each Feed until it
  // gives none, because one read may carry several messages.
  size_t avail = buf_.size() - off_;
  if (avail < 2) return std::optional<dnsmsg::Message>();
  // The length is big-endian and does not count its own two bytes: 0x01 0x2C gives 300, so the
  // whole frame takes 302 bytes.
  size_t len = (size_t{buf_[off_]} << 8) | buf_[off_ + 1];
  if (avail < 2 + len) {
    // Keep only the partial message.
    if (off_ > 0) {
      // Moving the tail only when a message is incomplete means that a batch of messages costs one
      // move, not one for each message. Any span into buf_ is invalid after this.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(off_));
      off_ = 0;
    }
    return std::optional<dnsmsg::Message>();
  }
  std::span<const uint8_t> wire(buf_.data() + off_ + 2, len);
  // The frame is stepped over before it is unpacked, so off_ moves past it even when Unpack fails.
  // wire stays valid because buf_ itself is not changed.
  off_ += 2 + len;
  auto msg = dnsmsg::Message::Unpack(wire);
  if (!msg) return errors::Unexpected(errors::Errorf("dns: {}", msg.error().Message()));
  return std::optional<dnsmsg::Message>(std::move(*msg));
}

namespace tcpio {
namespace {

std::string sysErr(int e) { return std::strerror(e); }

// Owns a descriptor until release hands it on, so the early returns and continues in connectTCP
// and handshake cannot leak the socket. A negative value means that nothing is owned.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for events on fd until the deadline; 0 on a time-out.
int waitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out again on each round, so signals that interrupt poll cannot stretch
  // the deadline.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    // The cast to milliseconds cuts off the fraction, so one is added to keep poll from waking
    // early: 41.7 ms left becomes 41 and then a wait of 42.
    int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc > 0) return rc;
  }
}

// Owns the connected socket. The IOStatus values tell the caller what to poll for; a write may
// take fewer bytes than offered, and n says how many went out.
class TCPStream final : public Stream {
 public:
  explicit TCPStream(int fd) : fd_(fd) {}
  ~TCPStream() override { Close(); }
  int Fd() const override { return fd_; }
  IOResult Read(uint8_t* buf, size_t len) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n > 0) return {IOStatus::Done, static_cast<size_t>(n), {}};
      // A recv of zero bytes is the peer's orderly end of the stream, which is kept apart from an
      // error. With len 0 it could not be told from an empty read, so callers need a non-empty
      // buffer.
      if (n == 0) return {IOStatus::Closed, 0, {}};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {IOStatus::WantRead, 0, {}};
      return {IOStatus::Error, 0, sysErr(errno)};
    }
  }
  IOResult Write(const uint8_t* buf, size_t len) override {
    for (;;) {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; otherwise SIGPIPE would by default
      // end the process.
      ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
      if (n >= 0) return {IOStatus::Done, static_cast<size_t>(n), {}};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {IOStatus::WantWrite, 0, {}};
      return {IOStatus::Error, 0, sysErr(errno)};
    }
  }
  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

// A socket BIO that never raises SIGPIPE and keeps the last errno.
struct SockBIO {
  int fd = -1;
  int lastErrno = 0;
};

int bioWrite(BIO* b, const char* data, int len) {
  auto* s = static_cast<SockBIO*>(BIO_get_data(b));
  // Retry flags left from an earlier call would make OpenSSL take a real failure for a wait, so
  // they are cleared before each attempt and set again only for EAGAIN.
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::send(s->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    s->lastErrno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int bioRead(BIO* b, char* buf, int len) {
  auto* s = static_cast<SockBIO*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(s->fd, buf, static_cast<size_t>(len), 0);
    if (n >= 0) {
      // Clearing lastErrno marks the end of the stream. Without it an EAGAIN from an earlier read
      // would stay there and TLSStream::failure would report a plain close as an error.
      if (n == 0) s->lastErrno = 0;
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    s->lastErrno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

// OpenSSL flushes the BIO during the handshake and treats a result of 0 as failure. Nothing is
// buffered here, so a flush simply succeeds; other commands are answered with 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  // A BIO that is not marked as initialised refuses reads and writes. The SockBIO is attached
  // later, in handshake.
  BIO_set_init(b, 1);
  return 1;
}

int bioDestroy(BIO* b) {
  // Runs when the last reference to the BIO goes, which happens inside SSL_free. Deleting a null
  // pointer is harmless, so a BIO that never got its SockBIO can be freed as well.
  delete static_cast<SockBIO*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* sockMethod() {
  // Made once, kept for the life of the process.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dns tcp socket");
    if (bm == nullptr) return bm;
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    BIO_meth_set_destroy(bm, bioDestroy);
    return bm;
  }();
  return m;
}

// Drains this thread's OpenSSL error queue into one text.
std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    const char* reason = ERR_reason_error_string(e);
    out += reason != nullptr ? reason : buf;
  }
  return out;
}

// Owns the descriptor and the session, and through the session the BIO with its SockBIO. Either
// direction can return WantRead or WantWrite, since TLS may have to read in order to write and the
// reverse.
class TLSStream final : public Stream {
 public:
  TLSStream(int fd, SSL* ssl, SockBIO* bio) : fd_(fd), ssl_(ssl), bio_(bio) {}
  ~TLSStream() override { Close(); }
  int Fd() const override { return fd_; }

  IOResult Read(uint8_t* buf, size_t len) override {
    // SSL_get_error also looks at this thread's error queue, so an entry left by some other call
    // would turn a harmless wait into a failure.
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, buf, len, &n);
    if (rc == 1) return {IOStatus::Done, n, {}};
    return failure(rc);
  }
  IOResult Write(const uint8_t* buf, size_t len) override {
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_write_ex(ssl_, buf, len, &n);
    if (rc == 1) return {IOStatus::Done, n, {}};
    return failure(rc);
  }
  void Close() override {
    if (ssl_ != nullptr) {
      // The session is ended before the descriptor is closed because the close notification still
      // goes out through that socket. Resetting both members makes a second call, such as the one
      // from the destructor, do nothing.
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);  // best effort, without waiting
      SSL_free(ssl_);            // frees the BIO and its SockBIO
      ssl_ = nullptr;
      ERR_clear_error();
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  IOResult failure(int rc) {
    int e = SSL_get_error(ssl_, rc);
    switch (e) {
      case SSL_ERROR_WANT_READ:
        return {IOStatus::WantRead, 0, {}};
      case SSL_ERROR_WANT_WRITE:
        return {IOStatus::WantWrite, 0, {}};
      case SSL_ERROR_ZERO_RETURN:
        return {IOStatus::Closed, 0, {}};
      case SSL_ERROR_SYSCALL: {
        std::string err = sslErrors();
        if (err.empty()) {
          // An empty queue with lastErrno 0 means that bioRead saw the end of the stream, so a
          // peer that closes the socket without a TLS notification counts as Closed.
          if (bio_->lastErrno == 0) return {IOStatus::Closed, 0, {}};
          err = sysErr(bio_->lastErrno);
        }
        return {IOStatus::Error, 0, err};
      }
      default: {
        std::string err = sslErrors();
        return {IOStatus::Error, 0, "tls: " + (err.empty() ? std::string("error") : err)};
      }
    }
  }

  int fd_;
  SSL* ssl_;
  SockBIO* bio_;  // owned by ssl_
};

// The period serves both as the idle time before the first probe and as the gap between probes.
// TCP_NODELAY sends small queries at once instead of holding them until earlier data is
// acknowledged.
void setKeepAlive(int fd, std::chrono::seconds period) {
  int one = 1;
  int secs = static_cast<int>(period.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A non-blocking connected socket to one of the host's addresses.
Result<int> connectTCP(const DialOptions& o, Clock::time_point deadline) {
  std::string host, port;
  if (!splitHostPort(o.address, host, port)) {
    return errors::Unexpected(errors::Errorf("dial tcp {}: missing port in address", o.address));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  if (auto ip = netutils::IP::Parse(host)) {
    // A literal address is marked numeric, so getaddrinfo only converts it and asks no name
    // server.
    hints.ai_flags |= AI_NUMERICHOST;
    host = ip->String();
  }
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return errors::Unexpected(
        errors::Errorf("dial tcp {}: lookup {}: {}", o.address, host, ::gai_strerror(rc)));
  }
  std::string lastErr = "no addresses";
  // The addresses are tried in turn under one shared deadline. lastErr keeps only the latest
  // failure, and that is the one reported when none of them connects.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    FdGuard fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      lastErr = "socket: " + sysErr(errno);
      continue;
    }
    setKeepAlive(fd.get(), o.keepAlive);
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      lastErr = "connect: " + sysErr(errno);
      continue;
    }
    int rc = waitFor(fd.get(), POLLOUT, deadline);
    if (rc == 0) {
      lastErr = "i/o timeout";
      // The deadline is used up for the remaining addresses too, so the loop ends here, while
      // other failures move on to the next address.
      break;
    }
    // A writable socket only says that the connect attempt is over. SO_ERROR tells whether it
    // worked, for example 0 or ECONNREFUSED.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (rc < 0) {
      soErr = errno;
    } else {
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    }
    if (soErr != 0) {
      lastErr = "connect: " + sysErr(soErr);
      continue;
    }
    ::freeaddrinfo(res);
    return fd.release();
  }
  ::freeaddrinfo(res);
  return errors::Unexpected(errors::Errorf("dial tcp {}: {}", o.address, lastErr));
}

Result<std::unique_ptr<Stream>> handshake(int rawFd, const DialOptions& o,
                                          Clock::time_point deadline) {
  // Takes over rawFd at once, so each error return closes it; only the finished TLSStream gets it
  // through release.
  FdGuard fd(rawFd);
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return errors::Unexpected(errors::Errorf("tls: {}", sslErrors()));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  int loaded = o.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                : SSL_CTX_load_verify_locations(ctx, o.caFile.c_str(), nullptr);
  if (loaded != 1) {
    std::string err = sslErrors();
    SSL_CTX_free(ctx);
    return errors::Unexpected(errors::Errorf(
        "tls: cannot load the trusted certificate authorities{}: {}",
        o.caFile.empty() ? std::string() : " from \"" + o.caFile + "\"", err));
  }
  SSL* ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the session keeps its own reference
  if (ssl == nullptr) return errors::Unexpected(errors::Errorf("tls: {}", sslErrors()));
  BIO_METHOD* method = sockMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    return errors::Unexpected(errors::New("tls: cannot make the socket BIO"));
  }
  // Once attached, the SockBIO belongs to the BIO and is deleted by bioDestroy. It borrows the
  // descriptor number and never closes it.
  auto* sb = new SockBIO{fd.get(), 0};
  BIO_set_data(bio, sb);
  // Passing the same BIO for reading and writing hands over a single reference, so SSL_free
  // releases it exactly once and sb must not be used after that.
  SSL_set_bio(ssl, bio, bio);
  // A write may finish after part of the data, and a retry may pass the same bytes at another
  // address. The second matters because the output buffer is a vector that can move as it grows.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // An address is checked against the IP entries of the certificate and is not sent as a server
  // name, since that TLS extension carries host names only.
  if (netutils::IP::Parse(o.serverName)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), o.serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, o.serverName.c_str());
    SSL_set1_host(ssl, o.serverName.c_str());
  }
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc == 1) break;
    int e = SSL_get_error(ssl, rc);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      std::string err;
      // The verify result is looked at first because it names the reason, such as an unknown
      // issuer, where the error queue would only say that verification failed.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        err = fmt::format("tls: failed to verify certificate: {}",
                          X509_verify_cert_error_string(verify));
      } else {
        err = sslErrors();
        if (err.empty()) err = sb->lastErrno != 0 ? sysErr(sb->lastErrno) : "connection closed";
        err = "tls: handshake failed: " + err;
      }
      SSL_free(ssl);
      return errors::Unexpected(errors::New(err));
    }
    int w = waitFor(fd.get(), events, deadline);
    if (w <= 0) {
      SSL_free(ssl);
      ERR_clear_error();
      return errors::Unexpected(errors::New("tls: handshake failed: i/o timeout"));
    }
  }
  return std::unique_ptr<Stream>(std::make_unique<TLSStream>(fd.release(), ssl, sb));
}

}  // namespace

Result<std::unique_ptr<Stream>> Dial(const DialOptions& o) {
  // One deadline spans all the steps. If lookup and connect take 800 ms of a 3000 ms time-out,
  // 2200 ms remain for the handshake.
  auto deadline = Clock::now() + o.timeout;
  auto fd = connectTCP(o, deadline);
  if (!fd) return errors::Unexpected(fd.error());
  if (!o.tls) return std::unique_ptr<Stream>(std::make_unique<TCPStream>(*fd));
  return handshake(*fd, o, deadline);
}

}  // namespace tcpio
}  // namespace firewall::resolver
