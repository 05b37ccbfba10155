// Shipment framing, padding and the segment reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/container/container.hpp"
#include "privnet/docks/shipment.hpp"
#include "privnet/terminal/errors.hpp"
#include "privnet/terminal/msg.hpp"
#include "privnet/terminal/testutil_test.hpp"

namespace privnet::docks {
namespace {

using foundation::container::Container;
using foundation::container::Slice;
using terminal::testing::Bytes;
using terminal::testing::C;
using terminal::testing::Hex;

// A stream of bytes handed out in reads of at most `step` bytes; at the
// end every read returns 0.
struct Stream {
  // The fields can be set by position: Stream{bytes} reads in large pieces, Stream{bytes, 1} byte
  // by byte.
  std::vector<uint8_t> data;
  size_t step = 1 << 20;
  size_t pos = 0;
  // Counts the reads that returned nothing, which shows whether a caller goes on reading after the
  // end.
  int zeroReads = 0;
  // The function refers to this Stream, which must outlive it. The position is kept in the Stream,
  // so a new Reader goes on where the last one stopped.
  ReadFunc Reader() {
    return [this](std::span<uint8_t> buf) -> foundation::Result<size_t> {
      size_t n = std::min({buf.size(), step, data.size() - pos});
      if (n == 0) ++zeroReads;
      std::copy_n(data.begin() + static_cast<ptrdiff_t>(pos), n, buf.begin());
      pos += n;
      return n;
    };
  }
};

TEST(TargetLoadSize, FromShipLoadSize) {
  EXPECT_EQ(TargetLoadSize(1380), 4113);
  EXPECT_EQ(TargetLoadSize(1460), 4353);
  // One load already exceeds 3072, so there is no rounding: 4096 - 25 = 4071, less a two-byte
  // length is 4069.
  EXPECT_EQ(TargetLoadSize(4096), 4069);
  // Zero and negative sizes fall back to 1460: three loads are 4380, less 25 and 2 is 4353.
  EXPECT_EQ(TargetLoadSize(0), 4353);
  EXPECT_EQ(TargetLoadSize(-5), 4353);
}

TEST(Shipment, ByteExamples) {
  Container seg = Container::New({Slice::Copy(std::string_view("abc"))});
  terminal::MakeMsg(seg, 8, terminal::MsgTypeData);
  // 04 counts the type byte 0a and the three data bytes, but not itself.
  EXPECT_EQ(Hex(seg), "04 0a 61 62 63");
  auto packed = PackShipment(seg);
  ASSERT_TRUE(packed);
  EXPECT_EQ(Hex(packed->span()), "05 04 0a 61 62 63");

  // With padding 8 the load of 5 bytes gets a zero byte and one random byte.
  Container load = C("04 0a 61 62 63");
  size_t pad = PaddingSize(load.Length(), 8, 4113);
  EXPECT_EQ(pad, 2u);
  AddPadding(load, pad);
  auto padded = PackShipment(load);
  ASSERT_TRUE(padded);
  ASSERT_EQ(padded->size(), 8u);
  // The eighth byte is random, so only seven are compared. The length has grown from 05 to 07
  // because it includes the padding.
  EXPECT_EQ(Hex(padded->span().first(7)), "07 04 0a 61 62 63 00");
}

TEST(Shipment, PaddingSizes) {
  struct Case {
    size_t load;
    uint32_t p;
    size_t target;
    size_t want;
  } cases[] = {
      {5, 8, 4113, 2},   // 5 + 1 -> 8
      {7, 8, 4113, 8},   // already a multiple: a full block
      {7, 8, 10, 3},     // capped by the target
      {10, 8, 10, 0},    // no room
      {5, 0, 4113, 0},   // padding off
      {127, 16, 4113, 16},  // 127 + 1 = 128
      {128, 16, 4113, 14},  // 128 + 2 = 130
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PaddingSize(c.load, c.p, c.target), c.want) << c.load << " " << c.p << " " << c.target;
  }
  Container load;
  AddPadding(load, 5);
  auto bytes = load.CompileData();
  ASSERT_EQ(bytes.size(), 5u);
  EXPECT_EQ(bytes[0], 0);
}

TEST(Shipment, PackRefusesWhatCannotBeRead) {
  EXPECT_FALSE(PackShipment(Container()));
  EXPECT_FALSE(PackShipment(Container::New({Slice(std::vector<uint8_t>(16384, 1))})));
  auto most = PackShipment(Container::New({Slice(std::vector<uint8_t>(16383, 1))}));
  ASSERT_TRUE(most);
  // 16383 has fourteen one bits: the low seven go first with the continuation bit set, giving ff,
  // then the high seven as 7f.
  EXPECT_EQ(Hex(most->span().first(2)), "ff 7f");
}

TEST(Shipment, ReadBackInAnyReadSize) {
  std::vector<uint8_t> all;
  // The sizes sit at the edges: 1 fits into the two bytes read first, 127 and 128 lie on either
  // side of the step to a two-byte length, and 16383 is the longest content allowed.
  for (size_t n : {1u, 2u, 127u, 128u, 300u, 16383u}) {
    // Each content is filled with the low byte of its size, 44 for 300, so a reader that lost its
    // place would probably return a wrong first byte.
    auto s = PackShipment(Container::New({Slice(std::vector<uint8_t>(n, static_cast<uint8_t>(n)))}));
    ASSERT_TRUE(s);
    all.insert(all.end(), s->begin(), s->end());
  }
  // With a step of 1 even the two-byte prefix arrives in separate reads.
  for (size_t step : {1u, 3u, 1000u, 100000u}) {
    Stream st{all, step};
    size_t counted = 0;
    auto onRead = [&](size_t n) { counted += n; };
    for (size_t n : {1u, 2u, 127u, 128u, 300u, 16383u}) {
      auto c = ReadShipment(st.Reader(), onRead);
      ASSERT_TRUE(c) << c.error().Message();
      EXPECT_EQ(c->Length(), n);
      EXPECT_EQ(c->CompileData()[0], static_cast<uint8_t>(n));
    }
    // The total includes the length bytes, so onRead accounts for the whole stream and not just
    // the content.
    EXPECT_EQ(counted, all.size());
    auto end = ReadShipment(st.Reader());
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(terminal::ErrStopping()));
    EXPECT_EQ(end.error().Message(), "stopping: connection closed");
    EXPECT_LE(st.zeroReads, 1);  // end of stream is not read again and again
  }
}

