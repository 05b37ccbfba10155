/*
 * These tests check how tasks are placed in the queues and the schedule, and how the handlers then
 * run them. The placing tests use a framework that is not started, so entries stay where they are
 * put and whole lists can be compared. The running tests start it and steer the jobs with signals:
 * a job closes one to show it has begun and waits on another until the test lets it end. Time
 * comes mostly from a fake clock that moves by explicit steps. What another thread does is awaited
 * with a limit, while the absence of a run is checked after a short pause.
 */
#include "foundation/modules/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/modules/scheduler.hpp"
#include "foundation/modules/testutil_test.hpp"

namespace foundation::modules {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Host;

// A wall clock that moves only when told to; moving it wakes the schedule
// handler.
struct FakeClock {
  WallTime base = WallClock::from_time_t(1767261600);  // 2026-01-01 10:00 UTC
  // Atomic because the framework's threads read the clock while the test moves it.
  std::atomic<int64_t> offsetNs{0};
  WallTime Now() const { return base + std::chrono::nanoseconds(offsetNs.load()); }
  // The offset changes before the wake-up, so that the woken handler already reads the new time.
  // In the other order it could find nothing due and go back to waiting.
  void Advance(Scheduler& s, Duration d) {
    offsetNs.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    s.Recalculate();
  }
};

// A framework with one module "m" and a fake clock. Started: the handlers
// run; not started: the lists keep what is placed (the module counts as
// wanted while management is off).
struct Rig {
  // The host comes first because the module and the scheduler reference are taken from its
  // framework; it is also destroyed after them.
  Host h;
  Module* m = h.fw->Register("m", nullptr, nullptr, nullptr);
  Scheduler& s = Scheduler::Of(*h.fw);
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

