/*
 * Moves batches between a terminal and its upstream function under a credit scheme. Send fills the
 * send queue; the FlowHandler worker empties it, puts newly announced receive space in front of
 * each batch, submits it and uses up one credit. Deliver goes the other way, turning a unit's
 * leading number into credit and queueing the rest for Receive. Without a running worker nothing
 * leaves the send queue. The functions at the end bypass credit and wrap a plain channel.
 */
#include "privnet/terminal/flow.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/modules/microtasks.hpp"
#include "privnet/terminal/opts.hpp"

namespace privnet::terminal {

namespace cc = foundation::concurrency;
namespace modules = foundation::modules;

namespace {

// A signal queue that is always ready: closed, so every receive returns at once.
const Channel<Unit>& alwaysReady() {
  // Deliberately not deleted, so the channel stays usable during static destruction.
  static const auto* ch = [] {
    auto* c = new Channel<Unit>(0);
    c->Close();
    return c;
  }();
  return *ch;
}

}  // namespace

// Credit and announced space both start at the full queue size, so each side may send before any
// report has arrived. A size of 8 gives a low mark of 6.
DuplexFlowQueue::DuplexFlowQueue(Context ctx, uint32_t queueSize, UpstreamFunc submitUpstream)
    : ctx_(std::move(ctx)),
      submitUpstream_(std::move(submitUpstream)),
      sendQueue_(queueSize),
      recvQueue_(queueSize),
      lowSpaceMark_(static_cast<int32_t>(static_cast<float>(queueSize) * 0.75f)),
      sendSpace_(static_cast<int32_t>(queueSize)),
      reportedSpace_(static_cast<int32_t>(queueSize)) {}

std::shared_ptr<DuplexFlowQueue> NewDuplexFlowQueue(Context ctx, uint32_t queueSize,
                                                    UpstreamFunc submitUpstream) {
  return std::make_shared<DuplexFlowQueue>(std::move(ctx), queueSize, std::move(submitUpstream));
}

Error DuplexFlowQueue::Send(Container c, bool highPriority) {
  if (sendQueue_.Send(ctx_, std::move(c))) return ErrStopping();
  // The queue length covers this batch and those ahead of it. With two normal batches waiting, a
  // high-priority one stores 3.
  if (highPriority) prioMsgs_.store(static_cast<int32_t>(sendQueue_.Len()));
  return Error();
}

// With credit left the caller gets the closed channel and never waits. Otherwise it gets the
// channel on which the worker makes offers once credit is back.
Channel<Unit> DuplexFlowQueue::ReadyToSend() {
  if (sendSpace_.load() <= 0) return readyToSend_;
  return alwaysReady();
}

void DuplexFlowQueue::addCredit(uint32_t space) {
  // The peer chooses the number: clamp instead of overflowing the credit.
  int32_t cur = sendSpace_.load();
  int32_t next;
  do {
    // The sum is formed in 64 bits because space alone can exceed int32_t. A failed exchange
    // reloads cur, so the sum is recomputed from the latest credit.
    next = static_cast<int32_t>(
        std::min<int64_t>(int64_t{cur} + space, std::numeric_limits<int32_t>::max()));
  } while (!sendSpace_.compare_exchange_weak(cur, next));
}

void DuplexFlowQueue::forceReportIfLow() {
  // The channel has one slot, so repeated requests merge into one pending report.
  if (reportedSpace_.load() < lowSpaceMark_) (void)forceSpaceReport_.TrySend(Unit{});
}

Error DuplexFlowQueue::Deliver(Container c) {
  auto space = c.GetNextN32();
  if (!space) {
    return ErrMalformedData().With("failed to parse reported space: {}", space.error());
  }
  if (*space > 0) {
    // Credit must be added before the wake signal: the worker rechecks the credit after taking the
    // signal and would go back to waiting if it still saw none.
    addCredit(*space);
    (void)wakeSender_.TrySend(Unit{});
  }
  if (c.Length() == 0) return Error();  // a pure space report

  // TrySend keeps the delivering thread from blocking. A refused batch returns before the
  // announced space is reduced.
  if (!recvQueue_.TrySend(std::move(c))) return ErrQueueOverflow();
  reportedSpace_.fetch_sub(1);
  forceReportIfLow();
  return Error();
}

Channel<Container> DuplexFlowQueue::Receive() {
  // Taking batches frees slots without any delivery, so the low mark is checked here as well.
  forceReportIfLow();
  return recvQueue_;
}

void DuplexFlowQueue::Flush() {
  cc::Signal done;
  // The channel is unbuffered, so Send returns only when the worker has taken the request, which
  // it does only while it has credit.
  if (flush_.Send(ctx_, [done] { done.Close(); })) return;
  (void)cc::Select({cc::SignalCase(done), cc::DoneCase(ctx_)});
}

std::string DuplexFlowQueue::FlowStats() const {
  return fmt::format("sq={} rq={} sends={} reps={}", sendQueue_.Len(), recvQueue_.Len(),
                     sendSpace_.load(), reportedSpace_.load());
}

int32_t DuplexFlowQueue::reportableRecvSpace() {
  std::lock_guard<std::mutex> g(spaceReportLock_);
  // Deliver queues a batch first and then counts it off the announced
  // space, without this lock. Reading in the opposite order makes a
  // concurrent delivery show up in the length whenever it shows up in the
  // announced space, so free space is never overstated (which would let the
  // peer overflow the queue).
  int64_t reported = reportedSpace_.load();
  int64_t queued = static_cast<int64_t>(recvQueue_.Len());
  // With capacity 8, one batch queued and 5 announced, 2 are free: 2 is returned and the announced
  // space rises to 7.
  int64_t free = static_cast<int64_t>(recvQueue_.Cap()) - queued - reported;
  // One free slot is held back.
  if (free <= 1) return 0;
  // The space counts as announced from here on, so the caller has to put the returned number into
  // a unit.
  reportedSpace_.fetch_add(static_cast<int32_t>(free));
  return static_cast<int32_t>(free);
}

// A report carries no batch and uses no credit, so it can go out even when the credit is zero.
void DuplexFlowQueue::sendSpaceReport() {
  int32_t space = reportableRecvSpace();
  if (space <= 0) return;
  Container c;
  c.PrependNumber(static_cast<uint64_t>(space));
  (void)submitUpstream_(std::move(c), false);
}

void DuplexFlowQueue::StartWorkers(modules::Module* m, const std::string& terminalName) {
  // The captured pointer keeps the queue alive until the worker returns; the queue must therefore
  // be owned by a shared_ptr.
  auto self = shared_from_this();
  modules::StartWorker(m, terminalName + " flow queue",
                       [self, m](const Context& ctx) { return self->FlowHandler(m, ctx); });
}

foundation::Error DuplexFlowQueue::FlowHandler(modules::Module* m, const Context& ctx) {
  bool outOfCredit = false;
  modules::DoneFn microTaskDone;
  std::function<void()> pendingFlush;
  auto concludeMicroTask = [&] {
    // The exchange clears the function before calling it, so the loop and the exit guard cannot
    // both run it.
    if (microTaskDone) std::exchange(microTaskDone, nullptr)();
  };
  struct AtExit {
    decltype(concludeMicroTask)& fn;
    ~AtExit() { fn(); }
  } atExit{concludeMicroTask};

  while (true) {
    // Ends the previous batch's micro-task before the worker may wait again.
    concludeMicroTask();

    // Out of credit: wait for credit, answering forced reports meanwhile.
    // Credit that arrived while we were busy elsewhere counts at once;
    // its wake signal may already have been taken.
    if (outOfCredit && sendSpace_.load() <= 0) {
      std::optional<Unit> force, wake;
      cc::Selected s =
          cc::Select({cc::DoneCase(ctx_), cc::DoneCase(ctx), cc::RecvCase(forceSpaceReport_, force),
                      cc::RecvCase(wakeSender_, wake)});
      switch (s.index) {
        case 0:
        case 1:
          return foundation::Error();
        case 2:
          sendSpaceReport();
          continue;
        default:
          if (sendSpace_.load() <= 0) continue;
      }
    }

    Unit offer;
    std::optional<std::function<void()>> flushFn;
    std::optional<Unit> force;
    std::optional<Container> batch;
    // Reached only with credit left, so offering readiness and taking a batch are both allowed
    // here.
    cc::Selected s =
        cc::Select({cc::SendCase(readyToSend_, offer), cc::DoneCase(ctx_), cc::DoneCase(ctx),
                    cc::RecvCase(flush_, flushFn), cc::RecvCase(forceSpaceReport_, force),
                    cc::RecvCase(sendQueue_, batch)});
    switch (s.index) {
      case 0:
        outOfCredit = false;
        continue;
      case 1:
      case 2:
        return foundation::Error();
      case 3:
        if (!flushFn) continue;
        // Only this worker takes batches out, so an empty queue means that the earlier ones were
        // already submitted.
        if (sendQueue_.Len() == 0) {
          (*flushFn)();
        } else if (pendingFlush) {
          // Several flushes can wait at once; chaining them releases every caller, oldest first.
          pendingFlush = [first = std::move(pendingFlush), then = std::move(*flushFn)] {
            first();
            then();
          };
        } else {
          pendingFlush = std::move(*flushFn);
        }
        continue;
      case 4:
        sendSpaceReport();
        continue;
      default:
        break;
    }
    if (!batch) continue;

    // A stored 3 yields 2, 1 and 0 for three high-priority batches, then -1 for the next, normal
    // one.
    int32_t prio = prioMsgs_.fetch_sub(1) - 1;
    bool highPriority = prio >= 0;
    if (m != nullptr) {
      microTaskDone = highPriority ? modules::SignalHighPriorityMicroTask(m)
                                   : modules::SignalMicroTask(m, DefaultMediumPriorityMaxDelay);
    }
    // Normal batches keep lowering the counter; resetting it avoids wraparound, and the next batch
    // still gets -1.
    if (!highPriority && prio < -2000000000) prioMsgs_.store(0);

    batch->PrependNumber(static_cast<uint64_t>(reportableRecvSpace()));
    // A failed hand-over is the upstream function's business: it ends the terminal.
    (void)submitUpstream_(std::move(*batch), highPriority);

    // Going from 1 to 0 credits sets the flag, so the next pass waits for credit.
    outOfCredit = sendSpace_.fetch_sub(1) - 1 <= 0;
    if (pendingFlush && sendQueue_.Len() == 0) std::exchange(pendingFlush, nullptr)();
  }
}

DeliverFunc MakeDirectDeliveryDeliverFunc(Context ctx, Channel<Container> queue) {
  return [ctx = std::move(ctx), queue = std::move(queue)](Container c) -> Error {
    if (queue.Send(ctx, std::move(c))) return ErrStopping();
    return Error();
  };
}

DeliverFunc MakeDirectDeliveryTryDeliverFunc(Context ctx, Channel<Container> queue) {
  return [ctx = std::move(ctx), queue = std::move(queue)](Container c) -> Error {
    // TrySend does not look at the context, so an ended one has to be caught first.
    if (ctx.Err()) return ErrStopping();
    if (!queue.TrySend(std::move(c))) return ErrQueueOverflow();
    return Error();
  };
}

uint32_t NeverWaitingQueueSize(uint32_t requested) {
  return std::max(requested, DefaultSize(FlowControlNone));
}

RecvFunc MakeDirectDeliveryRecvFunc(Channel<Container> queue) {
  return [queue = std::move(queue)] { return queue; };
}

}  // namespace privnet::terminal
