// The WebSocket database API.
//
// Every operation on the WebSocket stream runs on the io_context of the
// taken-over connections (one thread for all sessions): the reader's
// async_read chain and the writes that the "database api writer" worker posts
// there one at a time. Beast's stream is not thread-safe (control frames are
// answered from inside reads), so no other thread touches it. The "database
// api handler" worker stands for the reader: it lasts as long as the chain.
#include "foundation/api/websocket.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "foundation/api/api.hpp"
#include "foundation/api/auth.hpp"
#include "foundation/api/internal.hpp"
#include "foundation/api/server_conn.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/json/nlohmann.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/error_report.hpp"
#include "foundation/modules/modules.hpp"

namespace foundation::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace database = foundation::database;
namespace record = foundation::database::record;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kMalformed = "bad request: malformed message";

struct LimitsState {
  std::mutex mu;
  WebSocketLimits limits;  // guarded by mu
  std::atomic<int64_t> sessions{0};
};

LimitsState& limitsState();

// A place among the open sessions, given back when the session ends.
class SessionSlot {
 public:
  // Null when maxSessions are open.
  static std::unique_ptr<SessionSlot> Take(size_t maxSessions);
  ~SessionSlot();
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;

 private:
  SessionSlot() = default;
};

LimitsState& limitsState() {
  static auto* s = new LimitsState();
  return *s;
}

std::unique_ptr<SessionSlot> SessionSlot::Take(size_t maxSessions) {
  auto& ls = limitsState();
  if (ls.sessions.fetch_add(1) >= static_cast<int64_t>(maxSessions)) {
    ls.sessions.fetch_sub(1);
    return nullptr;
  }
  return std::unique_ptr<SessionSlot>(new SessionSlot());
}

SessionSlot::~SessionSlot() { limitsState().sessions.fetch_sub(1); }

// Splits s at sep into at most n parts.
std::vector<std::string_view> splitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t p = s.find(sep);
    if (p == std::string_view::npos) break;
    out.push_back(s.substr(0, p));
    s.remove_prefix(p + 1);
  }
  out.push_back(s);
  return out;
}

std::string fullKey(record::Record& r) { return r.DatabaseName() + ":" + r.DatabaseKey(); }

// A JSON value in its generic form: numbers as floating point.
structs::Value genericValue(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
      return structs::Value();
    case nlohmann::ordered_json::value_t::boolean:
      return structs::Value(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
    case nlohmann::ordered_json::value_t::number_float:
      return structs::Value(j.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return structs::Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      structs::ValueList l;
      for (const auto& e : j) l.push_back(genericValue(e));
      return structs::Value(std::move(l));
    }
    case nlohmann::ordered_json::value_t::object: {
      structs::ValueMap m;
      for (const auto& [k, v] : j.items()) m[k] = genericValue(v);
      return structs::Value(std::move(m));
    }
    case nlohmann::ordered_json::value_t::binary:
      break;
  }
  return structs::Value();
}

// A query or subscription operation of a session. A cancel may come before
// the operation made its iterator or subscription; these are then cancelled
// as soon as they exist.
struct Op {
  bool plainQuery = false;  // "query": its cancel also answers that no subscription runs

  void setIterator(const database::storage::IteratorPtr& it) {
    bool cancelled;
    {
      std::lock_guard l(mu);
      iter = it;
      cancelled = cancelled_;
    }
    if (cancelled) it->Cancel();
  }
  void setSubscription(const std::shared_ptr<database::Subscription>& s) {
    bool cancelled;
    {
      std::lock_guard l(mu);
      sub = s;
      cancelled = cancelled_;
    }
    if (cancelled) (void)s->Cancel();
  }
  // Cancels what runs now and what starts later; the subscription's error.
  Error cancel() {
    database::storage::IteratorPtr it;
    std::shared_ptr<database::Subscription> s;
    {
      std::lock_guard l(mu);
      cancelled_ = true;
      it = iter;
      s = sub;
    }
    if (it) it->Cancel();
    return s ? s->Cancel() : Error();
  }
  // Stops the iterator once the operation ended (the subscription was
  // cancelled by the operation itself).
  void cancelRunning() {
    database::storage::IteratorPtr it;
    {
      std::lock_guard l(mu);
      it = std::exchange(iter, nullptr);
      sub.reset();
    }
    if (it) it->Cancel();
  }