  explicit Rig(bool start) {
    // The function holds its own share of the clock, so the clock lives as long as the scheduler
    // can call it. It is set before the start so that the handlers do not begin on real time.
    s.SetClock([c = clock] { return c->Now(); });
    if (start) {
      // Start returns an error value that tests true on failure, so false here means success.
      EXPECT_FALSE(h.fw->Start());
    }
  }
  // The rig is declared first in a test, so this shutdown runs after the test's later locals are
  // gone. A job that may still be running then must own what it uses instead of referring to those
  // locals.
  ~Rig() { (void)h.fw->Shutdown(); }
  std::shared_ptr<Task> task(const std::string& name, TaskFn fn = nullptr) {
    if (!fn) fn = [](const Context&, Task&) { return errors::Error(); };
    return NewTask(m, name, std::move(fn));
  }
};

// Raw pointers in the given order, to compare a scheduler list by identity and position at once.
std::vector<Task*> v(std::initializer_list<std::shared_ptr<Task>> ts) {
  std::vector<Task*> out;
  for (const auto& t : ts) out.push_back(t.get());
  return out;
}

// Records the order in which jobs ran.
struct Order {
  std::mutex mu;
  std::vector<std::string> ran;
  // The job keeps a pointer to this object, so a test must see its jobs finished before the object
  // goes out of scope.
  TaskFn Job(const std::string& name) {
    return [this, name](const Context&, Task&) {
      std::lock_guard l(mu);
      ran.push_back(name);
      return errors::Error();
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard l(mu);
    return ran;
  }
};

// ---- Placing tasks ------------------------------------------------------------

TEST(Tasks, QueueTwiceAndMaxDelay) {
  Rig r(false);
  auto a = r.task("a");
  a->Queue().Queue();
  // The second Queue finds the entry of the first and adds none; the one schedule entry comes from
  // the default maximum delay of 60 s.
  EXPECT_EQ(r.s.Queued(), v({a}));
  EXPECT_EQ(r.s.Scheduled(), v({a}));
  EXPECT_TRUE(a->Overtime());
  EXPECT_EQ(a->ExecuteAt(), r.clock->Now() + 60s);

  auto b = r.task("b");
  b->MaxDelay(0s).Queue();
  EXPECT_EQ(r.s.Queued(), v({a, b}));
  EXPECT_EQ(r.s.Scheduled(), v({a})) << "no limit, no overtime entry";
  EXPECT_FALSE(b->Overtime());
}

TEST(Tasks, StartASAP) {
  Rig r(false);
  // With a, b, c listed, c already has an entry and StartASAP moves it to the front, giving c, a,
  // b. Then d has no prioritized entry and gets a new one ahead of c.
  auto a = r.task("a"), b = r.task("b"), c = r.task("c"), d = r.task("d");
  for (auto& t : {a, b, c}) t->MaxDelay(0s).QueuePrioritized();
  c->StartASAP();
  EXPECT_EQ(r.s.Prioritized(), v({c, a, b}));

  d->MaxDelay(0s).Queue();
  d->StartASAP();
  EXPECT_EQ(r.s.Prioritized(), v({d, c, a, b}));
  EXPECT_EQ(r.s.Queued(), v({d})) << "the normal entry stays";
}

TEST(Tasks, Repeat) {
  Rig r(false);
  auto a = r.task("a");
  // 30 s is below the minimum and is raised to 60 s, which sets both the interval and the first
  // due time.
  a->Repeat(30s);
  EXPECT_EQ(a->RepeatInterval(), 60s);
  EXPECT_EQ(a->ExecuteAt(), r.clock->Now() + 60s);
  EXPECT_EQ(r.s.Scheduled(), v({a}));
  EXPECT_FALSE(a->Overtime());

  // A negative interval is not zero, so it is raised to the minimum like any short one and does
  // not end the repetition.
  a->Repeat(-5s);
  EXPECT_EQ(a->RepeatInterval(), 60s);
  a->Repeat(90s);
  EXPECT_EQ(a->RepeatInterval(), 90s);
  EXPECT_EQ(a->ExecuteAt(), r.clock->Now() + 90s);

  // Zero returns before a new due time is worked out, so the entry placed for 90 s stays and would
  // still run once.
  a->Repeat(0s);
  EXPECT_EQ(a->RepeatInterval(), 0s);
  EXPECT_EQ(r.s.Scheduled(), v({a})) << "the schedule entry stays";
  EXPECT_EQ(a->ExecuteAt(), r.clock->Now() + 90s);
}

TEST(Tasks, ScheduleZeroTimeClearsEveryList) {
  Rig r(false);
  auto a = r.task("a"), b = r.task("b");
  a->Queue().QueuePrioritized();
  b->Queue();
  ASSERT_EQ(r.s.Scheduled(), v({a, b}));
  // Clearing also resets the stored list positions and the overtime mark. Without that, the next
  // Queue would take the task for listed and insert nothing.
  a->Schedule(WallTime{});
  EXPECT_EQ(r.s.Queued(), v({b}));
  EXPECT_TRUE(r.s.Prioritized().empty());
  EXPECT_EQ(r.s.Scheduled(), v({b}));
  EXPECT_FALSE(a->Overtime());
  // It can be placed again afterwards.
  a->Queue();
  EXPECT_EQ(r.s.Queued(), v({b, a}));
}

TEST(Tasks, ScheduleOrderWithEqualTimes) {
  Rig r(false);
  // The clock stands at ten, so nine is already past and gives a wait of minus one hour. It just
  // sorts first, as no handler is running to take it.
  WallTime ten = r.clock->base, nine = ten - 1h;
  auto first = r.task("first"), early = r.task("early"), second = r.task("second");
  first->Schedule(ten);
  early->Schedule(nine);
  second->Schedule(ten);
  EXPECT_EQ(r.s.Scheduled(), v({early, first, second}));

  // Moving an entry to an equal time puts it behind the others.
  early->Schedule(ten);
  EXPECT_EQ(r.s.Scheduled(), v({first, second, early}));
  // Placing a listed task again at its own time keeps one entry in order.
  second->Schedule(ten);
  EXPECT_EQ(r.s.Scheduled(), v({first, early, second}));
  // The entry moves behind both tasks at ten, since no other entry is due later than one second
  // past it.
  first->Schedule(ten + 1s);
  EXPECT_EQ(r.s.Scheduled(), v({early, second, first}));
  // Queueing with a maximum delay places by now + delay.
  auto q = r.task("q");
  q->MaxDelay(30min).Queue();
  EXPECT_EQ(r.s.Scheduled(), v({early, second, first, q}));
  q->MaxDelay(1s).Queue();
  EXPECT_EQ(r.s.Scheduled(), v({early, second, first, q})) << "equal to first's time: behind it";
  // The search for a place skips the task's own entry and stops at first, due at 1 s, the first
  // other one later than 500 ms. So q moves from behind it to just before it.
  q->MaxDelay(500ms).Queue();
  EXPECT_EQ(r.s.Scheduled(), v({early, second, q, first}));
}

TEST(Tasks, CancelKeepsEntriesAndStopsPlacing) {
  Rig r(false);
  auto a = r.task("a");
  Context seen;
  a->Queue();
  a->Cancel();
  EXPECT_TRUE(a->Canceled());
  EXPECT_EQ(r.s.Queued(), v({a}));
  // Queueing calls return before touching any list. Repeat and Schedule still compute their times
  // but are refused at the schedule, so the shown time becomes one hour ahead while the listed
  // entry keeps its old due time of 60 s.
  a->QueuePrioritized().StartASAP().Repeat(60s).Schedule(r.clock->Now() + 1h);
  EXPECT_TRUE(r.s.Prioritized().empty());
  EXPECT_EQ(r.s.Scheduled(), v({a})) << "the old overtime entry, nothing new";
  EXPECT_EQ(a->ExecuteAt(), r.clock->Now() + 1h) << "the time is still stored";
}

// A task that gets no thread is logged, counts nothing, and runs when queued
// again once threads can be made.
TEST(Tasks, WithoutAThreadATaskIsSkippedAndRunsLater) {
  Rig r(true);
  std::atomic<int> runs{0};
  auto t = r.task("t", [&runs](const Context&, Task&) {
    runs.fetch_add(1);
    return errors::Error();
  });
  concurrency::SetFailThreadCreationForTesting(true);
  t->Queue();
  // The log line is awaited before threads are allowed again, so that the run which is refused is
  // surely the first one.
  bool logged = r.h.logs->WaitFor(
      "WARN m: task t cannot run: failed to start thread: Resource temporarily unavailable");
  concurrency::SetFailThreadCreationForTesting(false);
  EXPECT_TRUE(logged);
  // The failed run is concluded before its warning is logged, so once the line is seen the count
  // is already back at zero and needs no waiting.
  EXPECT_EQ(r.m->taskCount(), 0);
  EXPECT_EQ(runs.load(), 0);
  t->Queue();
  EXPECT_TRUE(Eventually([&] { return runs.load() == 1; }));
}

TEST(Tasks, NewTaskOnStoppingOrMissingModule) {
  Host h;
  Signal release;
  // The stop function blocks until released, which holds the module in its stopping state while
  // the test creates a task on it.
  Module* m = h.fw->Register("slow", nullptr, nullptr, [release] {
    release.Wait();
    return errors::Error();
  });
  ASSERT_FALSE(h.fw->Start());
  Signal stopped;
  // Shutdown waits for the stop function, so it needs its own thread; this one has to open the
  // signal later.
  concurrency::Spawn([&h, stopped] {
    (void)h.fw->Shutdown();
    stopped.Close();
  });
  ASSERT_TRUE(Eventually([&] { return m->IsStopping(); }));
  auto t = NewTask(m, "late", [](const Context&, Task&) { return errors::Error(); });
  EXPECT_TRUE(t->Canceled());
  EXPECT_TRUE(h.logs->Has(
      "ERRO modules: tasks should only be started when the module is online or starting"));
  t->Queue();
  EXPECT_TRUE(Scheduler::Of(*h.fw).Queued().empty());
  EXPECT_TRUE(Scheduler::Of(*h.fw).Scheduled().empty());
  release.Close();
  ASSERT_TRUE(stopped.WaitFor(10s));

  auto lines = std::make_shared<testing::Lines>();
  // A task without a module is reported through the default framework, not the host's, so the sink
  // is put there and removed again before the checks.
  Default().SetLogSink([lines](LogLevel, const std::string& msg) { lines->Add(msg); });
  auto none = NewTask(nullptr, "orphan", nullptr);
  Default().SetLogSink(nullptr);
  EXPECT_TRUE(lines->Has("modules: cannot create task \"orphan\" with nil module"));
  EXPECT_TRUE(none->Canceled());
  EXPECT_EQ(none->GetModule()->Name(), "[NONE]");
  none->Queue();  // does nothing
}

// ---- Running tasks --------------------------------------------------------------

TEST(TaskExecutor, PrioritizedFirstCanceledSkipped) {
  Rig r(true);
  Order order;
  Signal gate, running;
  auto blocker = r.task("blocker", [&](const Context&, Task&) {
    running.Close();
    gate.Wait();
    std::lock_guard l(order.mu);
    order.ran.push_back("blocker");
    return errors::Error();
  });
  blocker->Queue();
  // From here the queue handler is held by the blocker, so the order in which the tasks are placed
  // below cannot race with their being taken.
  ASSERT_TRUE(running.WaitFor(10s));
  // While the queue handler waits for the blocker, fill both queues.
  auto a = r.task("a", order.Job("a")), b = r.task("b", order.Job("b"));
  auto c = r.task("c", order.Job("c")), d = r.task("d", order.Job("d"));
  auto e = r.task("e", order.Job("e"));
  a->Queue();
  d->Queue();
  b->Queue();
  c->QueuePrioritized();
  e->QueuePrioritized();
  // Now the prioritized queue is e, c and the normal one a, d, b. With d canceled, the expected
  // order after the blocker is e, c, a, b.
  e->StartASAP();
  d->Cancel();
  gate.Close();
  ASSERT_TRUE(Eventually([&] { return order.Get().size() == 5; }));
  EXPECT_EQ(order.Get(), (std::vector<std::string>{"blocker", "e", "c", "a", "b"}));
  // The canceled task's entries go too: a run attempt takes a task out of its lists before it
  // checks whether the task is still active. The overtime entries of the others leave with their
  // runs.
  ASSERT_TRUE(Eventually([&] { return r.s.Queued().empty() && r.s.Scheduled().empty(); }));
  EXPECT_EQ(order.Get().size(), 5u) << "the canceled task never ran";
  // A task is concluded just after its job has returned.
  EXPECT_TRUE(Eventually([&] { return r.m->taskCount() == 0; }));
}

TEST(TaskExecutor, ScheduledAndRepeatedWithTheFakeClock) {
  Rig r(true);
  std::atomic<int> once{0}, repeated{0};
  auto t = r.task("once", [&](const Context&, Task&) {
    once.fetch_add(1);
    return errors::Error();
  });
  t->Schedule(r.clock->Now() + 10min);
  auto rep = r.task("rep", [&](const Context&, Task&) {
    repeated.fetch_add(1);
    return errors::Error();
  });
  rep->Repeat(60s);

  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(once.load() + repeated.load(), 0) << "nothing is due yet";
  // At 1 min the repeated task is due and the single one, at 10 min, is not.
  r.clock->Advance(r.s, 60s);
  ASSERT_TRUE(Eventually([&] { return repeated.load() == 1; }));
  // The repetition places it at the clock's now plus the interval.
  ASSERT_TRUE(Eventually([&] { return rep->ExecuteAt() == r.clock->Now() + 60s; }));
  EXPECT_EQ(once.load(), 0);
  r.clock->Advance(r.s, 60s);
  ASSERT_TRUE(Eventually([&] { return repeated.load() == 2; }));
  // The clock goes from 2 min to 10 min, exactly the time of the single task; an entry is due as
  // soon as its time equals now.
  r.clock->Advance(r.s, 8min);
  ASSERT_TRUE(Eventually([&] { return once.load() == 1; }));

  // Ending the repetition: the pending entry still runs once, then no more.
  ASSERT_TRUE(Eventually([&] { return rep->ExecuteAt() == r.clock->Now() + 60s; }));
  // Read, not assumed: the jump to 10 min may or may not have caused a third run, depending on
  // whether the second had been placed again before the clock moved. Either way the next run is
  // now due at 11 min.
  int before = repeated.load();
  rep->Repeat(0s);
  r.clock->Advance(r.s, 60s);
  ASSERT_TRUE(Eventually([&] { return repeated.load() == before + 1; }));
  ASSERT_TRUE(Eventually([&] { return r.s.Scheduled().empty(); }));
  EXPECT_EQ(once.load(), 1);
}

// Waits are measured on the monotonic clock: a task falls due when its wait
// has passed there, however the wall clock is set meanwhile, and the times
// shown stay on the wall clock.
TEST(TaskExecutor, WaitsDoNotFollowTheWallClock) {
  Rig r(true);
  auto steadyNs = std::make_shared<std::atomic<int64_t>>(0);
  auto wall = r.clock;
  // Replaces the rig's single clock by two that move apart. The functions own their state through
  // shared pointers, because the scheduler keeps them after this test's locals are gone.
  r.s.SetClocks([wall] { return wall->Now(); },
                [steadyNs] { return SteadyTime(std::chrono::nanoseconds(steadyNs->load())); });
  // Moves the monotonic reading alone; the wall clock is moved separately by the jump of the case.
  auto advance = [&](Duration d) {
    steadyNs->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    r.s.Recalculate();
  };
  struct Case {
    const char* name;
    Duration jump;
    bool repeated;  // else scheduled for ten minutes ahead
  } cases[] = {
      {"repeated, wall clock set back a day", -24h, true},
      {"repeated, wall clock set forward a day", 24h, true},
      {"scheduled, wall clock set back a day", -24h, false},
      {"scheduled, wall clock set forward a day", 24h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    auto t = r.task(c.name, [&runs](const Context&, Task&) {
      runs.fetch_add(1);
      return errors::Error();
    });
    const Duration wait = c.repeated ? Duration(1h) : Duration(10min);
    if (c.repeated) {
      t->Repeat(wait);
    } else {
      t->Schedule(wall->Now() + wait);
    }
    wall->Advance(r.s, c.jump);
    // One second short of the wait. If due times followed the wall clock, the forward jump of a
    // day would already have run the task here, and the backward jump would keep it from running
    // after the last second.
    advance(wait - 1s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), 0) << "not due yet";
    advance(1s);
    ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
    if (c.repeated) {
      // Placed again an hour ahead: shown on the wall clock, due on the
      // monotonic one.
      ASSERT_TRUE(Eventually([&] { return t->ExecuteAt() == wall->Now() + wait; }));
      // Jumps again once the repetition has been placed, so that a due time set by the repetition
      // is tested as well as one set by Repeat.
      wall->Advance(r.s, c.jump);
      advance(wait);
      ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
    }
    // The job refers to this iteration's counter, and a repeated task is listed again for later.
    // Once canceled, it is dropped when it falls due instead of calling the job.
    t->Cancel();
  }
}

// Times at the ends of the clock neither overflow nor run early: the
// farthest one waits, one long past runs at once.
TEST(TaskExecutor, ExtremeTimes) {
  Rig r(true);
  std::atomic<int> runs{0};
  auto job = [&runs](const Context&, Task&) {
    runs.fetch_add(1);
    return errors::Error();
  };
  auto far = r.task("far", job);
  far->Schedule(WallTime::max());
  // The wait is the maximum minus now, and adding it to now again gives exactly the maximum.
  EXPECT_EQ(far->ExecuteAt(), WallTime::max());
  auto longRepeat = r.task("long repeat", job);
  // Now plus this interval would overflow, so the due time is held at the clock's maximum.
  longRepeat->Repeat(Duration::max());
  auto past = r.task("past", job);
  // The minimum minus a time after the epoch overflows, so the wait is held at the shortest
  // duration; the due time lies far in the past and the task runs at once.
  past->Schedule(WallTime::min());
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  // The clock's base is some 56 years after the epoch, so 100 more stay within the roughly 292
  // years that a signed 64-bit count of nanoseconds can hold.
  r.clock->Advance(r.s, 24h * 365 * 100);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(r.s.Scheduled(), v({far, longRepeat}));
}

TEST(TaskExecutor, OvertimeEntryRunsWhileTheQueueIsBusy) {
  Rig r(true);
  Signal gate, running, late;
  // The blocker outlives the test body: it captures copies.
  auto blocker = r.task("blocker", [gate, running](const Context&, Task&) {
    running.Close();
    gate.Wait();
    return errors::Error();
  });
  // Without a maximum delay the blocker has no schedule entry, so it occupies the queue handler
  // alone and leaves the schedule handler free.
  blocker->MaxDelay(0s).Queue();
  ASSERT_TRUE(running.WaitFor(10s));
  auto waiting = r.task("waiting", [late](const Context&, Task&) {
    late.Close();
    return errors::Error();
  });
  waiting->MaxDelay(60s).Queue();
  EXPECT_FALSE(late.WaitFor(20ms));
  // At 59 s the overtime entry is still one second from due, and the queue entry is stuck behind
  // the blocker.
  r.clock->Advance(r.s, 59s);
  EXPECT_FALSE(late.WaitFor(20ms));
  r.clock->Advance(r.s, 1s);
  EXPECT_TRUE(late.WaitFor(10s)) << "its maximum delay passed: the schedule runs it";
  EXPECT_TRUE(r.s.Queued().empty()) << "running it took it out of the queue too";
  gate.Close();
}

TEST(TaskExecutor, QueuedWhileRunningRunsAgain) {
  Rig r(true);
  std::atomic<int> runs{0};
  Signal gate, running;
  auto t = r.task("t", [&](const Context&, Task&) {
    if (runs.fetch_add(1) == 0) {
      running.Close();
      gate.Wait();
    }
    return errors::Error();
  });
  // Run it from the schedule, then queue it while it runs.
  t->Schedule(r.clock->Now());
  ASSERT_TRUE(running.WaitFor(10s));
  // The queue handler is free and can take this entry during the first run, which is then noted as
  // a rerun and queued when the job ends. Had the first run come from the queue, that handler
  // would be waiting for it and the entry would simply stay listed.
  t->Queue();
  gate.Close();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }));
}

