/*
 * Keeps the local hub's announcement and status current, signs them, and hands out the private
 * exchange keys whose public halves the status advertises. Both maintenance calls build a
 * candidate and, on a change or a self-check, export it signed, apply it to the own hub, cache the
 * bytes and store them, in that order, so a message that fails to apply is neither cached nor
 * stored. The status path also ages, creates and publishes exchange keys, working on a copy of the
 * status. GetSignet later finds the same keys by their published IDs. The hub's lock guards this
 * state, while the scheme list and the tool cache are shared by the whole process.
 */
#include "privnet/cabin/identity.hpp"

#include <atomic>
#include <mutex>

#include "foundation/database/interface.hpp"
#include "foundation/info/info.hpp"
#include "foundation/log/log.hpp"
#include "foundation/utils/base64.hpp"
#include "privnet/cabin/internal.hpp"
#include "privnet/cabin/publichub.hpp"
#include "privnet/conf/conf.hpp"
#include "privnet/hub/msg.hpp"

namespace privnet::cabin {

namespace errors = foundation::errors;
namespace structs = foundation::structs;
namespace database = foundation::database;
namespace log = foundation::log;
namespace utils = foundation::utils;
using structs::Field;
using hub::Clock;

// Schemes and their tools.

const std::vector<ExchKeyScheme>& providedExchKeySchemes() {
  // Allocated once and never deleted, so references to the list stay valid even while other
  // statics are destroyed at exit.
  static const auto* s = new std::vector<ExchKeyScheme>{{"ECDH-X25519", 128}};
  return *s;
}

namespace {

// The tools of providedExchKeySchemes, in the same order; set once found.
std::vector<std::atomic<crypto::tools::Tool*>>& schemeTools() {
  // Atomics can be neither copied nor moved, so the vector gets its final size here and must never
  // grow. Its slots start out null, which toolOf reads as not looked up yet.
  static auto* t = new std::vector<std::atomic<crypto::tools::Tool*>>(
      providedExchKeySchemes().size());
  return *t;
}

// The index must lie within providedExchKeySchemes; it is not checked. Threads that race on an
// empty slot each do the lookup and store their result, which needs no lock. A failed lookup is
// not cached, so the next call tries again.
Result<crypto::tools::Tool*> toolOf(size_t i) {
  auto& slot = schemeTools()[i];
  if (auto* t = slot.load()) return t;
  auto t = crypto::tools::Get(providedExchKeySchemes()[i].Name);
  if (!t) return errors::Unexpected(t.error());
  slot.store(*t);
  return *t;
}

Clock::time_point timePoint(const hub::Time& t) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      t.sec.time_since_epoch() + std::chrono::nanoseconds(t.nanos)));
}

// Rounds down rather than toward zero: half a second before the epoch gives -1, not 0.
int64_t unixSeconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Identity records carry the private identity key: only an internal client
// may see them, and every write marks them secret.
database::InterfacePtr& db() {
  static auto* d = new database::InterfacePtr([] {
    database::Options o;
    o.Local = true;
    o.Internal = true;
    o.AlwaysMakeSecret = true;
    return database::NewInterface(o);
  }());
  return *d;
}

// Walks both maps in step, which works because std::map keeps its entries sorted by ID. The size
// check comes first so that ib cannot run past its end. Two null keys under one ID count as equal,
// a null and a set key do not.
bool keysEqual(const std::map<std::string, std::shared_ptr<hub::Key>>& a,
               const std::map<std::string, std::shared_ptr<hub::Key>>& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first) return false;
    if (!ia->second || !ib->second) {
      if (ia->second != ib->second) return false;
      continue;
    }
    if (ia->second->Scheme != ib->second->Scheme || ia->second->Key != ib->second->Key ||
        ia->second->Expires != ib->second->Expires) {
      return false;
    }
  }
  return true;
}

}  // namespace

Error loadExchKeyTools() {
  for (size_t i = 0; i < providedExchKeySchemes().size(); ++i) {
    if (auto t = toolOf(i); !t) return t.error();
  }
  return Error{};
}

// Field tables.

structs::StructType<ExchKey> ExchKey::Describe() {
  return structs::Struct<ExchKey>("cabin.ExchKey", Field("Created", &ExchKey::Created),
                                  Field("Expires", &ExchKey::Expires));
}

// The export caches are not in this table, so a loaded identity has nothing to export until it has
// been maintained once.
structs::StructType<Identity> Identity::Describe() {
  return structs::Struct<Identity>("cabin.Identity", Field("ID", &Identity::ID),
                                   Field("Map", &Identity::Map), Field("Hub", &Identity::Hub),
                                   Field("Signet", &Identity::Signet),
                                   Field("ExchKeys", &Identity::ExchKeys));
}

