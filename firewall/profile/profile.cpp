/*
 * Finds, creates, parses and saves application profiles, and keeps the copies in memory in step
 * with the database. GetProfile asks the active set first, then the database, then the special
 * profiles, and finally makes a new profile; what it returns has its layered profile attached and
 * is active. Save hands the object to the database, whose pre-put hook checks it and notes a mark
 * of each internal write in the ledger. The watcher loop compares incoming changes with those
 * marks and flags an active profile as outdated when the write came from elsewhere, so that the
 * next lookup loads it afresh. The database takes the profile's own lock for the hook, so no
 * caller may hold that lock when it calls Save.
 */
#include "firewall/profile/profile.hpp"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "firewall/intel/filterlists/filterlists.hpp"
#include "firewall/profile/config.hpp"
#include "firewall/profile/module.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/osdetail/osdetail.hpp"
#include "foundation/utils/uuid.hpp"

namespace firewall::profile {

namespace config = foundation::config;
namespace database = foundation::database;
namespace errors = foundation::errors;
namespace log = foundation::log;
namespace osdetail = foundation::utils::osdetail;
namespace query = foundation::database::query;
namespace record = foundation::database::record;
namespace structs = foundation::structs;

namespace {

// Null selects the system clock.
std::atomic<NowFunc> nowFn{nullptr};

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Serialises GetProfile.
std::mutex& getProfileLock() {
  static auto* m = new std::mutex();  // lives for the process
  return *m;
}

// What an internal save stored, so that the watcher knows its own writes
// even when a change reaches it as a freshly decoded record: the record's
// modification time and a digest of its body, per full key.
struct SaveMark {
  int64_t modified = 0;
  size_t bodyDigest = 0;
};
struct SaveLedger {
  std::mutex mu;
  // At most one mark per key: an internal save replaces it, while a deletion or a write from
  // elsewhere erases it, so an old mark cannot vouch for a later change.
  std::unordered_map<std::string, SaveMark> marks;  // guarded by mu
};
SaveLedger& ledger() {
  static auto* l = new SaveLedger();  // lives for the process
  return *l;
}

// std::hash need only give equal results within one run of the program, which is enough because
// the marks live in memory and are never stored.
size_t digest(std::string_view body) { return std::hash<std::string_view>{}(body); }

// Trailing slashes are dropped first: "/usr/bin/curl/" gives "curl". A path without a slash comes
// back whole, and "/" gives an empty string.
std::string lastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.find_last_of('/');
  if (pos == std::string_view::npos) return std::string(path);
  return std::string(path.substr(pos + 1));
}

// The result points into the memory of s and must not outlive it. Text of nothing but white space
// gives an empty view; for "  ab " b is 2 and e is 3, so the length is 3 - 2 + 1 = 2.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Decodes a loaded record, gives it fresh flags and parses its settings;
// invalid settings are logged and the valid ones used.
Result<ProfilePtr> prepLoaded(const database::RecordPtr& r) {
  auto p = EnsureProfile(r);
  if (!p) return p;
  ProfilePtr profile = *p;
  // EnsureProfile may have returned the very object the database handed over, which others may
  // hold too, so the changes below need the lock.
  std::unique_lock l(*profile);  // NOLINT: the profile's write lock
  profile->prepProfile();
  if (Error err = profile->parseConfig()) {
    log::Errorf("profiles: profile {} has (partly) invalid configuration: {}", profile->ID,
                err.Message());
  }
  // From here on the object belongs to this component, so a later Save of it counts as an internal
  // write in PrePut and savedByUs.
  profile->savedInternally = true;
  return profile;
}

}  // namespace

int64_t now() {
  // Loaded once into f: a second load could find null after the test if the clock is restored in
  // between.
  NowFunc f = nowFn.load(std::memory_order_acquire);
  return f ? f() : systemNow();
}

