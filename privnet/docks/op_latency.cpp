/*
 * Measures round-trip time to a peer over an operation terminal, by timing pings that the other
 * side echoes. The client sends its first ping as the operation's init data, then a worker runs
 * handler(), which takes answers from responses_, records a sample each and sends the next ping
 * after a pause. Deliver() feeds that queue and End() closes it, which wakes the handler. After
 * enough samples the lowest is published to the hub, unless the operation has ended by then;
 * endMu_ decides which came first.
 */
#include "privnet/docks/op_latency.hpp"

#include <algorithm>
#include <optional>

#include "foundation/concurrency/select.hpp"
#include "foundation/log/line.hpp"
#include "foundation/log/log.hpp"
#include "foundation/rng/rng.hpp"

namespace privnet::docks {

namespace cc = foundation::concurrency;
namespace log = foundation::log;
using foundation::container::Slice;
using terminal::ErrCanceled;
using terminal::ErrIncorrectUsage;
using terminal::ErrIntegrity;
using terminal::ErrInternalError;
using terminal::ErrMalformedData;
using terminal::ErrStopping;
using terminal::ErrTimeout;

// Reading the type consumes it, so c then holds just the nonce. Prepending the response type turns
// the same container into the answer, with the nonce echoed unchanged.
Error LatencyTestOp::handleRequest(Container c) {
  auto kind = c.GetNextN64();
  if (!kind) return ErrMalformedData().With("failed to get response type: {}", kind.error());
  if (*kind != latencyPingRequest) return ErrIncorrectUsage().With("unknown request type");
  c.PrependNumber(latencyPingResponse);
  Error err = t_->OpSend(*this, std::move(c), detail::opTimings().latencyTestOpTimeout, false);
  if (err) return err.Wrap("failed to send ping response");
  t_->Flush();
  return Error();
}

LatencyTestClientOp::LatencyTestClientOp(std::shared_ptr<OpTerminal> t) : t_(std::move(t)) {
  measuredLatencies_.reserve(latencyTestRuns);
}

foundation::Result<Container> LatencyTestClientOp::createPingRequest() {
  std::vector<uint8_t> nonce(latencyTestNonceSize);
  auto n = foundation::rng::Read(nonce);
  if (!n || *n != nonce.size()) {
    return foundation::errors::Unexpected(foundation::errors::New("failed to create ping nonce"));
  }
  // Read after the random bytes are made, so their cost stays out of the sample.
  lastPingSentAt_ = detail::measureNow();
  // Copied before the move below empties the local vector; handleResponse() compares the answer
  // with this copy.
  lastPingNonce_ = nonce;
  Container c = Container::New({Slice(std::move(nonce))});
  c.PrependNumber(latencyPingRequest);
  return c;
}

// Waits up to deliverTimeout for the handler's queue to accept the message, and reports a timeout
// only while that queue is still open.
Error LatencyTestClientOp::Deliver(Container c) {
  cc::Selected s =
      cc::SelectFor(detail::opTimings().deliverTimeout, {cc::SendCase(responses_, c)});
  // Once the queue is closed the operation has ended: dropped.
  if (s.index == 0 || responses_.IsClosed()) return Error();
  return ErrTimeout().With("latency test handler took no response");
}

Error LatencyTestClientOp::End(Error err) {
  responses_.Close();
  bool reported;
  {
    // Setting endCalled_ and reading reported_ under one lock leaves two outcomes: the report was
    // claimed first and stands, or the handler later sees endCalled_ and stores nothing.
    std::lock_guard g(endMu_);
    endCalled_ = true;
    reported = reported_;
  }
  Error result = err;
  if (result.IsOK() && !reported) {
    // Uses runs_ rather than measuredLatencies_, because the handler's worker may still be
    // appending to that vector.
    result = ErrCanceled().With("latency test ended after {} of {} runs: {}", runs_.load(),
                                latencyTestRuns, err.Message());
  }
  (void)result_.TrySend(result);
  return err;
}

Error LatencyTestClientOp::handleResponse(Container c) {
  auto kind = c.GetNextN64();
  if (!kind) return ErrMalformedData().With("failed to get response type: {}", kind.error());
  if (*kind != latencyPingResponse) return ErrIncorrectUsage().With("unknown response type");
  Slice rest = c.CompileData();
  // With no ping outstanding every answer is a stray one, an empty one too.
  if (lastPingNonce_.empty() || rest.size() != lastPingNonce_.size() ||
      !std::equal(rest.begin(), rest.end(), lastPingNonce_.begin())) {
    return ErrIntegrity().With("ping nonce mismatch");
  }
  // Marks the ping as answered, so a duplicate of this answer fails the check above instead of
  // adding a second sample.
  lastPingNonce_.clear();
  measuredLatencies_.push_back(detail::measureNow() - lastPingSentAt_);
  runs_.store(measuredLatencies_.size());
  return Error();
}

// Takes the minimum as the result: samples of 30, 12 and 18 ms give 12 ms. The one-hour start is
// an upper bound on what can be reported.
Error LatencyTestClientOp::reportMeasuredLatencies() {
  Duration lowest = std::chrono::hours(1);
  for (Duration d : measuredLatencies_) lowest = std::min(lowest, d);
  testResult_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(lowest).count());

