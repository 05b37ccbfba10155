/*
 * Checks Container through its public methods: building and reading back numbers and blocks, reads
 * across compartment borders, writing out, and the JSON form. Contents are mostly compared through
 * CompileData or GetAll, while Length after a failed call shows what was consumed. Several tests
 * compare data() pointers to prove that memory is shared and not copied. Each test builds its own
 * containers, so the tests do not depend on their order.
 */
#include "foundation/container/container.hpp"

#include <gtest/gtest.h>

#include <string>

#include "foundation/formats/varint/varint.hpp"

using foundation::Error;
using foundation::Result;
using foundation::container::Container;
using foundation::container::ErrNotEnoughData;
using foundation::container::Slice;
namespace varint = foundation::formats::varint;
using Bytes = std::vector<uint8_t>;

namespace {

const char* const kNotEnough = "container: not enough data to return";
const char* const kTooSmall = "varint: buf too small";

Slice S(std::string s) { return Slice(std::move(s)); }
Slice B(Bytes b) { return Slice(std::move(b)); }
// CompileData does not consume, but it may join the compartments, so a container checked this way
// can have a different layout afterwards.
Bytes bytesOf(Container& c) { return c.CompileData().ToVector(); }
Bytes bytesOf(const Slice& s) { return s.ToVector(); }

TEST(Container, EmptyContainer) {
  for (Container c : {Container(), Container::New({})}) {
    EXPECT_EQ(c.Length(), 0u);
    EXPECT_FALSE(c.HoldsData());
    EXPECT_TRUE(c.Peek(4).empty());
    EXPECT_EQ(c.Get(1).error(), ErrNotEnoughData());
    EXPECT_EQ(c.Get(1).error().Message(), kNotEnough);
    EXPECT_EQ(c.GetNextN8().error(), varint::ErrBufTooSmall());
    EXPECT_EQ(c.GetNextN64().error().Message(), kTooSmall);
    auto d = c.CompileData();
    EXPECT_TRUE(d.empty());
    // With no slice stored, CompileData makes an empty one through copyOut. It must differ from
    // null, or the JSON form would be null instead of an empty string.
    EXPECT_FALSE(d.IsNull());
    auto g = c.Get(0);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->empty());
  }
}

