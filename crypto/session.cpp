/*
 * Turns an envelope into a set of working tools and uses them to close, open and verify letters.
 * newSession drives the assembler, which makes the suite's tools, visits the signets and then
 * checks the whole. Closing sets up keys, then encrypts, MACs and signs; opening checks signatures
 * and MACs before it undoes the ciphers in reverse. Tools and managed hashers are shared by
 * successive letters, so each operation resets what it used on the way out. A wire session
 * replaces the key setup of single letters with its own handshake.
 */
#include "crypto/session.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "crypto/wire.hpp"

namespace crypto {

namespace errors = foundation::errors;
using tools::ToolLogic;

namespace {

// Runs a function when the scope ends, whatever the outcome.
template <class F>
class onReturn {
 public:
  explicit onReturn(F f) : f_(std::move(f)) {}
  ~onReturn() { f_(); }
  // Copying is deleted so that the function cannot run twice for one scope.
  onReturn(const onReturn&) = delete;
  onReturn& operator=(const onReturn&) = delete;

 private:
  F f_;
};

// "<cause text>"-ending errors keep their cause.
Error withCause(const Error& cause, std::string text) {
  return errors::WithMessage(cause, std::move(text));
}

// Wraps ErrIntegrityViolation and puts its message in front, so that failed MACs and failed
// decryption share one recognisable cause.
Error integrityViolation(const std::string& what) {
  return errors::WithMessage(ErrIntegrityViolation(),
                             fmt::format("{}: {}", ErrIntegrityViolation().Message(), what));
}

// Each hasher is fed once for all tools that share it. Data goes first and associated data second;
// closing and opening both come through here, so the sums agree. The hashers must be reset before
// the next letter, or its bytes would be added to these.
void feedManagedHashers(std::optional<managedHasherMap>& hashers, ByteView data,
                        ByteView associatedData) {
  if (!hashers) return;
  for (auto& [name, h] : *hashers) {
    h->hash->Write(data);
    h->hash->Write(associatedData);
  }
}

void resetManagedHashers(std::optional<managedHasherMap>& hashers) {
  if (!hashers) return;
  for (auto& [name, h] : *hashers) h->hash->Reset();
}

void burnAll(std::vector<Bytes>& material) {
  for (Bytes& b : material) tools::Burn(b);
}

const std::string& nameOf(const ToolLogic* t) { return t->Info().Name; }

std::string textOf(ByteView b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Tools reach this through the hashSum closure made in addTool. The sum covers what was fed since
// the last reset, so feeding must come before the tool runs.
Result<Bytes> managedHasher::Sum() const {
  if (!hash) return errors::Unexpected(errors::New("managed hasher is broken"));
  return hash->Sum();
}

Session::Session(const Envelope& envelope) : envelope_(envelope) {}

Session::~Session() {
  // The wire session burns its ephemeral keys while the tools still exist.
  wire_.reset();
}

size_t Session::NonceSize() const {
  // One nonce byte for each 32 bits of the highest level seen, and at least 4: level 256 gives 8
  // bytes, level 128 gives 4, and no recorded level gives 4 as well.
  return static_cast<size_t>(std::max(maxSecurityLevel_ / 32, 4));
}

void Session::Server() {
  // Has no effect unless initWireSession has run before.
  if (wire_) wire_->server_ = true;
}

// Assembly

class Session::assembler {
 public:
  explicit assembler(Session& s) : s_(s) {}

  // checkLevel compares a level with the minimum in effect.
  Error checkLevel(const std::string& subject, int level) const {
    const Settings& cfg = settings();
    // Exactly one floor applies, the first that is set: the global minimum, then the envelope's
    // level, then the default. With a global minimum of 128 and an envelope level of 256, a level
    // of 192 passes here.
    if (cfg.minimumSecurityLevel > 0) {
      if (level < cfg.minimumSecurityLevel) {
        return errors::Errorf(
            "{} with a security level of {} is weaker than the desired security level of {}",
            subject, level, cfg.minimumSecurityLevel);
      }
    } else if (s_.envelope_.SecurityLevel > 0) {
      if (level < s_.envelope_.SecurityLevel) {
        return errors::Errorf(
            "{} with a security level of {} is weaker than the envelope's minimum security level "
            "of {}",
            subject, level, s_.envelope_.SecurityLevel);
      }
    } else if (level < cfg.defaultSecurityLevel) {
      return errors::Errorf(
          "{} with a security level of {} is weaker than the default minimum security level of {}",
          subject, level, cfg.defaultSecurityLevel);
    }
    return {};
  }

  // levelOf computes, checks and records the level of a tool instance, of
  // a signet, or of a signet used by a tool.
  Error levelOf(ToolLogic* instance, Signet* signet) {
    int level = 0;
    if (signet != nullptr && signet->Scheme == "key") {
      // Eight bits for each key byte, so 32 bytes give 256. The length is capped before
      // multiplying so that the product still fits an int.
      level = static_cast<int>(std::min<size_t>(signet->Key.size(), INT_MAX / 8) * 8);
    } else if (signet != nullptr && signet->Scheme == "pw") {
      // A signet without a password keeps level 0 and is not judged here; the key setup refuses it
      // later if it is still empty.
      if (!signet->Key.empty()) {
        // The cost of the derivation tool counts towards the password's strength. Without a tool,
        // or with one not named here, a single iteration is assumed.
        int64_t iterations = 1;
        if (s_.passDerivator_ != nullptr) {
          const std::string& pd = nameOf(s_.passDerivator_);
          if (pd == "SCRYPT-20") {
            iterations = 1048576;
          } else if (pd == "PBKDF2-SHA2-256") {
            iterations = 20000;
          }
        }
        level = CalculatePasswordSecurityLevel(textOf(signet->Key), iterations);
        if (level < 0) {
          return errors::Errorf(
              "supplied password signet \"{}\" is exceptionally weak and should not be used",
              signet->ID);
        }
      }
    } else if (instance != nullptr) {
      auto l = instance->SecurityLevel(signet);
      if (!l) return l.error();
      level = *l;
    }
    // Zero means that no level is known: nothing is checked or recorded, so it cannot pull the
    // session's level down.
    if (level == 0) return {};
    if (level < 0) {
      if (signet != nullptr) {
        return errors::Errorf(
            "supplied {} signet \"{}\" is considered broken and should not be used anymore",
            signet->Scheme, signet->ID);
      }
      // Without a signet, the level came from the instance, so it is not null here.
      return errors::Errorf("tool {} is considered broken and should not be used anymore",
                            nameOf(instance));
    }
    const std::string subject =
        signet != nullptr ? fmt::format("supplied {} signet \"{}\"", signet->Scheme, signet->ID)
                          : fmt::format("tool {}", nameOf(instance));
    if (Error err = checkLevel(subject, level)) return err;
    // SecurityLevel follows the weakest level and maxSecurityLevel_ the strongest. Levels 256 and
    // then 128 leave 128 and 256; the first is checked at the end, the second sizes the nonce.
    if (s_.SecurityLevel == 0 || s_.SecurityLevel > level) s_.SecurityLevel = level;
    if (s_.maxSecurityLevel_ < level) s_.maxSecurityLevel_ = level;
    return {};
  }

  // addTool makes, sorts and initialises the instance of one suite entry.
  Error addTool(const std::string& entry) {
    std::string name = entry;
    std::string arg;
    // "NAME(ARG)" splits into NAME and "ARG)", and the loops below strip the bracket. With a
    // second opening bracket the argument ends there, so "A(B(C))" gives A and B. An entry without
    // brackets has an empty argument.
    if (const size_t open = entry.find('('); open != std::string::npos) {
      name = entry.substr(0, open);
      const size_t next = entry.find('(', open + 1);
      arg = entry.substr(open + 1, next == std::string::npos ? std::string::npos : next - open - 1);
      while (!arg.empty() && (arg.back() == ')' || arg.back() == '(')) arg.pop_back();
      while (!arg.empty() && (arg.front() == ')' || arg.front() == '(')) arg.erase(0, 1);
    }
    auto tool = tools::Get(name);
    if (!tool) return errors::Errorf("the specified tool {} could not be found", name);
    const tools::ToolInfo& info = *(*tool)->Info;
    // all_ owns the instance; the purpose slots and toolsWithState_ hold plain pointers to it, so
    // tools must stay in all_ as long as the session uses them.
    s_.all_.push_back((*tool)->Factory());
    ToolLogic* logic = s_.all_.back().get();
    if (info.HasOption(tools::OptionHasState)) s_.toolsWithState_.push_back(logic);
    // Runs before the hashers are looked up, so a second key derivation tool is reported ahead of
    // a missing hash tool.
    if (Error err = sort(logic, info)) return err;

    const hashtools::HashTool* hashTool = nullptr;
    tools::HashSumFunc hashSum;
    for (uint8_t option : info.Options) {
      switch (option) {
        case tools::OptionNeedsManagedHasher: {
          if (info.Purpose != tools::PurposeSigning && info.Purpose != tools::PurposeMAC) {
            return errors::New("only MAC and Signing tools may use managed hashers");
          }
          // Signing and MAC tools have separate groups because they are fed different associated
          // data at different steps of closing and opening.
          auto& group = info.Purpose == tools::PurposeSigning ? s_.managedSigningHashers_
                                                              : s_.managedMACHashers_;
          if (!group) group.emplace();
          // Keyed by the hash name: two MAC tools with the same argument share one hasher, and the
          // data is hashed once for both.
          auto it = group->find(arg);
          if (it == group->end()) {
            auto ht = hashtools::Get(arg);
            if (!ht) {
              return errors::Errorf("the specified hashtool for {}({}) could not be found", name,
                                    arg);
            }
            auto h = std::make_unique<managedHasher>();
            h->tool = *ht;
            h->hash = (*ht)->New();
            it = group->emplace(arg, std::move(h)).first;
          }
          // The closure keeps this plain pointer. The hasher lives behind a unique_ptr, so its
          // address holds when the map grows, but the entry must not be removed while the tool is
          // in use.
          const managedHasher* h = it->second.get();
          hashTool = h->tool;
          hashSum = [h] { return h->Sum(); };
          break;
        }
        case tools::OptionNeedsDedicatedHasher: {
          auto ht = hashtools::Get(arg);
          if (!ht) {
            return errors::Errorf("the specified hashtool for {}({}) could not be found", name,
                                  arg);
          }
          // A dedicated hasher gets just the hash tool; hashSum stays empty, as the session feeds
          // nothing on its behalf.
          hashTool = *ht;
          break;
        }
        case tools::OptionNeedsSecurityLevel:
          needsSecurityLevel_ = true;
          break;
        case tools::OptionNeedsDefaultKeySize:
          needsDefaultKeySize_ = true;
          break;
        default:
          break;
      }
    }
    // The tool is given its helper and hash before levelOf asks it for a security level.
    logic->Init(*tool, std::make_shared<Helper>(&info, &s_), hashTool, std::move(hashSum));
    if (Error err = levelOf(logic, nullptr)) return err;
    // Ends up as the largest key size among the tools: 16 and 32 give 32.
    if (info.KeySize > s_.DefaultSymmetricKeySize) s_.DefaultSymmetricKeySize = info.KeySize;
    return {};
  }

  // sort puts the instance into the slot of its purpose.
  Error sort(ToolLogic* logic, const tools::ToolInfo& info) {
    // Besides filling the slot, each purpose adds the attributes it delivers. Their union is what
    // finalChecks compares with the suite's claim; a key derivation tool adds none.
    Requirements& r = s_.toolRequirements_;
    switch (info.Purpose) {
      case tools::PurposeKeyDerivation:
        if (s_.kdf_ != nullptr) {
          return errors::Errorf(
              "cannot use {}, you may only specify one key derivation tool and {} was already "
              "specified",
              info.Name, nameOf(s_.kdf_));
        }
        // Set once at most; the other code takes null to mean that the suite derives no keys.
        s_.kdf_ = logic;
        break;
      case tools::PurposePassDerivation:
        if (s_.passDerivator_ != nullptr) {
          return errors::Errorf(
              "cannot use {}, you may only specify one password derivation tool and {} was "
              "already specified",
              info.Name, nameOf(s_.passDerivator_));
        }
        s_.passDerivator_ = logic;
        r.Add(SenderAuthentication).Add(RecipientAuthentication);
        break;
      case tools::PurposeKeyExchange:
        // Lists keep suite order, which fixes the order of key material, encryption, MACs and
        // signatures.
        s_.keyExchangers_.push_back(logic);
        r.Add(RecipientAuthentication);
        break;
      case tools::PurposeKeyEncapsulation:
        s_.keyEncapsulators_.push_back(logic);
        r.Add(RecipientAuthentication);
        break;
      case tools::PurposeSigning:
        s_.signers_.push_back(logic);
        r.Add(SenderAuthentication);
        break;
      case tools::PurposeIntegratedCipher:
        s_.integratedCiphers_.push_back(logic);
        r.Add(Confidentiality).Add(Integrity);
        break;
      case tools::PurposeCipher:
        s_.ciphers_.push_back(logic);
        r.Add(Confidentiality);
        break;
      case tools::PurposeMAC:
        s_.macs_.push_back(logic);
        r.Add(Integrity);
        break;
      default:
        break;
    }
    return {};
  }

  // signets visits the signets each tool works with, then the "key"
  // secrets, counting them and checking their levels.
  Error signets() {
    const Envelope& e = s_.envelope_;
    for (const auto& owned : s_.all_) {
      ToolLogic* logic = owned.get();
      const std::string& name = nameOf(logic);
      size_t count = 0;
      // Counts visits, so a signet used by two tools is counted twice.
      auto visit = [&](Signet& signet) {
        ++count;
        return levelOf(logic, &signet);
      };
      Error err;
      switch (logic->Info().Purpose) {
        case tools::PurposePassDerivation:
          err = e.LoopSecrets("pw", visit);
          break;
        case tools::PurposeKeyExchange:
        case tools::PurposeKeyEncapsulation:
          err = e.LoopRecipients(name, visit);
          break;
        case tools::PurposeSigning:
          err = e.LoopSenders(name, visit);
          break;
        default:
          // Leaves the switch and moves on to the next tool, so purposes that use no signets
          // escape the demand for at least one.
          continue;
      }
      if (err) return err;
      keySource_ = true;
      if (count == 0) return errors::Errorf("tool {} requires at least one signet", name);
      signetCount_ += count;
    }
    // Pre-shared keys belong to no tool, hence the null instance; levelOf then judges them by key
    // length alone.
    return e.LoopSecrets("key", [this](Signet& signet) {
      s_.toolRequirements_.Add(SenderAuthentication).Add(RecipientAuthentication);
      ++signetCount_;
      keySource_ = true;
      return levelOf(nullptr, &signet);
    });
  }

  // finalChecks runs the checks of the whole assembly in their order.
  Error finalChecks() const {
    const Requirements& r = s_.toolRequirements_;
    // By now newSession has raised the level to the configured minimum, so this fails when neither
    // a tool, a signet nor the settings gave one.
    if (needsSecurityLevel_ && s_.SecurityLevel == 0) {
      return errors::New("this toolset requires the security level to be set manually");
    }
    if (needsDefaultKeySize_ && s_.DefaultSymmetricKeySize == 0) {
      return errors::New("this toolset requires the default key size to be set manually");
    }
    if (r.Empty()) {
      return errors::New(
          "envelope excludes all security requirements, no meaningful operation possible");
    }
    // Asks whether the tools deliver at least what the suite claims. Attributes beyond the claim
    // are accepted.
    if (Error err = r.CheckComplianceTo(s_.envelope_.Suite()->Provides)) return err;
    if (r.Has(RecipientAuthentication) && !r.Has(Confidentiality)) {
      return errors::New(
          "having recipient authentication without confidentiality does not make sense");
    }
    if (r.Has(Confidentiality) && !r.Has(Integrity)) {
      return errors::New("having confidentiality without integrity does not make sense");
    }
    // Without key derivation the suite may consist of signing tools only: two tools of which one
    // signs fail here.
    if (s_.kdf_ == nullptr && s_.envelope_.Suite()->Tools.size() > s_.signers_.size()) {
      return errors::New("missing a key derivation tool");
    }
    // Derived keys would have no consumer, since ciphers, integrated ciphers and MACs are all
    // absent.
    if (s_.kdf_ != nullptr && s_.ciphers_.empty() && s_.integratedCiphers_.empty() &&
        s_.macs_.empty()) {
      return errors::New("key derivation tool specified, but not needed");
    }
    if (!keySource_ && (r.Has(Integrity) || r.Has(Confidentiality))) {
      return errors::New(
          "missing key source, please add a tool that provides a key or add a key signet "
          "directly");
    }
    const Envelope& e = s_.envelope_;
    // With two recipients in the envelope and a single tool that visits one of them, the count is
    // 1 against 2 and the session is refused.
    if (signetCount_ < e.Secrets.size() + e.Senders.size() + e.Recipients.size()) {
      return errors::New("detected signet or recipient in envelope that is not used by any tool");
    }
    // Checks the weakest recorded level, now that the whole assembly is known.
    return checkLevel("current session", s_.SecurityLevel);
  }

 private:
  Session& s_;
  // Both needs flags are set by addTool from tool options and read in finalChecks, because the
  // level and key size are not final until all tools and signets are in.
  bool needsSecurityLevel_ = false;
  bool needsDefaultKeySize_ = false;
  bool keySource_ = false;
  size_t signetCount_ = 0;
};

// The order matters: stated levels are checked first, then all tools are made, then signets are
// visited, then configured minimums are applied, and the final checks judge the result. On failure
// the half-built session is destroyed with its tools.
Result<std::unique_ptr<Session>> newSession(const Envelope& envelope) {
  const Suite* suite = envelope.Suite();
  if (suite == nullptr) return errors::Unexpected(errors::New("suite not loaded"));
  std::unique_ptr<Session> s(new Session(envelope));
  Session::assembler a(*s);
  if (envelope.SecurityLevel > 0) {
    if (Error err =
            a.checkLevel(fmt::format("envelope \"{}\"", envelope.Name), envelope.SecurityLevel)) {
      return errors::Unexpected(err);
    }
  }
  if (Error err = a.checkLevel(fmt::format("suite \"{}\"", suite->ID), suite->SecurityLevel)) {
    return errors::Unexpected(err);
  }
  for (size_t i = 0; i < suite->Tools.size(); ++i) {
    const std::string& entry = suite->Tools[i];
    for (size_t j = 0; j < suite->Tools.size(); ++j) {
      // Whole entries are compared, so "X(A)" and "X(B)" count as different tools and may stand
      // together.
      if (j != i && suite->Tools[j] == entry) {
        return errors::Unexpected(errors::Errorf(
            "cannot use tool {} twice, each tool may be only specified once", entry));
      }
    }
    if (Error err = a.addTool(entry)) return errors::Unexpected(err);
  }
  // Must follow the loop over the tools: the level of a password signet depends on the derivation
  // tool, which may stand anywhere in the suite.
  if (Error err = a.signets()) return errors::Unexpected(err);
  const Settings& cfg = settings();
  // Recorded levels have already been checked against this minimum, so this lifts the value left
  // when no tool or signet gave a level.
  if (cfg.minimumSecurityLevel > 0 && s->SecurityLevel < cfg.minimumSecurityLevel) {
    s->SecurityLevel = cfg.minimumSecurityLevel;
  }
  if (cfg.minimumSymmetricKeySize > 0 && s->DefaultSymmetricKeySize < cfg.minimumSymmetricKeySize) {
    s->DefaultSymmetricKeySize = cfg.minimumSymmetricKeySize;
  }
  if (Error err = a.finalChecks()) return errors::Unexpected(err);
  return s;
}

// Key material

Result<std::vector<Bytes>> Session::setupClosingKeyMaterial(Letter& letter) {
  std::vector<Bytes> material;
  // Burns what was gathered so far; each failing path below ends here, so no secret is left behind
  // in the vector.
  auto fail = [&material](Error err) {
    burnAll(material);
    return errors::Unexpected(std::move(err));
  };
  if (Error err = envelope_.LoopSecrets("key", [&](Signet& s) {
        letter.Keys.push_back(Seal{"key", s.ID, {}});
        // A copy of the key goes in, because the material is burned after use while the signet
        // must keep its key for the next letter.
        material.push_back(s.Key);
        return Error();
      })) {
    return fail(err);
  }
  if (Error err = envelope_.LoopSecrets("pw", [&](Signet& s) -> Error {
        if (s.Key.empty()) return errors::Errorf("signet [{}] is missing it's password", s.ID);
        if (passDerivator_ == nullptr)
          return errors::New("session has no password derivation tool");
        // The nonce takes part in the derivation, so it must be in the letter before this method
        // is called; the opener repeats the step with the nonce it received.
        auto key = passDerivator_->DeriveKeyFromPassword(s.Key, letter.Nonce);
        if (!key) {
          return withCause(key.error(),
                           fmt::format("failed to get derive key from password with {}: {}",
                                       nameOf(passDerivator_), key.error()));
        }
        letter.Keys.push_back(Seal{"pw", s.ID, {}});
        material.push_back(std::move(*key));
        return Error();
      })) {
    return fail(err);
  }
  for (ToolLogic* kx : keyExchangers_) {
    const std::string& name = nameOf(kx);
    if (Error err = envelope_.LoopRecipients(name, [&](Signet& recipient) -> Error {
          // A new key pair is made for each recipient and each letter.
          std::shared_ptr<Signet> sender = NewSignetBase(kx->Definition());
          // Outside a wire session the sender's pair serves this letter only.
          bool keep = false;
          // Declared after sender, so it runs while the signet still exists, on success as well as
          // on failure.
          onReturn burnSender([&] {
            if (!keep) (void)sender->Burn();
          });
          if (Error err = sender->GenerateKey()) {
            return withCause(
                err, fmt::format("failed to generate new sender signet for {}: {}", name, err));
          }
          auto shared = kx->MakeSharedKey(*sender, recipient);
          if (!shared) {
            return withCause(shared.error(), fmt::format("failed to make managed key with {}: {}",
                                                         name, shared.error()));
          }
          auto pub = sender->AsRecipient();
          if (!pub) {
            // The shared key is not in material yet, so fail would miss it and it has to be burned
            // here.
            tools::Burn(*shared);
            return withCause(
                pub.error(),
                fmt::format("failed to get public sender signet for {}: {}", name, pub.error()));
          }
          if (Error err = (*pub)->StoreKey()) {
            tools::Burn(*shared);
            return withCause(
                err, fmt::format("failed to serialize sender public key for {}: {}", name, err));
          }
          // The public half travels in the seal; the opener needs it to compute the same shared
          // key.
          letter.Keys.push_back(Seal{"", recipient.ID, (*pub)->Key});
          if (wire_) {
            // The wire session now holds the pair, so it must survive this scope; keep stops the
            // burning.
            wire_->eKXSignets_.push_back({kx, sender, nullptr});
            keep = true;
          }
          material.push_back(std::move(*shared));
          return Error();
        })) {
      return fail(err);
    }
  }
  for (ToolLogic* ke : keyEncapsulators_) {
    const std::string& name = nameOf(ke);
    if (Error err = envelope_.LoopRecipients(name, [&](Signet& recipient) -> Error {
          if (wire_) wire_->eKESignets_.push_back({ke, nullptr, std::nullopt});
          // Encapsulation wraps a fresh random key: the wrapped form goes into the seal, the plain
          // key into the material.
          auto key = RandomBytes(static_cast<size_t>(ke->Helper()->DefaultSymmetricKeySize()));
          if (!key) {
            return withCause(key.error(), fmt::format("failed to generate new key for {}: {}", name,
                                                      key.error()));
          }
          auto wrapped = ke->EncapsulateKey(*key, recipient);
          if (!wrapped) {
            tools::Burn(*key);
            return withCause(wrapped.error(), fmt::format("failed to encapsulate key with {}: {}",
                                                          name, wrapped.error()));
          }
          letter.Keys.push_back(Seal{"", recipient.ID, std::move(*wrapped)});
          material.push_back(std::move(*key));
          return Error();
        })) {
      return fail(err);
    }
  }
  return material;
}

// The counterpart of setupClosingKeyMaterial: it visits secrets and recipients in the same order
// and rebuilds the same list of material from the seals. The recipients' signets are used as the
// own side here, so they must be able to take part with their private keys.
Result<std::vector<Bytes>> Session::setupOpeningKeyMaterial(const Letter& letter) {
  std::vector<Bytes> material;
  auto fail = [&material](Error err) {
    burnAll(material);
    return errors::Unexpected(std::move(err));
  };
  const Envelope& e = envelope_;
  if (!wire_ && letter.Keys.size() > e.Secrets.size() + e.Senders.size() + e.Recipients.size()) {
    return errors::Unexpected(errors::New("missing Keys in letter"));
  }
  // Position of the next unread seal. With one pre-shared key and one exchange recipient, the key
  // moves it from 0 to 1 and the recipient reads Keys[1].
  size_t next = 0;
  auto nextSeal = [&](const Seal*& seal) -> Error {
    if (next >= letter.Keys.size()) return errors::New("missing Keys in letter");
    seal = &letter.Keys[next++];
    return Error();
  };
  if (Error err = e.LoopSecrets("key", [&](Signet& s) {
        material.push_back(s.Key);
        // The seal of a pre-shared key or password has no value, since both sides hold the secret;
        // it is stepped over to keep the position right.
        ++next;
        return Error();
      })) {
    return fail(err);
  }
  if (Error err = e.LoopSecrets("pw", [&](Signet& s) -> Error {
        if (s.Key.empty()) return errors::Errorf("signet [{}] is missing it's password", s.ID);
        if (passDerivator_ == nullptr)
          return errors::New("session has no password derivation tool");
        auto key = passDerivator_->DeriveKeyFromPassword(s.Key, letter.Nonce);
        if (!key) {
          return withCause(key.error(),
                           fmt::format("failed to get derive key from password with {}: {}",
                                       nameOf(passDerivator_), key.error()));
        }
        material.push_back(std::move(*key));
        ++next;
        return Error();
      })) {
    return fail(err);
  }
  for (ToolLogic* kx : keyExchangers_) {
    const std::string& name = nameOf(kx);
    if (Error err = e.LoopRecipients(name, [&](Signet& recipient) -> Error {
          const Seal* seal = nullptr;
          if (Error err = nextSeal(seal)) return err;
          std::shared_ptr<Signet> peer = NewSignetBase(kx->Definition());
          // Version, key bytes and the public mark must be set before LoadKey, which turns the
          // bytes into a usable key.
          peer->Version = letter.Version;
          peer->Key = seal->Value;
          peer->Public = true;
          if (Error err = peer->LoadKey()) {
            return withCause(
                err, fmt::format("failed to load ephermal signet for key exchange: {}", err));
          }
          // Here the tool is stored with the peer's public signet in the third field; closing
          // fills the second field with the own pair instead.
          if (wire_) wire_->eKXSignets_.push_back({kx, nullptr, peer});
          // The own signet comes first and the other side's second, as in closing.
          auto shared = kx->MakeSharedKey(recipient, *peer);
          if (!shared) {
            return withCause(shared.error(), fmt::format("failed to make shared key with {}: {}",
                                                         name, shared.error()));
          }
          material.push_back(std::move(*shared));
          return Error();
        })) {
      return fail(err);
    }
  }
  for (ToolLogic* ke : keyEncapsulators_) {
    if (Error err = e.LoopRecipients(nameOf(ke), [&](Signet& recipient) -> Error {
          if (wire_) wire_->eKESignets_.push_back({ke, nullptr, std::nullopt});
          const Seal* seal = nullptr;
          if (Error err = nextSeal(seal)) return err;
          auto key = ke->UnwrapKey(seal->Value, recipient);
          if (!key) return key.error();
          material.push_back(std::move(*key));
          return Error();
        })) {
      return fail(err);
    }
  }
  return material;
}

Error Session::initKDF(ByteView nonce, const std::vector<Bytes>& material) {
  // The views point into material and copy nothing. Callers burn the material right after this
  // returns, so the tool has to be finished with it by then. kdf_ must not be null; both callers
  // test it first.
  std::vector<ByteView> views(material.begin(), material.end());
  if (Error err = kdf_->InitKeyDerivation(nonce, views)) {
    return withCause(err, fmt::format("failed to init {} kdf: {}", nameOf(kdf_), err));
  }
  return {};
}

// Prepares the stateful tools for one letter. Close and open call it after the KDF is initialised
// and pair it with reset through their cleanup.
Error Session::setup() {
  for (ToolLogic* t : toolsWithState_) {
    if (Error err = t->Setup()) {
      return withCause(err, fmt::format("failed to run tool {} setup: {}", nameOf(t), err));
    }
  }
  return {};
}

Error Session::reset() {
  for (ToolLogic* t : toolsWithState_) {
    if (Error err = t->Reset()) {
      return withCause(err, fmt::format("failed to run tool {} reset: {}", nameOf(t), err));
    }
  }
  return {};
}

// Closing, opening, verifying

Result<Letter> Session::Close(ByteView in) {
  // The tools work in place: they get a copy, never the caller's bytes.
  Bytes data;
  // Reserving before the copy gives a single allocation with room for the tags.
  data.reserve(in.size() + tagRoom());
  data.assign(in.begin(), in.end());
  return close(std::move(data));
}

// Takes over the caller's buffer and works in it, which spares the copy made above.
Result<Letter> Session::Close(Bytes&& data) { return close(std::move(data)); }

// 64 bytes for each cipher of either kind, so two ciphers reserve 128. This is spare capacity; the
// data's size does not change.
size_t Session::tagRoom() const { return 64 * (ciphers_.size() + integratedCiphers_.size()); }

// Applies ciphers, integrated ciphers, MACs and signatures in that order, each working on the
// result of the one before. MACs and signatures therefore cover the encrypted data, which lets
// open check them before decrypting.
Result<Letter> Session::close(Bytes data) {
  // Room for the tags, so that appending one does not move the data.
  if (data.capacity() < data.size() + tagRoom()) data.reserve(data.size() + tagRoom());
  Letter letter;
  // Later messages of a wire session leave both fields unset, which is why open skips its version
  // check there.
  if (!wire_ || wire_->msgNo_ == 0) {
    letter.Version = envelope_.Version;
    letter.SuiteID = envelope_.SuiteID;
  }
  auto nonce = RandomBytes(NonceSize());
  if (!nonce) {
    return errors::Unexpected(
        withCause(nonce.error(), fmt::format("failed to get nonce: {}", nonce.error())));
  }
  // Must be in place before the key setup, which uses it for password derivation and the KDF.
  letter.Nonce = std::move(*nonce);

  bool setUp = false;
  // Runs on every return below, so a failed letter leaves no hasher input or tool state for the
  // next one. The result of reset is dropped because the outcome is already decided.
  onReturn cleanup([&] {
    if (setUp) (void)reset();
    resetManagedHashers(managedMACHashers_);
    resetManagedHashers(managedSigningHashers_);
  });
  Bytes associatedData;
  if (kdf_ != nullptr) {
    if (wire_) {
      if (Error err = wire_->sendHandshakeAndInitKDF(letter)) return errors::Unexpected(err);
    } else {
      auto material = setupClosingKeyMaterial(letter);
      if (!material) return errors::Unexpected(material.error());
      Error err = initKDF(letter.Nonce, *material);
      // Burned before err is looked at, so the material is wiped on both paths.
      burnAll(*material);
      if (err) return errors::Unexpected(err);
    }
    // Set before setup runs: if one tool fails, those already set up are still reset.
    setUp = true;
    if (Error err = setup()) return errors::Unexpected(err);
    for (ToolLogic* c : ciphers_) {
      auto out = c->Encrypt(std::move(data));
      if (!out) {
        return errors::Unexpected(withCause(
            out.error(), fmt::format("failed to encrypt with {}: {}", nameOf(c), out.error())));
      }
      data = std::move(*out);
    }
    if (!integratedCiphers_.empty() || !macs_.empty()) {
      // Compiled after the key seals are in the letter. The opener compiles it from the finished
      // letter, so what it covers must not change after this point.
      associatedData = letter.compileAssociatedData();
    }
    for (ToolLogic* c : integratedCiphers_) {
      auto out = c->AuthenticatedEncrypt(std::move(data), associatedData);
      if (!out) {
        return errors::Unexpected(
            withCause(out.error(),
                      fmt::format("failed to auth-encrypt with {}: {}", nameOf(c), out.error())));
      }
      data = std::move(*out);
    }
    if (!macs_.empty()) {
      feedManagedHashers(managedMACHashers_, data, associatedData);
      for (ToolLogic* m : macs_) {
        auto mac = m->MAC(data, associatedData);
        if (!mac) {
          return errors::Unexpected(withCause(
              mac.error(),
              fmt::format("failed to calculate MAC with {}: {}", nameOf(m), mac.error())));
        }
        // MACs are joined in tool order without separators; two of 32 bytes make 64. The opener
        // builds the same string and compares it as a whole.
        letter.Mac.insert(letter.Mac.end(), mac->begin(), mac->end());
      }
    }
  } else if (!ciphers_.empty() || !integratedCiphers_.empty() || !macs_.empty()) {
    // With no KDF the letter can only be signed; any other tool would run without a key.
    return errors::Unexpected(errors::New("missing a kdf tool"));
  }
  // The signers read letter.Data, so the final bytes must be moved in before signing.
  letter.Data = std::move(data);

  if (!signers_.empty()) {
    const Bytes signingData = letter.compileAssociatedSigningData(associatedData);
    feedManagedHashers(managedSigningHashers_, letter.Data, signingData);
    for (ToolLogic* signer : signers_) {
      if (Error err = envelope_.LoopSenders(nameOf(signer), [&](Signet& sender) -> Error {
            auto sig = signer->Sign(letter.Data, signingData, sender);
            if (!sig) {
              return withCause(sig.error(), fmt::format("failed to sign with {}: {}",
                                                        nameOf(signer), sig.error()));
            }
            // Signatures follow the order of signers and then senders, and are verified by
            // position.
            letter.Signatures.push_back(Seal{nameOf(signer), sender.ID, std::move(*sig)});
            return Error();
          })) {
        return errors::Unexpected(err);
      }
    }
  }
  return letter;
}

// Feeds the signing hashers and checks one signature for each visited sender, in the order close
// made them. It does not reset the hashers; both callers do that in their cleanup.
Error Session::verifySignatures(const Letter& letter, ByteView data, ByteView associatedData) {
  const Bytes signingData = letter.compileAssociatedSigningData(associatedData);
  feedManagedHashers(managedSigningHashers_, data, signingData);
  // Compares totals over all signing tools: two tools with one sender each need exactly two
  // signatures.
  if (letter.Signatures.size() != envelope_.Senders.size()) {
    return errors::New("mismatch regarding available signatures and senders");
  }
  size_t next = 0;
  for (ToolLogic* signer : signers_) {
    if (Error err = envelope_.LoopSenders(nameOf(signer), [&](Signet& sender) -> Error {
          // The check above compares with the envelope's list, not with the visits made here, so
          // the index needs its own bound.
          if (next >= letter.Signatures.size()) {
            return errors::New("mismatch regarding available signatures and senders");
          }
          const Seal& sig = letter.Signatures[next++];
          if (Error err = signer->Verify(data, signingData, sig.Value, sender)) {
            return withCause(err, fmt::format("failed to verify signature ({}) with ID {}: {}",
                                              nameOf(signer), sig.ID, err));
          }
          return Error();
        })) {
      return err;
    }
  }
  return {};
}

Result<Bytes> Session::Open(const Letter& letter) { return open(letter, nullptr); }

Result<Bytes> Session::Open(Letter&& letter) { return open(letter, &letter.Data); }

// Opens a letter, with owned either null or pointing to that same letter's Data, which may then be
// used up. Signatures are checked first, then keys are set up, then MACs are checked, and
// decryption comes last.
Result<Bytes> Session::open(const Letter& letter, Bytes* owned) {
  if (!wire_ && letter.Version != 1) {
    return errors::Unexpected(
        errors::Errorf("unsupported letter version: {}", static_cast<int>(letter.Version)));
  }
  bool setUp = false;
  onReturn cleanup([&] {
    if (setUp) (void)reset();
    resetManagedHashers(managedMACHashers_);
    resetManagedHashers(managedSigningHashers_);
  });
  Bytes associatedData;
  if (!integratedCiphers_.empty() || !macs_.empty()) {
    associatedData = letter.compileAssociatedData();
  }
  if (!signers_.empty()) {
    // Comes ahead of the key setup, so a letter with a wrong signature costs no key derivation.
    if (Error err = verifySignatures(letter, letter.Data, associatedData)) {
      return errors::Unexpected(err);
    }
  }
  if (kdf_ == nullptr) {
    if (!ciphers_.empty() || !integratedCiphers_.empty() || !macs_.empty()) {
      return errors::Unexpected(errors::New("missing a kdf tool"));
    }
    // A letter that is only signed carries its data in plain form, so it is returned as it stands.
    return letter.Data;
  }

  if (wire_) {
    if (Error err = wire_->recvHandshakeAndInitKDF(letter)) return errors::Unexpected(err);
  } else {
    auto material = setupOpeningKeyMaterial(letter);
    if (!material) return errors::Unexpected(material.error());
    Error err = initKDF(letter.Nonce, *material);
    burnAll(*material);
    if (err) return errors::Unexpected(err);
  }
  setUp = true;
  if (Error err = setup()) return errors::Unexpected(err);

  // The MACs are checked before anything is decrypted.
  if (!macs_.empty()) {
    feedManagedHashers(managedMACHashers_, letter.Data, associatedData);
    Bytes macs;
    for (ToolLogic* m : macs_) {
      auto mac = m->MAC(letter.Data, associatedData);
      if (!mac) {
        return errors::Unexpected(
            withCause(mac.error(),
                      fmt::format("failed to calculate MAC with {}: {}", nameOf(m), mac.error())));
      }
      macs.insert(macs.end(), mac->begin(), mac->end());
    }
    // The length test comes first because the comparison reads macs.size() bytes from both sides;
    // the comparison itself takes constant time.
    if (macs.size() != letter.Mac.size() ||
        CRYPTO_memcmp(macs.data(), letter.Mac.data(), macs.size()) != 0) {
      return errors::Unexpected(integrityViolation("MAC verification failed"));
    }
  }
  // With owned set, this empties letter.Data, so nothing below may read it. It happens after the
  // checks, so a letter refused earlier keeps its data.
  Bytes data = owned != nullptr ? std::move(*owned) : letter.Data;
  // Undoes close from the end: ciphers A and B with integrated cipher C were applied as A, B, C
  // and are removed as C, B, A.
  for (auto it = integratedCiphers_.rbegin(); it != integratedCiphers_.rend(); ++it) {
    auto out = (*it)->AuthenticatedDecrypt(std::move(data), associatedData);
    if (!out) {
      return errors::Unexpected(
          integrityViolation(fmt::format("[{}] {}", nameOf(*it), out.error())));
    }
    data = std::move(*out);
  }
  for (auto it = ciphers_.rbegin(); it != ciphers_.rend(); ++it) {
    auto out = (*it)->Decrypt(std::move(data));
    if (!out) {
      return errors::Unexpected(
          integrityViolation(fmt::format("decryption failed: [{}] {}", nameOf(*it), out.error())));
    }
    data = std::move(*out);
  }
  return data;
}

// Checks the signatures alone: no keys are set up, no MAC is computed and nothing is decrypted, so
// no private recipient key is needed.
Error Session::Verify(const Letter& letter) {
  if (!wire_ && letter.Version != 1) {
    return errors::Errorf("unsupported letter version: {}", static_cast<int>(letter.Version));
  }
  Bytes associatedData;
  if (!integratedCiphers_.empty() || !macs_.empty()) {
    associatedData = letter.compileAssociatedData();
  }
  if (signers_.empty()) return errors::New("no signatures to verify");
  // Only the signing hashers are fed on this path, so they alone need a reset.
  onReturn cleanup([&] { resetManagedHashers(managedSigningHashers_); });
  return verifySignatures(letter, letter.Data, associatedData);
}

// Wire sessions

Error Session::initWireSession() {
  // Tested on what the tools deliver. A suite with just confidentiality and integrity fails with
  // "missing security requirements: RecipientAuthentication".
  if (Error err = toolRequirements_.CheckComplianceTo(requiredWireSessionRequirements())) {
    return err;
  }
  for (const auto& t : all_) {
    const uint8_t purpose = t->Info().Purpose;
    if (purpose == tools::PurposePassDerivation || purpose == tools::PurposeSigning) {
      return errors::Errorf("wire sessions currently do not support {}", nameOf(t.get()));
    }
  }
  for (const auto& s : envelope_.Secrets) {
    if (s && s->Scheme == "key") {
      return errors::New("wire sessions currently do not support pre-shared keys");
    }
  }
  // The wire session gets a pointer back to this session, which owns it; from here on close and
  // open take their keys from its handshake.
  wire_ = std::make_unique<WireSession>(this);
  return {};
}

}  // namespace crypto
