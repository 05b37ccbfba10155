/*
 * Tests the UTF-8 helpers mostly at the edges of what they accept: code points where the encoded
 * length changes, and byte sequences just outside the valid ones. Decoding is compared with
 * literal bytes, while encoding is checked by decoding its output, so a round-trip failure can
 * come from either side.
 */
#include "foundation/utils/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

namespace utils = foundation::utils;
using utils::kRuneError;

TEST(Utf8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t width;
  } cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\xc2\xb5x", U'\u00b5', 2},
      {"\xe2\x82\xac", U'\u20ac', 3},
      {"\xef\xbf\xbd", kRuneError, 3},  // a real U+FFFD
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"\xf4\x8f\xbf\xbf", U'\U0010FFFF', 4},
      {"\x80", kRuneError, 1},
      {"\xc1\xbf", kRuneError, 1},          // overlong
      {"\xe0\x9f\xbf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},  // cut short
      {"\xe2\x28\xa1", kRuneError, 1},
  };
  // A real U+FFFD and an invalid byte give the same rune and differ only in width, 3 against 1, so
  // both fields are compared.
  for (const auto& c : cases) {
    auto d = utils::DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, AppendRuneRoundTripsAndReplacesInvalid) {
  // U+07FF and U+0800 lie on either side of the step from two to three bytes, U+FFFF and U+10000
  // on that from three to four.
  for (char32_t r : {U'\0', U'a', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    utils::AppendRune(s, r);
    auto d = utils::DecodeRune(s);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.width, s.size());
  }
  std::string s;
  utils::AppendRune(s, 0xD800);
  utils::AppendRune(s, 0x110000);
  EXPECT_EQ(s, "\ufffd\ufffd");
}

TEST(Utf8, Valid) {
  EXPECT_TRUE(utils::ValidUTF8(""));
  EXPECT_TRUE(utils::ValidUTF8("h\u00e9llo \U0001F600"));
  // E9 announces three bytes, but the l after it is not a continuation byte.
  EXPECT_FALSE(utils::ValidUTF8("h\xe9llo"));
  // These bytes would spell U+DFFF, the last surrogate.
  EXPECT_FALSE(utils::ValidUTF8("\xed\xbf\xbf"));
}

TEST(Utf8, IsPrint) {
  for (char32_t r : {U' ', U'~', U'\u00a1', U'\u00e9', U'\u0301', U'\u263a', U'\u4e2d',
                     U'\U0001F600', U'\U00020000'}) {
    EXPECT_TRUE(utils::IsPrint(r)) << static_cast<uint32_t>(r);
  }
  // Controls, format characters, non-ASCII spaces, private use and noncharacters are all refused.
  for (char32_t r : {U'\0', U'\x1f', U'\x7f', U'\u0085', U'\u00a0', U'\u00ad', U'\u2000', U'\u2028',
                     U'\u3000', U'\ue000', U'\ufeff', U'\uffff', U'\U000E0001', U'\U0010FFFF'}) {
    EXPECT_FALSE(utils::IsPrint(r)) << static_cast<uint32_t>(r);
  }
}

}  // namespace