namespace {
struct Resolver {
  std::mutex mu;
  // Empty means that resolveListIDs asks the filter lists' package instance.
  detail::ListResolver fn;  // guarded by mu
};
Resolver& R() {
  static auto* r = new Resolver();  // lives for the process
  return *r;
}
}  // namespace

Result<std::vector<std::string>> resolveListIDs(const std::vector<std::string>& ids) {
  detail::ListResolver fn;
  {
    std::lock_guard l(R().mu);
    // Copied so that the resolver runs without the mutex; a slow one blocks nobody, and it may
    // itself set another resolver.
    fn = R().fn;
  }
  if (fn) return fn(ids);
  return intel::filterlists::ResolveListIDs(ids);
}

namespace detail {
void setNowForTesting(NowFunc f) { nowFn.store(f, std::memory_order_release); }
void setListResolverForTesting(ListResolver r) {
  std::lock_guard l(R().mu);
  R().fn = std::move(r);
}
}  // namespace detail

database::Interface& profileDB() {
  static auto* db = [] {
    database::Options opts;
    opts.Local = true;
    opts.Internal = true;
    return new database::InterfacePtr(database::NewInterface(opts));
  }();
  return **db;
}

// Lists what is stored. The parsed state (endpoints, filterListIDs, the perspective and the flags)
// is left out, so a decoded profile has none until parseConfig has run. The names are the stored
// keys; findProfile queries "LinkedPath" by that name.
structs::StructType<Profile> Profile::Describe() {
  using structs::Field;
  return structs::Struct<Profile>(
      "profile.Profile", Field("ID", &Profile::ID), Field("Source", &Profile::Source),
      Field("Name", &Profile::Name), Field("Description", &Profile::Description),
      Field("Warning", &Profile::Warning),
      Field("WarningLastUpdated", &Profile::WarningLastUpdated),
      Field("Homepage", &Profile::Homepage), Field("Icon", &Profile::Icon),
      Field("IconType", &Profile::IconType), Field("LinkedPath", &Profile::LinkedPath),
      Field("LinkedProfiles", &Profile::LinkedProfiles),
      Field("SecurityLevel", &Profile::SecurityLevel), Field("Config", &Profile::Config),
      Field("LastEdited", &Profile::LastEdited), Field("Created", &Profile::Created),
      Field("Internal", &Profile::Internal));
}

std::string makeProfileKey(std::string_view source, std::string_view id) {
  // profilesDBPath already ends in a slash, so none stands between the first two parts: "local"
  // and "abc" give "core:profiles/local/abc".
  return fmt::format("{}{}/{}", profilesDBPath, source, id);
}

std::string makeScopedID(std::string_view source, std::string_view id) {
  return fmt::format("{}/{}", source, id);
}

std::string Profile::ScopedID() const { return makeScopedID(Source, ID); }

// Takes no lock, because addEndpointEntry calls it with the write lock held and a
// std::shared_mutex must not be locked again by the thread that owns it.
std::string Profile::String() const { return fmt::format("<{} {}/{}>", Name, Source, ID); }

void Profile::prepProfile() {
  outdated.store(false, std::memory_order_release);
  lastActive.store(0, std::memory_order_release);
}

// Source and ID must be final by now: PrePut refuses a record whose key differs from the one built
// from these two fields.
void Profile::makeKey() { (void)SetKey(makeProfileKey(Source, ID)); }

void Profile::MarkStillActive() { lastActive.store(now(), std::memory_order_release); }

// Returns a copy made under the read lock, so the caller can walk the list while parseConfig
// replaces the profile's own.
Endpoints Profile::GetEndpoints() const {
  std::shared_lock l(rw_);
  return endpoints;
}

Endpoints Profile::GetServiceEndpoints() const {
  std::shared_lock l(rw_);
  return serviceEndpoints;
}

// Takes no lock itself: the caller holds at least the read lock of from and the write lock of this
// profile, as GetProfile does on a reset.
void Profile::copyMetadataFrom(const Profile& from) {
  Name = from.Name;
  Description = from.Description;
  Homepage = from.Homepage;
  Icon = from.Icon;
  IconType = from.IconType;
}

