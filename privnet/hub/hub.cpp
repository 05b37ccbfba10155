/*
 * Loads, checks, changes and stores hub records, and keeps the link measurements that hubs with
 * the same ID share. A record from the database passes through EnsureHub, which decodes it and
 * attaches measurements from a process-wide registry, and then through CheckHubFormat, which
 * refuses bad fields and supplies the parsed policies. Lane changes work on a copy of the status
 * that replaces the old one under the hub lock. On the way back, Save fixes the key and hands the
 * hub to the database client, and Marshal takes the current measurement values into the stored
 * form.
 */
#include "privnet/hub/hub.hpp"

#include <fmt/format.h>

#include <atomic>
#include <unordered_map>
#include <utility>

#include "crypto/crypto.hpp"
#include "foundation/database/database.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/utils/rfc3339.hpp"
#include "privnet/hub/format.hpp"

namespace privnet::hub {

namespace errors = foundation::errors;
namespace structs = foundation::structs;
namespace database = foundation::database;
namespace record = foundation::database::record;
namespace utils = foundation::utils;
using structs::Field;

// Clock.

namespace {
// Null selects the real clock. The pointer is atomic so that a test can swap the clock while other
// threads call Now.
std::atomic<NowFunc> nowFunc{nullptr};
}  // namespace

void SetNowForTesting(NowFunc now) { nowFunc.store(now); }

Clock::time_point Now() {
  // Loaded once, so that a concurrent reset to null cannot fall between the check and the call.
  NowFunc f = nowFunc.load();
  return f ? f() : Clock::now();
}

// Time.

Time Time::FromTimePoint(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Rounding down keeps nanos between 0 and 999,999,999 for times before 1970 too: -0.5 s becomes
  // sec -1 and nanos 500,000,000, where truncation would give 0 and -500,000,000. The ordering of
  // Time compares sec first and nanos second, so it needs this form.
  auto s = std::chrono::floor<std::chrono::seconds>(ns);
  Time r;
  r.sec = std::chrono::sys_seconds(s);
  r.nanos = static_cast<int32_t>((ns - s).count());
  return r;
}

Time Time::Now() { return FromTimePoint(hub::Now()); }

std::string Time::MarshalText() const {
  utils::Timestamp ts;
  ts.seconds = sec;
  ts.nanos = nanos;
  return utils::FormatRFC3339Nano(ts);
}

// Parses into a temporary first, so text that fails to parse leaves the old value in place.
Error Time::UnmarshalText(std::string_view s) {
  auto ts = utils::ParseRFC3339(s);
  if (!ts) return ts.error();
  sec = ts->seconds;
  nanos = ts->nanos;
  return Error{};
}

// Describe.

structs::StructType<hub::Key> Key::Describe() {
  return structs::Struct<hub::Key>("hub.Key", Field("Scheme", &Key::Scheme),
                                   Field("Key", &Key::Key), Field("Expires", &Key::Expires));
}

structs::StructType<Lane> Lane::Describe() {
  return structs::Struct<Lane>("hub.Lane", Field("ID", &Lane::ID),
                               Field("Capacity", &Lane::Capacity).Kind(structs::Kind::kInt),
                               Field("Latency", &Lane::Latency));
}

// The parsed entryPolicy and exitPolicy are not described here, so a loaded announcement comes
// without them and CheckHubFormat derives them again from Entry and Exit.
structs::StructType<Announcement> Announcement::Describe() {
  using A = Announcement;
  return structs::Struct<A>(
      "hub.Announcement", Field("ID", &A::ID), Field("Timestamp", &A::Timestamp),
      Field("Name", &A::Name), Field("Group", &A::Group),
      Field("ContactAddress", &A::ContactAddress), Field("ContactService", &A::ContactService),
      Field("Hosters", &A::Hosters), Field("Datacenter", &A::Datacenter),
      Field("IPv4", &A::IPv4), Field("IPv6", &A::IPv6), Field("Transports", &A::Transports),
      Field("Entry", &A::Entry), Field("Exit", &A::Exit));
}

structs::StructType<Status> Status::Describe() {
  using S = Status;
  return structs::Struct<S>("hub.Status", Field("Timestamp", &S::Timestamp),
                            Field("Version", &S::Version), Field("Keys", &S::Keys),
                            Field("Lanes", &S::Lanes),
                            Field("Load", &S::Load).Kind(structs::Kind::kInt));
}

structs::StructType<MeasurementValues> MeasurementValues::Describe() {
  using M = MeasurementValues;
  return structs::Struct<M>(
      "hub.Measurements", Field("Latency", &M::Latency),
      Field("LatencyMeasuredAt", &M::LatencyMeasuredAt),
      Field("Capacity", &M::Capacity).Kind(structs::Kind::kInt),
      Field("CapacityMeasuredAt", &M::CapacityMeasuredAt),
      Field("CalculatedCost", &M::CalculatedCost), Field("GeoProximity", &M::GeoProximity));
}

// The "Measurements" field is bound to the plain values in storedMeasurements_, not to the shared
// object with its mutex. Marshal fills those values before writing, and EnsureHub turns them back
// into a shared object after a load.
structs::StructType<Hub> Hub::Describe() {
  return structs::Struct<Hub>(
      "hub.Hub", Field("ID", &Hub::ID), Field("PublicKey", &Hub::PublicKey),
      Field("Map", &Hub::Map), Field("Info", &Hub::Info), Field("Status", &Hub::Status),
      Field("Measurements", &Hub::storedMeasurements_), Field("FirstSeen", &Hub::FirstSeen),
      Field("VerifiedIPs", &Hub::VerifiedIPs), Field("InvalidInfo", &Hub::InvalidInfo),
      Field("InvalidStatus", &Hub::InvalidStatus));
}

structs::StructType<HubMsg> HubMsg::Describe() {
  return structs::Struct<HubMsg>("hub.HubMsg", Field("ID", &HubMsg::ID),
                                 Field("Map", &HubMsg::Map), Field("Type", &HubMsg::Type),
                                 Field("Data", &HubMsg::Data),
                                 Field("Received", &HubMsg::Received));
}

// Sentinels.

const Error& ErrMissingInfo() {
  // A function-local static is built on the first call, whatever the initialization order of other
  // files, and later calls return the same object for errors::Is to match.
  static const Error e = errors::Sentinel("hub is missing Announcement");
  return e;
}
const Error& ErrMissingTransports() {
  static const Error e = errors::Sentinel("hub announcement is missing transports");
  return e;
}
const Error& ErrMissingIPs() {
  static const Error e = errors::Sentinel("hub announcement is missing IPs");
  return e;
}
const Error& ErrTemporaryValidationError() {
  static const Error e = errors::Sentinel("temporary validation error");
  return e;
}
const Error& ErrOldData() {
  static const Error e = errors::Sentinel("");
  return e;
}

// Lanes, announcements, statuses.

std::string Lane::String() const { return fmt::format("<{} cap={} lat={}>", ID, Capacity, Latency); }

bool Equal(const Lane* a, const Lane* b) {
  if (!a || !b) return false;
  return a->ID == b->ID && a->Capacity == b->Capacity && a->Latency == b->Latency;
}

// Order counts: the same two lanes swapped are unequal. A null entry also makes the result false,
// even against a null at the same index, because Equal needs two lanes.
bool LanesEqual(const std::vector<std::shared_ptr<Lane>>& a,
                const std::vector<std::shared_ptr<Lane>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!Equal(a[i].get(), b[i].get())) return false;
  }
  return true;
}

