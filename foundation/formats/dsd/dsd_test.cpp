/*
 * Checks the envelope with hand-built bytes, damaged GZIP streams and round trips. Item plays a
 * value with a tree form and Counter one with just its own coding, so each also serves to provoke
 * the error for the coding it lacks. The helpers build input independently of the tested code,
 * with gzip calling zlib directly. Bytes is a plain vector here, while the library's class is
 * written dsd::Bytes. GzipIsCapped changes the process-wide size limit and has to put it back for
 * the tests that follow.
 */
#include "foundation/formats/dsd/dsd.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "foundation/formats/dsd/gzip.hpp"

namespace dsd = foundation::formats::dsd;
namespace errors = foundation::errors;
using foundation::Error;
using foundation::Result;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A structure with a tree form.
struct Item final : dsd::Codable {
  std::string name;
  int64_t count = 0;
  Bytes blob;

  Error ToTree(dsd::Tree& out) const override {
    out = dsd::Tree::object();
    // The tree keeps insertion order, and DumpFormats compares the exact JSON text, so the order
    // of these assignments matters.
    out["name"] = name;
    out["count"] = count;
    out["blob"] = dsd::Tree::binary(blob);
    return Error();
  }
  Error FromTree(const dsd::Tree& in) override {
    if (!in.is_object()) return errors::New("not an object");
    // An absent or mistyped name or count is skipped and the member keeps its value, whereas a
    // blob that can't be converted fails the load.
    if (auto it = in.find("name"); it != in.end() && it->is_string()) name = *it;
    if (auto it = in.find("count"); it != in.end() && it->is_number_integer()) count = *it;
    if (auto it = in.find("blob"); it != in.end()) {
      Bytes b;
      // b must be a non-const vector: that selects the dsd::Bytes constructor with a target to
      // fill. Decoding into b first leaves blob unchanged on an error.
      if (Error e = dsd::Bytes(b).FromTree(*it)) return e;
      blob = b;
    }
    return Error();
  }
};

// A structure with its own coding only: one byte.
struct Counter final : dsd::GenCodeCompatible {
  uint8_t value = 0;
  Result<Bytes> GenCodeMarshal(Bytes buf) const override {
    buf.push_back(value);
    return buf;
  }
  Result<size_t> GenCodeUnmarshal(std::span<const uint8_t> data) override {
    // The strict length check gives the GenCode test a simple way to make decoding fail.
    if (data.size() != 1) return errors::Unexpected(errors::New("want one byte"));
    value = data[0];
    return 1;
  }
};