// Rebuilds everything derived from Config. One invalid option does not stop the others: each part
// is parsed in turn, and the last error found is returned while the valid parts are in place.
// Whoever changes Config must clear dataParsed first, or the call returns at once and the old
// rules stay in force.
Error Profile::parseConfig() {
  if (dataParsed) return Error{};

  auto [persp, perspErr] = config::NewPerspective(Config);
  auto shared = std::make_shared<const config::Perspective>(std::move(persp));
  setConfigPerspective(shared);
  if (perspErr) return errors::Wrap(perspErr, "failed to create config perspective");
  // Set only once the perspective is built, so after a failure above the next call tries again.
  dataParsed = true;

  Error lastErr;
  // Each derived value is reset before its option is read; otherwise an option that was removed
  // from Config would keep its former effect.
  defaultAction = DefaultActionNotSet;
  if (auto [action, ok] = shared->GetAsString(CfgOptionDefaultActionKey); ok) {
    if (action == "permit") {
      defaultAction = DefaultActionPermit;
    } else if (action == "ask") {
      defaultAction = DefaultActionAsk;
    } else if (action == "block") {
      defaultAction = DefaultActionBlock;
    } else {
      lastErr = errors::Errorf("default action \"{}\" invalid", action);
    }
  }

  const std::pair<std::string_view, Endpoints*> lists[] = {
      {CfgOptionEndpointsKey, &endpoints},
      {CfgOptionServiceEndpointsKey, &serviceEndpoints},
      {CfgOptionWYRUsagePolicyKey, &wyrUsagePolicy},
      {CfgOptionExitHubPolicyKey, &wyrExitHubPolicy},
  };
  for (auto [key, target] : lists) {
    target->clear();
    if (auto [entries, ok] = shared->GetAsStringArray(key); ok) {
      // What could be parsed is kept even when err is set, so one bad entry does not discard what
      // ParseEndpoints still returned.
      auto [parsed, err] = endpoints::ParseEndpoints(entries);
      *target = std::move(parsed);
      if (err) lastErr = err;
    }
  }

  // Tells "option not set" (false) from "set to no lists" (true with an empty filterListIDs).
  // After a failed lookup it stays false while filterListIDs may still hold older identifiers, so
  // check this flag before reading them.
  filterListsSet = false;
  if (auto [ids, ok] = shared->GetAsStringArray(CfgOptionFilterListsKey); ok) {
    if (ids.empty()) {
      // Naming no list needs no index: it always means "no filter lists".
      filterListIDs.clear();
      filterListsSet = true;
    } else if (auto resolved = resolveListIDs(ids)) {
      filterListIDs = std::move(*resolved);
      filterListsSet = true;
    } else {
      lastErr = resolved.error();
    }
  }

  return lastErr;
}

// The order matters: Config is filled before parseConfig reads it, and ID and Source are set
// before makeKey builds the key from them. No lock is needed since nobody else has the object yet.
// An empty id gets a random UUID.
ProfilePtr New(std::string_view source, std::string_view id, std::string_view linkedPath,
               const config::FlatMap* customConfig) {
  auto p = std::make_shared<Profile>();
  if (customConfig) config::Expand(*customConfig, p->Config);
  p->ID = id.empty() ? foundation::utils::RandomUUID("").String() : std::string(id);
  p->Source = std::string(source);
  p->LinkedPath = std::string(linkedPath);
  p->Created = now();
  p->savedInternally = true;
  p->makeKey();
  p->prepProfile();
  if (Error err = p->parseConfig()) {
    log::Errorf("profile: failed to parse new profile: {}", err.Message());
  }
  return p;
}

