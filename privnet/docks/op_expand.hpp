// The operation "expand": a client that holds a terminal to this hub asks
// it to open a terminal on its crane to another hub (the relay terminal)
// and to copy the data of the operation in both directions between the
// two.
//
// Init data (after the operation's type block):
//   destination  block: varint length, then the destination's hub ID
//   options      the init message form of TerminalOpts
//
// Every data message of the operation carries the frames of the client's
// terminal to the destination, passed on unparsed. Each leg has a flow
// control of its own of the requested type and size; towards the
// destination the units go out as terminal messages of the relay
// terminal's ID, as priority data while priority marks last (and the
// options ask for priority data messages).
//
// Threads per operation: the workers "expand op forward relay" and "expand
// op backward relay" of the module "docks" and, with the duplex flow queue,
// the flow-queue workers "expand op" and "expand op terminal". Each relayed
// message is one micro-task of the module "docks".
//
// Relays are bounded five ways: MaxRelaysPerTerminal() per requesting
// terminal (each client's own), MaxRelaysPerTerminalToCrane() per
// requesting terminal over one relay crane (each relay is a terminal the
// destination counts against its limit of terminals per crane, which all
// clients of this hub share), MaxRelaysPerCraneToCrane() for all
// terminals of the crane the requests arrive on over one relay crane, so
// that more terminals on one crane buy no larger share,
// MaxRelaysPerCrane() per arriving crane over all relay cranes, and
// MaxRelays() for the process; requests beyond, or asking for queues
// above MaxRelayQueueSize(), get ErrTryAgainLater. Nothing is counted per
// remote address: clients behind one address are clients of their own.
//
// An arriving crane's share is the same whoever is on it: the docked side
// learns nothing of its peer that a client could not claim too, so a
// neighbour hub relaying for all its clients and a single client get one
// share each. What remains: behind a neighbour, one client with
// MaxRelaysPerCraneToCrane() / MaxRelaysPerTerminalToCrane() expansions to
// this hub can hold the neighbour's whole share of the next hub (a budget
// per client across hops would need the client known at every hop).
//
// A request for the hub at the other end of the crane it arrived on is
// refused (ErrPermissinDenied): it would only bounce between the two hubs.
// The docked side knows that hub only where the node control set it.
//
// Nothing of one client may stall a crane: the relay terminal takes the
// destination's data without waiting (without flow control a full queue
// ends the relay; the queue holds at least NeverWaitingQueueSize()
// batches, as no credit is announced in that mode), and sending back to
// the client gives up after RelayBackwardSendTimeout.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/concurrency/context.hpp"
#include "privnet/docks/crane.hpp"
#include "privnet/terminal/flow.hpp"
#include "privnet/terminal/operation.hpp"
#include "privnet/terminal/opts.hpp"

