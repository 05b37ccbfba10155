/*
 * Counts numbers with the peer in both directions and ends the operation once both targets are
 * reached or a number is wrong. runCounterOp unpacks the options, creates the accepting side and
 * queues it with the terminal's sender. The sender's worker takes the operation due first, has
 * sendTurn send one number and queues it again until its target is met. Deliver checks the peer's
 * numbers meanwhile, so either path may be the one that completes the count and calls OpEnd. The
 * registry's lock comes before a sender's lock, and counterLock_ is released before calls into the
 * terminal or the sender.
 */
#include "privnet/terminal/counter.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/formats/dsd/gzip.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "foundation/log/log.hpp"
#include "foundation/structs/serial.hpp"
#include "privnet/terminal/flow.hpp"
#include "privnet/terminal/internal.hpp"
#include "privnet/terminal/module.hpp"

namespace privnet::terminal {

namespace cc = foundation::concurrency;
namespace dsd = foundation::formats::dsd;
namespace errors = foundation::errors;
namespace log = foundation::log;
namespace structs = foundation::structs;
namespace varint = foundation::formats::varint;

namespace {

foundation::Error loadOptions(std::span<const uint8_t> data, CounterOpts& opts) {
  return detail::loadPeerOptions(data, structs::Serial::Of(opts));
}

struct Observer {
  std::mutex mu;
  std::function<void(std::shared_ptr<CounterOp>)> fn;
};

Observer& observer() {
  static auto* o = new Observer();
  return *o;
}

}  // namespace

// The sender of one terminal's counter operations: one worker takes turns
// among them, each turn one number of the operation due first (a Wait
// puts an operation's next turn that much later). It ends once no
// operation is left or the terminal ends.
class CounterSender : public std::enable_shared_from_this<CounterSender> {
 public:
  explicit CounterSender(std::shared_ptr<OpTerminal> t) : t_(std::move(t)) {}

  // Queues op for its first turn now, starting the worker if none runs.
  static foundation::Error Join(const std::shared_ptr<CounterOp>& op);
  // Takes op out of the queue.
  void Leave(CounterOp& op);

 private:
  using Key = std::pair<cc::TimePoint, uint64_t>;
  struct Registry {
    std::mutex mu;  // taken before a sender's lock
    std::map<const OpTerminal*, std::shared_ptr<CounterSender>> senders;
  };
  static Registry& registry() {
    // Never deleted, so workers that still run while static objects are destroyed at exit can use
    // it.
    static auto* r = new Registry();
    return *r;
  }

  // REQUIRES mu_
  void queueLocked(const std::shared_ptr<CounterOp>& op, cc::TimePoint due) {
    // The sequence number keeps keys unique and serves equal due times in queueing order: of two
    // operations due at the same instant with numbers 4 and 5, both are kept and 4 goes first.
    Key key{due, seq_++};
    queue_.emplace(key, op);
    op->queuedAt_ = key;
  }
  void run(const Context& workerCtx);
  // True when the worker may end: nothing queued, or nothing can be sent.
  bool finish(bool force);

