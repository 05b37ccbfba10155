// Micro-tasks: short pieces of work of a module that run at once (in the
// calling thread, or on a new one) after a clearance that keeps the number
// of micro-tasks running at the same time in check.
//
// High priority needs no clearance. Medium and low priority requests wait in
// their own clearance queue (100 per processor) for the framework's
// micro-task scheduler, at most their maximum delay d for room in the queue
// and then at most d for the clearance, so no caller waits longer than 2*d.
// Micro-tasks are counted for their module's stop; panics become error
// reports (task type "microtask") and the returned error "panic: <value>".
#pragma once

#include <functional>
#include <string>

#include "foundation/modules/modules.hpp"

namespace foundation::modules {

// Run forms: run fn in the calling thread with the module's context and
// return its error. A maximum delay of zero or less means 1 s (medium) or
// 3 s (low). On no module: the nil-module error is logged and ErrNoModule
// returned without running fn.
errors::Error RunHighPriorityMicroTask(Module* m, const std::string& name, const WorkerFn& fn);
errors::Error RunMicroTask(Module* m, const std::string& name, Duration maxDelay,
                           const WorkerFn& fn);
errors::Error RunLowPriorityMicroTask(Module* m, const std::string& name, Duration maxDelay,
                                      const WorkerFn& fn);

// Start forms: return at once; a new thread runs the run form and logs
// "<module>: microtask <name> failed: <error>" as a warning.
void StartHighPriorityMicroTask(Module* m, std::string name, WorkerFn fn);
void StartMicroTask(Module* m, std::string name, Duration maxDelay, WorkerFn fn);
void StartLowPriorityMicroTask(Module* m, std::string name, Duration maxDelay, WorkerFn fn);

// Signal forms: obtain a clearance (with exactly the given delay; zero or
// less means no wait once the request is queued) and return the done
// function, to be called when the work has ended; later calls do nothing.
// On no module the error is logged and an empty function returned.
using DoneFn = std::function<void()>;
DoneFn SignalHighPriorityMicroTask(Module* m);
DoneFn SignalMicroTask(Module* m, Duration maxDelay);
DoneFn SignalLowPriorityMicroTask(Module* m, Duration maxDelay);

}  // namespace foundation::modules