// The parsed policies are left out of the comparison: they derive from Entry and Exit, and one
// side may not have been through the format check yet.
bool Equal(const Announcement* a, const Announcement* b) {
  if (!a || !b) return false;
  return a->ID == b->ID && a->Timestamp == b->Timestamp && a->Name == b->Name &&
         a->Group == b->Group && a->ContactAddress == b->ContactAddress &&
         a->ContactService == b->ContactService && a->Hosters == b->Hosters &&
         a->Datacenter == b->Datacenter && a->IPv4 == b->IPv4 && a->IPv6 == b->IPv6 &&
         a->Transports == b->Transports && a->Entry == b->Entry && a->Exit == b->Exit;
}

Result<std::shared_ptr<Announcement>> Announcement::Copy() const {
  // Every member is a value or an immutable shared object.
  return std::make_shared<Announcement>(*this);
}

// A plain member-wise copy would share the Key and Lane objects with the published status, so they
// are cloned one by one. Null entries are kept as null, which leaves lane indexes the same in the
// copy; RemoveLane relies on that.
Result<std::shared_ptr<Status>> Status::Copy() const {
  auto c = std::make_shared<Status>();
  c->Timestamp = Timestamp;
  c->Version = Version;
  c->Load = Load;
  for (const auto& [id, k] : Keys) c->Keys[id] = k ? std::make_shared<Key>(*k) : nullptr;
  c->Lanes.reserve(Lanes.size());
  for (const auto& l : Lanes) c->Lanes.push_back(l ? std::make_shared<Lane>(*l) : nullptr);
  return c;
}

