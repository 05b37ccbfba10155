/*
 * Signs hub messages for sending, and checks and applies the ones received. Export dumps an
 * announcement or status as JSON and signs it, attaching the public key only to announcements. On
 * the receiving side both Apply functions first call OpenHubMsg, which finds or creates the hub
 * and verifies the signature; then they compare timestamps, validate the content and replace
 * hub.Info or hub.Status. A hub without a stored key can enter only through an announcement, so a
 * status for it is refused until then. ApplyScope holds the hub lock during these changes unless
 * the caller does.
 */
#include "privnet/hub/msg.hpp"

#include <time.h>

#include <fmt/format.h>

#include <mutex>

#include "crypto/crypto.hpp"
#include "crypto/letter.hpp"
#include "crypto/lhash/lhash.hpp"
#include "crypto/session.hpp"
#include "firewall/network/netutils/netutils.hpp"
#include "foundation/database/database.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "foundation/log/log.hpp"
#include "foundation/structs/serial.hpp"
#include "privnet/hub/format.hpp"
#include "privnet/hub/transport.hpp"

namespace privnet::hub {

namespace errors = foundation::errors;
namespace dsd = foundation::formats::dsd;
namespace structs = foundation::structs;
namespace netutils = firewall::network::netutils;
namespace log = foundation::log;

// Of the four requirements added here only SenderAuthentication is left after the removals, so a
// hub message must be signed but need not be encrypted. The object is created once and not freed,
// so it stays usable during static destruction.
const crypto::Requirements& hubMsgRequirements() {
  static const crypto::Requirements* r = [] {
    auto* req = new crypto::Requirements();
    req->Add(crypto::Confidentiality)
        .Add(crypto::Integrity)
        .Add(crypto::RecipientAuthentication)
        .Add(crypto::SenderAuthentication);
    req->Remove(crypto::Confidentiality)
        .Remove(crypto::Integrity)
        .Remove(crypto::RecipientAuthentication);
    return req;
  }();
  return *r;
}

// Offers the one key it was given and nothing else, so Verify cannot pick up the key of another
// signer. Both the ID and the requested kind must match: a public signet is returned only when
// recipient is true.
Result<std::shared_ptr<crypto::Signet>> SingleTrustStore::GetSignet(std::string_view id,
                                                                    bool recipient) {
  if (s_ && s_->ID == id && s_->Public == recipient) return s_;
  return errors::Unexpected(crypto::ErrSignetNotFound());
}

// Signing.

Result<std::vector<uint8_t>> SignHubMsg(std::span<const uint8_t> payload,
                                        crypto::Envelope& envelope, bool tofu) {
  auto session = envelope.Correspondence(nullptr);
  if (!session) {
    return errors::Unexpected(errors::Wrap(session.error(), "failed to initiate signing session"));
  }
  auto letter = (*session)->Close(payload);
  if (!letter) return errors::Unexpected(errors::Wrap(letter.error(), "failed to sign msg"));
  // A receiver that has not met the hub needs its public key. The keys are added after Close, and
  // OpenHubMsg clears them again before it verifies. It accepts one signature and, for a new hub,
  // one key.
  if (tofu) {
    Error err = envelope.LoopSenders("", [&](crypto::Signet& s) -> Error {
      auto pub = s.AsRecipient();
      if (!pub) return errors::Wrapf(pub.error(), "failed to get public key of {}", s.ID);
      // StoreKey must run first, as it serialises the key into the Key bytes that are copied into
      // the seal below.
      if (Error e = (*pub)->StoreKey()) {
        return errors::Wrapf(e, "failed to serialize public key {}", s.ID);
      }
      crypto::Seal seal;
      seal.Value = (*pub)->Key;
      letter->Keys.push_back(std::move(seal));
      return Error{};
    });
    if (err) return errors::Unexpected(err);
  }
  return letter->ToDSD(dsd::JSON);
}

Result<std::vector<uint8_t>> Export(const Announcement& a, crypto::Envelope& envelope) {
  auto payload = dsd::Dump(structs::Serial::Of(a), dsd::JSON);
  if (!payload) {
    return errors::Unexpected(errors::Wrap(payload.error(), "failed to pack announcement"));
  }
  return SignHubMsg(*payload, envelope, true);
}

Result<std::vector<uint8_t>> Export(const Status& s, crypto::Envelope& envelope) {
  auto payload = dsd::Dump(structs::Serial::Of(s), dsd::JSON);
  if (!payload) return errors::Unexpected(errors::Wrap(payload.error(), "failed to pack status"));
  return SignHubMsg(*payload, envelope, false);
}

// Hub IDs.

bool verifyHubID(std::string_view id, std::string_view scheme, std::span<const uint8_t> key) {
  auto h = crypto::lhash::LabeledHash::FromBase58(id);
  if (!h) return false;
  // Rebuilds the bytes the ID was hashed from: scheme length, scheme, key length, key. The lengths
  // fix the boundaries: scheme "ab" with a 3-byte key gives 2, a, b, 3 and the key bytes, so
  // moving a byte from scheme to key changes the input. A different layout here would make
  // existing IDs fail.
  std::vector<uint8_t> d;
  d.reserve(2 * foundation::formats::varint::kMaxLen64 + scheme.size() + key.size());
  uint8_t buf[foundation::formats::varint::kMaxLen64];
  size_t n = foundation::formats::varint::PutUvarint(buf, scheme.size());
  d.insert(d.end(), buf, buf + n);
  d.insert(d.end(), scheme.begin(), scheme.end());
  n = foundation::formats::varint::PutUvarint(buf, key.size());
  d.insert(d.end(), buf, buf + n);
  d.insert(d.end(), key.begin(), key.end());
  return h->MatchesData(d);
}

// Opening.

OpenedHubMsg OpenHubMsg(std::shared_ptr<Hub> hub, std::span<const uint8_t> data,
                        std::string_view mapName, bool tofu) {
  OpenedHubMsg r;
  auto letter = crypto::LetterFromDSD(data);
  if (!letter) {
    r.err = errors::Wrap(letter.error(), "malformed letter");
    return r;
  }
  if (letter->Signatures.empty()) {
    r.err = errors::New("missing signature");
    return r;
  }
  if (letter->Signatures.size() > 1) {
    r.err = errors::Errorf("too many signatures ({})", letter->Signatures.size());
    return r;
  }
  const crypto::Seal sig = letter->Signatures[0];
  const std::string& signerID = sig.ID;
  if (signerID.empty()) {
    r.err = errors::New("signature is missing signer ID");
    return r;
  }
  // Nothing from the outside reaches a lookup unchecked.
  if (auto id = crypto::lhash::LabeledHash::FromBase58(signerID); !id) {
    r.err = errors::Wrapf(id.error(), "invalid signer ID {}", signerID);
    return r;
  }

  // A hub passed by the caller skips the lookup. A missing record is not a failure but leaves hub
  // null, so that the branch for new hubs below can decide; other database errors end the call.
  if (!hub) {
    auto found = GetHub(mapName, signerID);
    if (found) {
      hub = *found;
    } else if (!errors::Is(found.error(), foundation::database::ErrNotFound())) {
      r.err = errors::Wrapf(found.error(), "failed to get existing hub {}", signerID);
      return r;
    }
  }
  // Has to be taken before a new hub is created below, since hub is non-null after that in either
  // case.
  r.known = hub != nullptr;

  // A record without a key goes the same way as an unknown hub: it needs tofu and is replaced by a
  // fresh Hub, although known stays true.
  if (hub && hub->PublicKey) {
    // A hub passed by the caller may differ from the signer. This failure and the next one return
    // the hub, so ApplyScope marks it invalid.
    if (hub->ID != signerID) {
      r.hub = hub;
      r.err = errors::Errorf("ID mismatch with hub msg ID {} and hub ID {}", signerID, hub->ID);
      return r;
    }
    if (!verifyHubID(signerID, hub->PublicKey->Scheme, hub->PublicKey->Key)) {
      r.hub = hub;
      r.err = errors::Errorf("ID integrity of {} violated with existing key", signerID);
      return r;
    }
  } else {
    if (!tofu) {
      r.err = errors::Errorf("hub msg ID {} unknown (missing announcement)", signerID);
      return r;
    }
    if (letter->Keys.empty()) {
      r.err = errors::Errorf("missing key for TOFU of {}", signerID);
      return r;
    }
    if (letter->Keys.size() > 1) {
      r.err = errors::Errorf("too many keys ({}) for TOFU of {}", letter->Keys.size(), signerID);
      return r;
    }
    const auto& key = letter->Keys[0].Value;
    // The ID is a hash over scheme and key, so a key that came with the message is accepted only
    // if it belongs to the claimed ID. The check comes before LoadKey, so a key that does not
    // match is not loaded.
    if (!verifyHubID(signerID, sig.Scheme, key)) {
      r.err = errors::Errorf("ID integrity of {} violated with new key", signerID);
      return r;
    }
    auto pub = std::make_shared<crypto::Signet>();
    pub->Version = 1;
    pub->ID = signerID;
    pub->Scheme = sig.Scheme;
    pub->Key = key;
    pub->Public = true;
    if (Error err = pub->LoadKey()) {
      r.err = err;
      return r;
    }
    auto fresh = std::make_shared<Hub>();
    fresh->ID = signerID;
    fresh->Map = mapName;
    fresh->PublicKey = std::move(pub);
    // Info stays null, so the first announcement skips the timestamp comparison in
    // ApplyAnnouncement.
    fresh->Status = std::make_shared<Status>();
    hub = std::move(fresh);
  }

  // With the sent keys dropped, the key offered to Verify is the hub's own, which was matched
  // against the signer ID above.
  letter->Keys.clear();
  SingleTrustStore store(hub->PublicKey);
  if (Error err = letter->Verify(hubMsgRequirements(), &store)) {
    // r.hub stays null here, so a message with a bad signature does not mark an existing hub as
    // invalid.
    r.err = err;
    return r;
  }
  r.payload = std::move(letter->Data);
  r.hub = std::move(hub);
  return r;
}

// Applying.

namespace {

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

bool fromTheFuture(int64_t ts) {
  // The limit itself still passes: if the tolerance were 60 seconds and the time 1000, then 1060
  // would be accepted and 1061 would not.
  return ts > nowUnix() + std::chrono::duration_cast<std::chrono::seconds>(clockSkewTolerance)
                              .count();
}

// Local date and time with zone offset and name.
std::string localTime(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm{};
  // localtime_r returns null when the year does not fit into struct tm; the plain number is used
  // then.
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(unix);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(buf, n);
}

template <class T>
Error loadPayload(const std::vector<uint8_t>& payload, T& into) {
  auto serial = structs::Serial::Of(into);
  auto res = dsd::Load(payload, serial);
  return res.err;
}

Error checkIPChange(Hub& hub, const IP& before, const IP& now, std::string_view v) {
  // Without an earlier address nothing can have changed; a newly gained one is handled by
  // checkIPScope. A changed or dropped address is refused, and it resets VerifiedIPs even so.
  if (before.Empty()) return Error{};
  if (now.Empty()) {
    hub.VerifiedIPs = false;
    return errors::Errorf("previously announced {} address missing", v);
  }
  if (before != now) {
    hub.VerifiedIPs = false;
    return errors::Errorf("{} address changed", v);
  }
  return Error{};
}

Error checkIPScope(Hub& hub, const IP& before, const IP& ip, Scope scope, std::string_view v) {
  if (ip.Empty()) return Error{};
  const auto s = netutils::GetIPScope(ip);
  // Scopes other than local and public put no limit on the address.
  if (scope == ScopeLocal && !netutils::IsLAN(s)) {
    return errors::Errorf("{} scope violation: outside of local scope", v);
  }
  if (scope == ScopePublic && !netutils::IsGlobal(s)) {
    return errors::Errorf("{} scope violation: outside of global scope", v);
  }
  // An address that was not announced before is not covered by an earlier verification.
  if (before.Empty()) hub.VerifiedIPs = false;
  return Error{};
}

Error validateAnnouncement(Hub& hub, Announcement& a, Scope scope) {
  if (Error err = checkAnnouncementFormat(a)) return err;
  if (fromTheFuture(a.Timestamp)) {
    return errors::Errorf("announcement from {} @ {} is from the future", a.ID,
                          localTime(a.Timestamp));
  }
  // Info may already carry the raised timestamp at this point but still has the old addresses. For
  // a new hub both are empty, so no change is reported.
  const IP before4 = hub.Info ? hub.Info->IPv4 : IP();
  const IP before6 = hub.Info ? hub.Info->IPv6 : IP();
  if (Error err = checkIPChange(hub, before4, a.IPv4, "IPv4")) return err;
  if (Error err = checkIPChange(hub, before6, a.IPv6, "IPv6")) return err;
  if (Error err = checkIPScope(hub, before4, a.IPv4, scope, "IPv4")) return err;
  if (Error err = checkIPScope(hub, before6, a.IPv6, scope, "IPv6")) return err;
  size_t failed = 0;
  for (const auto& def : a.Transports) {
    if (!ParseTransport(def)) {
      log::Warningf("wyr/hub: invalid transport in announcement from {}: {}", hub.ID, def);
      ++failed;
    }
  }
  // Single bad transports are logged and tolerated: 2 bad out of 3 pass, 3 out of 3 fail. An empty
  // list fails too, as 0 >= 0.
  if (failed >= a.Transports.size()) return errors::New("no valid transports present");
  return Error{};
}

Error validateStatus(const Hub& hub, const Status& s) {
  if (Error err = checkStatusFormat(s)) return err;
  if (fromTheFuture(s.Timestamp)) {
    return errors::Errorf("status from {} @ {} is from the future", hub.ID,
                          localTime(s.Timestamp));
  }
  return Error{};
}

// Holds the hub lock unless the caller does, and sets the validity flag of
// the result before releasing it.
class ApplyScope {
 public:
  // locked_ stays null during a self check or when opening gave no hub, and the destructor then
  // unlocks nothing. Its own reference keeps the hub alive until Unlock.
  ApplyScope(ApplyResult& r, bool selfCheck, bool Hub::*flag) : r_(r), flag_(flag) {
    if (r_.hub && !selfCheck) {
      locked_ = r_.hub;
      locked_->Lock();
    }
  }
  ~ApplyScope() {
    // Outdated data does not count as invalid, since the hub already holds something newer. Other
    // errors set the flag, and a result without error clears it.
    if (r_.hub) (*r_.hub).*flag_ = r_.err && !errors::Is(r_.err, ErrOldData());
    if (locked_) locked_->Unlock();
  }

