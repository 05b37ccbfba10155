/*
 * Checks the version texts, the completeness check and the JSON form of the build record, using
 * made-up values put in place through the test hooks. Those values are process-wide, so the
 * fixture saves them before each test and puts them back afterwards. The table-driven tests start
 * each case from a complete build and change just the fields under test.
 */
#include "foundation/info/info.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "foundation/structs/json.hpp"

namespace info = foundation::info;
using info::detail::BuildValues;

namespace {

// Holds no placeholder, so CheckVersion accepts it until a case spoils a field. The values are
// given by position and must follow the member order of BuildValues. The options carry "§" marks
// so that the tests can tell the raw form from the one shown with blanks.
BuildValues fullBuild() {
  return BuildValues{"Gatewright Core",
                     "1.2.3",
                     "tags/v1.2.3-0-gdeadbeef",
                     "GPLv3",
                     "-O2\u00a7-g\u00a7lto",
                     "builder",
                     "buildhost",
                     "2026-01-02T03:04:05Z",
                     "https://example.invalid/src.git",
                     false};
}

// The expected platform is linux/amd64, the text FullVersion() gives for an x86-64 build.
std::string toolchainLine() {
  // The toolchain part of the version text depends on the compiler in use.
#if defined(__clang__)
  const char* compiler = "clang";
#else
  const char* compiler = "gcc";
#endif
  return fmt::format("built with {} ({}) linux/amd64\n", __VERSION__, compiler);
}

class InfoTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = info::detail::GetBuildValues(); }
  void TearDown() override {
    info::detail::SetBuildValuesForTesting(saved_);
    // An empty name makes CheckVersion look at the real command line again.
    info::detail::SetProgramNameForTesting("");
  }
  BuildValues saved_;
};

// The first case has a commit past the tag but no comparison, so it gets no star. The last one
// shows that "-0-" alone is not enough: the tag itself has to match the version too.
TEST_F(InfoTest, VersionAndFullVersion) {
  struct Case {
    const char* name;
    bool compare;
    const char* commit;
    const char* version;
    bool dev;
  } cases[] = {
      {"no comparison", false, "tags/v1.2.3-4-gdeadbeef", "1.2.3", false},
      {"release tag", true, "tags/v1.2.3-0-gdeadbeef", "1.2.3", false},
      {"four commits past the tag", true, "tags/v1.2.3-4-gdeadbeef", "1.2.3*", true},
      {"other tag", true, "tags/v1.2.4-0-gdeadbeef", "1.2.3*", true},
      {"branch", true, "heads/main-0-gdeadbeef", "1.2.3*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildValues v = fullBuild();
    v.compareVersion = c.compare;
    v.commit = c.commit;
    info::detail::SetBuildValuesForTesting(v);
    EXPECT_EQ(info::Version(), c.version);
    // Release and development builds differ in this heading alone; the commit is printed as given
    // in both.
    std::string head = c.dev ? "Gatewright Core\ndevelopment build, built on top version 1.2.3\n"
                             : "Gatewright Core\nversion 1.2.3\n";
    EXPECT_EQ(info::FullVersion(), head + fmt::format("\ncommit {}\n", c.commit) + toolchainLine() +
                                       "  using options -O2 -g lto\n"
                                       "  by builder@buildhost\n"
                                       "  on 2026-01-02T03:04:05Z\n");
  }
}

TEST_F(InfoTest, Placeholders) {
  // With the comparison off, the placeholders are printed as they stand and no star is added.
  info::detail::SetBuildValuesForTesting(BuildValues{
      "[NAME]", "[version unknown]", "[commit unknown]", "[license unknown]", "[options unknown]",
      "[user unknown]", "[host unknown]", "[date unknown]", "[source unknown]", false});
  EXPECT_EQ(info::Version(), "[version unknown]");
  EXPECT_EQ(info::FullVersion(), "[NAME]\nversion [version unknown]\n\ncommit [commit unknown]\n" +
                                     toolchainLine() +
                                     "  using options [options unknown]\n"
                                     "  by [user unknown]@[host unknown]\n"
                                     "  on [date unknown]\n");
  // SetInfo leaves the commit at "[commit unknown]". That does not begin with "tags/v0.1.0-0-", so
  // turning the comparison on is enough to give the version its star.
  info::SetInfo("prog", "0.1.0", "MIT", true);
  EXPECT_EQ(info::Name(), "prog");
  EXPECT_EQ(info::Version(), "0.1.0*");
}

TEST_F(InfoTest, CheckVersion) {
  const std::string scriptMsg =
      "please build using the supplied build script.\n$ scripts/build";
  struct Case {
    const char* name;
    const char* program;
    // Lambdas without captures convert to this pointer type, so each case can carry its own change
    // to the complete build.
    void (*edit)(BuildValues&);
    std::string want;  // empty: nil
  } cases[] = {
      {"complete build", "/usr/bin/prog", [](BuildValues&) {}, ""},
      {"name unset", "/usr/bin/prog", [](BuildValues& v) { v.name = "[NAME]"; },
       "must call SetInfo() before calling CheckVersion()"},
      {"date unset", "/usr/bin/prog", [](BuildValues& v) { v.buildDate = "[date unknown]"; },
       scriptMsg},
      {"source unset", "prog", [](BuildValues& v) { v.buildSource = "[source unknown]"; },
       scriptMsg},
      {"version unset", "prog", [](BuildValues& v) { v.version = "[version unknown]"; }, scriptMsg},
      {"test executable", "/tmp/x/modules.test",
       [](BuildValues& v) {
         // Either of these would fail under an ordinary program name; the empty result expected
         // here shows that the program name is looked at first.
         v.name = "[NAME]";
         v.buildDate = "[date unknown]";
       },
       ""},
      {"windows test executable", "C:\\x\\modules.test.exe",
       [](BuildValues& v) { v.buildDate = "[date unknown]"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildValues v = fullBuild();
    c.edit(v);
    info::detail::SetBuildValuesForTesting(v);
    // Without this the result would depend on what the running test executable is called.
    info::detail::SetProgramNameForTesting(c.program);
    foundation::Error err = info::CheckVersion();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

// GetInfo keeps the "§" marks that FullVersion turns into blanks. Comparing the whole text also
// pins the order of the keys.
TEST_F(InfoTest, GetInfoAsJSON) {
  info::detail::SetBuildValuesForTesting(fullBuild());
  auto text = foundation::structs::MarshalJSON(info::GetInfo());
  // Stops the test here on failure, since the next check dereferences the result.
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\"Name\":\"Gatewright Core\",\"Version\":\"1.2.3\",\"License\":\"GPLv3\","
            "\"Commit\":\"tags/v1.2.3-0-gdeadbeef\",\"BuildOptions\":\"-O2\u00a7-g\u00a7lto\","
            "\"BuildUser\":\"builder\",\"BuildHost\":\"buildhost\","
            "\"BuildDate\":\"2026-01-02T03:04:05Z\","
            "\"BuildSource\":\"https://example.invalid/src.git\"}");
}

}  // namespace
