/*
 * Tests the error reports that modules build for info messages, failed operations and caught
 * exceptions. Each report is created through the free functions and then checked as text on
 * stderr, as a formatted string, or through its accessors. One test swaps the process-wide TZ
 * variable and puts it back, since the time format depends on the local zone.
 */
#include "foundation/modules/error_report.hpp"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace modules = foundation::modules;
namespace errors = foundation::errors;
using foundation::Error;
using testing::HasSubstr;
using namespace std::chrono;

namespace {

TEST(ModuleError, LastReportedErrorIsTheLatestReport) {
  // This holds only while nothing in the process has reported yet, so it comes before both Report
  // calls.
  EXPECT_EQ(modules::GetLastReportedError(), nullptr);
  auto a = modules::NewInfoMessage("base", "first");
  auto b = modules::NewErrorMessage("config", "start module", errors::New("boom"));
  // Capture has to begin before the first Report, because the check below expects the first report
  // at offset 0 of the output.
  testing::internal::CaptureStderr();
  a->Report();
  b->Report();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(modules::GetLastReportedError(), b);
  // Two whole reports, one after the other.
  auto first = out.find("===== Error Report =====\nMessage: first\nTimestamp: ");
  auto second = out.find("===== Error Report =====\nMessage: boom\nTimestamp: ");
  ASSERT_EQ(first, 0u) << out;
  ASSERT_NE(second, std::string::npos) << out;
  // The end marker of the first report must come before the start of the second, which shows that
  // the two texts do not interleave.
  EXPECT_LT(out.find("\n===== End of Report =====\n"), second);
  EXPECT_THAT(out, testing::EndsWith("\n\n===== End of Report =====\n"));
  EXPECT_THAT(out, HasSubstr("ModuleName: config\nTaskName: start module\nTaskType: \n"
                             "Severity: error\nPanicValue: \nStackTrace:\n\nthread "));
}

TEST(ModuleError, FormatLayout) {
  modules::ModuleError e({.message = "panic: oops",
                          .moduleName = "netenv",
                          .taskName = "monitor",
                          .taskType = "worker",
                          .severity = "panic",
                          .panicValue = "oops",
                          .stackTrace = "thread 7 [running]:\nf()\n\ta.cpp:1\n"});
  // A fixed timestamp allows an exact comparison. The trace already ends in a newline and the
  // layout adds one more, hence the blank line at the end.
  EXPECT_EQ(e.FormatWithTimestamp("T"),
            "Message: panic: oops\nTimestamp: T\nModuleName: netenv\nTaskName: monitor\n"
            "TaskType: worker\nSeverity: panic\nPanicValue: oops\nStackTrace:\n\n"
            "thread 7 [running]:\nf()\n\ta.cpp:1\n\n");
  // The real clock is used here, so only the shape is matched. The fraction is optional because a
  // whole second prints none.
  EXPECT_THAT(e.Format(), testing::ContainsRegex(
                              "^Message: panic: oops\nTimestamp: [0-9]{4}-[0-9]{2}-[0-9]{2} "
                              "[0-9:]{8}(\\.[0-9]+)? [-+][0-9]{4} [^ ]+ m=\\+[0-9]+\\.[0-9]{9}\n"));
}

TEST(ModuleError, ReportTime) {
  const char* old = std::getenv("TZ");
  // Copied into a string, since the setenv calls below may invalidate the pointer that getenv
  // returned.
  std::string saved = old != nullptr ? old : "";
  auto t = sys_days{2023y / April / 15} + 13h + 5min + 9s;
  struct Case {
    const char* tz;
    system_clock::time_point t;
    nanoseconds mono;
    std::string want;
  };
  // Trailing zeros of the fraction are dropped: 42ms gives .042, 100us gives .0001 and zero gives
  // no fraction. The monotonic part keeps nine digits and its sign. In the last case 15 April
  // falls in summer time, so 13:05 UTC prints as 15:05 +0200.
  std::vector<Case> cases = {
      {"UTC0", t + 42ms, 12345678ns, "2023-04-15 13:05:09.042 +0000 UTC m=+0.012345678"},
      {"UTC0", t, 3s, "2023-04-15 13:05:09 +0000 UTC m=+3.000000000"},
      {"UTC0", t + 123456789ns, -1500ms, "2023-04-15 13:05:09.123456789 +0000 UTC m=-1.500000000"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", t + 100us, 0ns,
       "2023-04-15 15:05:09.0001 +0200 CEST m=+0.000000000"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(modules::FormatReportTime(c.t, c.mono), c.want);
  }
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Must stay out of line: the trace test looks for this function's name in the first frame, and
// inlining could remove that frame.
[[gnu::noinline]] modules::ModuleErrorPtr failingWorker() {
  try {
    throw std::runtime_error("division by zero");
  } catch (...) {
    return modules::NewPanicError("intel", "updater", "worker", std::current_exception());
  }
}

TEST(ModuleError, PanicFromAnException) {
  auto e = failingWorker();
  EXPECT_EQ(e->Message(), "panic: division by zero");
  EXPECT_EQ(e->PanicValue(), "division by zero");
  EXPECT_EQ(e->Severity(), "panic");
  EXPECT_EQ(e->TaskType(), "worker");
  EXPECT_EQ(e->ModuleName(), "intel");
  EXPECT_EQ(e->TaskName(), "updater");
  // The trace starts at the function that built the report.
  EXPECT_THAT(e->StackTrace(), testing::StartsWith("thread "));
  EXPECT_THAT(e->StackTrace(), testing::ContainsRegex("\\[running\\]:\n[^\n]*failingWorker"));
  EXPECT_THAT(e->StackTrace(), HasSubstr("error_report_test.cpp:"));
  EXPECT_THAT(e->StackTrace(), testing::Not(HasSubstr("CurrentStackTrace")));
}

TEST(ModuleError, PanicValues) {
  // Throws a copy of its argument and turns the caught exception into text. The string literal
  // arrives as a const char pointer, so that type is covered too.
  auto value = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return modules::PanicValueText(std::current_exception());
    }
  };
  EXPECT_EQ(value(std::logic_error("bad state")), "bad state");
  EXPECT_EQ(value(std::string("text")), "text");
  EXPECT_EQ(value("literal"), "literal");
  EXPECT_EQ(value(errors::New("an error")), "an error");
  // A type with no known text falls back to its type name, and the value 42 is lost.
  EXPECT_EQ(value(42), "unknown exception of type int");
  EXPECT_EQ(modules::PanicValueText(nullptr), "<nil>");
  auto p = modules::NewPanicError("m", "t", "microtask", "plain");
  EXPECT_EQ(p->Message(), "panic: plain");
  EXPECT_EQ(p->PanicValue(), "plain");
}

TEST(ModuleError, IsAnError) {
  auto e = modules::NewErrorMessage("api", "stop module", errors::New("port busy"));
  Error err = e->AsError();
  EXPECT_EQ(err.Message(), "port busy");
  Error wrapped = errors::Wrap(err, "modules: could not stop module api");
  const auto* found = errors::As<modules::ModuleError>(wrapped);
  ASSERT_NE(found, nullptr);
  // Same address, not just equal content: wrapping keeps the report itself reachable inside the
  // error chain.
  EXPECT_EQ(found, e.get());
  EXPECT_EQ(found->Severity(), "error");
  auto info = modules::NewInfoMessage("base", "note");
  EXPECT_EQ(info->Severity(), "info");
  EXPECT_EQ(info->TaskName(), "");
  EXPECT_EQ(info->Message(), "note");
}

}  // namespace
