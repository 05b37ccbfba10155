/*
 * Checks list decoding on files built in memory, and the quick scan of stored records against the
 * full decoder. The local decode helper runs decodeFile to its end, then drains the channel, so a
 * test sees both the error and the entries delivered before it. Damaged input is compared by error
 * text, since the texts tell at which stage decoding stopped. The cancellation test calls
 * decodeFile itself because it needs its own context and channel.
 */
#include "firewall/intel/filterlists/decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall/intel/filterlists/testutil_test.hpp"

namespace firewall::intel::filterlists {
namespace {

using foundation::concurrency::Channel;
using foundation::concurrency::Context;
using namespace testing;

struct Decoded {
  std::vector<listEntry> entries;
  foundation::Error err;
};

Decoded decode(const std::string& file, size_t cap = kMaxEntrySize) {
  memoryReader r(std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
  // Nobody receives while decodeFile runs on this same thread, so the buffer must hold all entries
  // of a test file; with a smaller one Send would wait forever.
  Channel<listEntry> ch(100000);
  Decoded d;
  d.err = decodeFile(Context::Background(), r, ch, cap);
  // Closing lets the loop below take what is buffered and then stop instead of waiting for more.
  ch.Close();
  while (auto got = ch.Receive()) d.entries.push_back(std::move(*got.item));
  return d;
}

// The last entry has an empty source list, so each format must also carry an empty sequence.
const std::vector<listEntry> kEntries = {
    entry("domain", "Example.COM", {"src-a", "src-b"}),
    entry("ipv4", "10.1.2.3", {"src-a"}),
    entry("asn", "64512", {}, true),
};

TEST(DecodeTest, ReadsEveryFormatPlainAndCompressed) {
  for (char format : {'J', 'C', 'M'}) {
    for (bool compressed : {false, true}) {
      SCOPED_TRACE(std::string(1, format) + (compressed ? " gzip" : " plain"));
      Decoded d = decode(listFile(kEntries, format, compressed));
      ASSERT_FALSE(d.err) << d.err.Message();
      // Fatal on a mismatch, since the loop indexes both lists by the same position.
      ASSERT_EQ(d.entries.size(), kEntries.size());
      for (size_t i = 0; i < kEntries.size(); ++i) {
        EXPECT_EQ(d.entries[i].Type, kEntries[i].Type);
        EXPECT_EQ(d.entries[i].Entity, kEntries[i].Entity);
        EXPECT_EQ(d.entries[i].Whitelist, kEntries[i].Whitelist);
        ASSERT_EQ(d.entries[i].Resources.size(), kEntries[i].Resources.size());
        for (size_t j = 0; j < kEntries[i].Resources.size(); ++j) {
          EXPECT_EQ(d.entries[i].Resources[j].SourceID, kEntries[i].Resources[j].SourceID);
        }
      }
    }
  }
}

TEST(DecodeTest, Headers) {
  struct Case {
    std::string file;
    bool compressed;
    char format;
  };
  // The format is the second byte, or the third after a 'Z'. These files end right after it, so
  // parsing must not ask for more.
  for (const Case& c : {Case{"LJ", false, 'J'}, Case{"LZC", true, 'C'}, Case{"LM", false, 'M'}}) {
    memoryReader r(std::span(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size()));
    auto h = parseHeader(r);
    ASSERT_TRUE(h.has_value()) << c.file;
    EXPECT_EQ(h->compressed, c.compressed);
    EXPECT_EQ(h->format, c.format);
  }
}

TEST(DecodeTest, Errors) {
  const std::string good = listFile(kEntries, 'J', false);
  std::string hugeLength = "LJ";
  // Four bytes of seven set bits plus 0f << 28 give 4294967295. Its case raises the cap to 1 <<
  // 40, so that only the check against the remaining input can refuse it.
  hugeLength += std::string("\xff\xff\xff\xff\x0f", 5);  // 4 GiB, nothing behind it
  struct Case {
    const char* name;
    std::string file;
    size_t cap;
    std::string want;  // error text; empty: success
    size_t entries;
  };
  // A cut is an error only inside something: 85 announces another length byte that never comes,
  // and an entry short of 3 bytes is refused after the two before it were sent, while a file
  // ending between entries succeeds. Of the eleven ff bytes the tenth already overflows. A bare
  // "unexpected EOF" means that the length was read and the entry itself was cut; a cut length
  // carries the varint prefix.
  const std::vector<Case> cases = {
      {"first byte X", "XJ", kMaxEntrySize, "failed to parser header: unexpected file type: 88 (X), expected dsd list", 0},
      {"empty", "", kMaxEntrySize, "failed to parser header: EOF", 0},
      {"header only", "LJ", kMaxEntrySize, "", 0},
      {"compressed header only", "LZJ" + gzip(""), kMaxEntrySize, "", 0},
      {"unknown format", listFile(kEntries, 'J', false).replace(1, 1, "Q"), kMaxEntrySize,
       "failed to decoded DSD encoded entity: ", 0},
      {"cut inside a length", good.substr(0, 2) + "\x85", kMaxEntrySize,
       "failed to load varint entity length: unexpected EOF", 0},
      {"cut inside an entry", good.substr(0, good.size() - 3), kMaxEntrySize, "unexpected EOF", 2},
      {"cut at a boundary", listFile({kEntries[0], kEntries[1]}, 'J', false), kMaxEntrySize, "", 2},
      {"length above the cap", good, 20, "entity length ", 0},
      {"length above the input", hugeLength, size_t{1} << 40, "unexpected EOF", 0},
      {"varint overflow", "LJ" + std::string(11, '\xff'), kMaxEntrySize,
       "failed to load varint entity length: varint overflows a 64-bit integer", 0},
      {"not gzip", "LZJplain", kMaxEntrySize, "failed to open gzip reader: gzip: invalid header", 0},
      {"cut gzip", listFile(kEntries, 'J', true).substr(0, 20), kMaxEntrySize, "unexpected EOF", 0},
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.file, c.cap);
    // Checked for failing files too: entries sent before the error stay delivered and are not
    // taken back.
    EXPECT_EQ(d.entries.size(), c.entries) << c.name;
    if (c.want.empty()) {
      EXPECT_FALSE(d.err) << c.name << ": " << d.err.Message();
      continue;
    }
    ASSERT_TRUE(d.err) << c.name;
    // Only the start is compared, as some messages go on with details from the format decoder or
    // with the actual length.
    EXPECT_TRUE(d.err.Message().starts_with(c.want)) << c.name << ": " << d.err.Message();
  }
}

TEST(DecodeTest, CompressedContentIsBoundedByTheEnvelopesLimit) {
  const size_t before = foundation::formats::dsd::MaxDecompressedSize();
  const std::string file = listFile(kEntries, 'J', true);
  // The limit is process-wide and read when the GZIP stream is opened, so it must be set before
  // decode is called.
  foundation::formats::dsd::SetMaxDecompressedSize(60);
  Decoded d = decode(file);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and later
  // tests would run with 60 bytes.
  foundation::formats::dsd::SetMaxDecompressedSize(before);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err.Message(), "dsd: decompressed data exceeds the limit of 60 bytes");
  // The same file passes under the old limit, so the error above came from the limit and not from
  // the data.
  EXPECT_FALSE(decode(file).err);
}

TEST(DecodeTest, EndsWithTheContextsError) {
  const std::string file = listFile(kEntries, 'J', false);
  memoryReader r(std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
  // Without a buffer and a receiver no Send can complete, so decodeFile can only come back through
  // the cancelled context.
  Channel<listEntry> ch(0);  // nobody takes the entries
  auto [ctx, cancel] = foundation::concurrency::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(decodeFile(ctx, r, ch), foundation::concurrency::ErrCanceled());
}

}  // namespace
}  // namespace firewall::intel::filterlists

