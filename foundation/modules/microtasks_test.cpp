/*
 * Checks the micro-task functions against a framework that Rig builds afresh, with its scheduler
 * running or not. The tests compare the scheduler's counter, the module's counter and the lengths
 * of the clearance queues. While the framework is not started, requests pile up, which makes
 * time-outs, a full queue and late counting visible; starting it afterwards lets the scheduler
 * drain the queues. Effects of other threads are polled for with Eventually instead of being
 * expected at once.
 */
#include "foundation/modules/microtasks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/modules/scheduler.hpp"
#include "foundation/modules/testutil_test.hpp"

namespace foundation::modules {
namespace {

using namespace std::chrono_literals;
using concurrency::Clock;
using testing::Eventually;
using testing::Host;

// The order of the members matters: m and s are taken from the framework in h. The module is
// registered before Start, which locks the registry. The destructor ignores the result of
// Shutdown, because a test may have shut the framework down itself.
struct Rig {
  Host h;
  Module* m = h.fw->Register("m", nullptr, nullptr, nullptr);
  Scheduler& s = Scheduler::Of(*h.fw);
  explicit Rig(bool start) {
    // Short values keep the time-out cases quick, and two different ones show which default was
    // applied.
    s.timing.defaultMediumPriorityMaxDelay = 100ms;
    s.timing.defaultLowPriorityMaxDelay = 300ms;
    if (start) {
      EXPECT_FALSE(h.fw->Start());
    }
  }
  ~Rig() { (void)h.fw->Shutdown(); }
};

WorkerFn ok() {
  return [](const Context&) { return errors::Error(); };
}

// A repeated done call must not lower the counters twice, neither in a row nor from two threads at
// once.
TEST(MicroTasks, DoneCountsOnce) {
  Rig r(true);
  DoneFn done = SignalHighPriorityMicroTask(r.m);
  ASSERT_TRUE(done);
  EXPECT_EQ(r.s.MicroTasks(), 1);
  EXPECT_EQ(r.m->microTaskCount(), 1);
  done();
  done();
  EXPECT_EQ(r.s.MicroTasks(), 0);
  EXPECT_EQ(r.m->microTaskCount(), 0);

  DoneFn medium = SignalMicroTask(r.m, 5s);
  EXPECT_EQ(r.m->microTaskCount(), 1);
  // The scheduler counts a medium request on its own thread, hence the poll. The module's counter
  // is raised by the caller and can be read directly.
  ASSERT_TRUE(Eventually([&] { return r.s.MicroTasks() == 1; }));
  std::thread other([&] { medium(); });
  medium();
  other.join();
  EXPECT_EQ(r.s.MicroTasks(), 0);
  EXPECT_EQ(r.m->microTaskCount(), 0);
}

TEST(MicroTasks, RunFormsReturnTheErrorAndCount) {
  Rig r(true);
  int32_t seen = -1;
  errors::Error err = RunMicroTask(r.m, "job", 10s, [&](const Context& ctx) {
    seen = r.m->microTaskCount();
    EXPECT_FALSE(ctx.Done().IsClosed());
    return errors::New("no route");
  });
  EXPECT_EQ(err.Message(), "no route");
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(r.m->microTaskCount(), 0);
  EXPECT_EQ(r.s.MicroTasks(), 0);

  // With the scheduler running a request is cleared long before its delay.
  auto start = Clock::now();
  EXPECT_FALSE(RunLowPriorityMicroTask(r.m, "low", 10s, ok()));
  EXPECT_FALSE(RunHighPriorityMicroTask(r.m, "high", ok()));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(r.s.MicroTasks(), 0);
}

// Without a scheduler no request is ever cleared, so each run waits out its whole delay and then
// goes ahead.
TEST(MicroTasks, WaitsAreBoundedWithoutScheduler) {
  Rig r(false);
  struct Case {
    const char* name;
    std::function<errors::Error()> run;
    Duration want;
  } cases[] = {
      {"medium, delay 0: the default", [&] { return RunMicroTask(r.m, "a", 0s, ok()); }, 100ms},
      {"medium, negative delay", [&] { return RunMicroTask(r.m, "b", -1s, ok()); }, 100ms},
      {"low, delay 0: the default", [&] { return RunLowPriorityMicroTask(r.m, "c", 0s, ok()); },
       300ms},
      {"low, given delay", [&] { return RunLowPriorityMicroTask(r.m, "d", 50ms, ok()); }, 50ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    EXPECT_FALSE(c.run());
    auto took = Clock::now() - start;
    EXPECT_GE(took, c.want);
    // The upper bound is the promised 2*d plus 2 s for a slow machine: a want of 100 ms allows
    // anything from 100 ms to below 2.2 s.
    EXPECT_LT(took, 2 * c.want + 2s);
  }
  // Queued requests are counted when the scheduler takes them; the four
  // runs above concluded without, so the counter is behind until then.
  EXPECT_EQ(r.s.MicroTasks(), -4);
  // A request is not withdrawn when its caller stops waiting, so two of each priority are still
  // queued.
  EXPECT_EQ(r.s.MediumWaiting(), 2u);
  EXPECT_EQ(r.s.LowWaiting(), 2u);
  ASSERT_FALSE(r.h.fw->Start());
  // The scheduler adds one for each of the four requests it takes: -4 + 4 = 0.
  ASSERT_TRUE(Eventually([&] { return r.s.MicroTasks() == 0; })) << r.s.MicroTasks();
  EXPECT_EQ(r.s.MediumWaiting() + r.s.LowWaiting(), 0u);

  // A signal form with delay 0 returns at once.
  auto start = Clock::now();
  DoneFn done = SignalMicroTask(r.m, 0s);
  EXPECT_LT(Clock::now() - start, 1s);
  done();
}

TEST(MicroTasks, FullClearanceQueue) {
  Rig r(false);
  std::vector<DoneFn> dones;
  const size_t n = r.s.ClearanceQueueSize();
  // A delay of 0 ends the wait for the clearance at once, so the loop fills all n places without
  // blocking.
  for (size_t i = 0; i < n; ++i) dones.push_back(SignalMicroTask(r.m, 0s));
  EXPECT_EQ(r.s.MediumWaiting(), n);
  EXPECT_EQ(r.s.MicroTasks(), 0) << "queued requests are not counted by their waiters";

  // No room: the request waits its delay for room, then counts itself.
  auto start = Clock::now();
  DoneFn extra = SignalMicroTask(r.m, 30ms);
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_EQ(r.s.MicroTasks(), 1);
  EXPECT_EQ(r.s.MediumWaiting(), n);
  // The module counts the n queued signals and the extra one alike, whereas the scheduler's
  // counter holds only the extra one, which never got into the queue.
  EXPECT_EQ(r.m->microTaskCount(), static_cast<int32_t>(n + 1));
  extra();
  EXPECT_EQ(r.s.MicroTasks(), 0);

  // A run form likewise, then the low queue is independent.
  start = Clock::now();
  EXPECT_FALSE(RunMicroTask(r.m, "overflow", 30ms, ok()));
  EXPECT_LT(Clock::now() - start, 2s);
  // The overflowing run added one itself and took it off again, so nothing is left for the
  // scheduler to make up.
  EXPECT_EQ(r.s.MicroTasks(), 0);
  DoneFn low = SignalLowPriorityMicroTask(r.m, 0s);
  EXPECT_EQ(r.s.LowWaiting(), 1u);

  // The waiters are done before the scheduler runs; it still counts every
  // queued request once it takes it, so the counter ends at zero.
  for (auto& d : dones) d();
  low();
  // The n medium signals and the low one ended before being counted. With n = 100 the counter
  // stands at -101 until the scheduler takes them.
  EXPECT_EQ(r.s.MicroTasks(), -static_cast<int32_t>(n + 1));
  ASSERT_FALSE(r.h.fw->Start());
  ASSERT_TRUE(Eventually([&] { return r.s.MediumWaiting() + r.s.LowWaiting() == 0; }));
  // Empty queues do not yet prove that the last request was counted, so the counter gets its own
  // wait.
  ASSERT_TRUE(Eventually([&] { return r.s.MicroTasks() == 0; })) << r.s.MicroTasks();
  EXPECT_EQ(r.m->microTaskCount(), 0);
}

TEST(MicroTasks, ThresholdAndPriorities) {
  Rig r(true);
  const int32_t limit = r.s.MicroTasksThreshold();
  ASSERT_GE(limit, 4);
  std::vector<DoneFn> busy;
  // High priority raises the counter in the calling thread, so the limit is reached as soon as the
  // loop ends.
  for (int32_t i = 0; i < limit; ++i) busy.push_back(SignalHighPriorityMicroTask(r.m));

  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](const char* name) {
    // name is captured by value because it is a parameter of record and gone when the returned
    // function runs; mu and order last until the test ends.
    return [&, name](const Context&) {
      std::lock_guard l(mu);
      order.push_back(name);
      return errors::Error();
    };
  };
  // The scheduler was waiting for requests when the limit was reached: it
  // may take the low request, but then holds it back at the limit.
  StartLowPriorityMicroTask(r.m, "low", 20s, record("low"));
  // Gives the low request a head start, so that arriving first would favour it if priority did not
  // count.
  std::this_thread::sleep_for(50ms);
  StartMicroTask(r.m, "medium", 20s, record("medium"));
  ASSERT_TRUE(Eventually([&] { return r.s.MediumWaiting() + r.s.LowWaiting() >= 1; }));
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(order.empty()) << "no clearance at the threshold";
  }
  // One ends: the medium request goes first.
  busy.back()();
  busy.pop_back();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return !order.empty();
  }));
  // Ended only after the first entry is recorded: with all the room freed at once, both requests
  // could run together and in either order.
  for (auto& d : busy) d();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return order.size() == 2;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"medium", "low"}));
  ASSERT_TRUE(Eventually([&] { return r.s.MicroTasks() == 0; }));
}