// A wrapped record is decoded into a new Profile, independent of r and with unset memory-only
// fields. A record that already is a Profile comes back as the same object, so changes to it
// change r. A null r gives an error.
Result<ProfilePtr> EnsureProfile(const std::shared_ptr<record::Record>& r) {
  if (r && r->IsWrapped()) {
    auto p = std::make_shared<Profile>();
    if (Error err = record::Unwrap(*r, *p)) return errors::Unexpected(err);
    return p;
  }
  if (auto p = std::dynamic_pointer_cast<Profile>(r)) return p;
  return errors::Unexpected(
      errors::Errorf("record not of type *Profile, but {}", r ? r->TypeName() : "<nil>"));
}

// The read lock is released before Put, because the database locks the record, which is this same
// mutex, and would otherwise wait forever. The profile must be owned by a shared_ptr, as
// shared_from_this requires.
Error Profile::Save() {
  std::string id, source;
  {
    std::shared_lock l(rw_);
    id = ID;
    source = Source;
  }
  if (id.empty()) return errors::New("profile: tried to save profile without ID");
  if (source.empty()) {
    return errors::Errorf("profile: profile {} does not specify a source", id);
  }
  return profileDB().Put(shared_from_this());
}

// The pre-put hook of "core:profiles/" (registered by the module).
class profileValidationHook final : public database::HookBase {
 public:
  bool UsesPrePut() override { return true; }
  Result<database::RecordPtr> PrePut(database::RecordPtr r) override;
};

// Decodes the record, checks its key, tidies and parses its settings, and then updates the ledger.
// An error at any step before the ledger refuses the write and leaves the marks as they were.
Result<database::RecordPtr> profileValidationHook::PrePut(database::RecordPtr r) {
  // A deletion stores no body: nothing to validate, and a profile whose
  // stored settings became invalid must still be deletable.
  if (auto m = r->GetMeta(); m && m->IsDeleted()) {
    std::lock_guard l(ledger().mu);
    // Without this, the mark of the deleted version would stay behind under a key that may be used
    // again.
    ledger().marks.erase(r->Key());
    return r;
  }
  auto decoded = EnsureProfile(r);
  if (!decoded) return errors::Unexpected(decoded.error());
  // The writer holds the lock of r; a decoded profile is not shared yet.
  Profile& p = **decoded;
  // Profiles are looked up by source and ID: a record that names another
  // profile than its key would be taken for that one.
  if (std::string key = r->Key(); key != makeProfileKey(p.Source, p.ID)) {
    return errors::Unexpected(
        errors::Errorf("profile: key {} does not match the profile's source and ID {}", key,
                       makeScopedID(p.Source, p.ID)));
  }
  config::CleanHierarchicalConfig(p.Config);
  p.prepProfile();
  // A profile just decoded from a wrapped record has dataParsed false, so its whole Config is
  // parsed here and any invalid option refuses the write.
  if (Error err = p.parseConfig()) return errors::Unexpected(err);

  SaveMark mark;
  // False for a profile decoded just now, since the flag is not stored; true for objects that came
  // from New or prepLoaded.
  bool internal = p.savedInternally;
  if (internal) {
    auto body = p.Marshal(foundation::formats::dsd::JSON);
    if (body && !body->empty()) {
      // The first byte is left out because savedByUs hashes the wrapper's Data, which does not
      // include it: of a 120-byte result, 119 bytes are hashed. The check for an empty body keeps
      // size() - 1 from wrapping around.
      mark.bodyDigest = digest(
          std::string_view(reinterpret_cast<const char*>(body->data()) + 1, body->size() - 1));
      mark.modified = p.GetMeta() ? p.GetMeta()->Modified : 0;
    } else {
      // Without a body there is no digest to compare, so the write is treated as foreign; that
      // leads to a fresh load rather than a missed change.
      internal = false;
    }
  }
  {
    std::lock_guard l(ledger().mu);
    if (internal) {
      ledger().marks[p.Key()] = mark;
    } else {
      ledger().marks.erase(p.Key());
    }
  }
  return database::RecordPtr(*decoded);
}

std::shared_ptr<database::Hook> newValidationHook() {
  return std::make_shared<profileValidationHook>();
}

