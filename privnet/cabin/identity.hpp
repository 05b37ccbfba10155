// The local hub's identity: its signing key, its own hub record and the
// short-lived exchange keys that clients use to open links to it.
//
// The identity signs and publishes the hub's announcement and status, and
// rotates the exchange keys while doing so: one key per scheme is published
// from its creation until the next key of its scheme is made, 24 hours
// before its expiry; it opens letters until it expires, its private half is
// burned 12 hours later and its ID is free again 336 hours after expiry.
//
// The identity is a record: it carries the private identity key, so it is
// always written as a secret record (see Save), which only internal clients
// may read; the database API never serves it. The private exchange keys are
// not stored at all.
//
// Concurrency: the identity's lock is the lock of its own Hub.
// MaintainAnnouncement, MaintainStatus, ExportAnnouncement, ExportStatus and
// GetSignet take it; Save, SignHubMsg and MakeOfflineStatus do not;
// MaintainExchKeys and createExchKey need the caller to hold it. Cranes call
// GetSignet and the exports from their own threads.
//
// Time comes from hub::Now(), the privacy network's clock (tests replace it
// with hub::SetNowForTesting).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/envelope.hpp"
#include "crypto/signet.hpp"
#include "crypto/tools/tools.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "privnet/hub/hub.hpp"

namespace privnet::cabin {

using foundation::Error;
using foundation::Result;

// Lifetime of a new exchange key.
inline constexpr std::chrono::nanoseconds validFor = std::chrono::hours(48);
// A scheme gets a new key once no key of it is valid for longer than this.
inline constexpr std::chrono::nanoseconds renewBeforeExpiry = std::chrono::hours(24);
// The private key is destroyed this long after expiry.
inline constexpr std::chrono::nanoseconds burnAfter = std::chrono::hours(12);
// The entry is forgotten, and its ID free again, this long after expiry.
inline constexpr std::chrono::nanoseconds reuseAfter = std::chrono::hours(336);

// How many random IDs createExchKey tries before giving up.
inline constexpr int exchKeyIDAttempts = 1000000;

// An exchange-key scheme the hub publishes keys of.
struct ExchKeyScheme {
  std::string Name;
  int SecurityLevel = 0;
};

// The provided schemes: "ECDH-X25519" at level 128.
const std::vector<ExchKeyScheme>& providedExchKeySchemes();

// Looks up the tool of every provided scheme; the module "cabin" does it
// while preparing.
Error loadExchKeyTools();

// An exchange key. Only the times are stored.
struct ExchKey {
  hub::Time Created;
  hub::Time Expires;
  // The private key; null once burned (and after loading a stored record).
  std::shared_ptr<crypto::Signet> key;
  crypto::tools::Tool* tool = nullptr;

  static foundation::structs::StructType<ExchKey> Describe();
};

class Identity final : public foundation::database::record::Typed<Identity>,
                       public crypto::TrustStore,
                       public std::enable_shared_from_this<Identity> {
 public:
  std::string ID;
  std::string Map;
  // The own hub record; its lock is the identity's lock.
  std::shared_ptr<hub::Hub> Hub;
  // The private identity (signing) key.
  std::shared_ptr<crypto::Signet> Signet;
  // Current and recently expired exchange keys, by key ID.
  std::map<std::string, std::shared_ptr<ExchKey>> ExchKeys;

  // The identity's lock is its hub's lock.
  void Lock() override;
  void Unlock() override;
  // BasicLockable over the same lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  // Stores the record as a secret through an internal client. Fails with
  // "no key set" without a record key. Do not hold the lock.
  Error Save();

  // Rebuilds the announcement from the public hub options; only on a node
  // that runs as a public hub. Answers whether it changed.
  Result<bool> MaintainAnnouncement(bool selfCheck);
  // Refreshes version, exchange keys, lanes (when given; an empty list is
  // given too) and load (when given). Answers whether it changed.
  Result<bool> MaintainStatus(const std::optional<std::vector<std::shared_ptr<hub::Lane>>>& lanes,
                              std::optional<int64_t> load, bool selfCheck);
  // A signed status saying that the hub goes offline; neither applied,
  // cached nor stored.
  Result<std::vector<uint8_t>> MakeOfflineStatus();

  // The last signed announcement or status issued.
  Result<std::vector<uint8_t>> ExportAnnouncement();
  Result<std::vector<uint8_t>> ExportStatus();

  // Signs the bytes with the identity's envelope, without key entry.
  Result<std::vector<uint8_t>> SignHubMsg(std::span<const uint8_t> data);

  // Trust store of the private exchange keys only.
  Result<std::shared_ptr<crypto::Signet>> GetSignet(std::string_view id, bool recipient) override;

  // Burns, forgets and creates exchange keys as they age and publishes the
  // newest key of each scheme in status. Answers whether keys changed.
  // REQUIRES: the lock is held.
  Result<bool> MaintainExchKeys(hub::Status& status, hub::Clock::time_point now);
  // Adds a new key of the scheme under a free 4-character ID.
  // REQUIRES: the lock is held.
  Error createExchKey(const ExchKeyScheme& scheme, hub::Clock::time_point now);

  // Version 1, "sign_v1", the identity signet as the only sender.
  crypto::Envelope signingEnvelope() const;

  // Answers a verification request; see verification.hpp.
  Result<std::vector<uint8_t>> SignVerificationRequest(std::span<const uint8_t> request,
                                                       std::string_view purpose,
                                                       std::string_view clientReference,
                                                       std::string_view serverReference);

  // The stored form takes the own hub's current measurements.
  Result<std::vector<uint8_t>> Marshal(foundation::formats::dsd::Format format) override;

  static foundation::structs::StructType<Identity> Describe();

 private:
  // Not stored; replaced by every issued message.
  std::vector<uint8_t> infoExportCache;
  std::vector<uint8_t> statusExportCache;
};

// The status key of an exchange key: "no key" once burned.
Result<hub::Key> toHubKey(const ExchKey& k);

// Registers the module "cabin" (prepare only; after "base" and "rng");
// idempotent.
void InitComponent();

// What the module prepares: the exchange-key tools, then the public hub
// options on a public hub.
Error prepModule();

}  // namespace privnet::cabin
