/*
 * Exercises the radix tree in two ways: fixed cases on a small hand-picked key set, and a
 * randomized comparison with std::map as the reference. The fixed cases share the tree built by
 * sample and cover exact lookup, longest prefix, walk order and early stop. The randomized test
 * repeats insertion, prefix walk and longest-prefix lookup while the tree grows.
 */
#include "foundation/utils/radix/radix.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace foundation::utils::radix {
namespace {

using Keys = std::vector<std::string>;

// Collects the visited keys in visiting order; the callback answers false so that the walk runs to
// its end.
Keys walkPrefix(Tree<int>& t, std::string_view prefix) {
  Keys out;
  t.WalkPrefix(prefix, [&](std::string_view k, int&) {
    out.emplace_back(k);
    return false;
  });
  return out;
}

// Each value is the key's position in the list, so "sys" holds 4 and "" holds 5. The order forces
// edge splits: "subsystems/" branches off after the shared "s", while "sys" and "system/" end
// exactly at a split point and put their leaf on the new middle node.
Tree<int> sample() {
  Tree<int> t;
  int i = 0;
  for (auto k : {"system/status", "system/status/extra", "modules/", "subsystems/", "sys", "",
                 "modules/x", "system/", "a\xff", "a\x01"})
    EXPECT_TRUE(t.Insert(k, i++)) << k;
  return t;
}

TEST(RadixTest, InsertGetReplace) {
  Tree<int> t = sample();
  EXPECT_EQ(t.Len(), 10u);
  ASSERT_NE(t.Get("sys"), nullptr);
  EXPECT_EQ(*t.Get("sys"), 4);
  EXPECT_EQ(*t.Get(""), 5);
  // "system" and "system/statu" end inside an edge, where no node exists, so Get must not report a
  // partial match.
  EXPECT_EQ(t.Get("system"), nullptr);
  EXPECT_EQ(t.Get("system/statu"), nullptr);
  EXPECT_EQ(t.Get("nothing"), nullptr);
  EXPECT_FALSE(t.Insert("sys", 40));
  EXPECT_EQ(*t.Get("sys"), 40);
  EXPECT_EQ(t.Len(), 10u);
}

TEST(RadixTest, LongestPrefix) {
  Tree<int> t = sample();
  struct Case {
    std::string in, want;
  };
  // The key "" is stored in the sample, so even "zzz" has a match. "system" stops inside the edge
  // "tem/" and falls back to "sys".
  const Case cases[] = {
      {"system/status", "system/status"},
      {"system/status/extra/more", "system/status/extra"},
      {"system/status/ex", "system/status"},
      {"system/other", "system/"},
      {"system", "sys"},
      {"sy", ""},
      {"modules/x", "modules/x"},
      {"modules/y", "modules/"},
      {"zzz", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto e = t.LongestPrefix(c.in);
    ASSERT_TRUE(e.has_value()) << c.in;
    EXPECT_EQ(e->key, c.want) << c.in;
    EXPECT_EQ(e->value, t.Get(c.want));
  }
  // Without a stored "" there may be no match at all; "a" is shorter than the only key and "ac"
  // leaves its edge halfway.
  Tree<int> empty;
  EXPECT_FALSE(empty.LongestPrefix("a").has_value());
  empty.Insert("ab", 1);
  EXPECT_FALSE(empty.LongestPrefix("a").has_value());
  EXPECT_FALSE(empty.LongestPrefix("ac").has_value());
}

TEST(RadixTest, WalksInKeyOrder) {
  Tree<int> t = sample();
  EXPECT_EQ(walkPrefix(t, "system/"), (Keys{"system/", "system/status", "system/status/extra"}));
  EXPECT_EQ(walkPrefix(t, "sys"), (Keys{"sys", "system/", "system/status", "system/status/extra"}));
  // This prefix ends in the middle of an edge, yet the whole branch below that edge belongs to the
  // result.
  EXPECT_EQ(walkPrefix(t, "system/st"), (Keys{"system/status", "system/status/extra"}));
  EXPECT_EQ(walkPrefix(t, "system/x"), Keys{});
  EXPECT_EQ(walkPrefix(t, "q"), Keys{});
  EXPECT_EQ(walkPrefix(t, "a"), (Keys{"a\x01", "a\xff"}));  // bytes compare unsigned
  Keys all;
  t.Walk([&](std::string_view k, int&) {
    all.emplace_back(k);
    return false;
  });
  EXPECT_EQ(all, (Keys{"", "a\x01", "a\xff", "modules/", "modules/x", "subsystems/", "sys",
                       "system/", "system/status", "system/status/extra"}));
  EXPECT_EQ(walkPrefix(t, ""), all);
}

TEST(RadixTest, WalkStops) {
  Tree<int> t = sample();
  Keys seen;
  t.Walk([&](std::string_view k, int&) {
    seen.emplace_back(k);
    // Answering true on the third key must end the walk through all levels of recursion, not just
    // in the current node.
    return seen.size() == 3;
  });
  EXPECT_EQ(seen.size(), 3u);
  seen.clear();
  t.WalkPrefix("system/", [&](std::string_view k, int& v) {
    seen.emplace_back(k);
    v = -1;  // values are writable through walks
    return true;
  });
  EXPECT_EQ(seen, Keys{"system/"});
  EXPECT_EQ(*t.Get("system/"), -1);
}

TEST(RadixTest, MatchesAnOrderedMap) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  Tree<int> t;
  std::map<std::string, int> ref;
  auto randomKey = [&] {
    std::string k;
    // Lengths 0 to 5 over four bytes allow 1365 different keys, fewer than the 3000 rounds, so
    // replacing an existing key is certain to be tested.
    size_t n = rng() % 6;
    for (size_t i = 0; i < n; ++i) k += "ab/\xe0"[rng() % 4];
    return k;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string k = randomKey();
    EXPECT_EQ(t.Insert(k, i), ref.insert_or_assign(k, i).second);
    ASSERT_EQ(t.Len(), ref.size());

    std::string q = randomKey();
    Keys want;
    // std::string compares chars as unsigned, so the map orders \xe0 after the ASCII bytes just as
    // the tree does, and the keys with prefix q are contiguous.
    for (auto it = ref.lower_bound(q); it != ref.end() && it->first.starts_with(q); ++it)
      want.push_back(it->first);
    ASSERT_EQ(walkPrefix(t, q), want) << q;

    std::optional<std::string> longest;
    // Tries prefixes from the empty one upwards; the last hit is the longest.
    for (size_t n = 0; n <= q.size(); ++n)
      if (ref.contains(q.substr(0, n))) longest = q.substr(0, n);
    auto e = t.LongestPrefix(q);
    ASSERT_EQ(e.has_value(), longest.has_value()) << q;
    if (e) {
      EXPECT_EQ(e->key, *longest);
      EXPECT_EQ(*e->value, ref[*longest]);
    }
  }
}

}  // namespace
}  // namespace foundation::utils::radix