// Whether a changed record, as the watcher received it, was written by this
// component.
bool savedByUs(const database::RecordPtr& r, const Profile& decoded) {
  // An unwrapped record still carries the flag in memory. A wrapped one was decoded into a new
  // object whose flag is false, so the ledger has to answer.
  if (!r->IsWrapped()) return decoded.savedInternally;
  auto* w = dynamic_cast<record::Wrapper*>(r.get());
  auto m = r->GetMeta();
  if (!w || !m) return false;
  std::lock_guard l(ledger().mu);
  // Both the time and the digest must match, since two writes can share a modification time. A
  // wrong "no" merely makes handleProfileChange flag the active profile as outdated, and it is
  // loaded again.
  auto it = ledger().marks.find(r->Key());
  return it != ledger().marks.end() && it->second.modified == m->Modified &&
         it->second.bodyDigest == digest(w->Data.view());
}

// Loads source/id; database errors (not found included) are returned as they are.
Result<ProfilePtr> getProfile(std::string_view scopedID) {
  auto r = profileDB().Get(fmt::format("{}{}", profilesDBPath, scopedID));
  // Passed on unchanged because GetProfile recognises ErrNotFound and then creates the profile.
  if (!r) return errors::Unexpected(r.error());
  return prepLoaded(*r);
}

// The stored local profile linked to path, or a new one with a random id.
Result<ProfilePtr> findProfile(std::string_view linkedPath) {
  auto q = std::make_shared<query::Query>(
      query::New(fmt::format("{}{}/", profilesDBPath, SourceLocal)));
  // The path goes in as a value of the condition, never into query text.
  q->Where(query::Where("LinkedPath", query::SameAs, structs::Value(linkedPath)));
  auto it = profileDB().Query(q);
  if (!it) return errors::Unexpected(it.error());
  // One result is enough, so the query is cancelled right after it. If several profiles are linked
  // to the same path, the first one delivered is used.
  auto got = (*it)->Next.Receive();
  (*it)->Cancel();
  if (got.item) return prepLoaded(*got.item);
  // A feed that closed without an error ended without a match, and the code goes on to make a new
  // profile. A real query error must not get there, or a second profile would be made for a path
  // that may already have one.
  if (got.closed) {
    if (Error err = (*it)->Err()) return errors::Unexpected(err);
  } else if (got.err) {
    return errors::Unexpected(got.err);
  }
  return New(SourceLocal, "", linkedPath, nullptr);
}

namespace {
// Whether a profile of this source carries a layered profile. Read without
// the lock: Source is set before a profile is shared and never changes, and
// a lookup must not wait for a write of the profile.
bool carriesLayered(const Profile& p) {
  return p.Source == SourceLocal || p.Source == SourceNetwork;
}
}  // namespace

Result<ProfilePtr> GetProfile(std::string_view source, std::string_view id,
                              std::string_view linkedPath, bool reset) {
  std::shared_ptr<LayeredProfile> layered;
  return GetProfile(source, id, linkedPath, reset, layered);
}

