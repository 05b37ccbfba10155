// The task queues, the schedule and the micro-task clearance queues of one
// framework, with the handlers that serve them: the task queue handler, the
// schedule handler and the micro-task scheduler. They start once, after the
// framework's first start of all modules, and end (the micro-task scheduler
// keeps granting clearances) when its shutdown begins.
//
// Micro-task policy: while fewer micro-tasks run than the threshold
// (processors, at least 4), the scheduler clears waiting medium-priority
// requests first, then low-priority ones, and hands task time slots out in
// between; at the threshold it waits until a micro-task ends. After the
// shutdown has begun it clears every request at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "foundation/concurrency/channel.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/tasks.hpp"

namespace foundation::modules {

// Durations of the handlers and micro-tasks; tests shorten them.
struct SchedulerTiming {
  Duration maxExecutionWait = modules::maxExecutionWait;
  Duration maxTimeslotWait = modules::maxTimeslotWait;
  Duration defaultMediumPriorityMaxDelay = std::chrono::seconds(1);
  Duration defaultLowPriorityMaxDelay = std::chrono::seconds(3);
};

class Scheduler {
 public:
  // The scheduler of fw, made on first use; it lives as long as the process.
  static Scheduler& Of(Framework& fw);

  Framework& GetFramework() const { return fw_; }
  // The wall clock's time: shown, and taken by Schedule.
  WallTime Now() const;
  // The monotonic clock's time, which waits are measured on.
  SteadyTime SteadyNow() const;

  // Starts the handlers and the micro-task scheduler, each once.
  void StartHandlers();

  // Settings; change them before anything is queued.
  SchedulerTiming timing;
  // Test clocks. SetClocks sets the wall clock (which may jump) and the
  // monotonic one apart; SetClock makes one clock, which then must only move
  // forward, serve as both.
  void SetClock(std::function<WallTime()> now);
  void SetClocks(std::function<WallTime()> wall, std::function<SteadyTime()> steady);
  // Wakes the schedule handler (after moving a test clock).
  void Recalculate();

  // Snapshots of the lists, front first.
  std::vector<Task*> Queued() const;
  std::vector<Task*> Prioritized() const;
  std::vector<Task*> Scheduled() const;

  // Micro-task counters.
  int32_t MicroTasks() const { return microTasks.load(); }
  int32_t MicroTasksThreshold() const { return microTasksThreshhold.load(); }
  size_t ClearanceQueueSize() const { return clearanceQueueSize; }
  // Requests waiting in the clearance queues.
  size_t MediumWaiting() const { return mediumPriorityClearance.Len(); }
  size_t LowWaiting() const { return lowPriorityClearance.Len(); }

 private:
  friend class Task;
  friend struct MicroTaskAccess;
  struct Tick {};

  explicit Scheduler(Framework& fw);
  void taskQueueHandler();
  void taskScheduleHandler();
  void microTaskScheduler();
  // Waits for a slot from the micro-task scheduler, at most maxTimeslotWait.
  void waitForTimeslot();
  void grant(const Signal& s);

  Framework& fw_;
  mutable std::mutex clockMu_;
  std::function<WallTime()> now_;        // guarded by clockMu_
  std::function<SteadyTime()> steady_;  // guarded by clockMu_

  // Tasks.
  mutable std::mutex queuesLock;
  Task::QueueList taskQueue;             // guarded by queuesLock
  Task::QueueList prioritizedTaskQueue;  // guarded by queuesLock
  mutable std::mutex scheduleLock;
  Task::ScheduleList taskSchedule;  // guarded by scheduleLock; ascending due time
  concurrency::Channel<Tick> queueIsFilled{1};
  concurrency::Channel<Tick> recalculateNextScheduledTask{1};
  concurrency::Channel<Tick> taskTimeslot{0};
  std::atomic<bool> taskQueueHandlerStarted{false}, taskScheduleHandlerStarted{false};

  // Micro-tasks.
  std::atomic<int32_t> microTasks{0};
  std::atomic<int32_t> microTasksThreshhold{0};
  concurrency::Channel<Tick> microTaskFinished{1};
  const size_t clearanceQueueSize;
  concurrency::Channel<Signal> mediumPriorityClearance, lowPriorityClearance;
  std::atomic<bool> microTaskSchedulerStarted{false};
};

}  // namespace foundation::modules