  auto h = detail::measuredHub(*t_, LatencyOpType);
  if (!h) return h.error();
  {
    std::lock_guard g(endMu_);
    // Ended meanwhile: store nothing.
    if (endCalled_) return Error();
    reported_ = true;
  }
  // A lookup can succeed without a hub; the result then stays in testResult_ alone and the test
  // still counts as reported.
  if (!*h) return Error();
  (*h)->GetMeasurements()->SetLatency(lowest);
  log::Infof("wyr/docks: measured latency to {}: {}", (*h)->String(),
             log::FormatDuration(lowest));
  return Error();
}

void LatencyTestClientOp::handler(const cc::Context& ctx) {
  Error endErr = ErrStopping();
  const detail::OpTimings timings = detail::opTimings();
  // Computed once, so this limit spans all runs and pauses together, not each ping.
  const TimePoint testEnd = cc::detail::DeadlineAfter(timings.latencyTestOpTimeout);
  // When the next ping goes out; max while none is due. (An optional here
  // drew a false maybe-uninitialized report from GCC 12.)
  TimePoint pingAt = TimePoint::max();

  while (true) {
    // One wait serves both timers. With a ping due in 1 s and the test ending in 5 s it wakes
    // after 1 s; with no ping due, pingAt is max and testEnd wins.
    TimePoint deadline = std::min(pingAt, testEnd);
    std::optional<Container> resp;
    cc::Selected s = cc::SelectUntil(deadline, {cc::DoneCase(ctx), cc::RecvCase(responses_, resp)});
    if (s.index == 0) {
      endErr = ErrCanceled().With("latency test stopped after {} of {} runs",
                                  measuredLatencies_.size(), latencyTestRuns);
      break;
    }
    if (s.index < 0) {
      if (cc::Clock::now() >= testEnd) {
        endErr = ErrTimeout().With("latency test ran out of time after {} of {} runs",
                                   measuredLatencies_.size(), latencyTestRuns);
        break;
      }
      if (cc::Clock::now() < pingAt) continue;
      auto ping = createPingRequest();
      if (!ping) {
        endErr = ErrInternalError().With("{}", ping.error());
        break;
      }
      if (Error err = t_->OpSend(*this, std::move(*ping), timings.latencyTestOpTimeout, false)) {
        endErr = err.Wrap("failed to send ping request");
        break;
      }
      t_->Flush();
      // No further ping is scheduled until this one is answered, so at most one nonce is
      // outstanding.
      pingAt = TimePoint::max();
      continue;
    }
    // endErr keeps its initial ErrStopping here.
    if (!resp) break;  // the operation has ended
    if (Error err = handleResponse(std::move(*resp)); err.IsError()) {
      endErr = err;
      break;
    }
    if (measuredLatencies_.size() >= latencyTestRuns) {
      endErr = reportMeasuredLatencies();
      break;
    }
    if (pingAt == TimePoint::max()) {
      pingAt = cc::detail::DeadlineAfter(timings.latencyTestPauseDuration);
    }
  }

  // Every way out of the loop arrives here, so the terminal is told of the end whatever the cause.
  t_->OpEnd(shared_from_this(), endErr);
}

std::expected<std::shared_ptr<LatencyTestClientOp>, Error> NewLatencyTestOp(
    std::shared_ptr<OpTerminal> t) {
  auto op = std::make_shared<LatencyTestClientOp>(t);
  auto ping = op->createPingRequest();
  if (!ping) return std::unexpected(ErrInternalError().With("{}", ping.error()));
  // The first ping travels with the init message, so handler() starts by waiting for an answer,
  // not by sending.
  if (Error err = t->OpInit(op, std::move(*ping))) return std::unexpected(err);

  foundation::modules::Module* m = operationsModule();
  foundation::Error started =
      m == nullptr ? foundation::modules::ErrNoModule()
                   : m->TryStartWorker("op latency handler", [op](const cc::Context& ctx) {
                       op->handler(ctx);
                       return foundation::Error();
                     });
  if (started) {
    Error failed = ErrInternalError().With("failed to start latency test handler: {}", started);
    // OpInit has already succeeded, so the operation must be ended through the terminal, not
    // merely dropped.
    t->OpEnd(op, failed);
    return std::unexpected(failed);
  }
  return op;
}

terminal::OpRun runLatencyTestOp(std::shared_ptr<OpTerminal> t, uint32_t opID,
                                 Container initData) {
  auto op = std::make_shared<LatencyTestOp>(std::move(t));
  // The ID must be set first, since handleRequest() already sends its answer through this
  // operation.
  op->SetID(opID);
  if (Error err = op->handleRequest(std::move(initData))) return {nullptr, err};
  return {op, Error()};
}

}  // namespace privnet::docks
