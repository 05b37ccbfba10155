// The HTTP server on Beast. Each connection has its own thread and its own
// io_context; reads and writes are asynchronous operations run to completion
// on that thread, so that time-outs and shutdown can interrupt them.
#include "foundation/api/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "foundation/api/api.hpp"
#include "foundation/api/server_conn.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/duration.hpp"

namespace foundation::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

const Error& ErrServerClosed() {
  static const Error e = errors::Sentinel("http: Server closed");
  return e;
}

namespace {

constexpr uint64_t kMaxBody = 20000000;

struct Conn;

}  // namespace

struct Server::State {
  ServerOptions opts;
  HandlerFn handler;
  asio::io_context acceptIoc;
  std::optional<tcp::acceptor> acceptor;  // used on the Serve thread, and before it
  uint16_t port = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Written under mu, read without it on every request.
  std::atomic<bool> shuttingDown{false};
  std::set<std::shared_ptr<Conn>> conns;  // guarded by mu
  std::atomic<uint64_t> bodyBytes{0};     // held by BodyBudget objects
  Server* self = nullptr;                 // set at construction
};

namespace {

// A blocking stream over a connection's socket whose reads end at a
// deadline (poll before each receive) and whose writes end after the socket's
// send time-out. Beast's synchronous reader and writer drive it.
class DeadlineStream {
 public:
  explicit DeadlineStream(int fd) : fd_(fd) {}
  // Reads end at now + d. A receive blocks at most d (the socket's receive
  // time-out, set only when d changes), so a read ends within twice d.
  void SetDeadline(std::chrono::milliseconds d) {
    deadline_ = std::chrono::steady_clock::now() + d;
    if (d != rcvTimeout_) {
      rcvTimeout_ = d;
      timeval tv{};
      tv.tv_sec = d.count() / 1000;
      tv.tv_usec = (d.count() % 1000) * 1000;
      if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
  }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs, beast::error_code& ec) {
    ec = {};
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      b = *it;
      if (b.size() > 0) break;
    }
    if (b.size() == 0) return 0;
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline_) {
        ec = beast::error::timeout;
        return 0;
      }
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      return static_cast<size_t>(n);
    }
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs) {
    beast::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs, beast::error_code& ec) {
    ec = {};
    iovec iov[16];
    int cnt = 0;
    for (auto it = asio::buffer_sequence_begin(bufs);
         it != asio::buffer_sequence_end(bufs) && cnt < 16; ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[cnt].iov_base = const_cast<void*>(b.data());
      iov[cnt].iov_len = b.size();
      cnt++;
    }
    if (cnt == 0) return 0;
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(cnt);
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        ec = (errno == EAGAIN || errno == EWOULDBLOCK)
                 ? beast::error_code(beast::error::timeout)
                 : beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      return static_cast<size_t>(n);
    }
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs) {
    beast::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends head, then body, in as few sends as the socket allows; false on
  // an error or after the send time-out.
  bool WriteAll(std::string_view head, std::string_view body) {
    while (!head.empty() || !body.empty()) {
      iovec iov[2];
      int cnt = 0;
      if (!head.empty()) iov[cnt++] = {const_cast<char*>(head.data()), head.size()};
      if (!body.empty()) iov[cnt++] = {const_cast<char*>(body.data()), body.size()};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<size_t>(cnt);
      ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto sent = static_cast<size_t>(n);
      size_t fromHead = std::min(sent, head.size());
      head.remove_prefix(fromHead);
      body.remove_prefix(sent - fromHead);
    }
    return true;
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds rcvTimeout_{-1};
};

struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(std::shared_ptr<asio::io_context> c, tcp::socket s)
      : ioc(std::move(c)), socket(std::move(s)), stream(socket.native_handle()) {}
  std::shared_ptr<asio::io_context> ioc;
  tcp::socket socket;
  DeadlineStream stream;
  beast::flat_buffer buffer;
  // Set while waiting for a request head. Shutdown reads it after setting
  // shuttingDown and the connection writes it before reading shuttingDown,
  // so one of them always sees the other.
  std::atomic<bool> idle{true};
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
};