// Record.

void Identity::Lock() {
  // Unlock makes the same choice again, so Hub must not be set or cleared while the lock is held;
  // otherwise one lock is taken and another released.
  if (Hub) {
    Hub->Lock();
  } else {
    Base::Lock();
  }
}

void Identity::Unlock() {
  if (Hub) {
    Hub->Unlock();
  } else {
    Base::Unlock();
  }
}

Result<std::vector<uint8_t>> Identity::Marshal(foundation::formats::dsd::Format format) {
  // The caller holds the lock, as for every record.
  if (Hub && Hub->Measurements) Hub->storedMeasurements_ = Hub->Measurements->Values();
  return Base::Marshal(format);
}

Error Identity::Save() {
  if (!KeyIsSet()) return errors::New("no key set");
  // Needs the identity to be owned by a shared_ptr: shared_from_this throws std::bad_weak_ptr
  // otherwise.
  return db()->Put(std::static_pointer_cast<database::record::Record>(shared_from_this()));
}

crypto::Envelope Identity::signingEnvelope() const {
  crypto::Envelope e;
  e.Version = 1;
  e.SuiteID = "sign_v1";
  e.Senders.push_back(Signet);
  return e;
}

Result<std::vector<uint8_t>> Identity::SignHubMsg(std::span<const uint8_t> data) {
  crypto::Envelope env = signingEnvelope();
  return hub::SignHubMsg(data, env, false);
}

// Announcement.

Result<bool> Identity::MaintainAnnouncement(bool selfCheck) {
  std::lock_guard<Identity> g(*this);
  auto a = getPublicHubInfo();
  a->ID = Hub->ID;
  // Takes over the old timestamp so that the comparison sees only real differences. With an
  // announcement from 1600000000 and unchanged options, a run an hour later compares equal and
  // answers false; with a new name it is stamped 1600003600. A self-check without a change
  // reissues under the old timestamp.
  if (Hub->Info) a->Timestamp = Hub->Info->Timestamp;
  bool changed = !hub::Equal(a.get(), Hub->Info.get());
  if (changed) a->Timestamp = unixSeconds(hub::Now());

  if (changed || selfCheck) {
    crypto::Envelope env = signingEnvelope();
    auto msg = hub::Export(*a, env);
    if (!msg) return errors::Unexpected(errors::Wrap(msg.error(), "failed to export"));
    auto applied = hub::ApplyAnnouncement(Hub, *msg, conf::MainMapName(), conf::MainMapScope(),
                                          true);
    if (applied.err) {
      return errors::Unexpected(errors::Wrap(applied.err, "failed to apply new announcement"));
    }
    // A copy, because the message itself is moved into SaveHubMsg next.
    infoExportCache = *msg;
    if (Error err = hub::SaveHubMsg(ID, conf::MainMapName(), hub::MsgTypeAnnouncement,
                                    std::move(*msg))) {
      // The announcement is already applied and cached by now, so a failed write is logged and the
      // call still succeeds. Storing is tried again only with the next change or self-check.
      log::Warningf("wyr/cabin: failed to save own new/updated announcement of {}: {}", ID,
                    err.Message());
    }
  }
  return changed;
}

// Status.

Result<bool> Identity::MaintainStatus(
    const std::optional<std::vector<std::shared_ptr<hub::Lane>>>& lanes,
    std::optional<int64_t> load, bool selfCheck) {
  std::lock_guard<Identity> g(*this);
  std::shared_ptr<hub::Status> s;
  if (Hub->Status) {
    // Works on a copy, so that an error further down leaves the hub's status as it was and readers
    // holding the old status never see it half updated.
    auto c = Hub->Status->Copy();
    if (!c) {
      return errors::Unexpected(errors::Wrap(c.error(), "failed to copy status for maintenance"));
    }
    s = std::move(*c);
  } else {
    s = std::make_shared<hub::Status>();
  }
  bool changed = false;

  const std::string version = foundation::info::Version();
  if (s->Version != version) {
    s->Version = version;
    changed = true;
  }

  // Read once, so that key ageing and the timestamp agree: a first run at 1600000000 stamps the
  // status with that second and gives its key an expiry of 1600172800, 48 hours later.
  const Clock::time_point now = hub::Now();
  auto keysChanged = MaintainExchKeys(*s, now);
  if (!keysChanged) {
    return errors::Unexpected(errors::Wrap(keysChanged.error(), "failed to maintain keys"));
  }
  if (*keysChanged) changed = true;

  if (lanes && !hub::LanesEqual(*lanes, s->Lanes)) {
    s->Lanes = *lanes;
    changed = true;
  }
  if (load && *load != s->Load) {
    s->Load = *load;
    changed = true;
  }
  if (changed) s->Timestamp = unixSeconds(now);

  if (changed || selfCheck) {
    crypto::Envelope env = signingEnvelope();
    auto msg = hub::Export(*s, env);
    if (!msg) return errors::Unexpected(errors::Wrap(msg.error(), "failed to export"));
    auto applied = hub::ApplyStatus(Hub, *msg, conf::MainMapName(), conf::MainMapScope(), true);
    if (applied.err) {
      return errors::Unexpected(errors::Wrap(applied.err, "failed to apply new status"));
    }
    statusExportCache = *msg;
    if (Error err =
            hub::SaveHubMsg(ID, conf::MainMapName(), hub::MsgTypeStatus, std::move(*msg))) {
      log::Warningf("wyr/cabin: failed to save own new/updated status: {}", err.Message());
    }
  }
  return changed;
}

