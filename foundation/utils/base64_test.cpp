/*
 * Checks the four encodings against one table in both directions, then what the decoder tolerates
 * and what it refuses. The refused inputs pin the reported offset, which points to different
 * places depending on the kind of mistake.
 */
#include "foundation/utils/base64.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace utils = foundation::utils;
using Enc = utils::Base64Encoding;

TEST(Base64, EncodeDecodeTable) {
  using namespace std::string_literals;
  // One row holds the same bytes in all four forms. The lengths from 0 to 6 cover each remainder
  // of a division by three twice or more. The bytes fb ff produce the symbols 62 and 63, the two
  // in which the alphabets differ.
  struct Case {
    std::string data;
    const char* std;
    const char* raw_std;
    const char* url;
    const char* raw_url;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {"\0\0\0\xff"s, "AAAA/w==", "AAAA/w", "AAAA_w==", "AAAA_w"},
  };
  for (const auto& c : cases) {
    std::pair<Enc, const char*> forms[] = {{Enc::kStd, c.std},
                                           {Enc::kRawStd, c.raw_std},
                                           {Enc::kURL, c.url},
                                           {Enc::kRawURL, c.raw_url}};
    for (auto [enc, text] : forms) {
      EXPECT_EQ(utils::Base64Encode(c.data, enc), text);
      auto back = utils::Base64Decode(text, enc);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Message();
      EXPECT_EQ(*back, c.data) << text;
    }
  }
  // A byte vector selects the span overload, here with the default encoding.
  std::vector<uint8_t> bytes = {0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(utils::Base64Encode(bytes), "3q2+7w==");
}

TEST(Base64, DecodeSkipsNewlinesAndIgnoresTrailingBits) {
  EXPECT_EQ(utils::Base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
  // The newline sits between the two padding characters, which the decoder handles apart from
  // newlines among symbols.
  EXPECT_EQ(utils::Base64Decode("Zg=\n=").value(), "f");
  // "h" is 33 and "g" is 32; they differ only in the four low bits that lie below the last full
  // byte, so both texts give "f".
  EXPECT_EQ(utils::Base64Decode("Zh==").value(), "f");
}

// A quantum cut short reports its start, padding that ends too early reports the text's length,
// and an unexpected character reports its own position. Symbols of the other alphabet count as
// unexpected characters, and so does '=' in a raw encoding.
TEST(Base64, DecodeErrors) {
  struct Case {
    const char* in;
    Enc enc;
    const char* err;
  } cases[] = {
      {"Zg", Enc::kStd, "illegal base64 data at input byte 0"},  // missing padding
      {"Zg=", Enc::kStd, "illegal base64 data at input byte 3"},
      {"Z===", Enc::kStd, "illegal base64 data at input byte 1"},
      {"====", Enc::kStd, "illegal base64 data at input byte 0"},
      {"Zm8=Zm8=", Enc::kStd, "illegal base64 data at input byte 4"},  // data after padding
      {"Zg==x", Enc::kStd, "illegal base64 data at input byte 4"},
      {"Zm9v!", Enc::kStd, "illegal base64 data at input byte 4"},
      {"Zm9v Zm9v", Enc::kStd, "illegal base64 data at input byte 4"},
      {"-_8=", Enc::kStd, "illegal base64 data at input byte 0"},  // URL alphabet
      {"+/8=", Enc::kURL, "illegal base64 data at input byte 0"},
      {"Zg==", Enc::kRawStd, "illegal base64 data at input byte 2"},  // padding in raw
      {"Z", Enc::kRawStd, "illegal base64 data at input byte 0"},
      {"Zm9vY", Enc::kRawURL, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto got = utils::Base64Decode(c.in, c.enc);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.err) << c.in;
  }
}

}  // namespace