 private:
  std::mutex mu;
  bool cancelled_ = false;                      // guarded by mu
  database::storage::IteratorPtr iter;          // guarded by mu
  std::shared_ptr<database::Subscription> sub;  // guarded by mu
};
using OpPtr = std::shared_ptr<Op>;

class DatabaseAPI : public std::enable_shared_from_this<DatabaseAPI> {
 public:
  DatabaseAPI(std::unique_ptr<SessionSlot> slot, std::shared_ptr<asio::io_context> ioc,
              std::shared_ptr<void> lease, tcp::socket socket, std::string remote,
              std::chrono::milliseconds writeTimeout)
      : slot_(std::move(slot)),
        lease_(std::move(lease)),
        ioc_(std::move(ioc)),
        work_(asio::make_work_guard(*ioc_)),
        conn_(std::move(socket)),
        remote_(std::move(remote)),
        writeTimeout_(writeTimeout),
        db_(database::NewInterface()) {}

  // Runs on the request's thread: takes the handshake and starts the workers.
  void Start(boost::beast::http::request<boost::beast::http::string_body> req) {
    WebSocketLimits limits = GetWebSocketLimits();
    maxOperations_ = limits.maxOperations;
    conn_.read_message_max(limits.maxMessageSize);
    conn_.auto_fragment(false);
    conn_.write_buffer_bytes(65536);
    auto self = shared_from_this();
    auto handshake = std::make_shared<boost::beast::http::request<boost::beast::http::string_body>>(
        std::move(req));
    // The handler lasts as long as the reader; without it the session does
    // not start, and the connection is closed right here.
    if (Error err = runWorker("database api handler", [self](const concurrency::Context&) -> Error {
          self->readerDone_.Wait();
          return {};
        })) {
      log::Warningf("api: cannot start websocket session with {}: {}", remote_, err);
      shuttingDown_.store(true);
      shutdownSignal_.Close();
      beast::error_code ec;
      beast::get_lowest_layer(conn_).close(ec);
      return;
    }
    asio::post(*ioc_, [self, handshake] {
      self->conn_.async_accept(*handshake, [self, handshake](beast::error_code ec) {
        if (ec) {
          log::Warningf("api: websocket handshake with {} failed: {}", self->remote_, ec.message());
          self->shutdown(Error(), false);
          self->readerDone_.Close();
          return;
        }
        self->read();
      });
    });
    modules::Module* m = GetModule();
    concurrency::Context moduleCtx = m != nullptr ? m->Ctx() : concurrency::Context::Background();
    if (Error err = runWorker("database api writer",
                              [self, moduleCtx](const concurrency::Context&) -> Error {
                                self->writer(moduleCtx);
                                return {};
                              })) {
      shutdown(errors::Wrap(err, "cannot start session writer"), false);
      // The writer would have released the handler.
      asio::post(*ioc_, [self] { self->work_.reset(); });
    }
  }

 private:
  static Error runWorker(std::string name, modules::WorkerFn fn) {
    if (modules::Module* m = GetModule()) return m->TryStartWorker(std::move(name), std::move(fn));
    return concurrency::TrySpawn(
        [fn = std::move(fn)] { (void)fn(concurrency::Context::Background()); });
  }

