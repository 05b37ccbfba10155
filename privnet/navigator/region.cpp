/*
 * Sorts the map's pins into regions by member policy and derives each region's lane and hop
 * targets from its config and member count. Map::updateRegions rebuilds the whole set: it drops
 * the old regions, makes one per usable config, then places the pins through updatePinRegion and
 * Region::addPin. Joining or leaving a region changes the member count, so addPin and removePin
 * both end by recomputing the targets.
 */
#include "privnet/navigator/region.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/log/log.hpp"
#include "privnet/navigator/map.hpp"

namespace privnet::navigator {

namespace endpoints = firewall::profile::endpoints;
namespace log = foundation::log;

void Region::addPin(const std::shared_ptr<Pin>& pin) {
  for (const auto& p : pins) {
    if (p->ID() == pin->ID()) return;
  }
  // A pin sits in one region at a time, so it leaves its old region before it joins this one.
  if (auto cur = pin->region.lock()) {
    if (cur->ID == ID) return;
    cur->removePin(pin);
  }
  pins.push_back(pin);
  pin->region = weak_from_this();
  recalculateProperties();
}

void Region::removePin(const std::shared_ptr<Pin>& pin) {
  auto it = std::find_if(pins.begin(), pins.end(),
                         [&](const std::shared_ptr<Pin>& p) { return p->ID() == pin->ID(); });
  if (it == pins.end()) return;
  pins.erase(it);
  recalculateProperties();
}

namespace {

// Lanes wanted: the configured minimum, raised to the per-hub share when one
// is set; below 1, the fallback share.
int minLanes(int64_t configured, double perHub, double n, double fallbackShare) {
  // With 10 hubs, a configured 2 and 0.5 per hub give max(2, 5) = 5; with neither set, 5 hubs and
  // a fallback of 0.5 give ceil(2.5) = 3.
  int64_t v = configured;
  if (perHub != 0) v = std::max<int64_t>(v, static_cast<int64_t>(std::ceil(perHub * n)));
  if (v < 1) v = static_cast<int64_t>(std::ceil(n * fallbackShare));
  return static_cast<int>(v);
}

}  // namespace

void Region::recalculateProperties() {
  // Counting an empty region as one hub keeps both fallback shares at 1 lane, the ceiling of 0.5
  // and of 0.3, rather than 0.
  double n = static_cast<double>(std::max<size_t>(pins.size(), 1));
  const hub::RegionConfig c = config ? *config : hub::RegionConfig{};
  regionalMinLanes = minLanes(c.RegionalMinLanes, c.RegionalMinLanesPerHub, n, 0.5);
  regionalMaxLanesOnHub =
      c.RegionalMaxLanesOnHub < 1 ? defaultRegionalMaxLanesOnHub
                                  : static_cast<int>(c.RegionalMaxLanesOnHub);
  satelliteMinLanes = minLanes(c.SatelliteMinLanes, c.SatelliteMinLanesPerHub, n, 0.3);
  internalMinLanesOnHub = c.InternalMinLanesOnHub < 1
                              ? defaultInternalMinLanesOnHub
                              : static_cast<int>(c.InternalMinLanesOnHub);
  internalMaxHops =
      c.InternalMaxHops < 1 ? defaultInternalMaxHops : static_cast<int>(c.InternalMaxHops);
  if (internalMaxHops < 2) internalMaxHops = 2;
}

void Map::updateRegions(const std::vector<std::shared_ptr<hub::RegionConfig>>& configs) {
  regions.clear();
  // Otherwise addPin could find an old region that is still held elsewhere and, on an equal ID,
  // return without adding the pin.
  for (auto& [id, p] : all) p->region.reset();
  for (const auto& cfg : configs) {
    if (!cfg) continue;
    if (cfg->ID.empty()) {
      log::Errorf("wyr/navigator: region is missing ID");
      continue;
    }
    if (cfg->MemberPolicy.empty()) {
      log::Errorf("wyr/navigator: member policy of region {} is missing", cfg->ID);
      continue;
    }
    auto [policy, err] = endpoints::ParseEndpoints(cfg->MemberPolicy);
    if (err) {
      log::Errorf("wyr/navigator: failed to parse member policy of region {}: {}", cfg->ID,
                  err.Message());
      continue;
    }
    auto r = std::make_shared<Region>(cfg->ID, cfg->Name, cfg, std::move(policy));
    r->recalculateProperties();
    regions.push_back(std::move(r));
  }
  for (auto& [id, p] : all) updatePinRegion(p);
}

// The first region in config order that permits either address wins, so the order of the configs
// settles overlaps.
void Map::updatePinRegion(const PinPtr& pin) {
  for (const auto& r : regions) {
    bool permitted = false;
    for (firewall::intel::Entity* e : {pin->EntityV4.get(), pin->EntityV6.get()}) {
      if (!e) continue;
      e->Lock();
      auto [res, reason] = r->memberPolicy.Match(Context::Background(), *e);
      e->Unlock();
      if (res == endpoints::EPResult::Permitted) {
        permitted = true;
        break;
      }
    }
    if (permitted) {
      r->addPin(pin);
      return;
    }
  }
}

}  // namespace privnet::navigator
