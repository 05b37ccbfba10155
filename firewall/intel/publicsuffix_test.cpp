#include "firewall/intel/publicsuffix.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace firewall::intel {
namespace {

using Strings = std::vector<std::string>;

const PublicSuffixList& fixture() {
  static auto list = PublicSuffixList::Load(std::string(INTEL_TESTDATA) + "/public_suffix_list.dat");
  EXPECT_TRUE(list.has_value());
  return **list;
}

TEST(SplitDomain, OnFixtureList) {
  struct Case {
    const char* domain;
    Strings want;
  };
  const Case cases[] = {
      // Two labels under a two-label suffix: the whole name, then without
      // its first label; never the suffix alone.
      {"a.b.co.uk.", {"a.b.co.uk.", "b.co.uk."}},
      {"a.b.co.uk", {"a.b.co.uk.", "b.co.uk."}},
      {"..a.b.co.uk..", {"a.b.co.uk.", "b.co.uk."}},
      {"www.example.com.", {"www.example.com.", "example.com."}},
      {"example.com.", {"example.com."}},
      // Private section entries count as suffixes.
      {"x.y.github.io.", {"x.y.github.io.", "y.github.io."}},
      // Wildcards and their exceptions.
      {"a.b.example.kawasaki.jp.", {"a.b.example.kawasaki.jp.", "b.example.kawasaki.jp."}},
      {"a.city.kawasaki.jp.", {"a.city.kawasaki.jp.", "city.kawasaki.jp."}},
      // A top-level name no rule knows is its own suffix.
      {"a.b.unknowntld.", {"a.b.unknowntld.", "b.unknowntld."}},
      // A name that is its own public suffix: itself, without the final dot.
      {"co.uk.", {"co.uk"}},
      {"com.", {"com"}},
      {"unknowntld", {"unknowntld"}},
      {"", {""}},
      {".", {""}},
      // Empty labels are skipped.
      {"a..b.com.", {"a.b.com.", "b.com."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitDomain(c.domain, fixture()), c.want) << c.domain;
  }
}

TEST(SplitDomain, NulInsideUsesTheLastLabel) {
  // libpsl reads C strings; a name with a NUL inside gets the default rule.
  const std::string name("a.co\0.uk", 8);
  EXPECT_EQ(fixture().Suffix(name), "uk");
  EXPECT_EQ(splitDomain(name, fixture()), (Strings{std::string("a.co\0.uk.", 9), std::string("co\0.uk.", 7)}));
}

TEST(SplitDomain, DefaultListHasPrivateSection) {
  // Debian's list (package publicsuffix) is the process-wide one.
  EXPECT_EQ(PublicSuffixList::Default().Suffix("a.b.co.uk"), "co.uk");
  EXPECT_EQ(PublicSuffixList::Default().Suffix("x.github.io"), "github.io");
  EXPECT_EQ(splitDomain("a.b.github.io."), (Strings{"a.b.github.io.", "b.github.io."}));
}

TEST(SplitDomain, MissingListFileFails) {
  auto list = PublicSuffixList::Load("/nonexistent/public_suffix_list.dat");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Message(),
            "failed to load public suffix list /nonexistent/public_suffix_list.dat");
}

}  // namespace
}  // namespace firewall::intel
