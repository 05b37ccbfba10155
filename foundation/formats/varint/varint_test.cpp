/*
 * Checks the varint functions against fixed byte sequences and then by round trips. The tables pin
 * down exact encodings, the number of bytes consumed and the error texts, with most rows placed on
 * either side of a limit. The block test covers views, empty blocks and lengths that exceed the
 * data. The ff helper builds the long runs of continuation bytes that the 64-bit limits need.
 */
#include "foundation/formats/varint/varint.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace varint = foundation::formats::varint;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
const char* const kTooSmall = "varint: buf too small";
const char* const kTooLarge8 = "varint: encoded integer greater than 255 (uint8)";
const char* const kTooLarge16 = "varint: encoded integer greater than 65535 (uint16)";
const char* const kTooLarge32 = "varint: encoded integer greater than 4294967295 (uint32)";
const char* const kTooLarge64 =
    "varint: encoded integer greater than 18446744073709551615 (uint64)";

// Returns n bytes of 0xff followed by tail. ff(9, {0x01}) is the encoding of the largest 64-bit
// value.
Bytes ff(size_t n, std::initializer_list<uint8_t> tail = {}) {
  Bytes b(n, 0xff);
  b.insert(b.end(), tail);
  return b;
}

TEST(Varint, PackGivesShortestForm) {
  struct Case {
    uint64_t n;
    Bytes want;
  };
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {16383, {0xff, 0x7f}},
      {16384, {0x80, 0x80, 0x01}},
      {0xffffffffu, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {kMax64, ff(9, {0x01})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(varint::Pack64(c.n), c.want) << c.n;
    EXPECT_EQ(varint::EncodedSize(c.n), c.want.size()) << c.n;
    // Pack32 takes only 32 bits, so larger rows are left out instead of being cut down by the
    // cast.
    if (c.n <= 0xffffffffu) {
      EXPECT_EQ(varint::Pack32(static_cast<uint32_t>(c.n)), c.want);
    }
  }
  EXPECT_EQ(varint::Pack8(0), Bytes{0x00});
  EXPECT_EQ(varint::Pack8(127), Bytes{0x7f});
  // 128 is the first value that needs a second byte, and 255 is the last that fits the type.
  EXPECT_EQ(varint::Pack8(128), (Bytes{0x80, 0x01}));
  EXPECT_EQ(varint::Pack8(255), (Bytes{0xff, 0x01}));
}

TEST(Varint, EncodedSizeBoundaries) {
  // Seven bits fit in each byte, so the largest value of len bytes is 2^(7*len) - 1: 127 takes one
  // byte and 128 takes two. The loop stops at nine because a shift by 70 would exceed the 64-bit
  // type; the ten-byte maximum is checked after it.
  for (unsigned len = 1; len < 10; ++len) {
    uint64_t top = (uint64_t{1} << (7 * len)) - 1;
    EXPECT_EQ(varint::EncodedSize(top), len);
    EXPECT_EQ(varint::EncodedSize(top + 1), len + 1);
  }
  EXPECT_EQ(varint::EncodedSize(kMax64), 10u);
}

// Rows with extra bytes, such as 7f aa, check that reading stops at the end of the number and that
// n leaves the rest out. The ff rows surround the limit: a tenth byte of 01 is the maximum, and 02
// is already too large.
TEST(Varint, Unpack64Table) {
  struct Case {
    Bytes in;
    uint64_t value;
    size_t n;
    const char* err;  // nullptr: success
  };
  const Case cases[] = {
      {{}, 0, 0, kTooSmall},
      {{0x00}, 0, 1, nullptr},
      {{0x7f, 0xaa}, 127, 1, nullptr},
      {{0xac, 0x02}, 300, 2, nullptr},
      {{0x80, 0x00}, 0, 2, nullptr},  // overlong form is accepted
      {{0x80, 0x80, 0x80, 0x00}, 0, 4, nullptr},
      {{0x80}, 0, 0, kTooSmall},
      {ff(9, {0x01}), kMax64, 10, nullptr},
      {ff(9, {0x01, 0x55}), kMax64, 10, nullptr},
      {ff(9, {0x02}), 0, 0, kTooLarge64},
      {ff(9, {0x7f}), 0, 0, kTooLarge64},
      {ff(10), 0, 0, kTooSmall},  // ten continuation bytes and nothing more
      {ff(10, {0x00}), 0, 0, kTooLarge64},
      {ff(11), 0, 0, kTooLarge64},
  };
  for (const auto& c : cases) {
    auto r = varint::Unpack64(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << ::testing::PrintToString(c.in);
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->value, c.value);
      EXPECT_EQ(r->n, c.n);
    }
  }
  // Compares the error object itself, since callers may test for the sentinel and not its text.
  EXPECT_EQ(varint::Unpack64(Bytes{}).error(), varint::ErrBufTooSmall());
}

