/*
 * Works out where on the Internet the device may be, as a ranked list of candidates.
 * GetInternetLocation drives it: assigned global addresses go through addIP, which looks them up
 * and hands those with a known country to AddLocation; a traceroute runs when no IPv4 address
 * could be located, and time-zone guesses fill the gaps. AddLocation keeps one entry per IP and
 * sorts by rankKey, so the Best methods can take the first match. The result is cached
 * process-wide and reused until the network-changed flag is set.
 */
#include "firewall/netenv/location.hpp"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <tuple>

#include "firewall/intel/geoip/geoip.hpp"
#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/location_internal.hpp"
#include "firewall/network/netutils/netutils.hpp"
#include "foundation/log/log.hpp"
#include "foundation/rng/rng.hpp"
#include "foundation/structs/structs.hpp"

namespace firewall::netenv {

namespace errors = foundation::errors;
namespace log = foundation::log;
namespace structs = foundation::structs;

int Accuracy(std::string_view source) {
  if (source == SourceInterface) return 6;
  if (source == SourcePeer) return 5;
  if (source == SourceUPNP) return 4;
  if (source == SourceTraceroute) return 3;
  if (source == SourceOther) return 2;
  if (source == SourceTimezone) return 1;
  return 0;
}

namespace {

// An entry without a location is compared as an empty one: no AS number, continent, country or
// coordinates, and radius 0. The shared instance is never deleted, so a reference to it stays
// valid.
const geoip::Location& locationOf(const DeviceLocation& d) {
  static const geoip::Location* empty = new geoip::Location();
  return d.Location ? *d.Location : *empty;
}

bool hasCoordinates(const geoip::Location& l) {
  return l.Coordinates.Latitude != 0 || l.Coordinates.Longitude != 0;
}

// The rules of IsMoreAccurateThan as a key; a greater key wins. Comparing
// keys lexicographically gives a strict weak order that agrees with the
// relation wherever the relation holds one way only.
auto rankKey(const DeviceLocation& d) {
  const geoip::Location& l = locationOf(d);
  // In each bool, true ranks above false. The radius is negated because smaller is better: 20
  // gives -20 and beats 500 with -500. The cast comes first so that the negation is signed
  // whatever the radius's own type.
  return std::make_tuple(d.SourceAccuracy, !d.IP.Empty(), l.AutonomousSystemNumber != 0,
                         !l.Continent.Code.empty(), !l.Country.ISOCode.empty(), hasCoordinates(l),
                         -static_cast<int>(l.Coordinates.AccuracyRadius));
}

}  // namespace

// A rule can only say yes; a rule that is lost falls through to the next. A traceroute entry with
// an IP therefore beats an interface entry without one by the IP rule, while the interface entry
// wins the other way by 6 > 3. Sorting must use locationBefore instead.
bool DeviceLocation::IsMoreAccurateThan(const DeviceLocation& other) const {
  const geoip::Location& a = locationOf(*this);
  const geoip::Location& b = locationOf(other);
  if (SourceAccuracy > other.SourceAccuracy) return true;
  if (!IP.Empty() && other.IP.Empty()) return true;
  if (a.AutonomousSystemNumber != 0 && b.AutonomousSystemNumber == 0) return true;
  if (!a.Continent.Code.empty() && b.Continent.Code.empty()) return true;
  if (!a.Country.ISOCode.empty() && b.Country.ISOCode.empty()) return true;
  if (hasCoordinates(a) && !hasCoordinates(b)) return true;
  // Reached when no rule above held. Equal radii give false, so of two like entries neither wins;
  // a missing location has radius 0 and wins here against 20.
  return a.Coordinates.AccuracyRadius < b.Coordinates.AccuracyRadius;
}

bool locationBefore(const DeviceLocation& a, const DeviceLocation& b) {
  return rankKey(a) > rankKey(b);
}

std::string DeviceLocation::String() const {
  if (!Location) return IP.Empty() ? std::string() : IP.String();
  // Time-zone entries have no IP, so the coordinates identify them, rounded to whole degrees:
  // longitude -74.6 prints as -75.
  if (Source == SourceTimezone) {
    return fmt::format("TZ({:.0f}/{:.0f})", Location->Coordinates.Latitude,
                       Location->Coordinates.Longitude);
  }
  return fmt::format("{} (AS{} in {})", IP.Empty() ? std::string() : IP.String(),
                     Location->AutonomousSystemNumber, Location->Country.ISOCode);
}

std::string String(const DeviceLocationPtr& l) { return l ? l->String() : "<none>"; }

std::shared_ptr<geoip::Location> LocationOrNil(const DeviceLocationPtr& l) {
  return l ? l->Location : nullptr;
}

structs::StructType<DeviceLocation> DeviceLocation::Describe() {
  using structs::Field;
  return structs::Struct<DeviceLocation>("netenv.DeviceLocation", Field("IP", &DeviceLocation::IP),
                                         Field("IPVersion", &DeviceLocation::IPVersion),
                                         Field("Location", &DeviceLocation::Location),
                                         Field("Source", &DeviceLocation::Source),
                                         Field("SourceAccuracy", &DeviceLocation::SourceAccuracy));
}

structs::StructType<DeviceLocations> DeviceLocations::Describe() {
  return structs::Struct<DeviceLocations>("netenv.DeviceLocations",
                                          structs::Field("All", &DeviceLocations::All));
}

DeviceLocationPtr DeviceLocations::Best() const { return All.empty() ? nullptr : All.front(); }

DeviceLocationPtr DeviceLocations::BestV4() const {
  for (const auto& l : All) {
    if (l->IPVersion == packet::IPVersion::IPv4) return l;
  }
  return nullptr;
}

DeviceLocationPtr DeviceLocations::BestV6() const {
  for (const auto& l : All) {
    if (l->IPVersion == packet::IPVersion::IPv6) return l;
  }
  return nullptr;
}

// Copies the pointers, not the entries: a caller may reorder or clear its own list, but a change
// to an entry would show in the cached list too.
std::shared_ptr<DeviceLocations> DeviceLocations::Copy() const {
  auto c = std::make_shared<DeviceLocations>();
  c->All = All;
  return c;
}

void DeviceLocations::AddLocation(DeviceLocationPtr dl) {
  if (!dl) return;
  bool sameIP = false;
  bool placed = false;
  for (auto& e : All) {
    // Two empty IPs compare equal, so time-zone entries compete for one place: a second one, even
    // for the other IP version, beats nothing and is dropped.
    if (e->IP != dl->IP) continue;
    sameIP = true;
    if (dl->IsMoreAccurateThan(*e)) {
      e = dl;
      placed = true;
      break;
    }
  }
  if (!placed) {
    if (sameIP) return;
    All.push_back(std::move(dl));
  }
  // Stable, so entries of equal rank keep their earlier order.
  std::stable_sort(All.begin(), All.end(),
                   [](const DeviceLocationPtr& a, const DeviceLocationPtr& b) {
                     return locationBefore(*a, *b);
                   });
}

// Hooks and process-wide state.

namespace {

// Lock order: gettingMu before listMu. gettingMu is held through a whole computation, lookups and
// traceroute included; listMu only while cached is read or replaced. The hooks have their own
// mutex because lookups read them while gettingMu is held.
struct LocationState {
  std::mutex hooksMu;
  LocationHooks hooks;  // guarded by hooksMu