  // On the io_context.
  void read() {
    auto self = shared_from_this();
    conn_.async_read(readBuf_, [self](beast::error_code ec, size_t) {
      if (ec) {
        self->readFailed(ec);
        return;
      }
      std::string msg = beast::buffers_to_string(self->readBuf_.data());
      self->readBuf_.consume(self->readBuf_.size());
      std::string reply = self->dispatch(msg);
      if (reply.empty() || self->shuttingDown_.load() || self->sendQueue_.TrySend(reply)) {
        self->read();
        return;
      }
      // The queue is full: read on once the reply is queued, so that the
      // io_context never waits for the writer it serves.
      Error err = concurrency::TrySpawn([self, reply = std::move(reply)]() mutable {
        (void)concurrency::Select({concurrency::SendCase(self->sendQueue_, std::move(reply)),
                                   concurrency::SignalCase(self->shutdownSignal_)});
        asio::post(*self->ioc_, [self] { self->read(); });
      });
      // The reply cannot be queued without waiting here: the session ends.
      if (err) self->shutdown(errors::Wrap(err, "cannot queue reply"), false);
    });
  }

  void readFailed(beast::error_code ec) {
    struct Done {
      concurrency::Signal& s;
      ~Done() { s.Close(); }
    } done{readerDone_};
    if (shuttingDown_.load()) {
      shutdown(Error(), false);
      return;
    }
    bool normal = false;
    if (ec == websocket::error::closed) {
      auto code = conn_.reason().code;
      normal = code == websocket::close_code::normal || code == websocket::close_code::going_away ||
               code == 1006;
    } else if (ec == asio::error::eof || ec == asio::error::connection_reset ||
               ec == beast::error::timeout || ec == asio::error::broken_pipe) {
      normal = true;  // closed without a close frame (1006)
    }
    shutdown(errors::New(ec == websocket::error::message_too_big ? "websocket: message too big"
                                                                 : "websocket: " + ec.message()),
             normal);
  }

  // Dispatches one request; on the io_context, never waits for an operation.
  // Returns the reply to send at once, if any.
  std::string dispatch(std::string msg) {
    auto parts = splitN(msg, '|', 3);
    if (parts.size() == 2 && parts[1] == "cancel") {
      // Cancelling never blocks, so it runs here: a session at its limit of
      // operations can still cancel them.
      return handleCancel(std::string(parts[0]));
    }
    if (parts.size() != 3) return formatReply("", "error", kMalformed, "");
    std::string opID(parts[0]);
    std::string_view cmd = parts[1];
    std::string arg(parts[2]);
    if (cmd == "get") {
      return spawnOp(opID, [opID, arg](DatabaseAPI& s) { s.handleGet(opID, arg); });
    } else if (cmd == "query" || cmd == "sub" || cmd == "qsub") {
      // Registered here, before the next message is read, so that a cancel
      // that follows always finds the operation.
      auto op = std::make_shared<Op>();
      op->plainQuery = cmd == "query";
      void (DatabaseAPI::*handler)(const std::string&, const std::string&, const OpPtr&) =
          cmd == "query" ? &DatabaseAPI::handleQuery
          : cmd == "sub" ? &DatabaseAPI::handleSub
                         : &DatabaseAPI::handleQsub;
      return spawnOp(
          opID, [opID, arg, op, handler](DatabaseAPI& s) { (s.*handler)(opID, arg, op); }, op);
    } else if (cmd == "delete") {
      return spawnOp(opID, [opID, arg](DatabaseAPI& s) { s.handleDelete(opID, arg); });
    } else if (cmd == "create" || cmd == "update" || cmd == "insert") {
      auto kd = splitN(arg, '|', 2);
      if (kd.size() != 2) return formatReply("", "error", kMalformed, "");
      std::string key(kd[0]), data(kd[1]);
      if (cmd == "insert") {
        return spawnOp(opID,
                       [opID, key, data](DatabaseAPI& s) { s.handleInsert(opID, key, data); });
      }
      bool create = cmd == "create";
      return spawnOp(opID, [opID, key, data, create](DatabaseAPI& s) {
        s.handlePut(opID, key, data, create);
      });
    }
    return formatReply(opID, "error", "bad request: unknown method", "");
  }

