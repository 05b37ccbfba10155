// Signed hub messages: announcements and statuses sealed into "sign_v1"
// letters by the hub's identity key, opened and checked against the hub ID,
// and applied to the hub's record.
//
// Bytes: 'J' and the letter's JSON; the letter's Data is 'J' and the
// message's JSON. An announcement letter also carries the public identity
// key as a key seal with only a value, added after signing (so it is not
// signed) and removed before verifying, for trust on first use.
//
// Hub ID: the Base58 labelled hash of uvarint(len(scheme)) scheme
// uvarint(len(key)) key, with whatever algorithm the ID names.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/envelope.hpp"
#include "crypto/requirements.hpp"
#include "crypto/signet.hpp"
#include "privnet/hub/hub.hpp"

namespace privnet::hub {

inline constexpr std::chrono::nanoseconds clockSkewTolerance = std::chrono::hours(1);

// Sender authentication only.
const crypto::Requirements& hubMsgRequirements();

// A trust store of exactly one signet.
class SingleTrustStore final : public crypto::TrustStore {
 public:
  explicit SingleTrustStore(std::shared_ptr<crypto::Signet> s) : s_(std::move(s)) {}
  Result<std::shared_ptr<crypto::Signet>> GetSignet(std::string_view id, bool recipient) override;

 private:
  std::shared_ptr<crypto::Signet> s_;
};

Result<std::vector<uint8_t>> SignHubMsg(std::span<const uint8_t> payload,
                                        crypto::Envelope& envelope, bool tofu);
Result<std::vector<uint8_t>> Export(const Announcement& a, crypto::Envelope& envelope);
Result<std::vector<uint8_t>> Export(const Status& s, crypto::Envelope& envelope);

struct OpenedHubMsg {
  std::vector<uint8_t> payload;
  std::shared_ptr<Hub> hub;
  bool known = false;
  Error err;
};

// Opens a message of the hub (or of the hub stored under the signer's ID
// when hub is null). With tofu, an unknown hub is made from the key the
// message carries.
OpenedHubMsg OpenHubMsg(std::shared_ptr<Hub> hub, std::span<const uint8_t> data,
                        std::string_view mapName, bool tofu);

struct ApplyResult {
  std::shared_ptr<Hub> hub;
  bool known = false;
  bool changed = false;
  Error err;
};

// Applies a message to the hub (null: the stored one or a new one). Without
// selfCheck the hub is locked meanwhile; with it the caller holds the lock.
// Storing the hub and the message is the caller's step.
ApplyResult ApplyAnnouncement(std::shared_ptr<Hub> existing, std::span<const uint8_t> data,
                              std::string_view mapName, Scope scope, bool selfCheck);
ApplyResult ApplyStatus(std::shared_ptr<Hub> existing, std::span<const uint8_t> data,
                        std::string_view mapName, Scope scope, bool selfCheck);

// Whether id is the hub ID of the key.
bool verifyHubID(std::string_view id, std::string_view scheme, std::span<const uint8_t> key);

}  // namespace privnet::hub
