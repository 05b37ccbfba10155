// Labelled hashes: a digest together with the identifier of its hash
// algorithm, so that a stored or sent hash says how to recompute it.
//
// Byte form: varint algorithm identifier, varint digest length, digest
// (a BLAKE2b-256 digest is 19 20 and its 32 bytes). Text form: the byte
// form in Base58 (Bitcoin alphabet).
//
// Identifiers: SHA2_224 8, SHA2_256 9, SHA2_384 10, SHA2_512 11,
// SHA2_512_224 12, SHA2_512_256 13, SHA3_224 16, SHA3_256 17, SHA3_384 18,
// SHA3_512 19, BLAKE2s_256 24, BLAKE2b_256 25, BLAKE2b_384 26,
// BLAKE2b_512 27; any other value selects no hash.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/errors.hpp"

namespace crypto::lhash {

using foundation::Error;
using foundation::Result;

enum Algorithm : uint64_t {
  SHA2_224 = 8,
  SHA2_256 = 9,
  SHA2_384 = 10,
  SHA2_512 = 11,
  SHA2_512_224 = 12,
  SHA2_512_256 = 13,
  SHA3_224 = 16,
  SHA3_256 = 17,
  SHA3_384 = 18,
  SHA3_512 = 19,
  BLAKE2s_256 = 24,
  BLAKE2b_256 = 25,
  BLAKE2b_384 = 26,
  BLAKE2b_512 = 27,
};

class LabeledHash {
 public:
  // Digest hashes data with the algorithm. An identifier that selects no
  // hash gives an empty digest that matches no data.
  static LabeledHash Digest(Algorithm alg, std::span<const uint8_t> data);
  static LabeledHash Digest(Algorithm alg, std::string_view data);

  // Load parses the byte form. Checks, in this order: "failed to parse
  // algorithm ID: ...", "failed to parse digest: ...", "integrity error:
  // data left over after parsing", "compatibility error: invalid or
  // unsupported algorithm", "integrity error: invalid digest length".
  static Result<LabeledHash> Load(std::span<const uint8_t> data);
  // FromBase58 decodes the text ("failed to decode base58: ...") and Loads
  // the bytes.
  static Result<LabeledHash> FromBase58(std::string_view text);

  Algorithm Alg() const { return alg_; }
  const std::vector<uint8_t>& DigestBytes() const { return digest_; }

  std::vector<uint8_t> Bytes() const;
  std::string Base58() const;
  std::string Base64() const;
  std::string Hex() const;

  // MatchesData hashes data with the algorithm and compares the digests in
  // constant time (lengths first).
  bool MatchesData(std::span<const uint8_t> data) const;
  bool MatchesString(std::string_view text) const;

  friend bool operator==(const LabeledHash&, const LabeledHash&) = default;

 private:
  LabeledHash(Algorithm alg, std::vector<uint8_t> digest) : alg_(alg), digest_(std::move(digest)) {}

  Algorithm alg_;
  std::vector<uint8_t> digest_;
};

}  // namespace crypto::lhash