std::string remoteAddrOf(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

class BeastResponseWriter final : public ResponseWriter {
 public:
  BeastResponseWriter(Server::State& st, std::shared_ptr<Conn> c) : st_(st), c_(std::move(c)) {
    header_.Reserve(16);
  }
  Headers& Header() override {
    if (!wroteHeader) return header_;
    // Changes after the header was written have no effect: they go to a
    // copy, made only when asked for.
    if (!late_) late_ = std::make_unique<Headers>(header_);
    return *late_;
  }
  void WriteHeader(int status) override {
    if (wroteHeader) return;
    wroteHeader = true;
    status_ = status;
  }
  // The header fields as written.
  const Headers& Sent() const { return header_; }
  Error Write(std::string_view data) override {
    if (hijacked) return errors::New("http: connection has been hijacked");
    if (!wroteHeader) WriteHeader(200);
    body_.append(data);
    return {};
  }
  Result<std::unique_ptr<HijackedConn>> Hijack() override {
    if (hijacked) return errors::Unexpected(errors::New("http: connection has been hijacked"));
    if (wroteHeader) return errors::Unexpected(errors::New("http: response already written"));
    hijacked = true;
    {
      std::lock_guard l(st_.mu);
      st_.conns.erase(c_);
      st_.cv.notify_all();
    }
    auto h = std::make_unique<BeastHijackedConn>(c_->ioc, std::move(c_->socket));
    h->buffer = std::move(c_->buffer);
    if (c_->parser) h->request = c_->parser->release();
    return std::unique_ptr<HijackedConn>(std::move(h));
  }

  bool wroteHeader = false;
  bool hijacked = false;
  int status_ = 200;
  std::string body_;

 private:
  Server::State& st_;
  std::shared_ptr<Conn> c_;
  Headers header_;
  std::unique_ptr<Headers> late_;
};

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

void fillRequest(HTTPRequest& r, const bhttp::request<bhttp::string_body>& m) {
  r.Method = std::string(m.method_string());
  r.Target = std::string(m.target());
  std::string_view t = m.target();
  if (!t.empty() && t.front() != '/') {
    // Absolute form: drop scheme and authority.
    size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = t.find('/', scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  size_t q = t.find('?');
  auto path = PathUnescape(t.substr(0, q));
  r.Path = path ? *path : std::string(t.substr(0, q));
  if (q != std::string_view::npos) r.RawQuery = std::string(t.substr(q + 1));
  for (const auto& f : m) r.Header.Add(std::string(f.name_string()), std::string(f.value()));
  r.Host = std::string(m[bhttp::field::host]);
}

enum class Outcome { kSend, kSendAndClose, kHijacked };

// Bytes of bodies being read on st's connections, taken before they are
// read and given back once the request is answered.
class BodyBudget {
 public:
  explicit BodyBudget(Server::State& st);
  ~BodyBudget();
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;
  // Holds total bytes in all; false (nothing more held) when that would go
  // beyond the server's limit.
  bool GrowTo(uint64_t total);

 private:
  Server::State& st_;
  uint64_t held_ = 0;
};

// Reads the body of the request in c's parser into r; called by the handler
// (ReadBody) only once it accepted the request.
template <class WriteRaw>
Error readRequestBody(Server::State& st, Conn& c, WriteRaw& writeRaw, BodyBudget& budget,
                      HTTPRequest& r) {
  auto& parser = *c.parser;
  if (parser.is_done()) {
    r.Body = std::move(parser.get().body());
    return {};
  }
  auto len = parser.content_length();
  if (len && *len > kMaxBody) {
    r.BodyTooLarge = true;
    return {};
  }
  if (len && !budget.GrowTo(*len)) return errors::New(": too much request data in flight");
  if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
    writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
  }
  parser.body_limit(kMaxBody);
  c.stream.SetDeadline(st.opts.readTimeout);
  while (!parser.is_done()) {
    beast::error_code ec;
    bhttp::read_some(c.stream, c.buffer, parser, ec);
    if (ec == bhttp::error::body_limit) {
      r.BodyTooLarge = true;
      return {};
    }
    if (ec) return errors::New(": " + ec.message());
    // A body of unknown length is accounted for as it arrives.
    if (!len && !budget.GrowTo(parser.get().body().size() + c.buffer.size())) {
      return errors::New(": too much request data in flight");
    }
  }
  r.Body = std::move(parser.get().body());
  return {};
}

// Runs the handler on the request whose head is in c's parser and renders
// the answer into head and body (unless hijacked). The body is read only
// when the handler asks for it, after its checks of the head.
template <class WriteRaw>
Outcome serveRequest(Server::State& st, const std::shared_ptr<Conn>& c, const std::string& remote,
                     const concurrency::Context& ctx, WriteRaw& writeRaw, std::string& head,
                     std::string& body) {
  HTTPRequest req(ctx);
  req.RemoteAddr = remote;
  req.ReceivedBy = st.self;
  fillRequest(req, c->parser->get());
  BodyBudget budget(st);
  req.SetBodyReader([&st, &c, &writeRaw, &budget](HTTPRequest& r) {
    return readRequestBody(st, *c, writeRaw, budget, r);
  });

  BeastResponseWriter w(st, c);
  st.handler(w, req);
  if (w.hijacked) return Outcome::kHijacked;
  if (!w.wroteHeader) w.WriteHeader(200);

  // The answer goes out in one send: status line and the handler's fields
  // in order, then the body.
  const int status = w.status_;
  const bool noBody = status == 204 || status == 304 || (status >= 100 && status < 200);
  bool hasLength = false;
  bool hasType = false;
  // A body left unread (or cut short) leaves the stream mid-request.
  const bool keepAlive = c->parser->get().keep_alive() && c->parser->is_done() && !req.BodyTooLarge;
  bool closeAfter = !keepAlive || st.shuttingDown.load();
  for (const auto& [k, v] : w.Sent().All()) {
    if (beast::iequals(k, "Connection") && beast::iequals(v, "close")) closeAfter = true;
  }
  head.clear();
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  head += "\r\n";
  for (const auto& [k, v] : w.Sent().All()) {
    if (beast::iequals(k, "Content-Length")) {
      if (noBody) continue;
      hasLength = true;
    }
    if (beast::iequals(k, "Content-Type")) hasType = true;
    // Added below exactly once when the connection closes.
    if (beast::iequals(k, "Connection") && beast::iequals(v, "close")) continue;
    appendField(head, k, v);
  }
  if (!noBody && !hasLength) appendField(head, "Content-Length", std::to_string(w.body_.size()));
  if (!noBody && !w.body_.empty() && !hasType) {
    appendField(head, "Content-Type", "text/plain; charset=utf-8");
  }
  if (closeAfter) appendField(head, "Connection", "close");
  head += "\r\n";
  if (noBody || req.Method == "HEAD") {
    body.clear();
  } else {
    body = std::move(w.body_);
  }
  return closeAfter ? Outcome::kSendAndClose : Outcome::kSend;
}

BodyBudget::BodyBudget(Server::State& st) : st_(st) {}

BodyBudget::~BodyBudget() {
  if (held_ > 0) st_.bodyBytes.fetch_sub(held_);
}

bool BodyBudget::GrowTo(uint64_t total) {
  if (total <= held_) return true;
  uint64_t more = total - held_;
  uint64_t now = st_.bodyBytes.fetch_add(more) + more;
  if (now > st_.opts.maxBodyBytesInFlight) {
    st_.bodyBytes.fetch_sub(more);
    return false;
  }
  held_ = total;
  return true;
}

// Closing a socket with received data unread makes the kernel reset the
// connection, and the client may lose the answer it was sent. After an
// answer to a request whose body was left unread, what the client still
// sends is read and dropped for a while (bounded in time and bytes).
void lingerDrain(Conn& c, std::chrono::milliseconds timeout) {
  constexpr size_t kMaxDrained = 1 << 20;
  char buf[4096];
  size_t drained = c.buffer.size();
  c.stream.SetDeadline(timeout);
  while (drained < kMaxDrained) {
    beast::error_code ec;
    size_t n = c.stream.read_some(asio::buffer(buf, sizeof buf), ec);
    if (ec) return;
    drained += n;
  }
}

void serveConn(std::shared_ptr<Server::State> st, std::shared_ptr<Conn> c) {
  const auto& o = st->opts;
  std::string remote = remoteAddrOf(c->socket);
  beast::error_code ec;
  c->socket.set_option(tcp::no_delay(true), ec);
  // Writes give up after the write time-out.
  timeval tv{};
  tv.tv_sec = o.writeTimeout.count() / 1000;
  tv.tv_usec = (o.writeTimeout.count() % 1000) * 1000;
  ::setsockopt(c->socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto writeRaw = [&](std::string_view raw) {
    beast::error_code wec;
    asio::write(c->stream, asio::buffer(raw.data(), raw.size()), wec);
  };
  auto newParser = [&] {
    c->parser.emplace();
    c->parser->header_limit(static_cast<std::uint32_t>(o.maxHeaderBytes));
    c->parser->body_limit(boost::none);
  };
  newParser();
  bool first = true;
  bool unreadBody = false;  // the last request's body was not (all) read
  std::string head, body;
  // The requests' contexts derive from one of the connection's own, so that
  // requests on different connections share no reference counter (the
  // background context's is a hot spot). Nothing cancels it.
  const auto connCtx = concurrency::WithCancel(concurrency::Context::Background());
  for (;;) {
    c->idle.store(true);
    if (st->shuttingDown.load()) break;
    c->stream.SetDeadline(first ? o.readHeaderTimeout : o.idleTimeout);
    bhttp::read_header(c->stream, c->buffer, *c->parser, ec);
    first = false;
    c->idle.store(false);
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout &&
          ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::shut_down) {
        // A malformed request head.
        writeRaw(
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
            "close\r\n\r\n400 Bad Request");
      }
      break;
    }
    Outcome out = serveRequest(*st, c, remote, connCtx.ctx, writeRaw, head, body);
    if (out == Outcome::kHijacked) return;
    unreadBody = !c->parser->is_done();
    // Everything of this request is gone and the next parser is ready before
    // the answer leaves: the client's next request may arrive at once.
    newParser();
    if (!c->stream.WriteAll(head, body)) break;
    if (out == Outcome::kSendAndClose) break;
  }
  {
    std::lock_guard l(st->mu);
    st->conns.erase(c);
    st->cv.notify_all();
  }
  // Closed only after leaving the set: Shutdown may still shut down the
  // descriptor of a connection in the set.
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (unreadBody) lingerDrain(*c, o.lingerTimeout);
  c->socket.close(ec);
}

void doAccept(std::shared_ptr<Server::State> st) {
  auto ioc = std::make_shared<asio::io_context>(1);
  st->acceptor->async_accept(*ioc, [st, ioc](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      std::lock_guard l(st->mu);
      if (st->shuttingDown) return;
    } else {
      auto c = std::make_shared<Conn>(ioc, std::move(sock));
      bool accept = false;
      {
        std::lock_guard l(st->mu);
        if (!st->shuttingDown && st->conns.size() < st->opts.maxConnections) {
          st->conns.insert(c);
          accept = true;
        }
      }
      std::thread t;
      if (accept) {
        if (Error err = concurrency::StartThread(&t, [st, c] { serveConn(st, c); })) {
          beast::error_code rec;
          log::Warningf("api: cannot serve connection from {}: {}",
                        c->socket.remote_endpoint(rec).address().to_string(), err);
          std::lock_guard l(st->mu);
          st->conns.erase(c);
          st->cv.notify_all();
          accept = false;
        }
      }
      if (accept) {
        t.detach();
      } else {
        beast::error_code ignored;
        c->socket.close(ignored);
      }
    }
    if (st->acceptor->is_open()) doAccept(st);
  });
}

