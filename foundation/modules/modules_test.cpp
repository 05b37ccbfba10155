/*
 * Drives small module frameworks through registration, start and shutdown, then checks module
 * status, failure status, error texts, log lines and the order in which control functions ran.
 * Control functions append to a shared recorder, so one list shows the order across modules and
 * threads. Signals, module contexts and shortened or replaced time-outs bring the threads into the
 * state under test. Modules have to be registered before Start, which closes the registry.
 * Captured state is often held by shared pointer, because frameworks are never destroyed and their
 * threads may outlive a test body.
 */
#include "foundation/modules/modules.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/testutil_test.hpp"
#include "foundation/utils/duration.hpp"

namespace foundation::modules {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Host;
using testing::Lines;

// The returned function always succeeds. It holds its own reference to the recorder, so it can
// still run after the caller has dropped its pointer.
CtrlFn Record(std::shared_ptr<Lines> rec, std::string what) {
  return [rec, what] {
    rec->Add(what);
    return errors::Error();
  };
}

TEST(Lifecycle, DefaultsAndSentinelTexts) {
  Timing t;
  EXPECT_EQ(utils::FormatDuration(t.moduleStartTimeout), "2m0s");
  EXPECT_EQ(utils::FormatDuration(t.moduleStopTimeout), "1m0s");
  EXPECT_EQ(utils::FormatDuration(t.defaultBackoffDuration), "2s");
  EXPECT_EQ(ErrCleanExit().Message(), "clean exit requested");
  EXPECT_EQ(ErrRestartNow().Message(), "requested restart");
  EXPECT_EQ(ErrNoModule().Message(), "missing module (is nil!)");
}

// All preparations run before the first start, and c adds no "prep" line because it has no
// preparation function. Registration order is c, a, b, yet the starts come out as a, b, c and the
// stops as c, b, a.
TEST(Lifecycle, ChainStartsInDependencyOrderAndStopsInReverse) {
  Host h;
  auto rec = std::make_shared<Lines>();
  // Registered out of order on purpose: c needs b, b needs a.
  Module* c = h.fw->Register("c", nullptr, Record(rec, "start c"), Record(rec, "stop c"), {"b"});
  Module* a =
      h.fw->Register("a", Record(rec, "prep a"), Record(rec, "start a"), Record(rec, "stop a"));
  Module* b = h.fw->Register("b", Record(rec, "prep b"), Record(rec, "start b"),
                             Record(rec, "stop b"), {"a"});
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->Status(), StatusDead);
  EXPECT_TRUE(a->OnlineSoon());  // management is off

  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that Start
  // succeeded.
  ASSERT_FALSE(h.fw->Start());
  EXPECT_TRUE(h.fw->InitialStartCompleted());
  EXPECT_EQ(rec->All(),
            (std::vector<std::string>{"prep a", "prep b", "start a", "start b", "start c"}));
  for (Module* m : {a, b, c}) {
    EXPECT_EQ(m->Status(), StatusOnline);
    EXPECT_TRUE(m->StartCompleted().IsClosed());
  }
  // Direct dependencies are listed and nothing further down: c reports b, although b in turn needs
  // a.
  EXPECT_EQ(c->Dependencies(), std::vector<Module*>{b});
  EXPECT_TRUE(h.logs->Has("INFO modules: started a"));

  // Registration is closed once started.
  EXPECT_EQ(h.fw->Register("late", nullptr, nullptr, nullptr), nullptr);

  // Taken before the shutdown because a module's context is replaced at every start. The check
  // further down shows that a handle obtained earlier sees the cancellation too.
  Context ctxA = a->Ctx();
  ASSERT_FALSE(h.fw->Shutdown());
  EXPECT_EQ(rec->All(), (std::vector<std::string>{"prep a", "prep b", "start a", "start b",
                                                  "start c", "stop c", "stop b", "stop a"}));
  for (Module* m : {a, b, c}) {
    EXPECT_EQ(m->Status(), StatusOffline);
    // The stop flag stays set after the stop has finished, so IsStopping is also true for a module
    // that is already offline.
    EXPECT_TRUE(m->IsStopping());
    // A stop renews this signal, so asking again returns an open one although the module did come
    // online earlier.
    EXPECT_FALSE(m->StartCompleted().IsClosed());
  }
  EXPECT_TRUE(ctxA.Done().IsClosed());
  EXPECT_TRUE(h.fw->ShutdownCompleted().IsClosed());
  EXPECT_TRUE(h.logs->Has("WARN modules: starting shutdown..."));
  EXPECT_TRUE(h.logs->Has("INFO modules: stopped c"));
  EXPECT_TRUE(h.logs->Has("INFO modules: shutdown completed"));
  EXPECT_EQ(h.fw->Shutdown().Message(), "shutdown already initiated");
}

