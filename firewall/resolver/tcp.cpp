// The TCP and TLS transport: one multiplexed connection per resolver.
#include "firewall/resolver/tcp.hpp"
#include "firewall/resolver/internal.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "firewall/netenv/online.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/duration.hpp"

namespace firewall::resolver {

namespace errors = foundation::errors;
namespace concurrency = foundation::concurrency;
namespace log = foundation::log;
using Clock = std::chrono::steady_clock;
using concurrency::Signal;

namespace {

// At most this many queries are written and not yet fully sent; more wait
// in the query queue.
constexpr size_t maxPendingWrites = 10;
// Reads in one round before the handler looks at its other work again.
constexpr int maxReadsPerRound = 16;
// With maxReadsPerRound at 16, one round takes in at most 16 * 16 KiB = 256 KiB.
constexpr size_t readChunk = 16 * 1024;

// The flag lets drawID skip the lock while no function is set; fn itself is read and written under
// mu.
struct IDSource {
  std::mutex mu;
  std::function<uint16_t()> fn;  // guarded by mu
  std::atomic<bool> set{false};
};
// The object is never destroyed, so a thread that draws an id while the process exits still finds
// a valid mutex.
IDSource& ids() {
  static auto* s = new IDSource();
  return *s;
}

// Takes an id from the test function if there is one, else from the kernel, and from
// std::random_device when getrandom fails or returns too few bytes.
uint16_t drawID() {
  if (ids().set.load()) {
    std::lock_guard l(ids().mu);
    // Tested again under the lock, because the function may have been removed since the flag was
    // read. It runs with mu held, so it must not call setRandomIDForTesting.
    if (ids().fn) return ids().fn();
  }
  uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) return id;
  std::random_device rd;
  return static_cast<uint16_t>(rd());
}

// The questions of a message, as "[{Name:host.test. Qtype:1 Qclass:1}]".
std::string formatQuestions(const dnsmsg::Message& m) {
  std::string out = "[";
  for (size_t i = 0; i < m.Count(dnsmsg::Section::Question); ++i) {
    dnsmsg::RR q = m.At(dnsmsg::Section::Question, i);
    if (i > 0) out += ' ';
    out += fmt::format("{{Name:{} Qtype:{} Qclass:{}}}", q.Owner().String(), q.Type(), q.Class());
  }
  return out + "]";
}

// Without a module the background context's signal is used, so callers can select on the result in
// both cases.
Signal moduleStopping() {
  if (auto* m = module()) return m->Stopping();
  return Context::Background().Done();
}

}  // namespace

// Queries and replies.

RRCachePtr tcpQuery::MakeCacheRecord(const dnsmsg::Message& reply, const ResolverInfo& info) const {
  return newRRCacheFromReply(Query.FQDN, Query.QType, reply, info);
}

// The reply must repeat exactly one question with the same type, class and name. Case is ignored
// in the name, so "Host.Test." answers "host.test.".
bool replyMatchesQuery(const tcpQuery& q, const dnsmsg::Message& reply) {
  if (!reply.Response() || reply.Count(dnsmsg::Section::Question) != 1) return false;
  dnsmsg::RR a = reply.At(dnsmsg::Section::Question, 0);
  return a.Type() == q.Query.QType && a.Class() == dnsmsg::ClassINET && a.Owner().EqualFold(q.name);
}

// Keeps the message's own id if it is free. That counts as the first try, so the loop makes at
// most uniqueIDTries - 1 random draws before the ordered search. False means that all 65536 ids
// are in use, and the message is then unchanged.
bool assignUniqueID(dnsmsg::Message& msg, const std::function<bool(uint16_t)>& inUse,
                    const std::function<uint16_t()>& randomID) {
  if (!inUse(msg.ID())) return true;
  for (int i = 1; i < uniqueIDTries; ++i) {
    uint16_t id = randomID();
    if (!inUse(id)) {
      msg.SetID(id);
      return true;
    }
  }
  // The counter is wider than an id on purpose: a uint16_t would wrap from 65535 to 0 and the loop
  // would not end.
  for (uint32_t id = 0; id <= 0xFFFF; ++id) {
    if (!inUse(static_cast<uint16_t>(id))) {
      msg.SetID(static_cast<uint16_t>(id));
      return true;
    }
  }
  return false;
}

