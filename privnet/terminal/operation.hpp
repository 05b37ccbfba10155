// Operations: the typed, numbered exchanges a terminal carries.
//
// An init message's data names the operation's type:
//
//   type length  varint
//   type         that many bytes
//   init data    the rest, as the operation defines it (may be empty)
//
// The opening side of a terminal numbers its operations 8, 16, 24, ...;
// the accepting side 12, 20, 28, ... (IDs are unsigned 32-bit and wrap).
// Each side starts operations of its own numbering only: an init from the
// peer for an ID of our numbering, or for an ID in use, is refused, and a
// peer may keep only a limited number of operations active on one terminal
// (SetMaxPeerOperations).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/concurrency/context.hpp"
#include "foundation/container/container.hpp"
#include "privnet/terminal/errors.hpp"
#include "privnet/terminal/permission.hpp"

namespace privnet::terminal {

using Container = foundation::container::Container;
using Context = foundation::concurrency::Context;
using Duration = foundation::concurrency::Duration;

// Time limit of submitting an init message.
inline constexpr Duration DefaultOperationTimeout = std::chrono::seconds(10);

// Implemented by every operation.
class Operation {
 public:
  virtual ~Operation() = default;
  // Takes one data message. A failure ends the operation; a non-error
  // value ends it too. May be called while or after the operation ends.
  virtual Error Deliver(Container c) = 0;
  // Ends the operation; returns the error to send to the peer.
  virtual Error End(Error err) = 0;
  // With end: marks the operation ended and returns whether it had been
  // ended already. Without: returns the flag.
  virtual bool HasEnded(bool end) = 0;
  virtual uint32_t ID() const = 0;
  virtual void SetID(uint32_t id) = 0;
  virtual std::string Type() const = 0;
};

// Offered by operations that take priority data messages apart.
class HighPriorityDelivery {
 public:
  virtual ~HighPriorityDelivery() = default;
  virtual Error DeliverHighPriority(Container c) = 0;
};

// What a terminal offers its operations.
class OpTerminal {
 public:
  virtual ~OpTerminal() = default;
  virtual Context Ctx() const = 0;
  // Returns once everything submitted before the call has been handed on.
  virtual void Flush() = 0;
  virtual std::string FmtID() const = 0;
  // Ends the operation once; the stop message goes out from a worker.
  virtual void OpEnd(std::shared_ptr<Operation> op, Error err) = 0;
  // Starts the operation towards the peer; initData may be empty.
  virtual Error OpInit(std::shared_ptr<Operation> op, Container initData) = 0;
  // Sends one data message of the operation; a timeout of zero or less
  // waits without limit.
  virtual Error OpSend(Operation& op, Container c, Duration timeout, bool highPriority) = 0;
};

// Embedded by operations: the ID and the ended flag.
class OpBase : public Operation {
 public:
  bool HasEnded(bool end) override {
    if (end) return ended_.exchange(true);
    return ended_.load();
  }
  uint32_t ID() const override { return id_.load(); }
  void SetID(uint32_t id) override { id_.store(id); }

 private:
  std::atomic<uint32_t> id_{0};
  std::atomic<bool> ended_{false};
};

// What RunOp returns: an operation, an error, or neither (the operation
// was complete at once).
struct OpRun {
  std::shared_ptr<Operation> op;
  Error err;
};

// Starts an operation the peer asked for. Runs on the terminal's handler
// thread: it must return quickly and start workers for longer work.
using OpRunner =
    std::function<OpRun(std::shared_ptr<OpTerminal> t, uint32_t opID, Container initData)>;

// One registered operation type.
struct OpParams {
  std::string Type;
  // What the terminal must have granted before the peer may start the type.
  Permission Requires;
  OpRunner RunOp;
};

// Registers an operation type; called while components initialise. Once
// the module "terminal" has started the registry is locked and this logs
// an error and registers nothing; a type registered twice keeps its first
// registration.
void RegisterOpType(OpParams params);

// The registered type, if any.
std::optional<OpParams> lookupOpType(std::string_view type);
// Locks the registry for good.
void lockOpRegistry();
bool opRegistryLocked();

// Operations the peer may keep active on one terminal; beyond that its
// inits are refused with ErrTryAgainLater.
inline constexpr uint32_t DefaultMaxPeerOperations = 1000;
void SetMaxPeerOperations(uint32_t n);
uint32_t MaxPeerOperations();

// Stands in for an operation that does not exist, so that it can be ended
// like any other and the peer receives its stop message.
class unknownOp final : public OpBase {
 public:
  unknownOp(uint32_t id, std::string opType) : opType_(std::move(opType)) { SetID(id); }
  Error Deliver(Container) override;
  Error End(Error err) override { return err; }
  // The given type, or "unknown".
  std::string Type() const override { return opType_.empty() ? "unknown" : opType_; }

 private:
  const std::string opType_;
};

std::shared_ptr<unknownOp> newUnknownOp(uint32_t id, std::string opType);

}  // namespace privnet::terminal