// The module "free" has no dependencies and could run alone, but the loop between x and y still
// fails the whole Start.
TEST(Lifecycle, MutualDependenciesGiveTheLoopError) {
  Host h;
  h.fw->Register("x", nullptr, nullptr, nullptr, {"y"});
  h.fw->Register("y", nullptr, nullptr, nullptr, {"x"});
  h.fw->Register("free", nullptr, nullptr, nullptr);
  EXPECT_EQ(h.fw->Start().Message(), "modules: dependency loop detected, cannot continue");
}

// Register accepts the unknown name, since a dependency may be registered later, as the chain test
// does. The error appears when Start resolves the names.
TEST(Lifecycle, UnknownDependencyIsAnError) {
  Host h;
  h.fw->Register("x", nullptr, nullptr, nullptr, {"nope"});
  EXPECT_EQ(h.fw->Start().Message(), "modules: module x depends on unknown module nope");
}

TEST(Lifecycle, HangingStartTimesOutAndIsStoppedAtShutdown) {
  Host h;
  h.fw->timing.moduleStartTimeout = 50ms;
  auto released = std::make_shared<std::atomic<bool>>(false);
  // The start function needs its own module, but Register returns the pointer only after taking
  // the function. The slot is therefore filled after Register and before Start; it is atomic
  // because the start function may read it on another thread.
  auto self = std::make_shared<std::atomic<Module*>>(nullptr);
  Module* base = h.fw->Register("base", nullptr, nullptr, nullptr);
  Module* hang = h.fw->Register("hang", nullptr,
                                [self, released] {
                                  // Ignores everything but its module's context.
                                  self->load()->Ctx().Done().Wait();
                                  released->store(true);
                                  return errors::Error();
                                },
                                nullptr, {"base"});
  self->store(hang);
  errors::Error err = h.fw->Start();
  EXPECT_EQ(err.Message(), "modules: could not start module hang: timed out (50ms)");
  // A time-out does not change the status: the start function is still running, so the module
  // remains in the starting state until a stop takes it down.
  EXPECT_EQ(hang->Status(), StatusStarting);
  Module::Failure f = hang->FailureStatus();
  EXPECT_EQ(f.level, FailureError);
  EXPECT_EQ(f.id, "hang:start-failed");
  EXPECT_EQ(f.message, "Failed to start module: timed out (50ms)");
  // The time-out alone does not cancel the module's context, so the start function is still
  // waiting at this point.
  EXPECT_FALSE(released->load());

  // The stuck module is stopped too: its context ends, then its dependency stops.
  EXPECT_FALSE(h.fw->Shutdown());
  // Shutdown cancels the context and also waits for the late start function to return, so the flag
  // is already set here without any polling.
  EXPECT_TRUE(released->load());
  EXPECT_EQ(hang->Status(), StatusOffline);
  EXPECT_EQ(base->Status(), StatusOffline);
  EXPECT_TRUE(h.logs->Has("WARN modules: aborting, shutting down..."));
}

// Lets the time-out of the given length pass at once; other waits are real.
std::function<bool(const Signal&, Duration)> ElapseAtOnce(Duration which) {
  // Waits are told apart by length alone. With 120s, the start wait of 120s returns false at once
  // unless its signal is already closed, while the stop wait of 60s runs in real time. The start
  // and stop time-outs must differ for this to select one of them.
  return [which](const Signal& s, Duration d) { return d == which ? s.IsClosed() : s.WaitFor(d); };
}

TEST(Lifecycle, StartTimeOutTextWithTheDefaultDuration) {
  Host h;
  // Restores the default durations, so that the error text shows 2m0s. It has to come before
  // waitFor is set, because assigning a whole Timing would clear that function.
  h.fw->timing = Timing{};
  h.fw->timing.waitFor = ElapseAtOnce(120s);
  auto self = std::make_shared<std::atomic<Module*>>(nullptr);
  Module* m = h.fw->Register(
      "slowpoke", nullptr,
      [self] {
        self->load()->Ctx().Done().Wait();
        return errors::Error();
      },
      nullptr);
  self->store(m);
  EXPECT_EQ(h.fw->Start().Message(), "modules: could not start module slowpoke: timed out (2m0s)");
  EXPECT_EQ(m->FailureStatus().id, "slowpoke:start-failed");
  EXPECT_FALSE(h.fw->Shutdown());
  EXPECT_EQ(m->Status(), StatusOffline);
}

