/*
 * Derives the key stream for each letter of a two-way session and runs the handshake that mixes
 * fresh ephemeral keys into it. The send and receive functions choose key material by
 * handshakeState_, and both end in deriveWithCarryover, which seeds the session's KDF and advances
 * the carryover of that direction. One end sends public keys, the other answers with its exchange
 * keys and wrapped keys, and a letter with ApplyKeys then brings the same material into the
 * opposite direction. Both ends must process letters in matching order, because later derivations
 * depend on the carryover left by earlier ones.
 */
#include "crypto/wire.hpp"

#include <fmt/format.h>

#include "crypto/session.hpp"

namespace crypto {

namespace errors = foundation::errors;

namespace {

Error withCause(const Error& cause, std::string text) {
  return errors::WithMessage(cause, std::move(text));
}

Error wrapf(const Error& cause, std::string_view context) {
  return withCause(cause, fmt::format("{}: {}", context, cause));
}

// The other end's key of a handshake seal, as a signet of the tool.
std::shared_ptr<Signet> peerSignet(const Letter& letter, tools::ToolLogic* tool, const Seal& seal) {
  // The signet holds just the serialised public key. Its key object does not exist until LoadKey
  // is called, which makeSharedKeys and makeAndEncapsulateNewKeys do before using it.
  std::shared_ptr<Signet> s = NewSignetBase(tool->Definition());
  s->Version = letter.Version;
  s->Key = seal.Value;
  s->Public = true;
  return s;
}

// Burns the key material of one key step when the step returns.
class materialBurner {
 public:
  // Must be declared after the vector it refers to, so that it is destroyed first and still finds
  // the buffers. Holding a reference means that entries added later are burned too, also when the
  // step returns early with an error.
  explicit materialBurner(std::vector<Bytes>& m) : m_(m) {}
  ~materialBurner() {
    for (Bytes& b : m_) tools::Burn(b);
  }
  materialBurner(const materialBurner&) = delete;
  materialBurner& operator=(const materialBurner&) = delete;

