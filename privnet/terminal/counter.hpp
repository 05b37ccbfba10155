// The test operation "debug/count": both ends count numbers to each other
// and check that every number arrives once and in order.
//
// Init data: the serialization envelope of CounterOpts, the field names as
// keys. Data messages: one varint each, 1, 2, 3, ... per direction. The
// client is the opening side; the server is the accepting side, which is
// all this system starts by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "foundation/concurrency/signal.hpp"
#include "foundation/structs/structs.hpp"
#include "privnet/terminal/operation.hpp"

namespace privnet::terminal {

inline constexpr std::string_view CounterOpType = "debug/count";

struct CounterOpts {
  uint64_t ClientCountTo = 0;  // numbers the client receives
  uint64_t ServerCountTo = 0;  // numbers the server receives
  int64_t Wait = 0;            // nanoseconds between two sends
  bool Flush = false;          // flush the terminal after every send
  bool suppressWorker = false;  // local only: the opening side starts no sender

  static foundation::structs::StructType<CounterOpts> Describe();
};

class CounterSender;

class CounterOp final : public OpBase, public std::enable_shared_from_this<CounterOp> {
 public:
  CounterOp(std::shared_ptr<OpTerminal> t, bool server, CounterOpts opts)
      : t_(std::move(t)), server_(server), opts_(opts) {}

  // Reads a number; one out of sequence ends the operation with
  // ErrIntegrity, the last one expected ends it without error. Always
  // returns none.
  Error Deliver(Container c) override;
  // Records the result, releases Wait and returns err unchanged.
  Error End(Error err) override;
  std::string Type() const override { return std::string(CounterOpType); }

  // Has the terminal's worker "counter sender" of the module "terminal"
  // send this operation's numbers; one worker serves all counter
  // operations of a terminal, so a peer cannot make a thread per operation.
  foundation::Error StartSender();
  // Sends the next number; ErrStopping once the operation has ended.
  Error SendCounter();
  // Blocks until End has run.
  void Wait() const { ended_.Wait(); }
  // Wait for at most d; true when End has run.
  bool WaitFor(Duration d) const { return ended_.WaitFor(d); }
  // The test result, after Wait: nil when both ends counted to the end.
  foundation::Error Err() const;
  uint64_t ClientCounter() const;
  uint64_t ServerCounter() const;
  const CounterOpts& Opts() const { return opts_; }

 private:
  friend class CounterSender;
  // Sends the next number (and flushes when asked to); false when the
  // operation sends no more.
  bool sendTurn();
  bool completeLocked() const;

  const std::shared_ptr<OpTerminal> t_;
  const bool server_;
  const CounterOpts opts_;

  mutable std::mutex counterLock_;
  uint64_t clientCounter_ = 0;  // the numbers the server sends
  uint64_t serverCounter_ = 0;  // the numbers the client sends
  uint64_t handedOver_ = 0;     // own numbers submitted
  foundation::Error err_;       // guarded by counterLock_
  std::shared_ptr<CounterSender> sender_;  // guarded by counterLock_
  // Its place in the sender's queue, guarded by the sender's lock.
  std::optional<std::pair<std::chrono::steady_clock::time_point, uint64_t>> queuedAt_;
  foundation::concurrency::Signal ended_;
};

// The RunOp of "debug/count": the server side.
OpRun runCounterOp(std::shared_ptr<OpTerminal> t, uint32_t opID, Container initData);

namespace detail {
// Sees every server side that runCounterOp creates (tests); empty to stop.
void setCounterObserverForTesting(std::function<void(std::shared_ptr<CounterOp>)> fn);
}  // namespace detail

}  // namespace privnet::terminal