TEST(MicroTasks, PanicsAndStartFormFailures) {
  Rig r(true);
  ::testing::internal::CaptureStderr();
  errors::Error err = RunMicroTask(
      r.m, "crashy", 1s, [](const Context&) -> errors::Error { throw std::runtime_error("boom"); });
  EXPECT_EQ(err.Message(), "panic: boom");
  EXPECT_TRUE(r.h.logs->Has("ERRO m: microtask crashy panicked: boom"));
  ModuleErrorPtr last = GetLastReportedError();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->TaskType(), "microtask");
  EXPECT_EQ(last->TaskName(), "crashy");

  // Throws a plain string literal instead of a std::exception, to show that the panic text does
  // not depend on the type. A start form has no caller to return the error to, so the test looks
  // for it in the log.
  StartMicroTask(r.m, "crashy2", 1s, [](const Context&) -> errors::Error { throw "bad"; });
  EXPECT_TRUE(r.h.logs->WaitFor("WARN m: microtask crashy2 failed: panic: bad"));
  StartHighPriorityMicroTask(r.m, "fails", [](const Context&) { return errors::New("nope"); });
  EXPECT_TRUE(r.h.logs->WaitFor("WARN m: microtask fails failed: nope"));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(Eventually([&] { return r.m->microTaskCount() == 0 && r.s.MicroTasks() == 0; }));
}