// Measurements.

std::shared_ptr<Measurements> NewMeasurements() {
  MeasurementValues v;
  // The struct's default cost of 0 would make an unmeasured link look free, so a new object starts
  // at the maximum instead.
  v.CalculatedCost = MaxCalculatedCost;
  return std::make_shared<Measurements>(v);
}

// The value, its time and the persisted flag change under one lock, so GetLatency cannot pair a
// new latency with an old time. The flag drops to 0 because the values now differ from the stored
// ones.
void Measurements::SetLatency(std::chrono::nanoseconds latency) {
  std::lock_guard g(mu_);
  v_.Latency = latency.count();
  v_.LatencyMeasuredAt = Time::Now();
  persisted_.store(0);
}

void Measurements::SetCapacity(int64_t bitsPerSecond) {
  std::lock_guard g(mu_);
  v_.Capacity = bitsPerSecond;
  v_.CapacityMeasuredAt = Time::Now();
  persisted_.store(0);
}

// The cost has no measurement time of its own, so setting it does not postpone what Expired
// reports.
void Measurements::SetCalculatedCost(float cost) {
  std::lock_guard g(mu_);
  v_.CalculatedCost = cost;
  persisted_.store(0);
}

void Measurements::SetGeoProximity(float score) {
  std::lock_guard g(mu_);
  v_.GeoProximity = score;
  persisted_.store(0);
}

std::pair<std::chrono::nanoseconds, Time> Measurements::GetLatency() {
  std::lock_guard g(mu_);
  return {std::chrono::nanoseconds(v_.Latency), v_.LatencyMeasuredAt};
}

std::pair<int64_t, Time> Measurements::GetCapacity() {
  std::lock_guard g(mu_);
  return {v_.Capacity, v_.CapacityMeasuredAt};
}

float Measurements::GetCalculatedCost(Measurements* m) {
  if (!m) return MaxCalculatedCost;
  std::lock_guard g(m->mu_);
  return m->v_.CalculatedCost;
}

float Measurements::GetGeoProximity(Measurements* m) {
  if (!m) return 0;
  std::lock_guard g(m->mu_);
  return m->v_.GeoProximity;
}

// Zero stands for "not measured", so a latency or capacity of exactly 0 is not valid. The cost
// must have left both 0 and the starting maximum; geo proximity plays no part.
bool Measurements::Valid() {
  std::lock_guard g(mu_);
  return v_.Latency != 0 && v_.Capacity != 0 && v_.CalculatedCost != 0 &&
         v_.CalculatedCost != MaxCalculatedCost;
}

// The older of the two measurements decides: with a ttl of one hour, a latency taken 10 minutes
// ago and a capacity taken 2 hours ago give true. A value that was never measured carries the year
// 1 time and so counts as long expired.
bool Measurements::Expired(std::chrono::nanoseconds ttl) {
  const Time expiry = Time::FromTimePoint(Now() - ttl);
  std::lock_guard g(mu_);
  return v_.LatencyMeasuredAt < expiry || v_.CapacityMeasuredAt < expiry;
}

std::shared_ptr<Measurements> Measurements::Copy() {
  std::shared_ptr<Measurements> c;
  {
    std::lock_guard g(mu_);
    c = std::make_shared<Measurements>(v_);
  }
  c->check();
  return c;
}

MeasurementValues Measurements::Values() {
  std::lock_guard g(mu_);
  return v_;
}

// Only -1 is exchanged for 1. If a setter has already put the flag at 0, it stays 0, so a changed
// instance is not reported as stored.
void Measurements::check() {
  std::lock_guard g(mu_);
  int unset = -1;
  persisted_.compare_exchange_strong(unset, 1);
}

namespace {

// The map holds owning pointers, so an instance outlives the hubs that used it, and a hub loaded
// again later gets the same one back.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Measurements>> m;
};

Registry& registry() {
  static auto* r = new Registry();  // reachable for the life of the process
  return *r;
}

}  // namespace

std::shared_ptr<Measurements> getSharedMeasurements(const std::string& hubID,
                                                    std::shared_ptr<Measurements> loaded) {
  auto& r = registry();
  // Lookup and insertion share one hold of the mutex; otherwise two hubs with the same ID, loaded
  // at once, could each end up with their own instance.
  std::lock_guard g(r.mu);
  if (auto it = r.m.find(hubID); it != r.m.end()) return it->second;
  auto m = loaded ? std::move(loaded) : NewMeasurements();
  m->check();
  r.m.emplace(hubID, m);
  return m;
}

