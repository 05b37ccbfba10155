#include "privnet/docks/op_expand.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "foundation/concurrency/select.hpp"
#include "foundation/modules/microtasks.hpp"
#include "foundation/utils/quote.hpp"
#include "privnet/conf/conf.hpp"
#include "privnet/docks/crane_start.hpp"
#include "privnet/docks/crane_terminal.hpp"
#include "privnet/docks/metrics.hpp"
#include "privnet/docks/module.hpp"
#include "privnet/docks/registry.hpp"
#include "privnet/terminal/msg.hpp"

namespace privnet::docks {

namespace cc = foundation::concurrency;
namespace modules = foundation::modules;
using namespace terminal;  // NOLINT(google-build-using-namespace): the error table

namespace {

std::atomic<uint32_t> maxRelaysPerTerminal{DefaultMaxRelaysPerTerminal};
std::atomic<uint32_t> maxRelaysPerTerminalToCrane{DefaultMaxRelaysPerTerminalToCrane};
std::atomic<uint32_t> maxRelaysPerCraneToCrane{DefaultMaxRelaysPerCraneToCrane};
std::atomic<uint32_t> maxRelaysPerCrane{DefaultMaxRelaysPerCrane};
std::atomic<uint32_t> maxRelays{DefaultMaxRelays};
std::atomic<uint32_t> maxRelayQueueSize{DefaultMaxRelayQueueSize};
std::atomic<int64_t> backwardSendTimeoutNs{0};

// One requesting terminal leaves the next hub room for the others; so do
// all terminals of one arriving crane, which hold several terminals' full
// shares (a neighbour's clients), yet two such cranes less than a hop.
static_assert(DefaultMaxRelaysPerTerminalToCrane * 10 <= DefaultMaxPeerTerminals);
static_assert(DefaultMaxRelaysPerCraneToCrane >= 4 * DefaultMaxRelaysPerTerminalToCrane);
static_assert(DefaultMaxRelaysPerCraneToCrane * 2 < DefaultMaxPeerTerminals);

// A priority counter that ran down this far starts again from 0, long
// before it could wrap.
constexpr int32_t kPrioMsgsFloor = -2000000000;

Duration backwardSendTimeout() {
  int64_t ns = backwardSendTimeoutNs.load();
  return ns > 0 ? Duration(std::chrono::nanoseconds(ns)) : Duration(RelayBackwardSendTimeout);
}

// Open relays per requesting terminal, per requesting terminal and relay
// crane, per crane the requests came on and relay crane, per crane the
// requests came on and in all; never destroyed (workers may outlive main).
// The keys are the addresses of the terminal and the cranes, which every
// open relay keeps alive.
struct RelaySlots {
  using Pair = std::pair<const void*, const void*>;
  std::mutex mu;
  std::map<const void*, uint32_t> perTerminal;  // guarded by mu
  std::map<Pair, uint32_t> perTerminalToCrane;  // guarded by mu
  std::map<Pair, uint32_t> perCraneToCrane;     // guarded by mu
  std::map<const void*, uint32_t> perCrane;     // guarded by mu
  uint32_t total = 0;                           // guarded by mu
};

RelaySlots& relaySlots() {
  static auto* s = new RelaySlots();
  return *s;
}

template <class Map>
uint32_t countOf(const Map& m, const typename Map::key_type& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// Takes a slot for one more relay of the terminal, which arrived on the
// crane arrivedOn (null: not on a crane), over relayCrane; or says which
// bound it would pass.
Error acquireRelaySlot(const void* terminal, const Crane* arrivedOn, const Crane* relayCrane) {
  RelaySlots& s = relaySlots();
  const RelaySlots::Pair toCrane{terminal, relayCrane};
  const RelaySlots::Pair craneToCrane{arrivedOn, relayCrane};
  const uint32_t craneShare = MaxRelaysPerCraneToCrane();
  std::lock_guard g(s.mu);
  if (countOf(s.perTerminal, terminal) >= MaxRelaysPerTerminal()) {
    return ErrTryAgainLater().With("too many relays open for this terminal");
  }
  if (countOf(s.perTerminalToCrane, toCrane) >= MaxRelaysPerTerminalToCrane()) {
    return ErrTryAgainLater().With("too many relays open for this terminal to this hub");
  }
  if (arrivedOn != nullptr && countOf(s.perCraneToCrane, craneToCrane) >= craneShare) {
    return ErrTryAgainLater().With("too many relays open for this crane to this hub");
  }
  if (arrivedOn != nullptr && countOf(s.perCrane, arrivedOn) >= MaxRelaysPerCrane()) {
    return ErrTryAgainLater().With("too many relays open for this crane");
  }
  if (s.total >= MaxRelays()) return ErrTryAgainLater().With("too many relays open");
  ++s.perTerminal[terminal];
  ++s.perTerminalToCrane[toCrane];
  if (arrivedOn != nullptr) {
    ++s.perCraneToCrane[craneToCrane];
    ++s.perCrane[arrivedOn];
  }
  ++s.total;
  return Error();
}

template <class Map>
void releaseFrom(Map& m, const typename Map::key_type& key) {
  auto it = m.find(key);
  if (it == m.end()) return;
  if (--it->second == 0) m.erase(it);
}

void releaseRelaySlotOf(const void* terminal, const Crane* arrivedOn, const Crane* relayCrane) {
  RelaySlots& s = relaySlots();
  std::lock_guard g(s.mu);
  releaseFrom(s.perTerminal, terminal);
  releaseFrom(s.perTerminalToCrane, RelaySlots::Pair{terminal, relayCrane});
  if (arrivedOn != nullptr) {
    releaseFrom(s.perCraneToCrane, RelaySlots::Pair{arrivedOn, relayCrane});
    releaseFrom(s.perCrane, arrivedOn);
  }
  if (s.total > 0) --s.total;
}

// The crane a request arrived on, when its terminal is one of a crane's.
std::shared_ptr<Crane> arrivingCrane(const std::shared_ptr<OpTerminal>& t) {
  if (auto* ct = dynamic_cast<CraneTerminal*>(t.get())) return ct->GetCrane();
  if (auto* ctl = dynamic_cast<CraneControllerTerminal*>(t.get())) return ctl->GetCrane();
  return nullptr;
}

// A relay to the hub at the other end of the crane the request came on, or
// over that very crane, would only send the terminal back where it came
// from.
bool loopsBack(const Crane& arrivedOn, const std::string& dstID, const Crane& relayCrane) {
  if (&arrivedOn == &relayCrane) return true;
  std::shared_ptr<hub::Hub> peer = arrivedOn.ConnectedHub();
  return peer && peer->ID == dstID;
}

modules::Module* relayModule(const Crane& crane) {
  modules::Module* m = module();
  return m != nullptr ? m : crane.Module();
}

// Hands containers from one queue to the other side's send function until
// ctx ends or a send fails; each one is a micro-task of m, high priority
// while the priority counter lasts. Returns the send error, if any.
Error relayLoop(const Context& ctx, modules::Module* m, const RecvFunc& recv,
                std::atomic<int32_t>& prioMsgs, std::atomic<uint64_t>& dataRelayed,
                const UpstreamFunc& send) {
  modules::DoneFn done;
  auto conclude = [&done] {
    if (done) std::exchange(done, nullptr)();
  };
  Error err;
  for (;;) {
    conclude();
    auto r = recv().Receive(ctx);
    if (!r.item) break;

    int32_t prio = prioMsgs.fetch_sub(1) - 1;
    bool highPriority = prio >= 0;
    if (highPriority) {
      done = modules::SignalHighPriorityMicroTask(m);
    } else {
      done = modules::SignalMicroTask(m, DefaultMediumPriorityMaxDelay);
      if (prio < kPrioMsgsFloor) prioMsgs.store(0);
    }
    dataRelayed.fetch_add(r.item->Length());
    if (Error e = send(std::move(*r.item), highPriority)) {
      err = e;
      break;
    }
  }
  conclude();
  return err;
}

}  // namespace

void SetMaxRelaysPerTerminal(uint32_t n) { maxRelaysPerTerminal.store(n); }
uint32_t MaxRelaysPerTerminal() { return maxRelaysPerTerminal.load(); }
void SetMaxRelaysPerTerminalToCrane(uint32_t n) { maxRelaysPerTerminalToCrane.store(n); }
uint32_t MaxRelaysPerTerminalToCrane() { return maxRelaysPerTerminalToCrane.load(); }
void SetMaxRelaysPerCraneToCrane(uint32_t n) { maxRelaysPerCraneToCrane.store(n); }
uint32_t MaxRelaysPerCraneToCrane() { return maxRelaysPerCraneToCrane.load(); }
void SetMaxRelaysPerCrane(uint32_t n) { maxRelaysPerCrane.store(n); }
uint32_t MaxRelaysPerCrane() { return maxRelaysPerCrane.load(); }
void SetMaxRelays(uint32_t n) { maxRelays.store(n); }
uint32_t MaxRelays() { return maxRelays.load(); }
void SetMaxRelayQueueSize(uint32_t n) { maxRelayQueueSize.store(n); }
uint32_t MaxRelayQueueSize() { return maxRelayQueueSize.load(); }

namespace detail {
void setRelayBackwardSendTimeoutForTesting(Duration d) {
  backwardSendTimeoutNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

RelaySlotCounts relaySlotCountsForTesting() {
  RelaySlots& s = relaySlots();
  std::lock_guard g(s.mu);
  return RelaySlotCounts{s.perTerminal.size(), s.perTerminalToCrane.size(), s.perCraneToCrane.size(),
                         s.perCrane.size(), s.total};
}
}  // namespace detail

void registerExpandOp() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterOpType(OpParams{std::string(ExpandOpType), MayExpand, expand});
  });
}

