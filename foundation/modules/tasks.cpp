#include "foundation/modules/tasks.hpp"

#include <fmt/format.h>

#include "foundation/concurrency/select.hpp"
#include "foundation/modules/activity.hpp"
#include "foundation/modules/internal.hpp"
#include "foundation/modules/scheduler.hpp"

namespace foundation::modules {

namespace {

// The module of tasks made without one; never started.
Module* placeholderModule() {
  static Module* m = Framework::New()->Register("[NONE]", nullptr, nullptr, nullptr);
  return m;
}

std::shared_ptr<Task> newCanceledTask(Module* m, std::string name, TaskFn fn) {
  auto [ctx, cancel] = concurrency::WithCancel(m->Ctx());
  auto t = std::make_shared<Task>(std::move(name), m, std::move(fn),
                                  &Scheduler::Of(m->GetFramework()), ctx, cancel);
  t->Cancel();
  return t;
}

// t + d, held at the clock's ends instead of overflowing.
template <class TimePoint>
TimePoint addSaturated(TimePoint t, Duration d) {
  using D = typename TimePoint::duration;
  typename D::rep out;
  if (__builtin_add_overflow(t.time_since_epoch().count(), std::chrono::duration_cast<D>(d).count(),
                             &out)) {
    return d.count() > 0 ? TimePoint::max() : TimePoint::min();
  }
  return TimePoint(D(out));
}

// The wait from now until t (negative when t has passed), held at the
// duration's ends.
Duration waitUntil(WallTime t, WallTime now) {
  WallClock::rep out;
  if (__builtin_sub_overflow(t.time_since_epoch().count(), now.time_since_epoch().count(), &out)) {
    return t > now ? Duration::max() : Duration::min();
  }
  return std::chrono::duration_cast<Duration>(WallClock::duration(out));
}

}  // namespace

std::shared_ptr<Task> NewTask(Module* m, std::string name, TaskFn fn) {
  if (m == nullptr) {
    Default().logf(LogLevel::Error, "modules: cannot create task \"{}\" with nil module", name);
    return newCanceledTask(placeholderModule(), std::move(name), std::move(fn));
  }
  // The context first: a stop between the two reads leaves the task with a
  // cancelled context, as if it had been made just before the stop.
  Context moduleCtx = m->Ctx();
  if (!m->OnlineSoon()) {
    m->GetFramework().log(LogLevel::Error,
                          "modules: tasks should only be started when the module is online or "
                          "starting");
    return newCanceledTask(m, std::move(name), std::move(fn));
  }
  auto [ctx, cancel] = concurrency::WithCancel(moduleCtx);
  return std::make_shared<Task>(std::move(name), m, std::move(fn),
                                &Scheduler::Of(m->GetFramework()), ctx, cancel);
}

Task::Task(std::string name, Module* module, TaskFn fn, Scheduler* s, Context ctx,
           concurrency::CancelFunc cancel)
    : name_(std::move(name)),
      module_(module),
      fn_(std::move(fn)),
      s_(s),
      ctx_(std::move(ctx)),
      cancelCtx_(std::move(cancel)) {}

bool Task::isActiveLocked() const { return !canceled_ && module_->OnlineSoon(); }

bool Task::prepForQueueingLocked() {
  if (!isActiveLocked()) return false;
  if (maxDelay_ != Duration::zero()) {
    dueInLocked(maxDelay_);
    addToScheduleLocked(true);
  }
  return true;
}

void Task::queueLocked(bool prioritized) {
  if (!prepForQueueingLocked()) return;
  auto& element = prioritized ? prioritizedQueueElement_ : queueElement_;
  if (!element) {
    std::lock_guard l(s_->queuesLock);
    auto& list = prioritized ? s_->prioritizedTaskQueue : s_->taskQueue;
    element = list.insert(list.end(), shared_from_this());
  }
  (void)s_->queueIsFilled.TrySend({});
}

Task& Task::Queue() {
  std::lock_guard l(lock_);
  queueLocked(false);
  return *this;
}

Task& Task::QueuePrioritized() {
  std::lock_guard l(lock_);
  queueLocked(true);
  return *this;
}

Task& Task::StartASAP() {
  std::lock_guard l(lock_);
  if (!prepForQueueingLocked()) return *this;
  {
    std::lock_guard q(s_->queuesLock);
    auto& list = s_->prioritizedTaskQueue;
    if (prioritizedQueueElement_) {
      list.splice(list.begin(), list, *prioritizedQueueElement_);
    } else {
      prioritizedQueueElement_ = list.insert(list.begin(), shared_from_this());
    }
  }
  (void)s_->queueIsFilled.TrySend({});
  return *this;
}

Task& Task::MaxDelay(Duration maxDelay) {
  std::lock_guard l(lock_);
  maxDelay_ = maxDelay;
  return *this;
}

Task& Task::Schedule(WallTime t) {
  std::lock_guard l(lock_);
  if (t == WallTime{}) {
    executeAt_ = t;
    removeFromQueuesLocked();
  } else {
    // The time becomes a wait now; what the wall clock does later no longer
    // matters.
    dueInLocked(waitUntil(t, s_->Now()));
    executeAt_ = t;
    addToScheduleLocked(false);
  }
  return *this;
}

Task& Task::Repeat(Duration interval) {
  std::lock_guard l(lock_);
  if (interval == Duration::zero()) {
    repeat_ = Duration::zero();
    return *this;
  }
  if (interval < minRepeatDuration) interval = minRepeatDuration;
  repeat_ = interval;
  dueInLocked(interval);
  addToScheduleLocked(false);
  return *this;
}

Task& Task::Cancel() {
  std::lock_guard l(lock_);
  canceled_ = true;
  cancelCtx_();
  return *this;
}

bool Task::Canceled() const {
  std::lock_guard l(lock_);
  return canceled_;
}

bool Task::Executing() const {
  std::lock_guard l(lock_);
  return executing_;
}

bool Task::Overtime() const {
  std::lock_guard l(lock_);
  std::lock_guard s(s_->scheduleLock);
  return overtime_;
}

WallTime Task::ExecuteAt() const {
  std::lock_guard l(lock_);
  return executeAt_;
}

Duration Task::RepeatInterval() const {
  std::lock_guard l(lock_);
  return repeat_;
}

void Task::dueInLocked(Duration wait) {
  executeAt_ = addSaturated(s_->Now(), wait);
  due_ = addSaturated(s_->SteadyNow(), wait);
}

void Task::addToScheduleLocked(bool overtime) {
  if (!isActiveLocked()) return;
  std::lock_guard l(s_->scheduleLock);
  if (overtime) overtime_ = true;
  auto& list = s_->taskSchedule;
  // Before the first other task that is due strictly later: equal times
  // keep their order and a newly placed task goes behind them.
  auto pos = list.begin();
  for (; pos != list.end(); ++pos) {
    if (pos->task.get() != this && pos->due > due_) break;
  }
  if (scheduleListElement_) {
    auto it = *scheduleListElement_;
    it->due = due_;
    if (it != pos) list.splice(pos, list, it);
  } else {
    scheduleListElement_ = list.insert(pos, ScheduleEntry{shared_from_this(), due_});
  }
  (void)s_->recalculateNextScheduledTask.TrySend({});
}

void Task::removeFromQueuesLocked() {
  if (queueElement_ || prioritizedQueueElement_) {
    std::lock_guard l(s_->queuesLock);
    if (queueElement_) {
      s_->taskQueue.erase(*queueElement_);
      queueElement_.reset();
    }
    if (prioritizedQueueElement_) {
      s_->prioritizedTaskQueue.erase(*prioritizedQueueElement_);
      prioritizedQueueElement_.reset();
    }
  }
  if (scheduleListElement_) {
    std::lock_guard l(s_->scheduleLock);
    s_->taskSchedule.erase(*scheduleListElement_);
    overtime_ = false;
    scheduleListElement_.reset();
  }
}

std::optional<Signal> Task::runWithLocking(From from) {
  // Keeps the task alive after its list entries are gone.
  std::shared_ptr<Task> self = shared_from_this();
  {
    std::lock_guard l(lock_);
    // The handler looked at the lists without this lock; make sure the
    // entry it found still asks for a run now.
    if (from == From::kQueue && !queueElement_ && !prioritizedQueueElement_) return std::nullopt;
    if (from == From::kSchedule) {
      if (!scheduleListElement_) return std::nullopt;
      std::lock_guard s(s_->scheduleLock);
      if ((*scheduleListElement_)->due > s_->SteadyNow()) return std::nullopt;
    }
    bool prioritized = prioritizedQueueElement_.has_value();
    removeFromQueuesLocked();
    if (executing_) {
      // Placed again while running: run once more afterwards (a repeating
      // task is placed again by its repetition anyway).
      if (from == From::kQueue || repeat_ == Duration::zero()) {
        rerun_ = true;
        rerunPrioritized_ = rerunPrioritized_ || prioritized;
      }
      return std::nullopt;
    }
    if (!isActiveLocked() || ctx_.Err()) return std::nullopt;
    executing_ = true;
  }

  s_->waitForTimeslot();

  if (!module_->OnlineSoon()) {
    std::lock_guard l(lock_);
    executing_ = false;
    return std::nullopt;
  }
  // Counted from here, so that a stop beginning now waits for the job.
  module_->addTask();
  if (module_->Online()) {
    Signal finished;
    if (errors::Error err = spawn([self, finished] { self->executeWithLocking(finished); }))
      return runFailed(err);
    return finished;
  }
  // A starting module's task waits on its own thread until the module is
  // online, so that the handlers go on with the tasks of other modules. A
  // module whose start failed stays starting until it is stopped; the wait
  // ends then, with the task's context.
  errors::Error err = spawn([self] {
    auto sel = concurrency::Select({concurrency::SignalCase(self->module_->StartCompleted()),
                                    concurrency::DoneCase(self->ctx_),
                                    concurrency::SignalCase(self->s_->fw_.ShutdownStarted())});
    if (sel.index == 0 && !self->ctx_.Err()) {
      self->executeWithLocking(Signal());
      return;
    }
    {
      std::lock_guard l(self->lock_);
      self->executing_ = false;
      self->rerun_ = false;
      self->rerunPrioritized_ = false;
    }
    self->module_->concludeTask();
  });
  if (err) return runFailed(err);
  return std::nullopt;
}

std::optional<Signal> Task::runFailed(const errors::Error& err) {
  concludeRun();
  module_->GetFramework().logf(LogLevel::Warning, "{}: task {} cannot run: {}", module_->Name(),
                               name_, err.Message());
  return std::nullopt;
}

void Task::executeWithLocking(Signal finished) {
  errors::Error err;
  {
    ActivityScope activity(module_->Name(), "task", name_);
    try {
      err = fn_(ctx_, *this);
    } catch (...) {
      ModuleErrorPtr report = module_->NewPanicError(name_, "task", std::current_exception());
      report->Report();
      err = report->AsError();
    }
  }
  if (err) {
    module_->GetFramework().logf(LogLevel::Warning, "{}: task {} failed: {}", module_->Name(),
                                 name_, err.Message());
  }
  concludeRun();
  finished.Close();
}

void Task::concludeRun() {
  module_->concludeTask();
  {
    std::lock_guard l(lock_);
    executing_ = false;
    if (isActiveLocked() && repeat_ != Duration::zero()) {
      dueInLocked(repeat_);
      addToScheduleLocked(false);
    }
    if (rerun_) {
      rerun_ = false;
      bool prioritized = rerunPrioritized_;
      rerunPrioritized_ = false;
      queueLocked(prioritized);
    }
  }
}

}  // namespace foundation::modules
