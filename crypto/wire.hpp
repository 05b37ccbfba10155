// Wire sessions: a session as one end of an ordered, reliable stream of
// letters in both directions.
//
// The first letter is sealed to the recipient's long-term exchange key like
// any letter and carries Version and SuiteID; the next letters carry a
// handshake on fresh ephemeral keys (suite "w1", one recipient):
//
//   letter  from       keys                          initiator / answering end
//   1       initiator  recipient ID, ephemeral pub   Init->AwaitKey / Init->SendKey
//   2       answering  ephemeral pub (no ID)         AwaitKey->SendApply / SendKey->AwaitApply
//   3       initiator  none, ApplyKeys set           SendApply / AwaitApply, ephemerals burnt
//
// Letters of 2 and 3 mix the agreed key into their key derivation. Every
// letter after the very first also mixes in the carry-over of its
// direction, which the first bytes of each letter's key stream then
// replace; both carry-overs start as the first letter's. So each
// direction's letters open only in the order they were sealed, each once.
// Key-encapsulation tools add, to letter 1, one new encapsulation public
// key per tool and, to letter 2, one new random key wrapped for it.
//
// An end stays in SendApply (setting ApplyKeys on every later letter, with
// nothing more to mix in) or AwaitApply after the exchange; no further key
// exchange is started.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "crypto/letter.hpp"
#include "crypto/signet.hpp"

namespace crypto {

class Session;

// Handshake states.
inline constexpr uint8_t wireStateInit = 0;
inline constexpr uint8_t wireStateIdle = 1;
inline constexpr uint8_t wireStateSendKey = 2;
inline constexpr uint8_t wireStateAwaitKey = 3;
inline constexpr uint8_t wireStateSendApply = 4;
inline constexpr uint8_t wireStatsAwaitApply = 5;

class WireSession {
 public:
  // A key exchange of the handshake: this end's ephemeral key pair and the
  // other end's ephemeral public key.
  struct kxPair {
    tools::ToolLogic* tool = nullptr;
    std::shared_ptr<Signet> signet;
    std::shared_ptr<Signet> peer;
  };
  // A key encapsulation of the handshake: the encapsulation key (this end's
  // new pair when initiating, the peer's public key when answering) and the
  // wrapped key received.
  struct kePair {
    tools::ToolLogic* tool = nullptr;
    std::shared_ptr<Signet> signet;
    std::optional<Seal> seal;
  };

  explicit WireSession(Session* session) : session_(session) {}
  ~WireSession();

  // The key step of Close: runs after the letter's nonce is set, adds the
  // handshake's seals and flags to the letter and initialises the key
  // derivation.
  Error sendHandshakeAndInitKDF(Letter& letter);
  // The key step of Open.
  Error recvHandshakeAndInitKDF(const Letter& letter);

  // True when more than wireReKeyAfterMsgs letters passed since the last
  // key exchange.
  bool reKeyNeeded() const;

  uint8_t handshakeState() const { return handshakeState_; }
  uint64_t msgNo() const { return msgNo_; }
  bool server() const { return server_; }

 private:
  friend class Session;

  Error generateLocalKeyExchangeSignets(Letter& letter);
  Error generateLocalKeyEncapsulationSignets(Letter& letter);
  Error generateLocalSignets(Letter& letter, bool exchange);
  Error makeSharedKeys(std::vector<Bytes>& material);
  Error unwrapKeys(std::vector<Bytes>& material);
  Error makeAndEncapsulateNewKeys(Letter& letter, std::vector<Bytes>& material);
  Error burnEphemeralKeys();
  // dropPairs forgets the pairs that a failed first letter left behind, so
  // that hostile letters cannot pile them up or spoil the next attempt.
  void dropPairs();
  // Steps 2 to 6 of both key steps on the carry-over of one direction.
  Error deriveWithCarryover(ByteView nonce, std::vector<Bytes>& material, Bytes& carryover,
                            Bytes& other);

  Session* session_;
  bool server_ = false;
  uint64_t msgNo_ = 0;
  uint64_t lastReKeyAtMsgNo_ = 0;
  Bytes sendKeyCarryover_;
  Bytes recvKeyCarryover_;
  std::vector<kxPair> eKXSignets_;
  std::vector<kePair> eKESignets_;
  uint8_t handshakeState_ = wireStateInit;
  std::vector<Bytes> newKeyMaterial_;
};

}  // namespace crypto