TEST(TaskExecutor, FailuresAndPanicsAreReported) {
  Rig r(true);
  // The returned pointer is dropped at the end of the statement; the list entries and then the run
  // itself keep the task alive.
  r.task("fails", [](const Context&, Task&) { return errors::New("disk full"); })->Queue();
  EXPECT_TRUE(r.h.logs->WaitFor("WARN m: task fails failed: disk full"));
  ::testing::internal::CaptureStderr();
  r.task("crashes", [](const Context&, Task&) -> errors::Error {
     throw std::runtime_error("boom");
   })->Queue();
  // The report is made before this line is logged, so waiting for the line means the report's text
  // is in the captured output when it is fetched.
  EXPECT_TRUE(r.h.logs->WaitFor("WARN m: task crashes failed: panic: boom"));
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("===== Error Report ====="), std::string::npos);
  ModuleErrorPtr last = GetLastReportedError();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->TaskName(), "crashes");
  EXPECT_EQ(last->TaskType(), "task");
  // Here the warning comes before the run is concluded, so the count may lag behind the log line
  // and has to be awaited. A job that throws is counted down like one that returns.
  ASSERT_TRUE(Eventually([&] { return r.m->taskCount() == 0; }));
}

TEST(TaskExecutor, StopWaitsForRunningTasks) {
  Rig r(true);
  Signal running, release, jobDone;
  std::shared_ptr<Task> t;
  t = r.task("slow", [&](const Context& ctx, Task& self) {
    EXPECT_EQ(&self, t.get());
    running.Close();
    ctx.Done().Wait();  // the stop cancels the task's context
    release.Wait();     // and still waits for the job to end
    jobDone.Close();
    return errors::Error();
  });
  t->Queue();
  ASSERT_TRUE(running.WaitFor(10s));
  // The task is counted before its thread is made, so a job that has begun is already included.
  EXPECT_EQ(r.m->taskCount(), 1);
  Signal stopped;
  concurrency::Spawn([&r, stopped] {
    (void)r.h.fw->Shutdown();
    stopped.Close();
  });
  ASSERT_TRUE(Eventually([&] { return r.m->Status() == StatusStopping; }));
  // The job has seen its context end but is still held by the release signal, so the shutdown must
  // not have returned.
  EXPECT_FALSE(stopped.WaitFor(50ms));
  EXPECT_EQ(r.m->Status(), StatusStopping);
  release.Close();
  ASSERT_TRUE(stopped.WaitFor(10s));
  // Closed as the job's last step, which shows that the stop outlasted the job; the missing
  // time-out line below shows that it did not merely give up waiting.
  EXPECT_TRUE(jobDone.IsClosed());
  EXPECT_EQ(r.m->Status(), StatusOffline);
  EXPECT_EQ(r.m->taskCount(), 0);
  EXPECT_FALSE(r.h.logs->Has("timed out while waiting"));
}

