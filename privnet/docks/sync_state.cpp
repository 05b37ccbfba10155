/*
 * Tells the peer of a public crane about this side's stopping flag and stop request, and applies
 * what the peer tells in turn. MarkStoppingRequested, MarkStopping and AbortStopping change the
 * state and call startSyncStateOp, whose worker runs SyncState until no newer change is pending.
 * On the receiving side runSyncStateOp checks and parses the message and hands it to
 * applyPeerState. NetState.lock guards the requests and the time of the mark, syncMu_ the worker's
 * flags; where both are held, NetState.lock is taken first.
 */
#include "privnet/docks/sync_state.hpp"

#include <atomic>
#include <mutex>

#include "foundation/concurrency/select.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/log/log.hpp"
#include "foundation/structs/serial.hpp"
#include "privnet/conf/conf.hpp"
#include "privnet/docks/crane_terminal.hpp"
#include "privnet/docks/module.hpp"
#include "privnet/terminal/internal.hpp"

namespace privnet::docks {

namespace cc = foundation::concurrency;
namespace dsd = foundation::formats::dsd;
namespace log = foundation::log;
namespace structs = foundation::structs;
using foundation::container::Slice;
using terminal::ErrIncorrectUsage;
using terminal::ErrInternalError;
using terminal::ErrMalformedData;
using terminal::ErrPermissinDenied;
using terminal::ErrTimeout;

namespace {

std::atomic<int64_t> syncTimeoutNs{0};

// Zero or a negative override means the default of 60 seconds; a stored 200000000 gives 200 ms.
cc::Duration syncTimeout() {
  int64_t ns = syncTimeoutNs.load();
  return ns > 0 ? cc::Duration(std::chrono::nanoseconds(ns)) : cc::Duration(syncStateTimeout);
}

}  // namespace

structs::StructType<SyncStateMessage> SyncStateMessage::Describe() {
  return structs::Struct<SyncStateMessage>(
      "docks.SyncStateMessage", structs::Field("Stopping", &SyncStateMessage::Stopping),
      structs::Field("RequestStopping", &SyncStateMessage::RequestStopping));
}

foundation::Result<std::vector<uint8_t>> PackSyncStateMessage(const SyncStateMessage& m) {
  SyncStateMessage copy = m;
  return dsd::Dump(structs::Serial::Of(copy), dsd::CBOR);
}

foundation::Result<SyncStateMessage> ParseSyncStateMessage(std::span<const uint8_t> data) {
  SyncStateMessage m;
  if (foundation::Error err = terminal::detail::loadPeerOptions(data, structs::Serial::Of(m))) {
    return foundation::errors::Unexpected(err);
  }
  return m;
}

// The peer answers by ending the operation, so data arriving for it counts as wrong use.
terminal::Error SyncStateOp::Deliver(foundation::container::Container) {
  return ErrIncorrectUsage();
}

// An empty err is sent as well, since SyncState waits for a value to learn of success. The channel
// holds one value, so the result fits even when nobody is receiving yet.
terminal::Error SyncStateOp::End(terminal::Error err) {
  (void)result_.TrySend(err);
  return err;
}

void RegisterSyncStateOp() {
  static std::once_flag once;
  std::call_once(once, [] {
    terminal::RegisterOpType(
        {std::string(SyncStateOpType), terminal::IsCraneController, runSyncStateOp});
  });
}

namespace detail {
void setSyncStateTimeoutForTesting(cc::Duration d) {
  syncTimeoutNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
}  // namespace detail

terminal::Error CraneControllerTerminal::SyncState(const Context& ctx) {
  // Only public hubs negotiate the stop of public lanes.
  if (!conf::PublicHub() || !crane_->Public()) return {};

  auto op = std::make_shared<SyncStateOp>();
  SyncStateMessage msg;
  {
    // The state is read when sending, not when it changed, so one sync covers several changes. The
    // request and the flag are read separately; a local change falling between the two reads calls
    // startSyncStateOp itself and so asks for another sync.
    std::lock_guard g(crane_->NetState.lock);
    msg.RequestStopping = crane_->NetState.stoppingRequested;
  }
  msg.Stopping = crane_->IsStopping();
  auto data = PackSyncStateMessage(msg);
  if (!data) return ErrInternalError().With("{}", data.error());
  if (terminal::Error err = OpInit(op, Container::New({Slice(std::move(*data))}))) return err;

  std::optional<terminal::Error> result;
  // The index follows the order of the cases: 0 when ctx is done, 1 when End delivered a result,
  // -1 when syncTimeout() ran out first.
  cc::Selected s = cc::SelectFor(syncTimeout(), {cc::DoneCase(ctx), cc::RecvCase(op->Result(), result)});
  if (s.index == -1) {
    // Ended here, so that it does not stay active until the terminal ends.
    terminal::Error err = ErrTimeout().With("timed out while waiting for sync crane result");
    OpEnd(op, err);
    return err;
  }
  // A cancelled worker is no failed sync: the operation is ended so that it does not linger, and
  // no error is returned.
  if (s.index == 0) {
    OpEnd(op, terminal::ErrStopping());
    return {};
  }
  if (result && result->IsError()) return *result;
  return {};
}

terminal::OpRun runSyncStateOp(std::shared_ptr<terminal::OpTerminal> t, uint32_t,
                               foundation::container::Container initData) {
  auto* ctl = dynamic_cast<CraneControllerTerminal*>(t.get());
  if (ctl == nullptr) {
    return {nullptr, ErrIncorrectUsage().With("can only be used with a crane controller")};
  }
  const std::shared_ptr<Crane>& crane = ctl->GetCrane();
  if (!conf::PublicHub() || !crane->Public()) {
    return {nullptr, ErrPermissinDenied().With("only public lanes can sync crane status")};
  }
  Slice data = initData.CompileData();
  auto msg = ParseSyncStateMessage(data.span());
  if (!msg) {
    return {nullptr, ErrMalformedData().With("failed to load sync state message: {}", msg.error())};
  }
  // NotifyUpdate runs after applyPeerState has released NetState.lock, and only if the stopping
  // flag flipped. Stopping=true received twice gives one update; a changed RequestStopping alone
  // gives none.
  if (crane->applyPeerState(msg->Stopping, msg->RequestStopping)) crane->NotifyUpdate();
  return {nullptr, terminal::Error()};
}

// The crane's stopping.

void Crane::MarkStoppingRequested() {
  // The lock stays held across startSyncStateOp, which takes syncMu_. Code holding syncMu_ must
  // therefore not take NetState.lock, or the two could deadlock.
  std::lock_guard g(NetState.lock);
  if (NetState.stoppingRequested) return;
  NetState.stoppingRequested = true;
  startSyncStateOp();
}

bool Crane::MarkStopping() {
  // The side that launched the ship owns the flag.
  if (!IsMine()) return false;
  // The exchange lets one of several concurrent callers through, so a repeated call neither moves
  // markedStoppingAt nor starts a sync.
  if (stopping_.exchange(true)) return false;
  {
    std::lock_guard g(NetState.lock);
    NetState.markedStoppingAt = hub::Now();
  }
  startSyncStateOp();
  return true;
}

bool Crane::AbortStopping() {
  bool wasStopping = stopping_.exchange(false);
  bool wasRequested = false;
  {
    std::lock_guard g(NetState.lock);
    wasRequested = NetState.stoppingRequested;
    NetState.stoppingRequested = false;
    NetState.markedStoppingAt = {};
  }
  // Withdrawing just a request must reach the peer too. With the request set but not the flag, a
  // sync is started and the result is still false, as it speaks of the flag alone.
  if (wasStopping || wasRequested) startSyncStateOp();
  return wasStopping;
}

bool Crane::applyPeerState(bool stopping, bool requestStopping) {
  std::lock_guard g(NetState.lock);
  // Recorded before the ownership check, because the owner also needs to know the peer's request.
  // The owner then ignores the peer's flag: a "not stopping" from the mirroring side must not
  // clear its own.
  NetState.stoppingRequestedByPeer = requestStopping;
  if (IsMine()) return false;
  if (stopping) {
    // Every message repeats the whole state, so an unchanged flag must leave the time of the first
    // mark alone.
    if (stopping_.exchange(true)) return false;
    NetState.markedStoppingAt = hub::Now();
    return true;
  }
  if (!stopping_.exchange(false)) return false;
  NetState.markedStoppingAt = {};
  return true;
}

void Crane::startSyncStateOp() {
  foundation::modules::Module* m = deps_.module != nullptr ? deps_.module : module();
  if (m == nullptr) return;
  {
    std::lock_guard g(syncMu_);
    // A sync on its way carries an older state: the running worker sends
    // again once it is answered, so syncs never overtake one another.
    if (syncRunning_) {
      syncAgain_ = true;
      return;
    }
    // Set before the worker starts, so that a concurrent change queues behind it instead of
    // starting a second one.
    syncRunning_ = true;
    syncAgain_ = false;
  }
  auto self = shared_from_this();
  foundation::Error started = m->TryStartWorker(
      "sync crane state", [self](const Context& ctx) { return self->runStateSyncs(ctx); });
  if (started) {
    {
      // Without this reset later changes would wait for a worker that does not exist. The change
      // stays in the crane's state and goes out with the next sync that starts.
      std::lock_guard g(syncMu_);
      syncRunning_ = false;
    }
    log::Warningf("wyr/docks: {} failed to start state sync: {}", String(), started);
  }
}

foundation::Error Crane::runStateSyncs(const Context& workerCtx) {
  for (;;) {
    terminal::Error err;
    if (auto ctl = Controller()) err = ctl->SyncState(workerCtx);
    // Checking syncAgain_ and clearing syncRunning_ under one lock keeps changes from getting
    // lost: a change either sets syncAgain_ in time to be seen here, or finds no worker running
    // and starts one. Three changes during one sync lead to one more sync, not three.
    std::lock_guard g(syncMu_);
    if (!syncAgain_ || workerCtx.Err() || Stopped()) {
      syncRunning_ = false;
      syncAgain_ = false;
      if (err.IsError()) return err;
      return {};
    }
    // The state is read anew by the next sync.
    syncAgain_ = false;
  }
}

}  // namespace privnet::docks