// The connection.

tcpResolverConn::tcpResolverConn(uint64_t id, std::unique_ptr<tcpio::Stream> stream,
                                 ResolverInfoPtr info, std::string server,
                                 std::string blockDetection, std::chrono::nanoseconds clientTTL,
                                 std::chrono::nanoseconds requestTimeout)
    : id_(id),
      stream_(std::move(stream)),
      info_(std::move(info)),
      server_(std::move(server)),
      blockDetection_(std::move(blockDetection)),
      clientTTL_(clientTTL),
      requestTimeout_(requestTimeout),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// The handler holds a shared_ptr to the connection while it runs, so the descriptor is not closed
// under its poll.
tcpResolverConn::~tcpResolverConn() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// An empty function switches back to random ids, since the flag follows whether fn is set.
void tcpResolverConn::setRandomIDForTesting(std::function<uint16_t()> fn) {
  std::lock_guard l(ids().mu);
  ids().fn = std::move(fn);
  ids().set.store(static_cast<bool>(ids().fn));
}

// The eventfd adds up its writes, so several wakes before the handler's next read become one.
// Callers must first publish what they want the handler to see.
void tcpResolverConn::Wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;  // a full counter wakes the handler as well
}

// Called by a query that gave up. A reply that came at or after sentAt shows that the connection
// still works and only this query is slow; otherwise the connection is marked silent, and only the
// first such call wakes the handler. The time is read from an atomic because lastReply_ is the
// handler's own.
void tcpResolverConn::QueryTimedOut(Clock::time_point sentAt) {
  if (Clock::time_point(Clock::duration(lastReplyTicks_.load())) >= sentAt) return;
  if (!silent_.exchange(true)) Wake();
}

// The signal is queued before the wake, so the handler finds it in the round that the wake starts.
// Its closing proves that the handler's loop is still turning.
void tcpResolverConn::Heartbeat(const Signal& taken) {
  {
    std::lock_guard l(hbMu_);
    heartbeats_.push_back(taken);
  }
  Wake();
}

// The list is swapped out under the lock and the signals are closed after it, so callers adding a
// heartbeat do not wait for that.
void tcpResolverConn::takeHeartbeats() {
  std::vector<Signal> hb;
  {
    std::lock_guard l(hbMu_);
    hb.swap(heartbeats_);
  }
  for (const auto& s : hb) s.Close();
}

// Builds the message and registers the query under an id that no other query in flight has. A
// caller that then cannot send the message must erase the id from inFlight_ again; the sentOrder_
// entry may stay, as oldestInFlight drops it.
std::optional<dnsmsg::Message> tcpResolverConn::enterQuery(const tcpQueryPtr& q) {
  dnsmsg::Message msg;
  msg.SetID(drawID());
  msg.SetRecursionDesired(true);
  (void)msg.Append(dnsmsg::Section::Question,
                   dnsmsg::RR::NewQuestion(q->name, q->Query.QType, dnsmsg::ClassINET));
  bool ok = assignUniqueID(
      msg, [this](uint16_t id) { return inFlight_.contains(id); }, drawID);
  if (!ok) return std::nullopt;
  inFlight_[msg.ID()] = q;
  // The raw pointer is only compared, never followed: it tells this query from a later one that
  // got the same id.
  sentOrder_.push_back({Clock::now(), msg.ID(), q.get()});
  return msg;
}

// Entries are appended at the time of sending, so the first one still in flight is the oldest.
// Answered entries are removed here and not when the reply comes, which saves a search per reply.
// With 10 queries in flight the sweep starts above 2 * 10 + 64 = 84 entries.
std::optional<Clock::time_point> tcpResolverConn::oldestInFlight() {
  auto stillInFlight = [this](const sentQuery& s) {
    auto it = inFlight_.find(s.id);
    return it != inFlight_.end() && it->second.get() == s.q;
  };
  while (!sentOrder_.empty() && !stillInFlight(sentOrder_.front())) sentOrder_.pop_front();
  // Answered entries behind a long-waiting one are dropped in one sweep
  // once they pile up.
  if (sentOrder_.size() > 2 * inFlight_.size() + 64) std::erase_if(sentOrder_, std::not_fn(stillInFlight));
  if (sentOrder_.empty()) return std::nullopt;
  return sentOrder_.front().at;
}

