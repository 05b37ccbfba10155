/*
 * Checks how workers run, fail, restart and stop, using a started framework whose log lines are
 * captured. Tests of RunWorker can assert at once because it blocks, while those that start
 * threads wait on a log line, a run counter or the worker count. Service worker tests use
 * FailTimes to script a fixed number of failures, then compare the logged pauses. Steps of an hour
 * stand where a pause must not be served in full, since the waits give up after 30 seconds.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/testutil_test.hpp"

namespace foundation::modules {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Host;
using testing::Lines;

// A framework with one started module that has no control functions, so the workers a test adds
// are its only work.
struct Started {
  Host h;
  Module* m;
  explicit Started(const char* name = "svc") {
    m = h.fw->Register(name, nullptr, nullptr, nullptr);
    EXPECT_FALSE(h.fw->Start());
  }
  // Runs before the members are destroyed, so the framework is shut down while h still exists.
  ~Started() { (void)h.fw->Shutdown(); }
};

// Fails `failures` times with the given error, then succeeds.
WorkerFn FailTimes(std::shared_ptr<std::atomic<int>> runs, int failures, errors::Error err) {
  // fetch_add returns the old value: with failures at 3, runs 0, 1 and 2 fail and the fourth
  // succeeds, leaving the counter at 4. The counter is shared because the worker's thread holds
  // this function.
  return [runs, failures, err](const Context&) {
    return runs->fetch_add(1) < failures ? err : errors::Error();
  };
}

TEST(Worker, RunWorkerCountsAndReturnsTheError) {
  Started s;
  // Starts at a value no count can have, so a body that never ran would fail the check below.
  int32_t seen = -1;
  errors::Error err = s.m->RunWorker("job", [&](const Context& ctx) {
    seen = s.m->workerCount();
    EXPECT_FALSE(ctx.Done().IsClosed());
    return errors::New("job failed");
  });
  EXPECT_EQ(err.Message(), "job failed");
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(s.m->workerCount(), 0);
}

TEST(Worker, StartWorkerLogsFailure) {
  Started s;
  s.m->StartWorker("job", [](const Context&) { return errors::New("disk full"); });
  EXPECT_TRUE(s.h.logs->WaitFor("WARN svc: worker job failed: disk full"));
}

TEST(Worker, StartWorkerWithoutAThreadLogsAndCountsNothing) {
  Started s;
  // Switched on around the one call only, so the shutdown in ~Started is not affected.
  concurrency::SetFailThreadCreationForTesting(true);
  s.m->StartWorker("job", [](const Context&) { return errors::Error(); });
  concurrency::SetFailThreadCreationForTesting(false);
  // Needs no wait: a failed spawn takes the count back before StartWorker returns.
  EXPECT_EQ(s.m->workerCount(), 0);
  EXPECT_TRUE(s.h.logs->WaitFor("svc: worker job failed: failed to start thread: "));
}

TEST(Worker, TryStartWorkerWithoutAThreadReturnsTheError) {
  Started s;
  bool ran = false;
  concurrency::SetFailThreadCreationForTesting(true);
  errors::Error err = s.m->TryStartWorker("job", [&](const Context&) {
    ran = true;
    return errors::Error();
  });
  concurrency::SetFailThreadCreationForTesting(false);
  EXPECT_EQ(err.Message(), "failed to start thread: Resource temporarily unavailable");
  EXPECT_FALSE(ran);
  EXPECT_EQ(s.m->workerCount(), 0);
  // TryStartWorker hands a failed start to its caller and logs nothing; StartWorker is what adds
  // the log line.
  EXPECT_FALSE(s.h.logs->Has("svc: worker job failed: failed to start thread: "));
}

TEST(Worker, PanicBecomesReportedErrorAndProcessGoesOn) {
  Started s;
  ::testing::internal::CaptureStderr();
  // The report is written while this call runs, so the capture has to begin before it and can be
  // read right after it.
  errors::Error err = s.m->RunWorker("crashy", [](const Context&) -> errors::Error {
    throw std::runtime_error("index out of range");
  });
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.Message(), "panic: index out of range");
  auto begin = out.find("===== Error Report =====\n");
  auto end = out.find("===== End of Report =====\n");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  EXPECT_LT(begin, out.find("panic: index out of range"));
  EXPECT_GT(end, out.find("panic: index out of range"));
  ModuleErrorPtr last = GetLastReportedError();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Message(), "panic: index out of range");
  EXPECT_EQ(last->ModuleName(), "svc");
  EXPECT_EQ(last->TaskName(), "crashy");
  EXPECT_EQ(last->TaskType(), "worker");
  EXPECT_EQ(last->Severity(), "panic");
  EXPECT_NE(errors::As<ModuleError>(err), nullptr);

  // Thrown texts and unknown values become panic values too.
  s.m->StartWorker("texty", [](const Context&) -> errors::Error { throw "bad state"; });
  EXPECT_TRUE(s.h.logs->WaitFor("WARN svc: worker texty failed: panic: bad state"));
  // The value is neither an exception object nor text, so only the "panic: " prefix is checked.
  s.m->StartWorker("odd", [](const Context&) -> errors::Error { throw 42; });
  EXPECT_TRUE(s.h.logs->WaitFor("WARN svc: worker odd failed: panic: "));
  // The same module still runs a worker normally after three throws.
  EXPECT_EQ(s.m->RunWorker("fine", [](const Context&) { return errors::Error(); }),
            errors::Error());
}

TEST(Worker, NoModule) {
  Host h;
  auto logs = std::make_shared<Lines>();
  // Default() outlives this test, so the sink is set again at the end. This sink drops the level,
  // which is why the expected lines have no prefix.
  Default().SetLogSink([logs](LogLevel, const std::string& msg) { logs->Add(msg); });
  bool ran = false;
  auto fn = [&](const Context&) {
    ran = true;
    return errors::Error();
  };
  EXPECT_TRUE(errors::Is(RunWorker(nullptr, "w1", fn), ErrNoModule()));
  StartWorker(nullptr, "w2", fn);
  StartServiceWorker(nullptr, "w3", 0s, fn);
  EXPECT_FALSE(ran);
  // RunWorker logs one line and StartWorker two, since it also logs the error it gets back. The
  // order is fixed because no thread is started.
  EXPECT_EQ(logs->All(), (std::vector<std::string>{
                             "modules: cannot start worker \"w1\" with nil module",
                             "modules: cannot start worker \"w2\" with nil module",
                             "missing module (is nil!)",
                             "modules: cannot start service worker \"w3\" with nil module",
                         }));
  Default().SetLogSink(nullptr);
}

// In the cases with their own step the default is 1h, so using it by mistake would run into the
// time-out of Eventually.
TEST(ServiceWorker, PausesGrowLinearly) {
  struct Case {
    const char* name;
    Duration backoff;
    Duration defaultStep;
    std::vector<std::string> want;
  } cases[] = {
      {"own step",
       1ms,
       1h,
       {"ERRO svc: service-worker loop failed (1): boom - restarting in 1ms",
        "ERRO svc: service-worker loop failed (2): boom - restarting in 2ms",
        "ERRO svc: service-worker loop failed (3): boom - restarting in 3ms"}},
      {"zero uses the default step",
       0s,
       2ms,
       {"ERRO svc: service-worker loop failed (1): boom - restarting in 2ms",
        "ERRO svc: service-worker loop failed (2): boom - restarting in 4ms",
        "ERRO svc: service-worker loop failed (3): boom - restarting in 6ms"}},
      {"negative pauses end at once",
       -1s,
       1h,
       {"ERRO svc: service-worker loop failed (1): boom - restarting in -1s",
        "ERRO svc: service-worker loop failed (2): boom - restarting in -2s",
        "ERRO svc: service-worker loop failed (3): boom - restarting in -3s"}},
  };
  for (const auto& c : cases) {
    Started s;
    s.h.fw->timing.defaultBackoffDuration = c.defaultStep;
    auto runs = std::make_shared<std::atomic<int>>(0);
    s.m->StartServiceWorker("loop", c.backoff, FailTimes(runs, 3, errors::New("boom")));
    // Three failures and one success make 4 runs. Each failure is logged before the next run
    // begins, so all three lines are there by then. For the negative step the third pause is -1s *
    // 3 = -3s, and no wait takes place.
    EXPECT_TRUE(Eventually([&] { return runs->load() == 4 && s.m->workerCount() == 0; })) << c.name;
    EXPECT_EQ(s.h.logs->With("ERRO "), c.want) << c.name;
  }
}

TEST(ServiceWorker, FailCountStartsAgainAfterTheWindow) {
  Started s;
  // With a zero window, any later clock reading lies outside it. The 1ms pause keeps the failures
  // apart, so each one counts as (1) instead of going up to (3).
  s.h.fw->timing.serviceWorkerFailureWindow = 0s;
  auto runs = std::make_shared<std::atomic<int>>(0);
  s.m->StartServiceWorker("loop", 1ms, FailTimes(runs, 3, errors::New("boom")));
  EXPECT_TRUE(Eventually([&] { return runs->load() == 4; }));
  EXPECT_EQ(s.h.logs->Count("failed (1): boom - restarting in 1ms"), 3u);
}

TEST(ServiceWorker, RestartNowRestartsAtOnce) {
  Started s;
  auto runs = std::make_shared<std::atomic<int>>(0);
  // The step of 1h would outlast the wait if a pause were taken. The wrapped error shows that
  // errors::Is finds the restart request beneath added text.
  s.m->StartServiceWorker("loop", 1h,
                          FailTimes(runs, 2, errors::Wrap(ErrRestartNow(), "config changed")));
  EXPECT_TRUE(Eventually([&] { return runs->load() == 3; }));
  EXPECT_EQ(s.h.logs->Count(
                "INFO svc: service-worker loop config changed: requested restart - restarting now"),
            2u);
  EXPECT_FALSE(s.h.logs->Has("ERRO"));
}

// Uses Host directly because the result of Shutdown is itself under test.
TEST(ServiceWorker, StopDuringPauseEndsWithoutAnotherRun) {
  Host h;
  Module* m = h.fw->Register("svc", nullptr, nullptr, nullptr);
  ASSERT_FALSE(h.fw->Start());
  auto runs = std::make_shared<std::atomic<int>>(0);
  m->StartServiceWorker("loop", 1h, FailTimes(runs, 100, errors::New("boom")));
  // This line is logged just before the pause, so the first run is over and the worker is at or
  // about to enter its 1h wait.
  ASSERT_TRUE(h.logs->WaitFor("restarting in 1h0m0s"));
  EXPECT_FALSE(h.fw->Shutdown());
  // The function would fail 100 times, so a count of 1 shows that the stop ended the loop, not a
  // success.
  EXPECT_EQ(runs->load(), 1);
  EXPECT_EQ(m->workerCount(), 0);
  EXPECT_FALSE(h.logs->Has("timed out while waiting"));
}

TEST(ServiceWorker, CleanReturnIsNotRestarted) {
  Started s;
  auto runs = std::make_shared<std::atomic<int>>(0);
  s.m->StartServiceWorker("loop", 1ms, FailTimes(runs, 0, {}));
  // The count is raised before StartServiceWorker returns, so zero here means the loop has ended,
  // not that it has yet to begin. With no failures asked for, the first run already succeeds.
  EXPECT_TRUE(Eventually([&] { return s.m->workerCount() == 0; }));
  EXPECT_EQ(runs->load(), 1);
}

}  // namespace
}  // namespace foundation::modules