Result<ProfilePtr> GetProfile(std::string_view source, std::string_view id,
                              std::string_view linkedPath, bool reset,
                              std::shared_ptr<LayeredProfile>& layered) {
  layered.reset();
  // Held for the whole lookup, so two callers asking for the same unknown path cannot each create
  // a profile: the second finds the first one's in the active set.
  std::lock_guard lookup(getProfileLock());

  ProfilePtr profile;
  ProfilePtr previous;
  Error err;

  // An active profile is handed out as it is, with the layered profile it
  // carries; one that lost it meanwhile (it left the active set and nobody
  // used its layered profile) is loaded afresh like an outdated one.
  auto current = [&](const ProfilePtr& active) {
    if (active->IsOutdated() || reset) return false;
    if (!carriesLayered(*active)) return true;
    layered = active->GetLayeredProfile();
    return layered != nullptr;
  };

  // Notes an error in err instead of returning it, so that "not found" can still lead to creation
  // below. A loaded special profile that needs a reset is replaced by a fresh one; if
  // getSpecialProfile has none, the loaded one stays.
  auto loadOrReset = [&](Result<ProfilePtr> loaded, std::string_view specialID) {
    if (!loaded) {
      err = loaded.error();
      return;
    }
    profile = std::move(*loaded);
    if (specialProfileNeedsReset(profile.get())) {
      if (auto fresh = getSpecialProfile(specialID, linkedPath)) profile = std::move(fresh);
    }
  };

  if (!id.empty()) {
    if (auto active = getActiveProfile(makeScopedID(source, id))) {
      active->MarkStillActive();
      if (current(active)) return active;
      // Kept so that the successor can take over its layered profile and, on a reset, its
      // metadata.
      previous = std::move(active);
    }
    if (reset) {
      // A reset skips the database and poses as "not found", which leads to the creation step
      // below instead of loading the settings to be discarded.
      err = database::ErrNotFound();
    } else {
      loadOrReset(getProfile(makeScopedID(source, id)), id);
    }
  } else {
    if (linkedPath.empty()) {
      return errors::Unexpected(errors::New("cannot fetch profile without ID or path"));
    }
    if (auto active = findActiveProfile(linkedPath)) {
      if (current(active)) return active;
      previous = std::move(active);
    }
    if (reset) {
      err = database::ErrNotFound();
    } else {
      auto found = findProfile(linkedPath);
      // The id parameter is empty in this branch, so the special profile is looked up by the ID of
      // the profile found. It is copied before found is moved away; on an error it stays empty and
      // is not used.
      std::string foundID = found ? (*found)->ID : std::string();
      loadOrReset(std::move(found), foundID);
    }
  }

  if (err && errors::Is(err, database::ErrNotFound())) {
    // Special profiles come first, since a plain local profile made for such an ID or path would
    // lack their settings.
    profile = getSpecialProfile(id, linkedPath);
    if (!profile) profile = New(SourceLocal, id, linkedPath, nullptr);
    err = Error{};
  }
  if (err) return errors::Unexpected(err);

  if (carriesLayered(*profile)) {
    // The previous version's layered profile, else the one the object has.
    std::shared_ptr<LayeredProfile> lp;
    if (previous) lp = previous->GetLayeredProfile();
    if (lp) {
      profile->setLayeredProfile(lp);
    } else {
      lp = profile->GetLayeredProfile();
    }
    if (!lp) {
      lp = NewLayeredProfile(profile);
      profile->setLayeredProfile(lp);
    }
    // This strong reference matters: setLayeredProfile stores a weak one, so a newly made layered
    // profile would otherwise be destroyed at the end of this block, before the active set can
    // hold it.
    layered = std::move(lp);
  }

  // A reset profile keeps what identifies it to the user, from before anyone
  // can see it active.
  if (reset && previous && previous != profile) {
    // The check that the two differ is essential, as taking both locks on one profile would block
    // this thread on itself.
    std::shared_lock from(*previous);  // NOLINT: read lock
    std::unique_lock to(*profile);     // NOLINT
    profile->copyMetadataFrom(*previous);
  }

  // Comes last, so whoever finds the profile in the active set also finds its layered profile and
  // copied metadata.
  addActiveProfile(profile);
  return profile;
}

void Profile::AddEndpoint(const std::string& entry) {
  if (Error err = addEndpointEntry(CfgOptionEndpointsKey, entry)) {
    log::Warningf("profile: failed to save profile {} after add an endpoint rule: {}", ScopedID(),
                  err.Message());
  }
}

void Profile::AddServiceEndpoint(const std::string& entry) {
  if (Error err = addEndpointEntry(CfgOptionServiceEndpointsKey, entry)) {
    log::Warningf("profile: failed to save profile {} after add an endpoint rule: {}", ScopedID(),
                  err.Message());
  }
}