TEST(TaskExecutor, ModuleLeftStartingStallsNoOtherModule) {
  Host h;
  h.fw->EnableModuleManagement(nullptr);
  Scheduler& s = Scheduler::Of(*h.fw);
  std::atomic<int> badRuns{0};
  auto badTasks = std::make_shared<std::vector<std::shared_ptr<Task>>>();
  // Declared ahead and captured by reference, because the start function needs the module pointer
  // that Register has yet to return.
  Module* bad = nullptr;
  bad = h.fw->Register(
      "bad", nullptr,
      [&bad, &badRuns, badTasks, &s] {
        auto job = [&badRuns](const Context&, Task&) {
          badRuns.fetch_add(1);
          return errors::Error();
        };
        // Created inside the start function, when the module counts as starting and NewTask
        // accepts it. One task goes by each route: normal queue, prioritized queue and schedule.
        badTasks->push_back(NewTask(bad, "queued", job));
        badTasks->back()->Queue();
        badTasks->push_back(NewTask(bad, "prioritized", job));
        badTasks->back()->QueuePrioritized();
        badTasks->push_back(NewTask(bad, "scheduled", job));
        badTasks->back()->Schedule(s.Now());
        return errors::New("no disk");
      },
      nullptr);
  Module* good = h.fw->Register("good", nullptr, nullptr, nullptr);
  good->Enable();
  ASSERT_FALSE(h.fw->Start());
  // Enabled after the framework's start, so that this start succeeds and the failure comes from
  // ManageModules, which returns the error and leaves the module starting.
  bad->Enable();
  EXPECT_TRUE(h.fw->ManageModules());
  ASSERT_EQ(bad->Status(), StatusStarting);
  ASSERT_TRUE(bad->OnlineSoon());
  // The bad module's entries are taken and wait on their own threads.
  ASSERT_TRUE(Eventually([&] { return bad->taskCount() == 3; }));

  Signal queuedRan, scheduledRan;
  // This host keeps the real clock, so the scheduled task really waits one second.
  WallTime scheduledAt = s.Now() + 1s, ranAt;
  auto queued = NewTask(good, "queued", [queuedRan](const Context&, Task&) {
    queuedRan.Close();
    return errors::Error();
  });
  auto scheduled = NewTask(good, "scheduled", [&, scheduledRan](const Context&, Task&) {
    // A plain variable is enough: it is written before the signal closes and read after the wait
    // for that signal.
    ranAt = s.Now();
    scheduledRan.Close();
    return errors::Error();
  });
  auto queuedAt = s.Now();
  queued->Queue();
  scheduled->Schedule(scheduledAt);
  ASSERT_TRUE(queuedRan.WaitFor(5s));
  // Both limits of one second would be missed if a handler itself waited for the bad module, since
  // that module does not come online.
  EXPECT_LT(s.Now() - queuedAt, 1s);
  ASSERT_TRUE(scheduledRan.WaitFor(5s));
  EXPECT_GE(ranAt, scheduledAt);
  EXPECT_LT(ranAt - scheduledAt, 1s);
  EXPECT_EQ(badRuns.load(), 0);

  // The stop of the bad module ends the waits; nothing of it ran.
  EXPECT_FALSE(h.fw->Shutdown());
  EXPECT_EQ(bad->taskCount(), 0);
  EXPECT_EQ(badRuns.load(), 0);
  EXPECT_FALSE(h.logs->Has("timed out while waiting"));
}