// ExpandOp

ExpandOp::ExpandOp(Private, std::shared_ptr<OpTerminal> t, TerminalOpts opts, const Crane* arrivedOn,
                   const Crane* relayCrane)
    : opTerminal_(std::move(t)), opts_(opts), arrivedOn_(arrivedOn), relayCrane_(relayCrane) {}

ExpandOp::~ExpandOp() {
  releaseRelaySlot();
  cancelCtx_();
}

void ExpandOp::releaseRelaySlot() {
  if (holdsRelaySlot_.exchange(false)) {
    releaseRelaySlotOf(opTerminal_.get(), arrivedOn_, relayCrane_);
  }
}

Error ExpandOp::Deliver(Container c) { return deliverProxy_(std::move(c)); }

Error ExpandOp::DeliverHighPriority(Container c) {
  int32_t marks = 2;
  if (flowControl_) marks += static_cast<int32_t>(flowControl_->RecvQueueLen());
  relayTerminal_->prioMsgs_.store(marks);
  return Deliver(std::move(c));
}

void ExpandOp::Flush() {
  if (flowControl_) flowControl_->Flush();
}

Error ExpandOp::End(Error err) {
  if (ended_.exchange(true)) return err;
  opTerminal_->OpEnd(shared_from_this(), err);
  cancelCtx_();
  relayTerminal_->crane_->AbandonTerminal(relayTerminal_->id_, Error());
  releaseRelaySlot();
  return err;
}