  // Runs fn on a thread of its own, at most maxOperations_ at a time. A
  // query or subscription op is entered in the table before this returns
  // and leaves it when fn ends.
  std::string spawnOp(const std::string& opID, std::function<void(DatabaseAPI&)> fn,
                      OpPtr op = nullptr) {
    if (running_.fetch_add(1) >= maxOperations_) {
      running_.fetch_sub(1);
      return formatReply(opID, "error", "too many concurrent operations", "");
    }
    if (op) {
      std::lock_guard l(opsLock_);
      ops_[opID] = op;  // a running op of the same ID can no longer be cancelled
    }
    auto self = shared_from_this();
    Error err = concurrency::TrySpawn([self, opID, fn = std::move(fn), op] {
      try {
        fn(*self);
      } catch (...) {
        std::string what = modules::PanicValueText(std::current_exception());
        log::Errorf("api: database api operation {} panicked: {}", opID, what);
        self->send(opID, "error", "internal error: " + what, "");
      }
      if (op) {
        op->cancelRunning();  // nothing of it may outlive the operation
        std::lock_guard l(self->opsLock_);
        auto f = self->ops_.find(opID);
        if (f != self->ops_.end() && f->second == op) self->ops_.erase(f);
      }
      self->running_.fetch_sub(1);
    });
    if (err) {
      if (op) {
        std::lock_guard l(opsLock_);
        auto f = ops_.find(opID);
        if (f != ops_.end() && f->second == op) ops_.erase(f);
      }
      running_.fetch_sub(1);
      return formatReply(opID, "error", "cannot start operation: " + err.Message(), "");
    }
    return {};
  }

  static std::string formatReply(std::string_view opID, std::string_view type,
                                 std::string_view text, std::string_view rec) {
    std::string reply;
    reply.reserve(opID.size() + type.size() + text.size() + rec.size() + 3);
    reply.append(opID).append("|").append(type);
    if (!text.empty()) reply.append("|").append(text);
    if (!rec.empty()) reply.append("|").append(rec);
    return reply;
  }

  // Queues a reply; waits while the queue is full, drops it once the session
  // shuts down.
  void send(std::string_view opID, std::string_view type, std::string_view text,
            std::string_view rec) {
    if (shuttingDown_.load()) return;
    std::string reply = formatReply(opID, type, text, rec);
    (void)concurrency::Select({concurrency::SendCase(sendQueue_, std::move(reply)),
                               concurrency::SignalCase(shutdownSignal_)});
  }

  void writer(const concurrency::Context& moduleCtx) {
    for (;;) {
      std::optional<std::string> msg;
      auto s = concurrency::Select({concurrency::RecvCase(sendQueue_, msg),
                                    concurrency::DoneCase(moduleCtx),
                                    concurrency::SignalCase(shutdownSignal_)});
      if (s.index != 0 || !msg || msg->empty()) {
        shutdown(Error(), false);
        break;
      }
      // Shared with the write: a write that outlives its deadline completes
      // (aborted) after this thread has moved on.
      auto written = std::make_shared<std::promise<beast::error_code>>();
      auto result = written->get_future();
      auto self = shared_from_this();
      asio::post(*ioc_, [self, m = std::move(*msg), written]() mutable {
        auto buf = std::make_shared<std::string>(std::move(m));
        self->conn_.binary(true);
        self->conn_.async_write(asio::buffer(*buf), [buf, written](beast::error_code ec, size_t) {
          written->set_value(ec);
        });
      });
      // A client that stops reading would hold its session, its place among
      // the sessions and its operations for ever: its write fails once the
      // deadline passes (closing the socket aborts it).
      beast::error_code ec = result.wait_for(writeTimeout_) == std::future_status::ready
                                 ? result.get()
                                 : beast::error_code(beast::error::timeout);
      if (ec) {
        shutdown(errors::New("websocket: " + ec.message()), false);
        break;
      }
    }
    // The io_context may end once nothing is pending.
    asio::post(*ioc_, [self = shared_from_this()] { self->work_.reset(); });
  }