// The module "bad" fails while "slow" is still held at the gate, so Start returns and abandons the
// report channel. That channel has no buffer: a sender that did not notice the abandonment would
// block for good once "slow" finished.
TEST(Lifecycle, AbandonedReportsNeverBlockTheirSenders) {
  Host h;
  auto gate = std::make_shared<Signal>();
  Module* slow = h.fw->Register(
      "slow", nullptr,
      [gate] {
        gate->Wait();
        return errors::Error();
      },
      nullptr);
  h.fw->Register(
      "bad", nullptr, [] { return errors::New("broken"); }, nullptr);
  EXPECT_EQ(h.fw->Start().Message(), "modules: could not start module bad: broken");
  EXPECT_EQ(slow->Status(), StatusStarting);
  gate->Close();
  // The late start comes online and its report thread ends, unheard.
  EXPECT_TRUE(Eventually([slow] { return slow->Online(); }));
  // A report thread stuck in its send would keep the activities from becoming idle, and this wait
  // would run into its 30s deadline.
  EXPECT_TRUE(concurrency::WaitActivitiesIdle(concurrency::Clock::now() + 30s));
  EXPECT_FALSE(h.fw->Shutdown());
  EXPECT_EQ(slow->Status(), StatusOffline);
}

// A start function that ran and returned an error still counts as begun, so the shutdown runs the
// stop function. Compare the test without threads, where the start function never ran and neither
// does the stop function.
TEST(Lifecycle, FailedStartSetsFailureAndStopsRunStopFunction) {
  Host h;
  auto rec = std::make_shared<Lines>();
  Module* m = h.fw->Register(
      "bad", nullptr, [] { return errors::New("no disk"); }, Record(rec, "stop bad"));
  EXPECT_EQ(h.fw->Start().Message(), "modules: could not start module bad: no disk");
  EXPECT_EQ(m->FailureStatus().message, "Failed to start module: no disk");
  EXPECT_FALSE(h.fw->Shutdown());
  EXPECT_EQ(rec->All(), std::vector<std::string>{"stop bad"});
}

// Thread creation fails while this lives.
struct NoThreads {
  // The switch belongs to no framework, so it must be turned off again in the destructor, or later
  // tests could not start threads either.
  NoThreads() { concurrency::SetFailThreadCreationForTesting(true); }
  ~NoThreads() { concurrency::SetFailThreadCreationForTesting(false); }
};

// Without threads a start fails with the reason and leaves the module offline
// (its stop function never runs); a stop still happens, on the caller's thread.
TEST(Lifecycle, WithoutThreadsAStartFailsAndAStopStillStops) {
  Host h;
  auto rec = std::make_shared<Lines>();
  // Empty at first, so that a can start normally. The start function of a then fills it, and since
  // b depends on a, the attempt to start b is certain to come after that.
  std::optional<NoThreads> noThreads;
  Module* a = h.fw->Register(
      "a", nullptr,
      [rec, &noThreads] {
        rec->Add("start a");
        noThreads.emplace();  // from here on, b cannot start
        return errors::Error();
      },
      Record(rec, "stop a"));
  Module* b = h.fw->Register("b", nullptr, Record(rec, "start b"), Record(rec, "stop b"), {"a"});
  EXPECT_EQ(h.fw->Start().Message(),
            "modules: could not start module b: cannot start module: failed to start thread: "
            "Resource temporarily unavailable");
  EXPECT_EQ(a->Status(), StatusOnline);
  EXPECT_EQ(b->Status(), StatusOffline);
  EXPECT_EQ(b->FailureStatus().message,
            "Failed to start module: cannot start module: failed to start thread: Resource "
            "temporarily unavailable");

  EXPECT_FALSE(h.fw->Shutdown());
  EXPECT_EQ(a->Status(), StatusOffline);
  // Neither "start b" nor "stop b" appears: b went back to offline without its start function
  // having run, so there is nothing for its stop function to undo.
  EXPECT_EQ(rec->All(), (std::vector<std::string>{"start a", "stop a"}));
  noThreads.reset();
}