Error ExpandOp::Abandon(Error err) { return End(std::move(err)); }

std::string ExpandOp::FmtID() const {
  return fmt::format("{}>{} <r> {}#{}", opTerminal_->FmtID(), ID(), relayTerminal_->crane_->ID(),
                     relayTerminal_->id_);
}

Error ExpandOp::submitBackstream(Container c, bool highPriority) {
  // A client that takes nothing must not hold the relay forever.
  Error err = opTerminal_->OpSend(*this, std::move(c), backwardSendTimeout(), highPriority);
  if (err) opTerminal_->OpEnd(shared_from_this(), err.Wrap("failed to submit backward from relay op"));
  return err;
}

foundation::Error ExpandOp::forwardRelay() {
  countExpandRelayStarted();
  auto start = std::chrono::steady_clock::now();
  std::shared_ptr<ExpansionRelayTerminal> relay = relayTerminal_;
  Error err = relayLoop(ctx_, relayModule(*relay->crane_), recvProxy_, relay->prioMsgs_,
                        dataRelayed_, relay->sendProxy_);
  if (err) relay->Abandon(err);
  countExpandOpEnded(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                     dataRelayed_.load());
  return {};
}

foundation::Error ExpandOp::backwardRelay() {
  std::shared_ptr<ExpansionRelayTerminal> relay = relayTerminal_;
  Error err = relayLoop(ctx_, relayModule(*relay->crane_), relay->recvProxy_, prioMsgs_,
                        dataRelayed_, sendProxy_);
  if (err) End(err);
  return {};
}