Result<std::vector<uint8_t>> Identity::MakeOfflineStatus() {
  // Starts from an empty status, so neither keys nor lanes are offered any more, and carries the
  // current time rather than that of the last change.
  hub::Status s;
  s.Timestamp = unixSeconds(hub::Now());
  s.Version = "offline";
  crypto::Envelope env = signingEnvelope();
  auto msg = hub::Export(s, env);
  if (!msg) return errors::Unexpected(errors::Wrap(msg.error(), "failed to export"));
  return msg;
}

Result<std::vector<uint8_t>> Identity::ExportAnnouncement() {
  std::lock_guard<Identity> g(*this);
  if (infoExportCache.empty()) return errors::Unexpected(errors::New("announcement not exported"));
  // Returns a copy made under the lock, so the caller can go on using it while maintenance
  // replaces the cache.
  return infoExportCache;
}

Result<std::vector<uint8_t>> Identity::ExportStatus() {
  std::lock_guard<Identity> g(*this);
  if (statusExportCache.empty()) return errors::Unexpected(errors::New("status not exported"));
  return statusExportCache;
}

// Exchange keys.

Result<bool> Identity::MaintainExchKeys(hub::Status& status, Clock::time_point now) {
  // Burn what expired a while ago, forget what expired long ago.
  for (auto it = ExchKeys.begin(); it != ExchKeys.end();) {
    ExchKey& k = *it->second;
    const Clock::time_point expires = timePoint(k.Expires);
    // The comparisons here are strict. A key created at hour 0 expires at hour 48, keeps its
    // private half up to and including hour 60, and its entry stays through hour 384. In between,
    // the keyless entry only keeps its ID from being drawn again.
    if (k.key && now > expires + burnAfter) {
      Error err;
      if (k.tool && k.tool->StaticLogic) {
        err = k.tool->StaticLogic->BurnKey(*k.key);
      } else {
        err = k.key->Burn();
      }
      if (err) {
        log::Warningf("wyr/cabin: failed to burn key {} ({}) of {}: {}", it->first,
                      k.tool && k.tool->Info ? k.tool->Info->Name : k.key->Scheme, ID,
                      err.Message());
      }
      // Dropped even when burning failed, so the key is no longer served and the burn is not
      // repeated. The log call above still needs k.key for the scheme name, so the reset comes
      // last.
      k.key.reset();
    }
    if (now > expires + reuseAfter) {
      it = ExchKeys.erase(it);
    } else {
      ++it;
    }
  }

  // A scheme without a key that stays valid beyond the renewal window gets
  // a new one.
  const auto& schemes = providedExchKeySchemes();
  bool created = false;
  for (const auto& scheme : schemes) {
    bool fresh = false;
    for (const auto& [id, k] : ExchKeys) {
      // A key created at hour 0 expires at hour 48 and is fresh before hour 24; from exactly hour
      // 24 on, a successor is made. Burned keys, and keys loaded from storage without their
      // private half, do not count.
      if (k->key && k->key->Scheme == scheme.Name &&
          now < timePoint(k->Expires) - renewBeforeExpiry) {
        fresh = true;
        break;
      }
    }
    if (fresh) continue;
    if (Error err = createExchKey(scheme, now)) {
      return errors::Unexpected(
          errors::Wrapf(err, "failed to create {} exchange key", scheme.Name));
    }
    created = true;
  }
  if (!created && !status.Keys.empty()) return false;

  // Publish the newest valid key of each scheme.
  std::map<std::string, std::shared_ptr<hub::Key>> published;
  for (const auto& scheme : schemes) {
    const std::string* bestID = nullptr;
    ExchKey* best = nullptr;
    for (const auto& [id, k] : ExchKeys) {
      if (!k->key || k->key->Scheme != scheme.Name) continue;
      if (timePoint(k->Expires) <= now) continue;
      // Only a strictly later expiry replaces the candidate. One second past hour 24, the old key
      // expires at hour 48 and the new one at hour 72 and a second, so the new one wins; on a tie
      // the first ID in map order stays.
      if (best && !(best->Expires < k->Expires)) continue;
      best = k.get();
      bestID = &id;
    }
    if (!best) {
      log::Warningf("wyr/cabin: could not find export candidate for exchange key scheme {}",
                    scheme.Name);
      continue;
    }
    auto key = toHubKey(*best);
    if (!key) {
      return errors::Unexpected(
          errors::Wrapf(key.error(), "failed to export {} exchange key", scheme.Name));
    }
    published[*bestID] = std::make_shared<hub::Key>(std::move(*key));
  }
  // A status that had no keys gets them published even when none was
  // created (an identity whose hub status was reset).
  const bool changed = created || !keysEqual(status.Keys, published);
  // Replaces the whole map, so a superseded key leaves the status while ExchKeys keeps it for
  // letters still under way. The comparison has to come first because published is moved from
  // here.
  status.Keys = std::move(published);
  return changed;
}

