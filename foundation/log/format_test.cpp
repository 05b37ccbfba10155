/*
 * Checks the exact text produced by Formatter, the severity lookups and FormatDuration, and how
 * LogLine cuts paths and compares. The fixture sets the time zone to UTC and builds lines around
 * one fixed moment, so the expected strings can be written out in full. Each fixture test gets its
 * own Formatter, whose counter starts at 0 and advances with every formatLine call, so the
 * expected counters depend on the order of calls within a test.
 */
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "foundation/log/line.hpp"

namespace lg = foundation::log;
using namespace std::chrono;
using lg::LogLine;

namespace {

class FormatTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // appendTime prints local time, so without a fixed zone the expected hours would vary by
    // machine; tzset makes the C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 13:05:09.042 on 15 April 2023.
  static lg::Clock::time_point at(milliseconds offset = 0ms) {
    return sys_days{2023y / April / 15} + 13h + 5min + 9s + 42ms + offset;
  }
  static LogLine line(lg::Severity s, std::string msg, std::string_view path, uint32_t n,
                      lg::Clock::time_point t = at()) {
    LogLine l;
    l.msg = std::move(msg);
    l.level = s;
    l.timestamp = t;
    // path is only a view, so the argument must outlive the line; the tests pass string literals.
    l.path = path;
    l.line = n;
    return l;
  }
  lg::Formatter f;
};

TEST_F(FormatTest, NormalLineUnknownCallerAndLongLineNumbers) {
  f.setCounter(6);
  // The name controller has exactly 10 characters, so it stays whole and only the directories are
  // dropped.
  EXPECT_EQ(f.formatLine(line(lg::InfoLevel, "database: started core",
                              "/src/foundation/database/controller.cpp", 42),
                         0, false),
            "230415 13:05:09.042 controller:042 \u25b6 INFO 007 database: started core");
  EXPECT_EQ(f.formatLine(line(lg::InfoLevel, "no caller", "", 0), 0, false),
            "230415 13:05:09.042 ? \u25b6 INFO 008 no caller");
  EXPECT_EQ(f.formatLine(line(lg::WarningLevel, "short", "a/b.cc", 7), 0, false),
            "230415 13:05:09.042 a/b:007 \u25b6 WARN 009 short");
  // The 12 characters of verylongname are cut to the last 10, while 1234 keeps its fourth digit.
  EXPECT_EQ(f.formatLine(line(lg::ErrorLevel, "long", "x/y/verylongname.hpp", 1234), 0, false),
            "230415 13:05:09.042 rylongname:1234 \u25b6 ERRO 010 long");
}

TEST_F(FormatTest, CounterWrapsFrom999To001) {
  f.setCounter(997);
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i)
    got.push_back(f.formatLine(line(lg::InfoLevel, "m", "p/q.c", 1), 0, false));
  EXPECT_EQ(got[0], "230415 13:05:09.042 p/q:001 \u25b6 INFO 998 m");
  EXPECT_EQ(got[1], "230415 13:05:09.042 p/q:001 \u25b6 INFO 999 m");
  EXPECT_EQ(got[2], "230415 13:05:09.042 p/q:001 \u25b6 INFO 001 m");
}

TEST_F(FormatTest, DuplicatesCount) {
  // The argument counts repeats after the first line, so 2 prints as [3x].
  EXPECT_EQ(f.formatLine(line(lg::InfoLevel, "again", "p/q.c", 3), 2, false),
            "230415 13:05:09.042 p/q:003 \u25b6 INFO 001 [3x] again");
  // The colour ends after the repeat count, so the message itself is not coloured.
  EXPECT_EQ(f.formatLine(line(lg::InfoLevel, "again", "p/q.c", 3), 1, true),
            "\x1b[34m230415 13:05:09.042 p/q:003 \u25b6 INFO 002 [2x]\x1b[0m again");
}

TEST_F(FormatTest, ColoursAndMarksOfEachLevel) {
  struct Case {
    uint32_t level;
    std::string name, mark, color;
  };
  // Value 7 lies past the level table and must fall back to the same entry as 0.
  std::vector<Case> cases = {
      {0, "none", "NONE", ""},
      {1, "trace", "TRAC", ""},
      {2, "debug", "DEBU", "\x1b[36m"},
      {3, "info", "INFO", "\x1b[34m"},
      {4, "warning", "WARN", "\x1b[33m"},
      {5, "error", "ERRO", "\x1b[31m"},
      {6, "critical", "CRIT", "\x1b[35m"},
      {7, "none", "NONE", ""},
  };
  for (const auto& c : cases) {
    auto s = static_cast<lg::Severity>(c.level);
    EXPECT_EQ(lg::Name(s), c.name);
    EXPECT_EQ(lg::String(s), c.mark);
    EXPECT_EQ(fmt::format("{}", s), c.mark);
    // Restarting the counter keeps 001 in every expected line.
    f.setCounter(0);
    // Every level, trace included, ends its colour.
    EXPECT_EQ(f.formatLine(line(s, "msg", "d/f.go", 5), 0, true),
              c.color + "230415 13:05:09.042 d/f:005 \u25b6 " + c.mark + " 001\x1b[0m msg")
        << c.level;
  }
}