TEST(Shipment, ReadErrors) {
  struct Case {
    std::string stream;
    const terminal::Error& want;
    std::string text;
  } cases[] = {
      {"", terminal::ErrStopping(), "stopping: connection closed"},
      {"05", terminal::ErrStopping(), "stopping: connection closed"},
      {"05 04 0a", terminal::ErrInternalError(), "internal error: failed to unload: unexpected end of stream"},
      {"80 80 01", terminal::ErrMalformedData(), "malformed data: failed to get container length: varint: buf too small"},
      {"00 01", terminal::ErrMalformedData(), "malformed data: received empty shipment"},
  };
  for (const auto& c : cases) {
    Stream st{Bytes(c.stream)};
    auto r = ReadShipment(st.Reader());
    ASSERT_FALSE(r) << c.stream;
    EXPECT_TRUE(r.error().Is(c.want)) << c.stream << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message(), c.text);
  }
  // A read error.
  auto failing = [](std::span<uint8_t>) -> foundation::Result<size_t> {
    return foundation::errors::Unexpected(foundation::errors::New("reset by peer"));
  };
  auto r = ReadShipment(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "internal error: failed to unload: reset by peer");
}

// Feeds the shipments in order to one reader and returns the segments in hexadecimal. It stops at
// the first error but keeps the segments received before it. err is written only on failure, so an
// empty err afterwards means that all shipments were accepted.
std::vector<std::string> feed(SegmentReader& r, std::initializer_list<std::string> shipments,
                              terminal::Error* err = nullptr) {
  std::vector<std::string> got;
  for (const auto& s : shipments) {
    auto e = r.Feed(C(s), [&](Container seg) { got.push_back(Hex(seg)); });
    if (e) {
      if (err) *err = e;
      break;
    }
  }
  return got;
}

TEST(SegmentReader, JoinsAcrossShipments) {
  using V = std::vector<std::string>;
  {
    SegmentReader r;  // one segment, then padding
    // The zero after the segment ends the load; 17 42 is dropped and not read as another segment.
    EXPECT_EQ(feed(r, {"04 0a 61 62 63 00 17 42"}), V{"0a 61 62 63"});
  }
  {
    SegmentReader r;  // split in the data
    // The first shipment leaves two of four bytes waiting. The second completes them, and 02 then
    // starts a new segment.
    EXPECT_EQ(feed(r, {"04 0a 61", "62 63 02 0a 64"}), (V{"0a 61 62 63", "0a 64"}));
    EXPECT_EQ(r.Held(), 0u);
  }
  {
    // A 200-byte segment whose two-byte length is split after the first byte.
    std::string data;
    for (int i = 0; i < 200; ++i) data += " 0a";
    SegmentReader r;
    // 200 is encoded as c8 01, and c8 alone announces a further byte, so it is kept until the next
    // shipment. Each byte takes three characters of data, so that shipment brings ten bytes and
    // the last one 190.
    EXPECT_EQ(feed(r, {"01 03 c8", "01" + data.substr(0, 30), data.substr(30)}),
              (V{"03", Hex(C(data))}));
  }
  {
    SegmentReader r;  // split over many shipments
    // After the first shipment the length 5 is remembered although no bytes are held, and the
    // segment is delivered only when 64 arrives.
    EXPECT_EQ(feed(r, {"05", "0a", "61", "62", "63", "64 00"}), V{"0a 61 62 63 64"});
  }
}

TEST(SegmentReader, Errors) {
  struct Case {
    std::initializer_list<std::string> shipments;
    std::string text;
  } cases[] = {
      {{"81 80 01 0a"}, "malformed data: received oversized segment with length 16385"},
      {{"80 80 80 80 80 01"}, "malformed data: failed to get segment length: varint: buf too small"},
      {{"ff ff ff ff 7f"}, "malformed data: failed to get segment length: varint: encoded integer greater than 4294967295 (uint32)"},
  };
  // The first length is 1 + 16384 = 16385, one above the limit. In the second case six bytes are
  // present and the varint still fails, so it is malformed and not unfinished. The third is a
  // complete five-byte varint whose value does not fit into 32 bits.
  for (const auto& c : cases) {
    SegmentReader r;
    terminal::Error err;
    feed(r, c.shipments, &err);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(terminal::ErrMalformedData()));
    EXPECT_EQ(err.Message(), c.text);
  }
  // The full segment limit is accepted.
  SegmentReader r;
  Container big = Container::New({Slice(std::vector<uint8_t>(16384, 0x0a))});
  // With its three-byte length this is 16387 bytes, more than one shipment can carry. Feed itself
  // limits segments, not shipments, so it can be handed over in one piece.
  big.PrependNumber(16384);
  int n = 0;
  EXPECT_FALSE(r.Feed(std::move(big), [&](Container) { ++n; }));
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace privnet::docks
