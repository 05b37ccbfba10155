// Sessions: the tool pipeline of one suite, assembled for one prepared
// envelope, that seals data into letters, opens them and checks their
// signatures.
//
// Assembly makes a fresh instance of every tool the suite names and sorts
// them by purpose; MAC and signing tools that name the same hash tool share
// one running hash. Each instance gets a Helper that draws its keys and
// nonces from the session's key derivation, which each letter initialises
// anew with its nonce and key material. The key stream is read in a fixed
// order, so that order is part of the letter format:
//   key material   "key" secrets, "pw" secrets, then per key-exchange tool
//                  its recipients, then per key-encapsulation tool its
//                  recipients (one key seal each, in that order)
//   wire sessions  the carry-over of the direction first
//   stateful tools Setup in suite order
// Sealing runs the ciphers, then the integrated ciphers, then the MACs over
// the result and the letter's associated data, then signs; opening checks
// signatures and MACs before anything is decrypted.
//
// A session, with its wire session, instances and hashers, serves one
// caller at a time; it takes no locks. It keeps its own copy of the
// envelope, whose signets it shares.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/envelope.hpp"
#include "crypto/helper.hpp"
#include "crypto/letter.hpp"

namespace crypto {

class WireSession;

// A running hash that the session feeds and its MAC or signing tools read.
struct managedHasher {
  const hashtools::HashTool* tool = nullptr;
  std::unique_ptr<hashtools::Hasher> hash;

  // Sum gives the digest of everything written since the last reset,
  // without resetting: "managed hasher is broken" without a hash state.
  Result<Bytes> Sum() const;
};
using managedHasherMap = std::map<std::string, std::unique_ptr<managedHasher>, std::less<>>;

class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // The largest key size of the suite's tools (raised to the minimum
  // setting), in bytes; 0 when none gives one.
  int DefaultSymmetricKeySize = 0;
  // The lowest nonzero level of tools and signets (raised to the minimum
  // setting), in bits.
  int SecurityLevel = 0;

  // NonceSize is the letter nonce length: the highest level / 32, at
  // least 4.
  size_t NonceSize() const;

  // Close seals data into a new letter; data is never changed.
  Result<Letter> Close(ByteView data);
  // Close of data the caller gives up: sealed in its own buffer, which
  // becomes the letter's Data, instead of a copy.
  Result<Letter> Close(Bytes&& data);
  // Open checks signatures and MACs, then decrypts. Failures that mean the
  // letter was altered wrap ErrIntegrityViolation().
  Result<Bytes> Open(const Letter& letter);
  // Open of a letter the caller gives up: decrypts in the letter's own
  // buffer instead of a copy, leaving the letter's Data empty or spent.
  Result<Bytes> Open(Letter&& letter);
  // Verify checks only the signatures.
  Error Verify(const Letter& letter);

  // Server marks the wire session as the answering end; nothing happens
  // without a wire session.
  void Server();

  const Envelope& envelope() const { return envelope_; }
  int maxSecurityLevel() const { return maxSecurityLevel_; }
  const Requirements& toolRequirements() const { return toolRequirements_; }
  WireSession* wire() const { return wire_.get(); }
  // initWireSession turns the session into one end of a stream of letters.
  Error initWireSession();

 private:
  friend Result<std::unique_ptr<Session>> newSession(const Envelope& envelope);
  friend class Helper;
  friend class WireSession;
  class assembler;

  explicit Session(const Envelope& envelope);

  Result<Letter> close(Bytes data);
  size_t tagRoom() const;
  // owned, when set, is the letter's Data, taken over for decryption.
  Result<Bytes> open(const Letter& letter, Bytes* owned);
  Result<std::vector<Bytes>> setupClosingKeyMaterial(Letter& letter);
  Result<std::vector<Bytes>> setupOpeningKeyMaterial(const Letter& letter);
  Error initKDF(ByteView nonce, const std::vector<Bytes>& material);
  Error setup();
  Error reset();
  Error verifySignatures(const Letter& letter, ByteView data, ByteView associatedData);

  Envelope envelope_;
  int maxSecurityLevel_ = 0;
  Requirements toolRequirements_;
  std::unique_ptr<WireSession> wire_;

  std::vector<std::unique_ptr<tools::ToolLogic>> all_;
  std::vector<tools::ToolLogic*> toolsWithState_;
  tools::ToolLogic* kdf_ = nullptr;
  tools::ToolLogic* passDerivator_ = nullptr;
  std::vector<tools::ToolLogic*> keyExchangers_;
  std::vector<tools::ToolLogic*> keyEncapsulators_;
  std::vector<tools::ToolLogic*> integratedCiphers_;
  std::vector<tools::ToolLogic*> ciphers_;
  std::optional<managedHasherMap> managedMACHashers_;
  std::vector<tools::ToolLogic*> macs_;
  std::optional<managedHasherMap> managedSigningHashers_;
  std::vector<tools::ToolLogic*> signers_;
};

// newSession assembles the session of an envelope whose suite is loaded
// and whose signets are prepared, and checks it; the envelope is copied,
// its signets shared.
Result<std::unique_ptr<Session>> newSession(const Envelope& envelope);

}  // namespace crypto
