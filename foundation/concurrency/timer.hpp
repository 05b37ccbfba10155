// Internal: one process-wide timer thread for context deadlines and tickers.
//
// Callbacks run on the timer thread, one at a time, outside the queue's lock;
// they must be short and must not block (close a signal, try-send a tick).
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/concurrency/waitable.hpp"

namespace foundation::concurrency::detail {

using TimerId = std::uint64_t;  // 0 is never a valid id

// Runs fn on the timer thread at (or soon after) when.
TimerId ScheduleAt(TimePoint when, std::function<void()> fn);
// Removes a pending timer; true when it had not started running. Safe with 0.
bool CancelTimer(TimerId id);

}  // namespace foundation::concurrency::detail
