/*
 * Turns letters into the bytes that get authenticated, and back into the envelopes and sessions
 * that open them. The associated data is a run of field identifiers and values that skips empty
 * fields, and the signing data extends it with the MAC. On the receiving side, Open, Verify and
 * WireCorrespondence first rebuild an envelope from the letter's own version, suite and seals,
 * check it against the requirements, and only then start a session. An error at one stage ends the
 * call before the next.
 */
#include "crypto/letter.hpp"

#include "crypto/session.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/structs/serial.hpp"

namespace crypto {

namespace errors = foundation::errors;
namespace structs = foundation::structs;
namespace varint = foundation::formats::varint;

namespace {

// Varints take seven bits per byte, low bits first: 300 becomes AC 02. Only the len bytes that
// PutUvarint wrote are appended, not the whole buffer.
void appendNumber(Bytes& out, uint64_t n) {
  uint8_t buf[varint::kMaxLen64];
  const size_t len = varint::PutUvarint(buf, n);
  out.insert(out.end(), buf, buf + len);
}

// The length in front fixes where the data ends, so neighbouring fields cannot run into each
// other: "w1" becomes 02 77 31.
void appendBlock(Bytes& out, ByteView data) {
  appendNumber(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

// The result is a view into s, so it must be used while s is alive and unchanged.
ByteView textBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

structs::StructType<Seal> Seal::Describe() {
  using structs::Field;
  return structs::Struct<Seal>("crypto.Seal", Field("Scheme", &Seal::Scheme, ",omitempty"),
                               Field("ID", &Seal::ID, ",omitempty"),
                               Field("Value", &Seal::Value, ",omitempty"));
}

structs::StructType<Letter> Letter::Describe() {
  using structs::Field;
  // The order of the fields is the key order of the JSON form, which the tests compare as exact
  // text.
  return structs::Struct<Letter>(
      "crypto.Letter", Field("Version", &Letter::Version), Field("SuiteID", &Letter::SuiteID),
      Field("Nonce", &Letter::Nonce), Field("Keys", &Letter::Keys, ",omitempty"),
      Field("Data", &Letter::Data, ",omitempty"), Field("Mac", &Letter::Mac, ",omitempty"),
      Field("Signatures", &Letter::Signatures, ",omitempty"),
      Field("ApplyKeys", &Letter::ApplyKeys, ",omitempty"));
}

void Seal::compileAssociatedData(Bytes& out) const {
  if (!Scheme.empty()) {
    appendNumber(out, fieldIDSealScheme);
    appendBlock(out, textBytes(Scheme));
  }
  if (!ID.empty()) {
    appendNumber(out, fieldIDSealID);
    appendBlock(out, textBytes(ID));
  }
  if (!Value.empty()) {
    appendNumber(out, fieldIDSealValue);
    appendBlock(out, Value);
  }
}

Bytes Letter::compileAssociatedData() const {
  Bytes out;
  if (Version != 0) {
    appendNumber(out, fieldIDLetterVersion);
    appendNumber(out, Version);
  }
  if (!SuiteID.empty()) {
    appendNumber(out, fieldIDLetterSuiteID);
    appendBlock(out, textBytes(SuiteID));
  }
  if (!Nonce.empty()) {
    appendNumber(out, fieldIDLetterNonce);
    appendBlock(out, Nonce);
  }
  if (!Keys.empty()) {
    appendNumber(out, fieldIDLetterKeys);
    appendNumber(out, Keys.size());
    for (size_t i = 0; i < Keys.size(); ++i) {
      // The index is written even for a seal whose fields are all empty, so such a seal still
      // leaves a trace and shifts the ones after it.
      appendNumber(out, i);
      Keys[i].compileAssociatedData(out);
    }
  }
  return out;
}

Bytes Letter::compileAssociatedSigningData(ByteView associatedData) const {
  // An empty argument means "compute it here", so a caller that already holds the associated data
  // can pass it and save the second pass.
  Bytes out = associatedData.empty() ? compileAssociatedData()
                                     : Bytes(associatedData.begin(), associatedData.end());
  if (!Mac.empty()) {
    appendNumber(out, fieldIDLetterMac);
    appendBlock(out, Mac);
  }
  return out;
}

Result<crypto::Envelope> Letter::Envelope(const std::optional<Requirements>& requirements) const {
  if (Version == 0) return errors::Unexpected(errors::New("letter does not specify version"));
  if (SuiteID.empty()) return errors::Unexpected(errors::New("letter does not specify a suite"));

  crypto::Envelope e;
  e.Version = Version;
  e.SuiteID = SuiteID;
  // The suite has to be loaded before Suite() is dereferenced for the compliance check.
  if (Error err = e.LoadSuite()) return errors::Unexpected(err);
  const Requirements required = requirements ? *requirements : NewRequirements();
  if (Error err = e.Suite()->Provides.CheckComplianceTo(required)) return errors::Unexpected(err);

  auto reference = [this](const Seal& seal) {
    auto s = std::make_shared<Signet>();
    s->Version = Version;
    s->ID = seal.ID;
    s->Scheme = seal.Scheme;
    return s;
  };
  for (const Seal& seal : Keys) {
    // A key seal without an ID names no signet to look up, so it adds neither a secret nor a
    // recipient.
    if (seal.ID.empty()) continue;
    if (seal.Scheme == "key" || seal.Scheme == "pw") {
      e.Secrets.push_back(reference(seal));
    } else {
      e.Recipients.push_back(reference(seal));
    }
  }
  // Unlike key seals, signatures without an ID are kept, so Senders has one entry per signature,
  // in the same order.
  for (const Seal& seal : Signatures) e.Senders.push_back(reference(seal));
  e.setOpening(true);
  return e;
}

Result<Bytes> Letter::Open(const std::optional<Requirements>& requirements,
                           TrustStore* store) const {
  auto e = Envelope(requirements);
  if (!e) return errors::Unexpected(e.error());
  auto s = e->initCorrespondence(store, false);
  if (!s) return errors::Unexpected(s.error());
  return (*s)->Open(*this);
}

Error Letter::Verify(const std::optional<Requirements>& requirements, TrustStore* store) const {
  auto e = Envelope(requirements);
  if (!e) return e.error();
  auto s = e->initCorrespondence(store, true);
  if (!s) return s.error();
  return (*s)->Verify(*this);
}

Result<std::unique_ptr<Session>> Letter::WireCorrespondence(TrustStore* store) const {
  // The requirements are fixed for wire sessions here, so the caller has no say in them as it does
  // in Open and Verify.
  auto e = Envelope(requiredWireSessionRequirements());
  if (!e) return errors::Unexpected(e.error());
  return e->WireCorrespondence(store);
}

}  // namespace crypto
