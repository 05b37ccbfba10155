/*
 * Checks how terminal options get their defaults, are validated, and survive packing and parsing,
 * and which received envelopes the parser refuses. The envelope test builds init containers by
 * hand, without Pack, so that compressed, raw and malformed bytes reach ParseTerminalOpts
 * directly. Error texts are compared literally or by prefix, so rewording a message breaks these
 * tests.
 */
#include "privnet/terminal/opts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zlib.h>

#include "privnet/terminal/testutil_test.hpp"

namespace privnet::terminal {
namespace {

using foundation::container::Container;
using foundation::container::Slice;

std::vector<uint8_t> gzip(const std::string& in) {
  z_stream z{};
  // Window bits of 31 are the 15-bit window plus 16, which makes zlib write a gzip header and
  // trailer instead of its own.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus spare bytes leaves room for the whole result, so a single deflate call with
  // Z_FINISH can reach Z_STREAM_END.
  std::vector<uint8_t> out(deflateBound(&z, in.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Container initWithEnvelope(std::vector<uint8_t> envelope) {
  return Container::New({Slice(std::vector<uint8_t>{1}), Slice(std::move(envelope))});
}

TEST(TerminalOpts, DefaultSizes) {
  EXPECT_EQ(DefaultSize(FlowControlDefault), 50000u);
  EXPECT_EQ(DefaultSize(FlowControlDFQ), 50000u);
  EXPECT_EQ(DefaultSize(FlowControlNone), 10000u);
  EXPECT_EQ(DefaultSize(static_cast<FlowControlType>(3)), 0u);
  EXPECT_EQ(DefaultSize(SubmitControlDefault), 0u);
  EXPECT_EQ(DefaultSize(SubmitControlPlain), 0u);
  EXPECT_EQ(DefaultSize(SubmitControlFair), 100u);
  EXPECT_EQ(DefaultSize(static_cast<SubmitControlType>(9)), 0u);
}

// Check tests the version before the flow control size: the fresh options fail on version 0, and
// only with version 1 set does the size of 0 surface.
TEST(TerminalOpts, CheckFillsDefaultsOnlyWhenAsked) {
  TerminalOpts opts;
  Error err = opts.Check(false);
  EXPECT_EQ(err.Message(), "invalid options: unsupported terminal version 0");

  opts.Version = 1;
  err = opts.Check(false);
  EXPECT_EQ(err.Message(), "invalid options: invalid flow control size of 0");
  // The types were already filled when the size failed.
  EXPECT_EQ(opts.FlowControl, FlowControlDFQ);

  TerminalOpts filled;
  filled.SubmitControl = SubmitControlFair;
  EXPECT_FALSE(filled.Check(true));
  EXPECT_EQ(filled.Version, 1);
  EXPECT_EQ(filled.FlowControlSize, 50000u);
  EXPECT_EQ(filled.SubmitControlSize, 100u);

  // Filling defaults replaces only an unset version: 2 is kept and refused, even with the argument
  // true.
  TerminalOpts v2;
  v2.Version = 2;
  EXPECT_EQ(v2.Check(true).Message(), "invalid options: unsupported terminal version 2");
}

TEST(TerminalOpts, PackFillsInPlaceAndRoundTrips) {
  TerminalOpts opts;
  opts.Encrypt = true;
  opts.Padding = 16;
  opts.FlowControl = FlowControlNone;
  opts.UsePriorityDataMsgs = true;
  auto packed = opts.Pack();
  ASSERT_TRUE(packed) << packed.error().Message();
  EXPECT_EQ(opts.Version, 1);
  EXPECT_EQ(opts.FlowControlSize, 10000u);
  EXPECT_EQ(opts.SubmitControl, SubmitControlPlain);

  auto parsed = ParseTerminalOpts(*packed);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // This equality holds only because Pack wrote its defaults back into opts; the sizes and types
  // left unset above would differ otherwise.
  EXPECT_EQ(*parsed, opts);

  TerminalOpts bad;
  bad.SubmitControlSize = 5000;
  auto failed = bad.Pack();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrInvalidOptions()));
}

TEST(TerminalOpts, ReceivedEnvelopes) {
  // Compressed options are read, but may not inflate beyond a small bound.
  std::vector<uint8_t> small = gzip("J{\"qs\":9}");
  // The format byte stands in front of the gzip stream, outside the compressed part; the text
  // inside begins with its own J.
  small.insert(small.begin(), 'Z');
  auto ok = ParseTerminalOpts(initWithEnvelope(small));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->FlowControlSize, 9u);

  // Spaces are legal JSON whitespace, so the content is well formed. Its 8 + 100000 + 1 = 100009
  // bytes exceed 65536, and the size limit alone causes the refusal.
  std::string huge = "J{\"qs\":9" + std::string(100000, ' ') + "}";
  std::vector<uint8_t> bomb = gzip(huge);
  bomb.insert(bomb.begin(), 'Z');
  auto refused = ParseTerminalOpts(initWithEnvelope(bomb));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "malformed data: failed to parse init message: dsd: decompressed data exceeds the "
            "limit of 65536 bytes");

  struct Case {
    const char* name;
    std::vector<uint8_t> envelope;
    std::string want;
  } cases[] = {
      {"no envelope", {}, "malformed data: failed to parse init message: "},
      {"raw", {1, 2, 3}, "malformed data: failed to parse init message: dsd: given data is in raw"},
      {"wrong type", testing::Bytes("43 a1 62 71 73 61 78"),
       "malformed data: failed to parse init message: "},
      {"size beyond 32 bits", testing::Bytes("43 a1 62 71 73 1b 00 00 00 01 00 00 00 00"),
       "malformed data: failed to parse init message: "},
      {"nested compression",
       [] {
         // The inner envelope is complete, with its own format byte, before it is compressed a
         // second time.
         std::vector<uint8_t> inner = gzip("J{}");
         inner.insert(inner.begin(), 'Z');
         std::vector<uint8_t> outer = gzip(std::string(inner.begin(), inner.end()));
         outer.insert(outer.begin(), 'Z');
         return outer;
       }(),
       "malformed data: failed to parse init message: dsd: format is incompatible"},
  };
  for (const auto& c : cases) {
    auto r = ParseTerminalOpts(initWithEnvelope(c.envelope));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(ErrMalformedData())) << c.name;
    // Searching backwards from position 0 can match only at position 0, so this is a starts-with
    // test; want may stop before the parser's own detail.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace privnet::terminal