 private:
  ApplyResult& r_;
  bool Hub::*flag_;
  std::shared_ptr<Hub> locked_;
};

}  // namespace

ApplyResult ApplyAnnouncement(std::shared_ptr<Hub> existing, std::span<const uint8_t> data,
                              std::string_view mapName, Scope scope, bool selfCheck) {
  ApplyResult r;
  auto opened = OpenHubMsg(std::move(existing), data, mapName, true);
  r.hub = opened.hub;
  r.known = opened.known;
  r.err = opened.err;
  // Must come after r.hub is set, because the constructor decides from it whether to lock.
  ApplyScope guard(r, selfCheck, &Hub::InvalidInfo);
  if (r.err) return r;
  Hub& hub = *r.hub;

  auto a = std::make_shared<Announcement>();
  if (Error err = loadPayload(opened.payload, *a)) {
    r.err = err;
    return r;
  }
  // The signature proves who signed, not whom the payload names, so the two IDs are compared here.
  if (a->ID != hub.ID) {
    r.err = errors::Errorf("announcement ID \"{}\" mismatches hub ID \"{}\"", a->ID, hub.ID);
    return r;
  }
  if (hub.Info) {
    // An equal timestamp is a repeat and returns with changed still false. A self check goes on,
    // so that the current announcement is validated again.
    if (a->Timestamp == hub.Info->Timestamp && !selfCheck) return r;
    if (a->Timestamp < hub.Info->Timestamp) {
      r.err = errors::WithMessage(
          ErrOldData(), fmt::format("announcement from {} @ {} is older than current status @ {}",
                                    hub.StringWithoutLocking(), localTime(a->Timestamp),
                                    localTime(hub.Info->Timestamp)));
      return r;
    }
  }
  // Set before validation, because the raised timestamp below remains even when the content is
  // refused.
  r.changed = true;
  // Raises the stored timestamp before validation, so a refused announcement counts as a repeat
  // when it comes again. With 100 stored and an invalid one at 120, Info keeps its content but
  // reads 120, and one at 110 is then too old. A future timestamp is not taken over, since it
  // would make later valid messages look old. Working on a copy leaves the object that other
  // holders of the pointer see unchanged.
  if (hub.Info && !fromTheFuture(a->Timestamp)) {
    auto raised = std::make_shared<Announcement>(*hub.Info);
    raised->Timestamp = a->Timestamp;
    hub.Info = std::move(raised);
  }
  if (Error err = validateAnnouncement(hub, *a, scope)) {
    // A hub not seen before has no accepted state to fall back on, so the call ends here. A hub
    // seen before keeps its old Info, and the error is still returned.
    if (selfCheck || hub.FirstSeen.IsZero()) {
      r.err = errors::Wrapf(err, "failed to validate announcement of {}",
                            hub.StringWithoutLocking());
      return r;
    }
    log::Warningf("wyr/hub: received an invalid announcement of {}: {}",
                  hub.StringWithoutLocking(), err.Message());
    r.err = err;
  } else {
    hub.Info = std::move(a);
  }
  if (hub.FirstSeen.IsZero()) hub.FirstSeen = Time::Now();
  return r;
}

ApplyResult ApplyStatus(std::shared_ptr<Hub> existing, std::span<const uint8_t> data,
                        std::string_view mapName, Scope /*scope*/, bool selfCheck) {
  ApplyResult r;
  // A status is opened without tofu, so a hub with no stored key is refused.
  auto opened = OpenHubMsg(std::move(existing), data, mapName, false);
  r.hub = opened.hub;
  r.known = opened.known;
  r.err = opened.err;
  ApplyScope guard(r, selfCheck, &Hub::InvalidStatus);
  if (r.err) return r;
  Hub& hub = *r.hub;

  auto s = std::make_shared<Status>();
  if (Error err = loadPayload(opened.payload, *s)) {
    r.err = err;
    return r;
  }
  if (hub.Status) {
    if (s->Timestamp == hub.Status->Timestamp && !selfCheck) return r;
    if (s->Timestamp < hub.Status->Timestamp) {
      r.err = errors::WithMessage(
          ErrOldData(), fmt::format("status from {} @ {} is older than current status @ {}",
                                    hub.StringWithoutLocking(), localTime(s->Timestamp),
                                    localTime(hub.Status->Timestamp)));
      return r;
    }
  }
  r.changed = true;
  if (hub.Status && !fromTheFuture(s->Timestamp)) {
    // The same step as in ApplyAnnouncement, but Copy can fail; hub.Status is replaced only once
    // the copy exists.
    auto raised = hub.Status->Copy();
    if (!raised) {
      r.err = raised.error();
      return r;
    }
    (*raised)->Timestamp = s->Timestamp;
    hub.Status = std::move(*raised);
  }
  // A refused status ends the call whether or not the hub was seen before; the old content stays,
  // with its timestamp possibly raised.
  if (Error err = validateStatus(hub, *s)) {
    if (selfCheck) {
      r.err = errors::Wrapf(err, "failed to validate status of {}", hub.StringWithoutLocking());
      return r;
    }
    log::Warningf("wyr/hub: received an invalid status of {}: {}", hub.StringWithoutLocking(),
                  err.Message());
    r.err = err;
    return r;
  }
  hub.Status = std::move(s);
  return r;
}

}  // namespace privnet::hub
