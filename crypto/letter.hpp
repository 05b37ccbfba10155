// Letters: what sealing produces and opening consumes, in four forms.
//
// JSON (ToJSON, and ToDSD/LetterFromDSD through the serialization
// envelope): "Version", "SuiteID", "Nonce" (Base64, null when empty) always;
// "Keys", "Data", "Mac", "Signatures", "ApplyKeys" only when not empty or
// false. A seal is {"Scheme","ID","Value"}, each left out when empty.
//
// Wire (ToWire/LetterFromWire; varint = unsigned LEB128, block = varint
// length and bytes):
//   varint 1                    wire format version
//   varint flags                1: Version != 0, 2: Keys not empty,
//                               4: ApplyKeys
//   [flag 1] varint Version, block SuiteID
//   [flag 2] varint key count (at most 255 on read), per seal block ID,
//            block Value (a seal's Scheme is not carried)
//   block Nonce, block Data, block Mac
// Signatures are never carried; bytes after the MAC are not examined.
//
// File (ToFileFormat/LetterFromFileFormat):
//   varint 1, varint header length, header, varint data length, data
// where the header is 'J' and the letter's JSON without "Data", indented
// with one tab per level, followed by a line feed.
//
// Associated data (compileAssociatedData), each part only when its field
// is set: 1 varint Version; 2 block SuiteID; 3 block Nonce; 4 varint key
// count, then per seal its index and its data (16 block Scheme, 17 block
// ID, 18 block Value). The signing data appends 5 and block Mac when the
// letter has a MAC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/envelope.hpp"
#include "crypto/requirements.hpp"
#include "foundation/container/container.hpp"
#include "foundation/formats/dsd/dsd.hpp"

namespace crypto {

// Field identifiers of the associated data.
inline constexpr uint8_t fieldIDLetterVersion = 1;
inline constexpr uint8_t fieldIDLetterSuiteID = 2;
inline constexpr uint8_t fieldIDLetterNonce = 3;
inline constexpr uint8_t fieldIDLetterKeys = 4;
inline constexpr uint8_t fieldIDLetterMac = 5;
inline constexpr uint8_t fieldIDSealScheme = 16;
inline constexpr uint8_t fieldIDSealID = 17;
inline constexpr uint8_t fieldIDSealValue = 18;

struct Seal {
  std::string Scheme;
  std::string ID;
  Bytes Value;

  // The seal's part of the associated data, appended to out.
  void compileAssociatedData(Bytes& out) const;

  static foundation::structs::StructType<Seal> Describe();
  friend bool operator==(const Seal&, const Seal&) = default;
};

class Letter {
 public:
  uint8_t Version = 0;
  std::string SuiteID;
  Bytes Nonce;
  std::vector<Seal> Keys;
  Bytes Data;
  Bytes Mac;
  std::vector<Seal> Signatures;
  bool ApplyKeys = false;

  // The compact JSON form, without a format identifier.
  Result<Bytes> ToJSON() const;
  // The serialization envelope of the letter in format, not indented.
  Result<Bytes> ToDSD(foundation::formats::dsd::Format format) const;
  // The wire form; never fails.
  Result<foundation::container::Container> ToWire() const;
  // The file form; fails only when the header cannot be serialized.
  Result<foundation::container::Container> ToFileFormat() const;

  // Envelope rebuilds the opening envelope of a received letter: suite from
  // SuiteID, secrets ("key" and "pw" seals) and recipients from the key
  // seals with an ID, senders from the signatures, all as references
  // without keys. Absent requirements mean all four; the suite must
  // provide them.
  Result<crypto::Envelope> Envelope(const std::optional<Requirements>& requirements) const;

  // Open rebuilds the opening envelope (absent requirements mean all
  // four), prepares it with store and opens the letter.
  Result<Bytes> Open(const std::optional<Requirements>& requirements, TrustStore* store) const;
  // Verify checks the letter's signatures the same way.
  Error Verify(const std::optional<Requirements>& requirements, TrustStore* store) const;
  // WireCorrespondence makes the answering end of a wire session from the
  // first letter of a stream, which it then has to Open.
  Result<std::unique_ptr<Session>> WireCorrespondence(TrustStore* store) const;

  Bytes compileAssociatedData() const;
  // compileAssociatedSigningData takes associatedData (computed when empty)
  // and appends the MAC field when the letter has a MAC.
  Bytes compileAssociatedSigningData(ByteView associatedData) const;

  static foundation::structs::StructType<Letter> Describe();
  friend bool operator==(const Letter&, const Letter&) = default;
};

// LetterFromDSD loads a serialization envelope; GZIP content is
// decompressed up to dsd::MaxDecompressedSize(). The loader's error is
// returned unchanged.
Result<Letter> LetterFromDSD(ByteView data);
// LetterFromWire reads one wire letter from the front of c. A first number
// other than 1 is ErrIncompatibleWireFormatVersion(); read errors of the
// container are returned unchanged.
Result<Letter> LetterFromWire(foundation::container::Container& c);
// LetterFromFileFormat reads the file form. A first number other than 1 is
// ErrIncompatibleFileFormatVersion().
Result<Letter> LetterFromFileFormat(foundation::container::Container& c);

}  // namespace crypto
