/*
 * Checks known pairs of bytes and text in both directions, and the exact message for text that
 * cannot be decoded. The pairs include the empty input, runs of zero bytes and values on both
 * sides of the step from one digit to two.
 */
#include "foundation/utils/base58.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace utils = foundation::utils;

TEST(Base58, EncodeDecodeTable) {
  using namespace std::string_literals;
  // Entries with zero bytes carry the s suffix, which takes the length from the literal; a plain
  // literal would end at the first zero. 0x39 is 57, the largest single digit "z", and 0x3a is 58,
  // the first value that needs two, "21".
  struct Case {
    std::string data;
    const char* text;
  } cases[] = {
      {"", ""},
      {"\0"s, "1"},
      {"\0\0\0\0\0\0\0\0\0\0"s, "1111111111"},
      {"\x61", "2g"},
      {"\x62\x62\x62", "a3gV"},
      {"\x63\x63\x63", "aPEr"},
      {"\x39", "z"},
      {"\x3a", "21"},
      {"simply a long string", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"\x00\xeb\x15\x23\x1d\xfc\xeb\x60\x92\x58\x86\xb6\x7d\x06\x52\x99\x92\x59\x15\xae\xb1\x72"
       "\xc0\x66\x47"s,
       "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"\x51\x6b\x6f\xcd\x0f", "ABnLTmg"},
      {"\xbf\x4f\x89\x00\x1e\x67\x02\x74\xdd"s, "3SEo3LWLoPntC"},
      {"\x57\x2e\x47\x94", "3EFU7m"},
      {"\xec\xac\x89\xca\xd9\x39\x23\xc0\x23\x21", "EJDM8drfXA6uyA"},
      {"\x10\xc8\x51\x1e", "Rt5zm"},
      {"\xff\xff\xff\xff", "7YXq9G"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::Base58Encode(c.data), c.text);
    auto back = utils::Base58Decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.data) << c.text;
  }
  // A byte vector selects the span overload; its leading zero adds a '1' in front of the "2g" for
  // 0x61.
  std::vector<uint8_t> bytes = {0x00, 0x61};
  EXPECT_EQ(utils::Base58Encode(bytes), "12g");
}

// The bad character stands first, in the middle of nothing else wrong, or last, so the offset is
// checked too. The 0xff entry needs the table to be indexed by an unsigned byte.
TEST(Base58, DecodeRejectsCharactersOutsideAlphabet) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"abc0", R"(invalid base58 digit "0" at input byte 3)"},
      {"O", R"(invalid base58 digit "O" at input byte 0)"},
      {"1I", R"(invalid base58 digit "I" at input byte 1)"},
      {"al", R"(invalid base58 digit "l" at input byte 1)"},
      {"2g ", R"(invalid base58 digit " " at input byte 2)"},
      {"2g\xff", R"(invalid base58 digit "\xff" at input byte 2)"},
  };
  for (const auto& c : cases) {
    auto got = utils::Base58Decode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

}  // namespace
