/*
 * Tests the built-in metrics at three depths: the helpers for instance names and labels on fixed
 * input, the statistics read from the running system, and the complete export. The tests on the
 * export create the built-in metrics, write them with a given permission and level, and search the
 * text. Since real machine values vary, those tests check names, ranges and differences instead of
 * fixed numbers. The last one hands the export to an independent Prometheus parser in Python and
 * compares the series names.
 */
#include "foundation/metrics/builtin.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/dataroot/dataroot.hpp"
#include "foundation/info/info.hpp"
#include "foundation/log/log.hpp"

namespace foundation::metrics {
namespace {

// The registry and the global labels are shared by the whole process, so they are reset on both
// sides of a test; otherwise leftover metrics would collide with the next creation.
class BuiltinTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::ResetForTesting(); }
  void TearDown() override { detail::ResetForTesting(); }
};

bool Contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST_F(BuiltinTest, DefaultInstance) {
  struct Case {
    const char* host;
    const char* want;
  };
  // "-1host" is the case that shows the order: the dash goes first, and the remaining "1host"
  // fails on its digit. A dot is not stripped, so "a.b" gives nothing.
  for (auto c : {Case{"my-host", "myhost"}, Case{"gw1", "gw1"}, Case{"1host", ""},
                 Case{"-1host", ""}, Case{"a.b", ""}, Case{"", ""}, Case{"_x-y_", "_xy_"}}) {
    EXPECT_EQ(detail::DefaultInstanceFor(c.host), c.want) << c.host;
  }
}

TEST_F(BuiltinTest, FlagsRegistered) {
  detail::initFlags();
  EXPECT_EQ(CommentFlag(), "");
  EXPECT_EQ(PushFlag(), "");
  // The host name differs between machines, so the expected value is computed here the way the
  // flag's default is.
  EXPECT_EQ(InstanceFlag(), detail::DefaultInstanceFor([] {
              char b[256] = {};
              gethostname(b, sizeof b - 1);
              return std::string(b);
            }()));
}

TEST_F(BuiltinTest, GlobalLabelsInRuntimeLines) {
  // The quote in the value of z checks that global label values are escaped.
  Labels global = {{"instance", "gw1"}, {"z", "a\"b"}};
  std::string in =
      "process_num_threads 12\n"
      "x{a=\"1\"} 5\n"
      "# HELP x some text\n"
      "# TYPE x counter\n"
      "\n"
      "novalue\n"
      "y 1.5e+06\n";
  EXPECT_EQ(detail::AddGlobalLabelsToLines(in, global),
            "process_num_threads{instance=\"gw1\", z=\"a\\\"b\"} 12\n"
            "x{instance=\"gw1\", z=\"a\\\"b\", a=\"1\"} 5\n"
            "# HELP x some text\n"
            "# TYPE x counter\n"
            "y{instance=\"gw1\", z=\"a\\\"b\"} 1.5e+06\n");
}

TEST_F(BuiltinTest, RuntimeLinesFromProc) {
  std::string lines = detail::RuntimeLines();
  for (const char* name :
       {"process_cpu_seconds_total ", "process_num_threads ", "process_resident_memory_bytes ",
        "process_start_time_seconds ", "process_virtual_memory_bytes ", "process_open_fds ",
        "runtime_heap_in_use_bytes "}) {
    // The names end in a blank and must start a line, so a longer name that merely contains one of
    // them does not count.
    EXPECT_TRUE(Contains(lines, std::string("\n") + name) || lines.starts_with(name))
        << name << "\n"
        << lines;
  }
}

TEST_F(BuiltinTest, HostStatistics) {
  auto total = MemTotal();
  ASSERT_TRUE(total.has_value());
  EXPECT_GT(*total, 0u);
  ASSERT_TRUE(MemUsed() && MemAvailable() && MemUsedPercent());
  // Holds for any reading, since queryMem() never lets used exceed the total.
  EXPECT_LE(*MemUsed(), *total);
  EXPECT_GE(*MemUsedPercent(), 0.0);
  EXPECT_LE(*MemUsedPercent(), 100.0);
  ASSERT_TRUE(LoadAvg1() && LoadAvg5() && LoadAvg15());
  EXPECT_GE(*LoadAvg1(), 0.0);
}

TEST_F(BuiltinTest, BuiltinMetricsByPermissionAndLevel) {
  ASSERT_FALSE(AddGlobalLabel("instance", "gw1"));
  ASSERT_FALSE(detail::CreateBuiltinMetrics("hello"));

  std::string anyone;
  WriteMetrics(anyone, PermitAnyone, ExpertiseLevelDeveloper);
  // No built-in metric is open to anyone, so even the highest level yields nothing.
  EXPECT_EQ(anyone, "");

  std::string user;
  WriteMetrics(user, PermitUser, ExpertiseLevelUser);
  // The leading newline ties the match to the start of a line; it works because these series are
  // not the first in the export.
  EXPECT_TRUE(Contains(user, "\nhost_mem_total{instance=\"gw1\"} ")) << user;
  EXPECT_TRUE(Contains(user, "\nhost_load_avg_15{instance=\"gw1\"} ")) << user;
  EXPECT_TRUE(Contains(user, "\nlogs_critical_total{instance=\"gw1\"} ")) << user;
  EXPECT_TRUE(Contains(user, "comment=\"hello\"")) << user;
  EXPECT_TRUE(Contains(user, "os=\"linux\"")) << user;
  EXPECT_TRUE(Contains(user, "version=\"")) << user;
  // The runtime metric needs admin permission and developer level, and this reader has neither.
  EXPECT_FALSE(Contains(user, "process_")) << user;

  std::string dev;
  WriteMetrics(dev, PermitAdmin, ExpertiseLevelDeveloper);
  EXPECT_TRUE(Contains(dev, "\nprocess_num_threads{instance=\"gw1\"} ")) << dev;

  // Creating them again collides.
  Error again = detail::CreateBuiltinMetrics("hello");
  EXPECT_TRUE(errors::Is(again, ErrAlreadyRegistered()));
}