// The accepted and refused rows meet at each limit: ff ff 03 is 65535 and 80 80 04 is 65536, while
// for 32 bits a last byte of 0f still fits and 10 does not.
TEST(Varint, NarrowReadersCheckTheirRange) {
  struct Case {
    int width;
    Bytes in;
    uint64_t value;
    size_t n;
    const char* err;
  };
  const Case cases[] = {
      {8, {}, 0, 0, kTooSmall},
      {8, {0x7f}, 127, 1, nullptr},
      {8, {0x85, 0x01}, 133, 2, nullptr},
      {8, {0xff, 0x01, 0x09}, 255, 2, nullptr},
      {8, {0x85}, 0, 0, kTooSmall},
      {8, {0x85, 0x02}, 0, 0, kTooLarge8},
      {8, {0x80, 0x00}, 0, 0, kTooLarge8},  // no overlong forms for 8 bits
      {16, {0xff, 0xff, 0x03}, 65535, 3, nullptr},
      {16, {0x80, 0x80, 0x04}, 0, 0, kTooLarge16},
      {16, {0x80, 0x80, 0x80, 0x01}, 0, 0, kTooLarge16},
      {32, {0xff, 0xff, 0xff, 0xff, 0x0f}, 0xffffffffu, 5, nullptr},
      {32, {0x80, 0x80, 0x80, 0x80, 0x10}, 0, 0, kTooLarge32},
      {32, {0xff, 0xff}, 0, 0, kTooSmall},
  };
  for (const auto& c : cases) {
    std::string err;
    uint64_t value = 0;
    size_t n = 0;
    // The readers return different result types, so a generic lambda copies each into common
    // variables. On failure value and n stay 0, which is what the error rows list.
    auto take = [&](auto r) {
      if (r) {
        value = r->value;
        n = r->n;
      } else {
        err = r.error().Message();
      }
    };
    switch (c.width) {
      case 8:
        take(varint::Unpack8(c.in));
        break;
      case 16:
        take(varint::Unpack16(c.in));
        break;
      case 32:
        take(varint::Unpack32(c.in));
        break;
    }
    // Adds the input bytes to any failure message below, as the rows have no names.
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(err, c.err ? c.err : "");
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(n, c.n);
  }
}

TEST(Varint, GetNextBlock) {
  Bytes in = {0x03, 'a', 'b', 'c', 'd'};
  auto b = varint::GetNextBlock(in);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::string(b->data.begin(), b->data.end()), "abc");
  // One length byte plus three data bytes; the trailing 'd' is not part of the block.
  EXPECT_EQ(b->n, 4u);
  EXPECT_EQ(b->data.data(), in.data() + 1);  // a view, not a copy

  // The input is a temporary that is gone after this statement, so only the size of the view may
  // be looked at, not its bytes.
  auto empty = varint::GetNextBlock(Bytes{0x00});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());
  EXPECT_EQ(empty->n, 1u);

  // The length says ten but only four bytes follow. In the next case the length is 2^64-1; adding
  // its ten header bytes would wrap to 9, which is less than the eleven bytes given.
  EXPECT_EQ(varint::GetNextBlock(Bytes{0x0a, 1, 2, 3, 4}).error().Message(),
            "varint: not enough data for given block length");
  // A length near 2^64 must not wrap around when added to the header size.
  EXPECT_EQ(varint::GetNextBlock(ff(9, {0x01, 0x00})).error().Message(),
            "varint: not enough data for given block length");
  EXPECT_EQ(varint::GetNextBlock(Bytes{}).error(), varint::ErrBufTooSmall());
  // Errors from reading the length are passed on unchanged.
  EXPECT_EQ(varint::GetNextBlock(ff(11)).error().Message(), kTooLarge64);
}

TEST(Varint, RoundTripAcrossWidths) {
  for (unsigned bit = 0; bit < 64; ++bit) {
    // Values around each power of two change the count of used bits, and so cross each length
    // boundary. Bit 0 gives 0, 1 and 2; bit 63 gives 2^63 and its neighbours, which still fit in
    // 64 bits.
    for (uint64_t v : {(uint64_t{1} << bit) - 1, uint64_t{1} << bit, (uint64_t{1} << bit) + 1}) {
      auto packed = varint::Pack64(v);
      auto r = varint::Unpack64(packed);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->value, v);
      EXPECT_EQ(r->n, packed.size());
    }
  }
}

}  // namespace
