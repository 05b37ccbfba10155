/*
 * Checks the logger in two settings. Plain cases test level parsing, filtering, counters and
 * tracers inside the test process, while lifecycle cases start and stop the logger in a child
 * process and inspect the text it emits. In a child, the logger hands its text to a capture
 * function that stores it under a mutex; most cases then flush, split the text into lines and
 * compare them. The plain cases share the global and component levels, so those that change them
 * set info and an empty list again before they end.
 */
#include <unistd.h>
#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/log/line.hpp"
#include "foundation/log/log.hpp"

namespace lg = foundation::log;
namespace flags = foundation::flags;
using testing::HasSubstr;

namespace {

// Set to 0 by the case that reads it, so its expected totals count from there.
std::atomic<int> formatted{0};

// Counts how often it is formatted.
struct Probe {};

}  // namespace

template <>
struct fmt::formatter<Probe> : fmt::formatter<std::string_view> {
  // The count rises inside format, so it moves only when fmt really renders the argument, not when
  // a Probe is merely passed along.
  auto format(Probe, fmt::format_context& ctx) const {
    formatted.fetch_add(1);
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace {

// Guards captured and batches, which the writer thread may fill while the test thread reads them.
std::mutex capMu;
std::string captured;
void capture(std::string_view t) {
  std::lock_guard lk(capMu);
  captured += t;
}
// Flushes before taking capMu: capture locks the same mutex, so holding it across the flush could
// block the very delivery the flush is there to bring about.
std::string output() {
  lg::detail::Flush();
  std::lock_guard lk(capMu);
  return captured;
}
// Splits the output at newlines without keeping them. "a\nb\n" gives "a" and "b": after the second
// newline pos is 4, the size, so no empty entry follows.
std::vector<std::string> outputLines() {
  std::vector<std::string> lines;
  std::string all = output();
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    // An unterminated last line is kept whole. Without this, npos + 1 would wrap to 0 and the loop
    // would start again from the beginning.
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// Each lifecycle case runs in a fresh process, since the logger starts once.
class LoggerLifecycle : public testing::Test {
 protected:
  // In this style the child runs the test binary afresh up to the death test instead of going on
  // from a fork, so the logger's static state is untouched there.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs the body in a child that must exit with 0, which it does only if no expectation failed. The
// macro is variadic because commas in the body would otherwise split it into several arguments.
// The body sits in a lambda so that a failed ASSERT returns from the lambda alone and the exit
// code is still worked out. The output function is set before the body runs, hence before any
// Start(). _Exit skips static destructors and stdio flushing, so stderr is flushed by hand first.
#define EXPECT_IN_FRESH_PROCESS(...)                       \
  do {                                                     \
    auto body_ = [&] { __VA_ARGS__; };                     \
    EXPECT_EXIT(                                           \
        {                                                  \
          ::dup2(2, 1); /* failures show in the message */ \
          lg::InitComponent();                             \
          lg::detail::SetOutputForTesting(capture);        \
          body_();                                         \
          std::fflush(stderr);                             \
          std::_Exit(testing::Test::HasFailure() ? 1 : 0); \
        },                                                 \
        testing::ExitedWithCode(0), "");                   \
  } while (0)

TEST(Levels, ParseLevel) {
  struct Case {
    std::string in;
    uint32_t want;
  };
  // Case does not matter, but the whole name does: short forms give 0, and so does " info", since
  // blanks are not trimmed.
  std::vector<Case> cases = {{"trace", 1}, {"DEBUG", 2},    {"Info", 3}, {"WARNING", 4},
                             {"error", 5}, {"critical", 6}, {"warn", 0}, {"", 0},
                             {"crit", 0},  {" info", 0}};
  for (const auto& c : cases) EXPECT_EQ(lg::ParseLevel(c.in), c.want) << c.in;
}

TEST(Levels, DisabledCallNeverFormatsItsArguments) {
  // The counts below hold only at info, where debug (2) and trace (1) fall under the limit of 3.
  ASSERT_EQ(lg::GetLogLevel(), lg::InfoLevel);
  formatted = 0;
  lg::Debugf("value {}", Probe{});
  lg::Tracef("value {}", Probe{});
  lg::ContextTracer().Debugf("value {}", Probe{});
  EXPECT_EQ(formatted, 0);
  lg::Infof("value {}", Probe{});
  EXPECT_EQ(formatted, 1);

  // A component whose own level is higher formats nothing either.
  ASSERT_FALSE(lg::detail::SetPkgLevels("log=error"));
  // This file's component is "log", now at error: the warning (4 < 5) leaves the count at 1, the
  // error raises it to 2.
  lg::Warningf("value {}", Probe{});
  EXPECT_EQ(formatted, 1);
  lg::Errorf("value {}", Probe{});
  EXPECT_EQ(formatted, 2);
  ASSERT_FALSE(lg::detail::SetPkgLevels(""));
  lg::Debugf("value {}", Probe{});
  EXPECT_EQ(formatted, 2);
}

TEST(Levels, CountersCountBeforeTheLevelCheck) {
  lg::SetLogLevel(lg::CriticalLevel);
  // The counters span the whole process and other cases may have raised them, so only the
  // differences are compared.
  uint64_t w = lg::TotalWarningLogLines(), e = lg::TotalErrorLogLines(),
           c = lg::TotalCriticalLogLines();
  lg::Warning("w");
  lg::Warningf("w {}", 1);
  lg::Error("e");
  lg::Critical("c");
  // Tracer calls never count.
  lg::ContextTracer().Warning("w");
  // Two calls count, Warning and Warningf. The absent tracer goes straight to detail::logs and so
  // bypasses the counting in the package-level functions.
  EXPECT_EQ(lg::TotalWarningLogLines(), w + 2);
  EXPECT_EQ(lg::TotalErrorLogLines(), e + 1);
  EXPECT_EQ(lg::TotalCriticalLogLines(), c + 1);
  lg::SetLogLevel(lg::InfoLevel);
}

TEST(Levels, LevelZeroLetsEverythingThrough) {
  // 0 and 7 lie just outside the named severities 1 to 6. At 0 even trace passes (1 >= 0); at 7
  // even critical is dropped (6 < 7).
  lg::SetLogLevel(static_cast<lg::Severity>(0));
  EXPECT_TRUE(lg::detail::enabled(lg::TraceLevel, __FILE__));
  lg::SetLogLevel(static_cast<lg::Severity>(7));
  EXPECT_FALSE(lg::detail::enabled(lg::CriticalLevel, __FILE__));
  lg::SetLogLevel(lg::InfoLevel);
}

TEST(Levels, PerComponentLevels) {
  ASSERT_FALSE(lg::detail::SetPkgLevels("database=trace,notifications=error"));
  lg::SetLogLevel(lg::WarningLevel);
  struct Case {
    const char* file;
    lg::Severity s;
    bool want;
  };
  // The directory right above the file picks the level, wherever the path starts. A component not
  // in the list falls back to the global warning level, and a path without a directory is refused
  // even for critical.
  std::vector<Case> cases = {
      {"/src/foundation/database/controller.cpp", lg::TraceLevel, true},
      {"../foundation/notifications/notify.cpp", lg::WarningLevel, false},
      {"../foundation/notifications/notify.cpp", lg::ErrorLevel, true},
      {"/src/other/x.cpp", lg::InfoLevel, false},  // global level
      {"/src/other/x.cpp", lg::WarningLevel, true},
      {"database/x.cpp", lg::TraceLevel, true},
      {"x.cpp", lg::CriticalLevel, false},  // fewer than two parts
      {"", lg::CriticalLevel, false},
  };
  for (const auto& c : cases) EXPECT_EQ(lg::detail::enabled(c.s, c.file), c.want) << c.file;
  ASSERT_FALSE(lg::detail::SetPkgLevels(""));
  // With the list empty the path is no longer looked at: "x.cpp", refused above, passes, and
  // "database" has lost its trace level.
  EXPECT_TRUE(lg::detail::enabled(lg::WarningLevel, "x.cpp"));
  EXPECT_FALSE(lg::detail::enabled(lg::InfoLevel, "/src/database/x.cpp"));
  lg::SetLogLevel(lg::InfoLevel);
}

TEST(Levels, InvalidPackageLevels) {
  // Each bad entry gets its own line, in input order, and does not keep the good entry a=trace
  // from taking effect.
  EXPECT_EQ(lg::detail::SetPkgLevels("a=trace,b,=info,c=warn").Message(),
            "log: invalid package log level \"b\"\n"
            "log: invalid package log level \"=info\"\n"
            "log: invalid package log level \"c=warn\"");
  EXPECT_TRUE(lg::detail::enabled(lg::TraceLevel, "/x/a/f.cpp"));
  // "b" was rejected, so it has no level of its own and the global info level drops trace.
  EXPECT_FALSE(lg::detail::enabled(lg::TraceLevel, "/x/b/f.cpp"));
  ASSERT_FALSE(lg::detail::SetPkgLevels(""));
}

TEST_F(LoggerLifecycle, HeldLinesAreWrittenInOrderOnceStarted) {
  // The flag is empty, so Start() checks the held calls against error. "first" and "third 3" were
  // accepted when logged but fall away now, and "info after raise" was dropped at its call. The
  // submitted tracer block survives although its main line is only info, and that main line comes
  // before the earlier "traced".
  EXPECT_IN_FRESH_PROCESS({
    lg::Info("first");
    lg::Debug("dropped at once");
    auto t = lg::ContextTracer::New();
    t.Trace("traced");
    t.Info("tracer main");
    t.Submit();
    lg::Warningf("third {}", 3);
    lg::SetLogLevel(lg::ErrorLevel);  // held calls are checked again at the start
    lg::Info("info after raise");
    lg::Error("fifth");
    EXPECT_EQ(output(), "");
    ASSERT_FALSE(flags::CommandLine().Set("log", ""));
    ASSERT_FALSE(lg::Start());
    EXPECT_EQ(lg::GetLogLevel(), lg::ErrorLevel);  // an empty flag leaves the level
    auto lines = outputLines();
    ASSERT_EQ(lines.size(), 3u) << output();
    EXPECT_THAT(lines[0], HasSubstr("tracer main"));
    EXPECT_THAT(lines[1], HasSubstr("traced"));
    EXPECT_THAT(lines[2], HasSubstr("fifth"));
  });
}

TEST_F(LoggerLifecycle, HeldLinesUnderTheStartLevel) {
  // Only "two" reaches the warning level. It carries number 001 although it was logged second, so
  // held lines that are dropped use up no number.
  EXPECT_IN_FRESH_PROCESS({
    lg::Info("one");
    lg::Warning("two");
    lg::Info("three");
    ASSERT_FALSE(flags::CommandLine().Set("log", "WARNING"));
    ASSERT_FALSE(lg::Start());
    EXPECT_EQ(lg::GetLogLevel(), lg::WarningLevel);
    auto lines = outputLines();
    ASSERT_EQ(lines.size(), 1u) << output();
    EXPECT_THAT(lines[0], HasSubstr("WARN 001\x1b[0m two"));
  });
}

TEST_F(LoggerLifecycle, InvalidFlagsAreReportedAndSkipped) {
  // Both messages come back joined, the one for "log" first. The valid part log=trace still
  // applies, which is why the trace line appears while the global level stays at info.
  EXPECT_IN_FRESH_PROCESS({
    ASSERT_FALSE(flags::CommandLine().Set("log", "loud"));
    ASSERT_FALSE(flags::CommandLine().Set("plog", "log=trace,x"));
    EXPECT_EQ(lg::Start().Message(),
              "log: invalid log level \"loud\"\nlog: invalid package log level \"x\"");
    EXPECT_EQ(lg::GetLogLevel(), lg::InfoLevel);
    lg::Trace("component trace");
    lg::Info("info");
    auto lines = outputLines();
    ASSERT_EQ(lines.size(), 2u) << output();
    EXPECT_THAT(lines[0], HasSubstr("TRAC 001\x1b[0m component trace"));
    EXPECT_THAT(lines[1], HasSubstr("log_test:"));
  });
}

TEST_F(LoggerLifecycle, LineLayoutFromARealCall) {
  // MatchesRegex must match the whole line, so the colour codes, date, time, severity and number
  // are all pinned. The path is cut to its tail without the extension, here "g/log_test".
  EXPECT_IN_FRESH_PROCESS({
    ASSERT_FALSE(lg::Start());
    lg::Infof("database: started {}", "core");
    auto lines = outputLines();
    ASSERT_EQ(lines.size(), 1u);
    // The layout; the line number is the macro's, so only its form is checked.
    EXPECT_THAT(lines[0],
                testing::MatchesRegex("\x1b\\[34m[0-9]{6} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                                      "g/log_test:[0-9]{3} \u25b6 INFO 001\x1b\\[0m "
                                      "database: started core"));
  });
}

TEST_F(LoggerLifecycle, DuplicatesFoldAndEveryLineArrivesUnderPressure) {
  // The 4 * 3000 texts all differ, so none can fold and 12000 lines must arrive. Threads may
  // interleave freely, but each one's own lines must keep their order.
  EXPECT_IN_FRESH_PROCESS({
    ASSERT_FALSE(lg::Start());
    constexpr int kThreads = 4, kLines = 3000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) lg::Infof("t{} n{}", t, i);
      });
    }
    for (auto& th : ts) th.join();
    auto lines = outputLines();
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& l : lines) {
      // For "t2 n17" the last " t" stands right before the thread number, so p + 2 points at the 2
      // and atoi stops at the blank.
      auto p = l.rfind(" t");
      int t = std::atoi(l.c_str() + p + 2);
      int n = std::atoi(l.c_str() + l.rfind('n') + 1);
      // next[t] is the number due from thread t; a lost, doubled or swapped line breaks the match.
      ASSERT_EQ(n, next[t]) << l;
      ++next[t];
    }
    // Repeated lines queued together fold into one.
    captured.clear();
    {
      std::lock_guard lk(capMu);
      captured.clear();
    }
    for (int i = 0; i < 2000; ++i) lg::Info("same");
    lg::Info("other");
    size_t total = 0;
    for (const auto& l : outputLines()) {
      // A folded line carries its repeat count after " [", and a line without one counts as 1. How
      // many lines come out depends on how the calls fell into batches, but the sum stays 2000 +
      // 1.
      auto p = l.find(" [");
      total += p == std::string::npos ? 1 : std::atoi(l.c_str() + p + 2);
    }
    EXPECT_EQ(total, 2001u);
  });
}

TEST_F(LoggerLifecycle, ShutdownWritesQueuedLinesThenCallersWriteDirectly) {
  // Reads captured directly, without a flush, since Shutdown() itself has to wait for the queued
  // lines. The first lock must end before the next Warning: that call writes on this thread
  // through capture, which takes capMu again and would deadlock.
  EXPECT_IN_FRESH_PROCESS({
    ASSERT_FALSE(lg::Start());
    for (int i = 0; i < 100; ++i) lg::Infof("line {}", i);
    lg::Shutdown();
    lg::Shutdown();  // every call waits, none blocks
    {
      std::lock_guard lk(capMu);
      EXPECT_THAT(captured, HasSubstr("line 99"));
    }
    lg::Warning("after shutdown");
    std::lock_guard lk(capMu);
    EXPECT_THAT(captured, HasSubstr("after shutdown"));
  });
}

TEST_F(LoggerLifecycle, ShutdownWithoutStartWritesHeldLines) {
  // Shutdown() alone has to bring out the held line. The later Start() returns no error and
  // changes nothing, and the numbering runs on from 001 to 002 for the line written directly.
  EXPECT_IN_FRESH_PROCESS({
    lg::Info("held");
    lg::Shutdown();
    EXPECT_EQ(lg::Start(), foundation::Error());
    lg::Info("later");
    std::lock_guard lk(capMu);
    EXPECT_THAT(captured, HasSubstr("INFO 001\x1b[0m held\n"));
    EXPECT_THAT(captured, HasSubstr("INFO 002\x1b[0m later\n"));
  });
}

// Who wrote each batch: the calling thread or the writer.
std::vector<std::pair<std::thread::id, std::string>> batches;
// Keeps the pieces apart, unlike capture, because the writing thread can change from one call to
// the next.
void captureBatch(std::string_view t) {
  std::lock_guard lk(capMu);
  batches.emplace_back(std::this_thread::get_id(), std::string(t));
}

// A logger whose writer cannot start still writes every line, in order, on
// the callers' threads, says so once, and starts the writer on a later try.
TEST_F(LoggerLifecycle, WithoutAWriterThreadCallersWriteUntilARetryStartsIt) {
  // Start() reports no error even though no thread can be created. The warning count rises by 2:
  // one for the logger's own notice, one for "direct again"; the failed retry in TriggerWrite()
  // adds no second notice. The batches are cleared before the writer starts, so the single batch
  // expected at the end can only be "queued", written by another thread.
  EXPECT_IN_FRESH_PROCESS({
    lg::detail::SetOutputForTesting(captureBatch);
    const auto self = std::this_thread::get_id();
    lg::Info("held");
    const uint64_t warnings = lg::TotalWarningLogLines();
    foundation::concurrency::SetFailThreadCreationForTesting(true);
    ASSERT_FALSE(lg::Start());
    lg::Info("direct");
    lg::TriggerWrite();  // tries again, still no thread
    lg::Warning("direct again");
    foundation::concurrency::SetFailThreadCreationForTesting(false);
    {
      std::lock_guard lk(capMu);
      std::string all;
      for (const auto& [id, text] : batches) {
        // No writer exists yet, so each piece must have been written by the test thread itself.
        EXPECT_EQ(id, self) << text;
        all += text;
      }
      EXPECT_THAT(all, testing::MatchesRegex(
                           "[^\n]*held\n"
                           "[^\n]*log: cannot start the writer, lines are written directly: "
                           "failed to start thread: Resource temporarily unavailable\n"
                           "[^\n]*direct\n[^\n]*direct again\n"));
      batches.clear();
    }
    EXPECT_EQ(lg::TotalWarningLogLines(), warnings + 2);

    lg::TriggerWrite();  // now the writer starts
    lg::Info("queued");
    lg::detail::Flush();
    {
      std::lock_guard lk(capMu);
      ASSERT_EQ(batches.size(), 1u);
      EXPECT_NE(batches[0].first, self);
      EXPECT_THAT(batches[0].second, HasSubstr("queued\n"));
    }
    lg::Shutdown();
  });
}

TEST_F(LoggerLifecycle, LastUnexpectedLogs) {
  // The info line takes number 002 but stays out of the list, so the error is 003. Entries are
  // kept without colour codes. The list holds ten: the 12 further warnings push out the first
  // three entries and then x0 and x1, which leaves x2 to x11.
  EXPECT_IN_FRESH_PROCESS({
    ASSERT_FALSE(lg::Start());
    EXPECT_TRUE(lg::GetLastUnexpectedLogs().empty());
    lg::Warning("w1");
    lg::Info("not unexpected");
    lg::Error("e2");
    lg::Critical("c3");
    output();
    auto got = lg::GetLastUnexpectedLogs();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_THAT(got[0], testing::EndsWith("\u25b6 WARN 001 w1"));
    EXPECT_THAT(got[1], testing::EndsWith("\u25b6 ERRO 003 e2"));
    EXPECT_THAT(got[2], testing::EndsWith("\u25b6 CRIT 004 c3"));
    for (int i = 0; i < 12; ++i) {
      lg::Warningf("x{}", i);
      output();  // one line per batch, no folding
    }
    got = lg::GetLastUnexpectedLogs();
    ASSERT_EQ(got.size(), 10u);
    EXPECT_THAT(got.front(), testing::EndsWith(" x2"));
    EXPECT_THAT(got.back(), testing::EndsWith(" x11"));
  });
}

TEST_F(LoggerLifecycle, TracerSubmit) {
  // Submitting an absent or an empty tracer writes nothing and uses no number, so "alone" is 001.
  // In the block the last line, C, becomes the main line with the total time, and A and B follow
  // indented without numbers. The block therefore takes only 002, and the critical line gets 003.
  // The absent tracer's debug line falls under the info level.
  EXPECT_IN_FRESH_PROCESS({
    ASSERT_FALSE(lg::Start());
    lg::ContextTracer absent;
    absent.Submit();
    lg::ContextTracer::New().Submit();
    auto single = lg::ContextTracer::New();
    single.Info("alone");
    single.Submit();
    auto t = lg::ContextTracer::New();
    t.Tracef("A {}", 1);
    t.Debug("B");
    t.Warning("C");
    t.Submit();
    absent.Debug("absent debug");  // level check applies
    absent.Criticalf("absent {}", "critical");
    auto lines = outputLines();
    ASSERT_EQ(lines.size(), 5u) << output();
    EXPECT_THAT(lines[0], testing::EndsWith("INFO 001\x1b[0m alone"));
    EXPECT_THAT(lines[1],
                testing::ContainsRegex("WARN 002.\\[0m C \u03a3=[0-9.]+(\u00b5s|ns|ms|s)$"));
    EXPECT_THAT(lines[2], testing::EndsWith("TRAC\x1b[0m     A 1"));
    EXPECT_THAT(lines[3], testing::EndsWith("DEBU\x1b[0m     B"));
    EXPECT_THAT(lines[4], testing::EndsWith("CRIT 003\x1b[0m absent critical"));
  });
}

}  // namespace

