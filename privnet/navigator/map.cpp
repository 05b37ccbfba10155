/*
 * Holds the pins of a network, tracks their reachability and the home hub, and serves them as
 * records of the database "map". Changes raise a flag on the pin and note its ID with the map; a
 * worker later collects the noted IDs and pushes an export of each pin still flagged. Reads of the
 * database build the same exports from the live pins. Background work goes through startWorker,
 * which counts it and keeps the map alive until it ends. Exports and pushes take the map lock
 * themselves, so they are started or called without it.
 */
#include "privnet/navigator/map.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "firewall/netenv/location.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/iterator/iterator.hpp"
#include "foundation/database/storage/storage.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "privnet/navigator/api.hpp"
#include "privnet/navigator/region.hpp"

namespace privnet::navigator {

namespace database = foundation::database;
namespace errors = foundation::errors;
namespace log = foundation::log;
namespace geoip = firewall::intel::geoip;
using foundation::structs::Field;

// Built on the first call, so that it can be used from other static initialisers, whatever their
// order.
const Error& ErrHomeHubUnset() {
  static const Error e = errors::Sentinel("map has no Home Hub set");
  return e;
}
const Error& ErrEmptyMap() {
  static const Error e = errors::Sentinel("map is empty");
  return e;
}
const Error& ErrHubNotFound() {
  static const Error e = errors::Sentinel("hub not found");
  return e;
}

// Location source.

std::shared_ptr<geoip::Location> LocationSource::Locate(const Context& ctx,
                                                        firewall::intel::Entity& e) {
  auto [loc, ok] = e.GetLocation(ctx);
  if (!ok) return nullptr;
  return std::make_shared<geoip::Location>(std::move(loc));
}

std::shared_ptr<geoip::Location> LocationSource::InternetLocation() {
  auto [locs, ok] = firewall::netenv::GetInternetLocation();
  if (!ok || !locs) return nullptr;
  // The first entry that has a location wins. The caller gets a copy, not the shared network
  // state.
  for (const auto& dl : locs->All) {
    if (dl && dl->Location) return std::make_shared<geoip::Location>(*dl->Location);
  }
  return nullptr;
}

float LocationSource::Proximity(const geoip::Location& from, const geoip::Location& to) {
  return from.EstimateNetworkProximity(to);
}

// Exports.

foundation::structs::StructType<LaneExport> LaneExport::Describe() {
  return foundation::structs::Struct<LaneExport>(
      "navigator.LaneExport", Field("HubID", &LaneExport::HubID),
      Field("Capacity", &LaneExport::Capacity).Kind(foundation::structs::Kind::kInt),
      Field("Latency", &LaneExport::Latency));
}

foundation::structs::StructType<PinExport> PinExport::Describe() {
  return foundation::structs::Struct<PinExport>(
      "navigator.PinExport", Field("ID", &PinExport::ID), Field("Name", &PinExport::Name),
      Field("Map", &PinExport::Map), Field("FirstSeen", &PinExport::FirstSeen),
      Field("EntityV4", &PinExport::EntityV4), Field("EntityV6", &PinExport::EntityV6),
      Field("States", &PinExport::States), Field("VerifiedOwner", &PinExport::VerifiedOwner),
      Field("HopDistance", &PinExport::HopDistance).Kind(foundation::structs::Kind::kInt),
      Field("ConnectedTo", &PinExport::ConnectedTo), Field("Route", &PinExport::Route),
      Field("SessionActive", &PinExport::SessionActive));
}

namespace {

// A copy of the entity's exported data, so that an export never shares an
// entity that matching may still fill.
std::shared_ptr<firewall::intel::Entity> copyEntity(firewall::intel::Entity* e) {
  if (!e) return nullptr;
  auto c = std::make_shared<firewall::intel::Entity>();
  // One lock spans all the fields, so the copy cannot mix values from before and after a
  // concurrent fill.
  e->Lock();
  c->Protocol = e->Protocol;
  c->Port = e->Port;
  c->Domain = e->Domain;
  c->ReverseDomain = e->ReverseDomain;
  c->CNAME = e->CNAME;
  c->IP = e->IP;
  c->IPScope = e->IPScope;
  c->Country = e->Country;
  c->Coordinates = e->Coordinates;
  c->ASN = e->ASN;
  c->ASOrg = e->ASOrg;
  c->LocationError = e->LocationError;
  c->BlockedByLists = e->BlockedByLists;
  c->BlockedEntities = e->BlockedEntities;
  c->ListOccurences = e->ListOccurences;
  c->ListsError = e->ListsError;
  e->Unlock();
  return c;
}

struct pkgState {
  std::mutex mu;
  foundation::modules::Module* module = nullptr;
  bool dbRegistered = false;
};

// Never destroyed: workers that still run while the process exits can go on using the mutex.
pkgState& S() {
  static auto* s = new pkgState();
  return *s;
}

}  // namespace

void SetModule(foundation::modules::Module* m) {
  std::lock_guard l(S().mu);
  S().module = m;
}

void RegisterMap(const MapPtr& m) { addMapToAPI(m); }

MapPtr GetMapByName(std::string_view name) { return getMapForAPI(name).first; }

bool pushesWanted() {
  if (database::IsShuttingDown()) return false;
  std::lock_guard l(S().mu);
  return S().dbRegistered;
}

void pushToSubscribers(const std::shared_ptr<PinExport>& e) {
  // Without a receiver the export is dropped silently; a later read builds a fresh one anyway.
  if (!e || !pushesWanted()) return;
  auto c = database::getController("map");
  if (!c) return;
  (*c)->PushUpdate(e);
}

// Pin.

std::string Pin::String() const {
  return "<Pin " + (Hub ? Hub->Name() : id_) + ">";
}

// A null conn clears the connection. The pin is marked changed in either case, but the push is
// left to the caller or to a later notification.
void Pin::SetActiveTerminal(std::shared_ptr<PinConnection> conn) {
  std::shared_ptr<ActiveTerminal> t;
  {
    std::lock_guard l(mu_);
    Connection = conn;
    if (conn) t = conn->Terminal;
  }
  // Installed outside the pin lock: the terminal may call it at once.
  if (t) {
    // The callback holds the map weakly. The map owns the pin, the pin its connection and that the
    // terminal, so a strong pointer here would close a cycle and keep them all alive. The pin is
    // looked up by ID on each call, so a notification for a removed pin does nothing.
    std::weak_ptr<navigator::Map> wm = map_;
    std::string id = id_;
    t->SetChangeNotifyFuncOnce([wm, id] {
      auto m = wm.lock();
      if (!m) return;
      auto [p, ok] = m->GetPin(id);
      if (ok) p->NotifyTerminalChange();
    });
  }
  markChanged();
}

// REQUIRES: the pin lock. It is not recursive, so code that holds it must use this and not
// HasActiveTerminal.
bool Pin::hasActiveTerminalLocked() const {
  return Connection && Connection->Terminal && !Connection->Terminal->Abandoning();
}

std::shared_ptr<ActiveTerminal> Pin::GetActiveTerminal() const {
  std::lock_guard l(mu_);
  if (!hasActiveTerminalLocked()) return nullptr;
  return Connection->Terminal;
}

bool Pin::HasActiveTerminal() const {
  std::lock_guard l(mu_);
  return hasActiveTerminalLocked();
}

void Pin::markChanged() {
  // The exchange returns the old value: only the step from unchanged to changed reports the ID,
  // and repeated changes before a push cost no map-wide lock.
  if (pushChanges_.exchange(true, std::memory_order_acq_rel)) return;
  if (auto m = map_.lock()) m->noteChanged(id_);
}

void Pin::NotifyTerminalChange() {
  markChanged();
  pushChange();
}

void Pin::pushChange() {
  if (!pushChanges_.load(std::memory_order_acquire)) return;
  auto m = map_.lock();
  if (!m) return;
  // One pending single push per pin: a burst of notifications makes one.
  if (pushPending_.exchange(true)) return;
  std::string id = id_;
  Error err = m->startWorker("push pin change", [m, id](const Context&) {
    std::shared_lock l(m->Mutex());
    auto it = m->all.find(id);
    if (it == m->all.end()) return;
    Pin& p = *it->second;
    // Cleared before the change flag is taken. In the other order, a change falling between the
    // two steps would find a push pending and start none, though this one had already passed it
    // by.
    p.pushPending_.store(false);
    // The flag is taken even when nobody listens. The map-wide push takes the same flag, so one
    // change is exported by one of the two, not by both.
    if (!p.takeChanged() || !pushesWanted()) return;
    pushToSubscribers(p.exportLocked());
  });
  // The change flag stays up after a failed start, so the next notification tries again.
  if (err) pushPending_.store(false);
}

// Must not be called with the map lock held, as that lock is not recursive; use exportLocked
// there. A pin whose map is gone is exported without it.
std::shared_ptr<PinExport> Pin::Export() const {
  auto m = map_.lock();
  if (!m) return exportLocked();
  std::shared_lock l(m->Mutex());
  return exportLocked();
}

std::shared_ptr<PinExport> Pin::exportLocked() const {
  auto e = std::make_shared<PinExport>();
  e->States = navigator::Export(State);
  std::shared_ptr<hub::Hub> h = Hub;
  std::shared_ptr<const hub::Announcement> info;
  if (h) {
    std::lock_guard hl(*h);
    e->ID = h->ID;
    e->Map = h->Map;
    e->FirstSeen = h->FirstSeen;
    // Only the pointer is fetched under the hub lock. The announcement is const and this pointer
    // keeps it alive, so its name can be read after the unlock.
    info = h->Info;
  } else {
    e->ID = id_;
  }
  if (info) e->Name = info->Name;
  e->EntityV4 = copyEntity(EntityV4.get());
  e->EntityV6 = copyEntity(EntityV6.get());
  e->VerifiedOwner = VerifiedOwner;
  e->HopDistance = HopDistance;
  e->ConnectedTo.emplace();
  for (const auto& [peerID, lane] : ConnectedTo) {
    (*e->ConnectedTo)[peerID] =
        LaneExport{peerID, lane.Capacity, static_cast<int64_t>(lane.Latency.count())};
  }
  {
    std::lock_guard l(mu_);
    // The home hub counts as an active session even when the pin has no connection of its own.
    e->SessionActive = hasActiveTerminalLocked() || Has(State, StateIsHomeHub);
    if (Connection && Connection->Route) e->Route = Connection->Route->HubIDs();
  }
  (void)e->SetKey(fmt::format("map:{}/{}", e->Map, e->ID));
  auto meta = std::make_shared<database::record::Meta>();
  meta->Created = e->FirstSeen.Unix();
  // Modified is the time of this export, not that of the pin's last change.
  meta->Modified = std::chrono::duration_cast<std::chrono::seconds>(
                       hub::Now().time_since_epoch())
                       .count();
  e->SetMeta(meta);
  return e;
}

// Only lowers distances or adds reachability; it cannot mend distances after a lane is lost.
void Pin::markReachable(int hopDistance) {
  // Breadth first from this pin instead of recursion: a long chain of hubs
  // must not exhaust the stack, and distances come in rising order, so a
  // pin is improved at most once per call.
  // Most calls (every lane of an update) find nothing to improve: no queue.
  if (Has(State, StateReachable) && HopDistance <= hopDistance) return;
  std::deque<std::pair<Pin*, int>> work{{this, hopDistance}};
  while (!work.empty()) {
    auto [p, d] = work.front();
    work.pop_front();
    // Stops at pins that already have a way as short, which also ends cycles. With A, B and C all
    // linked and A marked 1, B and C get 2; the entries leading back to A or across between B and
    // C carry 3 and are dropped here.
    if (Has(p->State, StateReachable) && p->HopDistance <= d) continue;
    p->State |= StateReachable;
    p->HopDistance = d;
    p->markChanged();
    for (auto& [id, lane] : p->ConnectedTo) {
      if (lane.Pin) work.emplace_back(lane.Pin, d + 1);
    }
  }
}

void Pin::setAnnouncedLanes(std::shared_ptr<const hub::Status> status) {
  // These pointers lead into the old status, so they go before announced_ lets go of it.
  announcedByID_.clear();
  if (status) {
    announcedByID_.reserve(status->Lanes.size());
    for (const auto& l : status->Lanes) {
      if (l) announcedByID_.push_back(l.get());
    }
    // A stable sort keeps lanes to the same peer in announced order. Lanes B (10), A (5), B (20)
    // become A (5), B (10), B (20), and the search for B in announcedLaneTo lands on the one with
    // 10.
    std::stable_sort(announcedByID_.begin(), announcedByID_.end(),
                     [](const hub::Lane* a, const hub::Lane* b) { return a->ID < b->ID; });
  }
  // Holding the status keeps the lanes alive that announcedByID_ points to. The move comes last
  // because the code above still reads status.
  announced_ = std::move(status);
}

const hub::Lane* Pin::announcedLaneTo(std::string_view peerID) const {
  auto it = std::lower_bound(announcedByID_.begin(), announcedByID_.end(), peerID,
                             [](const hub::Lane* l, std::string_view id) { return l->ID < id; });
  if (it == announcedByID_.end() || (*it)->ID != peerID) return nullptr;
  return *it;
}

// Map.

std::shared_ptr<Map> Map::New(std::string name, bool measuringEnabled) {
  // The constructor is private, which rules out make_shared. Every map has to be owned by a
  // shared_ptr, since startWorker calls shared_from_this.
  return std::shared_ptr<Map>(new Map(std::move(name), measuringEnabled));
}

Map::Map(std::string name, bool measuringEnabled)
    : Name(std::move(name)), measuringEnabled(measuringEnabled) {}

Map::~Map() {
  // Lanes point at pins by plain pointers: cut them before the pins go.
  for (auto& [id, p] : all) p->ConnectedTo.clear();
}

std::pair<PinPtr, bool> Map::GetPin(std::string_view hubID) const {
  std::shared_lock l(mu_);
  auto it = all.find(hubID);
  if (it == all.end()) return {nullptr, false};
  return {it->second, true};
}

std::shared_ptr<hub::Hub> Map::PinHub(std::string_view hubID) const {
  std::shared_lock l(mu_);
  auto it = all.find(hubID);
  if (it == all.end()) return nullptr;
  return it->second->Hub;
}

std::pair<PinPtr, std::shared_ptr<ActiveTerminal>> Map::GetHome() const {
  std::shared_lock l(mu_);
  return {home, homeTerminal};
}

// An unknown hub returns false and leaves the present home as it was.
bool Map::SetHome(std::string_view hubID, std::shared_ptr<ActiveTerminal> terminal) {
  {
    std::unique_lock l(mu_);
    auto it = all.find(hubID);
    if (it == all.end()) return false;
    // Clears the flag on every pin that has it instead of trusting the old home pointer, so that
    // at most one pin carries it afterwards.
    for (auto& [id, p] : all) {
      if (Has(p->State, StateIsHomeHub)) {
        p->State &= ~StateIsHomeHub;
        p->markChanged();
      }
    }
    home = it->second;
    homeTerminal = std::move(terminal);
    home->State |= StateIsHomeHub;
    home->markChanged();
    // Distances count from the home hub, so this follows the change of home. A failure is only
    // logged: the new home stays set and the result is still true.
    if (Error err = recalculateReachableHubs()) {
      log::Warningf("wyr/navigator: failed to recalculate reachable hubs: {}", err.Message());
    }
  }
  PushPinChanges();
  return true;
}

std::vector<PinPtr> Map::pinList(bool lockMap) const {
  // With lockMap false the caller must already hold the map lock. The returned pointers keep the
  // pins alive after the lock is gone, even if the map drops them.
  std::shared_lock l(mu_, std::defer_lock);
  if (lockMap) l.lock();
  std::vector<PinPtr> out;
  out.reserve(all.size());
  for (const auto& [id, p] : all) out.push_back(p);
  return out;
}

std::vector<PinPtr> Map::sortedPins(bool lockMap) const {
  // The table is ordered by hub ID already.
  return pinList(lockMap);
}

bool Map::isEmpty() const {
  // The home pin itself does not count: one pin that is the home hub is an empty map, one pin
  // without a home is not.
  if (home) return all.size() < 2;
  return all.empty();
}

void Map::PushPinChanges() {
  // One pending push at a time: it takes every change made before it runs.
  if (pushPending_.exchange(true)) return;
  // The worker holds a strong pointer, so the map cannot go away before the push has run.
  auto self = shared_from_this();
  if (startWorker("push pin changes", [self](const Context&) { self->pushPinChangesWorker(); })) {
    pushPending_.store(false);  // the next change tries again
  }
}

void Map::noteChanged(const std::string& hubID) {
  std::lock_guard l(changedMu_);
  changed_.insert(hubID);
}

void Map::pushPinChangesWorker() {
  // Cleared before the IDs are collected, so a change that comes after the swap can start a push
  // of its own instead of relying on this one.
  pushPending_.store(false);
  std::set<std::string> ids;
  {
    std::lock_guard l(changedMu_);
    // The swap empties the set and lets go of changedMu_ before the map lock is taken. Pins are
    // marked changed under the map lock, which then takes changedMu_; holding the two in the
    // reverse order here could deadlock.
    ids.swap(changed_);
  }
  // An export nobody receives is not built; the flags are taken all the
  // same, as every change was pushed when it happened.
  const bool wanted = pushesWanted();
  std::shared_lock l(mu_);
  for (const auto& id : ids) {
    auto it = all.find(id);
    if (it == all.end()) continue;  // removed: its deletion was pushed
    // The flag may be down already when a single push of this pin came first. It is taken before
    // wanted is looked at, so that the next change is noted again.
    if (!it->second->takeChanged() || !wanted) continue;
    pushToSubscribers(it->second->exportLocked());
  }
}

void Map::Close() { removeMapFromAPIIf(Name, this); }

Options Map::DefaultOptions() const {
  std::unique_lock l(mu_);
  return navigator::DefaultOptions();
}

std::vector<std::shared_ptr<Region>> Map::Regions() const {
  std::shared_lock l(mu_);
  return regions;
}

void Map::SetMeasureHubFunc(MeasureHubFunc fn) {
  std::lock_guard l(cfgMu_);
  measureHub_ = std::move(fn);
}

namespace {
std::mutex defaultMeasureMu;
MeasureHubFunc& defaultMeasureHub() {
  // Never destroyed, so that workers running at process exit can still read it.
  static auto* f = new MeasureHubFunc();
  return *f;
}
}  // namespace

void SetDefaultMeasureHubFunc(MeasureHubFunc fn) {
  std::lock_guard l(defaultMeasureMu);
  defaultMeasureHub() = std::move(fn);
}

// The map's own function goes before the process-wide default. The caller gets a copy and can run
// a long measurement without holding either lock; the copy is empty when neither was set.
MeasureHubFunc Map::measureHubFunc() const {
  {
    std::lock_guard l(cfgMu_);
    if (measureHub_) return measureHub_;
  }
  std::lock_guard l(defaultMeasureMu);
  return defaultMeasureHub();
}

// Null brings back the default source.
void Map::SetLocationSource(std::shared_ptr<LocationSource> src) {
  std::lock_guard l(cfgMu_);
  locations_ = std::move(src);
}

std::shared_ptr<LocationSource> Map::locationSource() const {
  std::lock_guard l(cfgMu_);
  if (!locations_) {
    // One default source shared by all maps and never destroyed.
    static auto* def = new std::shared_ptr<LocationSource>(std::make_shared<LocationSource>());
    return *def;
  }
  return locations_;
}

Error Map::startWorker(std::string name, std::function<void(const Context&)> fn) {
  foundation::modules::Module* mod;
  {
    std::lock_guard l(S().mu);
    mod = S().module;
  }
  {
    std::lock_guard l(workersMu_);
    // Counted before the start, so that a WaitForWorkers called right after this method cannot
    // miss the worker.
    ++workers_;
  }
  auto self = shared_from_this();
  auto body = [self, fn = std::move(fn)](const Context& ctx) -> Error {
    // Counts down in a destructor, so that the count is right even when fn throws. The body's self
    // pointer keeps the map, and with it the mutex, valid until then.
    struct done {
      Map* m;
      ~done() {
        std::lock_guard l(m->workersMu_);
        if (--m->workers_ == 0) m->workersCv_.notify_all();
      }
    } d{self.get()};
    fn(ctx);
    return {};
  };
  Error err;
  if (mod) {
    err = mod->TryStartWorker(name, body);
  } else {
    err = foundation::concurrency::TrySpawn([body] { (void)body(Context::Background()); });
  }
  if (err) {
    log::Warningf("wyr/navigator: failed to start worker {}: {}", name, err.Message());
    std::lock_guard l(workersMu_);
    // The body did not run, so its destructor cannot count down; it is done here or WaitForWorkers
    // would wait forever.
    if (--workers_ == 0) workersCv_.notify_all();
  }
  return err;
}

// Must not be called from one of the map's own workers, which would wait for itself, nor with the
// map lock held, which workers may need to finish. Workers that start others extend the wait.
void Map::WaitForWorkers() {
  std::unique_lock l(workersMu_);
  workersCv_.wait(l, [&] { return workers_ == 0; });
}

// The database "map".

namespace {

// key within the database -> (map name, hub ID, valid); a key of one part
// has no hub ID, one of more than two parts is invalid.
struct splitKey {
  std::string mapName, hubID;
  bool hasHubID = false;
  bool valid = true;
};

// "main" gives a map name alone, "main/x" a map name and hub ID x, and "main/" an empty hub ID
// that still counts as given. "main/x/y" is invalid.
splitKey split(std::string_view key) {
  splitKey k;
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) {
    k.mapName = std::string(key);
    return k;
  }
  k.mapName = std::string(key.substr(0, slash));
  std::string_view rest = key.substr(slash + 1);
  if (rest.find('/') != std::string_view::npos) {
    k.valid = false;
    return k;
  }
  k.hubID = std::string(rest);
  k.hasHubID = true;
  return k;
}

// Stores nothing itself: each read builds its records from the pins as they are at that moment.
class StorageInterface final : public database::storage::InjectBase {
 public:
  Result<database::RecordPtr> Get(std::string_view key) override {
    auto k = split(key);
    if (!k.valid || !k.hasHubID) return errors::Unexpected(database::storage::ErrNotFound());
    auto m = GetMapByName(k.mapName);
    if (!m) return errors::Unexpected(database::storage::ErrNotFound());
    // GetPin has released the map lock when it returns, so Export can take it again.
    auto [pin, ok] = m->GetPin(k.hubID);
    if (!ok) return errors::Unexpected(database::storage::ErrNotFound());
    return database::RecordPtr(pin->Export());
  }