// Hub accessors.

std::shared_ptr<const Announcement> Hub::GetInfo() {
  std::lock_guard g(*this);
  return Info;
}

std::shared_ptr<const Status> Hub::GetStatus() {
  std::lock_guard g(*this);
  return Status;
}

bool Hub::Verified() {
  std::lock_guard g(*this);
  return VerifiedIPs;
}

std::shared_ptr<Measurements> Hub::GetMeasurements() {
  std::lock_guard g(*this);
  return GetMeasurementsWithLockedHub();
}

// REQUIRES: the hub's lock. The flag decides, not the pointer: a Measurements object assigned
// beforehand is only offered to the registry, and gives way to an instance already registered for
// the ID.
std::shared_ptr<Measurements> Hub::GetMeasurementsWithLockedHub() {
  if (!measurementsInitialized) {
    Measurements = getSharedMeasurements(ID, std::move(Measurements));
    measurementsInitialized = true;
  }
  return Measurements;
}

// The short ID is the last eight bytes in two groups: "Zxy12345678" has 11 bytes, so substr(3, 4)
// gives "1234", substr(7) gives "5678", and the result is "1234-5678". An ID of fewer than eight
// bytes is returned bare, without the name.
std::string getName(const std::string& id, const Announcement* info) {
  if (id.size() < 8) return id;
  const std::string shortID =
      id.substr(id.size() - 8, 4) + "-" + id.substr(id.size() - 4);
  if (!info || info->Name.empty()) return shortID;
  if (info->Name.size() <= 16) return info->Name + " " + shortID;
  return info->Name.substr(0, 16) + " " + shortID;
}

std::string Hub::Name() {
  std::lock_guard g(*this);
  return getName(ID, Info.get());
}

std::string Hub::String() {
  std::lock_guard g(*this);
  return StringWithoutLocking();
}

std::string Hub::StringWithoutLocking() const { return "<Hub " + getName(ID, Info.get()) + ">"; }

bool Hub::Obsolete() { return ObsoleteAt(Now()); }

// A hub is obsolete once it was last seen longer ago than its limit: 30 days if valid, 7 days if a
// validity flag is set or it announced itself "offline". A status 8 days old is thus obsolete for
// an offline hub but not for a valid one. An age of exactly the limit is not yet obsolete.
bool Hub::ObsoleteAt(Clock::time_point now) {
  std::lock_guard g(*this);
  const bool valid = !InvalidInfo && !InvalidStatus && !(Status && Status->Version == "offline");
  Time lastSeen = FirstSeen;
  // A nonzero status timestamp replaces FirstSeen altogether. With neither set, lastSeen stays at
  // year 1 and the hub is obsolete.
  if (Status && Status->Timestamp != 0) {
    lastSeen = Time{};
    lastSeen.sec = std::chrono::sys_seconds(std::chrono::seconds(Status->Timestamp));
  }
  const auto after = valid ? obsoleteValidAfter : obsoleteInvalidAfter;
  return lastSeen < Time::FromTimePoint(now - std::chrono::duration_cast<Clock::duration>(after));
}

namespace {

// Builds a new object with its own copy of the key bytes, so the result stays usable after the
// caller releases the hub lock.
std::shared_ptr<crypto::Signet> publicSignet(const std::string& id, const Key& k) {
  auto s = std::make_shared<crypto::Signet>();
  s->Version = 1;
  s->ID = id;
  s->Scheme = k.Scheme;
  s->Key = k.Key;
  s->Public = true;
  return s;
}

}  // namespace

std::shared_ptr<crypto::Signet> Hub::SelectSignet() {
  std::lock_guard g(*this);
  if (!Status) return nullptr;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          Now().time_since_epoch())
                          .count();
  // The map is sorted by key ID, so the first unexpired key in ID order wins, not the one that
  // lasts longest. A key whose Expires equals the current second is already passed over.
  for (const auto& [id, k] : Status->Keys) {
    if (k && k->Expires > now) return publicSignet(id, *k);
  }
  return nullptr;
}