namespace {

TEST(Tracer, LinesCarryTheCallersLocationAndSkipTheLevelCheck) {
  auto t = lg::ContextTracer::New();
  ASSERT_TRUE(t);
  // Must stay directly above the Tracef call: a line put between them, even a comment, makes the
  // expected number wrong.
  uint32_t line = __LINE__ + 1;
  t.Tracef("n={}", 5);
  t.Critical("c");
  // Without a Submit() the lines stay in the tracer's state, where they can be read directly.
  ASSERT_EQ(t.State()->logs.size(), 2u);
  const lg::LogLine& l = t.State()->logs[0];
  EXPECT_EQ(l.line, line);
  EXPECT_THAT(std::string(l.File()), testing::EndsWith("/log/log_test"));
  EXPECT_EQ(l.msg, "n=5");
  EXPECT_EQ(l.level, lg::TraceLevel);
  EXPECT_EQ(l.tracer, nullptr);
  // The calls above must have released the tracer's lock; a successful TryLock has to be paired
  // with Unlock.
  EXPECT_TRUE(t.TryLock());
  t.Unlock();
}

}  // namespace

namespace {

namespace cc = foundation::concurrency;

TEST(Tracer, AddTracerOnlyWhenTracingIsActiveForTheCaller) {
  struct Case {
    lg::Severity global;
    std::string plog;
    bool want;
  };
  std::vector<Case> cases = {
      {lg::InfoLevel, "", false},
      {lg::TraceLevel, "", true},
      {static_cast<lg::Severity>(0), "", true},
      {lg::InfoLevel, "log=trace", true},       // this file's component
      {lg::TraceLevel, "log=debug", false},     // its own level wins
      {lg::TraceLevel, "database=info", true},  // no level of its own: the global one
      {lg::InfoLevel, "database=trace", false},
  };
  for (const auto& c : cases) {
    lg::SetLogLevel(c.global);
    ASSERT_FALSE(lg::detail::SetPkgLevels(c.plog));
    cc::Context bg = cc::Context::Background();
    // The default location is this call, so the component looked up is "log".
    auto [ctx, tracer] = lg::AddTracer(bg);
    EXPECT_EQ(static_cast<bool>(tracer), c.want) << c.global << " " << c.plog;
    if (c.want) {
      EXPECT_FALSE(ctx == bg);
      // Comparing the state pointers shows that the context leads to the same tracer, not to a
      // second one.
      EXPECT_EQ(lg::Tracer(ctx).State(), tracer.State());
    } else {
      EXPECT_TRUE(ctx == bg);
      EXPECT_FALSE(lg::Tracer(ctx));
    }
  }
  ASSERT_FALSE(lg::detail::SetPkgLevels(""));
  lg::SetLogLevel(lg::InfoLevel);
}

TEST(Tracer, OnlyTheFirstAddTracerGetsOne) {
  lg::SetLogLevel(lg::TraceLevel);
  auto outer = lg::AddTracer(cc::Context::Background());
  ASSERT_TRUE(outer.tracer);
  // The outer context already carries a tracer, so the inner call hands back the same context and
  // leaves submitting to the outer caller.
  auto inner = lg::AddTracer(outer.ctx);
  EXPECT_FALSE(inner.tracer);
  EXPECT_TRUE(inner.ctx == outer.ctx);
  // Code further down reaches the tracer through the context, also through
  // derived contexts.
  auto [child, cancel] = cc::WithCancel(outer.ctx);
  EXPECT_EQ(lg::Tracer(child).State(), outer.tracer.State());
  cancel();
  EXPECT_FALSE(lg::Tracer(cc::Context::Background()));
  lg::SetLogLevel(lg::InfoLevel);
}

}  // namespace
