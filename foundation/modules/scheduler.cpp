#include "foundation/modules/scheduler.hpp"

#include <algorithm>
#include <map>
#include <thread>

#include "foundation/concurrency/select.hpp"
#include "foundation/modules/internal.hpp"

namespace foundation::modules {

namespace {

size_t processors() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

constexpr size_t clearanceQueueBaseSize = 100;

}  // namespace

Scheduler::Scheduler(Framework& fw)
    : fw_(fw),
      clearanceQueueSize(processors() * clearanceQueueBaseSize),
      mediumPriorityClearance(clearanceQueueSize),
      lowPriorityClearance(clearanceQueueSize) {
  microTasksThreshhold.store(static_cast<int32_t>(std::max<size_t>(processors(), 4)));
}

Scheduler& Scheduler::Of(Framework& fw) {
  auto make = [](Framework& f) {
    // Lives as long as the framework: for the whole process.
    auto* s = new Scheduler(f);
    f.AddStartedHook([s] { s->StartHandlers(); });
    // Made after the first start: the hook above has run already (or runs
    // now); starting twice does nothing.
    if (f.InitialStartCompleted()) s->StartHandlers();
    return s;
  };
  if (&fw == &Default()) {
    static Scheduler* s = make(fw);
    return *s;
  }
  static std::mutex mu;
  static auto* all = new std::map<Framework*, Scheduler*>();
  std::lock_guard l(mu);
  Scheduler*& s = (*all)[&fw];
  if (s == nullptr) s = make(fw);
  return *s;
}

WallTime Scheduler::Now() const {
  {
    std::lock_guard l(clockMu_);
    if (now_) return now_();
  }
  return WallClock::now();
}

SteadyTime Scheduler::SteadyNow() const {
  {
    std::lock_guard l(clockMu_);
    if (steady_) return steady_();
    if (now_) {
      return SteadyTime(
          std::chrono::duration_cast<SteadyClock::duration>(now_().time_since_epoch()));
    }
  }
  return SteadyClock::now();
}

void Scheduler::SetClock(std::function<WallTime()> now) {
  std::lock_guard l(clockMu_);
  now_ = std::move(now);
  steady_ = nullptr;
}

void Scheduler::SetClocks(std::function<WallTime()> wall, std::function<SteadyTime()> steady) {
  std::lock_guard l(clockMu_);
  now_ = std::move(wall);
  steady_ = std::move(steady);
}

void Scheduler::Recalculate() { (void)recalculateNextScheduledTask.TrySend({}); }

std::vector<Task*> Scheduler::Queued() const {
  std::lock_guard l(queuesLock);
  std::vector<Task*> out;
  for (const auto& t : taskQueue) out.push_back(t.get());
  return out;
}

std::vector<Task*> Scheduler::Prioritized() const {
  std::lock_guard l(queuesLock);
  std::vector<Task*> out;
  for (const auto& t : prioritizedTaskQueue) out.push_back(t.get());
  return out;
}

std::vector<Task*> Scheduler::Scheduled() const {
  std::lock_guard l(scheduleLock);
  std::vector<Task*> out;
  for (const auto& e : taskSchedule) out.push_back(e.task.get());
  return out;
}

void Scheduler::StartHandlers() {
  // A handler without a thread is tried again at the framework's next start.
  auto start = [this](std::atomic<bool>& started, const char* what, void (Scheduler::*fn)()) {
    if (started.exchange(true)) return;
    if (errors::Error err = spawn([this, fn] { (this->*fn)(); })) {
      started.store(false);
      fw_.logf(LogLevel::Warning, "modules: cannot start the {}: {}", what, err.Message());
    }
  };
  start(microTaskSchedulerStarted, "micro-task scheduler", &Scheduler::microTaskScheduler);
  start(taskQueueHandlerStarted, "task queue handler", &Scheduler::taskQueueHandler);
  start(taskScheduleHandlerStarted, "task schedule handler", &Scheduler::taskScheduleHandler);
}

// ---- Task handlers ----------------------------------------------------------

void Scheduler::taskQueueHandler() {
  Signal shutdown = fw_.ShutdownStarted();
  for (;;) {
    std::optional<Tick> tick;
    auto woke = concurrency::Select(
        {concurrency::RecvCase(queueIsFilled, tick), concurrency::SignalCase(shutdown)});
    if (woke.index != 0) return;
    // Run until both queues are empty, prioritized tasks first.
    for (;;) {
      if (shutdown.IsClosed()) return;
      std::shared_ptr<Task> t;
      {
        std::lock_guard l(queuesLock);
        if (!prioritizedTaskQueue.empty()) {
          t = prioritizedTaskQueue.front();
        } else if (!taskQueue.empty()) {
          t = taskQueue.front();
        }
      }
      if (!t) break;
      // runWithLocking takes the task out of the queues in any case.
      std::optional<Signal> finished = t->runWithLocking(Task::From::kQueue);
      if (finished) {
        // One queued task at a time, unless it runs for very long.
        (void)concurrency::SelectFor(timing.maxExecutionWait, {concurrency::SignalCase(*finished),
                                                               concurrency::SignalCase(shutdown)});
      }
    }
  }
}

void Scheduler::taskScheduleHandler() {
  Signal shutdown = fw_.ShutdownStarted();
  for (;;) {
    if (shutdown.IsClosed()) return;
    std::shared_ptr<Task> first;
    SteadyTime at;
    {
      std::lock_guard l(scheduleLock);
      if (!taskSchedule.empty()) {
        first = taskSchedule.front().task;
        at = taskSchedule.front().due;
      }
    }
    std::optional<Tick> tick;
    if (!first) {
      (void)concurrency::Select({concurrency::RecvCase(recalculateNextScheduledTask, tick),
                                 concurrency::SignalCase(shutdown)});
      continue;
    }
    if (const SteadyTime now = SteadyNow(); at > now) {
      (void)concurrency::SelectFor(std::chrono::duration_cast<Duration>(at - now),
                                   {concurrency::RecvCase(recalculateNextScheduledTask, tick),
                                    concurrency::SignalCase(shutdown)});
      continue;
    }
    // Due. The run takes the entry out of the schedule (or finds it was
    // changed meanwhile, which changed the front), so this never spins.
    (void)first->runWithLocking(Task::From::kSchedule);
  }
}

void Scheduler::waitForTimeslot() {
  std::optional<Tick> tick;
  (void)concurrency::SelectFor(
      timing.maxTimeslotWait,
      {concurrency::RecvCase(taskTimeslot, tick), concurrency::SignalCase(fw_.ShutdownStarted())});
}

// ---- Micro-task scheduler ---------------------------------------------------

void Scheduler::grant(const Signal& s) {
  // Counted here, also when the waiter has given up waiting and runs already.
  microTasks.fetch_add(1);
  s.Close();
}

void Scheduler::microTaskScheduler() {
  Signal shutdown = fw_.ShutdownStarted();
  // A request taken while the limit was reached meanwhile; it is cleared
  // once there is room, after any medium-priority request waiting then.
  std::optional<Signal> pending;
  for (;;) {
    std::optional<Signal> medium, low;
    if (shutdown.IsClosed()) {
      // Nothing is limited any more, but every request is still counted.
      if (pending) grant(*pending);
      pending.reset();
      auto s = concurrency::Select({concurrency::RecvCase(mediumPriorityClearance, medium),
                                    concurrency::RecvCase(lowPriorityClearance, low)});
      if (s.index == 0 && medium) grant(*medium);
      if (s.index == 1 && low) grant(*low);
      continue;
    }
    if (microTasks.load() >= microTasksThreshhold.load()) {
      std::optional<Tick> tick;
      (void)concurrency::Select(
          {concurrency::RecvCase(microTaskFinished, tick), concurrency::SignalCase(shutdown)});
      continue;
    }
    if (auto r = mediumPriorityClearance.TryReceive(); r.item) {
      grant(*r.item);
      continue;
    }
    if (pending) {
      grant(*pending);
      pending.reset();
      continue;
    }
    auto s = concurrency::Select({concurrency::RecvCase(mediumPriorityClearance, medium),
                                  concurrency::RecvCase(lowPriorityClearance, low),
                                  concurrency::SendCase(taskTimeslot, Tick{}),
                                  concurrency::SignalCase(shutdown)});
    // Checked against the limit again before it is cleared.
    if (s.index == 0 && medium) pending = std::move(medium);
    if (s.index == 1 && low) pending = std::move(low);
  }
}

}  // namespace foundation::modules
