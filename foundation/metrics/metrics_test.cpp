/*
 * Tests the metrics package through its public functions, comparing exact output text and error
 * messages. Tables of cases cover naming, permission defaults, number forms, bucket ranges and
 * export filters; single tests cover global labels, duplicates, metrics created during an export
 * and concurrent use. The registry is process-wide, so the fixture empties it around each test,
 * and within a test metric names have to be unique. Global labels have to be added before the test
 * creates its first metric.
 */
#include "foundation/metrics/metrics.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace foundation::metrics {
namespace {

// Resetting on both sides shields a test from metrics left by earlier code, and keeps value
// functions that capture its local variables by reference from staying in the registry after it
// ends.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::ResetForTesting(); }
  void TearDown() override { detail::ResetForTesting(); }
};

// Calls the metric directly, so neither permission nor expertise level hides its lines.
std::string Lines(const Metric& m) {
  std::string out;
  m.WritePrometheus(out);
  return out;
}

TEST_F(MetricsTest, IdentifiersAndLabelNames) {
  struct Case {
    std::string id;
    Labels labels;
    std::string want;  // labeled identifier or error text
  };
  // Spelled out instead of using kPrometheusFormat, so that a change of the constant shows up as a
  // failure.
  const std::string pat = "^[a-zA-Z_][a-zA-Z0-9_]*$";
  std::vector<Case> cases = {
      {"host/mem/total", {}, "host_mem_total"},
      {"_runtime", {}, "_runtime"},
      {"1abc", {}, "metric name \"1abc\" must match " + pat},
      {"a-b", {}, "metric name \"a-b\" must match " + pat},
      {"", {}, "metric name \"\" must match " + pat},
      {"x/y", {{"b", "2"}, {"a", "1"}}, "x_y{a=\"1\",b=\"2\"}"},
      {"q", {{"v", "say \"hi\"\n"}}, "q{v=\"say \\\"hi\\\"\\n\"}"},
      {"l", {{"ok", "1"}, {"bad-name", "x"}}, "metric label name \"bad-name\" must match " + pat},
  };
  for (const auto& c : cases) {
    auto r = NewCounter(c.id, c.labels);
    // Takes the identifier on success and the message on failure, so one table can hold both kinds
    // of case.
    std::string got = r ? (*r)->LabeledID() : r.error().Message();
    EXPECT_EQ(got, c.want) << c.id;
  }
}

TEST_F(MetricsTest, GlobalLabels) {
  ASSERT_FALSE(AddGlobalLabel("instance", "gw0"));
  ASSERT_FALSE(AddGlobalLabel("instance", "gw1"));  // replaces
  // Runs while no metric exists; after the first one the call would report ErrAlreadyStarted
  // before looking at the name.
  Error bad = AddGlobalLabel("bad-name", "x");
  EXPECT_EQ(bad.Message(), "metric label name \"bad-name\" must match ^[a-zA-Z_][a-zA-Z0-9_]*$");

  auto a = NewCounter("host/mem/total");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->LabeledID(), "host_mem_total{instance=\"gw1\"}");
  EXPECT_EQ((*a)->GetLabels().at("instance"), "gw1");
  // The metric's own instance label wins over the global one, and the global value is not added a
  // second time.
  auto own = NewCounter("own", {{"instance", "mine"}, {"z", "1"}});
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)->LabeledID(), "own{instance=\"mine\",z=\"1\"}");

  Error late = AddGlobalLabel("other", "x");
  EXPECT_TRUE(errors::Is(late, ErrAlreadyStarted()));
  EXPECT_EQ(late.Message(), "can only be changed before first metric is registered");
}

TEST_F(MetricsTest, FailedConstructorStillCountsAsFirst) {
  // The name is valid, so init completes and freezes the global labels before the missing function
  // is noticed. The metric itself does not reach the registry, which is why it is empty while
  // AddGlobalLabel already fails.
  auto r = NewFetchingCounter("f", {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrInvalidOptions()));
  EXPECT_EQ(r.error().Message(), "invalid options: no fetch function provided");
  EXPECT_TRUE(Registered().empty());
  EXPECT_TRUE(errors::Is(AddGlobalLabel("instance", "x"), ErrAlreadyStarted()));
}