TEST(Lifecycle, StopWaitsForWorkersTasksAndMicroTasks) {
  Host h;
  auto rec = std::make_shared<Lines>();
  Module* m = h.fw->Register("m", nullptr, nullptr, Record(rec, "stop fn"));
  ASSERT_FALSE(h.fw->Start());

  m->StartWorker("slow", [rec](const Context& ctx) {
    ctx.Done().Wait();
    std::this_thread::sleep_for(30ms);
    rec->Add("worker done");
    return errors::Error();
  });
  // The counters are raised by hand in place of real tasks. Each one needs its matching conclude
  // call, or the stop would wait until its time-out.
  m->addTask();
  m->addMicroTask();
  // A plain thread, not a module worker, so it adds nothing to the worker count. Each line is
  // recorded before the matching conclude call, because the last conclusion may let Shutdown
  // return.
  std::thread finisher([m, rec] {
    std::this_thread::sleep_for(60ms);
    rec->Add("task done");
    m->concludeTask();
    std::this_thread::sleep_for(20ms);
    rec->Add("microtask done");
    m->concludeMicroTask();
  });
  EXPECT_FALSE(h.fw->Shutdown());
  rec->Add("shutdown returned");
  finisher.join();
  auto all = rec->All();
  // The five lines are the stop function, the worker, the task, the micro-task and the return of
  // Shutdown. Only the position of the last is checked, as the others come from different threads.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.back(), "shutdown returned");
  EXPECT_EQ(m->Status(), StatusOffline);
  EXPECT_FALSE(h.logs->Has("timed out while waiting"));
}

TEST(Lifecycle, WorkerIgnoringContextIsReportedAfterStopTimeout) {
  Host h;
  h.fw->timing = Timing{};
  // 60s is the default stop time-out, so the stop gives up at once while the 120s start wait stays
  // real.
  h.fw->timing.waitFor = ElapseAtOnce(60s);
  Module* m = h.fw->Register("stubborn", nullptr, nullptr, nullptr);
  ASSERT_FALSE(h.fw->Start());
  auto release = std::make_shared<Signal>();
  m->StartWorker("deaf", [release](const Context&) {
    release->Wait();
    return errors::Error();
  });
  m->addTask();
  EXPECT_FALSE(h.fw->Shutdown());
  // After the time-out the module is set offline even though one worker and one task are still
  // counted.
  EXPECT_EQ(m->Status(), StatusOffline);
  EXPECT_TRUE(
      h.logs->Has("WARN stubborn: timed out while waiting for stopfn/workers/tasks to finish: "
                  "stopFn=false/false workers=1 tasks=1 microtasks=0, continuing shutdown..."));
  // The worker outlived the shutdown and is let go now, so that its thread ends. The worker count
  // drops only after its function has returned, hence the polling below.
  release->Close();
  m->concludeTask();
  EXPECT_TRUE(Eventually([m] { return m->workerCount() == 0; }));
}

TEST(Lifecycle, FailingStopFunctionSetsFailureAndOthersStillStop) {
  Host h;
  Module* a = h.fw->Register("a", nullptr, nullptr, nullptr);
  Module* b = h.fw->Register("b", nullptr, nullptr, [] { return errors::New("stuck"); }, {"a"});
  ASSERT_FALSE(h.fw->Start());
  // Shutdown hands back the bare error of the stop function; the module's name is added in the log
  // line. The failed stop still leaves b offline, which lets its dependency a stop after it.
  EXPECT_EQ(h.fw->Shutdown().Message(), "stuck");
  EXPECT_EQ(a->Status(), StatusOffline);
  EXPECT_EQ(b->Status(), StatusOffline);
  EXPECT_EQ(b->FailureStatus().id, "b:stop-failed");
  EXPECT_EQ(b->FailureStatus().message, "Failed to stop module: stuck");
  EXPECT_TRUE(h.logs->Has("WARN modules: could not stop module b: stuck"));
  EXPECT_TRUE(h.logs->Has("ERRO modules: shutdown completed with error: stuck"));
}

