// Where the device is on the Internet: a list of candidate locations, most
// trustworthy first. Sources, by preference: the device's own public
// addresses ("interface"), the first public router on the way to a public
// address found by a short traceroute ("traceroute"), and the local time
// zone ("timezone"). Addresses are located with the geolocation database.
//
// The list is computed on first use and again only after the network
// changed; callers get copies that share the (never changed) entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firewall/intel/geoip/location.hpp"
#include "firewall/netenv/icmp.hpp"
#include "firewall/network/netutils/ip.hpp"
#include "firewall/network/packet/packet.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::structs {
template <class T>
struct StructType;
}

namespace firewall::netenv {

namespace geoip = firewall::intel::geoip;

// Where a location came from.
using DeviceLocationSource = std::string;
inline constexpr std::string_view SourceInterface = "interface";
inline constexpr std::string_view SourcePeer = "peer";
inline constexpr std::string_view SourceUPNP = "upnp";
inline constexpr std::string_view SourceTraceroute = "traceroute";
inline constexpr std::string_view SourceOther = "other";
inline constexpr std::string_view SourceTimezone = "timezone";

// The rank of a source: 6 for "interface" down to 1 for "timezone", 0 for
// anything unknown.
int Accuracy(std::string_view source);

struct DeviceLocation {
  netutils::IP IP;  // empty for "timezone"
  packet::IPVersion IPVersion = packet::IPVersion::IPv4;
  std::shared_ptr<geoip::Location> Location;
  DeviceLocationSource Source;
  int64_t SourceAccuracy = 0;

  // Whether this entry beats other by the first rule that holds: source
  // accuracy, having an IP, an AS number, a continent, a country,
  // coordinates, a smaller radius. Not an ordering: it may hold both ways.
  bool IsMoreAccurateThan(const DeviceLocation& other) const;
  // "TZ(lat/lon)" for the time zone, "ip (ASn in CC)" otherwise, the bare
  // IP without a location.
  std::string String() const;

  static foundation::structs::StructType<DeviceLocation> Describe();
};
using DeviceLocationPtr = std::shared_ptr<DeviceLocation>;

// "<none>" for no entry, else its String.
std::string String(const DeviceLocationPtr& l);
// The entry's location, or null for no entry.
std::shared_ptr<geoip::Location> LocationOrNil(const DeviceLocationPtr& l);

// A strict weak order derived from IsMoreAccurateThan's rules, used to
// sort lists: true when a goes before b.
bool locationBefore(const DeviceLocation& a, const DeviceLocation& b);

struct DeviceLocations {
  std::vector<DeviceLocationPtr> All;  // most accurate first

  // The first entry (of that IP version), or null.
  DeviceLocationPtr Best() const;
  DeviceLocationPtr BestV4() const;
  DeviceLocationPtr BestV6() const;
  // A new list holding the same entries.
  std::shared_ptr<DeviceLocations> Copy() const;
  // Locates a global address and adds it; the new entry, or null and false
  // when the address is not global or has no known country.
  std::pair<DeviceLocationPtr, bool> AddIP(const netutils::IP& ip, std::string_view source);
  // Adds an entry: it replaces the first entry of the same IP that it is
  // more accurate than, is dropped when there are such entries but it beats
  // none, and is appended otherwise. Keeps the list sorted.
  void AddLocation(DeviceLocationPtr dl);

  static foundation::structs::StructType<DeviceLocations> Describe();
};

// The current list (a copy) and whether there is one (always true).
std::pair<std::shared_ptr<DeviceLocations>, bool> GetInternetLocation();

// The time-zone entry for that IP version: latitude 48, longitude from the
// local UTC offset (15 degrees an hour), radius 1000 km.
DeviceLocationPtr timezoneLocation(packet::IPVersion v);

// Runs one traceroute towards the location test address and adds the first
// public router that answers to dl.
Result<DeviceLocationPtr> getLocationFromTraceroute(DeviceLocations& dl);

// The public address the traceroute probes (the text of a public DNS
// resolver's address, turned into an address without any DNS look-up).
inline constexpr std::string_view kLocationTestingIPv4 = "1.1.1.1";
// Parses the location test address; the module's prepare step calls it.
Error resolveLocationTestAddress();

// What the location code uses from outside; empty members mean the real
// thing (raw socket, random source, geolocation database).
struct LocationHooks {
  ICMPConnOpener openICMP;
  std::function<Result<uint64_t>(uint64_t max)> randomNumber;
  std::function<Result<geoip::Location>(const netutils::IP&)> geoLookup;
  // A probe waits probeWait + probeWaitPerTTL * TTL for replies.
  std::chrono::milliseconds probeWait{100};
  std::chrono::milliseconds probeWaitPerTTL{20};
};
// Replaces the hooks; returns the previous ones.
LocationHooks setLocationHooksForTesting(LocationHooks h);
// Empties the cached list and sets its flag (tests).
void resetLocationCacheForTesting();

}  // namespace firewall::netenv