// Answers only for recipient keys; any other request is reported as not found, as is a null entry.
// Expiry is not considered here, unlike in SelectSignet.
Result<std::shared_ptr<crypto::Signet>> Hub::GetSignet(std::string_view id, bool recipient) {
  std::lock_guard g(*this);
  if (!recipient || !Status) return errors::Unexpected(crypto::ErrSignetNotFound());
  auto it = Status->Keys.find(std::string(id));
  if (it == Status->Keys.end() || !it->second) {
    return errors::Unexpected(crypto::ErrSignetNotFound());
  }
  return publicSignet(it->first, *it->second);
}

Error Hub::AddLane(const Lane& lane) {
  std::lock_guard g(*this);
  if (!Status) return ErrMissingInfo();
  for (const auto& l : Status->Lanes) {
    if (l && l->ID == lane.ID) return errors::New("lane already exists");
  }
  // The duplicate check comes before the copy, so a refused lane leaves the status pointer as it
  // was. The copy is published only after the lane has been appended.
  auto next = Status->Copy();
  if (!next) return next.error();
  (*next)->Lanes.push_back(std::make_shared<Lane>(lane));
  Status = std::move(*next);
  return Error{};
}

// An unknown peer is no error: nothing is copied and the status pointer stays the same.
Error Hub::RemoveLane(std::string_view peerID) {
  std::lock_guard g(*this);
  if (!Status) return ErrMissingInfo();
  for (size_t i = 0; i < Status->Lanes.size(); ++i) {
    const auto& l = Status->Lanes[i];
    if (!l || l->ID != peerID) continue;
    auto next = Status->Copy();
    if (!next) return next.error();
    (*next)->Lanes.erase((*next)->Lanes.begin() + static_cast<std::ptrdiff_t>(i));
    // The swap may free the old status that l refers into, so the loop must end right after it.
    Status = std::move(*next);
    break;
  }
  return Error{};
}

std::shared_ptr<const Lane> Hub::GetLaneTo(std::string_view peerID) {
  std::lock_guard g(*this);
  if (!Status) return nullptr;
  for (const auto& l : Status->Lanes) {
    if (l && l->ID == peerID) return l;
  }
  return nullptr;
}

// If no Measurements object is attached, the values already in storedMeasurements_ are written
// again unchanged.
Result<std::vector<uint8_t>> Hub::Marshal(foundation::formats::dsd::Format format) {
  // The caller holds the hub lock, as for every record.
  if (Measurements) storedMeasurements_ = Measurements->Values();
  return Base::Marshal(format);
}

// Keys.

std::string MakeHubDBKey(std::string_view mapName, std::string_view hubID) {
  return fmt::format("cache:wyr/hubs/{}/{}", mapName, hubID);
}

std::string MakeHubMsgDBKey(std::string_view mapName, std::string_view msgType,
                            std::string_view hubID) {
  return fmt::format("cache:wyr/msgs/{}/{}/{}", mapName, msgType, hubID);
}

// Store.

namespace {

// Created on first use and never destroyed, so code that still runs during process exit can use
// the client.
database::InterfacePtr& db() {
  static auto* client = new database::InterfacePtr([] {
    database::Options o;
    o.Local = true;
    o.Internal = true;
    return database::NewInterface(o);
  }());
  return *client;
}

std::mutex& lookupMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

NavigatorLookup& lookupFn() {
  static auto* fn = new NavigatorLookup();
  return *fn;
}

}  // namespace

void SetNavigatorLookup(NavigatorLookup fn) {
  std::lock_guard g(lookupMu());
  lookupFn() = std::move(fn);
}

Result<std::shared_ptr<Hub>> GetHub(std::string_view mapName, std::string_view hubID) {
  NavigatorLookup fn;
  {
    // The hook is copied under the mutex but called after its release, so a slow hook does not
    // block others and one that calls SetNavigatorLookup does not deadlock. A null result falls
    // through to the database.
    std::lock_guard g(lookupMu());
    fn = lookupFn();
  }
  if (fn) {
    if (auto h = fn(mapName, hubID)) return h;
  }
  return GetHubByKey(MakeHubDBKey(mapName, hubID));
}

Result<std::shared_ptr<Hub>> GetHubByKey(std::string_view key) {
  auto r = db()->Get(key);
  if (!r) return errors::Unexpected(r.error());
  auto h = EnsureHub(*r);
  if (!h) return h;
  // CheckHubFormat may replace Info, hence the lock. The guard is declared after h, so on the
  // error path it unlocks before h can free the hub.
  std::lock_guard g(**h);
  if (Error err = CheckHubFormat(**h)) return errors::Unexpected(err);
  return h;
}

