// Spawning detached activities.
//
// Framework activities (workers, hooks, reports, micro-tasks) block on one
// another, so each runs on its own thread; a fixed-size pool could deadlock.
// A process-wide counter tracks the activities still running, so that tests
// and shutdown code can wait until all of them have finished.
//
// Creating a thread can fail (task or memory limits). That never ends the
// process: TrySpawn hands the failure to its caller.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "foundation/concurrency/waitable.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::concurrency {

// Runs fn on a new detached thread, counted as running until fn returns.
// When no thread can be created, fn is destroyed unrun, nothing stays
// counted, and the error reads "failed to start thread: <reason>".
// An exception escaping fn ends the process, as on any thread.
Error TrySpawn(std::function<void()> fn);
// Spawn is TrySpawn for callers that have no way to report a failure: it
// tries again for a short while (threads end and free their slots), then
// writes the failure to standard error and drops fn unrun.
void Spawn(std::function<void()> fn);
// Number of spawned activities that have not returned yet.
std::int64_t RunningActivities();
// Blocks until no spawned activity runs or the deadline; true when none runs.
bool WaitActivitiesIdle(TimePoint deadline);

// StartThread starts an owned (joinable) thread into *t; on failure *t is
// left untouched and the error says why. Never throws.
Error StartThread(std::thread* t, std::function<void()> fn);

// StartDetachedThread runs fn on a thread that nobody joins, created
// detached. Detaching a running thread afterwards (std::thread::detach) races
// with its exit: the C library reads the thread's control block after
// marking it detached, and a thread that exits meanwhile may already have
// freed it, with its stack. On failure fn is destroyed unrun and the error
// says why. Never throws.
Error StartDetachedThread(std::function<void()> fn);

// Tests: while set, every thread creation through this file fails with
// EAGAIN, as under an exhausted task limit.
void SetFailThreadCreationForTesting(bool fail);

}  // namespace foundation::concurrency
