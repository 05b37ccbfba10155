/*
 * Runs the list helpers on one list with a repeated text, so that the first-match, exact-case and
 * order rules each decide a result.
 */
#include "foundation/utils/strings.hpp"

#include <gtest/gtest.h>

namespace utils = foundation::utils;

namespace {

TEST(Strings, ListHelpers) {
  std::vector<std::string> l = {"a", "b", "a"};
  EXPECT_EQ(utils::IndexOfString(l, "a"), 0);
  EXPECT_EQ(utils::IndexOfString(l, "b"), 1);
  EXPECT_EQ(utils::IndexOfString(l, "c"), -1);
  EXPECT_EQ(utils::IndexOfString({}, ""), -1);
  EXPECT_TRUE(utils::StringInSlice(l, "b"));
  // No case folding: B does not find b.
  EXPECT_FALSE(utils::StringInSlice(l, "B"));
  EXPECT_TRUE(utils::StringSliceEqual(l, {"a", "b", "a"}));
  EXPECT_FALSE(utils::StringSliceEqual(l, {"a", "a", "b"}));
  EXPECT_FALSE(utils::StringSliceEqual(l, {"a", "b"}));
  EXPECT_TRUE(utils::StringSliceEqual({}, {}));
}

}  // namespace
