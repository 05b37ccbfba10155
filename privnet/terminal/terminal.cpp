/*
 * Runs one end of a multiplexed channel. The sender worker gathers submitted messages into
 * batches, pads and encrypts them as the options ask, and passes them upstream directly or through
 * a flow queue; the handler worker takes delivered batches back apart and dispatches each message
 * to its operation by id. Both workers share the idle counter, the replaceable idle ticker and the
 * encryption session. StartWorkers has to follow creation. Abandoning ends the operations first
 * and normally cancels the terminal's context last, because flushing still needs the sender.
 */
#include "privnet/terminal/terminal.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <thread>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

#include "crypto/envelope.hpp"
#include "crypto/letter.hpp"
#include "crypto/suites.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/microtasks.hpp"
#include "foundation/rng/rng.hpp"
#include "privnet/terminal/module.hpp"
#include "privnet/terminal/msg.hpp"

namespace privnet::terminal {

namespace cc = foundation::concurrency;
namespace log = foundation::log;
namespace modules = foundation::modules;
namespace rng = foundation::rng;
using foundation::container::Slice;

namespace {

// The ready signal of a terminal without flow control: closed, so every
// receive returns at once.
const Channel<Unit>& alwaysReady() {
  // Never freed, so it stays usable for threads that still run during static destruction.
  static const auto* ch = [] {
    auto* c = new Channel<Unit>(0);
    c->Close();
    return c;
  }();
  return *ch;
}

// Runs fn when the scope ends.
template <class F>
struct Defer {
  F fn;
  ~Defer() { fn(); }
};
template <class F>
Defer(F) -> Defer<F>;

// What the layers below a sealed batch add at most: the space field of the
// duplex flow queue, then the frame (this terminal's, or the operation
// frame of a terminal it rides on).
size_t unitReserve(const TerminalOpts& opts) {
  return kMaxFramingLength + (opts.FlowControl == FlowControlDFQ ? kMaxSpaceFieldLength : 0);
}

// Waits of the abandon procedure for the operations to go.
constexpr int abandonWaitRounds = 1000;
// Together with the 1000 rounds above this limits the wait to about 20 seconds.
constexpr Duration abandonWaitStep = std::chrono::milliseconds(20);

}  // namespace

// typeid on the reference yields the dynamic type, so an extension reports its own name. For
// example, privnet::terminal::TerminalBase splits into three parts and becomes
// "*terminal.TerminalBase".
std::string TerminalKind(const TerminalInterface& t) {
  const char* mangled = typeid(t).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // When demangling fails, the raw name is used; d is then null, which std::free accepts.
  std::string full = status == 0 && d != nullptr ? d : mangled;
  std::free(d);
  // The innermost namespace stands for the package; anonymous ones are
  // skipped.
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t end = full.find("::", start);
    std::string part = full.substr(start, end == std::string::npos ? end : end - start);
    if (part != "(anonymous namespace)") parts.push_back(std::move(part));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  if (parts.empty()) return "*" + full;
  if (parts.size() == 1) return "*" + parts.back();
  return "*" + parts[parts.size() - 2] + "." + parts.back();
}

// Creation

TerminalBase::TerminalBase(Private, Context ctx, uint32_t id, std::string parentID, bool remote,
                           TerminalOpts opts, UpstreamFunc upstream, bool addTerminalIDType)
    : id_(id),
      parentID_(std::move(parentID)),
      remote_(remote),
      addTerminalIDType_(addTerminalIDType),
      opts_(opts),
      upstream_(std::move(upstream)),
      idle_(std::make_shared<IdleTicks>()),
      nextOpID_(remote ? 4 : 0) {
  // A child context: the end of the parent ends this terminal, while cancelCtx_ ends this terminal
  // alone.
  auto [c, cancel] = cc::WithCancel(ctx);
  ctx_ = c;
  cancelCtx_ = cancel;
}

// The handler and sender workers hold shared pointers to the terminal, so this runs only once both
// have let go of it.
TerminalBase::~TerminalBase() {
  cancelCtx_();
  std::lock_guard g(idleMu_);
  if (idle_->ticker) idle_->ticker->Stop();
}

// Builds what local and remote terminals have in common. Options must arrive with their defaults
// filled in: a control type still at its default value falls into the error branches of the
// switches below.
std::expected<std::shared_ptr<TerminalBase>, Error> TerminalBase::create(
    Context ctx, uint32_t id, std::string parentID, bool remote, TerminalOpts opts,
    UpstreamFunc upstream, bool addTerminalIDType, Delivery delivery) {
  auto t = std::make_shared<TerminalBase>(Private{}, ctx, id, std::move(parentID), remote, opts,
                                          std::move(upstream), addTerminalIDType);
  // Every batch would be refused: the terminal could never send.
  if (t->MaxBatchLength() == 0) {
    return std::unexpected(ErrInvalidOptions().With(
        "padding of {} bytes leaves no room for a batch in one segment", opts.Padding));
  }

  // The flow queue and the workers outlive nothing of the terminal they
  // cannot reach: the wrapper holds it weakly.
  std::weak_ptr<TerminalBase> weak = t;
  // The terminal stores this function in a member, so capturing a shared pointer would form a
  // cycle and the terminal would never be destroyed.
  t->submitUpstream_ = [weak](Container c, bool highPriority) -> Error {
    auto self = weak.lock();
    if (!self) return ErrStopping();
    // The header is put on here, after sealing, so the terminal's id and the message type travel
    // outside the encrypted part.
    if (self->addTerminalIDType_) {
      MakeMsg(c, self->id_, highPriority ? MsgTypePriorityData : MsgTypeData);
    }
    Error err = self->upstream_(std::move(c), highPriority);
    // Through the extension, so that a crane drops the terminal too.
    if (err) self->ext()->Abandon(err.Wrap("failed to submit to upstream"));
    return err;
  };

  // Exactly one of flow_ and directQueue_ gets set. recvProxy, sendProxy and Deliver choose their
  // path by testing flow_ alone.
  switch (opts.FlowControl) {
    case FlowControlDFQ:
      t->flow_ = NewDuplexFlowQueue(t->ctx_, opts.FlowControlSize, t->submitUpstream_);
      break;
    case FlowControlNone: {
      if (delivery == Delivery::kNeverWaits) {
        Channel<Container> queue(NeverWaitingQueueSize(opts.FlowControlSize));
        t->directQueue_ = queue;
        // The terminal's context ends with the parent's.
        t->directDeliver_ = MakeDirectDeliveryTryDeliverFunc(t->ctx_, queue);
        break;
      }
      Channel<Container> queue(opts.FlowControlSize);
      t->directQueue_ = queue;
      // Delivery stops waiting when the terminal ends as well: nobody reads
      // the queue any more, and the upstream must not stall on it.
      t->directDeliver_ = [parent = ctx, own = t->ctx_, queue](Container c) -> Error {
        // Only a successful send counts as delivered; a closed queue reports index 0 with an error
        // and is treated like an ended context.
        cc::Selected s =
            cc::Select({cc::SendCase(queue, c), cc::DoneCase(parent), cc::DoneCase(own)});
        if (s.index != 0 || s.err) return ErrStopping();
        return Error();
      };
      break;
    }
    default:
      return std::unexpected(ErrInternalError().With("unknown flow control type {}",
                                                     static_cast<unsigned>(opts.FlowControl)));
  }

  switch (opts.SubmitControl) {
    case SubmitControlPlain:
      t->submit_ = NewPlainChannel(t->ctx_, opts.FlowControlSize);
      break;
    case SubmitControlFair:
      t->submit_ = NewFairChannel(t->ctx_, opts.FlowControlSize);
      break;
    default:
      return std::unexpected(ErrInternalError().With("unknown submit control type {}",
                                                     static_cast<unsigned>(opts.SubmitControl)));
  }
  return t;
}

std::expected<LocalTerminal, Error> TerminalBase::NewLocalBaseTerminal(
    Context ctx, uint32_t id, std::string parentID, std::shared_ptr<hub::Hub> remoteHub,
    TerminalOpts opts, UpstreamFunc upstream, bool addTerminalIDType, Delivery delivery) {
  // Set before packing, so that the peer learns from the init data that batches will be encrypted.
  if (remoteHub) opts.Encrypt = true;
  // Without the peer's key there is no session, and the peer would wait
  // for a first letter that never comes.
  if (opts.Encrypt && !remoteHub) {
    return std::unexpected(ErrIncorrectUsage().With("encryption needs the remote hub"));
  }
  // Pack also fills the defaults into opts, so it has to run before create, which cannot work with
  // unset types.
  auto initData = opts.Pack();
  if (!initData) return std::unexpected(initData.error());

  auto t = create(std::move(ctx), id, std::move(parentID), false, opts, std::move(upstream),
                  addTerminalIDType, delivery);
  if (!t) return std::unexpected(t.error());

  if (remoteHub) {
    std::shared_ptr<crypto::Signet> signet = remoteHub->SelectSignet();
    if (!signet) {
      return std::unexpected(ErrHubNotReady().With("failed to select signet of remote hub"));
    }
    crypto::Envelope e;
    e.Version = 1;
    e.SuiteID = std::string(crypto::SuiteWireV1);
    e.Recipients.push_back(std::move(signet));
    // The local side opens the session towards the peer's signet and passes no trust store. With
    // the session in place encryptionReady_ is closed right away, so the local sender need not
    // wait for incoming data.
    auto session = e.WireCorrespondence(nullptr);
    if (!session) {
      return std::unexpected(
          ErrIntegrity().With("failed to initialize encryption: {}", session.error()));
    }
    std::lock_guard g((*t)->quibionLock_);
    (*t)->quibion_ = std::move(*session);
    (*t)->encryptionReady_.Close();
  }
  return LocalTerminal{std::move(*t), std::move(*initData)};
}

// The options come from the peer's init data. With encryption on, only the identity is stored
// here; the session arises in decrypt from the first letter, and until then the sender waits on
// encryptionReady_.
std::expected<RemoteTerminal, Error> TerminalBase::NewRemoteBaseTerminal(
    Context ctx, uint32_t id, std::string parentID, std::shared_ptr<crypto::TrustStore> identity,
    Container initData, UpstreamFunc upstream, bool addTerminalIDType, Delivery delivery) {
  auto opts = ParseTerminalOpts(std::move(initData));
  if (!opts) return std::unexpected(opts.error());

  auto t = create(std::move(ctx), id, std::move(parentID), true, *opts, std::move(upstream),
                  addTerminalIDType, delivery);
  if (!t) return std::unexpected(t.error());

  if (opts->Encrypt) {
    if (!identity) {
      return std::unexpected(
          ErrInternalError().With("missing identity for setting up incoming encryption"));
    }
    std::lock_guard g((*t)->quibionLock_);
    (*t)->identity_ = std::move(identity);
  }
  return RemoteTerminal{std::move(*t), *opts};
}

// Small accessors

std::string TerminalBase::FmtID() const { return fmt::format("{}#{}", parentID_, id_); }

// The extension is held weakly, so the caller must keep it alive. Once it is gone, ext() falls
// back to the terminal itself.
void TerminalBase::SetTerminalExtension(std::shared_ptr<TerminalExtension> ext) {
  std::lock_guard g(extMu_);
  ext_ = ext;
}

std::shared_ptr<TerminalExtension> TerminalBase::ext() {
  {
    std::lock_guard g(extMu_);
    if (auto e = ext_.lock()) return e;
  }
  // Requires that a shared pointer still owns the terminal; calling this from the destructor would
  // throw.
  return shared_from_this();
}

void TerminalBase::GrantPermission(Permission grant) {
  std::unique_lock g(lock_);
  permission_ |= grant;
}

bool TerminalBase::HasPermission(Permission required) const {
  std::shared_lock g(lock_);
  return permission_.Has(required);
}

// Workers

void TerminalBase::StartWorkers(modules::Module* m, const std::string& name) {
  // The worker lambdas copy this pointer and thereby keep the terminal alive until the workers
  // return.
  auto self = shared_from_this();
  foundation::Error err;
  if (m == nullptr) err = modules::ErrNoModule();
  if (!err) {
    err = m->TryStartWorker(name + " handler",
                            [self](const Context& ctx) { return self->handler(ctx); });
  }
  if (!err) {
    err = m->TryStartWorker(name + " sender",
                            [self](const Context& ctx) { return self->sender(ctx); });
  }
  if (!err && flow_) {
    // Its batches are micro-tasks of the module "terminal".
    modules::Module* home = module() != nullptr ? module() : m;
    auto flow = flow_;
    err = m->TryStartWorker(name + " flow queue", [flow, home](const Context& ctx) {
      return flow->FlowHandler(home, ctx);
    });
  }
  // A failure skips the workers that remain; abandoning then ends those already started.
  if (err) ext()->Abandon(ErrInternalError().With("failed to start workers: {}", err));
}

Channel<Container> TerminalBase::recvProxy() {
  if (flow_) return flow_->Receive();
  return *directQueue_;
}

// With a flow queue, submitUpstream_ is reached later through that queue; without one it is called
// right here, and its error comes straight back to the sender.
Error TerminalBase::sendProxy(Container c, bool highPriority) {
  if (flow_) return flow_->Send(std::move(c), highPriority);
  return submitUpstream_(std::move(c), highPriority);
}

Error TerminalBase::Deliver(Container c) {
  if (flow_) return flow_->Deliver(std::move(c));
  return directDeliver_(std::move(c));
}

std::shared_ptr<TerminalBase::IdleTicks> TerminalBase::idleTicks() {
  std::lock_guard g(idleMu_);
  return idle_;
}

// The swap happens under the lock, the wake-up after it. Closing replaced makes workers that still
// wait on the old ticks loop and fetch the new ones; otherwise they would keep listening to a
// stopped ticker.
void TerminalBase::setIdleTicks(std::shared_ptr<IdleTicks> next) {
  std::shared_ptr<IdleTicks> old;
  {
    std::lock_guard g(idleMu_);
    old = std::exchange(idle_, std::move(next));
  }
  if (old->ticker) old->ticker->Stop();
  old->replaced.Close();
}

Error TerminalBase::SetTimeout(Duration d) {
  // The timeout is cut into five ticks: 10 s gives a tick every 2 s. Integer division turns
  // anything below five units into 0, which is refused, since a ticker needs a positive period.
  Duration period = d / 5;
  if (period <= Duration::zero()) {
    return ErrIncorrectUsage().With("timeout of {}ns is too short", d.count());
  }
  auto next = std::make_shared<IdleTicks>();
  next->ticker.emplace(period);
  next->ticks = next->ticker->C();
  next->period = period;
  setIdleTicks(std::move(next));
  return Error();
}

void TerminalBase::countIdleTick() {
  // fetch_add returns the old value, hence the + 1. Handler and sender share the counter, and
  // traffic in either direction sets it back to 0.
  if (idleCounter_.fetch_add(1) + 1 > timeoutTicks) {
    ext()->Abandon(ErrNoActivity());
    idleCounter_.store(0);
  }
}

foundation::Error TerminalBase::handler(const Context& workerCtx) {
  // Runs however the loop is left, including by an exception, so the terminal does not live on
  // without its handler.
  Defer died{[this] { ext()->Abandon(ErrInternalError().With("handler died")); }};
  while (true) {
    std::shared_ptr<IdleTicks> idle = idleTicks();
    std::optional<Container> batch;
    std::optional<TimePoint> tick;
    cc::Selected s =
        cc::Select({cc::RecvCase(recvProxy(), batch), cc::RecvCase(idle->ticks, tick),
                    cc::SignalCase(idle->replaced), cc::DoneCase(ctx_), cc::DoneCase(workerCtx)});
    switch (s.index) {
      case 0:
        // An empty batch is not processed but still resets the idle counter.
        if (batch && batch->Length() > 0) {
          Error err = handleReceive(std::move(*batch));
          // ErrStopping is left out because it marks an ending terminal, which the context cases
          // below take care of.
          if (err && !err.Is(ErrStopping())) ext()->Abandon(err.Wrap("failed to handle"));
        }
        idleCounter_.store(0);
        break;
      case 1:
        if (tick) countIdleTick();
        break;
      // Nothing to do but loop: the next round loads the new ticker.
      case 2:
        break;
      default:
        // Comes before the guard's "handler died" report. The base Abandon acts only if
        // MarkAbandoning succeeds, so the first reason is the one that counts.
        ext()->Abandon(Error());
        return foundation::Error();
    }
  }
}

// Undoes sendOpMsgs: decrypts, then reads messages that each carry their length in front. The
// first error drops the rest of the batch and makes the handler abandon the terminal.
Error TerminalBase::handleReceive(Container c) {
  modules::DoneFn done = modules::SignalHighPriorityMicroTask(module());
  Defer conclude{[&done] {
    if (done) done();
  }};

  auto plain = decrypt(std::move(c));
  if (!plain) return plain.error();
  Container& data = *plain;
  while (data.Length() > 0) {
    auto length = data.GetNextN32();
    if (!length) {
      return ErrMalformedData().With("failed to get operation msg length: {}", length.error());
    }
    // A batch without padding simply runs out of data; a padded one ends at this zero length. The
    // bytes behind it are random filler and feed the entropy pool.
    if (*length == 0) {
      // The rest is padding.
      Slice rest = data.GetAll();
      if (!rest.empty()) supplyEntropy(rest.span(), static_cast<int64_t>(rest.size()));
      break;
    }
    size_t left = data.Length();
    auto msg = data.GetAsContainer(*length);
    if (!msg) {
      return ErrMalformedData().With("failed to get operation msg data ({}/{} bytes): {}", left,
                                     *length, msg.error());
    }
    if (Error err = handleOpMsg(std::move(*msg))) return err;
  }
  return Error();
}

// An error returned from here costs the whole terminal, so trouble with a single operation is
// passed to OpEnd instead and the result stays empty. Messages for unknown operations are
// tolerated too, as they may cross with an end.
Error TerminalBase::handleOpMsg(Container msg) {
  auto idType = ParseIDType(msg);
  if (!idType) {
    return ErrMalformedData().With("failed to parse operation msg id/type: {}", idType.error());
  }
  const uint32_t opID = idType->id;

  switch (idType->type) {
    case MsgTypeInit: {
      size_t pending;
      {
        std::lock_guard g(endMu_);
        pending = endings_.size();
      }
      // Bounds the operations still waiting to end; a peer that keeps opening new ones past the
      // limit loses the terminal.
      if (pending >= maxPendingEndings) {
        return ErrQueueOverflow().With("{} operations are waiting to end", pending);
      }
      std::shared_ptr<TerminalExtension> e = ext();
      runOperation(ctx_, e, opID, std::move(msg));
      return Error();
    }
    case MsgTypeStop: {
      Slice data = msg.CompileData();
      auto parsed = ParseExternalError(data.span());
      Error err;
      if (parsed) {
        err = *parsed;
      } else {
        log::Warningf("wyr/terminal: {} failed to parse end error: {}", FmtID(), parsed.error());
        // An unreadable reason still ends the operation, under a substitute error marked as coming
        // from the peer.
        err = ErrUnknownError().AsExternal();
      }
      auto [op, found] = GetActiveOp(opID);
      if (found) {
        ext()->OpEnd(op, err);
      } else {
        log::Tracef("wyr/terminal: {} received end msg for unknown op {}", FmtID(), opID);
      }
      return Error();
    }
    case MsgTypeData:
    case MsgTypePriorityData:
      break;
  }

  auto [op, found] = GetActiveOp(opID);
  if (found) {
    Error err;
    // The cast gives null for an operation without a high-priority path; its message then goes
    // through the ordinary Deliver.
    auto* hp = idType->type == MsgTypePriorityData ? dynamic_cast<HighPriorityDelivery*>(op.get())
                                                   : nullptr;
    err = hp != nullptr ? hp->DeliverHighPriority(std::move(msg)) : op->Deliver(std::move(msg));
    // A set value that is not a real error also ends the operation, but is passed on without the
    // failure text.
    if (err.IsError()) {
      ext()->OpEnd(op, err.Wrap("data delivery failed"));
    } else if (err) {
      ext()->OpEnd(op, err);
    }
    return Error();
  }

  log::Tracef("wyr/terminal: {} received data msg for unknown op {}", FmtID(), opID);
  // Counts consecutive messages for one unknown id and ends that id at every 1000th, so 2000
  // messages bring two replies. A different id starts again at 1.
  if (opID == lastUnknownOpID_) {
    ++lastUnknownOpMsgs_;
    if (lastUnknownOpMsgs_ % 1000 == 0) {
      ext()->OpEnd(newUnknownOp(opID, ""), ErrUnknownOperationID().With(
                                               "received {} unsolicited data msgs",
                                               lastUnknownOpMsgs_));
    }
  } else {
    lastUnknownOpID_ = opID;
    lastUnknownOpMsgs_ = 1;
  }
  return Error();
}

foundation::Error TerminalBase::sender(const Context& workerCtx) {
  // Without a session nothing can be sealed. A remote terminal stays here until decrypt has seen
  // the peer's first letter.
  if (opts_.Encrypt) {
    cc::Selected s = cc::Select({cc::SignalCase(encryptionReady_), cc::DoneCase(ctx_),
                                 cc::DoneCase(workerCtx)});
    if (s.index != 0) {
      ext()->Abandon(Error());
      return foundation::Error();
    }
  }
  Defer died{[this] { ext()->Abandon(ErrInternalError().With("sender died")); }};

  Container batch;
  size_t batchLen = 0;
  bool limitReached = false;
  bool sendRequested = false;
  bool batchHighPriority = false;
  // A message that would have pushed the batch past one segment: it
  // starts the next batch.
  std::optional<Container> carried;
  bool carriedHighPriority = false;
  const size_t maxBatch = MaxBatchLength();
  std::optional<cc::CancelableContext> maxWait;  // the 20 ms timer
  bool maxWaitFired = false;
  std::function<void()> pendingFlush;
  Channel<SubmitItem> submitted = submit_->Recv();
  auto stopTimer = [&] {
    if (maxWait) maxWait->cancel();
    maxWait.reset();
    maxWaitFired = false;
  };
  Defer cleanup{stopTimer};
  // Adds a message and decides when the batch leaves: at the threshold at once, otherwise when the
  // timer ends. The timer starts with the first message and is not restarted by later ones. One
  // high-priority message raises the whole batch.
  auto add = [&](Container msg, bool highPriority) {
    batchLen += msg.Length();
    batch.AppendContainer(msg);
    if (batchLen >= sendThresholdLength) {
      sendRequested = true;
    } else if (!maxWait && !waitForFlush_.load()) {
      maxWait = cc::WithTimeout(Context::Background(), sendThresholdMaxWait);
    }
    if (batchLen >= sendMaxLength) limitReached = true;
    if (highPriority) batchHighPriority = true;
  };

  while (true) {
    std::shared_ptr<IdleTicks> idle = idleTicks();
    std::optional<Unit> ready;
    std::optional<std::function<void()>> flushFn;
    std::optional<SubmitItem> item;
    std::optional<TimePoint> tick;

    std::vector<cc::SelectCase> cases;
    // The set of cases changes from round to round. An absent case keeps -1, which matches no
    // chosen index.
    int iReady = -1, iTimer = -1, iItem = -1;
    if (sendRequested) {
      iReady = static_cast<int>(cases.size());
      // While a flow queue is not ready, the batch stays here and further messages may still join
      // it.
      cases.push_back(cc::RecvCase(flow_ ? flow_->ReadyToSend() : alwaysReady(), ready));
    }
    const int iFlush = static_cast<int>(cases.size());
    cases.push_back(cc::RecvCase(flush_, flushFn));
    if (maxWait && !maxWaitFired) {
      iTimer = static_cast<int>(cases.size());
      cases.push_back(cc::DoneCase(maxWait->ctx));
    }
    // Leaving this case out stops reading submissions, so the queue fills and the submitters have
    // to wait.
    if (!limitReached) {
      iItem = static_cast<int>(cases.size());
      cases.push_back(cc::RecvCase(submitted, item));
    }
    const int iTick = static_cast<int>(cases.size());
    cases.push_back(cc::RecvCase(idle->ticks, tick));
    // Has no branch below: the loop merely restarts and loads the new ticks.
    cases.push_back(cc::SignalCase(idle->replaced));
    const int iDone = static_cast<int>(cases.size());
    cases.push_back(cc::DoneCase(ctx_));
    cases.push_back(cc::DoneCase(workerCtx));

    cc::Selected s = cc::Select(cases);
    if (s.index == iReady) {
      // Both flags are cleared before add runs for the carried message, which may set them again.
      sendRequested = false;
      limitReached = false;
      Error err;
      if (batchLen > 0) {
        err = sendOpMsgs(std::move(batch), opts_.UsePriorityDataMsgs && batchHighPriority);
      }
      // The old container may have been moved from, so a fresh one starts the next batch.
      batch = Container();
      batchLen = 0;
      stopTimer();
      batchHighPriority = false;
      if (!err && carried) {
        add(std::move(*std::exchange(carried, std::nullopt)), carriedHighPriority);
        // A flush asked for meanwhile waits for the carried message too.
        if (pendingFlush) sendRequested = true;
      } else if (pendingFlush) {
        // Also reached when sending failed, so a waiting Flush is released in that case as well.
        std::exchange(pendingFlush, nullptr)();
      }
      if (err) ext()->Abandon(err.With("failed to send"));
    } else if (s.index == iFlush) {
      if (!flushFn) continue;
      // A flush ends the phase in which batches are held back without a timer.
      waitForFlush_.store(false);
      if (batchLen == 0) {
        (*flushFn)();
      } else if (pendingFlush) {
        // Chained, so that each Flush caller is released once the batch is out.
        pendingFlush = [first = std::move(pendingFlush), then = std::move(*flushFn)] {
          first();
          then();
        };
      } else {
        pendingFlush = std::move(*flushFn);
      }
      sendRequested = true;
    } else if (s.index == iTimer) {
      // The ended timer stays in place but is no longer selected; its finished context would
      // otherwise be ready in every round.
      maxWaitFired = true;
      if (!waitForFlush_.load()) sendRequested = true;
    } else if (s.index == iItem) {
      if (!item || !*item) continue;
      // Accepting frees a fair submitter now, before its message has gone upstream.
      Container msg = (*item)->Accept();
      // With a maximum of 1000 bytes, 900 in the batch and 150 arriving, the message is carried
      // over. An empty batch takes a message of whatever size; sendOpMsgs then refuses it if the
      // sealed result is too long.
      if (batchLen > 0 && batchLen + msg.Length() > maxBatch) {
        carried = std::move(msg);
        carriedHighPriority = (*item)->HighPriority();
        // Shuts out further submissions until the batch is sent, so the one carried message cannot
        // be overwritten.
        limitReached = true;
        sendRequested = true;
      } else {
        add(std::move(msg), (*item)->HighPriority());
      }
      idleCounter_.store(0);
    } else if (s.index == iTick) {
      if (tick) countIdleTick();
    } else if (s.index >= iDone) {
      ext()->Abandon(Error());
      return foundation::Error();
    }
  }
}

// Turns a finished batch into one upstream unit. Padding comes before encryption, so that it is
// hidden with the content, and the size check comes after, when the real length is known.
Error TerminalBase::sendOpMsgs(Container batch, bool highPriority) {
  modules::DoneFn done = highPriority
                             ? modules::SignalHighPriorityMicroTask(module())
                             : modules::SignalMicroTask(module(), DefaultMediumPriorityMaxDelay);
  Defer conclude{[&done] {
    if (done) done();
  }};

  if (opts_.Padding > 0) {
    const size_t p = opts_.Padding;
    // With a padding of 16 and a batch of 45 bytes, 45 % 16 is 13 and 3 bytes are added. The outer
    // modulo turns a full 16 into 0 for batches that already fit.
    const size_t needed = (p - batch.Length() % p) % p;
    if (needed >= 1) {
      std::vector<uint8_t> padding(needed, 0);
      if (needed > 1) {
        // The first byte stays 0: the receiver reads it as a message length of zero, which marks
        // the start of padding.
        auto n = rng::Read(std::span<uint8_t>(padding).subspan(1));
        if (!n) {
          log::Debugf("wyr/terminal: {} failed to get random data, using zeros instead", FmtID());
          std::fill(padding.begin(), padding.end(), 0);
        }
      }
      batch.Append(Slice(std::move(padding)));
    }
  }

  auto sealed = encrypt(std::move(batch));
  if (!sealed) return sealed.error();
  if (sealed->Length() + unitReserve(opts_) > kMaxSegmentLength) {
    return ErrInternalError().With("sealed batch of {} bytes does not fit into one segment",
                                   sealed->Length());
  }
  return sendProxy(std::move(*sealed), highPriority);
}

size_t TerminalBase::MaxBatchLength() const {
  size_t reserve = unitReserve(opts_) + (opts_.Encrypt ? kMaxSealingOverhead : 0);
  // Guards the subtraction below, which would wrap around on unsigned values.
  if (reserve >= kMaxSegmentLength) return 0;
  size_t room = kMaxSegmentLength - reserve;
  // A padded batch is a whole multiple of the padding.
  if (opts_.Padding > 1) room -= room % opts_.Padding;
  return room;
}

std::expected<Container, Error> TerminalBase::encrypt(Container c) {
  if (!opts_.Encrypt) return c;
  // Both workers use the session, so sealing and opening take the same lock.
  std::lock_guard g(quibionLock_);
  if (!quibion_) return std::unexpected(ErrInternalError().With("no session to encrypt with"));
  auto letter = quibion_->Close(c.CompileData().ToVector());
  if (!letter) {
    return std::unexpected(ErrIntegrity().With("failed to encrypt: {}", letter.error()));
  }
  auto wire = letter->ToWire();
  if (!wire) {
    return std::unexpected(ErrInternalError().With("failed to pack letter: {}", wire.error()));
  }
  return std::move(*wire);
}

std::expected<Container, Error> TerminalBase::decrypt(Container c) {
  if (!opts_.Encrypt) return c;
  std::lock_guard g(quibionLock_);
  auto letter = crypto::LetterFromWire(c);
  if (!letter) {
    return std::unexpected(ErrMalformedData().With("failed to parse letter: {}", letter.error()));
  }
  // True only for a remote terminal's first letters, since local terminals get their session at
  // creation. The identity is dropped once the session exists, and closing encryptionReady_ lets
  // the sender begin.
  if (!quibion_) {
    if (!identity_) {
      return std::unexpected(
          ErrInternalError().With("missing identity for setting up incoming encryption"));
    }
    auto session = letter->WireCorrespondence(identity_.get());
    if (!session) {
      return std::unexpected(
          ErrIntegrity().With("failed to initialize incoming encryption: {}", session.error()));
    }
    quibion_ = std::move(*session);
    identity_.reset();
    encryptionReady_.Close();
  }
  auto data = quibion_->Open(std::move(*letter));
  if (!data) return std::unexpected(ErrIntegrity().With("failed to decrypt: {}", data.error()));
  return Container::New({Slice(std::move(*data))});
}

// Flushing

void TerminalBase::Flush() {
  cc::Signal done;
  if (flush_.Send(ctx_, [done] { done.Close(); })) return;
  (void)cc::Select({cc::SignalCase(done), cc::DoneCase(ctx_)});
  if (flow_) flow_->Flush();
}

// Abandoning

void TerminalBase::Abandon(Error err) {
  if (!MarkAbandoning()) return;
  // An error that came from the peer is not sent back to it; a local error or an empty one is.
  StartAbandonProcedure(err, !err || !err.IsExternal(), nullptr);
}

// Does the work in a worker of its own, since it waits for operations and for the sender and must
// not block the worker that reported the problem.
void TerminalBase::StartAbandonProcedure(Error err, bool sendError,
                                         std::function<void()> finalize) {
  abandoning_.store(true);
  auto self = shared_from_this();
  modules::Module* m = module();
  foundation::Error started =
      m == nullptr ? modules::ErrNoModule()
                   : m->TryStartWorker("terminal abandon procedure",
                                       [self, err, sendError, finalize](const Context&) {
                                         self->abandonProcedure(err, sendError, finalize);
                                         return foundation::Error();
                                       });
  if (started) {
    // The procedure waits on the workers, which may be the caller: end the
    // terminal without it.
    log::Warningf("wyr/terminal: {} cannot start abandon procedure: {}", FmtID(), started);
    cancelCtx_();
  }
}

// The order matters: operations end while the terminal can still send, the stop message and
// finalize follow, then what is queued gets flushed, and the context is cancelled last.
void TerminalBase::abandonProcedure(Error err, bool sendError,
                                    const std::function<void()>& finalize) {
  std::shared_ptr<TerminalExtension> e = ext();
  for (const auto& op : allOps()) e->OpEnd(op, Error());

  for (int i = 1;; ++i) {
    if (GetActiveOpCount() == 0) break;
    std::this_thread::sleep_for(abandonWaitStep);
    if (i == abandonWaitRounds) {
      log::Warningf("wyr/terminal: terminal {} is continuing shutdown with {} active operations",
                    e->FmtID(), GetActiveOpCount());
      break;
    }
  }

  if (sendError) {
    Container c;
    if (std::vector<uint8_t> packed = err.Pack(); !packed.empty()) {
      // An error that packs to nothing leaves c empty, and the stop message then consists of its
      // header alone.
      c = Container::New({Slice(std::move(packed))});
    }
    MakeMsg(c, id_, MsgTypeStop);
    // Calls upstream_ directly: the wrapper would add a data header and abandon the terminal again
    // on failure.
    if (Error sendErr = upstream_(std::move(c), false)) {
      log::Warningf("wyr/terminal: terminal {} failed to send stop msg: {}", e->FmtID(), sendErr);
    }
  }

  if (finalize) finalize();

  // Before the first letter of the peer nothing can be sent, and the
  // sender takes no flush request: flushing would wait for good.
  if (!opts_.Encrypt || encryptionReady_.IsClosed()) e->Flush();

  // Stops the handler and sender, whose shared pointers keep the terminal alive.
  cancelCtx_();
  std::lock_guard g(idleMu_);
  if (idle_->ticker) idle_->ticker->Stop();
}

}  // namespace privnet::terminal