// The earlier of two limits: silence since the last reply, and the total wait of the oldest query.
// Take a request timeout of 5 s, a TTL of 60 s and an oldest query from second 100. A last reply
// at 103 gives 108; replies still coming at 162 would give 167, but the second limit ends it at
// 165.
std::optional<Clock::time_point> tcpResolverConn::abandonAt() {
  auto oldest = oldestInFlight();
  if (!oldest) return std::nullopt;
  // The later of the two times counts, so idle time before the oldest query was sent is not taken
  // for silence.
  auto silent = std::max(lastReply_, *oldest) + requestTimeout_;
  return std::min(silent, *oldest + requestTimeout_ + clientTTL_);
}

// Moves queries from the queue into the output buffer until the queue is empty or maxPendingWrites
// messages are unsent. The count returned tells the handler whether another round can find more.
size_t tcpResolverConn::takeQueries() {
  size_t took = 0;
  while (pending_.size() < maxPendingWrites) {
    auto r = queries_.TryReceive();
    if (!r.ok()) break;
    tcpQueryPtr q = std::move(*r.item);
    auto msg = enterQuery(q);
    if (!msg) {
      // Closing Response ends the caller's wait without a reply, which Query reports as
      // ErrFailure.
      q->Response.Close();  // every id is in flight
      continue;
    }
    auto wire = msg->Pack();
    if (!wire) {
      inFlight_.erase(msg->ID());
      q->Response.Close();
      continue;
    }
    // The buffer is emptied only when all of it has been written, because the ends kept in
    // pending_ are offsets into it.
    if (outOff_ == out_.size()) {
      out_.clear();
      outOff_ = 0;
      pending_.clear();
    }
    // DNS over TCP puts a two-byte length, high byte first, before each message: 300 bytes are
    // announced as 0x01 0x2C.
    out_.push_back(static_cast<uint8_t>(wire->size() >> 8));
    out_.push_back(static_cast<uint8_t>(wire->size() & 0xFF));
    out_.insert(out_.end(), wire->begin(), wire->end());
    // The end offset tells flush when this message is fully out. Its deadline runs from now, so
    // time spent behind earlier messages counts too.
    pending_.push_back({out_.size(), Clock::now() + tcpWriteTimeout});
    ++took;
  }
  return took;
}

// One read may hold part of a message or several, so messages are taken until the reader has no
// complete one. A reader error is returned and ends the connection in the handler.
Error tcpResolverConn::onBytesRead(std::span<const uint8_t> bytes) {
  reader_.Feed(bytes);
  for (;;) {
    auto next = reader_.Next();
    if (!next) return next.error();
    if (!next->has_value()) return {};
    handleQueryResponse(**next);
    // Checked after each reply, as the last outstanding one is what lets an expired connection
    // end.
    if (readyToRecycle_ && inFlight_.empty()) {
      recycled_ = true;
      return {};
    }
  }
}

