// The terminal base: one end of a session between two hubs that
// multiplexes operations over one upstream (a crane, or another terminal).
//
// Layers of one outgoing batch, innermost first:
//   1. operation messages, each framed with its operation ID and type
//   2. padding to a multiple of Padding bytes: 00, then random bytes (the
//      00 reads as a message length of 0, which ends the message list)
//   3. sealing into a "w1" wire letter, when Encrypt is set
//   4. the duplex flow queue's space field, for FlowControlDFQ
//   5. a frame with the terminal's ID and data or priority data type, when
//      the terminal frames its units (addTerminalIDType)
//   6. the upstream
//
// Threads: the handler (received batches, idle ticks), the sender
// (batching: a batch leaves at 100 bytes, 20 ms after its first message or
// at a flush, when the flow control grants credit) and the flow control's
// worker, all started by StartWorkers; the workers "end operation" (at most
// one per terminal at a time) and "terminal abandon procedure" of the
// module "terminal". The operations lock and the session lock are never
// held together.
//
// An opening terminal that encrypts seals to the peer hub's exchange key;
// the accepting one sets up its session from the first letter it receives,
// with the local identity as trust store, and sends nothing before.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "crypto/session.hpp"
#include "crypto/signet.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/ticker.hpp"
#include "foundation/modules/modules.hpp"
#include "privnet/hub/hub.hpp"
#include "privnet/terminal/flow.hpp"
#include "privnet/terminal/msg.hpp"
#include "privnet/terminal/operation.hpp"
#include "privnet/terminal/opts.hpp"
#include "privnet/terminal/permission.hpp"
#include "privnet/terminal/submit.hpp"

