// Internal: one process-wide timer thread for context deadlines and tickers.
//
// Callbacks run on the timer thread, one at a time, outside the queue's lock;
// they must be short and must not block (close a signal, try-send a tick).
//
// The thread starts with the first schedule. When it cannot be created, the
// failure goes to standard error (once until a start succeeds), the timers
// stay queued, and every later schedule tries again; queued timers fire as
// soon as the thread runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/concurrency/waitable.hpp"

namespace foundation::concurrency::detail {

using TimerId = std::uint64_t;  // 0 is never a valid id

// Runs fn on the timer thread at (or soon after) when.
TimerId ScheduleAt(TimePoint when, std::function<void()> fn);
// Removes a pending timer; true when it had not started running. Safe with 0.
bool CancelTimer(TimerId id);

// A timer queue with a thread of its own; the process-wide one is never
// destroyed. Tests make their own to see a queue start from scratch.
class TimerQueue {
 public:
  TimerQueue();
  // Ends the thread; pending timers never run. A callback already running
  // finishes on the thread.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  TimerId Schedule(TimePoint when, std::function<void()> fn);
  bool Cancel(TimerId id);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace foundation::concurrency::detail