Error Identity::createExchKey(const ExchKeyScheme& scheme, Clock::time_point now) {
  size_t index = 0;
  while (index < providedExchKeySchemes().size() &&
         providedExchKeySchemes()[index].Name != scheme.Name) {
    ++index;
  }
  Result<crypto::tools::Tool*> tool =
      index < providedExchKeySchemes().size()
          ? toolOf(index)
          : crypto::tools::Get(scheme.Name);
  if (!tool) return tool.error();

  std::string id;
  bool found = false;
  // Three random bytes encode to four characters without padding: 1, 2, 3 becomes "AQID". That
  // allows 16777216 IDs, and the limit on attempts keeps a source that repeats itself from looping
  // forever.
  for (int i = 0; i < exchKeyIDAttempts; ++i) {
    auto b = randomBytes(3);
    if (!b) return errors::Wrap(b.error(), "failed to get random data for key ID");
    id = utils::Base64Encode(std::span<const uint8_t>(*b), utils::Base64Encoding::kRawURL);
    if (!ExchKeys.contains(id)) {
      found = true;
      break;
    }
  }
  if (!found) return errors::New("unable to find available exchange key ID");

  auto signet = crypto::NewSignetBase(*tool);
  signet->ID = id;
  if (Error err = signet->GenerateKey()) {
    return errors::Wrap(err, "failed to get new exchange key");
  }
  auto k = std::make_shared<ExchKey>();
  k->Created = hub::Time::FromTimePoint(now);
  k->Expires = hub::Time::FromTimePoint(now + std::chrono::duration_cast<Clock::duration>(validFor));
  k->key = std::move(signet);
  k->tool = *tool;
  // Added last, so a failure in any step above leaves ExchKeys unchanged.
  ExchKeys[id] = std::move(k);
  return Error{};
}

Result<hub::Key> toHubKey(const ExchKey& k) {
  if (!k.key) return errors::Unexpected(errors::New("no key"));
  auto pub = k.key->AsRecipient();
  if (!pub) return errors::Unexpected(pub.error());
  if (Error err = (*pub)->StoreKey()) return errors::Unexpected(err);
  hub::Key out;
  out.Scheme = (*pub)->Scheme;
  out.Key.assign((*pub)->Key.begin(), (*pub)->Key.end());
  // Only whole seconds are published, so the advertised expiry can lie a fraction of a second
  // before the one GetSignet checks.
  out.Expires = k.Expires.Unix();
  return out;
}

Result<std::shared_ptr<crypto::Signet>> Identity::GetSignet(std::string_view id, bool recipient) {
  if (recipient) return errors::Unexpected(errors::New("cabin.Identity only serves private keys"));
  std::lock_guard<Identity> g(*this);
  auto it = ExchKeys.find(std::string(id));
  if (it == ExchKeys.end() || !it->second) {
    return errors::Unexpected(errors::New("the requested key does not exist"));
  }
  const ExchKey& k = *it->second;
  // A key is still served at the very instant it expires. After that it is refused even while its
  // private half awaits burning, and a burned key gives the same error until its entry is
  // forgotten.
  if (!k.key || timePoint(k.Expires) < hub::Now()) {
    return errors::Unexpected(errors::New("the requested key has expired"));
  }
  // Shares the signet instead of copying it: the caller keeps the object alive, but a later burn
  // destroys the key material in it too.
  return k.key;
}

}  // namespace privnet::cabin