 private:
  std::vector<Bytes>& m_;
};

}  // namespace

// The carryovers need their own burn because burnEphemeralKeys leaves them alone: they outlive a
// single handshake.
WireSession::~WireSession() {
  (void)burnEphemeralKeys();
  tools::Burn(sendKeyCarryover_);
  tools::Burn(recvKeyCarryover_);
}

bool WireSession::reKeyNeeded() const {
  // msgNo_ counts letters of both directions. The comparison is strict: with a limit of 100 and
  // the last re-key at 0, letter number 101 is the first to qualify.
  return msgNo_ - lastReKeyAtMsgNo_ > settings().wireReKeyAfterMsgs;
}

Error WireSession::generateLocalSignets(Letter& letter, bool exchange) {
  // A filled slot is left as it is and adds nothing to the letter. Otherwise the slot keeps the
  // private key for the later exchange or unwrapping, and the letter gets the recipient form.
  auto generate = [&letter](tools::ToolLogic* tool, std::shared_ptr<Signet>& slot) -> Error {
    if (slot) return {};
    slot = NewSignetBase(tool->Definition());
    if (Error err = slot->GenerateKey()) return err;
    if (Error err = slot->StoreKey()) return err;
    auto pub = slot->AsRecipient();
    if (!pub) return pub.error();
    if (Error err = (*pub)->StoreKey()) return err;
    letter.Keys.push_back(Seal{"", "", (*pub)->Key});
    return {};
  };
  if (exchange) {
    for (kxPair& p : eKXSignets_) {
      if (Error err = generate(p.tool, p.signet)) return err;
    }
  } else {
    for (kePair& p : eKESignets_) {
      if (Error err = generate(p.tool, p.signet)) return err;
    }
  }
  return {};
}

Error WireSession::generateLocalKeyExchangeSignets(Letter& letter) {
  return generateLocalSignets(letter, true);
}

Error WireSession::generateLocalKeyEncapsulationSignets(Letter& letter) {
  return generateLocalSignets(letter, false);
}

Error WireSession::makeSharedKeys(std::vector<Bytes>& material) {
  // Material is appended in pair order, and the KDF input depends on that order, so both ends must
  // hold their pairs in the same sequence.
  for (kxPair& p : eKXSignets_) {
    const std::string& name = p.tool->Info().Name;
    if (!p.signet) return errors::Errorf("missing key exchange signet for {}", name);
    if (!p.peer) return errors::Errorf("missing key exchange recipient/peer for {}", name);
    if (Error err = p.peer->LoadKey()) return err;
    auto shared = p.tool->MakeSharedKey(*p.signet, *p.peer);
    if (!shared) return shared.error();
    material.push_back(std::move(*shared));
  }
  return {};
}

Error WireSession::makeAndEncapsulateNewKeys(Letter& letter, std::vector<Bytes>& material) {
  for (kePair& p : eKESignets_) {
    const std::string& name = p.tool->Info().Name;
    if (!p.signet) return errors::Errorf("missing key encapsulation signet for {}", name);
    // While completing a handshake, this signet is the peer's public key taken from its letter,
    // not a local one.
    if (Error err = p.signet->LoadKey()) return err;
    // The clamp keeps a negative size from turning into a huge size_t in the cast.
    auto key = RandomBytes(static_cast<size_t>(std::max(session_->DefaultSymmetricKeySize, 0)));
    if (!key) return key.error();
    auto wrapped = p.tool->EncapsulateKey(*key, *p.signet);
    if (!wrapped) {
      // The key is not in `material` yet, so the caller's burner would miss it.
      tools::Burn(*key);
      return wrapped.error();
    }
    material.push_back(std::move(*key));
    letter.Keys.push_back(Seal{"", "", std::move(*wrapped)});
  }
  return {};
}

Error WireSession::unwrapKeys(std::vector<Bytes>& material) {
  for (kePair& p : eKESignets_) {
    const std::string& name = p.tool->Info().Name;
    if (!p.signet) return errors::Errorf("missing key encapsulation signet for {}", name);
    if (!p.seal) return errors::Errorf("missing key encapsulation seal for {}", name);
    auto key = p.tool->UnwrapKey(p.seal->Value, *p.signet);
    if (!key) return key.error();
    material.push_back(std::move(*key));
  }
  return {};
}

// Empties the slots but keeps the pairs and their tools, so that the next generateLocalSignets
// finds empty slots and makes new keys. dropPairs also removes the pairs.
Error WireSession::burnEphemeralKeys() {
  Error last;
  for (kxPair& p : eKXSignets_) {
    if (p.signet) {
      last = p.signet->Burn();
      p.signet.reset();
    }
    if (p.peer) {
      last = p.peer->Burn();
      p.peer.reset();
    }
  }
  for (kePair& p : eKESignets_) {
    if (p.signet) {
      last = p.signet->Burn();
      p.signet.reset();
    }
    if (p.seal) {
      tools::Burn(p.seal->Value);
      p.seal.reset();
    }
  }
  for (Bytes& b : newKeyMaterial_) tools::Burn(b);
  newKeyMaterial_.clear();
  return last;
}

void WireSession::dropPairs() {
  (void)burnEphemeralKeys();
  eKXSignets_.clear();
  eKESignets_.clear();
}

Error WireSession::deriveWithCarryover(ByteView nonce, std::vector<Bytes>& material,
                                       Bytes& carryover, Bytes& other) {
  // From the second letter on, the direction's previous carryover goes in as the last piece of
  // material. push_back copies it, which matters because the derivation below overwrites the
  // original in place.
  if (msgNo_ > 0) {
    material.push_back(carryover);
  } else {
    if (session_->DefaultSymmetricKeySize <= 0) return errors::New("missing default key size");
    // The first letter has no earlier secret; this only sets how many bytes DeriveKeyWriteTo
    // produces.
    carryover.assign(static_cast<size_t>(session_->DefaultSymmetricKeySize), 0);
  }
  if (Error err = session_->initKDF(nonce, material)) return err;
  if (Error err = session_->kdf_->DeriveKeyWriteTo(carryover)) {
    return wrapf(err,
                 fmt::format("failed to iterate session key with {}", session_->kdf_->Info().Name));
  }
  // The first letter starts both directions from one value. If A sends it, A's send and receive
  // carryovers equal K0, and so do B's after receiving; B's reply then advances B's sending and
  // A's receiving side from K0, leaving the other direction untouched.
  if (msgNo_ == 0) other = carryover;
  ++msgNo_;
  return {};
}

Error WireSession::sendHandshakeAndInitKDF(Letter& letter) {
  std::vector<Bytes> material;
  materialBurner burner(material);
  bool burnAfter = false;
  switch (handshakeState_) {
    case wireStateInit:
    case wireStateIdle:
      if (handshakeState_ == wireStateInit) {
        dropPairs();
        auto km = session_->setupClosingKeyMaterial(letter);
        if (!km) {
          return wrapf(km.error(), "failed to setup initial sending handshake key material");
        }
        material = std::move(*km);
      }
      // The first letter always opens a handshake; later ones do so only from the client, so the
      // two ends do not start a re-key at the same time.
      if (msgNo_ == 0 || (!server_ && reKeyNeeded())) {
        if (Error err = generateLocalKeyExchangeSignets(letter)) {
          return wrapf(err,
                       "failed to generate local key exchange signets for initiating handshake");
        }
        if (Error err = generateLocalKeyEncapsulationSignets(letter)) {
          return wrapf(
              err, "failed to generate local key encapsulation signets for initiating handshake");
        }
        handshakeState_ = wireStateAwaitKey;
      }
      break;
    case wireStateSendKey:
      if (Error err = generateLocalKeyExchangeSignets(letter)) {
        return wrapf(err, "failed to generate local key exchange signets for completing handshake");
      }
      if (Error err = makeSharedKeys(material)) {
        return wrapf(err, "failed to create shared keys for completing handshake");
      }
      // Slots that the received letter filled with the peer's keys are skipped here, so those keys
      // are not replaced.
      if (Error err = generateLocalKeyEncapsulationSignets(letter)) {
        return wrapf(err,
                     "failed to generate local key encapsulation signets for completing handshake");
      }
      if (Error err = makeAndEncapsulateNewKeys(letter, material)) {
        return wrapf(err, "failed to encapsulate keys for completing handshake");
      }
      // A copy, because the burner wipes `material` on return. It is taken before the carryover is
      // appended, so what is kept holds the new keys alone, as it does on the other end.
      newKeyMaterial_ = material;
      handshakeState_ = wireStatsAwaitApply;
      break;
    case wireStateSendApply:
      material = newKeyMaterial_;
      letter.ApplyKeys = true;
      burnAfter = true;
      break;
    default:
      break;
  }
  if (Error err =
          deriveWithCarryover(letter.Nonce, material, sendKeyCarryover_, recvKeyCarryover_)) {
    return err;
  }
  if (burnAfter) return burnEphemeralKeys();
  return {};
}

Error WireSession::recvHandshakeAndInitKDF(const Letter& letter) {
  std::vector<Bytes> material;
  materialBurner burner(material);
  bool burnAfter = false;
  const size_t pairs = eKXSignets_.size() + eKESignets_.size();
  switch (handshakeState_) {
    case wireStateInit:
    case wireStateIdle: {
      if (handshakeState_ == wireStateInit) {
        dropPairs();
        auto km = session_->setupOpeningKeyMaterial(letter);
        if (!km) {
          return wrapf(km.error(), "failed to setup initial receiving handshake key material");
        }
        material = std::move(*km);
      }
      if (letter.Keys.empty()) break;
      // Counted again because the initial setup may have changed the pair lists since `pairs` was
      // computed.
      const size_t expected = eKXSignets_.size() + eKESignets_.size();
      auto badCount = [] {
        return errors::New(
            "failed to setup initial receiving handshake: incorrect amount of keys in letter");
      };
      // With key encapsulators in the session, the letter may hold further seals, so an exact
      // count is demanded only without them.
      if (session_->keyEncapsulators_.empty() && letter.Keys.size() != expected) return badCount();
      size_t next = 0;
      for (kxPair& p : eKXSignets_) {
        if (next >= letter.Keys.size()) return badCount();
        p.peer = peerSignet(letter, p.tool, letter.Keys[next++]);
      }
      // Ephemeral keys travel in seals with an empty ID, so seals naming an ID are passed over.
      // With one pair of each kind and the seals [exchange, ID "a", encapsulation], the exchange
      // takes index 0 and this loop skips 1 and takes 2.
      for (kePair& p : eKESignets_) {
        while (next < letter.Keys.size() && !letter.Keys[next].ID.empty()) ++next;
        if (next >= letter.Keys.size()) return badCount();
        p.signet = peerSignet(letter, p.tool, letter.Keys[next++]);
      }
      handshakeState_ = wireStateSendKey;
      break;
    }
    case wireStateAwaitKey:
      // A letter without keys may arrive before the peer has answered; it is derived from the
      // carryover alone and the state stays as it is.
      if (letter.Keys.empty()) break;
      if (letter.Keys.size() != pairs) return errors::New("incorrect amount of keys in letter");
      for (size_t i = 0; i < eKXSignets_.size(); ++i) {
        eKXSignets_[i].peer = peerSignet(letter, eKXSignets_[i].tool, letter.Keys[i]);
      }
      // The answer lists exchange keys first and wrapped keys after them, the order in which the
      // sending side appends them. With two exchange pairs, the first wrapped key is at index 2.
      for (size_t j = 0; j < eKESignets_.size(); ++j) {
        eKESignets_[j].seal = letter.Keys[eKXSignets_.size() + j];
      }
      if (Error err = makeSharedKeys(material)) return err;
      if (Error err = unwrapKeys(material)) return err;
      newKeyMaterial_ = material;
      handshakeState_ = wireStateSendApply;
      break;
    // Until the peer sets ApplyKeys, its letters are still derived without the new material, so
    // mixing it in earlier would give a different key.
    case wireStatsAwaitApply:
      if (letter.ApplyKeys) {
        material = newKeyMaterial_;
        burnAfter = true;
      }
      break;
    default:
      break;
  }
  if (Error err =
          deriveWithCarryover(letter.Nonce, material, recvKeyCarryover_, sendKeyCarryover_)) {
    return err;
  }
  if (burnAfter) return burnEphemeralKeys();
  return {};
}

}  // namespace crypto
