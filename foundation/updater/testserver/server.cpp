/*
 * Runs a small HTTP server on the loopback address that serves files from memory under two base
 * paths, logs the requests it gets and misbehaves on demand. A background thread drives the
 * acceptor and the sessions: a session reads a request, lets Handle compose the answer in memory,
 * writes it, and then reads again, closes, hangs or streams without end. The public methods run on
 * the caller's thread and share the files, faults and log with Handle under one mutex. A fault set
 * for a path holds for both bases until it is replaced or cleared.
 */
#include "foundation/updater/testserver/server.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace foundation::updater::testserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kBases[] = {"/mirror0/", "/mirror1/"};

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the detour through unsigned
  // char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Turns %20 into a space, while an incomplete or malformed escape, such as %4 at the end or %zz,
// is copied as it stands.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string reason(int code) {
  std::string_view r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(code)));
  if (r == "<unknown-status>") return "";
  return std::string(r);
}

// What to do after the answer is written.
enum class After { KeepAlive, Close, Hang, Endless };

struct Answer {
  std::string bytes;
  After after = After::KeepAlive;
  bool chunked = false;  // of an endless body
};

// One piece of an endless body.
constexpr size_t kEndlessPiece = 64 * 1024;

Answer simple(int code, std::string body, const std::vector<std::string>& extra = {}) {
  Answer a;
  a.bytes = "HTTP/1.1 " + std::to_string(code) + " " + reason(code) + "\r\n";
  for (const auto& h : extra) a.bytes += h + "\r\n";
  a.bytes += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
  return a;
}

}  // namespace

// Shared by the Server, the pending accept and the sessions, so the state stays valid for as long
// as a handler holds it.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  uint16_t port = 0;
  std::atomic<size_t> open{0};
  std::atomic<uint64_t> endlessSent{0};

  mutable std::mutex mu;
  std::map<std::string, std::string> files;  // guarded by mu
  struct FaultState {
    Fault f;
    int seen = 0;
  };
  std::map<std::string, FaultState> faults;  // guarded by mu
  std::vector<LoggedRequest> log;            // guarded by mu

  // Sessions by address; touched on the io thread only.
  struct Session;
  std::map<Session*, std::weak_ptr<Session>> sessions;

  // Stays alive through the shared pointer captured by its pending handler; when a handler starts
  // no further operation, the session is destroyed.
  struct Session : std::enable_shared_from_this<Session> {
    Session(std::shared_ptr<Impl> s, tcp::socket sock)
        : srv(std::move(s)), socket(std::move(sock)) {
      srv->open.fetch_add(1);
    }
    ~Session() { srv->open.fetch_sub(1); }

    std::shared_ptr<Impl> srv;
    tcp::socket socket;
    // Kept across requests, as it can hold bytes of the next one that arrived early.
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    // A member because the asynchronous write reads its bytes after OnRequest has returned.
    Answer answer;
    std::string piece;
    char sink[512];

    void Start() {
      // Not possible in the constructor: weak_from_this is empty until a shared pointer owns the
      // object.
      srv->sessions[this] = weak_from_this();
      ReadRequest();
    }
    // May run twice, once at shutdown and again when the cancelled operation reports its error;
    // the error codes are ignored and erasing a missing key does nothing.
    void Finish() {
      beast::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
      srv->sessions.erase(this);
    }
    void ReadRequest() {
      // A Beast parser handles a single message, so each request gets a new one.
      parser.emplace();
      parser->header_limit(16 * 1024);
      http::async_read(socket, buffer, *parser,
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->Finish();
                         self->OnRequest();
                       });
    }
    void OnRequest() {
      const auto& req = parser->get();
      answer = srv->Handle(req);
      // A client that does not want to keep the connection gets it closed, but a hang or an
      // endless body goes ahead.
      if (answer.after == After::KeepAlive && !req.keep_alive()) answer.after = After::Close;
      if (answer.bytes.empty()) return AfterWrite();
      asio::async_write(socket, asio::buffer(answer.bytes),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Finish();
                          self->AfterWrite();
                        });
    }
    void AfterWrite() {
      switch (answer.after) {
        case After::KeepAlive:
          return ReadRequest();
        case After::Close:
          return Finish();
        case After::Hang:
          return WaitForClose();
        case After::Endless:
          return WriteEndless();
      }
    }
    // Sends pieces of the body until the client closes.
    void WriteEndless() {
      if (piece.empty()) {
        std::string data(kEndlessPiece, 'e');
        if (answer.chunked) {
          char hex[32];
          std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
          piece = hex + data + "\r\n";
        } else {
          piece = std::move(data);
        }
      }
      asio::async_write(socket, asio::buffer(piece),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->Finish();
                          // Body bytes only: chunk sizes and line ends are not counted, and
                          // neither is a piece whose write failed.
                          self->srv->endlessSent.fetch_add(kEndlessPiece);
                          self->WriteEndless();
                        });
    }
    // Reads and drops whatever comes until the client closes.
    void WaitForClose() {
      socket.async_read_some(asio::buffer(sink),
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->Finish();
                               self->WaitForClose();
                             });
    }
  };

  void Accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
      if (ec) return;  // closed
      std::make_shared<Session>(self, std::move(sock))->Start();
      // Accepts the next connection; once the acceptor is closed, this chain ends and no longer
      // keeps run busy.
      self->Accept();
    });
  }

  void StopOnIoThread() {
    beast::error_code ec;
    acceptor.close(ec);
    // A copy, because Finish erases from sessions while this loop runs.
    auto all = sessions;
    for (auto& [p, w] : all) {
      if (auto s = w.lock()) s->Finish();
    }
  }

  Answer Handle(const http::request<http::empty_body>& req) {
    LoggedRequest lr;
    lr.Method = std::string(req.method_string());
    lr.Target = std::string(req.target());
    lr.At = std::chrono::steady_clock::now();
    // Names are stored in lower case, so a lookup need not know the client's spelling; of a
    // repeated header the last value stays.
    for (const auto& h : req) lr.Headers[lower(h.name_string())] = std::string(h.value());
    std::string_view target = req.target();
    // The query is cut off before decoding, so an escaped question mark stays in the path:
    // /mirror0/a%3Fb?x=1 gives the path a?b.
    target = target.substr(0, target.find('?'));
    std::string decoded = percentDecode(target);
    for (int i = 0; i < 2; ++i) {
      if (decoded.starts_with(kBases[i])) {
        lr.Mirror = i;
        lr.Path = decoded.substr(kBases[i].size());
      }
    }
    const bool head = req.method() == http::verb::head;

    // Held until the answer is complete, because body below refers into files.
    std::lock_guard<std::mutex> l(mu);
    // Logged before the faults apply, so failed and hanging requests count too.
    log.push_back(lr);
    if (lr.Mirror < 0) return simple(404, "404 page not found\n");

    Fault f;
    auto fit = faults.find(lr.Path);
    if (fit != faults.end()) {
      f = fit->second.f;
      ++fit->second.seen;
      // With FailFirst 2 and Status 0, the first two requests get 500 and the third goes on to the
      // file. Clearing Status afterwards keeps a given code from failing the later requests as
      // well; the other faults still apply then.
      if (f.FailFirst > 0) {
        if (fit->second.seen <= f.FailFirst) {
          int code = f.Status != 0 ? f.Status : 500;
          return simple(code, reason(code) + "\n");
        }
        f.Status = 0;
      }
    }
    if (f.Hang) return Answer{"", After::Hang};
    if (!f.RedirectTo.empty()) {
      return simple(302, "", {"Location: " + f.RedirectTo});
    }
    if (f.Status != 0) return simple(f.Status, reason(f.Status) + "\n");

    if (f.Endless) {
      Answer a;
      a.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
      if (f.Announce >= 0) {
        a.bytes += "Content-Length: " + std::to_string(f.Announce) + "\r\n\r\n";
      } else {
        a.bytes += "Transfer-Encoding: chunked\r\n\r\n";
        a.chunked = true;
      }
      a.after = head ? After::Close : After::Endless;
      return a;
    }

    auto it = files.find(lr.Path);
    if (it == files.end()) return simple(404, "404 page not found\n");
    const std::string& body = it->second;

    Answer a;
    a.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (f.Chunked) {
      a.bytes += "Transfer-Encoding: chunked\r\n\r\n";
      if (!head) {
        // A body of 2500 bytes becomes chunks with the hex sizes 3e8, 3e8 and 1f4, then the zero
        // chunk that ends it.
        for (size_t off = 0; off < body.size(); off += 1000) {
          size_t n = std::min<size_t>(1000, body.size() - off);
          char hex[32];
          std::snprintf(hex, sizeof hex, "%zx\r\n", n);
          a.bytes += hex;
          a.bytes.append(body, off, n);
          a.bytes += "\r\n";
        }
        a.bytes += "0\r\n\r\n";
      }
      return a;
    }
    a.bytes += "Content-Length: " +
               std::to_string(f.Announce >= 0 ? static_cast<uint64_t>(f.Announce) : body.size()) +
               "\r\n\r\n";
    if (head) return a;
    // Half the body after the announced length, then the close: the client sees a transfer that
    // breaks off.
    if (f.Truncate) {
      a.bytes.append(body, 0, body.size() / 2);
      a.after = After::Close;
      return a;
    }
    a.bytes += body;
    // A wrong length: the connection ends after the body.
    if (f.Announce >= 0) a.after = After::Close;
    return a;
  }
};

