/*
 * Checks the report text, as whole strings where the output is fixed and by fragments where it
 * depends on the machine, the threads or the clock. Build values, the last module error and the
 * logged lines belong to the process, not to an Info, so tests can affect each other. By default
 * gtest runs suites in the order they first appear, which puts the golden cases of DebugTest
 * before the Debug cases that report an error and write logs.
 */
#include "foundation/utils/debug/debug.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "foundation/info/info.hpp"
#include "foundation/log/line.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/error_report.hpp"
#include "foundation/modules/microtasks.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/tasks.hpp"

namespace debug = foundation::utils::debug;
namespace info = foundation::info;
namespace modules = foundation::modules;
namespace concurrency = foundation::concurrency;
using foundation::Error;

namespace {

// Filled by position in the field order of PlatformInfo, so reordering that struct changes what
// these values mean.
debug::PlatformInfo vmFacts() {
  return {"debian", "debian", "12.5", "linux", "6.1.0-18-amd64", "x86_64", "kvm", "guest"};
}

// Sections whose output does not depend on the machine or the clock.
std::string buildReport(const std::string& style) {
  debug::Info d(style);
  d.AddSection("Plain", debug::NoFlags, {"a", "b"});
  // The empty last line still gets a line feed before it, while the section above, without the
  // flag, runs its lines together as "ab".
  d.AddSection("Lines", debug::AddContentLineBreaks, {"one", "two", ""});
  d.AddSection("Code", debug::UseCodeSection, {"x"});
  d.AddVersionInfo();
  d.AddPlatformInfo(vmFacts());
  // With neither virtualization nor role the VM line becomes an empty line. The third variant
  // below keeps the role "guest" and drops only the virtualization, which gives "VM:
  // unidentified".
  auto bare = vmFacts();
  bare.virtualization.clear();
  bare.role.clear();
  d.AddPlatformInfo(bare);
  auto unnamed = vmFacts();
  unnamed.virtualization.clear();
  d.AddPlatformInfo(unnamed);
  d.AddPlatformInfo(foundation::Result<debug::PlatformInfo>(
      foundation::errors::Unexpected(foundation::errors::New("context canceled"))));
  d.AddLastReportedModuleError();
  d.AddLastUnexpectedLogs();
  return d.Buffer;
}

// Expected version text for the build values of SetUp. The compiler version is taken from
// __VERSION__, so the comparison does not depend on the compiler release; user "ci" and host
// "builder" appear joined as ci@builder.
std::string fullVersion() {
  return "Gatewright\nversion 1.2.3\n\ncommit tags/v1.2.3-0-gabc\n" +
         fmt::format("built with {} (gcc) linux/amd64\n", __VERSION__) +
         "  using options -O2\n  by ci@builder\n  on 2026-01-02\n";
}

class DebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The build values are shared by the whole process, so they are saved here and TearDown
    // restores them, even after a failed assertion.
    saved_ = info::detail::GetBuildValues();
    info::detail::SetBuildValuesForTesting({"Gatewright", "1.2.3", "tags/v1.2.3-0-gabc", "GPLv3",
                                            "-O2", "ci", "builder", "2026-01-02", "src", true});
  }
  void TearDown() override { info::detail::SetBuildValuesForTesting(saved_); }
  info::detail::BuildValues saved_;
};

// Runs first in a fresh process: no module error and no unexpected logs yet.
TEST_F(DebugTest, GoldenPlainStyle) {
  std::string want =
      "**Plain**:\n\nab"
      "\n\n**Lines**:\n\none\ntwo\n"
      "\n\n**Code**:\n\n```\nx\n```\n"
      "\n\n**Version 1.2.3**:\n\n```\n" +
      fullVersion() +
      "\n```\n"
      "\n\n**Platform: debian 12.5**:\n\n```\nSystem: debian linux (debian) 12.5\n"
      "Kernel: 6.1.0-18-amd64 x86_64\nVM: kvm\n```\n"
      "\n\n**Platform: debian 12.5**:\n\n```\nSystem: debian linux (debian) 12.5\n"
      "Kernel: 6.1.0-18-amd64 x86_64\n\n```\n"
      "\n\n**Platform: debian 12.5**:\n\n```\nSystem: debian linux (debian) 12.5\n"
      "Kernel: 6.1.0-18-amd64 x86_64\nVM: unidentified\n```\n"
      "\n\n**Platform Information**:\n\nFailed to get: context canceled"
      "\n\n**No Module Error**:\n\n"
      "\n\n**No Unexpected Logs**:\n\n";
  EXPECT_EQ(buildReport(""), want);
  EXPECT_EQ(buildReport("markdown"), want) << "any style but github is plain";
}