namespace firewall::intel::filterlists {
namespace {

// The lookups read Sources from the stored JSON directly; whatever that
// reader accepts must equal what decoding the whole record gives.
TEST(RecordsTest, ScannedSourcesMatchTheDecodedRecord) {
  struct Case {
    std::string body;
    bool scanned;  // false: left to the full decoder
  };
  // The scanner must cope with spaces, an empty list and escaped characters. It gives up, instead
  // of guessing, when Sources is null or absent, holds a number, has a trailing comma or is cut
  // off.
  const std::vector<Case> cases = {
      {R"({"Value":"a.","Sources":["x","y"],"Type":"domain","UpdatedAt":1})", true},
      {R"({"Value":"a.","Sources":[ "x" , "y" ],"Type":"domain","UpdatedAt":1})", true},
      {R"({"Value":"a.","Sources":[],"Type":"domain","UpdatedAt":1})", true},
      {R"({"Value":"a.","Sources":["q\"uote","t\u00e9st","é"],"Type":"domain"})", true},
      {R"({"Value":"a.","Sources":null,"Type":"domain","UpdatedAt":1})", false},
      {R"({"Value":"a.","Type":"domain","UpdatedAt":1})", false},
      {R"({"Value":"a.","Sources":[1,"x"],"Type":"domain"})", false},
      {R"({"Value":"a.","Sources":["x",],"Type":"domain"})", false},
      {R"({"Value":"a.","Sources":["x")", false},
  };
  for (const Case& c : cases) {
    auto w = record::NewWrapper("cache:intel/filterlists/lists/domain/a.", nullptr,
                                foundation::formats::dsd::JSON, c.body);
    auto scanned = scanEntitySources(w);
    EXPECT_EQ(scanned.has_value(), c.scanned) << c.body;
    // When the scan gives up there is no result to compare; what the full decoder makes of such a
    // body is not tested here.
    if (!scanned) continue;
    auto decoded = asEntityRecord(w);
    ASSERT_TRUE(decoded.has_value()) << c.body << ": " << decoded.error().Message();
    EXPECT_EQ(*scanned, (*decoded)->Sources) << c.body;
  }
  // A typed record is not scanned.
  EXPECT_FALSE(scanEntitySources(std::make_shared<entityRecord>()).has_value());
}

}  // namespace
}  // namespace firewall::intel::filterlists