  // Keeps the terminal alive as long as the sender, so the raw pointer that keys the registry
  // cannot come to mean another terminal while the entry stands.
  const std::shared_ptr<OpTerminal> t_;
  std::mutex mu_;
  std::map<Key, std::shared_ptr<CounterOp>> queue_;  // guarded by mu_
  uint64_t seq_ = 0;                                 // guarded by mu_
  bool running_ = false;                             // guarded by mu_
  // Carries no data. A signal only makes run look at the queue again, which is why the result of
  // TrySend is ignored.
  const cc::Channel<Unit> wake_{1};
};

foundation::Error CounterSender::Join(const std::shared_ptr<CounterOp>& op) {
  foundation::modules::Module* m = module();
  if (m == nullptr) return foundation::modules::ErrNoModule();
  Registry& r = registry();
  std::shared_ptr<CounterSender> sender;
  bool start = false;
  {
    std::lock_guard g(r.mu);
    std::shared_ptr<CounterSender>& slot = r.senders[op->t_.get()];
    if (!slot) slot = std::make_shared<CounterSender>(op->t_);
    sender = slot;
    std::lock_guard g2(sender->mu_);
    sender->queueLocked(op, cc::Clock::now());
    // Only the caller that turns running_ from false to true starts a worker. Others that join
    // before that worker is up just queue and depend on its start.
    start = !std::exchange(sender->running_, true);
  }
  {
    std::lock_guard g(op->counterLock_);
    op->sender_ = sender;
  }
  // The running worker may be asleep until a later due time, so it is told that the head of the
  // queue may have changed.
  if (!start) {
    (void)sender->wake_.TrySend(Unit{});
    return {};
  }
  // The captured pointer keeps the sender alive while its worker runs, even after finish has taken
  // it out of the registry.
  foundation::Error err = m->TryStartWorker("counter sender", [sender](const Context& ctx) {
    sender->run(ctx);
    return foundation::Error();
  });
  if (err) {
    // Without a worker nobody sends for the operations queued meanwhile.
    std::vector<std::shared_ptr<CounterOp>> stranded;
    {
      std::lock_guard g(r.mu);
      std::lock_guard g2(sender->mu_);
      for (auto& [key, queued] : sender->queue_) {
        queued->queuedAt_.reset();
        // The caller learns of the failure from the return value; the other operations have no one
        // waiting for it and are ended below.
        if (queued != op) stranded.push_back(queued);
      }
      sender->queue_.clear();
      sender->running_ = false;
      auto it = r.senders.find(op->t_.get());
      if (it != r.senders.end() && it->second == sender) r.senders.erase(it);
    }
    // Done after both locks are released, because CounterOp::End calls Leave, which locks mu_
    // again.
    for (auto& s : stranded) {
      s->t_->OpEnd(s, ErrInternalError().With("failed to start counter sender: {}", err));
    }
  }
  return err;
}

void CounterSender::Leave(CounterOp& op) {
  {
    std::lock_guard g(mu_);
    // Empty when the operation was never queued, was dropped, or is out of the queue for its turn;
    // there is no entry to erase then.
    if (!op.queuedAt_) return;
    queue_.erase(*op.queuedAt_);
    op.queuedAt_.reset();
  }
  (void)wake_.TrySend(Unit{});
}

bool CounterSender::finish(bool force) {
  Registry& r = registry();
  // Join looks up the sender and queues under the same two locks. So it either comes first and
  // leaves the queue non-empty, or comes later, finds no entry and creates a new sender. No
  // operation lands on a sender whose worker has just decided to end.
  std::lock_guard g(r.mu);
  std::lock_guard g2(mu_);
  if (!force && !queue_.empty()) return false;
  // A forced end drops entries; clearing their keys makes a later Leave return early.
  for (auto& [key, op] : queue_) op->queuedAt_.reset();
  queue_.clear();
  running_ = false;
  auto it = r.senders.find(t_.get());
  if (it != r.senders.end() && it->second.get() == this) r.senders.erase(it);
  return true;
}

void CounterSender::run(const Context& workerCtx) {
  const Context& terminalCtx = t_->Ctx();
  for (;;) {
    const bool ended = terminalCtx.Err() || workerCtx.Err();
    std::shared_ptr<CounterOp> op;
    std::optional<cc::TimePoint> due;
    {
      std::lock_guard g(mu_);
      if (!ended && !queue_.empty()) {
        auto it = queue_.begin();
        due = it->first.first;
        if (*due <= cc::Clock::now()) {
          // The operation leaves the queue before it sends, so mu_ is free during the send and
          // other operations can join or leave.
          op = std::move(it->second);
          op->queuedAt_.reset();
          queue_.erase(it);
        }
      }
    }
    if (!due) {
      // The queue was empty (or the terminal ended): end, unless an
      // operation joined meanwhile.
      if (finish(ended)) return;
      continue;
    }
    // The head is not due yet. If it is due in 50 ms and another operation joins for now, the
    // signal cuts the wait short and the next pass picks the new head.
    if (!op) {
      std::optional<Unit> woken;
      (void)cc::SelectUntil(*due, {cc::RecvCase(wake_, woken), cc::DoneCase(terminalCtx),
                                  cc::DoneCase(workerCtx)});
      continue;
    }
    if (op->HasEnded(false) || !op->sendTurn()) continue;
    // Leave takes mu_ too, so an operation queued here is found and removed by a Leave that comes
    // after.
    std::lock_guard g(mu_);
    if (op->HasEnded(false)) continue;
    // Wait counts from the end of this send, not from the previous due time. Zero or less queues
    // at the current time, behind operations that were already due, so they take turns.
    queueLocked(op, op->opts_.Wait > 0
                        ? cc::detail::DeadlineAfter(std::chrono::nanoseconds(op->opts_.Wait))
                        : cc::Clock::now());
  }
}

structs::StructType<CounterOpts> CounterOpts::Describe() {
  using structs::Field;
  return structs::Struct<CounterOpts>(
      "terminal.CounterOpts", Field("ClientCountTo", &CounterOpts::ClientCountTo),
      Field("ServerCountTo", &CounterOpts::ServerCountTo), Field("Wait", &CounterOpts::Wait),
      Field("Flush", &CounterOpts::Flush), Field("suppressWorker", &CounterOpts::suppressWorker, "-"));
}

bool CounterOp::completeLocked() const {
  // Own numbers count once they were handed over, so that the stop
  // message of this end never overtakes the last of them.
  uint64_t received = server_ ? serverCounter_ : clientCounter_;
  // The caller holds counterLock_. For a server with ClientCountTo 3 and ServerCountTo 2, this is
  // true once two numbers have come in and three were handed over. A target of 0 is met from the
  // start.
  uint64_t receiveTarget = server_ ? opts_.ServerCountTo : opts_.ClientCountTo;
  uint64_t sendTarget = server_ ? opts_.ClientCountTo : opts_.ServerCountTo;
  return received >= receiveTarget && handedOver_ >= sendTarget;
}

Error CounterOp::SendCounter() {
  if (HasEnded(false)) return ErrStopping();
  uint64_t n;
  {
    std::lock_guard g(counterLock_);
    uint64_t& sending = server_ ? clientCounter_ : serverCounter_;
    // The number is taken under the lock but sent outside it, so calls for one operation must not
    // overlap: 5 could go out before 4 and fail the peer's sequence check. A failed send does not
    // give its number back.
    n = ++sending;
  }
  Container c;
  c.AppendNumber(n);
  Error err = t_->OpSend(*this, std::move(c), Duration::zero(), false);
  if (!err) {
    std::lock_guard g(counterLock_);
    ++handedOver_;
  }
  return err;
}

Error CounterOp::Deliver(Container c) {
  auto n = c.GetNextN64();
  if (!n) {
    t_->OpEnd(shared_from_this(),
              ErrMalformedData().With("failed to parse next number: {}", n.error()));
    return Error();
  }
  uint64_t expected;
  bool complete;
  {
    std::lock_guard g(counterLock_);
    uint64_t& receiving = server_ ? serverCounter_ : clientCounter_;
    // Counts the arrival whatever its value: after 1 and 2, a 4 is compared with 3. The mismatch
    // is tested before complete, so a wrong last number ends with ErrIntegrity rather than as a
    // success.
    expected = ++receiving;
    complete = completeLocked();
  }
  if (*n != expected) {
    log::Warningf("terminal: integrity of counter op violated: received {}, expected {}", *n,
                  expected);
    t_->OpEnd(shared_from_this(), ErrIntegrity().With("counters mismatched"));
    return Error();
  }
  if (complete) t_->OpEnd(shared_from_this(), Error());
  return Error();
}

Error CounterOp::End(Error err) {
  std::shared_ptr<CounterSender> sender;
  {
    std::lock_guard g(counterLock_);
    // The operation and the sender's queue point at each other while queued; moving the pointer
    // out here and leaving below breaks that cycle.
    sender = std::move(sender_);
    // Replaces an error that sendTurn may have stored. Targets are on the outside of the text,
    // counts inside: "(3<-1 2->2)" means the client was sent 1 of 3 and the server 2 of 2.
    if (clientCounter_ < opts_.ClientCountTo || serverCounter_ < opts_.ServerCountTo) {
      err_ = errors::New(fmt::format("counter op {}: did not finish counting ({}<-{} {}->{})", ID(),
                                     opts_.ClientCountTo, clientCounter_, serverCounter_,
                                     opts_.ServerCountTo));
    }
  }
  if (sender) sender->Leave(*this);
  // Closed last, so whoever returns from Wait reads the final err_.
  ended_.Close();
  return err;
}

foundation::Error CounterOp::Err() const {
  std::lock_guard g(counterLock_);
  return err_;
}

uint64_t CounterOp::ClientCounter() const {
  std::lock_guard g(counterLock_);
  return clientCounter_;
}

uint64_t CounterOp::ServerCounter() const {
  std::lock_guard g(counterLock_);
  return serverCounter_;
}

foundation::Error CounterOp::StartSender() { return CounterSender::Join(shared_from_this()); }

bool CounterOp::sendTurn() {
  const uint64_t target = server_ ? opts_.ClientCountTo : opts_.ServerCountTo;
  Error err = SendCounter();
  if (err) {
    // The operation ended between the worker's check and the send, which is no failure to report.
    if (err.Is(ErrStopping())) return false;
    foundation::Error failed = errors::New(
        fmt::format("counter op {}: failed to send counter: {}", ID(), err.Message()));
    {
      std::lock_guard g(counterLock_);
      err_ = failed;
    }
    t_->OpEnd(shared_from_this(), ErrInternalError().With("{}", failed.Message()));
    return false;
  }
  if (opts_.Flush) t_->Flush();

  uint64_t sent;
  bool complete;
  {
    std::lock_guard g(counterLock_);
    sent = handedOver_;
    complete = completeLocked();
  }
  // All own numbers are out, so the operation leaves the rotation either way. If the peer's
  // numbers are still incomplete, it stays open and Deliver ends it with the last one.
  if (sent >= target) {
    if (complete) t_->OpEnd(shared_from_this(), Error());
    return false;
  }
  return true;
}

OpRun runCounterOp(std::shared_ptr<OpTerminal> t, uint32_t opID, Container initData) {
  CounterOpts opts;
  foundation::container::Slice data = initData.CompileData();
  if (foundation::Error err = loadOptions(data.span(), opts)) {
    return {nullptr, ErrInternalError().With("failed to unpack options: {}", err)};
  }
  auto op = std::make_shared<CounterOp>(std::move(t), true, opts);
  // Set before the sender starts, as the worker may send for this operation at once.
  op->SetID(opID);
  {
    // fn runs with the lock held, so it must not call setCounterObserverForTesting, which would
    // deadlock. It sees the operation before StartSender is called.
    std::lock_guard g(observer().mu);
    if (observer().fn) observer().fn(op);
  }
  // sendTurn sends before it compares with the target, so an operation with nothing to send must
  // not be queued.
  if (opts.ClientCountTo > 0) {
    if (foundation::Error err = op->StartSender()) {
      return {nullptr, ErrInternalError().With("failed to start counter sender: {}", err)};
    }
  }
  return {op, Error()};
}

namespace detail {

void setCounterObserverForTesting(std::function<void(std::shared_ptr<CounterOp>)> fn) {
  std::lock_guard g(observer().mu);
  observer().fn = std::move(fn);
}

void registerCounterOp() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterOpType(OpParams{std::string(CounterOpType), NoPermission, runCounterOp});
  });
}

}  // namespace detail

}  // namespace privnet::terminal