void tcpResolverConn::handleQueryResponse(const dnsmsg::Message& msg) {
  auto it = inFlight_.find(msg.ID());
  // A reply is used only for the question it was asked for.
  if (it == inFlight_.end() || !replyMatchesQuery(*it->second, msg)) {
    log::Debugf("resolver: received possibly unsolicited reply from {}: txid={} q={}",
                info_->DescriptiveName(), msg.ID(), formatQuestions(msg));
    return;
  }
  tcpQueryPtr q = std::move(it->second);
  inFlight_.erase(it);
  // Only a matching reply counts as a sign of life; an unsolicited one has returned above and does
  // not put off the silence limit.
  lastReply_ = Clock::now();
  lastReplyTicks_.store(lastReply_.time_since_epoch().count());
  bool taken = false;
  {
    // Pairs with the lock in Query. Either the reply is sent first and Query finds it when it
    // gives up, or gaveUp is seen here and the reply goes on to the cache.
    std::lock_guard l(q->mu);
    if (!q->gaveUp) taken = q->Response.TrySend(msg);
  }
  // A reply that was taken is turned into a record by the waiting Query, so it is not saved here.
  if (taken || q->Query.NoCaching) return;
  // A late reply still fills the cache, unless the resolver says it blocked.
  Resolver detect;
  // A temporary Resolver that only carries the detection setting, so the connection needs no
  // pointer to the real one.
  detect.UpstreamBlockDetection = blockDetection_;
  if (detect.IsBlockedUpstream(msg)) return;
  auto rr = q->MakeCacheRecord(msg, *info_);
  rr->Clean(minTTL);
  if (Error err = rr->Save()) {
    log::Warningf("resolver: failed to cache RR for {}{}: {}", q->Query.FQDN,
                  TypeString(q->Query.QType), err.Message());
  }
}

// Also marks the connection abandoned, so getOrCreateResolverConn no longer hands it out.
void tcpResolverConn::logConnectionError(const std::string& err, bool reading, bool closed) {
  // The first report decides what is logged.
  if (abandoned_.exchange(true)) return;
  const std::string name = info_->DescriptiveName();
  if (reading && closed) {
    log::Debugf("resolver: connection to {} was closed", name);
  } else if (reading) {
    log::Warningf("resolver: read error from {}: {}", name, err);
  } else {
    log::Warningf("resolver: write error to {}: {}", name, err);
  }
}

// Runs once, at the handler's end or when the handler could not be started. The connection is
// marked abandoned first, then every query in flight or queued has its Response closed so that no
// caller waits out its timeout, and gone_ closes last.
void tcpResolverConn::shutdown() {
  std::call_once(shutdownOnce_, [this] {
    abandoned_.store(true);
    if (stream_) stream_->Close();
    for (auto& [id, q] : inFlight_) q->Response.Close();
    inFlight_.clear();
    // Closing the queue fails the senders still waiting for room at once.
    queries_.Close();
    for (auto r = queries_.TryReceive(); r.ok(); r = queries_.TryReceive()) {
      (*r.item)->Response.Close();
    }
    gone_.Close();
  });
}