TEST_F(FormatTest, TracerBlock) {
  auto tracer = std::make_shared<lg::detail::TracerState>();
  tracer->logs.push_back(line(lg::TraceLevel, "A", "/src/resolver/resolve.cpp", 10, at()));
  // The rows show gaps: 1.5s from A to B, then 122.345s - 1.5s = 2m0.845s from B to C, together
  // the 2m2.345s total.
  tracer->logs.push_back(line(lg::DebugLevel, "B", "/src/resolver/resolve.cpp", 20, at(1500ms)));
  LogLine main = line(lg::InfoLevel, "C", "/src/resolver/resolve.cpp", 30, at(122'345ms));
  main.tracer = tracer;
  EXPECT_EQ(f.formatLine(main, 0, false),
            "230415 13:07:11.387 er/resolve:030 \u25b6 INFO 001 C \u03a3=2m2.345s\n"
            "               1.5s er/resolve:010 \u25b6 TRAC     A\n"
            "           2m0.845s er/resolve:020 \u25b6 DEBU     B");
  EXPECT_EQ(f.formatLine(main, 0, true),
            "\x1b[34m230415 13:07:11.387 er/resolve:030 \u25b6 INFO 002\x1b[0m C \u03a3=2m2.345s\n"
            "               1.5s er/resolve:010 \u25b6 TRAC\x1b[0m     A\n"
            "\x1b[36m           2m0.845s er/resolve:020 \u25b6 DEBU\x1b[0m     B");
  // Without collected lines there is no summary.
  main.tracer = std::make_shared<lg::detail::TracerState>();
  EXPECT_EQ(f.formatLine(main, 0, false), "230415 13:07:11.387 er/resolve:030 \u25b6 INFO 003 C");
}

TEST_F(FormatTest, MicrosecondDurationsAlignByCharacters) {
  auto tracer = std::make_shared<lg::detail::TracerState>();
  tracer->logs.push_back(line(lg::TraceLevel, "A", "r/x.c", 1, at()));
  // 1500 ns is less than a millisecond, so the timestamp stays at .042 and only the durations show
  // it.
  LogLine main = line(lg::InfoLevel, "B", "r/x.c", 2, at() + 1500ns);
  main.tracer = tracer;
  // The micro sign takes two bytes but one column, so the five characters of the duration need 14
  // spaces of padding, not 13.
  EXPECT_EQ(f.formatLine(main, 0, false),
            "230415 13:05:09.042 r/x:002 \u25b6 INFO 001 B \u03a3=1.5\u00b5s\n"
            "              1.5\u00b5s r/x:001 \u25b6 TRAC     A");
}

TEST(Durations, CompactForm) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  // Zero units below the largest are kept, as in 1h0m0s, while a fraction loses its trailing
  // zeros, as in 3m0.25s.
  std::vector<Case> cases = {
      {0ns, "0s"},           {750ns, "750ns"},    {1500ns, "1.5\u00b5s"},
      {12345us, "12.345ms"}, {2500ms, "2.5s"},    {3min + 250ms, "3m0.25s"},
      {1h, "1h0m0s"},        {-1500ms, "-1.5s"},  {2min, "2m0s"},
      {25303us, "25.303ms"}, {80us, "80\u00b5s"}, {1h + 2min + 3500ms, "1h2m3.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(lg::FormatDuration(c.d), c.want);
}

TEST(LogLine, FileAndEqual) {
  LogLine a;
  a.path = "/x.y/dir/file.name.cpp";
  EXPECT_EQ(a.File(), "/x.y/dir/file.name");
  a.path = "/x.y/dir/noext";
  EXPECT_EQ(a.File(), "/x.y/dir/noext");
  a.msg = "m";
  a.line = 3;
  LogLine b = a;
  // Only the time moves: repeats logged at different moments must still compare equal to be
  // folded.
  b.timestamp += 5s;
  EXPECT_TRUE(a.Equal(b));
  b.level = lg::ErrorLevel;
  EXPECT_FALSE(a.Equal(b));
  // Resetting b leaves the tracer as the only difference.
  b = a;
  b.tracer = std::make_shared<lg::detail::TracerState>();
  EXPECT_FALSE(a.Equal(b));
}

}  // namespace