// ExpansionRelayTerminal

Context ExpansionRelayTerminal::Ctx() const {
  if (auto op = op_.lock()) return op->Ctx();
  return crane_->Ctx();
}

Error ExpansionRelayTerminal::Deliver(Container c) { return deliverProxy_(std::move(c)); }

Error ExpansionRelayTerminal::DeliverHighPriority(Container c) {
  int32_t marks = 2;
  if (flowControl_) marks += static_cast<int32_t>(flowControl_->RecvQueueLen());
  if (auto op = op_.lock()) op->prioMsgs_.store(marks);
  return Deliver(std::move(c));
}

void ExpansionRelayTerminal::Flush() {
  if (flowControl_) flowControl_->Flush();
}

void ExpansionRelayTerminal::Abandon(Error err) {
  if (abandoned_.exchange(true)) return;
  crane_->AbandonTerminal(id_, err);

  // The destination's terminal would otherwise wait for its idle time-out.
  // A stopping crane ends its peer's terminals itself. The stop waits for
  // no room on the crane: a destination that reads nothing must not hold
  // up the end of the client's operation, nor its terminal's other ends.
  if ((!err || !err.IsExternal()) && !crane_->Stopped()) crane_->sendTerminalStop(id_, err);

  if (auto op = op_.lock()) op->End(err.Wrap("relay failed with"));
}

std::string ExpansionRelayTerminal::FmtID() const { return fmt::format("{}#{}", crane_->ID(), id_); }

Error ExpansionRelayTerminal::submitForwardstream(Container c, bool highPriority) {
  MakeMsg(c, id_, highPriority && usePriorityDataMsgs_ ? MsgTypePriorityData : MsgTypeData);
  Error err = crane_->submitTerminalMsg(std::move(c), highPriority);
  if (err) {
    if (auto op = op_.lock()) {
      op->opTerminal_->OpEnd(op, err.Wrap("failed to submit forward from relay op"));
    }
  }
  return err;
}

// The runner

OpRun expand(std::shared_ptr<OpTerminal> t, uint32_t opID, Container initData) {
  return runExpand(std::move(t), opID, std::move(initData), true);
}

