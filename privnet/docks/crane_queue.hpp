// LoadingQueue: the crane's two bounded queues of terminal messages on their
// way to the loader ("important" ones are always taken first), with the
// loader's flush request.
//
// Both queues share one lock so that the loader takes a whole shipment's
// worth of messages in one go. Submitters waiting on a full queue are woken
// once it has drained to half, not for every message taken: each wake-up
// is a system call on the loader's thread, the crane's busiest one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/container/container.hpp"

namespace privnet::docks {

class LoadingQueue {
 public:
  // Room for capacity messages in each of the two queues.
  explicit LoadingQueue(size_t capacity) : capacity_(capacity) {}

  // Queues c, waiting while its queue is full. False (c dropped) once the
  // queue is closed or when also (if given) has ended first.
  bool Push(foundation::container::Container c, bool important,
            const foundation::concurrency::Context* also = nullptr);
  // As Push, without waiting: false when full or closed.
  bool TryPush(foundation::container::Container c, bool important);

  enum class Got { kMessages, kFlush, kTimeout, kClosed, kEmpty };
  struct Taken {
    Got got = Got::kClosed;
    std::vector<foundation::container::Container> msgs;
    std::optional<foundation::concurrency::Signal> flush;  // with kFlush
  };
  // The loader's side. Waits (until `until`, if set) for a message, a
  // flush request or the close. Then moves queued messages out, important
  // ones first, until they hold at least maxBytes; a flush request takes
  // everything queued.
  Taken Take(size_t maxBytes, std::optional<foundation::concurrency::TimePoint> until);
  // As Take, without waiting: kEmpty when there is nothing to take.
  Taken TryTake(size_t maxBytes);

  // Asks the loader to send everything queued and close done afterwards;
  // false when a flush is pending already or the queue is closed.
  bool RequestFlush(foundation::concurrency::Signal done);
  // Ends waiting on both sides; later pushes fail. Queued messages stay
  // for a flush.
  void Close();
  // Wakes waiting submitters, so they look at their contexts again.
  void WakeSubmitters();

 private:
  Taken take(size_t maxBytes, std::optional<foundation::concurrency::TimePoint> until, bool wait);
  // REQUIRES mu_; moves messages out until maxBytes.
  void takeLocked(size_t maxBytes, std::vector<foundation::container::Container>& out);
  // REQUIRES mu_; whether waiting submitters should be woken now.
  bool roomForWaitersLocked() const;

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable loaderCv_;  // a message, flush or close
  std::condition_variable roomCv_;    // room in a queue, or close
  std::deque<foundation::container::Container> important_;  // guarded by mu_
  std::deque<foundation::container::Container> regular_;    // guarded by mu_
  std::optional<foundation::concurrency::Signal> flush_;    // guarded by mu_
  bool closed_ = false;                                     // guarded by mu_
  bool loaderWaiting_ = false;                              // guarded by mu_
  int importantWaiting_ = 0;                                // guarded by mu_
  int regularWaiting_ = 0;                                  // guarded by mu_
};

// Unloading: the unbuffered hand-over of received shipments from the
// unloader to the handler (or the start handshake). Give returns once a
// taker has taken everything given. The unloader gives, in one go, the
// shipments its last read of the ship completed (they are read already), so
// the handler takes them one by one without waking the unloader for each.
// Waking is done after letting go of the lock, so the woken thread does not
// block again on it.
class Unloading {
 public:
  // Waits until takers have taken all items, in order. False once closed
  // (items not taken yet are dropped).
  bool Give(std::vector<foundation::container::Container> items);
  bool Give(foundation::container::Container c);
  // Waits for an item until `until` (if set). None when closed or timed
  // out; timedOut tells which.
  std::optional<foundation::container::Container> Take(
      std::optional<foundation::concurrency::TimePoint> until, bool* timedOut = nullptr);
  // Ends waiting on both sides; items not taken yet are dropped.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable takerCv_;
  std::condition_variable giverCv_;
  std::deque<foundation::container::Container> items_;  // guarded by mu_
  uint64_t given_ = 0;                                   // guarded by mu_
  uint64_t taken_ = 0;                                   // guarded by mu_
  int takersWaiting_ = 0;                                // guarded by mu_
  bool closed_ = false;                                  // guarded by mu_
};

}  // namespace privnet::docks
