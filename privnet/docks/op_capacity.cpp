/*
 * Measures the throughput between two ends by letting them flood each other with filler blocks.
 * Deliver() hands incoming messages over an unbuffered queue to the handler worker, which counts
 * them, acknowledges the volume and decides when to report; the sender worker pushes blocks until
 * the volume is out, the peer has acknowledged or the operation ends. End() and the handler meet
 * under resultMu_, and the later of the two publishes the result. The process-wide flag is taken
 * before an operation is built and given back by the handler, or by the starting function if no
 * handler ran.
 */
#include "privnet/docks/op_capacity.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "foundation/concurrency/select.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/log/line.hpp"
#include "foundation/log/log.hpp"
#include "foundation/structs/serial.hpp"
#include "foundation/structs/structs.hpp"
#include "privnet/terminal/internal.hpp"

namespace privnet::docks {

namespace cc = foundation::concurrency;
namespace dsd = foundation::formats::dsd;
namespace log = foundation::log;
namespace structs = foundation::structs;
using foundation::container::Slice;
using terminal::ErrCanceled;
using terminal::ErrInternalError;
using terminal::ErrInvalidOptions;
using terminal::ErrMalformedData;
using terminal::ErrStopping;
using terminal::ErrTimeout;
using terminal::ErrTryAgainLater;

namespace {

// The one-test-at-a-time guard.
std::atomic<bool> capacityTestRunning{false};

// The exchange tests and sets in one step, so of two racing callers just one gets true. A caller
// that gets false must not call releaseGuard(), as that would free the running test's guard.
bool takeGuard() { return !capacityTestRunning.exchange(true); }
void releaseGuard() { capacityTestRunning.store(false); }

// Every filler block shares these bytes.
const Slice& capacityTestSendData() {
  static const Slice s(std::vector<uint8_t>(capacityTestMsgSize, 0));
  return s;
}

const Slice& dataReceivedSignal() {
  static const Slice s = Slice::Copy(capacityTestDataReceivedSignal);
  return s;
}

// Carries what the peer needs to know; testing has no field here, so it is never sent and parsed
// options keep its default of false.
struct WireOptions {
  int64_t TestVolume = 0;
  int64_t MaxTime = 0;  // nanoseconds
  static structs::StructType<WireOptions> Describe() {
    return structs::Struct<WireOptions>("docks.CapacityTestOptions",
                                        structs::Field("TestVolume", &WireOptions::TestVolume),
                                        structs::Field("MaxTime", &WireOptions::MaxTime));
  }
};

}  // namespace

foundation::Result<std::vector<uint8_t>> PackCapacityTestOptions(const CapacityTestOptions& o) {
  WireOptions w{o.TestVolume, static_cast<int64_t>(o.MaxTime.count())};
  return dsd::Dump(structs::Serial::Of(w), dsd::CBOR);
}

foundation::Result<CapacityTestOptions> ParseCapacityTestOptions(std::span<const uint8_t> data) {
  WireOptions w;
  if (foundation::Error err = terminal::detail::loadPeerOptions(data, structs::Serial::Of(w))) {
    return foundation::errors::Unexpected(err);
  }
  CapacityTestOptions o;
  o.TestVolume = w.TestVolume;
  o.MaxTime = std::chrono::nanoseconds(w.MaxTime);
  return o;
}

int64_t capacityBitsPerSecond(int64_t sent, int64_t received, std::chrono::nanoseconds needed) {
  if (needed.count() <= 0) needed = std::chrono::nanoseconds(1);
  // Sent and received bytes are added, so the factor 0.5 turns the sum into a mean per direction.
  // With 2003 sent and 2006 received in 1 s: 4009 * 8 = 32072 bits, halved to 16036 bits per
  // second.
  double bits = static_cast<double>(sent + received) * 8;
  return static_cast<int64_t>(bits / static_cast<double>(needed.count()) * 0.5 * 1e9);
}

bool CapacityTestRunning() { return capacityTestRunning.load(); }

CapacityTestOp::CapacityTestOp(std::shared_ptr<OpTerminal> t, CapacityTestOptions opts,
                               bool holdsGuard)
    : t_(std::move(t)), opts_(opts), holdsGuard_(holdsGuard) {}

CapacityTestOp::~CapacityTestOp() = default;

Error CapacityTestOp::Deliver(Container c) {
  // The queue has no buffer, so a successful send means the handler has already taken the message.
  // A closed stopped_ also gives an index of 0 or more: the message is dropped and no error
  // returned, while a negative index is the timeout.
  cc::Selected s = cc::SelectFor(detail::opTimings().deliverTimeout,
                                 {cc::SendCase(recvQueue_, c), cc::SignalCase(stopped_)});
  if (s.index >= 0) return Error();
  return ErrTimeout().With("capacity test handler took no data");
}

Error CapacityTestOp::End(Error err) {
  {
    std::lock_guard g(resultMu_);
    if (!endCalled_) {
      endCalled_ = true;
      endErr_ = err;
      // Otherwise the handler may still finish a measurement from what it
      // took before the end; it gives the result when done.
      if (!handlerActive_) publishLocked();
    }
  }
  // Signalled after the end is recorded, so a handler woken by it finds endCalled_ set when it
  // reaches handlerDone().
  stopped_.Close();
  return err;
}

void CapacityTestOp::publishLocked() {
  // A real error passes unchanged. ErrStopping does not count as one under IsError(), so a stop
  // gives no error after a report and ErrCanceled before one.
  Error result = endErr_;
  if (!result.IsError()) {
    // A test ended before it measured anything is no measurement,
    // whatever the reason said.
    result = reported_ ? Error()
                       : ErrCanceled().With("capacity test ended before it was measured: {}",
                                            endErr_.Message());
  }
  (void)result_.TrySend(result);
}

void CapacityTestOp::handlerDone() {
  std::lock_guard g(resultMu_);
  handlerActive_ = false;
  if (endCalled_) publishLocked();
}

foundation::Error CapacityTestOp::startHandler() {
  foundation::modules::Module* m = operationsModule();
  if (m == nullptr) return foundation::modules::ErrNoModule();
  auto self = shared_from_this();
  {
    std::lock_guard g(resultMu_);
    // Set before the worker starts: a handler that finished first would clear the flag, and
    // setting it afterwards would leave End() relying on a handler that is gone, with no result
    // ever published.
    handlerActive_ = true;
  }
  foundation::Error err = m->TryStartWorker("op capacity handler", [self](const cc::Context& ctx) {
    self->handler(ctx);
    return foundation::Error();
  });
  if (err) handlerDone();
  return err;
}

foundation::Error CapacityTestOp::startSender() {
  foundation::modules::Module* m = operationsModule();
  if (m == nullptr) return foundation::modules::ErrNoModule();
  auto self = shared_from_this();
  return m->TryStartWorker("op capacity sender", [self](const cc::Context& ctx) {
    self->sender(ctx);
    return foundation::Error();
  });
}

void CapacityTestOp::handler(const cc::Context& ctx) {
  Error endErr = ErrStopping();
  const detail::OpTimings timings = detail::opTimings();
  const TimePoint overall = cc::detail::DeadlineAfter(timings.capacityTestTimeout);
  std::optional<TimePoint> reportAt;

  while (true) {
    TimePoint deadline = reportAt ? std::min(*reportAt, overall) : overall;
    std::optional<Container> msg;
    cc::Selected s = cc::SelectUntil(
        deadline, {cc::DoneCase(ctx), cc::SignalCase(stopped_), cc::RecvCase(recvQueue_, msg)});
    if (s.index == 0) {
      endErr = ErrCanceled();
      break;
    }
    if (s.index == 1) break;  // ended by other means: nothing to store
    if (s.index < 0) {
      if (reportAt && cc::Clock::now() >= *reportAt) {
        endErr = reportMeasuredCapacity();
        break;
      }
      if (cc::Clock::now() >= overall) {
        endErr = ErrTimeout();
        break;
      }
      continue;
    }
    if (!msg) break;

    // The clock starts with the first message, whatever it holds. On the starting end that message
    // also starts the sender, so no filler leaves before the peer has sent something; on the
    // peer's end senderStarted_ is already true.
    if (!started_) {
      started_ = true;
      startTime_ = detail::measureNow();
      reportAt = cc::detail::DeadlineAfter(opts_.MaxTime);
      if (!senderStarted_) {
        senderStarted_ = true;
        if (foundation::Error err = startSender()) {
          endErr = ErrInternalError().With("failed to start capacity test sender: {}", err);
          break;
        }
      }
    }
    const size_t n = msg->Length();
    dataReceived_ += static_cast<int64_t>(n);
    // The length is compared first, so a full block need not be compiled just to find out it is
    // filler. The acknowledgement's own 3 bytes have already been counted above.
    if (n == capacityTestDataReceivedSignal.size() &&
        msg->CompileData().view() == capacityTestDataReceivedSignal) {
      dataSentWasAckd_.store(true);
    }
    if (dataReceived_ >= opts_.TestVolume && !dataReceivedAckWasAckd_) {
      Error err = t_->OpSend(*this, Container::New({dataReceivedSignal()}),
                             timings.capacityTestSendTimeout, false);
      if (err.IsError()) {
        endErr = err.Wrap("failed to send data received signal");
        break;
      }
      dataSent_.fetch_add(static_cast<int64_t>(capacityTestDataReceivedSignal.size()));
      dataReceivedAckWasAckd_ = true;
      t_->Flush();
    }
    if (dataReceivedAckWasAckd_ && dataSentWasAckd_.load()) {
      endErr = reportMeasuredCapacity();
      break;
    }
  }

  stopped_.Close();
  // handlerActive_ is still true here, so an End() reached through OpEnd() records the error but
  // leaves publishing to handlerDone(), after the guard is free.
  t_->OpEnd(shared_from_this(), endErr);
  // Free before the result is given: a caller that has it may start the
  // next test at once.
  if (holdsGuard_) releaseGuard();
  handlerDone();
}

void CapacityTestOp::sender(const cc::Context& ctx) {
  const Duration timeout = detail::opTimings().capacityTestSendTimeout;
  while (true) {
    if (ctx.Err()) return;
    Error err = t_->OpSend(*this, Container::New({capacityTestSendData()}), timeout, false);
    if (err.IsError()) {
      t_->OpEnd(shared_from_this(), err.Wrap("failed to send capacity test data"));
      return;
    }
    if (err) return;  // the terminal is ending
    // fetch_add returns the old value, so the block is added again to get the new total. Leaving
    // acknowledgement bytes aside, a volume of 2000 gives totals of 1000 and 2000, and the loop
    // stops after two blocks; even a volume of 0 sends one.
    int64_t total = dataSent_.fetch_add(static_cast<int64_t>(capacityTestMsgSize)) +
                    static_cast<int64_t>(capacityTestMsgSize);
    if (total >= opts_.TestVolume || dataSentWasAckd_.load() || HasEnded(false)) return;
  }
}

Error CapacityTestOp::reportMeasuredCapacity() {
  std::chrono::nanoseconds needed = detail::measureNow() - startTime_;
  if (needed.count() <= 0) needed = std::chrono::nanoseconds(1);
  const int64_t sent = dataSent_.load();
  const int64_t result = capacityBitsPerSecond(sent, dataReceived_, needed);
  // Stored before the hub is looked up, so TestResult() has the figure even when that lookup fails
  // and its error ends the test.
  testResult_.store(result);

  auto h = detail::measuredHub(*t_, CapacityOpType);
  if (!h) return h.error();
  {
    std::lock_guard g(resultMu_);
    // The test failed meanwhile: store nothing.
    if (endCalled_ && endErr_.IsError()) return Error();
    // Also reached after a plain stop, as when the peer finished first; publishLocked() then gives
    // no error.
    reported_ = true;
  }
  // Having no hub to store into still counts as measured, since reported_ is already set.
  if (!*h) return Error();
  (*h)->GetMeasurements()->SetCapacity(result);
  log::Infof("docks: measured capacity to {}: {:.2f} Mbit/s ({:.2f}MB down / {:.2f}MB up in {})",
             (*h)->String(), static_cast<double>(result) / 1000000,
             static_cast<double>(dataReceived_) / 1000000, static_cast<double>(sent) / 1000000,
             log::FormatDuration(needed));
  return Error();
}

std::expected<std::shared_ptr<CapacityTestOp>, Error> NewCapacityTestOp(
    std::shared_ptr<OpTerminal> t, const CapacityTestOptions* opts) {
  CapacityTestOptions o = opts != nullptr ? *opts : CapacityTestOptions{};
  const bool guard = !o.testing;
  if (guard && !takeGuard()) {
    return std::unexpected(ErrTryAgainLater().With("another capacity op is already running"));
  }
  // From here each failing return must free the guard itself; once the handler runs, the handler
  // does it.
  auto op = std::make_shared<CapacityTestOp>(t, o, guard);
  auto packed = PackCapacityTestOptions(o);
  if (!packed) {
    if (guard) releaseGuard();
    return std::unexpected(
        ErrInternalError().With("failed to serialize capactity test options: {}", packed.error()));
  }
  if (Error err = t->OpInit(op, Container::New({Slice(std::move(*packed))}))) {
    if (guard) releaseGuard();
    return std::unexpected(err);
  }
  if (foundation::Error err = op->startHandler()) {
    Error failed = ErrInternalError().With("failed to start capacity test handler: {}", err);
    t->OpEnd(op, failed);
    if (guard) releaseGuard();
    return std::unexpected(failed);
  }
  return op;
}

terminal::OpRun runCapacityTestOp(std::shared_ptr<OpTerminal> t, uint32_t opID,
                                  Container initData) {
  if (!takeGuard()) {
    // The running test keeps the guard.
    return {nullptr, ErrTryAgainLater().With("another capacity op is already running")};
  }
  Slice data = initData.CompileData();
  auto opts = ParseCapacityTestOptions(data.span());
  if (!opts) {
    releaseGuard();
    return {nullptr, ErrMalformedData().With("failed to parse options: {}", opts.error())};
  }
  if (opts->TestVolume > maxCapacityTestVolume) {
    releaseGuard();
    return {nullptr, ErrInvalidOptions().With("maximum volume exceeded")};
  }
  if (opts->MaxTime > maxCapacityTestMaxTime) {
    releaseGuard();
    return {nullptr, ErrInvalidOptions().With("maximum maxtime exceeded")};
  }
  opts->testing = false;
  auto op = std::make_shared<CapacityTestOp>(std::move(t), *opts, true);
  op->SetID(opID);
  // Set before the handler starts, since the field belongs to the handler afterwards. Without it
  // the first block would start a second sender.
  op->senderStarted_ = true;
  if (foundation::Error err = op->startHandler()) {
    releaseGuard();
    return {nullptr, ErrInternalError().With("failed to start capacity test handler: {}", err)};
  }
  // The handler is running by now, so calling releaseGuard() here would free the guard twice and
  // could take it from a test started in between.
  if (foundation::Error err = op->startSender()) {
    // The handler ends with the operation and releases the guard.
    op->HasEnded(true);
    op->stop();
    return {nullptr, ErrInternalError().With("failed to start capacity test sender: {}", err)};
  }
  return {op, Error()};
}

}  // namespace privnet::docks
