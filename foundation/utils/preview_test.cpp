/*
 * Compares the hex and text dump of a string's first 16 bytes with exact expected lines, from
 * empty input to input longer than the limit.
 */
#include "foundation/utils/preview.hpp"

#include <gtest/gtest.h>

namespace utils = foundation::utils;

namespace {

TEST(Preview, SafeFirst16Bytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Short rows are padded so that the text column starts at offset 50, as in a full row. The
  // control-byte case passes its length, since a plain literal would end at the leading NUL.
  const Case cases[] = {
      {"", "<empty>"},
      {"abc", "61 62 63                                          |abc|"},
      {"abcdefgh", "61 62 63 64 65 66 67 68                           |abcdefgh|"},
      {"abcdefghi", "61 62 63 64 65 66 67 68  69                       |abcdefghi|"},
      {"abcdefghijklmnop", "61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  |abcdefghijklmnop|"},
      // 40 bytes: only the first 16 show.
      {"0123456789abcdef0123456789abcdef01234567",
       "30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|"},
      {std::string("\x00\x1f\x7f\xff ~", 6),
       "00 1f 7f ff 20 7e                                 |.... ~|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::SafeFirst16Chars(c.in), c.want) << c.in;
  }
}

}  // namespace