Bytes gzip(const Bytes& plain) {
  z_stream zs;
  std::memset(&zs, 0, sizeof(zs));
  EXPECT_EQ(
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH must reach
  // the end of the stream. The buffer is cut to the real size afterwards.
  Bytes out(deflateBound(&zs, plain.size()) + 32);
  zs.next_in = const_cast<Bytef*>(plain.data());
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(DSD, LoadEdgeCases) {
  const Bytes jsonObj = B(R"({"name":"x","count":3})");
  struct Case {
    const char* what;
    Bytes in;
    dsd::Format format;
    std::string err;  // empty: success
  };
  // The format stays AUTO when no identifier could be read or it names no readable format. The
  // two-byte rows show the varint at work: 85 01 is 5 + 128 = 133, which fits but is unknown,
  // while 85 02 is 5 + 256 = 261 and too large for 8 bits. In the nested row the outer layer is
  // unpacked and the inner 'Z' is refused, hence GZIP as the format.
  const Case cases[] = {
      {"empty", {}, 0, "varint: buf too small"},
      {"identifier alone", {0x4a}, 0, "unexpected EOF"},
      {"json", cat({0x4a}, jsonObj), dsd::JSON, ""},
      {"raw", cat({0x01}, B("bytes")), dsd::RAW, "dsd: given data is in raw format"},
      {"auto", cat({0x00}, jsonObj), dsd::AUTO, "dsd: format is incompatible with operation"},
      {"list", cat({0x4c}, jsonObj), dsd::AUTO, "dsd: format is incompatible with operation"},
      {"unknown", cat({0x58}, jsonObj), dsd::AUTO, "dsd: format is incompatible with operation"},
      {"two-byte identifier",
       {0x85, 0x01, 0x00},
       dsd::AUTO,
       "dsd: format is incompatible with operation"},
      {"bad 8-bit identifier",
       {0x85, 0x02, 0x00},
       dsd::AUTO,
       "varint: encoded integer greater than 255 (uint8)"},
      {"gzip json", cat({0x5a}, gzip(cat({0x4a}, jsonObj))), dsd::JSON, ""},
      {"gzip in gzip", cat({0x5a}, gzip(cat({0x5a}, gzip(cat({0x4a}, jsonObj))))), dsd::GZIP,
       "dsd: format is incompatible with operation"},
      {"gzip of identifier alone", cat({0x5a}, gzip({0x4a})), dsd::AUTO, "unexpected EOF"},
      {"gzip of nothing", cat({0x5a}, gzip({})), dsd::AUTO, "varint: buf too small"},
      {"gzip raw", cat({0x5a}, gzip(cat({0x01}, B("r")))), dsd::RAW,
       "dsd: given data is in raw format"},
  };
  for (const auto& c : cases) {
    Item item;
    auto r = dsd::Load(c.in, item);
    EXPECT_EQ(r.format, c.format) << c.what;
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err) << c.what;
    if (c.err.empty()) {
      EXPECT_EQ(item.name, "x") << c.what;
      EXPECT_EQ(item.count, 3) << c.what;
    }
  }
  Item item;
  EXPECT_EQ(dsd::Load(cat({0x01}, B("x")), item).err, dsd::ErrIsRaw());
  EXPECT_EQ(dsd::Load(cat({0x4c}, B("x")), item).err, dsd::ErrIncompatibleFormat());
}

TEST(DSD, CorruptGzip) {
  Bytes good = gzip(cat({0x4a}, B(R"({"name":"x"})")));
  struct Case {
    const char* what;
    Bytes stream;
    std::string err;
  };
  Bytes badHeader = good;
  badHeader[0] = 0x00;
  Bytes badCrc = good;
  // A GZIP stream ends with a 4-byte checksum and a 4-byte length, so the sixth byte from the end
  // belongs to the checksum.
  badCrc[badCrc.size() - 6] ^= 0xff;
  Bytes badData = good;
  // The header written by gzip is 10 bytes long, so index 12 lies in the compressed data. How the
  // flipped bits decode isn't fixed, so the check below asks for some error and not a certain
  // text.
  badData[12] ^= 0xff;
  const Case cases[] = {
      {"header", badHeader, "gzip: invalid header"},
      {"checksum", badCrc, "gzip: invalid checksum"},
      {"cut", Bytes(good.begin(), good.end() - 4), "unexpected EOF"},
      {"one byte", {0x1f}, "unexpected EOF"},
      {"trailing garbage", cat(good, B("junk")), "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    Item item;
    auto r = dsd::Load(cat({0x5a}, c.stream), item);
    ASSERT_TRUE(r.err) << c.what;
    EXPECT_EQ(r.err.Message(), c.err) << c.what;
  }
  Item item;
  auto r = dsd::Load(cat({0x5a}, badData), item);
  EXPECT_TRUE(r.err);

  // Several members read as one stream.
  Bytes two = cat(gzip(B("J{\"name\":")), gzip(B("\"y\"}")));
  r = dsd::Load(cat({0x5a}, two), item);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(item.name, "y");
}

TEST(DSD, GzipIsCapped) {
  // The plain content is 1 + 300002 = 300003 bytes, three times the limit set below, yet it
  // compresses to very little. This shows that the decompressed size is what counts.
  Bytes big = cat({0x4a}, B("\"" + std::string(300000, 'a') + "\""));
  Bytes env = cat({0x5a}, gzip(big));
  dsd::Tree t;
  dsd::TreeRef ref(t);
  size_t old = dsd::MaxDecompressedSize();
  EXPECT_EQ(old, size_t{256} << 20);
  dsd::SetMaxDecompressedSize(100000);
  auto r = dsd::Load(env, ref);
  // The limit is restored before the assertions, because a failing ASSERT leaves the test at once
  // and would keep the small limit for later tests.
  dsd::SetMaxDecompressedSize(old);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "dsd: decompressed data exceeds the limit of 100000 bytes");
  // The same envelope loads under the default limit, so the size was the sole reason for the
  // refusal.
  EXPECT_FALSE(dsd::Load(env, ref).err);
  EXPECT_EQ(t.get<std::string>().size(), 300000u);
}

TEST(DSD, DumpFormats) {
  Item item;
  item.name = "<a&b>";
  item.count = 7;
  item.blob = {0x00, 0xff};

  auto j = dsd::Dump(item, dsd::JSON);
  ASSERT_TRUE(j);
  EXPECT_EQ(S(*j), "J{\"name\":\"\\u003ca\\u0026b\\u003e\",\"count\":7,\"blob\":\"AP8=\"}");

  auto ji = dsd::DumpIndent(item, dsd::JSON, "\t");
  ASSERT_TRUE(ji);
  EXPECT_EQ(
      S(*ji),
      "J{\n\t\"name\": \"\\u003ca\\u0026b\\u003e\",\n\t\"count\": 7,\n\t\"blob\": \"AP8=\"\n}");

  auto a = dsd::Dump(item, dsd::AUTO);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at(0), 'J');  // readable: the identifier of the format used

  dsd::Tree small = {{"a", 1}};
  dsd::TreeRef ref(small);
  // In CBOR, a1 opens a map with one pair, 61 announces one byte of text, the second 61 is "a" and
  // 01 the number. In MessagePack, 81 and a1 do the work of the first two.
  EXPECT_EQ(*dsd::Dump(ref, dsd::CBOR), (Bytes{'C', 0xa1, 0x61, 0x61, 0x01}));
  EXPECT_EQ(*dsd::Dump(ref, dsd::MsgPack), (Bytes{'M', 0x81, 0xa1, 0x61, 0x01}));

  // The blob takes different routes back: as a binary node from CBOR and MessagePack, as Base64
  // text from JSON.
  for (dsd::Format f : {dsd::CBOR, dsd::MsgPack, dsd::JSON}) {
    auto d = dsd::Dump(item, f);
    ASSERT_TRUE(d);
    Item back;
    auto r = dsd::Load(*d, back);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.format, f);
    EXPECT_EQ(back.name, item.name);
    EXPECT_EQ(back.count, item.count);
    EXPECT_EQ(back.blob, item.blob);
  }

  Bytes raw = {0x00, 0x01, 0x02};
  EXPECT_EQ(*dsd::Dump(raw, dsd::RAW), (Bytes{0x01, 0x00, 0x01, 0x02}));
  EXPECT_EQ(S(*dsd::Dump(raw, dsd::JSON)), "J\"AAEC\"");
  // RAW is refused because an Item isn't a dsd::Bytes; LIST and GZIP are refused for any value, as
  // they aren't serialization formats.
  EXPECT_EQ(dsd::Dump(item, dsd::RAW).error(), dsd::ErrIncompatibleFormat());
  EXPECT_EQ(dsd::Dump(item, dsd::LIST).error(), dsd::ErrIncompatibleFormat());
  EXPECT_EQ(dsd::Dump(item, dsd::GZIP).error(), dsd::ErrIncompatibleFormat());
  EXPECT_EQ(dsd::Dump(item, dsd::GenCode).error().Message(),
            "dsd: gencode is not supported by the given data structure");
}

