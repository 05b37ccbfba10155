/*
 * Exercises labelled hashes through their public interface: fixed digests and texts, round trips
 * through the byte and Base58 forms, and the exact error messages. The failure cases compare whole
 * messages, so rewording an error or reordering the checks in Load breaks them. The tests share no
 * state; fromHex is the one helper.
 */
#include "crypto/lhash/lhash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using crypto::lhash::LabeledHash;
namespace lhash = crypto::lhash;

// Reads two digits at a time, so "1920" gives 0x19 and 0x20. The bound i + 1 < size drops an odd
// last digit.
std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(LabeledHash, Blake2bOfNothing) {
  const auto h = LabeledHash::Digest(lhash::BLAKE2b_256, "");
  EXPECT_EQ(h.Hex(),
            "1920"
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  // One identifier byte, one length byte and 32 digest bytes.
  EXPECT_EQ(h.Bytes().size(), 34u);
  EXPECT_EQ(h.Base58(), "ZwikDoinGQ5XvZoCYomi6TavrrpHQvoEP4vpjs5mfL9fmh");
  auto back = LabeledHash::FromBase58(h.Base58());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, h);
  EXPECT_TRUE(back->MatchesData(std::vector<uint8_t>{}));
  EXPECT_FALSE(back->MatchesString(" "));
}

TEST(LabeledHash, EveryAlgorithmRoundTrips) {
  struct Case {
    lhash::Algorithm alg;
    size_t size;
  } const cases[] = {
      {lhash::SHA2_224, 28},    {lhash::SHA2_256, 32},     {lhash::SHA2_384, 48},
      {lhash::SHA2_512, 64},    {lhash::SHA2_512_224, 28}, {lhash::SHA2_512_256, 32},
      {lhash::SHA3_224, 28},    {lhash::SHA3_256, 32},     {lhash::SHA3_384, 48},
      {lhash::SHA3_512, 64},    {lhash::BLAKE2s_256, 32},  {lhash::BLAKE2b_256, 32},
      {lhash::BLAKE2b_384, 48}, {lhash::BLAKE2b_512, 64},
  };
  for (const auto& c : cases) {
    const auto h = LabeledHash::Digest(c.alg, "abc");
    EXPECT_EQ(h.Alg(), c.alg);
    // The size is checked apart from the round trip, which would also pass if an identifier were
    // mapped to a hash of another length.
    EXPECT_EQ(h.DigestBytes().size(), c.size) << c.alg;
    auto back = LabeledHash::Load(h.Bytes());
    ASSERT_TRUE(back.has_value()) << c.alg << ": " << back.error().Message();
    EXPECT_EQ(*back, h);
    EXPECT_TRUE(back->MatchesString("abc"));
    EXPECT_FALSE(back->MatchesString("abd"));
    EXPECT_FALSE(back->MatchesString(""));
  }
  // Fixed digests catch two equally long hashes being swapped in the mapping, such as SHA2_256 and
  // SHA3_256. The sizes and round trips above would not notice that.
  EXPECT_EQ(LabeledHash::Digest(lhash::SHA2_256, "abc").Hex(),
            "0920ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(LabeledHash::Digest(lhash::SHA3_256, "abc").Hex(),
            "11203a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(LabeledHash, LoadChecksInOrder) {
  const auto valid = LabeledHash::Digest(lhash::SHA2_256, "x").Bytes();
  auto withExtra = valid;
  withExtra.push_back(0);
  auto unknownAlg = valid;
  // 14 is not a listed identifier; the rest of the bytes stay well formed, so only the algorithm
  // check can fail.
  unknownAlg[0] = 14;
  // Carries two errors at once, an unknown identifier and an extra byte, to show that left-over
  // data is reported first.
  auto unknownAlgWithExtra = withExtra;
  unknownAlgWithExtra[0] = 14;
  // Well formed with a 31-byte block, so it passes each check up to the last one, where SHA2_256
  // needs 32 bytes.
  std::vector<uint8_t> short9 = {9, 31};
  short9.resize(2 + 31, 0xAB);
  // The length byte still says 32 while 31 bytes follow.
  std::vector<uint8_t> cutDigest(valid.begin(), valid.end() - 1);

  struct Case {
    std::vector<uint8_t> in;
    std::string err;
  } const cases[] = {
      {{}, "failed to parse algorithm ID: varint: buf too small"},
      {{0x80}, "failed to parse algorithm ID: varint: buf too small"},
      {{9}, "failed to parse digest: varint: buf too small"},
      {cutDigest, "failed to parse digest: varint: not enough data for given block length"},
      {withExtra, "integrity error: data left over after parsing"},
      {unknownAlgWithExtra, "integrity error: data left over after parsing"},
      {unknownAlg, "compatibility error: invalid or unsupported algorithm"},
      {{0, 0}, "compatibility error: invalid or unsupported algorithm"},
      {short9, "integrity error: invalid digest length"},
      {{25, 0}, "integrity error: invalid digest length"},
  };
  for (const auto& c : cases) {
    auto r = LabeledHash::Load(c.in);
    ASSERT_FALSE(r.has_value()) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // A longer but valid varint form of the identifier loads.
  auto longForm = valid;
  // 0x89 is 9 with the continuation bit set, and the following 0x00 adds nothing, so the
  // identifier is again 9. Bytes writes the short form, which is why the result equals valid and
  // not longForm.
  longForm[0] = 0x89;
  longForm.insert(longForm.begin() + 1, 0x00);
  auto r = LabeledHash::Load(longForm);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Bytes(), valid);
}

TEST(LabeledHash, Base58Errors) {
  const std::string text = LabeledHash::Digest(lhash::BLAKE2b_256, "").Base58();
  // These four characters are left out of the Base58 alphabet because they are easily confused
  // with others.
  for (char bad : {'0', 'O', 'I', 'l'}) {
    std::string t = text;
    t[3] = bad;
    auto r = LabeledHash::FromBase58(t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), std::string("failed to decode base58: invalid base58 digit \"") +
                                       bad + "\" at input byte 3");
  }
  // A leading '1' is a leading zero byte, which is kept and read as the
  // identifier 0 (followed by a 25-byte block and left-over bytes).
  auto zero = LabeledHash::FromBase58("1" + text);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Message(), "integrity error: data left over after parsing");
  EXPECT_EQ(LabeledHash::FromBase58("").error().Message(),
            "failed to parse algorithm ID: varint: buf too small");
  // Over the length limit, so it is refused before the quadratic decoding starts.
  auto huge = LabeledHash::FromBase58(std::string(100000, 'z'));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Message(),
            "failed to decode base58: text of 100000 characters is longer than any labelled "
            "hash");
  // The 66 bytes of a 64-byte digest form stay well below the limit of 128 characters.
  EXPECT_EQ(LabeledHash::Digest(lhash::BLAKE2b_512, "").Base58().size(), 90u);
}

TEST(LabeledHash, OtherTextForms) {
  const auto h = LabeledHash::Digest(lhash::BLAKE2b_256, "");
  EXPECT_EQ(h.Base64(), "GSAOV1HAJuVDsuirLrBgmdqh0eXfR3ePd4f6q0XN8S/jqA==");
  // Hex shows the whole byte form, identifier and length included, not the bare digest.
  EXPECT_EQ(fromHex(h.Hex()), h.Bytes());
}

}  // namespace