// The connection's only loop. Each round answers heartbeats, checks the age, writes queued
// queries, reads replies, checks for silence and then sleeps in poll. Every way out leads to
// shutdown.
void tcpResolverConn::handler(const concurrency::Context& ctx) {
  auto self = shared_from_this();
  // poll does not see the context, so its end is turned into a wake.
  auto onDone = concurrency::AfterFunc(ctx, [self] { self->Wake(); });
  // Fixed at the start: traffic does not extend the connection's life.
  const auto recycleAt = Clock::now() + clientTTL_;
  const std::string name = info_->DescriptiveName();
  std::vector<uint8_t> rbuf(readChunk);
  // Under TLS a write may have to wait for incoming data and a read for room to send. These flags
  // carry that to the choice of poll events.
  bool writeWantsRead = false;
  bool readWantsWrite = false;
  bool moreToRead = false;

  // Writes as much as the stream takes. A stream that would block is no failure: the rest stays
  // for the next round, and false is returned only when the connection must end.
  auto flush = [&]() -> bool {
    writeWantsRead = false;
    while (outOff_ < out_.size()) {
      auto r = stream_->Write(out_.data() + outOff_, out_.size() - outOff_);
      if (r.status == tcpio::IOStatus::Done && r.n > 0) {
        outOff_ += r.n;
        continue;
      }
      if (r.status == tcpio::IOStatus::WantRead) writeWantsRead = true;
      if (r.status == tcpio::IOStatus::Error || r.status == tcpio::IOStatus::Closed) {
        logConnectionError(fmt::format("write tcp {}: {}", server_,
                                       r.err.empty() ? std::string("broken pipe") : r.err),
                           false, false);
        return false;
      }
      break;
    }
    // Drops the messages that are fully out. With ends at 40, 90 and 150 and 100 bytes written,
    // the first two go and the third's deadline is the one checked.
    size_t done = 0;
    while (done < pending_.size() && pending_[done].end <= outOff_) ++done;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(done));
    if (!pending_.empty() && Clock::now() >= pending_.front().deadline) {
      logConnectionError(fmt::format("write tcp {}: i/o timeout", server_), false, false);
      return false;
    }
    return true;
  };

  for (;;) {
    if (ctx.Err()) break;
    // Reading resets the eventfd. It comes before the queue and the flags are looked at, so a wake
    // arriving after it makes the next poll return at once.
    uint64_t drained = 0;
    ssize_t rn = ::read(wakeFd_, &drained, sizeof drained);
    (void)rn;
    takeHeartbeats();

    // An expired connection first waits for its queries in flight; only an idle one ends right
    // here.
    if (!readyToRecycle_ && Clock::now() >= recycleAt) {
      readyToRecycle_ = true;
      if (inFlight_.empty()) recycled_ = true;
    }
    if (recycled_) break;

    bool ok = true;
    // Goes on while queries were taken and all of them were sent. It stops once the queue is empty
    // or the socket is full.
    for (;;) {
      size_t took = takeQueries();
      if (!(ok = flush())) break;
      if (took == 0 || !pending_.empty()) break;
    }
    if (!ok) break;

    readWantsWrite = false;
    moreToRead = false;
    bool readFailed = false;
    for (int i = 0; i < maxReadsPerRound; ++i) {
      auto r = stream_->Read(rbuf.data(), rbuf.size());
      if (r.status == tcpio::IOStatus::Done) {
        if (Error err = onBytesRead(std::span<const uint8_t>(rbuf.data(), r.n))) {
          logConnectionError(err.Message(), true, false);
          readFailed = true;
          break;
        }
        if (recycled_) break;
        // True only if the last read allowed in this round still brought data. The handler then
        // must not sleep, since data already buffered above the socket would not wake poll.
        moreToRead = i == maxReadsPerRound - 1;
        continue;
      }
      if (r.status == tcpio::IOStatus::WantWrite) readWantsWrite = true;
      if (r.status == tcpio::IOStatus::Closed) {
        logConnectionError("", true, true);
        readFailed = true;
      } else if (r.status == tcpio::IOStatus::Error) {
        logConnectionError(fmt::format("read tcp {}: {}", server_, r.err), true, false);
        readFailed = true;
      }
      break;
    }
    if (readFailed || recycled_) break;

    // An upstream that stops answering without closing the connection
    // would keep it (and every later query on it) for ever.
    auto now = Clock::now();
    auto abandon = abandonAt();
    if (silent_.load() || (abandon && now >= *abandon)) {
      // The warning is left out if an earlier report has already marked the connection.
      if (!abandoned_.exchange(true)) {
        // A timed-out caller may have set silent_ with nothing left in flight; now stands in for
        // the oldest query then, and the silence comes out as zero.
        auto oldest = oldestInFlight().value_or(now);
        auto silent = now - std::max(lastReply_, oldest);
        if (silent_.load() || silent >= requestTimeout_) {
          log::Warningf("resolver: no reply from {} for {}, abandoning the connection", name,
                        foundation::utils::FormatDuration(silent));
        } else {
          log::Warningf("resolver: a query to {} waited {} without reply, abandoning the connection",
                        name, foundation::utils::FormatDuration(now - oldest));
        }
      }
      break;
    }

    // Sleep until the socket, a ring, the recycle time, a write deadline or
    // the time the connection counts as silent.
    std::optional<Clock::time_point> wakeAt;
    if (!readyToRecycle_) wakeAt = recycleAt;
    if (!pending_.empty() && (!wakeAt || pending_.front().deadline < *wakeAt)) {
      wakeAt = pending_.front().deadline;
    }
    if (abandon && (!wakeAt || *abandon < *wakeAt)) wakeAt = abandon;
    int timeout = -1;
    if (moreToRead) {
      timeout = 0;
    } else if (wakeAt) {
      // Rounded up, because 0.4 ms cut to 0 would make poll return before the deadline and the
      // loop spin. A deadline in the past gives 0, and the cap of one hour only causes an extra
      // round.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60 * 60 * 1000));
    }
    // Room to write is asked for only when something waits for it; an idle socket is nearly always
    // writable and poll would return at once.
    bool wantOut = (!pending_.empty() && !writeWantsRead) || readWantsWrite;
    pollfd fds[2] = {{stream_->Fd(), static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0},
                     {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      logConnectionError(fmt::format("read tcp {}: poll: {}", server_, std::strerror(errno)), true,
                         false);
      break;
    }
  }
  if (recycled_) log::Debugf("resolver: recycling connection to {}", name);
  shutdown();
  onDone.Stop();
}