// Adds the entry and saves; only the save's error is returned.
Error Profile::addEndpointEntry(std::string_view key, const std::string& entry) {
  {
    // The block ends before Save, which needs this lock to be free.
    std::unique_lock l(rw_);
    std::vector<std::string> list{entry};
    auto persp = configPerspective();
    if (auto [existing, ok] = persp->GetAsStringArray(key); ok) {
      // The text up to the first space, with the space: "+ example.com" gives "+ ". Only the
      // leading run of entries with this prefix is searched, because the first match decides and a
      // rule of another kind above a duplicate may override it. With "+ a", "- b", "+ c" stored,
      // adding "+ a" changes nothing, while adding "+ c" stops at "- b" and puts a second "+ c" on
      // top.
      std::string prefix = entry.substr(0, entry.find(' ')) + " ";
      for (const auto& e : existing) {
        if (!e.starts_with(prefix)) break;
        if (e == entry) {
          log::Debugf("profile: ingoring new endpoint rule for {}, as identical is already "
                      "present: {}",
                      String(), entry);
          return Error{};
        }
      }
      list.insert(list.end(), existing.begin(), existing.end());
    }
    config::PutValueIntoHierarchicalConfig(Config, key, structs::Value(std::move(list)));
    // Without this parseConfig would return at once and the new rule would not take effect in
    // memory.
    dataParsed = false;
    if (Error err = parseConfig()) {
      log::Warningf("profile: failed to parse {} config after adding endpoint: {}", String(),
                    err.Message());
    }
  }
  return Save();
}

bool Profile::UpdateMetadata(const std::string& binaryPath) {
  std::string source;
  {
    std::shared_lock l(rw_);
    source = Source;
  }
  if (source != SourceLocal) {
    log::Warningf("tried to update metadata for non-local profile {}", ScopedID());
    return false;
  }

  std::unique_lock l(rw_);
  if (auto [special, changed] = updateSpecialProfileMetadata(*this, binaryPath); special) {
    return changed;
  }
  std::string last = lastPathElement(LinkedPath);
  std::string_view trimmed = trimSpace(Name);
  if (trimmed.empty() || Name == last) {
    Name = osdetail::GenerateBinaryNameFromPath(LinkedPath);
    // The added space marks the name as already handled. For "/usr/bin/curl" a generated "curl"
    // becomes "curl ", which no longer equals the last path element, so the next call does not
    // generate it again.
    if (Name == last) Name += " ";
    // Released before the worker starts, since the worker takes the same lock. The captured self
    // keeps the profile alive until it is done.
    l.unlock();
    auto self = shared_from_this();
    if (auto* m = module()) {
      m->StartWorker("get profile metadata",
                     [self](const foundation::concurrency::Context&) {
                       return self->updateMetadataFromSystem();
                     });
    }
    return true;
  }
  return false;
}

// Asks the system for a better name and saves it. The fields are copied first, so the possibly
// slow lookup runs without the lock. Apart from the first check, failures are logged or ignored
// and the current name stays.
Error Profile::updateMetadataFromSystem() {
  std::string source, linkedPath, name;
  {
    std::shared_lock l(rw_);
    source = Source;
    linkedPath = LinkedPath;
    name = Name;
  }
  if (source != SourceLocal || linkedPath.empty()) {
    return errors::Errorf("tried to update metadata for non-local / non-linked profile {}",
                          ScopedID());
  }
  auto got = osdetail::GetBinaryNameFromSystem(linkedPath);
  if (!got) {
    const Error& err = got.error();
    // Expected outcomes for many executables, so they are not logged.
    if (errors::Is(err, osdetail::ErrNotSupported()) || errors::Is(err, osdetail::ErrNotFound()) ||
        errors::Is(err, osdetail::ErrEmptyOutput())) {
      return Error{};
    }
    log::Warningf("profile: error while getting binary name for {}: {}", linkedPath,
                  err.Message());
    return Error{};
  }
  std::string newName = std::move(*got);
  if (newName.empty()) return Error{};
  // The same mark as in UpdateMetadata, without which that method would take the name for an unset
  // one.
  if (newName == lastPathElement(linkedPath)) newName += " ";
  if (newName == name) return Error{};
  {
    std::unique_lock l(rw_);
    Name = newName;
  }
  if (Error err = Save()) {
    log::Warningf("profile: failed to save {} after metadata update: {}", ScopedID(),
                  err.Message());
  }
  return Error{};
}