TEST(MicroTasks, NilModule) {
  auto lines = std::make_shared<testing::Lines>();
  // Without a module there is no framework to ask, so the messages go to Default(). That outlives
  // the test, hence the shared ownership of lines and the reset of the sink below.
  Default().SetLogSink([lines](LogLevel, const std::string& msg) { lines->Add(msg); });
  bool ran = false;
  auto fn = [&](const Context&) {
    ran = true;
    return errors::Error();
  };
  EXPECT_TRUE(errors::Is(RunMicroTask(nullptr, "x", 0s, fn), ErrNoModule()));
  EXPECT_TRUE(errors::Is(RunHighPriorityMicroTask(nullptr, "y", fn), ErrNoModule()));
  StartLowPriorityMicroTask(nullptr, "z", 0s, fn);
  EXPECT_FALSE(SignalMicroTask(nullptr, 0s));
  Default().SetLogSink(nullptr);
  EXPECT_FALSE(ran);
  EXPECT_EQ(lines->Count("modules: cannot start microtask \"x\" with nil module"), 1u);
  EXPECT_EQ(lines->Count("modules: cannot start microtask \"z\" with nil module"), 1u);
  EXPECT_EQ(lines->Count("modules: cannot signal microtask with nil module"), 1u);
  // One line each for x, y, z and the signal form.
  EXPECT_EQ(lines->All().size(), 4u);
}

// Two micro-tasks hold up the stop, first the slow function and then the signalled one, which has
// no function of its own and ends only with open().
TEST(MicroTasks, StopWaitsForRunningMicroTasks) {
  Rig r(true);
  Signal running, release;
  StartMicroTask(r.m, "slow", 1s, [&](const Context& ctx) {
    running.Close();
    // Returns only if the stop cancels the module's context, which it has to do before it waits
    // for the micro-tasks.
    ctx.Done().Wait();
    release.Wait();
    return errors::Error();
  });
  ASSERT_TRUE(running.WaitFor(10s));
  DoneFn open = SignalLowPriorityMicroTask(r.m, 1s);
  Signal stopped;
  // Shutdown blocks until the module has stopped, so it needs a thread of its own. The copy of
  // stopped shares its state with the one waited for here.
  concurrency::Spawn([&r, stopped] {
    (void)r.h.fw->Shutdown();
    stopped.Close();
  });
  ASSERT_TRUE(Eventually([&] { return r.m->Status() == StatusStopping; }));
  release.Close();
  EXPECT_FALSE(stopped.WaitFor(50ms)) << "the signalled micro-task is still open";
  open();
  ASSERT_TRUE(stopped.WaitFor(10s));
  EXPECT_EQ(r.m->Status(), StatusOffline);
  EXPECT_EQ(r.m->microTaskCount(), 0);
}

}  // namespace
}  // namespace foundation::modules
