// The operation "latency": the starting end sends ten pings one after the
// other, each with a fresh random nonce, the peer echoes each back, and the
// lowest ping-to-response time is stored as the latency of the crane's
// connected hub.
//
//   first ping  init data after the type: 01, then the 16-byte nonce
//   ping        data: 01, then the 16-byte nonce
//   response    data: 02, then the bytes that followed the kind in the ping
//
// The kind is a varint. At most one ping is outstanding; the next one
// leaves a pause after the response. A test that times out or is stopped
// before its ten runs are done is a failure and stores nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/concurrency/channel.hpp"
#include "foundation/container/container.hpp"
#include "privnet/docks/measure.hpp"
#include "privnet/terminal/errors.hpp"
#include "privnet/terminal/operation.hpp"

namespace privnet::docks {

using foundation::container::Container;
using terminal::Error;
using terminal::OpTerminal;

inline constexpr std::string_view LatencyOpType = "latency";

inline constexpr uint64_t latencyPingRequest = 1;
inline constexpr uint64_t latencyPingResponse = 2;
inline constexpr size_t latencyTestNonceSize = 16;
inline constexpr size_t latencyTestRuns = 10;

// The peer's end: answers every ping; no worker of its own.
class LatencyTestOp final : public terminal::OpBase,
                            public std::enable_shared_from_this<LatencyTestOp> {
 public:
  explicit LatencyTestOp(std::shared_ptr<OpTerminal> t) : t_(std::move(t)) {}
  std::string Type() const override { return std::string(LatencyOpType); }
  // Answers a ping.
  Error Deliver(Container c) override { return handleRequest(std::move(c)); }
  Error End(Error err) override { return err; }

  Error handleRequest(Container c);

 private:
  const std::shared_ptr<OpTerminal> t_;
};

// The starting end.
class LatencyTestClientOp final : public terminal::OpBase,
                                  public std::enable_shared_from_this<LatencyTestClientOp> {
 public:
  explicit LatencyTestClientOp(std::shared_ptr<OpTerminal> t);
  std::string Type() const override { return std::string(LatencyOpType); }
  // Hands a response to the handler; ErrTimeout when it takes none in
  // time. Dropped once the operation ended.
  Error Deliver(Container c) override;
  // Closes the response queue, offers the result once, returns err.
  Error End(Error err) override;

  // Yields the end result once: none for a measured test.
  const foundation::concurrency::Channel<Error>& Result() const { return result_; }
  // The lowest measured time, once reported.
  std::chrono::nanoseconds TestResult() const { return std::chrono::nanoseconds(testResult_.load()); }

 private:
  friend std::expected<std::shared_ptr<LatencyTestClientOp>, Error> NewLatencyTestOp(
      std::shared_ptr<OpTerminal>);

  // Makes the next ping's data and remembers its nonce and time.
  foundation::Result<Container> createPingRequest();
  Error handleResponse(Container c);
  Error reportMeasuredLatencies();
  void handler(const foundation::concurrency::Context& ctx);

  const std::shared_ptr<OpTerminal> t_;

  // Handler only.
  TimePoint lastPingSentAt_{};
  std::vector<uint8_t> lastPingNonce_;
  std::vector<Duration> measuredLatencies_;

  std::atomic<size_t> runs_{0};
  std::mutex endMu_;
  bool endCalled_ = false;  // guarded by endMu_
  bool reported_ = false;   // guarded by endMu_
  std::atomic<int64_t> testResult_{0};
  const foundation::concurrency::Channel<Container> responses_{0};
  const foundation::concurrency::Channel<Error> result_{1};
};

// Starts a test on t: the first ping goes with the init message.
std::expected<std::shared_ptr<LatencyTestClientOp>, Error> NewLatencyTestOp(
    std::shared_ptr<OpTerminal> t);

// The runner of "latency": answers the ping in the init data at once.
terminal::OpRun runLatencyTestOp(std::shared_ptr<OpTerminal> t, uint32_t opID,
                                 Container initData);

}  // namespace privnet::docks