// One change of a stored profile, as the watcher "update active profiles"
// receives it.
void handleProfileChange(const database::RecordPtr& r) {
  std::string key = r->Key();
  if (!key.starts_with(profilesDBPath)) return;
  // The rest of the key is the scoped ID: "core:profiles/local/abc" gives "local/abc". A profile
  // that is not active needs no work, as its next lookup reads the database.
  auto active = getActiveProfile(std::string_view(key).substr(profilesDBPath.size()));
  if (!active) return;

  // Taken first: a reset below hands it to the successor.
  auto lp = active->GetLayeredProfile();
  auto meta = r->GetMeta();
  if (meta && meta->Deleted > 0) {
    // The user reset the profile: start afresh, keeping what identifies it.
    std::string source, id, linkedPath;
    {
      // Copied and released before GetProfile is called: it takes its own mutex first and a
      // profile's lock after that, so holding this lock here would reverse the order and could
      // deadlock.
      std::shared_lock l(*active);  // NOLINT: read lock
      source = active->Source;
      id = active->ID;
      linkedPath = active->LinkedPath;
    }
    std::shared_ptr<LayeredProfile> freshLP;
    // Passing the old ID, not just the path, keeps a plain local successor under the same key
    // instead of giving it a random ID.
    auto fresh = GetProfile(source, id, linkedPath, true, freshLP);
    if (!fresh) {
      log::Errorf("profile: failed to create new profile after reset: {}",
                  fresh.error().Message());
    } else {
      if (Error err = (*fresh)->Save()) {
        log::Errorf("profile: failed to save new profile after reset: {}", err.Message());
      } else if (freshLP) {
        updateLayeredProfile(*freshLP);
      }
    }
    // Set even if the steps above failed, so the deleted settings are not served from memory by
    // the next lookup.
    active->outdated.store(true, std::memory_order_release);
  }

  // Done for this component's own writes too, since they change the settings just as much as
  // foreign ones.
  if (lp) increaseLayeredRevision(*lp);

  auto received = EnsureProfile(r);
  // A record that cannot be decoded counts as foreign as well.
  if (!received || !savedByUs(r, **received)) {
    active->outdated.store(true, std::memory_order_release);
  }
}

Result<std::shared_ptr<database::Subscription>> subscribeProfileChanges() {
  return profileDB().Subscribe(std::make_shared<query::Query>(query::New(profilesDBPath)));
}

Error updateActiveProfiles(const foundation::concurrency::Context& ctx,
                           std::shared_ptr<database::Subscription> sub) {
  if (!sub) {
    auto own = subscribeProfileChanges();
    if (!own) return own.error();
    sub = std::move(*own);
  }
  // Cancels the subscription on every way out of the loop, whether it was passed in or made here.
  // A destructor cannot return the error, so it is logged.
  struct Cancel {
    std::shared_ptr<database::Subscription> s;
    ~Cancel() {
      if (Error err = s->Cancel()) {
        log::Warningf("profile: failed to cancel subscription for updating active profiles: {}",
                      err.Message());
      }
    }
  } cancel{sub};

  for (;;) {
    auto got = sub->Feed.Receive(ctx);
    if (got.item) {
      handleProfileChange(*got.item);
      continue;
    }
    // A closed feed means changes would go unnoticed and is reported as an error; the remaining
    // case, the end of ctx, is a normal stop.
    if (got.closed) return errors::New("subscription canceled");
    return Error{};
  }
}

}  // namespace firewall::profile
