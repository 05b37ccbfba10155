// Tasks: named, reusable jobs of a module that the framework runs for it.
//
// A task is queued to run as soon as possible (normal or prioritized queue),
// scheduled for a point in time, repeated at an interval, and bounded by a
// maximum delay (default 60 s): a queued task also enters the schedule at
// now + maxDelay, marked overtime, so that it runs then even when the queues
// are busy. Times are shown on the wall clock, but a task falls due after
// its wait has passed on the monotonic clock: a time given to Schedule
// becomes a wait when it is given, and setting the wall clock later moves
// no task. The framework's handlers take prioritized tasks before normal
// ones, run due scheduled tasks, skip canceled tasks and tasks of modules
// that are not wanted, and run each job on its own thread with the task's
// context, counted for the module's stop.
//
// Lock order: a task's lock before the queues' lock or the schedule's lock;
// those two are never held together.
//
//   auto t = NewTask(module, "maintenance", [](const Context& ctx, Task& t) { ... });
//   t->Repeat(5min).MaxDelay(30s).Queue();
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/modules/modules.hpp"

namespace foundation::modules {

class Task;
class Scheduler;

// The job: receives the task's context and the task itself.
using TaskFn = std::function<errors::Error(const Context&, Task&)>;
// Points in time as shown and as given to Schedule (wall clock); the zero
// time is WallTime{}.
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
// The clock that waits are measured on: setting the wall clock moves no
// task.
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

inline constexpr Duration defaultMaxDelay = std::chrono::seconds(60);
inline constexpr Duration minRepeatDuration = std::chrono::seconds(60);
inline constexpr Duration maxExecutionWait = std::chrono::seconds(60);
inline constexpr Duration maxTimeslotWait = std::chrono::seconds(30);

class Task : public std::enable_shared_from_this<Task> {
 public:
  // Every operation takes the task's lock for its whole run and returns the
  // task, so that calls can be chained. A canceled task is never placed.

  // Appends the task to the normal queue (once) and wakes the queue handler.
  Task& Queue();
  // The same with the prioritized queue.
  Task& QueuePrioritized();
  // Puts the task at the front of the prioritized queue.
  Task& StartASAP();
  // Longest time a queued task may wait; 0 switches the limit off. Takes
  // effect at the next queueing.
  Task& MaxDelay(Duration maxDelay);
  // Schedules the task for t, that is after the wait from now until t; the
  // zero time removes it from every list.
  Task& Schedule(WallTime t);
  // Repeats the task every interval (at least 60 s) from now on; 0 ends
  // the repetition and leaves the task where it is.
  Task& Repeat(Duration interval);
  // Cancels the task and its context; it stays in any list it is in.
  Task& Cancel();

  const std::string& Name() const { return name_; }
  Module* GetModule() const { return module_; }

  // State, read under the task's lock (for tests and reports).
  bool Canceled() const;
  bool Executing() const;
  bool Overtime() const;
  // When the task is due, on the wall clock as it was when it was placed.
  WallTime ExecuteAt() const;
  Duration RepeatInterval() const;

  // Internal: use NewTask.
  Task(std::string name, Module* module, TaskFn fn, Scheduler* s, Context ctx,
       concurrency::CancelFunc cancel);

 private:
  friend class Scheduler;
  enum class From { kQueue, kSchedule };
  struct ScheduleEntry {
    std::shared_ptr<Task> task;
    SteadyTime due;  // the task's due_ when placed; guarded by the schedule's lock
  };
  using QueueList = std::list<std::shared_ptr<Task>>;
  using ScheduleList = std::list<ScheduleEntry>;

  bool isActiveLocked() const;
  bool prepForQueueingLocked();
  void queueLocked(bool prioritized);
  // Sets executeAt_ and due_ to now plus wait on either clock.
  void dueInLocked(Duration wait);
  void addToScheduleLocked(bool overtime);
  void removeFromQueuesLocked();
  // Takes the task out of the lists for a run; returns the signal that
  // closes when the job has ended, or none when nothing runs.
  std::optional<Signal> runWithLocking(From from);
  void executeWithLocking(Signal finished);
  // Ends a run (done, or dropped for want of a thread): places a repeating
  // task again and queues a rerun that was asked for meanwhile.
  void concludeRun();
  std::optional<Signal> runFailed(const errors::Error& err);

  const std::string name_;
  Module* const module_;
  const TaskFn fn_;
  Scheduler* const s_;

  mutable std::mutex lock_;
  bool canceled_ = false;   // guarded by lock_
  bool executing_ = false;  // guarded by lock_
  bool overtime_ = false;   // guarded by the schedule's lock while listed, else lock_
  // Set at creation and never replaced.
  const Context ctx_;
  const concurrency::CancelFunc cancelCtx_;
  WallTime executeAt_{};                                        // guarded by lock_
  SteadyTime due_{};  // executeAt_ on the monotonic clock; guarded by lock_
  Duration repeat_{0};                                          // guarded by lock_
  Duration maxDelay_{defaultMaxDelay};                          // guarded by lock_
  std::optional<QueueList::iterator> queueElement_;             // guarded by lock_
  std::optional<QueueList::iterator> prioritizedQueueElement_;  // guarded by lock_
  std::optional<ScheduleList::iterator> scheduleListElement_;   // guarded by lock_
  // Placed again while it ran: run once more when the job has ended.
  bool rerun_ = false, rerunPrioritized_ = false;  // guarded by lock_
};

// A new task of the module. On no module, or a module that is not online
// or starting, the error is logged and a canceled task is returned.
std::shared_ptr<Task> NewTask(Module* m, std::string name, TaskFn fn);

}  // namespace foundation::modules