TEST_F(DebugTest, GoldenGithubStyle) {
  // A fenced section has a blank line before its closing tag, an unfenced one just a line feed. An
  // empty section therefore shows three line feeds: two after the summary and one before the tag.
  std::string want =
      "<details>\n<summary>Plain</summary>\n\nab\n</details>"
      "\n\n<details>\n<summary>Lines</summary>\n\none\ntwo\n\n</details>"
      "\n\n<details>\n<summary>Code</summary>\n\n```\nx\n```\n\n</details>"
      "\n\n<details>\n<summary>Version 1.2.3</summary>\n\n```\n" +
      fullVersion() +
      "\n```\n\n</details>"
      "\n\n<details>\n<summary>Platform: debian 12.5</summary>\n\n```\n"
      "System: debian linux (debian) 12.5\nKernel: 6.1.0-18-amd64 x86_64\nVM: kvm\n```\n\n"
      "</details>"
      "\n\n<details>\n<summary>Platform: debian 12.5</summary>\n\n```\n"
      "System: debian linux (debian) 12.5\nKernel: 6.1.0-18-amd64 x86_64\n\n```\n\n</details>"
      "\n\n<details>\n<summary>Platform: debian 12.5</summary>\n\n```\n"
      "System: debian linux (debian) 12.5\nKernel: 6.1.0-18-amd64 x86_64\nVM: unidentified\n"
      "```\n\n</details>"
      "\n\n<details>\n<summary>Platform Information</summary>\n\n"
      "Failed to get: context canceled\n</details>"
      "\n\n<details>\n<summary>No Module Error</summary>\n\n\n</details>"
      "\n\n<details>\n<summary>No Unexpected Logs</summary>\n\n\n</details>";
  EXPECT_EQ(buildReport("github"), want);
}

TEST_F(DebugTest, DevelopmentVersionTitle) {
  // The commit text follows git describe: 4 instead of 0 after the tag means four commits past it,
  // hence a development build. The title marks this with a star after the version, which together
  // with the two closing the bold text makes three.
  info::detail::SetBuildValuesForTesting({"Gatewright", "1.2.3", "tags/v1.2.3-4-gabc", "GPLv3",
                                          "-O2", "ci", "builder", "2026-01-02", "src", true});
  debug::Info d;
  d.AddVersionInfo();
  EXPECT_TRUE(
      d.Buffer.starts_with("**Version 1.2.3***:\n\n```\nGatewright\n"
                           "development build, built on top version 1.2.3\n"))
      << d.Buffer;
}

TEST(Debug, LastReportedModuleError) {
  testing::internal::CaptureStderr();
  modules::NewErrorMessage("net env", "start module", foundation::errors::New("boom"))->Report();
  (void)testing::internal::GetCapturedStderr();
  debug::Info d;
  d.AddLastReportedModuleError();
  // The title capitalises each word of the module name, "net env" to "Net Env"; the ModuleName
  // line in the body keeps it as given.
  EXPECT_TRUE(d.Buffer.starts_with("**Net Env Module Error**:\n\n```\nMessage: boom\nTimestamp: "))
      << d.Buffer;
  EXPECT_NE(d.Buffer.find("ModuleName: net env\nTaskName: start module\n"), std::string::npos);
  EXPECT_TRUE(d.Buffer.ends_with("\n\n```\n")) << "the report text ends with a line feed";
}

