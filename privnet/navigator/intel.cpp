/*
 * Applies a new set of intelligence to the map: trust and advisory flags, corrected locations,
 * regions and, for an empty map, bootstrap hubs. UpdateIntel does it all under one write lock, so
 * readers see either the old state or the new one. The per-pin methods read the stored intel, so
 * it has to be set before they run.
 */
#include <algorithm>

#include "foundation/log/log.hpp"
#include "privnet/navigator/map.hpp"
#include "privnet/navigator/region.hpp"

namespace privnet::navigator {

namespace endpoints = firewall::profile::endpoints;
namespace errors = foundation::errors;
namespace log = foundation::log;

Error Map::UpdateIntel(std::shared_ptr<const hub::Intel> newIntel) {
  if (!newIntel || !newIntel->Parsed()) return errors::New("intel data is not parsed");
  Error result;
  {
    std::unique_lock l(mu_);
    intel = newIntel;
    for (auto& [id, p] : all) {
      updateIntelStatuses(*p);
      updateInfoOverrides(*p);
      p->markChanged();
    }
    updateRegions(intel->Regions);
    log::Infof("wyr/navigator: updated intel on map {}", Name);
    if (isEmpty()) result = addBootstrapHubs(intel->BootstrapHubs);
  }
  // The push worker takes the map lock for reading, so it is started after the write lock is
  // released.
  PushPinChanges();
  return result;
}

std::shared_ptr<const hub::Intel> Map::GetIntel() const {
  std::shared_lock l(mu_);
  return intel;
}

namespace {

// The list denies the pin's IPv4 entity or else its IPv6 entity.
bool denies(const endpoints::Endpoints& list, const Pin& pin) {
  if (list.empty()) return false;
  for (firewall::intel::Entity* e : {pin.EntityV4.get(), pin.EntityV6.get()}) {
    if (!e) continue;
    e->Lock();
    auto [res, reason] = list.Match(Context::Background(), *e);
    e->Unlock();
    // Only a denial decides; after another result the next entity is still tried.
    if (res == endpoints::EPResult::Denied) return true;
  }
  return false;
}

void checkStatusList(Pin& pin, PinState flag, bool onlyTrusted, const endpoints::Endpoints& list) {
  // With onlyTrusted, an untrusted pin is flagged without a look at the list; a trusted one is
  // still checked against it. StateTrusted must therefore be settled before this is called.
  if (onlyTrusted && !Has(pin.State, StateTrusted)) {
    pin.State |= flag;
    return;
  }
  if (denies(list, pin)) pin.State |= flag;
}

}  // namespace

// The four flags are cleared first, so that a hub dropped from the trusted or denied ones loses
// its flag on the next update.
void Map::updateIntelStatuses(Pin& pin) const {
  pin.State &= ~(StateTrusted | StateUsageDiscouraged | StateUsageAsHomeDiscouraged |
                 StateUsageAsDestinationDiscouraged);
  if (!intel) return;
  auto it = intel->Hubs.find(pin.ID());
  if (it != intel->Hubs.end() && it->second) {
    const hub::HubIntel& hi = *it->second;
    pin.VerifiedOwner = hi.VerifiedOwner;
    // A discontinued hub skips the advisory lists, since its state is replaced as a whole.
    if (hi.Discontinued) {
      // A home pin keeps its home flag: it still is the home hub until
      // another is set, and the selection must not pick it as home again.
      pin.State = StateOffline | (pin.State & StateIsHomeHub);
      return;
    }
    if (hi.Trusted) pin.State |= StateTrusted;
  }
  auto parsed = intel->Parsed();
  // Without parsed lists this empty one is used, so that only the trusted-only settings can still
  // flag the pin.
  static const endpoints::Endpoints none;
  checkStatusList(pin, StateUsageDiscouraged, intel->AdviseOnlyTrustedHubs,
                  parsed ? parsed->HubAdvisory : none);
  checkStatusList(pin, StateUsageAsHomeDiscouraged, intel->AdviseOnlyTrustedHomeHubs,
                  parsed ? parsed->HomeHubAdvisory : none);
  checkStatusList(pin, StateUsageAsDestinationDiscouraged, intel->AdviseOnlyTrustedDestinationHubs,
                  parsed ? parsed->DestinationHubAdvisory : none);
}

void Map::updateInfoOverrides(Pin& pin) const {
  if (!intel || intel->InfoOverrides.empty()) return;
  auto it = intel->Hubs.find(pin.ID());
  if (it == intel->Hubs.end() || !it->second || !it->second->Override) return;
  const hub::InfoOverride& o = *it->second->Override;
  // Writes each override to the location and to the entity's own copy of it, so that both agree.
  // An empty string, a zero ASN or absent coordinates keep the present value. Without a location
  // the entity is left alone too.
  auto apply = [&](firewall::intel::geoip::Location* loc, firewall::intel::Entity* e) {
    if (!loc) return;
    if (e) e->Lock();
    if (!o.ContinentCode.empty()) loc->Continent.Code = o.ContinentCode;
    if (!o.CountryCode.empty()) {
      loc->Country.ISOCode = o.CountryCode;
      if (e) e->Country = o.CountryCode;
    }
    if (o.Coordinates) {
      loc->Coordinates = *o.Coordinates;
      if (e) e->Coordinates = *o.Coordinates;
    }
    if (o.ASN != 0) {
      loc->AutonomousSystemNumber = o.ASN;
      if (e) e->ASN = o.ASN;
    }
    if (!o.ASOrg.empty()) {
      loc->AutonomousSystemOrganization = o.ASOrg;
      if (e) e->ASOrg = o.ASOrg;
    }
    if (e) e->Unlock();
  };
  apply(pin.LocationV4.get(), pin.EntityV4.get());
  apply(pin.LocationV6.get(), pin.EntityV6.get());
}

}  // namespace privnet::navigator