  std::mutex gettingMu;  // gettingLocationsLock: one computation at a time
  std::mutex listMu;     // locationsLock
  std::shared_ptr<DeviceLocations> cached =
      std::make_shared<DeviceLocations>();                                // guarded by listMu
  foundation::utils::Flag changed = networkChangedBroadcast().NewFlag();  // guarded by gettingMu

  std::mutex testIPMu;
  netutils::IP testIP;  // guarded by testIPMu
};

LocationState& S() {
  static LocationState* s = new LocationState();
  return *s;
}

}  // namespace

// Returns a copy, so a hook runs without hooksMu held and stays alive even if a test replaces it
// meanwhile.
LocationHooks locationHooks() {
  auto& s = S();
  std::lock_guard l(s.hooksMu);
  return s.hooks;
}

LocationHooks setLocationHooksForTesting(LocationHooks h) {
  auto& s = S();
  std::lock_guard l(s.hooksMu);
  std::swap(s.hooks, h);
  return h;
}

void resetLocationCacheForTesting() {
  auto& s = S();
  // Waits for a running computation, which could otherwise store its old list after the reset.
  std::lock_guard g(s.gettingMu);
  s.changed = networkChangedBroadcast().NewFlag();
  std::lock_guard l(s.listMu);
  s.cached = std::make_shared<DeviceLocations>();
}

Error resolveLocationTestAddress() {
  auto ip = netutils::IP::Parse(kLocationTestingIPv4);
  if (!ip || !ip->Is4()) {
    return errors::Errorf("netenv: invalid location test address {}", kLocationTestingIPv4);
  }
  auto& s = S();
  std::lock_guard l(s.testIPMu);
  s.testIP = ip->To4();
  return {};
}

Result<netutils::IP> locationTestAddress() {
  auto& s = S();
  {
    // The lock ends with this block because resolveLocationTestAddress takes testIPMu itself and
    // std::mutex is not recursive.
    std::lock_guard l(s.testIPMu);
    if (!s.testIP.Empty()) return s.testIP;
  }
  if (Error err = resolveLocationTestAddress()) return errors::Unexpected(err);
  std::lock_guard l(s.testIPMu);
  return s.testIP;
}

Result<geoip::Location> GeoLookup::operator()(const netutils::IP& ip) {
  bool& missing = missing_[ip.Is4() ? 0 : 1];
  if (missing) return errors::Unexpected(geoip::ErrNotAvailable());
  auto lookup = locationHooks().geoLookup;
  auto loc = lookup ? lookup(ip) : geoip::GetLocation(ip);
  // Only a missing database is remembered; after another failure the next address still gets its
  // own lookup. With 50 addresses of each version and no database, two lookups are made and 98 are
  // refused at once.
  if (!loc && errors::Is(loc.error(), geoip::ErrNotAvailable())) missing = true;
  return loc;
}

std::pair<DeviceLocationPtr, bool> addIP(DeviceLocations& list, const netutils::IP& ip,
                                         std::string_view source, GeoLookup& geo) {
  // Checked before the lookup, which may wait for a database.
  if (netutils::GetIPScope(ip) != netutils::IPScope::Global) return {nullptr, false};
  auto dl = std::make_shared<DeviceLocation>();
  dl->IP = ip;
  dl->Source = std::string(source);
  dl->SourceAccuracy = Accuracy(source);
  dl->IPVersion = ip.Is4() ? packet::IPVersion::IPv4 : packet::IPVersion::IPv6;

  auto loc = geo(ip);
  if (!loc) {
    log::Warningf("netenv: failed to get geolocation data of {} (from {}): {}", ip.String(), source,
                  loc.error());
    return {nullptr, false};
  }
  if (loc->Country.ISOCode.empty()) return {nullptr, false};
  dl->Location = std::make_shared<geoip::Location>(std::move(*loc));
  // The returned true means that the address was located; AddLocation may still drop the entry if
  // the list holds a better one of the same IP.
  list.AddLocation(dl);
  return {dl, true};
}

std::pair<DeviceLocationPtr, bool> DeviceLocations::AddIP(const netutils::IP& ip,
                                                          std::string_view source) {
  GeoLookup geo;
  return addIP(*this, ip, source, geo);
}

DeviceLocationPtr timezoneLocation(packet::IPVersion v) {
  ::tzset();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  long offset = 0;
  // tm_gmtoff counts seconds east of UTC, daylight saving included. If the conversion fails, the
  // offset and thus the longitude stay 0.
  if (::localtime_r(&now, &local) != nullptr) offset = local.tm_gmtoff;
  auto loc = std::make_shared<geoip::Location>();
  loc->Coordinates.Latitude = 48.0;
  // 43200 seconds are 12 hours or 180 degrees: an offset of +2 h gives 7200 / 43200 * 180 = 30,
  // one of -5 h gives -75.
  loc->Coordinates.Longitude = static_cast<double>(offset) / 43200.0 * 180.0;
  loc->Coordinates.AccuracyRadius = 1000;

  auto dl = std::make_shared<DeviceLocation>();
  dl->IPVersion = v;
  dl->Source = std::string(SourceTimezone);
  dl->SourceAccuracy = Accuracy(SourceTimezone);
  dl->Location = std::move(loc);
  return dl;
}

std::pair<std::shared_ptr<DeviceLocations>, bool> GetInternetLocation() {
  auto& s = S();
  // Callers that arrive during a computation wait here and then get its cached result, unless the
  // network changed again.
  std::lock_guard g(s.gettingMu);
  if (!s.changed.IsSet()) {
    std::lock_guard l(s.listMu);
    return {s.cached->Copy(), true};
  }
  // Refreshed first, so a change during the computation is not missed.
  s.changed.Refresh();
  auto list = std::make_shared<DeviceLocations>();

  // Without a database the first address of each version waits for one,
  // the others do not.
  GeoLookup geo;
  bool v4Found = false;
  bool v6Found = false;
  if (auto addrs = GetAssignedGlobalAddresses(); !addrs) {
    log::Warningf("netenv: location: failed to get assigned global addresses: {}", addrs.error());
  } else {
    // The |= operator does not short-circuit, so addresses after the first located one are added
    // too.
    for (const auto& ip : addrs->IPv4) v4Found |= addIP(*list, ip, SourceInterface, geo).second;
    for (const auto& ip : addrs->IPv6) v6Found |= addIP(*list, ip, SourceInterface, geo).second;
  }

  if (!v4Found) {
    if (auto r = traceroute(*list, foundation::concurrency::Context::Background(), geo); !r) {
      log::Warningf("netenv: failed to get IPv4 device location from traceroute: {}", r.error());
      list->AddLocation(timezoneLocation(packet::IPVersion::IPv4));
    }
  }
  // Takes effect only if the list has no time-zone entry yet; after a failed traceroute the IPv4
  // one already holds that place.
  if (!v6Found && IPv6Enabled()) list->AddLocation(timezoneLocation(packet::IPVersion::IPv6));
  // Keeps Best() from returning null to callers, whatever the steps above found.
  if (list->All.empty()) list->AddLocation(timezoneLocation(packet::IPVersion::IPv4));

  std::lock_guard l(s.listMu);
  s.cached = list;
  return {list->Copy(), true};
}

}  // namespace firewall::netenv
