// Keeping the map in step with the hub store.
#include <algorithm>
#include <cctype>
#include <climits>
#include <deque>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "foundation/database/database.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/log/log.hpp"
#include "foundation/utils/quote.hpp"
#include "privnet/hub/transport.hpp"
#include "privnet/navigator/map.hpp"
#include "privnet/navigator/region.hpp"

namespace privnet::navigator {

namespace database = foundation::database;
namespace errors = foundation::errors;
namespace log = foundation::log;

float loadCost(int64_t load) {
  if (load < 80) return 100;
  if (load < 95) return 500;
  if (load < 100) return 1000;
  return 10000;
}

namespace {

// Feeds hub record changes to the map's updater worker. It runs on the
// writer's thread under the record's lock, so it never waits for the map.
class UpdateHook final : public database::HookBase {
 public:
  explicit UpdateHook(std::weak_ptr<Map> m) : m_(std::move(m)) {}
  bool UsesPrePut() override { return true; }
  Result<database::RecordPtr> PrePut(database::RecordPtr r) override {
    auto m = m_.lock();
    if (!m || !r) return r;
    auto meta = r->GetMeta();
    bool deleted = meta && meta->IsDeleted();
    m->enqueueUpdate(r, deleted, r->DatabaseKey());
    return r;
  }