namespace privnet::docks {

inline constexpr std::string_view ExpandOpType = "expand";

// Relays one requesting terminal may keep open.
inline constexpr uint32_t DefaultMaxRelaysPerTerminal = 100;
// Relays one requesting terminal may keep open over one relay crane: a
// tenth of the terminals a hub accepts per crane (DefaultMaxPeerTerminals,
// 100), so that one client never fills the next hub's allowance for this
// hub, which all its clients share, while a route still gets several
// expansions to one hub.
inline constexpr uint32_t DefaultMaxRelaysPerTerminalToCrane = 10;
// Relays the terminals of one arriving crane may keep open together over
// one relay crane, whoever is on it (a client, or a neighbour hub relaying
// for its clients: nothing tells them apart): room for several of a
// neighbour's clients at their full share, and less than half the next
// hub's allowance (DefaultMaxPeerTerminals), so that one crane never takes
// a whole hop and this hub's own clients and its other neighbours find room
// there.
inline constexpr uint32_t DefaultMaxRelaysPerCraneToCrane = 40;
// Relays the terminals of one crane may keep open together.
inline constexpr uint32_t DefaultMaxRelaysPerCrane = 1000;
// Relays of the whole process (each runs about four threads).
inline constexpr uint32_t DefaultMaxRelays = 4000;
// The largest flow-control queue a relay request may ask for (the default
// size of a terminal's queue, so that default options pass).
inline constexpr uint32_t DefaultMaxRelayQueueSize = terminal::DefaultQueueSize;
// How long a message back to the client may wait for room on the client's
// terminal before the relay gives up: as long as a ship waits for a write.
inline constexpr auto RelayBackwardSendTimeout = std::chrono::seconds(30);

void SetMaxRelaysPerTerminal(uint32_t n);
uint32_t MaxRelaysPerTerminal();
void SetMaxRelaysPerTerminalToCrane(uint32_t n);
uint32_t MaxRelaysPerTerminalToCrane();
void SetMaxRelaysPerCraneToCrane(uint32_t n);
uint32_t MaxRelaysPerCraneToCrane();
void SetMaxRelaysPerCrane(uint32_t n);
uint32_t MaxRelaysPerCrane();
void SetMaxRelays(uint32_t n);
uint32_t MaxRelays();
void SetMaxRelayQueueSize(uint32_t n);
uint32_t MaxRelayQueueSize();

// Registers the operation type "expand" (permission MayExpand); idempotent.
// Must run before the module "terminal" starts.
void registerExpandOp();

class ExpansionRelayTerminal;
struct ExpandTestAccess;

class ExpandOp final : public terminal::OpBase,
                       public terminal::HighPriorityDelivery,
                       public std::enable_shared_from_this<ExpandOp> {
 public:
  std::string Type() const override { return std::string(ExpandOpType); }
  Context Ctx() const { return ctx_; }
  // Takes data from the client.
  Error Deliver(Container c) override;
  // Marks the next messages to the destination high priority (the receive
  // queue's length plus 2), then delivers.
  Error DeliverHighPriority(Container c) override;
  void Flush();
  // End and Abandon end the operation once: the client is told, both
  // relays stop and the relay terminal leaves the crane. They return err.
  Error End(Error err) override;
  Error Abandon(Error err);
  // "<client terminal>>opID <r> craneID#relayID"
  std::string FmtID() const;

  const std::shared_ptr<ExpansionRelayTerminal>& RelayTerminal() const { return relayTerminal_; }
  uint64_t DataRelayed() const { return dataRelayed_.load(); }

 private:
  friend class ExpansionRelayTerminal;
  friend struct ExpandTestAccess;
  friend terminal::OpRun runExpand(std::shared_ptr<terminal::OpTerminal> t, uint32_t opID,
                                   Container initData, bool startRelays);
  friend Error startExpandRelays(const std::shared_ptr<ExpandOp>& op);
  struct Private {};

 public:
  ExpandOp(Private, std::shared_ptr<terminal::OpTerminal> t, terminal::TerminalOpts opts,
           const Crane* arrivedOn, const Crane* relayCrane);
  ~ExpandOp() override;

 private:
  Error submitBackstream(Container c, bool highPriority);
  foundation::Error forwardRelay();
  foundation::Error backwardRelay();
  void releaseRelaySlot();

  const std::shared_ptr<terminal::OpTerminal> opTerminal_;
  const terminal::TerminalOpts opts_;
  Context ctx_;
  foundation::concurrency::CancelFunc cancelCtx_;
  std::atomic<uint64_t> dataRelayed_{0};
  std::atomic<bool> ended_{false};
  std::shared_ptr<ExpansionRelayTerminal> relayTerminal_;

  std::shared_ptr<terminal::DuplexFlowQueue> flowControl_;  // null without flow control
  terminal::DeliverFunc deliverProxy_;
  terminal::RecvFunc recvProxy_;
  terminal::UpstreamFunc sendProxy_;
  std::atomic<int32_t> prioMsgs_{0};

  // The crane the request arrived on (null when not on one); the client
  // terminal holds it, so the address stays unique while the slot is held.
  const Crane* const arrivedOn_;
  // The crane of the relay terminal, which the relay terminal holds.
  const Crane* const relayCrane_;
  std::atomic<bool> holdsRelaySlot_{true};
};

// The leg on the crane to the destination; the crane keeps it in its
// terminal map and delivers the destination's data to it.
class ExpansionRelayTerminal final : public terminal::TerminalInterface {
 public:
  ExpansionRelayTerminal(std::weak_ptr<ExpandOp> op, uint32_t id, std::shared_ptr<Crane> crane)
      : op_(std::move(op)), id_(id), crane_(std::move(crane)) {}

  uint32_t ID() const override { return id_; }
  Context Ctx() const override;
  // Takes data from the destination.
  Error Deliver(Container c) override;
  Error DeliverHighPriority(Container c);
  void Flush() override;
  // Once: leaves the crane, tells the destination unless the end came from
  // it, and ends the operation with "relay failed with" and err.
  void Abandon(Error err) override;
  // "<crane ID>#<terminal ID>"
  std::string FmtID() const override;
  const std::shared_ptr<Crane>& GetCrane() const { return crane_; }

 private:
  friend class ExpandOp;
  friend struct ExpandTestAccess;
  friend terminal::OpRun runExpand(std::shared_ptr<terminal::OpTerminal> t, uint32_t opID,
                                   Container initData, bool startRelays);
  friend Error startExpandRelays(const std::shared_ptr<ExpandOp>& op);

  Error submitForwardstream(Container c, bool highPriority);

  const std::weak_ptr<ExpandOp> op_;
  const uint32_t id_;
  const std::shared_ptr<Crane> crane_;
  std::atomic<bool> abandoned_{false};
  bool usePriorityDataMsgs_ = false;

  std::shared_ptr<terminal::DuplexFlowQueue> flowControl_;
  terminal::DeliverFunc deliverProxy_;
  terminal::RecvFunc recvProxy_;
  terminal::UpstreamFunc sendProxy_;
  std::atomic<int32_t> prioMsgs_{0};
};

// The runner of "expand" on this hub (runs on the client terminal's
// handler thread).
terminal::OpRun expand(std::shared_ptr<terminal::OpTerminal> t, uint32_t opID, Container initData);

namespace detail {
// Tests shorten the backward send's time limit; zero restores it.
void setRelayBackwardSendTimeoutForTesting(foundation::concurrency::Duration d);
// The relay counts held now: keys of each bound and the process's total.
struct RelaySlotCounts {
  size_t terminals = 0, terminalsToCranes = 0, cranesToCranes = 0, cranes = 0;
  uint32_t total = 0;
  bool Empty() const {
    return terminals == 0 && terminalsToCranes == 0 && cranesToCranes == 0 && cranes == 0 &&
           total == 0;
  }
};
RelaySlotCounts relaySlotCountsForTesting();
}  // namespace detail

// expand, with the relays and flow-queue workers left to startExpandRelays
// when startRelays is false (tests fill queues before the relays run).
terminal::OpRun runExpand(std::shared_ptr<terminal::OpTerminal> t, uint32_t opID, Container initData,
                          bool startRelays);
Error startExpandRelays(const std::shared_ptr<ExpandOp>& op);

}  // namespace privnet::docks