// "host:port" or "[v6]:port".
Result<tcp::endpoint> parseAddress(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find("]:");
    if (end == std::string_view::npos) {
      return errors::Unexpected(errors::Errorf("invalid listen address {:?}", address));
    }
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return errors::Unexpected(errors::Errorf("invalid listen address {:?}", address));
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  beast::error_code ec;
  auto addr = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                           : asio::ip::make_address(std::string(host), ec);
  if (ec)
    return errors::Unexpected(
        errors::Errorf("invalid listen address {:?}: {}", address, ec.message()));
  unsigned long p = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9')
      return errors::Unexpected(errors::Errorf("invalid listen port {:?}", port));
    p = p * 10 + static_cast<unsigned long>(ch - '0');
    if (p > 65535) return errors::Unexpected(errors::Errorf("invalid listen port {:?}", port));
  }
  if (port.empty()) return errors::Unexpected(errors::Errorf("invalid listen port {:?}", port));
  return tcp::endpoint(addr, static_cast<uint16_t>(p));
}

}  // namespace

Server::Server(ServerOptions opts) : s_(std::make_shared<State>()) {
  s_->opts = opts;
  s_->self = this;
  s_->handler = [](ResponseWriter& w, HTTPRequest& r) { ServeMain(w, r); };
}

Server::~Server() { (void)Shutdown(); }

