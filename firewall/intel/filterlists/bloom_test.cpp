/*
 * Exercises the Bloom filters from sizing to the locked set of five. Single filters are built with
 * New, filled, probed, written with Marshal and read back with Unmarshal, including from damaged
 * bytes. The last test goes through scopedBloom, where the type name selects the filter and
 * replaceWith moves one set into another. The hash is fixed, so the measured rate and the negative
 * lookups come out the same on each run.
 */
#include "firewall/intel/filterlists/bloom.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace firewall::intel::filterlists {
namespace {

TEST(BloomTest, SizedForTheCapacityAndRate) {
  auto f = bloomFilter::New(domainBfSize, bfFalsePositiveRate);
  ASSERT_TRUE(f.has_value());
  // The optimal count is -log2(rate): for 0.001 that is 9.97, rounded to 10.
  EXPECT_EQ(f->Hashes(), 10u);
  EXPECT_EQ(f->Bits() % bloomFilter::kBlockBits, 0u);
  // An unblocked filter needs -ln(0.001) / ln(2)^2 = 14.38 bits per value; with the block overhead
  // that is about 20.85. The tolerance of 0.01 allows 10000 bits over a million values, far more
  // than rounding to a 512-bit block can add.
  EXPECT_NEAR(static_cast<double>(f->Bits()) / domainBfSize, 14.38 * bloomFilter::kBlockOverhead, 0.01);
  for (auto [cap, rate] : {std::pair{uint64_t{0}, 0.001}, {100, 0.0}, {100, 1.0}, {100, -1.0}}) {
    EXPECT_FALSE(bloomFilter::New(cap, rate).has_value()) << cap << " " << rate;
  }
}

TEST(BloomTest, MeasuredFalsePositiveRateIsNearTheGoal) {
  constexpr uint64_t n = 100000;
  auto f = bloomFilter::New(n, bfFalsePositiveRate);
  ASSERT_TRUE(f.has_value());
  for (uint64_t i = 0; i < n; ++i) f->Add("listed-" + std::to_string(i) + ".example.");
  for (uint64_t i = 0; i < n; ++i) {
    // A Bloom filter may report values never added but must not miss an added one, so a single
    // miss ends the test.
    ASSERT_TRUE(f->Test("listed-" + std::to_string(i) + ".example.")) << i;
  }
  constexpr uint64_t probes = 1000000;
  uint64_t hits = 0;
  for (uint64_t i = 0; i < probes; ++i) hits += f->Test("other-" + std::to_string(i) + ".example.");
  double rate = static_cast<double>(hits) / probes;
  RecordProperty("rate", std::to_string(rate));
  std::printf("measured false-positive rate %f\n", rate);
  // A rate of 0.001 gives about 1000 hits in a million probes; 701 to 1299 pass. The lower bound
  // matters too: far fewer hits would mean that the filter takes more memory than the rate calls
  // for.
  EXPECT_GT(rate, 0.0007);
  EXPECT_LT(rate, 0.0013);
}

TEST(BloomTest, RoundTripsThroughItsSerializedForm) {
  auto f = bloomFilter::New(1000, bfFalsePositiveRate);
  ASSERT_TRUE(f.has_value());
  for (int i = 0; i < 1000; ++i) f->Add("AS" + std::to_string(i));
  auto bytes = f->Marshal();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "GWBF");
  bloomFilter g;
  EXPECT_TRUE(g.Test("anything"));  // unsized: possibly present
  ASSERT_FALSE(g.Unmarshal(*bytes));
  EXPECT_EQ(g.Bits(), f->Bits());
  EXPECT_EQ(g.Hashes(), f->Hashes());
  int hits = 0;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(g.Test("AS" + std::to_string(i)));
    // Counts agreement, not absence: the copy must repeat even the false positives of the
    // original.
    hits += g.Test("X" + std::to_string(i)) == f->Test("X" + std::to_string(i));
  }
  EXPECT_EQ(hits, 1000);
  EXPECT_EQ(*g.Marshal(), *bytes);
}

TEST(BloomTest, RefusesBrokenSerializedForms) {
  auto f = bloomFilter::New(100, bfFalsePositiveRate);
  auto good = *f->Marshal();
  // Each case damages its own copy of the good form. By offset, bytes 0-3 are the magic, 4 the
  // version, 5-12 the bit count and 13-16 the hash count, so b[12] is the highest byte of the size
  // and b[5] the lowest.
  auto with = [&](auto change) {
    auto b = good;
    change(b);
    return b;
  };
  // GCC 12 cannot see that the form is never empty and reports pop_back's
  // end - 1 below as out of bounds (a false report from libstdc++'s code).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      with([](auto& b) { b[0] = 'X'; }),
      with([](auto& b) { b[4] = 2; }),
      with([](auto& b) { b.pop_back(); }),
      with([](auto& b) { b.push_back(0); }),
      with([](auto& b) { b[12] = 0x7f; }),                  // huge size, few bytes
      with([](auto& b) { b[13] = b[14] = b[15] = b[16] = 0; }),  // no hashes
      with([](auto& b) { b[5] ^= 1; }),                     // not whole blocks
  };
#pragma GCC diagnostic pop
  for (size_t i = 0; i < bad.size(); ++i) {
    // Sized for 10 values, not 100, so that a size taken over from the damaged form would show in
    // Bits().
    bloomFilter g = *bloomFilter::New(10, 0.01);
    const uint64_t bits = g.Bits();
    EXPECT_TRUE(g.Unmarshal(bad[i])) << i;
    EXPECT_EQ(g.Bits(), bits) << i;  // unchanged
  }
}

TEST(BloomTest, ScopedFiltersByType) {
  auto s = scopedBloom::create();
  ASSERT_TRUE(s.has_value());
  scopedBloom& b = **s;
  b.add("Domain", "example.com.");
  b.add("ipv4", "10.0.0.1");
  b.add("bogus", "x");  // logged, added nowhere
  EXPECT_TRUE(b.test("domain", "example.com."));
  EXPECT_FALSE(b.test("domain", "10.0.0.1"));
  EXPECT_TRUE(b.test("IPV4", "10.0.0.1"));
  EXPECT_FALSE(b.test("asn", "10.0.0.1"));
  // Answering true costs one database lookup; answering false would hide an entity that may be
  // listed.
  EXPECT_TRUE(b.test("bogus", "never added"));  // unknown types ask the database
  auto bad = b.getBloomForType("Bogus");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported filterlists entity type \"Bogus\"");

  auto other = scopedBloom::create();
  (*other)->add("country", "AT");
  b.replaceWith(**other);
  EXPECT_TRUE(b.test("country", "AT"));
  // The filters are replaced, not merged, so what was added before is gone.
  EXPECT_FALSE(b.test("domain", "example.com."));
  EXPECT_TRUE((*other)->test("country", "anything"));  // given up: unsized
}

}  // namespace
}  // namespace firewall::intel::filterlists
