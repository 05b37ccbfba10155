/*
 * Makes, parses, prints and checks digests that carry the identifier of their hash algorithm. The
 * mapping from identifier to hash sits in hashOf, and Digest, Load and MatchesData all depend on
 * it, with kNone meaning that no hash is selected. Input text runs from FromBase58 into Load,
 * while the Base58, Base64 and Hex outputs start from Bytes, the inverse of Load. Load accepts a
 * digest only at its algorithm's own size, whereas Digest may yield an empty one.
 */
#include "crypto/lhash/lhash.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "crypto/hashtools/hashtools.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "foundation/utils/base58.hpp"
#include "foundation/utils/base64.hpp"

namespace crypto::lhash {

namespace errors = foundation::errors;
namespace hashtools = crypto::hashtools;
namespace utils = foundation::utils;
namespace varint = foundation::formats::varint;

namespace {

// Takes the raw integer, not the enum, because Load passes a number read from input. A new
// algorithm needs a case here, or it is treated as selecting no hash.
hashtools::Algorithm hashOf(uint64_t alg) {
  using A = hashtools::Algorithm;
  switch (alg) {
    case SHA2_224:
      return A::kSHA224;
    case SHA2_256:
      return A::kSHA256;
    case SHA2_384:
      return A::kSHA384;
    case SHA2_512:
      return A::kSHA512;
    case SHA2_512_224:
      return A::kSHA512_224;
    case SHA2_512_256:
      return A::kSHA512_256;
    case SHA3_224:
      return A::kSHA3_224;
    case SHA3_256:
      return A::kSHA3_256;
    case SHA3_384:
      return A::kSHA3_384;
    case SHA3_512:
      return A::kSHA3_512;
    case BLAKE2s_256:
      return A::kBLAKE2s_256;
    case BLAKE2b_256:
      return A::kBLAKE2b_256;
    case BLAKE2b_384:
      return A::kBLAKE2b_384;
    case BLAKE2b_512:
      return A::kBLAKE2b_512;
    default:
      return A::kNone;
  }
}

// hash gives nothing for an identifier that selects no hash.
std::vector<uint8_t> hash(Algorithm alg, std::span<const uint8_t> data) {
  const hashtools::Algorithm a = hashOf(alg);
  if (a == hashtools::Algorithm::kNone) return {};
  auto h = hashtools::NewHasher(a);
  h->Write(data);
  return h->Sum();
}

// The result is a view into s, so the text must outlive it.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The longest text a valid byte form can have (a one-byte identifier, a
// one-byte length and 64 digest bytes take 91 characters); decoding is
// quadratic, so longer texts are refused before it.
constexpr size_t kMaxBase58Length = 128;

}  // namespace

LabeledHash LabeledHash::Digest(Algorithm alg, std::span<const uint8_t> data) {
  return LabeledHash(alg, hash(alg, data));
}

LabeledHash LabeledHash::Digest(Algorithm alg, std::string_view data) {
  return Digest(alg, bytesOf(data));
}

Result<LabeledHash> LabeledHash::Load(std::span<const uint8_t> data) {
  auto id = varint::Unpack64(data);
  if (!id) {
    return errors::Unexpected(
        errors::New(fmt::format("failed to parse algorithm ID: {}", id.error())));
  }
  // Parsing goes on right after the identifier. For a 34-byte BLAKE2b-256 form, id->n is 1 and
  // block->n is 33 (length byte plus 32), and the sum matches the input size below.
  auto block = varint::GetNextBlock(data.subspan(id->n));
  if (!block) {
    return errors::Unexpected(
        errors::New(fmt::format("failed to parse digest: {}", block.error())));
  }
  if (id->n + block->n != data.size()) {
    return errors::Unexpected(errors::New("integrity error: data left over after parsing"));
  }
  const hashtools::Algorithm h = hashOf(id->value);
  if (h == hashtools::Algorithm::kNone) {
    return errors::Unexpected(errors::New("compatibility error: invalid or unsupported algorithm"));
  }
  // The hasher is made just to ask for its digest size.
  if (block->data.size() != hashtools::NewHasher(h)->Size()) {
    return errors::Unexpected(errors::New("integrity error: invalid digest length"));
  }
  // The cast comes after hashOf has accepted the value, so alg_ holds a listed identifier here.
  return LabeledHash(static_cast<Algorithm>(id->value),
                     std::vector<uint8_t>(block->data.begin(), block->data.end()));
}

Result<LabeledHash> LabeledHash::FromBase58(std::string_view text) {
  if (text.size() > kMaxBase58Length) {
    return errors::Unexpected(errors::New(fmt::format(
        "failed to decode base58: text of {} characters is longer than any labelled hash",
        text.size())));
  }
  auto raw = utils::Base58Decode(text);
  if (!raw) {
    return errors::Unexpected(errors::New(fmt::format("failed to decode base58: {}", raw.error())));
  }
  return Load(bytesOf(*raw));
}

std::vector<uint8_t> LabeledHash::Bytes() const {
  std::vector<uint8_t> out;
  // Upper bound for two varints and the digest, so the inserts below do not reallocate.
  out.reserve(2 * varint::kMaxLen64 + digest_.size());
  uint8_t buf[varint::kMaxLen64];
  size_t n = varint::PutUvarint(buf, alg_);
  out.insert(out.end(), buf, buf + n);
  n = varint::PutUvarint(buf, digest_.size());
  out.insert(out.end(), buf, buf + n);
  out.insert(out.end(), digest_.begin(), digest_.end());
  return out;
}

std::string LabeledHash::Base58() const { return utils::Base58Encode(Bytes()); }

std::string LabeledHash::Base64() const { return utils::Base64Encode(Bytes()); }

std::string LabeledHash::Hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : Bytes()) {
    // High half first: 0x19 gives '1' and then '9'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

bool LabeledHash::MatchesData(std::span<const uint8_t> data) const {
  // Without this check an unknown identifier would match any data: its stored digest and the
  // computed one would both be empty, and comparing zero bytes succeeds.
  if (hashOf(alg_) == hashtools::Algorithm::kNone) return false;
  const std::vector<uint8_t> sum = hash(alg_, data);
  // CRYPTO_memcmp reads sum.size() bytes from both sides, so the sizes must agree first.
  if (sum.size() != digest_.size()) return false;
  return CRYPTO_memcmp(sum.data(), digest_.data(), sum.size()) == 0;
}

bool LabeledHash::MatchesString(std::string_view text) const { return MatchesData(bytesOf(text)); }

}  // namespace crypto::lhash