 private:
  std::weak_ptr<Map> m_;
};

// The last slash-separated element, trailing slashes ignored.
std::string lastKeyElement(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool hasActiveKey(const hub::Status& st, int64_t nowUnix) {
  for (const auto& [id, k] : st.Keys) {
    if (k && k->Expires > nowUnix) return true;
  }
  return false;
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(hub::Now().time_since_epoch()).count();
}

// The limits a hub record read from the store is held to, so that a record
// written or stored with more than a message may carry never reaches the map.
Error checkFormat(hub::Hub& h) {
  std::lock_guard g(h);
  return hub::CheckHubFormat(h);
}

bool reachable(const Pin& p) { return Has(p.State, StateReachable); }

// Sets a pin's reachability (0: out of reach) and marks it changed when that
// changes anything.
void setHopDistance(Pin& p, int d) {
  const bool reach = d > 0;
  if (reachable(p) == reach && p.HopDistance == d) return;
  if (reach) {
    p.State |= StateReachable;
  } else {
    p.State &= ~StateReachable;
  }
  p.HopDistance = d;
  p.markChanged();
}

// The updated hub counts as the older one: first seen earlier, or at the
// same time with the lower hub ID, so that of two hubs exactly one is
// superseded.
bool olderOrSame(const hub::Time& updFirstSeen, const std::string& updID,
                 const hub::Time& otherFirstSeen, const std::string& otherID) {
  if (updFirstSeen != otherFirstSeen) return updFirstSeen < otherFirstSeen;
  return updID < otherID;
}

}  // namespace

// Hook and queue.

Error Map::RegisterHubUpdateHook() {
  std::lock_guard l(hookMu_);
  auto q = std::make_shared<database::query::Query>(
      database::query::New(hub::MakeHubDBKey(Name, "")));
  auto reg = database::RegisterHook(q, std::make_shared<UpdateHook>(weak_from_this()));
  if (!reg) return reg.error();
  hubUpdateHook_ = *reg;
  return {};
}

void Map::CancelHubUpdateHook() {
  std::lock_guard l(hookMu_);
  if (!hubUpdateHook_) return;
  if (Error err = hubUpdateHook_->Cancel()) {
    log::Warningf("wyr/navigator: failed to cancel update hook for map {}: {}", Name,
                  err.Message());
  }
  hubUpdateHook_.reset();
}

void Map::enqueueUpdate(database::RecordPtr r, bool deleted, std::string key) {
  bool start = false;
  {
    std::lock_guard l(updMu_);
    // Only the latest change of a record counts: the queue holds at most one
    // entry per hub, however fast a peer makes us write.
    auto [it, inserted] = updPending_.try_emplace(key);
    if (inserted) updOrder_.push_back(key);
    it->second = pendingChange{std::move(r), deleted};
    if (!updRunning_) {
      updRunning_ = true;
      start = true;
    }
  }
  if (!start) return;
  auto self = shared_from_this();
  if (startWorker("update map", [self](const Context&) { self->updaterWorker(); })) {
    // Left queued: the next change tries again.
    std::lock_guard l(updMu_);
    updRunning_ = false;
    updCv_.notify_all();
  }
}

void Map::updaterWorker() {
  for (;;) {
    std::string key;
    pendingChange ch;
    {
      std::lock_guard l(updMu_);
      if (updOrder_.empty()) {
        updRunning_ = false;
        updBusy_ = false;
        updCv_.notify_all();
        return;
      }
      key = std::move(updOrder_.front());
      updOrder_.pop_front();
      auto it = updPending_.find(key);
      ch = std::move(it->second);
      updPending_.erase(it);
      updBusy_ = true;
    }
    if (ch.deleted) {
      RemoveHub(lastKeyElement(key));
      continue;
    }
    auto h = hub::EnsureHub(ch.record);
    if (!h) {
      log::Debugf("wyr/navigator: record {} is not a hub", key);
      continue;
    }
    if (Error err = checkFormat(**h)) {
      log::Warningf("wyr/navigator: refusing hub record {}: {}", key, err.Message());
      continue;
    }
    updateHub(*h, true, true);
  }
}

void Map::WaitForUpdates() {
  std::unique_lock l(updMu_);
  updCv_.wait(l, [&] { return !updRunning_; });
}

// Initialization.

void Map::InitializeFromDatabase() {
  std::unique_lock l(mu_);
  database::Options opts;
  opts.Local = true;
  opts.Internal = true;
  auto client = database::NewInterface(opts);
  auto q = std::make_shared<database::query::Query>(
      database::query::New(hub::MakeHubDBKey(Name, "")));
  auto it = client->Query(q);
  if (!it) {
    log::Warningf("wyr/navigator: failed to start query for initialization feed of {} map: {}",
                  Name, it.error().Message());
    return;
  }
  log::Tracef("wyr/navigator: starting to initialize {} map from database", Name);
  int count = 0;
  for (;;) {
    auto rec = (*it)->Next.Receive();
    if (!rec.ok()) break;
    auto h = hub::EnsureHub(*rec.item);
    Error err = h ? checkFormat(**h) : h.error();
    if (err) {
      log::Warningf("wyr/navigator: could not parse hub {} while initializing {} map: {}",
                    foundation::utils::Quote((*rec.item)->Key()), Name, err.Message());
      continue;
    }
    updateHub(*h, false, true);
    ++count;
  }
  if (Error err = (*it)->Err()) {
    log::Warningf("wyr/navigator: failed to (fully) initialize {} map: {}", Name, err.Message());
  } else if (count > 0) {
    log::Infof("wyr/navigator: added {} hubs from database to {} map", count, Name);
  } else {
    log::Warningf("wyr/navigator: no hubs available for {} map - this is normal on first start",
                  Name);
  }
}

// Hub updates.

void Map::UpdateHub(const std::shared_ptr<hub::Hub>& h) { updateHub(h, true, true); }

void Map::updateHub(const std::shared_ptr<hub::Hub>& h, bool lockMap, bool lockHub) {
  if (!h) return;
  std::unique_lock ml(mu_, std::defer_lock);
  if (lockMap) ml.lock();
  std::unique_lock<hub::Hub> hl(*h, std::defer_lock);
  if (lockHub) hl.lock();

  std::shared_ptr<const hub::Announcement> info = h->Info;
  std::shared_ptr<const hub::Status> status = h->Status;
  if (!info || !status) return;

  // 1. The pin.
  PinPtr pin;
  if (auto it = all.find(h->ID); it != all.end()) {
    pin = it->second;
  } else {
    pin = std::make_shared<Pin>(h->ID, weak_from_this());
    all.emplace(h->ID, pin);
  }
  pin->Hub = h;
  pin->firstSeen = h->FirstSeen;
  pin->setAnnouncedLanes(status);
  pin->markChanged();

  // 2. Location data.
  pin->updateLocationData(Context::Background(), info.get());
  indexAddresses(*pin);
  updateInfoOverrides(*pin);

  // 3. Own cost.
  pin->Cost = loadCost(status->Load);

  // 4. Measurements.
  if (measuringEnabled && !pin->measurements) {
    pin->measurements = h->GetMeasurementsWithLockedHub();
    if (auto& m = pin->measurements) {
      auto lat = m->GetLatency().first;
      auto cap = m->GetCapacity().first;
      m->SetCalculatedCost(CalculateLaneCost(lat, cap));
      auto src = locationSource();
      std::shared_ptr<firewall::intel::geoip::Location> own;
      if (home) own = home->LocationV4 ? home->LocationV4 : home->LocationV6;
      if (!own) own = src->InternetLocation();
      if (own) {
        if (pin->LocationV4) {
          m->SetGeoProximity(src->Proximity(*own, *pin->LocationV4));
        } else if (pin->LocationV6) {
          m->SetGeoProximity(src->Proximity(*own, *pin->LocationV6));
        }
      }
    }
  }

  // 5, 6. Validity and offline.
  if (h->InvalidInfo || h->InvalidStatus) {
    pin->State |= StateInvalid;
  } else {
    pin->State &= ~StateInvalid;
  }
  if (status->Version == "offline") {
    pin->State |= StateOffline;
  } else {
    pin->State &= ~StateOffline;
  }

  // 7. Intelligence.
  updateIntelStatuses(*pin);

  // 8. Superseded.
  updateStateSuperseded(*pin, *info, *h);

  // 9. Required information.
  pin->State &= ~StateHasRequiredInfo;
  if (!info->Name.empty() && !info->Group.empty() && !info->ContactAddress.empty() &&
      !info->ContactService.empty() && !info->Hosters.empty() && !info->Hosters.front().empty() &&
      !info->Datacenter.empty()) {
    pin->State |= StateHasRequiredInfo;
  }

  // 10. Active.
  pin->State &= ~StateActive;
  if (hasActiveKey(*status, nowUnix())) pin->State |= StateActive;

  // 11, 12. Lanes. The status is never changed once published, and the
  // peers' lanes back are those of their own last updates: the record's
  // lock is not needed for them.
  if (hl.owns_lock()) hl.unlock();
  updateLanes(*pin, *h, *status);

  // 13.
  PushPinChanges();
}

void Pin::updateLocationData(const Context& ctx, const hub::Announcement* info) {
  auto m = map_.lock();
  std::shared_ptr<LocationSource> src = m ? m->locationSource() : std::make_shared<LocationSource>();
  struct family {
    const hub::IP& ip;
    std::shared_ptr<firewall::intel::Entity>& entity;
    std::shared_ptr<firewall::intel::geoip::Location>& location;
  } families[] = {{info->IPv4, EntityV4, LocationV4}, {info->IPv6, EntityV6, LocationV6}};
  for (auto& f : families) {
    if (f.ip.Empty()) {
      f.entity = nullptr;
      f.location = nullptr;
      continue;
    }
    auto e = std::make_shared<firewall::intel::Entity>();
    e->Domain = lower(id_) + ".";
    e->SetIP(f.ip);
    f.entity = e;
    auto loc = src->Locate(ctx, *e);
    if (!loc) {
      // The location of a replaced entity would be wrong: drop it.
      f.location = nullptr;
      log::Warningf("wyr/navigator: failed to get location of {} of {}", f.ip.String(),
                    Hub ? Hub->StringWithoutLocking() : id_);
      return;
    }
    f.location = std::move(loc);
  }
}

void Map::indexAddresses(Pin& pin) {
  struct family {
    const std::shared_ptr<firewall::intel::Entity>& entity;
    hub::IP& indexed;
    std::map<hub::IP, std::map<std::string, Pin*, std::less<>>>& index;
  } families[] = {{pin.EntityV4, pin.indexedIPv4, pinsByIPv4_},
                  {pin.EntityV6, pin.indexedIPv6, pinsByIPv6_}};
  for (auto& f : families) {
    const hub::IP now = f.entity ? f.entity->IP : hub::IP{};
    if (now == f.indexed) continue;
    unindex(f.index, f.indexed, pin);
    if (!now.Empty()) f.index[now][pin.ID()] = &pin;
    f.indexed = now;
  }
}

void Map::unindexAddresses(Pin& pin) {
  unindex(pinsByIPv4_, pin.indexedIPv4, pin);
  unindex(pinsByIPv6_, pin.indexedIPv6, pin);
  pin.indexedIPv4 = hub::IP{};
  pin.indexedIPv6 = hub::IP{};
}

void Map::unindex(std::map<hub::IP, std::map<std::string, Pin*, std::less<>>>& index,
                  const hub::IP& ip, const Pin& pin) {
  if (ip.Empty()) return;
  auto it = index.find(ip);
  if (it == index.end()) return;
  it->second.erase(pin.ID());
  if (it->second.empty()) index.erase(it);
}

void Map::updateStateSuperseded(Pin& pin, const hub::Announcement& info, const hub::Hub& h) {
  pin.State &= ~StateSuperseded;
  // A hub that failed verification proves nothing about the address it
  // announces: it never supersedes another, so an impostor cannot push an
  // honest hub off the map by claiming its address.
  const bool invalid = Has(pin.State, StateInvalid);
  for (const hub::IP* ip : {&info.IPv4, &info.IPv6}) {
    if (ip->Empty()) continue;
    const bool v4 = ip == &info.IPv4;
    // The pins whose entity has this address, by hub ID.
    const auto& index = v4 ? pinsByIPv4_ : pinsByIPv6_;
    auto same = index.find(*ip);
    if (same == index.end()) continue;
    for (auto& [id, other] : same->second) {
      if (other == &pin || Has(other->State, StateInvalid)) continue;
      if (olderOrSame(h.FirstSeen, h.ID, other->firstSeen, other->ID())) {
        pin.State |= StateSuperseded;
        break;
      }
      if (invalid || Has(other->State, StateSuperseded)) continue;
      other->State |= StateSuperseded;
      other->markChanged();
    }
  }
}

void Map::updateLanes(Pin& pin, const hub::Hub& h, const hub::Status& status) {
  for (auto& [id, lane] : pin.ConnectedTo) lane.active = false;
  bool dropped = false;
  for (const auto& l : status.Lanes) {
    if (!l || l->ID == h.ID) continue;
    auto it = all.find(l->ID);
    if (it == all.end()) continue;
    dropped |= updateHubLane(pin, *l, *it->second);
  }
  std::vector<std::string> gone;
  for (const auto& [id, lane] : pin.ConnectedTo) {
    if (!lane.active) gone.push_back(id);
  }
  for (const auto& id : gone) {
    dropped = true;
    auto peer = all.find(id);
    if (peer != all.end()) {
      dropLane(pin, *peer->second);
    } else {
      pin.ConnectedTo.erase(id);
      pin.markChanged();
    }
  }
  // The distances were mended lane by lane; without a home hub there are
  // none to mend.
  if (dropped && !home) {
    log::Warningf("wyr/navigator: failed to recalculate reachable Hubs: {}",
                  ErrHomeHubUnset().Message());
  }
}

bool Map::updateHubLane(Pin& pin, const hub::Lane& lane, Pin& peer) {
  const hub::Lane* back = peer.announcedLaneTo(pin.ID());
  if (!back) {
    // Announced by one end only: not a lane of the map, on either side.
    return dropLane(pin, peer);
  }

  // A latency or capacity below zero cannot have been measured: it counts
  // as unmeasured, so the floors below apply. Otherwise two hubs announcing
  // negative latencies to each other would make a lane cheaper than nothing
  // and draw every route through them.
  auto measured = [](int64_t v) -> int64_t { return v < 0 ? 0 : v; };
  const int64_t ownLatency = measured(lane.Latency), backLatency = measured(back->Latency);
  const int64_t ownCapacity = measured(lane.Capacity), backCapacity = measured(back->Capacity);

  std::chrono::nanoseconds latency(std::max(ownLatency, backLatency));
  if ((ownLatency == 0 || backLatency == 0) && latency < minUnconfirmedLatency) {
    latency = minUnconfirmedLatency;
  }
  int64_t capacity = ownCapacity;
  if (capacity == 0 || (backCapacity > 0 && backCapacity < capacity)) {
    capacity = backCapacity;
  }
  if ((ownCapacity == 0 || backCapacity == 0) && capacity > maxUnconfirmedCapacity) {
    capacity = maxUnconfirmedCapacity;
  }
  float cost = CalculateLaneCost(latency, capacity);

  // The updated pin is marked changed anyway; the peer only when its side
  // of the lane is new or different.
  auto same = [&](const Lane& l, const Pin* to) {
    return l.Pin == to && l.Capacity == capacity && l.Latency == latency && l.Cost == cost;
  };
  Lane& mine = pin.ConnectedTo[peer.ID()];
  Lane& theirs = peer.ConnectedTo[pin.ID()];
  const bool peerChanged = !same(theirs, &pin);
  mine = Lane{&peer, capacity, latency, cost, true};
  theirs = Lane{&pin, capacity, latency, cost, true};
  if (peerChanged) peer.markChanged();

  if (Has(pin.State, StateReachable)) peer.markReachable(pin.HopDistance + 1);
  if (Has(peer.State, StateReachable)) pin.markReachable(peer.HopDistance + 1);
  return false;
}

bool Map::dropLane(Pin& a, Pin& b) {
  const bool hadAB = a.ConnectedTo.erase(b.ID()) > 0;
  const bool hadBA = b.ConnectedTo.erase(a.ID()) > 0;
  if (!hadAB && !hadBA) return false;
  a.markChanged();
  b.markChanged();
  // Only a lane between neighbouring distances can have carried the farther
  // end's distance.
  if (!home || !reachable(a) || !reachable(b)) return true;
  if (a.HopDistance + 1 == b.HopDistance) {
    repairReachability({&b});
  } else if (b.HopDistance + 1 == a.HopDistance) {
    repairReachability({&a});
  }
  return true;
}

void Map::repairReachability(const std::vector<Pin*>& seeds) {
  if (!home) return;
  // Distances only grow when lanes go. A pin keeps its distance while one
  // neighbour one hop closer to home keeps its own; the others lost theirs.
  // Decided level by level (nearest first), so that a pin's closer
  // neighbours are settled before the pin is.
  using item = std::pair<int, Pin*>;
  std::priority_queue<item, std::vector<item>, std::greater<>> byLevel;
  std::unordered_set<Pin*> queued;
  for (Pin* s : seeds) {
    if (s && s != home.get() && reachable(*s) && queued.insert(s).second) {
      byLevel.emplace(s->HopDistance, s);
    }
  }
  std::unordered_set<Pin*> lost;
  std::vector<Pin*> lostInOrder;
  while (!byLevel.empty()) {
    auto [d, p] = byLevel.top();
    byLevel.pop();
    bool held = false;
    for (const auto& [id, lane] : p->ConnectedTo) {
      const Pin* n = lane.Pin;
      if (n && reachable(*n) && n->HopDistance == d - 1 && !lost.count(lane.Pin)) {
        held = true;
        break;
      }
    }
    if (held) continue;
    lost.insert(p);
    lostInOrder.push_back(p);
    for (const auto& [id, lane] : p->ConnectedTo) {
      Pin* n = lane.Pin;
      if (n && n != home.get() && reachable(*n) && n->HopDistance == d + 1 &&
          queued.insert(n).second) {
        byLevel.emplace(d + 1, n);
      }
    }
  }
  if (lost.empty()) return;

  // New distances of the lost pins: from the neighbours that kept theirs,
  // then among the lost ones, shortest first.
  std::unordered_map<Pin*, int> dist;
  std::priority_queue<item, std::vector<item>, std::greater<>> next;
  for (Pin* p : lostInOrder) {
    int best = INT_MAX;
    for (const auto& [id, lane] : p->ConnectedTo) {
      const Pin* n = lane.Pin;
      if (n && reachable(*n) && !lost.count(lane.Pin)) best = std::min(best, n->HopDistance + 1);
    }
    if (best != INT_MAX) {
      dist[p] = best;
      next.emplace(best, p);
    }
  }
  while (!next.empty()) {
    auto [d, p] = next.top();
    next.pop();
    if (dist[p] < d) continue;
    for (const auto& [id, lane] : p->ConnectedTo) {
      Pin* n = lane.Pin;
      if (!n || !lost.count(n)) continue;
      auto [it, inserted] = dist.try_emplace(n, d + 1);
      if (!inserted) {
        if (it->second <= d + 1) continue;
        it->second = d + 1;
      }
      next.emplace(d + 1, n);
    }
  }
  for (Pin* p : lostInOrder) {
    auto it = dist.find(p);
    setHopDistance(*p, it == dist.end() ? 0 : it->second);
  }
}

Error Map::recalculateReachableHubs() {
  if (!home) return ErrHomeHubUnset();
  std::unordered_map<const Pin*, int> dist;
  dist.reserve(all.size());
  std::deque<Pin*> work{home.get()};
  dist.emplace(home.get(), 1);
  while (!work.empty()) {
    Pin* p = work.front();
    work.pop_front();
    const int d = dist[p];
    for (const auto& [id, lane] : p->ConnectedTo) {
      if (lane.Pin && dist.emplace(lane.Pin, d + 1).second) work.push_back(lane.Pin);
    }
  }
  for (auto& [id, p] : all) {
    auto it = dist.find(p.get());
    setHopDistance(*p, it == dist.end() ? 0 : it->second);
  }
  return {};
}

void Map::RemoveHub(std::string_view hubID) {
  {
    std::unique_lock l(mu_);
    auto it = all.find(hubID);
    if (it == all.end()) return;
    PinPtr pin = it->second;
    all.erase(it);
    unindexAddresses(*pin);
    // Lanes come in pairs, so the pin's own lanes name every lane to it.
    // The peers one hop farther from home may have reached home only
    // through it.
    std::vector<Pin*> seeds;
    const bool wasReachable = reachable(*pin);
    for (auto& [peerID, lane] : pin->ConnectedTo) {
      auto peer = all.find(peerID);
      if (peer == all.end()) continue;
      Pin& p = *peer->second;
      p.ConnectedTo.erase(pin->ID());
      p.markChanged();
      if (wasReachable && reachable(p) && p.HopDistance == pin->HopDistance + 1) {
        seeds.push_back(&p);
      }
    }
    if (auto r = pin->region.lock()) r->removePin(pin);
    pin->region.reset();
    if (pushesWanted()) {
      auto e = pin->exportLocked();
      if (auto meta = e->GetMeta()) meta->Delete();
      pushToSubscribers(e);
    }
    // The removed pin keeps no pointers into the map.
    pin->ConnectedTo.clear();

    if (home == pin) {
      // Without its home hub nothing is reachable any more.
      home = nullptr;
      homeTerminal = nullptr;
      for (auto& [id, p] : all) setHopDistance(*p, 0);
    } else {
      // Only what depended on the removed hub moves; the rest of the map
      // keeps its distances.
      repairReachability(seeds);
    }
  }
  PushPinChanges();
}

// Upkeep.

Error Map::updateStates(const Context& ctx) {
  (void)ctx;
  std::vector<std::string> toDelete;
  Error err;
  {
    std::unique_lock l(mu_);
    auto now = hub::Now();
    for (auto& [id, p] : all) {
      if (Has(p->State, StateFailing) && now > p->FailingUntil) {
        p->State &= ~StateFailing;
        p->markChanged();
      }
      if (intel && std::find(intel->DiscontinuedHubs.begin(), intel->DiscontinuedHubs.end(),
                             id) != intel->DiscontinuedHubs.end()) {
        toDelete.push_back(id);
        log::Infof("wyr/navigator: deleting discontinued {}", p->String());
        continue;
      }
      if (!Has(p->State, StateActive) && p->Hub && p->Hub->ObsoleteAt(now)) {
        toDelete.push_back(id);
        log::Infof("wyr/navigator: deleting obsolete {}", p->String());
      }
    }
    int64_t nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    for (auto& [id, p] : all) {
      auto st = p->Hub ? p->Hub->GetStatus() : nullptr;
      PinState before = p->State;
      p->State &= ~StateActive;
      if (st && hasActiveKey(*st, nowSec)) p->State |= StateActive;
      if (p->State != before) p->markChanged();
    }
    err = recalculateReachableHubs();
  }
  if (!toDelete.empty()) {
    std::string mapName = Name;
    (void)startWorker("delete hubs", [mapName, toDelete](const Context&) {
      for (const auto& id : toDelete) {
        if (Error e = hub::RemoveHubAndMsgs(mapName, id)) {
          log::Warningf("wyr/navigator: failed to delete Hub {}: {}", id, e.Message());
        }
      }
    });
  }
  PushPinChanges();
  return err;
}

// Bootstrap hubs.

Error Map::AddBootstrapHubs(const std::vector<std::string>& transports) {
  std::unique_lock l(mu_);
  return addBootstrapHubs(transports);
}

Error Map::addBootstrapHubs(const std::vector<std::string>& transports) {
  Error last;
  bool added = false;
  for (const auto& t : transports) {
    size_t before = all.size();
    if (Error err = addBootstrapHub(t)) {
      log::Warningf("wyr/navigator: failed to add bootstrap hub {} to map {}: {}",
                    foundation::utils::Quote(t), Name, err.Message());
      last = err;
      continue;
    }
    if (all.size() > before) added = true;
  }
  if (added) return {};
  return last;
}

Error Map::addBootstrapHub(const std::string& transport) {
  auto h = hub::ParseBootstrapHub(transport, Name);
  if (!h) return errors::Wrap(h.error(), "invalid bootstrap hub");
  // Straight to the store: a lookup through the map would wait for the map
  // lock that this caller holds.
  auto stored = hub::GetHubByKey(hub::MakeHubDBKey(Name, (*h)->ID));
  if (stored) return {};
  if (!errors::Is(stored.error(), database::ErrNotFound())) return stored.error();
  updateHub(*h, false, false);
  log::Infof("wyr/navigator: added bootstrap {} to map {}", (*h)->StringWithoutLocking(), Name);
  return {};
}

}  // namespace privnet::navigator
