// Flow control between a terminal and the layer below it.
//
// The duplex flow queue keeps a terminal from sending more batches than its
// peer can queue. Credit counts whole batches. Each side starts with the
// queue size as credit (both ends take the size from the same init
// message) and every unit it sends carries the receive space it can newly
// announce:
//
//   space  varint of a 32-bit value: further batches the sender of this
//          unit can now receive; 0 when there is nothing new to report
//   batch  the rest, possibly empty (empty: a pure space report)
//
// One free slot is always held back, so a new queue reports space only
// after its handler has taken two batches. Separate space reports go out
// when the announced space falls below three quarters of the queue.
//
// With FlowControlNone the terminal uses direct delivery instead: batches go
// to the upstream unchanged and received ones are queued for the handler.
//
// Both queues have room for the queue size (up to MaxQueueSize) and grow as
// batches arrive; nothing is allocated up front.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/container/container.hpp"
#include "foundation/modules/modules.hpp"
#include "privnet/terminal/errors.hpp"

namespace privnet::terminal {

// Item of a signal queue.
struct Unit {};

using Container = foundation::container::Container;
using Context = foundation::concurrency::Context;
template <class T>
using Channel = foundation::concurrency::Channel<T>;

// Hands one unit to the layer below, with its priority.
using UpstreamFunc = std::function<Error(Container, bool highPriority)>;

// Longest wait for the micro-task scheduler's clearance of a
// normal-priority batch.
inline constexpr std::chrono::microseconds DefaultMediumPriorityMaxDelay{100};

// What a terminal needs of its flow control.
class FlowControl {
 public:
  virtual ~FlowControl() = default;
  // Takes one unit received from the peer. Called by the thread of the
  // layer below.
  virtual Error Deliver(Container c) = 0;
  // Returns once everything queued before the call was handed upstream, or
  // the context ended.
  virtual void Flush() = 0;
  // Becomes receivable once a batch may be handed over to Send.
  virtual Channel<Unit> ReadyToSend() = 0;
  // The queue of received batches; called by the handler before each wait.
  virtual Channel<Container> Receive() = 0;
  virtual size_t RecvQueueLen() const = 0;
  virtual size_t SendQueueLen() const = 0;
  // Queues a batch for sending; ErrStopping when the context ends first.
  virtual Error Send(Container c, bool highPriority) = 0;
  // Starts the worker "<terminalName> flow queue" in module m.
  virtual void StartWorkers(foundation::modules::Module* m, const std::string& terminalName) = 0;
};

class DuplexFlowQueue final : public FlowControl,
                              public std::enable_shared_from_this<DuplexFlowQueue> {
 public:
  // Use NewDuplexFlowQueue.
  DuplexFlowQueue(Context ctx, uint32_t queueSize, UpstreamFunc submitUpstream);

  // Reads the space field and queues the batch behind it without waiting.
  // Errors: ErrMalformedData (no space field), ErrQueueOverflow (the peer
  // sent more batches than it had credit for; the batch is lost).
  Error Deliver(Container c) override;
  void Flush() override;
  Channel<Unit> ReadyToSend() override;
  Channel<Container> Receive() override;
  size_t RecvQueueLen() const override { return recvQueue_.Len(); }
  size_t SendQueueLen() const override { return sendQueue_.Len(); }
  // Waits while the send queue is full. After a high-priority batch, it
  // and every batch queued before it leave as high priority.
  Error Send(Container c, bool highPriority) override;
  void StartWorkers(foundation::modules::Module* m, const std::string& terminalName) override;

  // "sq=<send queue> rq=<receive queue> sends=<credit> reps=<announced space>"
  std::string FlowStats() const;

  // The worker: hands queued batches upstream while there is credit,
  // answers flush requests and sends forced space reports. Micro-tasks are
  // accounted to m. Returns when the queue's context or ctx ends.
  foundation::Error FlowHandler(foundation::modules::Module* m, const Context& ctx);

 private:
  int32_t reportableRecvSpace();
  void sendSpaceReport();
  void addCredit(uint32_t space);
  void forceReportIfLow();

  const Context ctx_;
  const UpstreamFunc submitUpstream_;
  const Channel<Container> sendQueue_;
  const Channel<Container> recvQueue_;
  // Announced space below this asks for a report: 3/4 of the queue size.
  const int32_t lowSpaceMark_;

  std::atomic<int32_t> prioMsgs_{0};    // next batches that still leave as high priority
  std::atomic<int32_t> sendSpace_;      // credit: batches the peer can still accept
  std::atomic<int32_t> reportedSpace_;  // space announced to the peer and not used up
  std::mutex spaceReportLock_;          // makes computing and announcing space one step

  const Channel<Unit> readyToSend_{0};       // offered by the worker while it has credit
  const Channel<Unit> wakeSender_{1};        // credit arrived
  const Channel<Unit> forceSpaceReport_{1};  // asks the worker for a report without data
  const Channel<std::function<void()>> flush_{0};
};

// REQUIRES: 1 <= queueSize <= MaxQueueSize.
std::shared_ptr<DuplexFlowQueue> NewDuplexFlowQueue(Context ctx, uint32_t queueSize,
                                                    UpstreamFunc submitUpstream);

// Direct delivery (FlowControlNone).
using DeliverFunc = std::function<Error(Container)>;
using RecvFunc = std::function<Channel<Container>()>;

// A deliver function that queues each received container, waiting while
// the queue is full; ErrStopping when ctx ends first.
DeliverFunc MakeDirectDeliveryDeliverFunc(Context ctx, Channel<Container> queue);
// A deliver function that never waits, for a caller that serves others
// too (a crane's handler): ErrQueueOverflow when the queue is full (the
// container is lost and the caller ends the receiver), ErrStopping once
// ctx ended.
DeliverFunc MakeDirectDeliveryTryDeliverFunc(Context ctx, Channel<Container> queue);
// The capacity of a never-waiting direct delivery queue for a requested
// size: at least the default size of direct delivery (10000). Without flow
// control no credit is announced, so the size is the receiver's own: a
// small one would end an honest peer's burst that the reader is about to
// take, where a waiting queue would only have held the sender back.
uint32_t NeverWaitingQueueSize(uint32_t requested);
// A function that returns the queue.
RecvFunc MakeDirectDeliveryRecvFunc(Channel<Container> queue);

}  // namespace privnet::terminal