TEST(DSD, GenCode) {
  Counter c;
  c.value = 9;
  auto d = dsd::Dump(c, dsd::GenCode);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Bytes{'G', 9}));
  Counter back;
  auto r = dsd::Load(*d, back);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.format, dsd::GenCode);
  EXPECT_EQ(back.value, 9);

  r = dsd::Load(Bytes{'G', 1, 2}, back);
  // The preview pads the hex column: "01 02" is 5 characters, and 45 spaces bring the bar to
  // offset 50. Bytes that can't be printed show as dots.
  EXPECT_EQ(r.err.Message(), "dsd: failed to unpack gencode: want one byte, data: 01 02" +
                                 std::string(45, ' ') + "|..|");
  Item item;
  EXPECT_EQ(dsd::Load(Bytes{'G', 1}, item).err.Message(),
            "dsd: gencode is not supported by the given data structure");
  // Counter has no tree form, so the JSON is refused without being parsed.
  EXPECT_EQ(dsd::Load(cat({'J'}, B("{}")), back).err.Message(),
            "dsd: json is not supported by the given data structure");
}

TEST(DSD, DecodeErrorsCarryCauseAndPreview) {
  Item item;
  auto r = dsd::Load(cat({'J'}, B("{bad")), item);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.format, dsd::JSON);
  const std::string msg = r.err.Message();
  // rfind with position 0 tests for a prefix. The middle of the message is the parser's own
  // wording, so only the start and the preview are compared.
  EXPECT_EQ(msg.rfind("dsd: failed to unpack json: json: ", 0), 0u) << msg;
  EXPECT_NE(msg.find(", data: 7b 62 61 64 "), std::string::npos) << msg;
  EXPECT_EQ(msg.substr(msg.size() - 6), "|{bad|");
  ASSERT_TRUE(r.err.Unwrap());  // the decoder's error stays reachable

  // a1 promises a map with one pair, but the data ends there. The c1 used for MessagePack below is
  // a byte that format leaves unassigned.
  r = dsd::Load(Bytes{'C', 0xa1}, item);
  EXPECT_EQ(r.err.Message().rfind("dsd: failed to unpack cbor: cbor: ", 0), 0u) << r.err.Message();
  r = dsd::Load(Bytes{'M', 0xc1}, item);
  EXPECT_EQ(r.err.Message().rfind("dsd: failed to unpack msgpack: msgpack: ", 0), 0u)
      << r.err.Message();
  // The target's own complaint is a decoding error too.
  r = dsd::Load(cat({'J'}, B("[1]")), item);
  // The JSON itself is valid; it is Item that refuses an array, and its message is wrapped with
  // the same prefix and preview.
  EXPECT_EQ(r.err.Message().rfind("dsd: failed to unpack json: not an object, data: ", 0), 0u);
}

