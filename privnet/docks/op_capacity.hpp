// The operation "capacity": both ends of a crane controller send blocks of
// 1000 zero bytes to each other until each has received the agreed volume,
// tell the other with "ACK", and turn the bytes that went both ways and the
// time it took into one capacity figure (bits per second), stored for the
// crane's connected hub.
//
// Init data, after the type: the serialization envelope of the options,
// CBOR from us ("C", then a map with "TestVolume" and "MaxTime" in
// nanoseconds); any format the envelope loads from the peer. Data
// messages: filler (anything but exactly "ACK") and the acknowledgement.
//
// One test runs in a process at a time, whichever end of it the process
// is on; only the test that took the guard releases it. Per end: a
// handler worker (owns the counts and the report) and a sender worker,
// both of operationsModule(). A test stores nothing once it failed or was
// ended; the handler ends with the operation, after the messages it took
// before (so a peer that finished first and stopped still leaves a
// complete measurement here).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/container/container.hpp"
#include "privnet/docks/measure.hpp"
#include "privnet/terminal/errors.hpp"
#include "privnet/terminal/operation.hpp"

namespace privnet::docks {

using foundation::container::Container;
using terminal::Error;
using terminal::OpTerminal;

inline constexpr std::string_view CapacityOpType = "capacity";

inline constexpr int64_t defaultCapacityTestVolume = 50000000;
inline constexpr int64_t maxCapacityTestVolume = 100000000;
inline constexpr std::chrono::nanoseconds defaultCapacityTestMaxTime = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds maxCapacityTestMaxTime = std::chrono::seconds(15);
inline constexpr size_t capacityTestMsgSize = 1000;
inline constexpr std::string_view capacityTestDataReceivedSignal = "ACK";

struct CapacityTestOptions {
  // Bytes each end receives before it acknowledges.
  int64_t TestVolume = defaultCapacityTestVolume;
  // How long after its first received block an end reports what it has.
  std::chrono::nanoseconds MaxTime = defaultCapacityTestMaxTime;
  // Local only: this end neither consults nor takes the one-test guard.
  bool testing = false;
};

// The wire form of the options (the envelope, format "C").
foundation::Result<std::vector<uint8_t>> PackCapacityTestOptions(const CapacityTestOptions& o);
// Reads options sent by the peer; any format the envelope loads.
foundation::Result<CapacityTestOptions> ParseCapacityTestOptions(std::span<const uint8_t> data);

// The mean capacity of both directions in bits per second: the integer
// part of ((sent + received) * 8 / ns) * 0.5 * 1e9; a time of 0 or less
// counts as 1 ns.
int64_t capacityBitsPerSecond(int64_t sent, int64_t received, std::chrono::nanoseconds needed);

// True while a capacity test holds the process-wide guard.
bool CapacityTestRunning();

class CapacityTestOp final : public terminal::OpBase,
                             public std::enable_shared_from_this<CapacityTestOp> {
 public:
  CapacityTestOp(std::shared_ptr<OpTerminal> t, CapacityTestOptions opts, bool holdsGuard);
  ~CapacityTestOp() override;

  std::string Type() const override { return std::string(CapacityOpType); }
  // Hands a data message to the handler; ErrTimeout when it takes none in
  // time. Dropped once the operation ended.
  Error Deliver(Container c) override;
  // Offers the result once and returns err unchanged.
  Error End(Error err) override;

  // Yields the end result once: none for a measured test.
  const foundation::concurrency::Channel<Error>& Result() const { return result_; }
  // The measured capacity in bits per second, once reported.
  int64_t TestResult() const { return testResult_.load(); }
  int64_t DataSent() const { return dataSent_.load(); }
  const CapacityTestOptions& Opts() const { return opts_; }

 private:
  friend terminal::OpRun runCapacityTestOp(std::shared_ptr<OpTerminal>, uint32_t, Container);
  friend std::expected<std::shared_ptr<CapacityTestOp>, Error> NewCapacityTestOp(
      std::shared_ptr<OpTerminal>, const CapacityTestOptions*);

  foundation::Error startHandler();
  foundation::Error startSender();
  void handler(const foundation::concurrency::Context& ctx);
  void sender(const foundation::concurrency::Context& ctx);
  Error reportMeasuredCapacity();
  // Ends the handler, which releases the guard.
  void stop() { stopped_.Close(); }
  // The result, once End ran and the handler is done; under resultMu_.
  void publishLocked();
  void handlerDone();

  const std::shared_ptr<OpTerminal> t_;
  const CapacityTestOptions opts_;
  const bool holdsGuard_;

  // Handler only.
  bool started_ = false;
  TimePoint startTime_{};
  bool senderStarted_ = false;
  int64_t dataReceived_ = 0;
  bool dataReceivedAckWasAckd_ = false;

  const foundation::concurrency::Channel<Container> recvQueue_{0};
  std::atomic<int64_t> dataSent_{0};
  std::atomic<bool> dataSentWasAckd_{false};
  std::atomic<int64_t> testResult_{0};
  std::mutex resultMu_;
  bool handlerActive_ = false;  // guarded by resultMu_
  bool endCalled_ = false;      // guarded by resultMu_
  Error endErr_;                // guarded by resultMu_
  bool reported_ = false;       // guarded by resultMu_
  // Closed by End and when the handler is done: nothing waits for it then.
  const foundation::concurrency::Signal stopped_;
  const foundation::concurrency::Channel<Error> result_{1};
};

// Starts a test on t (the starting end); default options when opts is
// null. ErrTryAgainLater while another test runs (unless opts->testing).
std::expected<std::shared_ptr<CapacityTestOp>, Error> NewCapacityTestOp(
    std::shared_ptr<OpTerminal> t, const CapacityTestOptions* opts);

// The runner of "capacity": the end the peer asked.
terminal::OpRun runCapacityTestOp(std::shared_ptr<OpTerminal> t, uint32_t opID,
                                  Container initData);

}  // namespace privnet::docks