  // Ends the session once; normal closures are logged at info level.
  void shutdown(const Error& err, bool normal) {
    if (shuttingDown_.exchange(true)) return;
    if (normal) {
      log::Infof("api: websocket connection to {} closed", remote_);
    } else if (err) {
      log::Warningf("api: websocket connection error with {}: {}", remote_, err);
    }
    shutdownSignal_.Close();
    asio::post(*ioc_, [self = shared_from_this()] {
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(self->conn_);
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    });
  }

  void handleGet(const std::string& opID, const std::string& key) {
    auto r = db_->Get(key);
    if (!r) {
      send(opID, "error", r.error().Message(), "");
      return;
    }
    auto data = MarshalRecord(**r, true);
    if (!data) {
      send(opID, "error", data.error().Message(), "");
      return;
    }
    send(opID, "ok", fullKey(**r), *data);
  }

  void handleQuery(const std::string& opID, const std::string& text, const OpPtr& op) {
    auto q = database::query::ParseQuery(text);
    if (!q) {
      send(opID, "error", q.error().Message(), "");
      return;
    }
    (void)processQuery(opID, std::make_shared<database::query::Query>(std::move(*q)), op);
  }

  // Streams the query's results; true when it ended with "done".
  bool processQuery(const std::string& opID, const database::QueryPtr& q, const OpPtr& op) {
    auto it = db_->Query(q);
    if (!it) {
      send(opID, "error", it.error().Message(), "");
      return false;
    }
    auto iter = *it;
    op->setIterator(iter);
    for (;;) {
      auto got = iter->Next.Receive(shutdownSignal_);
      if (!got.ok() && !got.closed) {  // shutting down
        iter->Cancel();
        return false;
      }
      auto& r = got.item;
      if (!r) {
        if (Error err = iter->Err()) {
          send(opID, "error", err.Message(), "");
          return false;
        }
        send(opID, "done", "", "");
        return true;
      }
      auto data = MarshalRecord(**r, true);
      if (!data) {
        send(opID, "warning", data.error().Message(), "");
        continue;
      }
      send(opID, "ok", fullKey(**r), *data);
    }
  }

  void handleSub(const std::string& opID, const std::string& text, const OpPtr& op) {
    auto q = database::query::ParseQuery(text);
    if (!q) {
      send(opID, "error", q.error().Message(), "");
      return;
    }
    auto sub = db_->Subscribe(std::make_shared<database::query::Query>(std::move(*q)));
    if (!sub) {
      send(opID, "error", sub.error().Message(), "");
      return;
    }
    op->setSubscription(*sub);
    processSub(opID, *sub);
  }

  void handleQsub(const std::string& opID, const std::string& text, const OpPtr& op) {
    auto q = database::query::ParseQuery(text);
    if (!q) {
      send(opID, "error", q.error().Message(), "");
      return;
    }
    auto qp = std::make_shared<database::query::Query>(std::move(*q));
    auto sub = db_->Subscribe(qp);
    if (!sub) {
      send(opID, "error", sub.error().Message(), "");
      return;
    }
    // Cancellable from here on, also while the current matches are sent.
    op->setSubscription(*sub);
    if (processQuery(opID, qp, op)) {
      processSub(opID, *sub);
    } else {
      (void)(*sub)->Cancel();
    }
  }