// The final status shows how far Start came: a global preparation that ends it leaves the module
// dead, while an error from the module's own preparation leaves it preparing. ErrCleanExit is
// passed on unchanged, whereas another module error gets the "could not prepare module" prefix.
TEST(Lifecycle, PreparationStepsAndCleanExit) {
  struct Case {
    const char* name;
    errors::Error global;
    errors::Error prep;
    std::string want;
    uint8_t wantStatus;
  } cases[] = {
      {"all fine", {}, {}, "", StatusOnline},
      {"global clean exit", ErrCleanExit(), {}, "clean exit requested", StatusDead},
      {"global failure",
       errors::New("please set the data directory"),
       {},
       "please set the data directory",
       StatusDead},
      {"module clean exit", {}, ErrCleanExit(), "clean exit requested", StatusPreparing},
      {"module failure",
       {},
       errors::New("bad config"),
       "modules: could not prepare module m: bad config",
       StatusPreparing},
  };
  for (const auto& c : cases) {
    // Each case needs a new host, because a framework that has started accepts no more modules.
    Host h;
    h.fw->SetGlobalPrepFn([e = c.global] { return e; });
    // The first global preparation function wins. If this one replaced it, even the "all fine"
    // case would fail.
    h.fw->SetGlobalPrepFn([] { return errors::New("second global prep must be ignored"); });
    Module* m = h.fw->Register(
        "m", [e = c.prep] { return e; }, nullptr, nullptr);
    errors::Error err = h.fw->Start();
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
    EXPECT_EQ(m->Status(), c.wantStatus) << c.name;
    if (c.want.empty()) {
      EXPECT_FALSE(h.fw->Shutdown());
    }
  }
}

TEST(Lifecycle, CommandLineOperationReplacesStart) {
  for (bool fail : {false, true}) {
    Host h;
    Module* m = h.fw->Register("m", nullptr, nullptr, nullptr);
    h.fw->SetCmdLineOperation([] { return errors::New("first"); });
    // Here the later function replaces the earlier one, unlike the global preparation function, so
    // the text "first" must not come back from Start.
    h.fw->SetCmdLineOperation(
        [fail] { return fail ? errors::New("export failed") : errors::Error(); });
    errors::Error err = h.fw->Start();
    // An operation that succeeds still makes Start return an error, ErrCleanExit, which tells the
    // caller to end without running modules. A failing operation returns its own error instead.
    EXPECT_EQ(err.Message(), fail ? "export failed" : "clean exit requested");
    // Offline, not dead: the modules were prepared before the operation ran, but none was started.
    EXPECT_EQ(m->Status(), StatusOffline);
  }
}

TEST(Lifecycle, RunReturnsExitStatusAfterShutdown) {
  Host h;
  Module* m = h.fw->Register("m", nullptr, nullptr, nullptr);
  // Run blocks until the shutdown has completed, so the shutdown must come from a second thread.
  // The exit status is set before Shutdown is called, since Run may return as soon as that
  // completes.
  std::thread stopper([&] {
    ASSERT_TRUE(Eventually([&] { return m->Online(); }));
    h.fw->SetExitStatusCode(23);
    (void)h.fw->Shutdown();
  });
  EXPECT_EQ(h.fw->Run(), 23);
  stopper.join();

  Host bad;
  bad.fw->Register(
      "b", nullptr, [] { return errors::New("boom"); }, nullptr);
  // A failed start gives exit status 1 without an exit code having been set, and Run returns
  // although nobody else calls Shutdown.
  EXPECT_EQ(bad.fw->Run(), 1);

  Host graph;
  graph.fw->Register("b", nullptr, nullptr, nullptr, {"a"});
  graph.fw->Register("a", nullptr, nullptr, nullptr);
  // Every module gets a line at the top level with its dependencies indented below it, so a
  // appears twice. It comes first although b was registered first, and the graph can be had before
  // Start.
  EXPECT_EQ(graph.fw->ModuleGraph(),
            "module dependency graph:\n"
            "\u251c\u2500\u2500 a\n"
            "\u251c\u2500\u2500 b\n"
            "\u2502   \u251c\u2500\u2500 a\n");
  graph.fw->printGraphFlag = true;
  // With the flag set, Run returns 0 by itself, with no other thread to shut the framework down.
  EXPECT_EQ(graph.fw->Run(), 0);
}

TEST(Lifecycle, ModuleWithoutFunctionsGoesOnlineAndOfflineAtOnce) {
  Host h;
  Module* m = h.fw->Register("plain", nullptr, nullptr, nullptr);
  ASSERT_FALSE(h.fw->Start());
  EXPECT_TRUE(m->Online());
  // Fetched while the module is online, so that the same signal can be seen open before the
  // shutdown and closed after it.
  Signal stopping = m->Stopping();
  EXPECT_FALSE(stopping.IsClosed());
  ASSERT_FALSE(h.fw->Shutdown());
  EXPECT_TRUE(stopping.IsClosed());
  EXPECT_EQ(m->Status(), StatusOffline);
}