TEST_F(MetricsTest, DuplicatesAndOrder) {
  ASSERT_TRUE(NewCounter("b", {{"k", "1"}}));
  ASSERT_TRUE(NewCounter("b", {{"k", "2"}}));  // same identifier, other labels: distinct
  ASSERT_TRUE(NewCounter("a"));
  ASSERT_TRUE(NewCounter("B"));
  auto dup = NewCounter("b", {{"k", "1"}});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(errors::Is(dup.error(), ErrAlreadyRegistered()));
  EXPECT_EQ(dup.error().Message(), "metric already registered");

  std::vector<std::string> ids;
  for (const auto& m : Registered()) ids.push_back(m->LabeledID());
  // Byte order puts the uppercase B before a, and the two b series are ordered by their label
  // text, not by creation.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b{k=\"1\"}", "b{k=\"2\"}"}));
}

TEST_F(MetricsTest, PermissionDefaults) {
  struct Case {
    int8_t in, want;
  };
  int i = 0;
  // Values below PermitAnyone, negative ones included, become PermitUser, while values from
  // PermitAnyone up are kept. The counter i gives each case its own name, since a repeated one
  // would be refused.
  for (auto c : {Case{0, PermitUser}, Case{-1, PermitUser}, Case{-2, PermitUser},
                 Case{PermitAnyone, PermitAnyone}, Case{PermitAdmin, PermitAdmin}}) {
    Options o;
    o.Permission = c.in;
    auto m = NewCounter("p" + std::to_string(i++), {}, &o);
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->Opts().Permission, c.want) << int(c.in);
  }
  // Passing no options takes the same path: the default 0 is raised to PermitUser.
  auto none = NewCounter("none");
  EXPECT_EQ((*none)->Opts().Permission, PermitUser);
}