  Result<database::storage::IteratorPtr> Query(database::query::Query& q, bool local,
                                               bool internal) override {
    // The prefix picks the map only. A hub part does not narrow the walk below; each pin's export
    // is built and put to the query.
    auto k = split(q.DatabaseKeyPrefix());
    if (!k.valid) return errors::Unexpected(database::storage::ErrNotFound());
    auto m = GetMapByName(k.mapName);
    if (!m) return errors::Unexpected(database::storage::ErrNotFound());
    auto it = database::iterator::New();
    // The worker outlives this call, so it gets its own copy of the query and not a reference to
    // the caller's.
    auto qc = std::make_shared<database::query::Query>(q);
    Error err = m->startWorker("map query", [m, it, qc](const Context&) {
      // Walks a snapshot of the pins, and each Export takes the lock just for itself. A reader
      // slow to take its records therefore does not hold up updates of the map.
      for (const auto& pin : m->sortedPins(true)) {
        auto e = pin->Export();
        e->Lock();
        bool match = qc->Matches(*e);
        e->Unlock();
        if (!match) continue;
        if (!it->Send(e)) break;  // cancelled by the reader
      }
      // Reached after a full walk and after a cancelled one.
      it->Finish(Error{});
    });
    if (err) return errors::Unexpected(errors::Wrap(err, "cannot start query"));
    return it;
  }
};

}  // namespace

Error RegisterMapDatabase() {
  {
    std::lock_guard l(S().mu);
    // The flag alone is not enough: without a controller the registration runs again.
    if (S().dbRegistered && database::getController("map")) return {};
  }
  auto db = std::make_shared<database::Database>();
  db->Name = "map";
  db->Description = "WYR Network Maps";
  db->StorageType = database::kStorageTypeInjected;
  if (auto r = database::Register(db); !r) return r.error();
  if (auto r = database::InjectDatabase("map", std::make_shared<StorageInterface>()); !r) {
    return r.error();
  }
  // Set last, when the storage is in place, because pushesWanted starts to let exports through
  // from here on. An error above leaves it unset and a later call can retry.
  std::lock_guard l(S().mu);
  S().dbRegistered = true;
  return {};
}

}  // namespace privnet::navigator
