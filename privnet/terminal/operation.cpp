#include "privnet/terminal/operation.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/log/log.hpp"
#include "foundation/utils/preview.hpp"
#include "privnet/terminal/module.hpp"
#include "privnet/terminal/msg.hpp"
#include "privnet/terminal/terminal.hpp"

namespace privnet::terminal {

namespace log = foundation::log;
namespace modules = foundation::modules;
using foundation::container::Slice;

namespace {

// Process-wide, never destroyed.
struct OpRegistry {
  std::mutex mu;  // opRegistryLock: taken for registering
  std::map<std::string, OpParams, std::less<>> types;
  std::atomic<bool> locked{false};
};

OpRegistry& registry() {
  static auto* r = new OpRegistry();
  return *r;
}

std::atomic<uint32_t> maxPeerOps{DefaultMaxPeerOperations};

}  // namespace

void RegisterOpType(OpParams params) {
  OpRegistry& r = registry();
  std::lock_guard g(r.mu);
  if (r.locked.load()) {
    log::Errorf("wyr/terminal: failed to register operation {}: operation registry is already locked",
                params.Type);
    return;
  }
  if (r.types.contains(params.Type)) {
    log::Errorf("wyr/terminal: failed to register operation type {}: type already registered",
                params.Type);
    return;
  }
  std::string type = params.Type;
  r.types.emplace(std::move(type), std::move(params));
}

std::optional<OpParams> lookupOpType(std::string_view type) {
  OpRegistry& r = registry();
  // Once locked the map no longer changes.
  if (r.locked.load()) {
    auto it = r.types.find(type);
    if (it == r.types.end()) return std::nullopt;
    return it->second;
  }
  std::lock_guard g(r.mu);
  auto it = r.types.find(type);
  if (it == r.types.end()) return std::nullopt;
  return it->second;
}

void lockOpRegistry() {
  OpRegistry& r = registry();
  std::lock_guard g(r.mu);
  r.locked.store(true);
}

bool opRegistryLocked() { return registry().locked.load(); }

void SetMaxPeerOperations(uint32_t n) { maxPeerOps.store(n); }
uint32_t MaxPeerOperations() { return maxPeerOps.load(); }

Error unknownOp::Deliver(Container) {
  return ErrIncorrectUsage().With("unknown op shim cannot receive");
}

std::shared_ptr<unknownOp> newUnknownOp(uint32_t id, std::string opType) {
  return std::make_shared<unknownOp>(id, std::move(opType));
}

// The terminal's side of operations.

namespace {

std::string fmtOperationID(const std::string& parentID, uint32_t terminalID, uint32_t opID) {
  return fmt::format("{}#{}>{}", parentID, terminalID, opID);
}

}  // namespace

Error TerminalBase::OpInit(std::shared_ptr<Operation> op, Container initData) {
  uint32_t id = nextOpID_.fetch_add(8) + 8;
  op->SetID(id);
  SetActiveOp(id, op);
  // Entered first, checked after: an abandon procedure that began before
  // this check is refused here, one that begins after it finds the
  // operation and ends it. Either way none is left unanswered.
  if (IsAbandoning()) {
    deleteActiveOpIfSame(id, op.get());
    return ErrStopping().With("terminal is being abandoned");
  }
  log::Debugf("wyr/terminal: operation {} {} started", op->Type(),
              fmtOperationID(parentID_, id_, id));

  initData.PrependAsBlock(Slice::Copy(op->Type()));
  Error err = addToOpMsgSendBuffer(id, MsgTypeInit, std::move(initData), DefaultOperationTimeout);
  // An operation the peer never heard of must not stay active.
  if (err) deleteActiveOpIfSame(id, op.get());
  return err;
}

Error TerminalBase::OpSend(Operation& op, Container c, Duration timeout, bool highPriority) {
  return addToOpMsgSendBuffer(op.ID(), highPriority ? MsgTypePriorityData : MsgTypeData,
                              std::move(c), timeout);
}

Error TerminalBase::addToOpMsgSendBuffer(uint32_t opID, MsgType type, Container c,
                                         Duration timeout) {
  MakeMsg(c, opID, type);
  // Refused here, not dropped later: a frame the crane cannot carry would
  // be lost after the caller was told it was sent.
  if (c.Length() > MaxBatchLength()) {
    return ErrIncorrectUsage().With("message of {} bytes does not fit into one segment (at most {})",
                                    c.Length(), MaxBatchLength());
  }
  return submit_->Submit(std::move(c), type == MsgTypePriorityData, timeout);
}

void TerminalBase::OpEnd(std::shared_ptr<Operation> op, Error err) {
  if (op->HasEnded(true)) return;

  std::string opID = fmtOperationID(parentID_, id_, op->ID());
  if (!err) {
    log::Debugf("wyr/terminal: operation {} {} ended", op->Type(), opID);
  } else if (err.IsOK() || err.Is(ErrTryAgainLater())) {
    log::Debugf("wyr/terminal: operation {} {} ended: {}", op->Type(), opID, err);
  } else {
    log::Warningf("wyr/terminal: operation {} {} failed: {}", op->Type(), opID, err);
  }

  enqueueEnding({std::move(op), std::move(err), false});
}

void TerminalBase::enqueueEnding(Ending e) {
  // Endings of one terminal run one after the other on one worker, so
  // that a peer cannot make us start a thread per message.
  {
    std::lock_guard g(endMu_);
    endings_.push_back(std::move(e));
    if (endWorkerRunning_) return;
    endWorkerRunning_ = true;
  }
  auto self = shared_from_this();
  modules::Module* m = module();
  foundation::Error started =
      m == nullptr ? modules::ErrNoModule()
                   : m->TryStartWorker("end operation", [self](const Context&) {
                       self->drainEndings();
                       return foundation::Error();
                     });
  if (started) {
    log::Warningf("wyr/terminal: {} cannot start worker to end operations: {}", FmtID(), started);
    // Nobody else will: end them here.
    drainEndings();
  }
}

void TerminalBase::drainEndings() {
  while (true) {
    Ending next;
    {
      std::lock_guard g(endMu_);
      if (endings_.empty()) {
        endWorkerRunning_ = false;
        return;
      }
      next = std::move(endings_.front());
      endings_.pop_front();
    }
    if (next.removeOnly) {
      deleteActiveOpIfSame(next.op->ID(), next.op.get());
    } else {
      endOperation(next.op, std::move(next.err));
    }
  }
}

void TerminalBase::endOperation(const std::shared_ptr<Operation>& op, Error err) {
  Error final = op->End(std::move(err));
  if (!final || !final.IsExternal()) {
    Container c;
    if (std::vector<uint8_t> packed = final.Pack(); !packed.empty()) {
      c = Container::New({Slice(std::move(packed))});
    }
    Error sendErr = addToOpMsgSendBuffer(op->ID(), MsgTypeStop, std::move(c), Duration::zero());
    if (sendErr.IsError()) log::Warningf("wyr/terminal: failed to send stop msg: {}", sendErr);
  }
  deleteActiveOpIfSame(op->ID(), op.get());
}

std::pair<std::shared_ptr<Operation>, bool> TerminalBase::GetActiveOp(uint32_t id) const {
  std::shared_lock g(lock_);
  auto it = operations_.find(id);
  if (it == operations_.end()) return {nullptr, false};
  return {it->second, true};
}

void TerminalBase::SetActiveOp(uint32_t id, std::shared_ptr<Operation> op) {
  std::unique_lock g(lock_);
  auto [it, inserted] = operations_.insert_or_assign(id, std::move(op));
  if (inserted && id % 8 == peerOpClass()) ++peerOps_;
}

void TerminalBase::DeleteActiveOp(uint32_t id) {
  std::unique_lock g(lock_);
  if (operations_.erase(id) > 0 && id % 8 == peerOpClass()) --peerOps_;
}

void TerminalBase::deleteActiveOpIfSame(uint32_t id, const Operation* op) {
  std::unique_lock g(lock_);
  auto it = operations_.find(id);
  if (it == operations_.end() || it->second.get() != op) return;
  operations_.erase(it);
  if (id % 8 == peerOpClass()) --peerOps_;
}

size_t TerminalBase::GetActiveOpCount() const {
  std::shared_lock g(lock_);
  return operations_.size();
}

std::vector<std::shared_ptr<Operation>> TerminalBase::allOps() const {
  std::shared_lock g(lock_);
  std::vector<std::shared_ptr<Operation>> out;
  out.reserve(operations_.size());
  for (const auto& [id, op] : operations_) out.push_back(op);
  return out;
}

void TerminalBase::runOperation(const Context&, std::shared_ptr<OpTerminal> t, uint32_t opID,
                                Container initData) {
  // A second init for a live operation is not the peer's to send; a stop
  // in answer would end the live operation at the peer, so it is dropped.
  if (GetActiveOp(opID).second) {
    log::Warningf("wyr/terminal: {} refused init for operation {}: id is in use", FmtID(), opID);
    return;
  }
  if (IsAbandoning()) {
    t->OpEnd(newUnknownOp(opID, ""), ErrStopping().With("terminal is being abandoned"));
    return;
  }
  if (opID % 8 != peerOpClass()) {
    t->OpEnd(newUnknownOp(opID, ""),
             ErrIncorrectUsage().With("operation id {} is not the peer's to open", opID));
    return;
  }

  auto type = initData.GetNextBlock();
  if (!type) {
    t->OpEnd(newUnknownOp(opID, ""),
             ErrMalformedData().With("failed to get init data: {}", type.error()));
    return;
  }
  std::string typeName = type->ToString();
  std::optional<OpParams> params = lookupOpType(typeName);
  if (!params) {
    t->OpEnd(newUnknownOp(opID, ""),
             ErrUnknownOperationType().With("{}", foundation::utils::SafeFirst16Bytes(type->span())));
    return;
  }
  if (!HasPermission(params->Requires)) {
    t->OpEnd(newUnknownOp(opID, typeName), ErrPermissinDenied());
    return;
  }
  {
    std::shared_lock g(lock_);
    if (peerOps_ >= MaxPeerOperations()) {
      g.unlock();
      t->OpEnd(newUnknownOp(opID, typeName),
               ErrTryAgainLater().With("too many active operations"));
      return;
    }
  }

  OpRun run = params->RunOp(t, opID, std::move(initData));
  std::string displayID = fmtOperationID(parentID_, id_, opID);
  if (run.err) {
    t->OpEnd(newUnknownOp(opID, typeName), run.err);
    return;
  }
  if (run.op) {
    run.op->SetID(opID);
    std::shared_ptr<Operation> op = std::move(run.op);
    SetActiveOp(opID, op);
    log::Debugf("wyr/terminal: operation {} {} started", op->Type(), displayID);
    // An abandon procedure that began meanwhile may have ended the others
    // without it: it would stay active, holding the terminal, for good.
    if (IsAbandoning()) t->OpEnd(op, ErrStopping().With("terminal is being abandoned"));
    // Its own workers may have ended it already, and its ending may have
    // looked for it before it was entered: take it out after that ending.
    if (op->HasEnded(false)) enqueueEnding({op, Error(), true});
    return;
  }
  log::Debugf("wyr/terminal: operation {} {} executed", typeName, displayID);
  t->OpEnd(newUnknownOp(opID, typeName), Error());
}

}  // namespace privnet::terminal
