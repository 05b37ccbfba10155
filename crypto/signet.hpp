// Signets: the library's key holders, and the trust stores that hand them
// out by identifier.
//
// A signet names its key by ID and its tool by Scheme ("key" for a
// pre-shared symmetric key and "pw" for a password are no tools). It
// carries the key in stored form (Key, Public) and, once loaded or
// generated, as key objects of its tool. Key operations go through the
// tool's static instance, which InitComponent() sets up.
//
// JSON form (field table below), members in this order:
//   "Version", "ID", "Scheme", "Key" (Base64, null when empty),
//   "Public" (left out when false), "Protection", "Info", "Signature"
//   (each left out when absent).
// SignetInfo: "Name", "Owner", "Created", "Expires" (RFC 3339, fractional
// seconds only when not zero), "Details" (array of [text, text] pairs).
//
// A signet is not locked: one session or caller uses it at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.hpp"
#include "foundation/structs/structs.hpp"
#include "foundation/utils/rfc3339.hpp"

namespace crypto {

class Envelope;
class Letter;

// A date-time written as RFC 3339 text; the zero value is the first
// instant of year 1 (UTC).
struct DateTime {
  foundation::utils::Timestamp ts{std::chrono::sys_seconds(std::chrono::seconds(-62135596800)), 0,
                                  std::chrono::seconds(0)};

  std::string MarshalText() const;
  Error UnmarshalText(std::string_view s);
  static auto Describe() { return foundation::structs::Text<DateTime>("time.Time"); }
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct SignetInfo {
  std::string Name;
  std::string Owner;
  DateTime Created;
  DateTime Expires;
  // Pairs of texts.
  std::vector<std::vector<std::string>> Details;

  static foundation::structs::StructType<SignetInfo> Describe();
};

// Selection values for trust stores that list their signets.
inline constexpr uint8_t FilterAny = 0;
inline constexpr uint8_t FilterSignetOnly = 1;
inline constexpr uint8_t FilterRecipientOnly = 2;

class Signet final : public tools::SignetInt {
 public:
  uint8_t Version = 0;
  std::string ID;
  std::string Scheme;
  Bytes Key;
  bool Public = false;
  // An envelope protecting the stored key; such signets are refused.
  std::shared_ptr<Envelope> Protection;
  std::shared_ptr<SignetInfo> Info;
  // A letter signing the signet; carried, never evaluated.
  std::shared_ptr<Letter> Signature;

  // GenerateKey makes a new key pair into the loaded keys (Key stays empty
  // until StoreKey). Fails with "cannot generate key: key already present"
  // when a stored or loaded key exists, with the registry's error for an
  // unknown scheme and with "tool <name> does not use signets" for a tool
  // that is not for key exchange, key encapsulation or signing.
  Error GenerateKey();
  // LoadKey parses Key into the loaded keys; nothing happens when a public
  // key is loaded already. A signet with Protection fails with
  // tools::ErrProtected().
  Error LoadKey() override;
  // StoreKey serializes the loaded keys into Key and Public unless Key is
  // set already.
  Error StoreKey();
  // AsRecipient loads the key, then returns a new signet with the same
  // Version, ID, Scheme, Info (shared), tool and public key, Public set and
  // no Key, private key, Protection or Signature.
  Result<std::shared_ptr<Signet>> AsRecipient();
  // Tool returns the tool named by Scheme, resolved once.
  Result<tools::Tool*> Tool();
  // Burn wipes the key material as the tool defines.
  Error Burn();
  // Verify always fails: "signet verification not yet implemented".
  Error Verify();
  // AssignUUID sets ID to a new random (version 4) UUID read from Random();
  // on a read error the signet is unchanged.
  Error AssignUUID();

  // The tools' view.
  StoredKey GetStoredKey() const override { return {Key, Public}; }
  tools::KeyPtr PrivateKey() const override { return loadedPrivateKey_; }
  tools::KeyPtr PublicKey() const override { return loadedPublicKey_; }
  void SetLoadedKeys(tools::KeyPtr publicKey, tools::KeyPtr privateKey) override;
  void SetStoredKey(Bytes key, bool isPublic) override;

  static foundation::structs::StructType<Signet> Describe();

 private:
  friend std::shared_ptr<Signet> NewSignetBase(tools::Tool* tool);

  // The resolved tool and its static instance.
  Result<tools::ToolLogic*> staticLogic();

  tools::Tool* tool_ = nullptr;
  tools::KeyPtr loadedPublicKey_;
  tools::KeyPtr loadedPrivateKey_;
};

// NewSignetBase returns a signet of version 1 for the tool, with the tool
// resolved and no key.
std::shared_ptr<Signet> NewSignetBase(tools::Tool* tool);

// The caller's source of signets. With recipient true the public form of
// the key is asked for (to seal for a recipient, to verify a sender), with
// false the full form (to open, to sign, pre-shared keys). A store without
// a matching signet answers ErrSignetNotFound() or an error of its own.
class TrustStore {
 public:
  virtual ~TrustStore() = default;
  virtual Result<std::shared_ptr<Signet>> GetSignet(std::string_view id, bool recipient) = 0;
};

}  // namespace crypto