TEST(Container, NumbersOfEachWidth) {
  struct Case {
    int width;
    Bytes in;
    uint64_t value;
    size_t consumed;  // bytes gone after the read
    const char* err;
  };
  // Values follow from seven bits per byte, lowest first: 85 01 is 5 + 128 = 133, while 85 02 is 5
  // + 256 = 261 and too big for eight bits. FF FF 03 is 127 + 16256 + 49152 = 65535, and 80 80 04
  // is one more. Failing rows expect value 0 and nothing consumed.
  const Case cases[] = {
      {8, {0x85, 0x01, 0x33}, 133, 2, nullptr},
      {8, {0x85, 0x02}, 0, 0, "varint: encoded integer greater than 255 (uint8)"},
      {8, {0x7f, 0x00}, 127, 1, nullptr},
      {16, {0xff, 0xff, 0x03}, 65535, 3, nullptr},
      {16, {0x80, 0x80, 0x04}, 0, 0, "varint: encoded integer greater than 65535 (uint16)"},
      // Only three bytes are looked at: the fourth is out of the window.
      {16, {0x80, 0x80, 0x80, 0x01}, 0, 0, kTooSmall},
      {32, {0xff, 0xff, 0xff, 0xff, 0x0f, 0x00}, 0xffffffffu, 5, nullptr},
      {32, {0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, 0, kTooSmall},
      {64, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, ~uint64_t{0}, 10, nullptr},
      {64,
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
       0,
       0,
       "varint: encoded integer greater than 18446744073709551615 (uint64)"},
      {64, {0xac, 0x02}, 300, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    // Once as one compartment, once split into single bytes (straddling reads).
    for (bool split : {false, true}) {
      Container con;
      if (split) {
        for (uint8_t b : c.in) con.Append(B({b}));
      } else {
        con.Append(B(c.in));
      }
      std::string err;
      uint64_t value = 0;
      // Generic because the GetNextN calls return different Result types; on failure value keeps
      // its initial 0.
      auto take = [&](auto r) {
        if (r) {
          value = *r;
        } else {
          err = r.error().Message();
        }
      };
      switch (c.width) {
        case 8:
          take(con.GetNextN8());
          break;
        case 16:
          take(con.GetNextN16());
          break;
        case 32:
          take(con.GetNextN32());
          break;
        case 64:
          take(con.GetNextN64());
          break;
      }
      EXPECT_EQ(err, c.err ? c.err : "");
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(con.Length(), c.in.size() - c.consumed);
    }
  }
}

TEST(Container, AppendAndPrependNumbers) {
  Container c;
  c.AppendInt(-1);
  // The pattern is 64 one bits: nine bytes carry 63 of them and the tenth carries the last.
  EXPECT_EQ(bytesOf(c), (Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));

  Container e;
  e.PrependLength();
  EXPECT_EQ(bytesOf(e), Bytes{0x00});

  Container n;
  n.AppendNumber(300);
  n.PrependInt(1);
  n.PrependNumber(128);
  // Each prepend goes ahead of the earlier one: 128 as 80 01, then 1, then 300 as AC 02.
  EXPECT_EQ(bytesOf(n), (Bytes{0x80, 0x01, 0x01, 0xac, 0x02}));
}

TEST(Container, Blocks) {
  Container c = Container::New({B({0x01})});
  // New left no free slots, so this prepend also exercises renewCompartments.
  c.PrependAsBlock(S("abc"));
  EXPECT_EQ(bytesOf(c), (Bytes{0x03, 'a', 'b', 'c', 0x01}));

  Container a;
  a.AppendAsBlock(S("xy"));
  // Encodes as the single byte 00, and must be read back as an empty block, not as an error.
  a.AppendAsBlock(S(""));
  Container inner = Container::New({S("12"), S("345")});
  a.AppendContainerAsBlock(inner);
  EXPECT_EQ(inner.Length(), 5u);  // not changed
  EXPECT_EQ(a.GetNextBlock()->ToString(), "xy");
  EXPECT_TRUE(a.GetNextBlock()->empty());
  auto blk = a.GetNextBlockAsContainer();
  ASSERT_TRUE(blk);
  // The length written was 2 + 3 = 5, so one block spans both compartments.
  EXPECT_EQ(blk->CompileData().ToString(), "12345");
  EXPECT_FALSE(a.HoldsData());
}

TEST(Container, BlockLongerThanDataKeepsLengthConsumed) {
  Container c = Container::New({B({0x0a, 1, 2, 3, 4})});
  EXPECT_EQ(c.GetNextBlock().error(), ErrNotEnoughData());
  // 0A announces ten bytes but four follow. The length byte is gone, and the four stay readable.
  EXPECT_EQ(c.Length(), 4u);
  EXPECT_EQ(bytesOf(c.GetAll()), (Bytes{1, 2, 3, 4}));

  Container d = Container::New({B({0x0a, 1, 2, 3, 4})});
  EXPECT_EQ(d.GetNextBlockAsContainer().error(), ErrNotEnoughData());
  EXPECT_EQ(d.Length(), 4u);

  // A length near 2^64 fails the same way instead of allocating.
  Container huge =
      Container::New({B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 7})});
  EXPECT_EQ(huge.GetNextBlock().error(), ErrNotEnoughData());
  EXPECT_EQ(huge.Length(), 1u);
}

TEST(Container, PeekGetAndStraddling) {
  Container c = Container::New({S("ab"), S(""), S("cde"), S("f")});
  EXPECT_EQ(c.Length(), 6u);
  Slice p = c.Peek(2);
  EXPECT_EQ(p.ToString(), "ab");
  EXPECT_EQ(c.Peek(4).ToString(), "abcd");
  EXPECT_EQ(c.Peek(100).ToString(), "abcdef");  // shorter than asked, no huge buffer
  EXPECT_EQ(c.Length(), 6u);

  EXPECT_EQ(c.Get(7).error(), ErrNotEnoughData());
  EXPECT_EQ(c.Length(), 6u);
  EXPECT_EQ(c.Get(3)->ToString(), "abc");
  // Get(3) trimmed "cde" to "de", so this joins "de" and "f" and returns three bytes though ten
  // were allowed.
  EXPECT_EQ(c.GetMax(10).ToString(), "def");
  EXPECT_EQ(c.GetMax(10).ToString(), "");
  EXPECT_FALSE(c.HoldsData());
}