// The transport.

TCPResolver::TCPResolver(const Resolver* r) : BasicResolverConn(r) {}

// Takes effect when a connection is dialled, so it belongs before the first query.
TCPResolver& TCPResolver::UseTLS() {
  useTLS_ = true;
  return *this;
}

std::shared_ptr<tcpResolverConn> TCPResolver::currentConnForTesting() {
  std::lock_guard l(mu_);
  return resolverConn_;
}

// Holds mu_ through the heartbeat wait and the dial, so parallel queries end up sharing one
// connection instead of each opening their own.
Result<std::shared_ptr<tcpResolverConn>> TCPResolver::getOrCreateResolverConn(const Context& ctx) {
  std::lock_guard l(mu_);
  const Resolver* r = resolver();
  const std::string name = r->Info->DescriptiveName();
  Signal stopping = moduleStopping();

  if (resolverConn_ && !resolverConn_->Abandoned()) {
    auto conn = resolverConn_;
    Signal taken;
    // Abandoned() alone does not show that the handler still runs, so it has to answer before its
    // connection is reused.
    conn->Heartbeat(taken);
    auto s = concurrency::SelectFor(heartbeatTimeout,
                                    {concurrency::SignalCase(taken), concurrency::SignalCase(conn->Gone()),
                                     concurrency::SignalCase(stopping), concurrency::DoneCase(ctx)});
    switch (s.index) {
      case 0:
        return conn;
      case 1:
        break;  // it ended meanwhile: make a new one
      case 2:
        return errors::Unexpected(ErrShuttingDown());
      case 3:
        return errors::Unexpected(ctx.Err());
      // No answer in time: a new connection takes the place of the old one, which is not shut down
      // here.
      default:
        log::Warningf("resolver: heartbeat for dns client {} failed", name);
        break;
    }
  } else {
    if (stopping.IsClosed()) return errors::Unexpected(ErrShuttingDown());
    if (Error err = ctx.Err()) return errors::Unexpected(err);
  }

  tcpio::DialOptions opts;
  opts.address = r->ServerAddress;
  opts.tls = useTLS_;
  opts.serverName = r->Info->Domain;
  if (useTLS_) opts.caFile = trustedCAFile();
  opts.timeout = tcpConnectionEstablishmentTimeout;
  opts.keepAlive = std::chrono::duration_cast<std::chrono::seconds>(defaultClientTTL);
  auto stream = tcpio::Dial(opts);
  if (!stream) {
    // Here and after a successful dial, the check is triggered only when the result contradicts
    // the current online status.
    if (netenv::Online()) netenv::triggerOnlineStatusInvestigation();
    log::Debugf("resolver: failed to connect to {}: {}", name, stream.error().Message());
    return errors::Unexpected(errors::WithMessage(
        ErrFailure(), fmt::format("{}: failed to connect to {}: {}", ErrFailure().Message(), name,
                                  stream.error().Message())));
  }
  if (!netenv::Online()) netenv::triggerOnlineStatusInvestigation();
  log::Debugf("resolver: connected to {}", name);

  uint64_t id = resolverConnInstanceID_.fetch_add(1) + 1;
  // The timeouts are copied into the connection, so later changes of them apply from the next one
  // on.
  auto conn = std::make_shared<tcpResolverConn>(id, std::move(*stream), r->Info, r->ServerAddress,
                                                r->UpstreamBlockDetection, clientTTL_.load(),
                                                requestTimeout_.load());
  Error startErr;
  if (!conn->Ready()) {
    startErr = errors::Errorf("eventfd: {}", std::strerror(errno));
  } else if (auto* m = module()) {
    startErr = m->TryStartWorker("dns client", [conn](const Context& wctx) -> Error {
      conn->handler(wctx);
      return {};
    });
  } else {
    startErr = concurrency::TrySpawn([conn] { conn->handler(Context::Background()); });
  }
  // No handler will run to clean up, so the stream is closed and the queue failed by hand.
  if (startErr) {
    conn->shutdown();
    return errors::Unexpected(errors::WithMessage(
        ErrFailure(), fmt::format("{}: cannot start the connection to {}: {}",
                                  ErrFailure().Message(), name, startErr.Message())));
  }
  // Stored only once its handler has started; after a failure the next query dials again.
  resolverConn_ = conn;
  return conn;
}