TEST(Lifecycle, InitComponentRegistersTheFlags) {
  InitComponent();
  // The second call is deliberate: registering the flags again must have no effect.
  InitComponent();
  const flags::Flag* help = flags::CommandLine().Lookup("help");
  const flags::Flag* graph = flags::CommandLine().Lookup("print-module-graph");
  ASSERT_TRUE(help && graph);
  EXPECT_EQ(help->usage, "print help");
  EXPECT_EQ(graph->usage, "print the module dependency graph");
  EXPECT_EQ(help->defValue, "false");
}

TEST(LifecycleDeathTest, DuplicateNameAborts) {
  // This style runs the test binary afresh for the child process instead of continuing from a bare
  // fork, which matters when other threads may already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Host h;
        h.fw->Register("twice", nullptr, nullptr, nullptr);
        h.fw->Register("twice", nullptr, nullptr, nullptr);
      },
      "modules: module twice is already registered");
}

TEST(Logging, LinesCarryTheFrameworksCallSite) {
  Host h;
  struct At {
    std::string msg, file;
    unsigned line;
  };
  // The sink can be called from several threads, so the list needs a lock. Both are shared because
  // the framework keeps the sink beyond the end of the test.
  auto mu = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::vector<At>>();
  // The three parameters select the SetLogSink overload that also receives the call site.
  h.fw->SetLogSink([mu, seen](LogLevel, const std::string& msg, const std::source_location& loc) {
    std::lock_guard l(*mu);
    seen->push_back({msg, loc.file_name(), loc.line()});
  });
  Module* m = h.fw->Register("m", nullptr, nullptr, nullptr);
  m->RegisterEvent("ev", true);
  ASSERT_FALSE(h.fw->Start());
  m->TriggerEvent("missing", {});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(*mu);
    // The two lines are the start of m and the warning about the unknown event. The condition is
    // an exact match, so an additional line would make the wait fail.
    return seen->size() == 2;
  }));
  ASSERT_FALSE(h.fw->Shutdown());
  auto find = [&](const std::string& part) {
    std::lock_guard l(*mu);
    for (const At& a : *seen) {
      if (a.msg.find(part) != std::string::npos) return a;
    }
    // A missing line is recorded as a failure and an empty entry is returned, so the remaining
    // checks still run.
    ADD_FAILURE() << "no line with " << part;
    return At{};
  };
  auto endsWith = [](const std::string& s, const std::string& end) {
    // The recorded file name may carry a directory, so only its end is compared. The length test
    // must come first: for "a.cpp" against "modules.cpp", 5 - 11 would wrap around in an unsigned
    // size.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  };
  At started = find("modules: started m"), trigger = find("non-existent event");
  At stopping = find("modules: starting shutdown..."), done = find("modules: shutdown completed");
  EXPECT_TRUE(endsWith(started.file, "modules.cpp")) << started.file;
  EXPECT_TRUE(endsWith(trigger.file, "events.cpp")) << trigger.file;
  EXPECT_TRUE(endsWith(done.file, "modules.cpp")) << done.file;
  // Distinct calls in one file have distinct lines, in source order.
  EXPECT_LT(started.line, stopping.line);
  EXPECT_LT(stopping.line, done.line);
}

// The child waits until the warning has been counted, then 200ms more for the writer, and shuts
// the logger down before leaving with status 0. The parent checks that status and searches the
// child's error output for the line, which must name the events source file and not the logging
// wrapper.
TEST(LoggingDeathTest, TheSharedLoggerShowsTheCallingFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a fresh process: the shared logger starts once.
  EXPECT_EXIT(
      {
        log::InitComponent();
        (void)log::Start();
        Framework* fw = Framework::New();
        Module* m = fw->Register("m", nullptr, nullptr, nullptr);
        (void)fw->Start();
        m->TriggerEvent("missing", {});
        // A line is counted just before it is handed to the writer.
        while (log::TotalWarningLogLines() == 0) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(200ms);
        log::Shutdown();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "es/events:[0-9]+ .* m: tried to trigger non-existent event");
}

}  // namespace
}  // namespace foundation::modules