Server::Server() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system choose a free one, which is read back after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Before the thread starts, since run returns at once when there is no work.
  impl_->Accept();
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

Server::~Server() {
  // The sockets are used on the io thread, so the shutdown is posted there; join then waits until
  // the cancelled handlers have run.
  asio::post(impl_->io, [impl = impl_] { impl->StopOnIoThread(); });
  impl_->thread.join();
  // Handlers that never ran hold the sessions; drop them with the context.
  impl_->sessions.clear();
}

uint16_t Server::Port() const { return impl_->port; }

std::string Server::URL(int mirror) const {
  std::string base =
      "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(kBases[mirror]);
  // The second base comes without its trailing slash, so clients get to see both spellings.
  if (mirror == 1) base.pop_back();
  return base;
}

std::vector<std::string> Server::URLs() const { return {URL(0), URL(1)}; }

void Server::Put(const std::string& path, std::string content) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->files[path] = std::move(content);
}

void Server::Remove(const std::string& path) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->files.erase(path);
}

void Server::SetFault(const std::string& path, Fault f) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Starts the count for FailFirst again, even if the path already had a fault.
  impl_->faults[path] = Impl::FaultState{std::move(f), 0};
}

void Server::ClearFault(const std::string& path) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->faults.erase(path);
}

std::vector<LoggedRequest> Server::Requests() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Returns a copy, since the io thread may append as soon as the lock is released.
  return impl_->log;
}

std::vector<LoggedRequest> Server::RequestsFor(const std::string& path) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::vector<LoggedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.Path == path) out.push_back(r);
  }
  return out;
}

size_t Server::RequestCount() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->log.size();
}

void Server::ClearRequests() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->log.clear();
}

size_t Server::OpenConnections() const { return impl_->open.load(); }

uint64_t Server::EndlessBytesSent() const { return impl_->endlessSent.load(); }

}  // namespace foundation::updater::testserver