TEST(DSD, DeepBinaryNestingIsRefused) {
  for (uint8_t open : {uint8_t{0x81}, uint8_t{0x91}}) {  // CBOR and MessagePack 1-element arrays
    Bytes in = {open == 0x81 ? uint8_t{'C'} : uint8_t{'M'}};
    // Each byte opens another one-element array, so 200 kB of input asks for 200000 levels. A
    // recursive decoder without a depth limit could exhaust the stack on it.
    in.insert(in.end(), 200000, open);
    // 00 is the integer 0 in both codings and closes the innermost array, so the input is complete
    // and depth is the one reason to refuse it.
    in.push_back(0x00);
    dsd::Tree t;
    dsd::TreeRef ref(t);
    auto r = dsd::Load(in, ref);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Message().find("nesting deeper than 1000 levels"), std::string::npos)
        << r.err.Message();
  }
}

TEST(DSD, Validation) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int f = 0; f < 256; ++f) {
    bool ser = f == 0 || f == 1 || f == 'C' || f == 'G' || f == 'J' || f == 'M';
    EXPECT_EQ(dsd::ValidateSerializationFormat(static_cast<dsd::Format>(f)), ser) << f;
    EXPECT_EQ(dsd::ValidateCompressionFormat(static_cast<dsd::Format>(f)), f == 0 || f == 'Z');
  }
  EXPECT_EQ(dsd::DefaultSerializationFormat, dsd::JSON);
}

}  // namespace