TEST(Container, PeekSharesMemoryWithinOneCompartment) {
  Slice whole = S("hello world");
  Container c = Container::New({whole});
  EXPECT_EQ(c.Peek(5).data(), whole.data());
  auto g = c.Get(6);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->data(), whole.data());
  // Consuming moves the start of the slice instead of moving bytes, so the view begins six bytes
  // into the same memory.
  EXPECT_EQ(c.Peek(5).data(), whole.data() + 6);
}

TEST(Container, GetAsContainerAndPeekContainer) {
  Container c = Container::New({S("abc"), S("def"), S("gh")});
  auto none = c.PeekContainer(9);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(c.GetAsContainer(9).error(), ErrNotEnoughData());
  EXPECT_EQ(c.Length(), 8u);

  auto peek = c.PeekContainer(4);
  ASSERT_TRUE(peek);
  EXPECT_EQ(peek->CompileData().ToString(), "abcd");
  EXPECT_EQ(c.Length(), 8u);

  auto zero = c.GetAsContainer(0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->Length(), 0u);

  // Takes "abc" whole and "d" from the next compartment; "ef" stays there as the new front.
  auto got = c.GetAsContainer(4);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Length(), 4u);
  EXPECT_EQ(got->GetAll().ToString(), "abcd");
  EXPECT_EQ(c.GetAll().ToString(), "efgh");
}

TEST(Container, ManyPrependsAfterPartialRead) {
  Container c = Container::New({S("0123"), S("4567")});
  ASSERT_TRUE(c.Get(5));  // into the second compartment
  std::string want = "567";
  // Get(5) leaves one free slot. The first prepend uses it, and the 2nd, 7th, 12th and 17th find
  // offset_ at 0 and rebuild, so the content is checked across four rebuilds.
  for (int i = 0; i < 20; ++i) {
    std::string piece(1, static_cast<char>('a' + i));
    c.Prepend(S(piece));
    want = piece + want;
    EXPECT_EQ(c.Length(), want.size());
  }
  c.Append(S("!"));
  EXPECT_EQ(c.CompileData().ToString(), want + "!");
}

TEST(Container, ReplaceAfterPartialRead) {
  Container c = Container::New({S("abc"), S("def")});
  ASSERT_TRUE(c.Get(4));
  // offset_ is 1 here with "ef" unread. Replace must reset it to 0, or the single new slice would
  // lie before the read position.
  c.Replace(S("xyz"));
  EXPECT_EQ(c.Length(), 3u);
  EXPECT_EQ(c.GetAll().ToString(), "xyz");
}

TEST(Container, WriteToSlice) {
  Container c = Container::New({S("abc"), S("defg")});
  uint8_t none[1];
  auto r0 = c.WriteToSlice(std::span<uint8_t>(none, 0));
  EXPECT_EQ(r0.n, 0u);
  // The flag describes the container, not the destination: nothing fitted, so data is still
  // unread.
  EXPECT_FALSE(r0.empty);

  uint8_t buf[5];
  auto r1 = c.WriteToSlice(buf);
  // "abc" is copied whole and "de" fills the remaining two bytes, leaving "fg".
  EXPECT_EQ(r1.n, 5u);
  EXPECT_FALSE(r1.empty);
  EXPECT_EQ(std::string(buf, buf + 5), "abcde");
  EXPECT_EQ(c.Length(), 2u);

  auto r2 = c.WriteToSlice(buf);
  EXPECT_EQ(r2.n, 2u);
  EXPECT_TRUE(r2.empty);
  EXPECT_EQ(std::string(buf, buf + 2), "fg");

  Container empty;
  auto r3 = empty.WriteToSlice(buf);
  EXPECT_EQ(r3.n, 0u);
  EXPECT_TRUE(r3.empty);
}