TEST(Debug, LastUnexpectedLogs) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The sink drops every line, so the section has to find them without the log output.
  foundation::log::detail::SetOutputForTesting([](std::string_view) {});
  ASSERT_FALSE(foundation::log::Start());
  foundation::log::Warning("disk almost full");
  foundation::log::Error("disk full");
  foundation::log::detail::Flush();

  debug::Info d("github");
  // 1767261600 is 10:00:00 UTC on 1 January 2026, and the 7 milliseconds show the padding to three
  // digits: 260101 10:00:00.007. TZ is set to UTC above so that the expected hour does not depend
  // on the machine's zone.
  d.Now = [] {
    return std::chrono::system_clock::from_time_t(1767261600) + std::chrono::milliseconds(7);
  };
  d.AddLastUnexpectedLogs();
  EXPECT_TRUE(d.Buffer.starts_with("<details>\n<summary>Unexpected Logs</summary>\n\n```\n"))
      << d.Buffer;
  EXPECT_TRUE(d.Buffer.ends_with("\n260101 10:00:00.007 CURRENT TIME\n```\n\n</details>"))
      << d.Buffer;
  auto warn = d.Buffer.find("WARN"), err = d.Buffer.find("ERRO");
  ASSERT_NE(warn, std::string::npos);
  ASSERT_NE(err, std::string::npos);
  EXPECT_LT(warn, err);
  EXPECT_NE(d.Buffer.find("disk almost full\n"), std::string::npos);
  EXPECT_NE(d.Buffer.find("disk full\n"), std::string::npos);
}

TEST(Debug, ThreadsWithFrameworkActivities) {
  using namespace std::chrono_literals;
  modules::Framework* fw = modules::Framework::New();
  fw->SetLogSink([](modules::LogLevel, const std::string&) {});
  modules::Module* m = fw->Register("dbg", nullptr, nullptr, nullptr);
  ASSERT_FALSE(fw->Start());
  concurrency::Signal release;
  std::atomic<int> started{0};
  for (int i = 0; i < 2; ++i) {
    // Both workers share a name and block at the same place, which lets their threads fall into
    // one group. They hold a reference to started, so Shutdown has to come before it goes out of
    // scope.
    m->StartWorker("waiter", [&, release](const concurrency::Context&) {
      started.fetch_add(1);
      release.Wait();
      return Error();
    });
  }
  modules::NewTask(m, "sweep", [&, release](const concurrency::Context&, modules::Task&) {
    started.fetch_add(1);
    release.Wait();
    return Error();
  })->Queue();
  modules::StartMicroTask(m, "lookup", 1s, [&, release](const concurrency::Context&) {
    started.fetch_add(1);
    release.Wait();
    return Error();
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Four activities are awaited: two workers, one task and one microtask. The deadline turns a
  // missing one into a failed assertion instead of an endless loop.
  while (started.load() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(started.load(), 4);

  // The threads may still be on their way into the wait; look again until
  // the two waiting workers fall into one group.
  debug::Info d;
  deadline = std::chrono::steady_clock::now() + 10s;
  do {
    // Each attempt needs a new Info, because sections are appended and an earlier profile would
    // stay in Buffer.
    d = debug::Info();
    d.AddGoroutineStack();
  } while (d.Buffer.find("2 @ S (sleeping)") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline);
  // Closed only after the last profile is taken, since the activities must still be running to be
  // listed; they return once it is closed.
  release.Close();
  (void)fw->Shutdown();

  EXPECT_TRUE(d.Buffer.starts_with("**Goroutine Stack**:\n\n```\nthread profile: total "))
      << d.Buffer;
  EXPECT_NE(d.Buffer.find("2 @ S (sleeping)"), std::string::npos) << d.Buffer;
  EXPECT_NE(d.Buffer.find("#\tworker \"waiter\" of module \"dbg\"\n"), std::string::npos);
  EXPECT_NE(d.Buffer.find("#\ttask \"sweep\" of module \"dbg\"\n"), std::string::npos);
  EXPECT_NE(d.Buffer.find("#\tmicrotask \"lookup\" of module \"dbg\"\n"), std::string::npos);
  EXPECT_NE(d.Buffer.find("#\tno framework activity\n"), std::string::npos);
  EXPECT_TRUE(d.Buffer.ends_with("and their counts.\n```\n")) << d.Buffer;
}

TEST(Debug, PlatformFacts) {
  auto [ctx, cancel] = concurrency::WithCancel(concurrency::Context::Background());
  auto p = debug::GetPlatformInfo(ctx);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->os, "linux");
  EXPECT_FALSE(p->kernelVersion.empty());
  EXPECT_FALSE(p->kernelArch.empty());
  // Cancelling makes the next read fail with a known message, so the failure section can be
  // compared in full.
  cancel();
  auto failed = debug::GetPlatformInfo(ctx);
  ASSERT_FALSE(failed.has_value());
  debug::Info d;
  d.AddPlatformInfo(ctx);
  EXPECT_EQ(d.Buffer, "**Platform Information**:\n\nFailed to get: context canceled");
}

}  // namespace
