/*
 * Table tests for version parsing, printing and ordering, plus a sort that uses the operators as a
 * caller would. Accepted texts are compared with their canonical form, which is parsed again to
 * show that it is stable. Refused texts are matched by reason, and comparisons are run in both
 * directions.
 */
#include "foundation/utils/semver/semver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace foundation::utils::semver {
namespace {

TEST(SemverTest, ParseCanonicalText) {
  struct Case {
    std::string in, canonical;
  };
  // Covers the lenient forms: leading zeros vanish, a fourth segment survives, and a label may
  // follow a number directly, even after two segments ("1.2beta.1" becomes "1.2.0-beta.1"). The
  // last row is the largest uint64_t.
  const Case cases[] = {
      {"0", "0.0.0"},
      {"1.2", "1.2.0"},
      {"v0.7.19", "0.7.19"},
      {"1.2.3", "1.2.3"},
      {"01.002.3", "1.2.3"},
      {"1.2.3.4", "1.2.3.4"},
      {"1.2.3-beta", "1.2.3-beta"},
      {"1.2.3beta", "1.2.3-beta"},
      {"1.2beta.1", "1.2.0-beta.1"},
      {"1.2.3-0.rc-1", "1.2.3-0.rc-1"},
      {"1.2.3+build.7", "1.2.3+build.7"},
      {"v1.2.3-rc.1+sha.abc-def", "1.2.3-rc.1+sha.abc-def"},
      {"1.0.0--x", "1.0.0--x"},
      {"18446744073709551615", "18446744073709551615.0.0"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().Message();
    EXPECT_EQ(v->String(), c.canonical) << c.in;
    // Original keeps the "v", the zeros and the missing dash that String changes.
    EXPECT_EQ(v->Original(), c.in);
    // The canonical text parses back to itself.
    auto again = Parse(v->String());
    ASSERT_TRUE(again.has_value()) << c.canonical;
    EXPECT_EQ(again->String(), c.canonical);
  }
}

TEST(SemverTest, Parts) {
  auto v = Parse("v3.4.5-alpha.2+m");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Major(), 3u);
  EXPECT_EQ(v->Minor(), 4u);
  EXPECT_EQ(v->Patch(), 5u);
  EXPECT_EQ(v->Prerelease(), "alpha.2");
  EXPECT_EQ(v->Metadata(), "m");
  EXPECT_EQ(Version().String(), "0.0.0");
}

TEST(SemverTest, ParseErrors) {
  struct Case {
    std::string in, why;
  };
  // The last two rows hit different limits: one more than the largest uint64_t fails while its
  // digits are read, but 300 ones are stopped by the length check before that.
  const Case cases[] = {
      {"", "expected a number"},
      {"v", "expected a number"},
      {"vv1.2", "expected a number"},
      {"x1.2", "expected a number"},
      {" 1.2.3", "expected a number"},
      {"1.2.3 ", "unexpected character"},
      {"1..2", "empty number segment"},
      {"1.2.", "empty number segment"},
      {"1.2.3-", "invalid pre-release label"},
      {"1.2.3-a..b", "invalid pre-release label"},
      {"1.2.3-a.", "invalid pre-release label"},
      {"1.2.3-a_b", "invalid pre-release label"},
      {"1.2.3+", "invalid build metadata"},
      {"1.2.3+a+b", "invalid build metadata"},
      {"1.2.3+a..b", "invalid build metadata"},
      {"1.2.3_4", "unexpected character"},
      {"18446744073709551616", "number too large"},
      {std::string(300, '1'), "too long"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in << " parsed as " << v->String();
    std::string msg = v.error().Message();
    // Searches for fragments because the message also quotes the input.
    EXPECT_NE(msg.find("malformed version: "), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.why), std::string::npos) << c.in << ": " << msg;
  }
}

TEST(SemverTest, CompareTable) {
  struct Case {
    std::string a, b;
    int want;
  };
  // Several rows differ between text order and version order: 1.10.0 is newer than 1.9.0, and
  // beta.11 newer than beta.2. The long runs of nines exceed uint64_t, so they have to be compared
  // as digit strings.
  const Case cases[] = {
      {"1.2.3", "1.2.3", 0},
      {"1.2", "1.2.0", 0},
      {"v1.2.0", "1.2.0.0", 0},
      {"1.2.3+a", "1.2.3+b", 0},
      {"1.2.3", "1.2.4", -1},
      {"1.10.0", "1.9.0", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.2.3.1", "1.2.3", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-1", "1.0.0-alpha", -1},
      {"1.0.0-beta", "1.0.0-alpha", 1},
      {"1.0.0-007", "1.0.0-7", 0},
      {"1.0.0-99999999999999999999999", "1.0.0-99999999999999999999998", 1},
      // A part missing from the shorter label: older than a number, newer
      // than a word.
      {"1.0.0-alpha", "1.0.0-alpha.1", 1},
      {"1.0.0-alpha", "1.0.0-alpha.beta", -1},
      {"1.2.3beta", "1.2.3-beta", 0},
  };
  for (const auto& c : cases) {
    auto a = Parse(c.a);
    auto b = Parse(c.b);
    ASSERT_TRUE(a.has_value() && b.has_value()) << c.a << " " << c.b;
    EXPECT_EQ(a->Compare(*b), c.want) << c.a << " vs " << c.b;
    // Swapping the sides must flip the sign, which catches a rule that handles one side only, such
    // as the pair for missing parts.
    EXPECT_EQ(b->Compare(*a), -c.want) << c.b << " vs " << c.a;
    EXPECT_EQ(*a == *b, c.want == 0);
    EXPECT_EQ(*a < *b, c.want < 0);
  }
}

TEST(SemverTest, SortsAscending) {
  // Plain string sorting would put 0.10.0 before 0.2.0, and 1.0.0 before its own pre-releases.
  std::vector<std::string> texts = {"1.0.0",  "0.2.0", "1.0.0-rc.1",
                                    "0.10.0", "0.1.0", "1.0.0-beta"};
  std::vector<Version> vs;
  for (const auto& t : texts) vs.push_back(*Parse(t));
  // std::sort uses <, which the language derives from <=>.
  std::sort(vs.begin(), vs.end());
  std::vector<std::string> got;
  for (const auto& v : vs) got.push_back(v.String());
  EXPECT_EQ(got, (std::vector<std::string>{"0.1.0", "0.2.0", "0.10.0", "1.0.0-beta", "1.0.0-rc.1",
                                           "1.0.0"}));
}

}  // namespace
}  // namespace foundation::utils::semver