OpRun runExpand(std::shared_ptr<OpTerminal> t, uint32_t opID, Container initData, bool startRelays) {
  countExpandOpRequest();
  if (!conf::PublicHub()) {
    return {nullptr, ErrPermissinDenied().With("expanding is only allowed on public hubs")};
  }
  auto dst = initData.GetNextBlock();
  if (!dst) return {nullptr, ErrMalformedData().With("failed to parse destination: {}", dst.error())};
  const std::string dstID = dst->ToString();
  auto opts = ParseTerminalOpts(std::move(initData));
  if (!opts) return {nullptr, opts.error().Wrap("failed to parse terminal options")};
  if (opts->FlowControlSize > MaxRelayQueueSize()) {
    return {nullptr, ErrTryAgainLater().With("queue size {} is above the relay limit of {}",
                                             opts->FlowControlSize, MaxRelayQueueSize())};
  }

  std::shared_ptr<Crane> crane = GetAssignedCrane(dstID);
  if (!crane) {
    return {nullptr, ErrHubUnavailable().With("no crane assigned to {}", foundation::utils::Quote(dstID))};
  }
  std::shared_ptr<Crane> arrivedOn = arrivingCrane(t);
  if (arrivedOn && loopsBack(*arrivedOn, dstID, *crane)) {
    return {nullptr, ErrPermissinDenied().With("{} is the hub the request came from",
                                               foundation::utils::Quote(dstID))};
  }

  if (Error e = acquireRelaySlot(t.get(), arrivedOn.get(), crane.get())) return {nullptr, e};
  auto op = std::make_shared<ExpandOp>(ExpandOp::Private{}, t, *opts, arrivedOn.get(), crane.get());
  op->SetID(opID);
  auto [ctx, cancel] = cc::WithCancel(t->Ctx());
  op->ctx_ = ctx;
  op->cancelCtx_ = cancel;
  auto relay = std::make_shared<ExpansionRelayTerminal>(op, crane->getNextTerminalID(), crane);
  relay->usePriorityDataMsgs_ = opts->UsePriorityDataMsgs;
  op->relayTerminal_ = relay;

  std::weak_ptr<ExpandOp> weakOp = op;
  std::weak_ptr<ExpansionRelayTerminal> weakRelay = relay;
  UpstreamFunc backstream = [weakOp](Container c, bool highPriority) -> Error {
    auto o = weakOp.lock();
    if (!o) return ErrStopping();
    return o->submitBackstream(std::move(c), highPriority);
  };
  UpstreamFunc forwardstream = [weakRelay](Container c, bool highPriority) -> Error {
    auto r = weakRelay.lock();
    if (!r) return ErrStopping();
    return r->submitForwardstream(std::move(c), highPriority);
  };

  const uint32_t size = opts->FlowControlSize;
  switch (opts->FlowControl) {
    case FlowControlDFQ: {
      auto opQueue = NewDuplexFlowQueue(ctx, size, backstream);
      op->flowControl_ = opQueue;
      op->deliverProxy_ = [opQueue](Container c) { return opQueue->Deliver(std::move(c)); };
      op->recvProxy_ = [opQueue] { return opQueue->Receive(); };
      op->sendProxy_ = [opQueue](Container c, bool hp) { return opQueue->Send(std::move(c), hp); };
      auto relayQueue = NewDuplexFlowQueue(ctx, size, forwardstream);
      relay->flowControl_ = relayQueue;
      relay->deliverProxy_ = [relayQueue](Container c) { return relayQueue->Deliver(std::move(c)); };
      relay->recvProxy_ = [relayQueue] { return relayQueue->Receive(); };
      relay->sendProxy_ = [relayQueue](Container c, bool hp) {
        return relayQueue->Send(std::move(c), hp);
      };
      break;
    }
    case FlowControlNone: {
      Channel<Container> opQueue(size);
      op->deliverProxy_ = MakeDirectDeliveryDeliverFunc(ctx, opQueue);
      op->recvProxy_ = MakeDirectDeliveryRecvFunc(opQueue);
      op->sendProxy_ = backstream;
      // The relay crane's handler delivers here: it must never wait for
      // one client; a full queue ends this relay alone. The queue is this
      // hub's own (no credit is announced), so it holds at least the
      // mode's default, however small the client's: a burst from the
      // destination ahead of the backward relay must not end an honest
      // transfer.
      Channel<Container> relayQueue(NeverWaitingQueueSize(size));
      relay->deliverProxy_ = MakeDirectDeliveryTryDeliverFunc(ctx, relayQueue);
      relay->recvProxy_ = MakeDirectDeliveryRecvFunc(relayQueue);
      relay->sendProxy_ = forwardstream;
      break;
    }
    default:
      return {nullptr, ErrInternalError().With("unknown flow control type {}",
                                               static_cast<unsigned>(opts->FlowControl))};
  }

  auto packed = opts->Pack();
  if (!packed) {
    return {nullptr, ErrInternalError().With("failed to re-pack options: {}", packed.error())};
  }

  if (Error e = crane->EstablishNewTerminal(relay, std::move(*packed))) {
    // The crane abandoned the relay terminal, which ended the operation
    // and told the client already; entered, it is taken out at once.
    if (op->HasEnded(false)) return {op, Error()};
    return {nullptr, e};
  }

  if (startRelays) {
    if (Error e = startExpandRelays(op)) {
      op->End(e);
      return {op, Error()};
    }
  }
  return {op, Error()};
}

Error startExpandRelays(const std::shared_ptr<ExpandOp>& op) {
  std::shared_ptr<ExpansionRelayTerminal> relay = op->relayTerminal_;
  modules::Module* m = relayModule(*relay->crane_);
  if (m == nullptr) return ErrInternalError().With("no module to run the relays in");
  if (foundation::Error e = m->TryStartWorker(
          "expand op forward relay", [op](const Context&) { return op->forwardRelay(); })) {
    return ErrInternalError().With("failed to start forward relay: {}", e);
  }
  if (foundation::Error e = m->TryStartWorker(
          "expand op backward relay", [op](const Context&) { return op->backwardRelay(); })) {
    return ErrInternalError().With("failed to start backward relay: {}", e);
  }
  if (op->flowControl_) op->flowControl_->StartWorkers(m, "expand op");
  if (relay->flowControl_) relay->flowControl_->StartWorkers(m, "expand op terminal");
  return Error();
}

}  // namespace privnet::docks