void Server::SetHandler(HandlerFn fn) { s_->handler = std::move(fn); }

Error Server::Listen(std::string_view address) {
  auto ep = parseAddress(address);
  if (!ep) return ep.error();
  beast::error_code ec;
  tcp::acceptor a(s_->acceptIoc);
  a.open(ep->protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(*ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::Errorf("listen tcp {}: {}", address, ec.message());
  s_->port = a.local_endpoint().port();
  s_->acceptor.emplace(std::move(a));
  return {};
}

uint16_t Server::Port() const { return s_->port; }

Error Server::Serve() {
  {
    std::lock_guard l(s_->mu);
    if (s_->shuttingDown) return ErrServerClosed();
  }
  if (!s_->acceptor) return errors::New("http: server is not listening");
  doAccept(s_);
  s_->acceptIoc.run();
  return ErrServerClosed();
}

Error Server::ListenAndServe(std::string_view address) {
  if (Error err = Listen(address)) return err;
  return Serve();
}

Error Server::Shutdown() {
  {
    std::lock_guard l(s_->mu);
    if (s_->shuttingDown && s_->conns.empty()) return {};
    s_->shuttingDown = true;
  }
  // The acceptor belongs to the accept loop's thread. The closing handler
  // must not own the state: queued in the state's own io_context, it would
  // keep a server that never served (and its listening socket) alive for good.
  asio::post(s_->acceptIoc, [weak = std::weak_ptr<State>(s_)] {
    auto st = weak.lock();
    beast::error_code ignored;
    if (st && st->acceptor) st->acceptor->close(ignored);
  });
  if (s_->acceptIoc.stopped() || !s_->acceptor) {
    beast::error_code ignored;
    if (s_->acceptor) s_->acceptor->close(ignored);
  }
  std::unique_lock l(s_->mu);
  // Idle connections wait in a read: end it. The descriptor stays open until
  // the connection's thread has left the set.
  for (const auto& c : s_->conns) {
    if (c->idle) ::shutdown(c->socket.native_handle(), SHUT_RD);
  }
  s_->cv.wait(l, [&] { return s_->conns.empty(); });
  return {};
}

size_t Server::OpenConnections() const {
  std::lock_guard l(s_->mu);
  return s_->conns.size();
}

namespace {

struct APIServer {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<Server> server;  // guarded by mu
  bool closed = false;             // guarded by mu
};

APIServer& apiServer() {
  static auto* s = new APIServer();
  return *s;
}

}  // namespace

void ServeAPI(std::chrono::milliseconds restartDelay) {
  auto& as = apiServer();
  auto settings = GetSettings();
  std::string address = settings->listenAddress ? settings->listenAddress() : std::string();
  log::Infof("api: starting to listen on {}", address);
  for (;;) {
    Server* srv = nullptr;
    {
      std::lock_guard l(as.mu);
      if (as.closed) return;
      as.server = std::make_unique<Server>();
      srv = as.server.get();
    }
    auto run = [&](const concurrency::Context&) -> Error {
      if (Error err = srv->Listen(address)) return err;
      return srv->Serve();
    };
    Error err;
    if (modules::Module* m = GetModule()) {
      err = m->RunWorker("http endpoint", run);
    } else {
      err = run(concurrency::Context::Background());
    }
    if (errors::Is(err, ErrServerClosed())) return;
    log::Errorf("api: http endpoint failed: {} - restarting in {}", err,
                utils::FormatDuration(restartDelay));
    std::unique_lock l(as.mu);
    if (as.cv.wait_for(l, restartDelay, [&] { return as.closed; })) return;
  }
}

Error ShutdownAPIServer() {
  auto& as = apiServer();
  std::unique_lock l(as.mu);
  as.closed = true;
  as.cv.notify_all();
  Server* srv = as.server.get();
  l.unlock();
  if (srv == nullptr) return {};
  return srv->Shutdown();
}

uint16_t APIServerPort() {
  auto& as = apiServer();
  std::lock_guard l(as.mu);
  return as.server ? as.server->Port() : 0;
}

}  // namespace foundation::api