  void processSub(const std::string& opID, const std::shared_ptr<database::Subscription>& sub) {
    for (;;) {
      std::optional<database::RecordPtr> r;
      auto s = concurrency::Select(
          {concurrency::RecvCase(sub->Feed, r), concurrency::SignalCase(shutdownSignal_)});
      if (s.index == 1) {
        (void)sub->Cancel();
        return;
      }
      if (!r) {
        send(opID, "done", "", "");
        return;
      }
      auto data = MarshalRecord(**r, true);
      if (!data) {
        send(opID, "warning", data.error().Message(), "");
        continue;
      }
      (*r)->Lock();
      auto meta = (*r)->GetMeta();
      int64_t deleted = meta ? meta->Deleted : 0;
      int64_t created = meta ? meta->Created : 0;
      int64_t modified = meta ? meta->Modified : 0;
      (*r)->Unlock();
      if (deleted > 0) {
        send(opID, "del", fullKey(**r), "");
      } else if (created == modified) {
        send(opID, "new", fullKey(**r), *data);
      } else {
        send(opID, "upd", fullKey(**r), *data);
      }
    }
  }

  // Cancels the query and the subscription running under opID; returns the
  // reply, if any (a cancelled subscription answers "done" itself).
  std::string handleCancel(const std::string& opID) {
    OpPtr op;
    {
      std::lock_guard l(opsLock_);
      if (auto f = ops_.find(opID); f != ops_.end()) op = f->second;
    }
    if (!op || op->plainQuery) {
      if (op) (void)op->cancel();
      return formatReply(opID, "error", "could not find subscription", "");
    }
    if (Error err = op->cancel()) {
      return formatReply(opID, "error", fmt::format("failed to cancel subscription: {}", err), "");
    }
    return {};
  }

  void handlePut(const std::string& opID, const std::string& key, const std::string& data,
                 bool create) {
    if (data.size() < 2) {
      send(opID, "error", kMalformed, "");
      return;
    }
    auto format = static_cast<formats::dsd::Format>(static_cast<uint8_t>(data[0]));
    database::RecordPtr r = record::NewWrapper(key, nullptr, format, data.substr(1));
    Error err = create ? db_->PutNew(r) : db_->Put(r);
    if (err) {
      send(opID, "error", err.Message(), "");
      return;
    }
    send(opID, "success", "", "");
  }

  void handleInsert(const std::string& opID, const std::string& key, const std::string& data) {
    auto r = db_->Get(key);
    if (!r) {
      send(opID, "error", r.error().Message(), "");
      return;
    }
    Error err;
    bool present = false;
    {
      (*r)->Lock();
      struct Unlock {
        record::Record& r;
        ~Unlock() { r.Unlock(); }
      } unlock{**r};
      auto acc = (*r)->GetAccessor();
      auto parsed = json::ParseOrdered(data);
      if (!acc) {
        err = errors::New("record has no accessor");
      } else if (parsed) {
        if (parsed->is_object()) {
          for (const auto& [k, v] : parsed->items()) {
            present = true;
            if (Error e = acc->Set(k, genericValue(v))) {
              err = e;
              break;
            }
          }
        } else if (parsed->is_array()) {
          if (!parsed->empty()) {
            present = true;
            err = errors::New("keys must be strings");
          }
        } else {
          present = true;
          err = errors::New("values must be in a map");
        }
      }
    }
    if (err) {
      send(opID, "error", err.Message(), "");
      return;
    }
    if (!present) {
      send(opID, "error", "could not find any valid values", "");
      return;
    }
    if (Error perr = db_->Put(*r)) {
      send(opID, "error", perr.Message(), "");
      return;
    }
    send(opID, "success", "", "");
  }

  void handleDelete(const std::string& opID, const std::string& key) {
    if (Error err = db_->Delete(key)) {
      send(opID, "error", err.Message(), "");
      return;
    }
    send(opID, "success", "", "");
  }

  std::unique_ptr<SessionSlot> slot_;
  std::shared_ptr<void> lease_;  // keeps the io_context's thread
  std::shared_ptr<asio::io_context> ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;  // on the io_context
  websocket::stream<tcp::socket> conn_;                              // on the io_context
  beast::flat_buffer readBuf_;                                       // on the io_context
  const std::string remote_;
  const std::chrono::milliseconds writeTimeout_;
  database::InterfacePtr db_;
  size_t maxOperations_ = 0;
  std::atomic<size_t> running_{0};