// Hands the query to the connection's handler through its queue and waits for the reply on the
// query's own channel. Both waits also end when the module stops or the context is done.
Result<RRCachePtr> TCPResolver::Query(const Context& ctx, resolver::Query& q) {
  auto name = dnsmsg::Name::Parse(q.FQDN);
  if (!name) return errors::Unexpected(name.error());
  auto got = getOrCreateResolverConn(ctx);
  if (!got) return errors::Unexpected(got.error());
  auto conn = std::move(*got);

  // Shared with the handler, which may still need it for a late reply after this call has
  // returned.
  auto tq = std::make_shared<tcpQuery>();
  tq->Query = q;
  tq->name = *name;
  Signal stopping = moduleStopping();

  tcpQueryPtr item = tq;
  const auto timeout = requestTimeout_.load();
  const auto sentAt = std::chrono::steady_clock::now();
  // The queue may be full, so sending can block. This wait and the one for the reply each get the
  // full timeout: with 5 s the two can take 10 s together.
  auto sent = concurrency::SelectFor(timeout,
                                     {concurrency::SendCase(conn->Queries(), item),
                                      concurrency::SignalCase(stopping), concurrency::DoneCase(ctx)});
  switch (sent.index) {
    case 0:
      if (sent.closed || sent.err) return errors::Unexpected(ErrFailure());
      break;
    case 1:
      return errors::Unexpected(ErrShuttingDown());
    case 2:
      return errors::Unexpected(ctx.Err());
    default:
      return errors::Unexpected(ErrTimeout());
  }
  // The handler sleeps on descriptors and cannot see the queue, so it is woken after the query is
  // in it.
  conn->Wake();

  std::optional<dnsmsg::Message> reply;
  auto got2 = concurrency::SelectFor(timeout,
                                     {concurrency::RecvCase(tq->Response, reply),
                                      concurrency::SignalCase(stopping), concurrency::DoneCase(ctx)});
  if (got2.index != 0) {
    // Giving up: a reply handed over meanwhile is still used; later ones
    // are late.
    std::lock_guard l(tq->mu);
    tq->gaveUp = true;
    auto r = tq->Response.TryReceive();
    if (r.ok()) {
      reply = std::move(r.item);
    } else if (got2.index == 1) {
      return errors::Unexpected(ErrShuttingDown());
    } else if (got2.index == 2) {
      return errors::Unexpected(ctx.Err());
    } else {
      // Not waiting for the handler to find the silence itself: the next
      // query would otherwise go to this connection and fail with it.
      conn->QueryTimedOut(sentAt);
      return errors::Unexpected(ErrTimeout());
    }
  } else if (!reply) {
    return errors::Unexpected(ErrFailure());  // the connection ended
  }

  const Resolver* r = resolver();
  if (r->IsBlockedUpstream(*reply)) {
    return errors::Unexpected(NewBlockedUpstreamError(r->Info->DescriptiveName()));
  }
  return tq->MakeCacheRecord(*reply, *r->Info);
}

}  // namespace firewall::resolver