Error CheckHubFormat(Hub& h) {
  if (!h.Info) return errors::New("announcement failed format validation: missing");
  // Both policies present means the announcement was parsed before, so only its fields are checked
  // and the pointer is kept. If either is missing, a copy is parsed and swapped in only once it
  // passes; on failure h.Info is untouched.
  if (h.Info->entryPolicy && h.Info->exitPolicy) {
    if (Error err = checkAnnouncementFields(*h.Info)) {
      return errors::Wrap(err, "announcement failed format validation");
    }
  } else {
    auto checked = std::make_shared<Announcement>(*h.Info);
    if (Error err = checkAnnouncementFormat(*checked)) {
      return errors::Wrap(err, "announcement failed format validation");
    }
    h.Info = std::move(checked);
  }
  if (h.Status) {
    if (Error err = checkStatusFormat(*h.Status)) {
      return errors::Wrap(err, "status failed format validation");
    }
  }
  return Error{};
}

// A wrapped record is still in serialized form and is decoded into a new hub. Any other record
// must already be a Hub, and that same object is returned, shared with whoever else holds it.
Result<std::shared_ptr<Hub>> EnsureHub(const database::RecordPtr& r) {
  std::shared_ptr<Hub> h;
  if (r->IsWrapped()) {
    h = std::make_shared<Hub>();
    r->Lock();
    Error err = record::Unwrap(*r, *h);
    // Unlocked before the error is looked at, so the record is released on both paths.
    r->Unlock();
    if (err) return errors::Unexpected(err);
    h->hasStoredMeasurements_ = true;
  } else {
    h = std::dynamic_pointer_cast<Hub>(r);
    if (!h) {
      return errors::Unexpected(
          errors::Errorf("record not of type *Hub, but {}", r->TypeName()));
    }
  }
  std::lock_guard g(*h);
  // With an empty status in place, AddLane works on the hub instead of failing with
  // ErrMissingInfo.
  if (!h->Status) h->Status = std::make_shared<Status>();
  std::shared_ptr<Measurements> loaded = h->Measurements;
  // The stored values count only if they were decoded from a record. In a hub built in memory they
  // are mere defaults with cost 0, and the registry should create an instance with the maximum
  // cost instead.
  if (!loaded && h->hasStoredMeasurements_) {
    loaded = std::make_shared<Measurements>(h->storedMeasurements_);
  }
  h->Measurements = getSharedMeasurements(h->ID, std::move(loaded));
  h->measurementsInitialized = true;
  return h;
}

// A key that is already set is kept, even if ID or Map changed since. The lock covers only the
// reading of those two fields and is released before Put, which takes it again itself.
Error Hub::Save() {
  if (!KeyIsSet()) {
    std::string id, map;
    {
      std::lock_guard g(*this);
      id = ID;
      map = Map;
    }
    (void)SetKey(MakeHubDBKey(map, id));
  }
  // The interface holds the record lock while writing.
  return db()->Put(std::static_pointer_cast<database::record::Record>(shared_from_this()));
}

// Deletes the hub first, then its announcement and status messages, and stops at the first
// failure. An entry that is not there counts as deleted, so a call that failed halfway can simply
// be repeated.
Error RemoveHubAndMsgs(std::string_view mapName, std::string_view hubID) {
  auto del = [](const std::string& key) -> Error {
    Error err = db()->Delete(key);
    if (err && errors::Is(err, database::ErrNotFound())) return Error{};
    return err;
  };
  if (Error err = del(MakeHubDBKey(mapName, hubID))) {
    return errors::Wrap(err, "failed to delete main hub entry");
  }
  if (Error err = del(MakeHubMsgDBKey(mapName, MsgTypeAnnouncement, hubID))) {
    return errors::Wrap(err, "failed to delete hub announcement data");
  }
  if (Error err = del(MakeHubMsgDBKey(mapName, MsgTypeStatus, hubID))) {
    return errors::Wrap(err, "failed to delete hub status data");
  }
  return Error{};
}

// The key consists of map, type and hub ID, with no time in it, so a later message of the same
// type from the same hub gets the same key. Received is the local clock in Unix seconds, not a
// time taken from the message.
Error SaveHubMsg(std::string_view hubID, std::string_view mapName, std::string_view msgType,
                 std::vector<uint8_t> data) {
  auto m = std::make_shared<HubMsg>();
  m->ID = hubID;
  m->Map = mapName;
  m->Type = msgType;
  m->Data = std::move(data);
  m->Received = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  (void)m->SetKey(MakeHubMsgDBKey(mapName, msgType, hubID));
  return db()->PutNew(m);
}

}  // namespace privnet::hub
