#include <gtest/gtest.h>

#include <regex>

#include "foundation/info/info.hpp"

namespace info = foundation::info;

// This test links the build stamp, as the programs that report their build do.
TEST(StampTest, ProgramsThatLinkTheStampCarryTheirBuild) {
  const info::detail::Stamp* s = info::detail::BuildStamp();
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->buildOptions, nullptr);
  EXPECT_TRUE(std::string_view(s->buildOptions).starts_with("build=")) << s->buildOptions;
  ASSERT_NE(s->buildHost, nullptr);
  ASSERT_NE(s->buildSource, nullptr);
  // Built from a checkout: the commit, and the commit's own date, which does
  // not change from one build to the next.
  ASSERT_NE(s->commit, nullptr);
  EXPECT_TRUE(std::regex_search(s->commit, std::regex("-g[0-9a-f]{40}(-dirty)?$"))) << s->commit;
  ASSERT_NE(s->buildDate, nullptr);
  EXPECT_TRUE(std::regex_match(s->buildDate, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << s->buildDate;

  info::detail::BuildValues v = info::detail::GetBuildValues();
  EXPECT_EQ(v.commit, s->commit);
  EXPECT_EQ(v.buildDate, s->buildDate);
}
