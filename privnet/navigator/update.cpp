// Keeping the map in step with the hub store.
#include <algorithm>
#include <cctype>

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
    if (!h) {
      log::Warningf("wyr/navigator: could not parse hub {} while initializing {} map: {}",
                    foundation::utils::Quote((*rec.item)->Key()), Name, h.error().Message());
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

  // 11, 12. Lanes. The status is never changed once published, so the
  // record's lock is released first: the lane update takes each peer's
  // record lock, and two record locks are never held at once.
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
  for (const hub::IP* ip : {&info.IPv4, &info.IPv6}) {
    if (ip->Empty()) continue;
    const bool v4 = ip == &info.IPv4;
    // The pins whose entity has this address, by hub ID.
    const auto& index = v4 ? pinsByIPv4_ : pinsByIPv6_;
    auto same = index.find(*ip);
    if (same == index.end()) continue;
    for (auto& [id, other] : same->second) {
      if (other == &pin) continue;
      if (olderOrSame(h.FirstSeen, h.ID, other->firstSeen, other->ID())) {
        pin.State |= StateSuperseded;
        break;
      }
      other->State |= StateSuperseded;
      other->markChanged();
    }
  }
}

void Map::updateLanes(Pin& pin, const hub::Hub& h, const hub::Status& status) {
  for (auto& [id, lane] : pin.ConnectedTo) lane.active = false;
  bool removed = false;
  for (const auto& l : status.Lanes) {
    if (!l || l->ID == h.ID) continue;
    auto it = all.find(l->ID);
    if (it == all.end()) continue;
    bool had = pin.ConnectedTo.count(l->ID) > 0;
    updateHubLane(pin, *l, *it->second);
    if (had && pin.ConnectedTo.count(l->ID) == 0) removed = true;
  }
  for (auto it = pin.ConnectedTo.begin(); it != pin.ConnectedTo.end();) {
    if (it->second.active) {
      ++it;
      continue;
    }
    if (auto peer = all.find(it->first); peer != all.end()) {
      peer->second->ConnectedTo.erase(pin.ID());
      peer->second->markChanged();
    }
    it = pin.ConnectedTo.erase(it);
    pin.markChanged();
    removed = true;
  }
  if (removed) {
    if (Error err = recalculateReachableHubs()) {
      log::Warningf("wyr/navigator: failed to recalculate reachable Hubs: {}", err.Message());
    }
  }
}

void Map::updateHubLane(Pin& pin, const hub::Lane& lane, Pin& peer) {
  std::shared_ptr<hub::Hub> peerHub = peer.Hub;
  std::shared_ptr<const hub::Lane> back;
  if (peerHub) {
    std::lock_guard pl(*peerHub);
    if (peerHub->Status) {
      for (const auto& l : peerHub->Status->Lanes) {
        if (l && l->ID == pin.ID()) {
          back = l;
          break;
        }
      }
    }
  }
  if (!back) {
    // Announced by one end only: not a lane of the map.
    pin.ConnectedTo.erase(peer.ID());
    return;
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

  pin.ConnectedTo[peer.ID()] = Lane{&peer, capacity, latency, cost, true};
  peer.ConnectedTo[pin.ID()] = Lane{&pin, capacity, latency, cost, true};
  peer.markChanged();

  if (Has(pin.State, StateReachable)) peer.markReachable(pin.HopDistance + 1);
  if (Has(peer.State, StateReachable)) pin.markReachable(peer.HopDistance + 1);
}

Error Map::recalculateReachableHubs() {
  if (!home) return ErrHomeHubUnset();
  for (auto& [id, p] : all) {
    p->State &= ~StateReachable;
    p->HopDistance = 0;
    p->markChanged();
  }
  home->markReachable(1);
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
    for (auto& [peerID, lane] : pin->ConnectedTo) {
      if (auto peer = all.find(peerID); peer != all.end()) {
        peer->second->ConnectedTo.erase(pin->ID());
        peer->second->markChanged();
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
      for (auto& [id, p] : all) {
        p->State &= ~StateReachable;
        p->HopDistance = 0;
        p->markChanged();
      }
    } else {
      (void)recalculateReachableHubs();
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
