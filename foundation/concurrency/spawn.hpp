// Spawning detached activities.
//
// Framework activities (workers, hooks, reports, micro-tasks) block on one
// another, so each runs on its own thread; a fixed-size pool could deadlock.
// A process-wide counter tracks the activities still running, so that tests
// and shutdown code can wait until all of them have finished.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/concurrency/waitable.hpp"

namespace foundation::concurrency {

// Runs fn on a new detached thread, counted as running until fn returns.
// An exception escaping fn ends the process, as on any thread.
void Spawn(std::function<void()> fn);
// Number of spawned activities that have not returned yet.
std::int64_t RunningActivities();
// Blocks until no spawned activity runs or the deadline; true when none runs.
bool WaitActivitiesIdle(TimePoint deadline);

}  // namespace foundation::concurrency