TEST_F(MetricsTest, CounterLines) {
  auto c = NewCounter("conn/total", {{"dir", "in"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(Lines(**c), "conn_total{dir=\"in\"} 0\n");
  (*c)->Inc();
  (*c)->Add(5);
  (*c)->Dec();
  // 0 + 1 + 5 - 1 = 5.
  EXPECT_EQ((*c)->Get(), 5u);
  (*c)->Set(18446744073709551615ull);
  // The largest uint64_t value shows that the text is written unsigned.
  EXPECT_EQ(Lines(**c), "conn_total{dir=\"in\"} 18446744073709551615\n");

  uint64_t src = 7;
  // src is captured by reference, so changing it between the two writes proves that the function
  // runs on each write and no earlier value is reused.
  auto f = NewFetchingCounter("fetched", {}, [&] { return src; });
  ASSERT_TRUE(f);
  EXPECT_EQ(Lines(**f), "fetched 7\n");
  src = 9;
  EXPECT_EQ(Lines(**f), "fetched 9\n");
}

TEST_F(MetricsTest, GaugeNumberForm) {
  struct Case {
    double v;
    const char* want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The cases sit on both sides of the switch to exponent form: 0.0001234 (exponent -4) and
  // 123456.5 (exponent 5) stay fixed, 0.00001 (-5) and 1234567.5 (6) do not. 1e20 is integral but
  // outside the int64 range, so it is not printed as an integer.
  std::vector<Case> cases = {
      {3.0, "3"},
      {0.25, "0.25"},
      {1234567.5, "1.2345675e+06"},
      {0.00001, "1e-05"},
      {0.0001234, "0.0001234"},
      {123456.5, "123456.5"},
      {-2, "-2"},
      {-0.5, "-0.5"},
      {1e20, "1e+20"},
      {1.5e300, "1.5e+300"},
      {0, "0"},
      {nan, "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Copied so that the gauge's function owns its value and does not refer to the table.
    double v = c.v;
    auto g = NewGauge("g" + std::to_string(i++), {}, [v] { return v; });
    ASSERT_TRUE(g);
    EXPECT_EQ(Lines(**g), (*g)->LabeledID() + " " + c.want + "\n") << c.want;
  }
  auto missing = NewGauge("nofn", {}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrInvalidOptions()));
}

TEST_F(MetricsTest, HistogramBuckets) {
  struct Case {
    double v;
    const char* range;
  };
  // The expected ranges pin down the edges: 1.0 and 10 belong to the bucket that ends at them, but
  // 1e-9 belongs to the first regular bucket, not the one below, and 1e18 to the open top bucket.
  std::vector<Case> cases = {
      {0, "0...1.000e-09"},
      {1e-10, "0...1.000e-09"},
      {1e-9, "1.000e-09...1.136e-09"},
      {1.1e-9, "1.000e-09...1.136e-09"},
      {1.0, "8.799e-01...1.000e+00"},
      {1.0000001, "1.000e+00...1.136e+00"},
      {1.5, "1.468e+00...1.668e+00"},
      {10, "8.799e+00...1.000e+01"},
      {9.99e17, "8.799e+17...1.000e+18"},
      {1e18, "1.000e+18...+Inf"},
      {1e300, "1.000e+18...+Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Histogram::BucketRange(Histogram::BucketIndex(c.v)), c.range) << c.v;
  }
  // 27 decades from 1e-9 to 1e18 with 18 buckets each give 486, plus the bucket below and the one
  // above.
  EXPECT_EQ(Histogram::kBuckets, 488);
  // Ranges are contiguous: each upper bound is the next lower bound.
  for (int i = 0; i + 1 < Histogram::kBuckets; ++i) {
    const std::string& a = Histogram::BucketRange(i);
    const std::string& b = Histogram::BucketRange(i + 1);
    // The + 3 skips the three dots, leaving the upper bound text of bucket i to compare with the
    // lower bound text of bucket i + 1.
    EXPECT_EQ(a.substr(a.find("...") + 3), b.substr(0, b.find("..."))) << i;
  }
}

TEST_F(MetricsTest, HistogramLines) {
  auto empty = NewHistogram("never");
  ASSERT_TRUE(empty);
  // Without samples even the sum and count lines are left out.
  EXPECT_EQ(Lines(**empty), "");

  auto h = NewHistogram("req/seconds", {{"a", "1"}});
  ASSERT_TRUE(h);
  for (double v : {1.0, 0.0, 1e18, 5e18, -1.0, std::nan(""), 1.5}) (*h)->Update(v);
  // Seven values are passed but five count, as -1 and NaN are ignored. The sum is 6e18 exactly:
  // doubles near 1e18 are 128 apart and near 6e18 1024 apart, so adding 1.0 and 1.5 is lost in
  // rounding. It is still below 2^63 and prints as an integer.
  EXPECT_EQ(Lines(**h),
            "req_seconds_bucket{a=\"1\",vmrange=\"0...1.000e-09\"} 1\n"
            "req_seconds_bucket{a=\"1\",vmrange=\"8.799e-01...1.000e+00\"} 1\n"
            "req_seconds_bucket{a=\"1\",vmrange=\"1.468e+00...1.668e+00\"} 1\n"
            "req_seconds_bucket{a=\"1\",vmrange=\"1.000e+18...+Inf\"} 2\n"
            "req_seconds_sum{a=\"1\"} 6000000000000000000\n"
            "req_seconds_count{a=\"1\"} 5\n");

  std::vector<std::pair<std::string, uint64_t>> seen;
  (*h)->VisitNonZeroBuckets([&](const std::string& r, uint64_t n) { seen.emplace_back(r, n); });
  ASSERT_EQ(seen.size(), 4u);
  // 1e18 and 5e18 share the top bucket, which is visited last.
  EXPECT_EQ(seen.back(), (std::pair<std::string, uint64_t>{"1.000e+18...+Inf", 2}));

  (*h)->Reset();
  EXPECT_EQ(Lines(**h), "");

  auto plain = NewHistogram("plain");
  (*plain)->Update(0.25);
  (*plain)->UpdateDuration(std::chrono::steady_clock::now());
  std::string out = Lines(**plain);
  // The second sample is a measured duration, so its bucket and the sum cannot be predicted; only
  // the bucket of 0.25 and the total count are checked.
  EXPECT_NE(out.find("plain_bucket{vmrange=\"2.448e-01...2.783e-01\"} 1\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("plain_count 2\n"), std::string::npos) << out;
}

TEST_F(MetricsTest, WriteMetricsFiltersAndOrders) {
  ASSERT_FALSE(AddGlobalLabel("instance", "gw1"));
  Options anyone{.Permission = PermitAnyone};
  Options admin{.Permission = PermitAdmin, .ExpertiseLevel = ExpertiseLevelDeveloper};
  // Permission is left at 0 and becomes PermitUser, so this gauge is held back by its expertise
  // level alone when a plain user asks.
  Options expert{.ExpertiseLevel = ExpertiseLevelExpert};
  ASSERT_TRUE(NewGauge(
      "z/public", {}, [] { return 1.0; }, &anyone));
  ASSERT_TRUE(NewGauge("host/mem/total", {}, [] { return 1024.0; }));
  ASSERT_TRUE(NewGauge(
      "a/admin", {}, [] { return 2.0; }, &admin));
  ASSERT_TRUE(NewGauge(
      "m/expert", {}, [] { return 3.0; }, &expert));

  struct Case {
    int8_t perm;
    uint8_t level;
    std::string want;
  };
  // The first case shows that a high level does not make up for a missing permission; the second
  // and third differ only in level, which adds m_expert. Output follows the labeled identifier,
  // although z/public was created first.
  std::vector<Case> cases = {
      {PermitAnyone, ExpertiseLevelDeveloper, "z_public{instance=\"gw1\"} 1\n"},
      {PermitUser, ExpertiseLevelUser,
       "host_mem_total{instance=\"gw1\"} 1024\nz_public{instance=\"gw1\"} 1\n"},
      {PermitUser, ExpertiseLevelExpert,
       "host_mem_total{instance=\"gw1\"} 1024\nm_expert{instance=\"gw1\"} 3\n"
       "z_public{instance=\"gw1\"} 1\n"},
      {PermitSelf, ExpertiseLevelDeveloper,
       "a_admin{instance=\"gw1\"} 2\nhost_mem_total{instance=\"gw1\"} 1024\n"
       "m_expert{instance=\"gw1\"} 3\nz_public{instance=\"gw1\"} 1\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    WriteMetrics(out, c.perm, c.level);
    EXPECT_EQ(out, c.want) << int(c.perm) << "/" << int(c.level);
  }
}

TEST_F(MetricsTest, ExportJSON) {
  Options o{.Name = "Host Memory Total",
            .AlertLimit = 1.5,
            .Permission = PermitAdmin,
            .ExpertiseLevel = ExpertiseLevelExpert,
            .Persist = true};
  ASSERT_TRUE(NewCounter("host/mem/total", {{"a", "<1>"}}, &o));
  ASSERT_TRUE(NewCounter("b"));
  EXPECT_EQ(ExportMetricsJSON(),
            "[{\"Identifier\":\"b\",\"Labels\":{},\"LabeledIdentifier\":\"b\","
            "\"Options\":{\"Name\":\"\",\"AlertLimit\":0,\"AlertTimeframe\":0,"
            "\"Permission\":2,\"ExpertiseLevel\":0,\"Persist\":false}},"
            "{\"Identifier\":\"host/mem/total\",\"Labels\":{\"a\":\"\\u003c1\\u003e\"},"
            "\"LabeledIdentifier\":\"host_mem_total{a=\\\"\\u003c1\\u003e\\\"}\","
            "\"Options\":{\"Name\":\"Host Memory Total\",\"AlertLimit\":1.5,\"AlertTimeframe\":0,"
            "\"Permission\":3,\"ExpertiseLevel\":1,\"Persist\":true}}]");
}

TEST_F(MetricsTest, ValueFunctionMayCreateMetrics) {
  int n = 0;
  // Creating a counter needs the registry's exclusive lock, so this call would block if
  // WriteMetrics held its shared lock while running value functions.
  ASSERT_TRUE(NewGauge("maker", {}, [&] {
    (void)NewCounter("made" + std::to_string(n++));
    return 1.0;
  }));
  std::string out;
  WriteMetrics(out, PermitSelf, ExpertiseLevelDeveloper);
  // made0 is missing from the text because the snapshot was taken before it existed, yet it counts
  // among the two registered metrics below.
  EXPECT_EQ(out, "maker 1\n");
  EXPECT_EQ(Registered().size(), 2u);
}

TEST_F(MetricsTest, ConcurrentUpdatesAndExport) {
  auto c = NewCounter("c");
  auto h = NewHistogram("h");
  ASSERT_TRUE(c && h);
  constexpr int kThreads = 4, kPerThread = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        (*c)->Inc();
        (*h)->Update(1.0);
        // Each thread adds four metrics, at i = 0, 5000, 10000 and 15000, so insertions into the
        // sorted registry happen while the main thread exports. Thread number and i keep the names
        // distinct.
        if (i % 5000 == 0) (void)NewCounter("late" + std::to_string(t) + "_" + std::to_string(i));
      }
    });
  }
  // The text is discarded; these calls are here to overlap with the updates and registrations.
  for (int i = 0; i < 50; ++i) {
    std::string out;
    WriteMetrics(out, PermitSelf, ExpertiseLevelDeveloper);
  }
  // Exact totals can be checked only after the join, when the 4 * 20000 updates are done. A sum of
  // 80000 ones is exact in a double, so a lost update would show in the count or the sum.
  for (auto& t : ts) t.join();
  EXPECT_EQ((*c)->Get(), uint64_t{kThreads * kPerThread});
  EXPECT_EQ(Lines(**h),
            "h_bucket{vmrange=\"8.799e-01...1.000e+00\"} 80000\nh_sum 80000\n"
            "h_count 80000\n");
}

}  // namespace
}  // namespace foundation::metrics