TEST(TaskExecutor, TaskOfStartingModuleRunsOnceItIsOnline) {
  Host h;
  Scheduler& s = Scheduler::Of(*h.fw);
  auto gate = std::make_shared<Signal>();
  Signal ran;
  std::atomic<bool> onlineWhenRun{false};
  Module* slow = nullptr;
  std::shared_ptr<Task> t;
  h.fw->Register("first", nullptr, nullptr, nullptr);
  // Handlers run once the first start of all modules has completed; a
  // second framework start is not possible, so the slow module starts
  // through management after it.
  h.fw->EnableModuleManagement(nullptr);
  h.fw->GetModule("first")->Enable();
  slow = h.fw->Register(
      "slow", nullptr,
      [&] {
        t = NewTask(slow, "early", [&](const Context&, Task&) {
          // Stores the module's state at the moment the job runs; checking it later from the test
          // would not show whether the job had started too early.
          onlineWhenRun.store(slow->Online());
          ran.Close();
          return errors::Error();
        });
        t->Queue();
        gate->Wait();
        return errors::Error();
      },
      nullptr);
  ASSERT_FALSE(h.fw->Start());
  slow->Enable();
  // The start function blocks on the gate, which this thread opens, so managing the modules has to
  // happen on another one.
  std::thread manager([&] { EXPECT_FALSE(h.fw->ManageModules()); });
  // A count of one shows that a handler has taken the task while the start is still held, so the
  // pause that follows tests the wait for the module and not a slow handler.
  ASSERT_TRUE(Eventually([&] { return slow->taskCount() == 1; }));
  EXPECT_FALSE(ran.WaitFor(20ms));
  gate->Close();
  manager.join();
  ASSERT_TRUE(ran.WaitFor(5s));
  EXPECT_TRUE(onlineWhenRun.load());
  (void)s;
  EXPECT_FALSE(h.fw->Shutdown());
}

}  // namespace
}  // namespace foundation::modules