TEST(Container, WriteAllToRepeatsShortWritesAndStopsAtError) {
  Container c = Container::New({S("abcdef"), S("gh")});
  std::string got;
  Error err = c.WriteAllTo([&](std::span<const uint8_t> b) -> Result<size_t> {
    // "abcdef" takes two calls and "gh" a third, since WriteAllTo hands over one compartment at a
    // time.
    size_t n = std::min<size_t>(b.size(), 3);  // short writes
    got.append(b.begin(), b.begin() + n);
    return n;
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(got, "abcdefgh");
  EXPECT_EQ(c.Length(), 8u);  // nothing consumed

  Error boom = foundation::errors::New("disk full");
  int calls = 0;
  err = c.WriteAllTo([&](std::span<const uint8_t>) -> Result<size_t> {
    ++calls;
    return foundation::errors::Unexpected(boom);
  });
  EXPECT_EQ(err, boom);
  // The error is returned at once, without a retry or a move to the next compartment.
  EXPECT_EQ(calls, 1);

  err = c.WriteAllTo([](std::span<const uint8_t>) -> Result<size_t> { return 0; });
  EXPECT_EQ(err.Message(), "short write");
}

TEST(Container, CompileDataJoinsIntoOneCompartment) {
  Slice one = S("solo");
  Container single = Container::New({one});
  EXPECT_EQ(single.CompileData().data(), one.data());  // returned unchanged
  Container appended;
  appended.Append(one);
  // Append put five empty slots in front, so this takes the path that finds one non-empty slice
  // among several.
  EXPECT_EQ(appended.CompileData().data(), one.data());

  Container c = Container::New({S("ab"), S("cd")});
  ASSERT_TRUE(c.Get(1));
  Slice joined = c.CompileData();
  EXPECT_EQ(joined.ToString(), "bcd");
  EXPECT_EQ(c.CompileData().data(), joined.data());  // now a single compartment
  EXPECT_EQ(c.Length(), 3u);
}

TEST(Container, JSONForm) {
  Container c = Container::New({S("hel"), S("lo"), S(" world")});
  auto j = c.MarshalJSON();
  ASSERT_TRUE(j);
  // 11 bytes make three full groups of three and one of two, hence 16 characters with one padding
  // sign.
  EXPECT_EQ(*j, "\"aGVsbG8gd29ybGQ=\"");

  Container back;
  back.Append(S("old"));
  EXPECT_FALSE(back.UnmarshalJSON(*j));
  EXPECT_EQ(back.CompileData().ToString(), "hello world");

  struct Case {
    std::string in;
    std::string want;
  };
  // The last row holds a JSON newline escape, which becomes a line break inside the Base64 text
  // and must not disturb decoding.
  const Case table[] = {{"\"\"", ""},
                        {"\"YQ==\"", "a"},
                        {"\"YWI=\"", "ab"},
                        {"\"YWJj\"", "abc"},
                        {"\"YW\\nJj\"", "abc"}};
  for (const auto& t : table) {
    Container x;
    EXPECT_FALSE(x.UnmarshalJSON(t.in)) << t.in;
    EXPECT_EQ(x.GetAll().ToString(), t.want) << t.in;
  }
  // In order: one padding sign short, a lone Base64 character, a character outside the alphabet,
  // data after padding, a number, unfinished JSON, an array. Each must fail before Replace runs,
  // so "keep" survives.
  for (std::string bad : {"\"YQ=\"", "\"Y===\"", "\"Y$==\"", "\"YQ==YQ==\"", "12", "{", "[1]"}) {
    Container x = Container::New({S("keep")});
    EXPECT_TRUE(x.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(x.GetAll().ToString(), "keep") << bad;
  }

  Container null;
  EXPECT_FALSE(null.UnmarshalJSON("null"));
  // Null was stored as one null slice, which CompileData returns as it is.
  EXPECT_EQ(*null.MarshalJSON(), "null");
  Container empty;
  EXPECT_EQ(*empty.MarshalJSON(), "\"\"");
}

TEST(Container, AppendContainerSharesMemory) {
  Slice piece = S("shared");
  Container src = Container::New({piece});
  Container dst;
  dst.AppendContainer(src);
  // dst is also the source, so its slices are copied out before any is pushed; otherwise growing
  // the vector could invalidate the range being read.
  dst.AppendContainer(dst);  // appending itself doubles the content
  EXPECT_EQ(dst.Peek(6).data(), piece.data());
  EXPECT_EQ(dst.GetAll().ToString(), "sharedshared");
  // Consuming dst replaced only the slices in dst; src still holds its own.
  EXPECT_EQ(src.Length(), 6u);
}

}  // namespace