namespace privnet::terminal {

using TimePoint = foundation::concurrency::TimePoint;

inline constexpr size_t sendThresholdLength = 100;
inline constexpr size_t sendMaxLength = 4000;
inline constexpr Duration sendThresholdMaxWait = std::chrono::milliseconds(20);
// Idle ticks (timeout / 5 each) after which a terminal is abandoned.
inline constexpr uint32_t timeoutTicks = 5;
// Operation endings that may wait for the "end operation" worker before
// an init from the peer ends the terminal with ErrQueueOverflow: each
// refused init waits there, and a peer that takes nothing of ours could
// otherwise pile them up without end.
inline constexpr size_t maxPendingEndings = 10000;

// The methods a terminal type that embeds a TerminalBase may take over;
// the base's workers call them on the installed extension.
class TerminalExtension : public OpTerminal {
 public:
  virtual void Abandon(Error err) = 0;
};

// The view a crane keeps of its terminals.
class TerminalInterface {
 public:
  virtual ~TerminalInterface() = default;
  virtual void Abandon(Error err) = 0;
  virtual Context Ctx() const = 0;
  // Takes one unit received for the terminal; an error tells the caller
  // to end the terminal.
  virtual Error Deliver(Container c) = 0;
  virtual void Flush() = 0;
  virtual std::string FmtID() const = 0;
  virtual uint32_t ID() const = 0;
};

// The name of t's type as log lines show it, "*<package>.<type>" (for
// example "*docks.CraneTerminal").
std::string TerminalKind(const TerminalInterface& t);

class TerminalBase;
struct TerminalTestAccess;

// How a terminal without flow control takes what the layer below hands
// it (with the duplex flow queue, credit bounds it and it never waits).
enum class Delivery : uint8_t {
  // Waits while the receive queue is full: for a layer below that serves
  // this terminal alone (an operation on a terminal of the same client).
  kWaits,
  // Never waits, for a layer below that serves other terminals too (a
  // crane's handler): a full queue fails the delivery with
  // ErrQueueOverflow, and the caller ends this terminal alone. The queue
  // holds at least NeverWaitingQueueSize batches, whatever the peer asked.
  kNeverWaits,
};

struct LocalTerminal {
  std::shared_ptr<TerminalBase> terminal;
  Container initData;  // the init message to send to the peer
};

struct RemoteTerminal {
  std::shared_ptr<TerminalBase> terminal;
  TerminalOpts opts;
};

class TerminalBase final : public TerminalExtension,
                           public TerminalInterface,
                           public AuthorizingTerminal,
                           public std::enable_shared_from_this<TerminalBase> {
 public:
  // Opens a terminal. With a remote hub the terminal encrypts to the hub's
  // exchange key (ErrHubNotReady when it publishes none). Options are
  // checked and filled with their defaults.
  static std::expected<LocalTerminal, Error> NewLocalBaseTerminal(
      Context ctx, uint32_t id, std::string parentID, std::shared_ptr<hub::Hub> remoteHub,
      TerminalOpts opts, UpstreamFunc upstream, bool addTerminalIDType,
      Delivery delivery = Delivery::kWaits);

  // Accepts a terminal from the peer's init message. An encrypting
  // terminal needs the local identity as trust store.
  static std::expected<RemoteTerminal, Error> NewRemoteBaseTerminal(
      Context ctx, uint32_t id, std::string parentID, std::shared_ptr<crypto::TrustStore> identity,
      Container initData, UpstreamFunc upstream, bool addTerminalIDType,
      Delivery delivery = Delivery::kWaits);

  ~TerminalBase() override;

  // Starts "<name> handler", "<name> sender" and the flow control's worker
  // in module m. A worker that cannot be started abandons the terminal.
  void StartWorkers(foundation::modules::Module* m, const std::string& name);

  // Installs the extension whose methods the workers call from now on; the
  // base keeps a weak reference (the base itself once it is gone).
  void SetTerminalExtension(std::shared_ptr<TerminalExtension> ext);

  uint32_t ID() const override { return id_; }
  Context Ctx() const override { return ctx_; }
  // "<parent>#<id>"
  std::string FmtID() const override;
  const TerminalOpts& Opts() const { return opts_; }

  // The longest batch that still fits into one crane segment once padded,
  // sealed, given the flow queue's space field and framed; operation
  // messages (framed) must not be longer.
  size_t MaxBatchLength() const;

  Error Deliver(Container c) override;
  void Flush() override;
  // Holds short batches back until the next flush (batches that reach 100
  // bytes still leave).
  void WaitForFlush() { waitForFlush_.store(true); }
  // Starts (or restarts) the idle watchdog: a tick every d / 5; the sixth
  // tick without activity abandons the terminal with ErrNoActivity.
  // ErrIncorrectUsage when d / 5 is not positive.
  Error SetTimeout(Duration d);

  // Ends the terminal once: the abandon procedure, telling the peer unless
  // the error came from the peer.
  void Abandon(Error err) override;
  // Starts the abandon procedure in a worker: end every operation, wait up
  // to 20 s for them to go, send the terminal's stop message when
  // sendError, call finalize, flush, cancel the context.
  void StartAbandonProcedure(Error err, bool sendError, std::function<void()> finalize);
  bool IsAbandoning() const { return abandoning_.load(); }
  // Sets the abandoning flag; false when it was set already. Extensions
  // that take over Abandon call it before StartAbandonProcedure.
  bool MarkAbandoning() { return !abandoning_.exchange(true); }

  void GrantPermission(Permission grant) override;
  bool HasPermission(Permission required) const override;

  // Operations.
  Error OpInit(std::shared_ptr<Operation> op, Container initData) override;
  Error OpSend(Operation& op, Container c, Duration timeout, bool highPriority) override;
  void OpEnd(std::shared_ptr<Operation> op, Error err) override;
  std::pair<std::shared_ptr<Operation>, bool> GetActiveOp(uint32_t id) const;
  void SetActiveOp(uint32_t id, std::shared_ptr<Operation> op);
  void DeleteActiveOp(uint32_t id);
  size_t GetActiveOpCount() const;
  std::vector<std::shared_ptr<Operation>> allOps() const;

 private:
  friend struct TerminalTestAccess;
  struct Private {};

 public:
  TerminalBase(Private, Context ctx, uint32_t id, std::string parentID, bool remote,
               TerminalOpts opts, UpstreamFunc upstream, bool addTerminalIDType);

 private:
  // The idle ticks the workers wait on; replaced by SetTimeout, which
  // closes the old generation's signal so that they pick up the new one.
  struct IdleTicks {
    Channel<TimePoint> ticks{1};
    std::optional<foundation::concurrency::Ticker> ticker;
    Duration period{0};  // 0: never ticks
    foundation::concurrency::Signal replaced;
  };

  static std::expected<std::shared_ptr<TerminalBase>, Error> create(
      Context ctx, uint32_t id, std::string parentID, bool remote, TerminalOpts opts,
      UpstreamFunc upstream, bool addTerminalIDType, Delivery delivery);

  std::shared_ptr<TerminalExtension> ext();
  std::shared_ptr<IdleTicks> idleTicks();
  void setIdleTicks(std::shared_ptr<IdleTicks> next);
  // Counts one idle tick; true when the terminal was abandoned for it.
  void countIdleTick();

  foundation::Error handler(const Context& workerCtx);
  foundation::Error sender(const Context& workerCtx);
  Error handleReceive(Container c);
  Error handleOpMsg(Container msg);
  void runOperation(const Context& ctx, std::shared_ptr<OpTerminal> t, uint32_t opID,
                    Container initData);
  Error sendOpMsgs(Container batch, bool highPriority);
  std::expected<Container, Error> encrypt(Container c);
  std::expected<Container, Error> decrypt(Container c);
  Error sendProxy(Container c, bool highPriority);
  Channel<Container> recvProxy();
  Error addToOpMsgSendBuffer(uint32_t opID, MsgType type, Container c, Duration timeout);
  void abandonProcedure(Error err, bool sendError, const std::function<void()>& finalize);
  // The end of one operation: End, the stop message, out of the map.
  struct Ending {
    std::shared_ptr<Operation> op;
    Error err;
    bool removeOnly = false;  // only take it out of the map
  };
  void enqueueEnding(Ending e);
  void endOperation(const std::shared_ptr<Operation>& op, Error err);
  void drainEndings();
  // Removes the entry only when it is op (a placeholder never removes a
  // live operation of the same ID).
  void deleteActiveOpIfSame(uint32_t id, const Operation* op);
  // The peer opens operations with IDs of this remainder modulo 8.
  uint32_t peerOpClass() const { return remote_ ? 0 : 4; }

  const uint32_t id_;
  const std::string parentID_;
  const bool remote_;
  const bool addTerminalIDType_;
  TerminalOpts opts_;
  const UpstreamFunc upstream_;  // as given at creation
  UpstreamFunc submitUpstream_;  // framing wrapper around upstream_

  Context ctx_;
  foundation::concurrency::CancelFunc cancelCtx_;

  std::shared_ptr<DuplexFlowQueue> flow_;  // null for FlowControlNone
  DeliverFunc directDeliver_;
  std::optional<Channel<Container>> directQueue_;
  std::shared_ptr<SubmitControl> submit_;

  mutable std::mutex extMu_;
  std::weak_ptr<TerminalExtension> ext_;  // empty: the base itself

  std::atomic<bool> waitForFlush_{false};
  const Channel<std::function<void()>> flush_{0};
  mutable std::mutex idleMu_;
  std::shared_ptr<IdleTicks> idle_;
  std::atomic<uint32_t> idleCounter_{0};

  std::mutex quibionLock_;
  std::unique_ptr<crypto::Session> quibion_;           // guarded by quibionLock_
  std::shared_ptr<crypto::TrustStore> identity_;       // guarded by quibionLock_
  const foundation::concurrency::Signal encryptionReady_;

  mutable std::shared_mutex lock_;
  std::map<uint32_t, std::shared_ptr<Operation>> operations_;  // guarded by lock_
  uint32_t peerOps_ = 0;                                       // guarded by lock_
  Permission permission_;                                      // guarded by lock_
  std::atomic<uint32_t> nextOpID_{0};

  // Used by the handler alone.
  uint32_t lastUnknownOpID_ = 0;
  uint32_t lastUnknownOpMsgs_ = 0;

  std::mutex endMu_;
  std::deque<Ending> endings_;    // guarded by endMu_
  bool endWorkerRunning_ = false;  // guarded by endMu_

  std::atomic<bool> abandoning_{false};
};

}  // namespace privnet::terminal