  concurrency::Channel<std::string> sendQueue_{100};
  // Running queries and subscriptions by operation ID.
  std::mutex opsLock_;
  std::map<std::string, OpPtr> ops_;  // guarded by opsLock_
  concurrency::Signal shutdownSignal_;
  std::atomic<bool> shuttingDown_{false};
  concurrency::Signal readerDone_;  // closed when the read chain has ended
};

bool hasToken(const std::string& header, std::string_view token) {
  size_t i = 0;
  while (i <= header.size()) {
    size_t comma = header.find(',', i);
    std::string_view t = std::string_view(header).substr(
        i, comma == std::string::npos ? std::string::npos : comma - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (beast::iequals(t, token)) return true;
    if (comma == std::string::npos) break;
    i = comma + 1;
  }
  return false;
}

// Why r is no WebSocket handshake, or empty.
std::string handshakeProblem(const HTTPRequest& r) {
  if (r.Method != "GET") return "websocket: request method is not GET";
  if (!hasToken(r.Header.Get("Connection"), "upgrade")) {
    return "websocket: 'upgrade' token not found in 'Connection' header";
  }
  if (!hasToken(r.Header.Get("Upgrade"), "websocket")) {
    return "websocket: 'websocket' token not found in 'Upgrade' header";
  }
  if (r.Header.Get("Sec-WebSocket-Version") != "13") {
    return "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  }
  if (r.Header.Get("Sec-WebSocket-Key").empty()) {
    return "websocket: 'Sec-WebSocket-Key' header is missing or blank";
  }
  return {};
}

void startDatabaseAPI(ResponseWriter& w, HTTPRequest& r) {
  auto fail = [&](std::string why) {
    std::string text = fmt::format("could not upgrade: {}", why);
    log::Tracer(r.Ctx).Errorf("{}", text);
    PlainError(w, text, 400);
  };
  if (std::string why = handshakeProblem(r); !why.empty()) {
    fail(why);
    return;
  }
  auto slot = SessionSlot::Take(GetWebSocketLimits().maxSessions);
  if (!slot) {
    log::Tracer(r.Ctx).Warningf("api: refused websocket session with {}: too many open sessions",
                                r.RemoteAddr);
    PlainError(w, "could not upgrade: too many open sessions", 503);
    return;
  }
  auto hijacked = w.Hijack();
  if (!hijacked) {
    fail(hijacked.error().Message());
    return;
  }
  auto* conn = dynamic_cast<BeastHijackedConn*>(hijacked->get());
  if (conn == nullptr) {
    fail("connection cannot be taken over");
    return;
  }
  auto session = std::make_shared<DatabaseAPI>(std::move(slot), conn->ioc, std::move(conn->lease),
                                               std::move(conn->socket), r.RemoteAddr,
                                               conn->writeTimeout);
  session->Start(std::move(conn->request));
  log::Tracer(r.Ctx).Infof("api request: init websocket {} {}", r.RemoteAddr, r.RequestURI());
}

}  // namespace

void SetWebSocketLimits(WebSocketLimits l) {
  std::lock_guard g(limitsState().mu);
  limitsState().limits = l;
}

WebSocketLimits GetWebSocketLimits() {
  std::lock_guard g(limitsState().mu);
  return limitsState().limits;
}

int64_t OpenDatabaseAPISessions() { return limitsState().sessions.load(); }

namespace internal {

void registerDatabaseAPI() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)RegisterHandler(
        "/api/database/v1",
        WrapInAuthHandler(startDatabaseAPI, dbCompatibilityPermission, dbCompatibilityPermission));
  });
}

}  // namespace internal

}  // namespace foundation::api