TEST_F(BuiltinTest, LogCountersFollowTheLogger) {
  ASSERT_FALSE(detail::CreateBuiltinMetrics(""));
  // Exports everything and reads the number after the name. The blank right behind the name relies
  // on there being no global labels, which the reset ensures; the 2 skips the newline and that
  // blank.
  auto value = [](const std::string& name) {
    std::string out;
    WriteMetrics(out, PermitSelf, ExpertiseLevelDeveloper);
    auto p = out.find("\n" + name + " ");
    EXPECT_NE(p, std::string::npos) << out;
    return std::stoull(out.substr(p + name.size() + 2));
  };
  // Log counts run for the whole process and are not reset with the registry, so only the
  // difference can be checked.
  uint64_t before = value("logs_warning_total");
  log::Warning("metrics test warning");
  EXPECT_EQ(value("logs_warning_total"), before + 1);
}

TEST_F(BuiltinTest, UnknownBuildValuesAndDiskWithoutRoot) {
  // As in a build without build information, also when this one has it.
  const info::detail::BuildValues stamped = info::detail::GetBuildValues();
  info::detail::BuildValues unknown = stamped;
  unknown.commit = "[commit unknown]";
  info::detail::SetBuildValuesForTesting(unknown);
  Error created = detail::CreateBuiltinMetrics("");
  std::string out;
  WriteMetrics(out, PermitSelf, ExpertiseLevelDeveloper);
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // would leave the changed values to later tests.
  info::detail::SetBuildValuesForTesting(stamped);
  ASSERT_FALSE(created);
  EXPECT_TRUE(Contains(out, "commit=\"unknown\"")) << out;
  // Another test in the same process may already have set a data root; only without one is the
  // missing statistic exported as 0.
  if (dataroot::Root() == nullptr) {
    EXPECT_TRUE(Contains(out, "\nhost_disk_total 0\n")) << out;
  }
}

// The whole export must read with a Prometheus text parser that is not ours.
TEST_F(BuiltinTest, ExportParsesWithPrometheusClient) {
  const char* py = "/usr/bin/python3";
  if (access(py, X_OK) != 0 ||
      std::system("/usr/bin/python3 -c 'import prometheus_client.parser' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-prometheus-client not installed";
  }
  // The process id keeps runs that happen at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("metrics_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  (void)dataroot::Initialize(dir.string(), 0755);

  ASSERT_FALSE(AddGlobalLabel("instance", "gw1"));
  // The quotes and the line break here, and the backslash in the label below, must come out
  // escaped or the parser fails.
  ASSERT_FALSE(detail::CreateBuiltinMetrics("a \"quoted\"\nline"));
  auto h = NewHistogram("req/seconds", {{"path", "/x"}});
  // 0.0 falls into the lowest bucket and 1e18 into the highest, so the open-ended ranges at both
  // ends are parsed too.
  for (double v : {0.0, 0.001, 0.5, 1.0, 3.3, 1e18}) (*h)->Update(v);
  auto c = NewCounter("conn/total", {{"dir", "in\\out"}});
  (*c)->Add(42);

  std::string out;
  WriteMetrics(out, PermitSelf, ExpertiseLevelDeveloper);
  std::ofstream(dir / "metrics.txt") << out;
  std::ofstream(dir / "parse.py") << R"(import sys
from prometheus_client.parser import text_string_to_metric_families
for fam in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in fam.samples:
        print(s.name)
)";
  // Python's error output goes into the same pipe, so a failed parse shows its traceback in the
  // assertion below.
  std::string cmd = std::string(py) + " " + (dir / "parse.py").string() + " " +
                    (dir / "metrics.txt").string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string parsed;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) parsed.append(buf, n);
  int status = pclose(p);
  ASSERT_EQ(status, 0) << parsed;

  std::set<std::string> names;
  std::istringstream ps(parsed);
  for (std::string l; std::getline(ps, l);) names.insert(l);
  std::istringstream os(out);
  size_t lines = 0;
  for (std::string l; std::getline(os, l); ++lines) {
    // The name ends at the label brace or, without labels, at the blank before the value.
    std::string name = l.substr(0, l.find_first_of("{ "));
    EXPECT_TRUE(names.contains(name)) << name;
  }
  // Without this an empty export would pass, as the loop above would check nothing.
  EXPECT_GT(lines, 20u);
  for (const char* want :
       {"info", "host_mem_total", "host_disk_total", "logs_error_total", "process_num_threads",
        "req_seconds_bucket", "req_seconds_sum", "req_seconds_count", "conn_total"}) {
    EXPECT_TRUE(names.contains(want)) << want << "\n" << parsed;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace foundation::metrics
