// Geolocation records and how close two of them are on the network.
//
// A Location is what the geolocation databases say about one IP address:
// continent, country, coordinates with an accuracy radius, and the
// autonomous system that announces the address. Latitude 0 together with
// longitude 0 means "no coordinates" throughout.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace foundation::structs {
template <class T>
struct StructType;
}

namespace firewall::intel::geoip {

// Radius (km) given to coordinates taken from the country table.
inline constexpr uint16_t defaultCountryBasedAccuracy = 200;
// Radius (km) assumed when a location has none.
inline constexpr uint16_t defaultLocationAccuracy = 100;
// The largest distance the proximity score knows.
inline constexpr double earthCircumferenceInKm = 40100;
// Mean earth radius of the great-circle distance.
inline constexpr double earthRadiusInKm = 6371;

// Proximity weights; a country match scores the continent too, an AS
// number match the organisation too.
inline constexpr float weightCountryMatch = 15;
inline constexpr float weightContinentMatch = 20;
inline constexpr float weightASNMatch = 5;
inline constexpr float weightASOrgMatch = 10;
inline constexpr float weightCoordinateDistance = 50;

struct Coordinates {
  uint16_t AccuracyRadius = 0;  // km
  double Latitude = 0;
  double Longitude = 0;

  static foundation::structs::StructType<Coordinates> Describe();
  friend bool operator==(const Coordinates&, const Coordinates&) = default;
};

struct Continent {
  std::string Code;  // two letters, such as "EU"

  static foundation::structs::StructType<Continent> Describe();
  friend bool operator==(const Continent&, const Continent&) = default;
};

struct Country {
  std::string ISOCode;  // ISO 3166-1 alpha-2

  static foundation::structs::StructType<Country> Describe();
  friend bool operator==(const Country&, const Country&) = default;
};

struct Location {
  geoip::Continent Continent;
  geoip::Country Country;
  geoip::Coordinates Coordinates;
  uint64_t AutonomousSystemNumber = 0;  // 0: unknown
  std::string AutonomousSystemOrganization;

  // EstimateNetworkProximity scores how close other is to this location,
  // from shared country or continent, shared autonomous system and the
  // distance between the coordinates. 100 at most; a very large accuracy
  // radius (above 2000 km) can make the distance part negative.
  float EstimateNetworkProximity(const Location& other) const;

  // FillMissingInfo takes the coordinates from the country table when there
  // are none and the country is known there; the radius becomes
  // defaultCountryBasedAccuracy.
  void FillMissingInfo();

  static foundation::structs::StructType<Location> Describe();
  friend bool operator==(const Location&, const Location&) = default;
};

// ASOrgUnknown reports whether an AS organisation name stands for no
// organisation (empty, "unknown", "not routed", ... in any letter case).
bool ASOrgUnknown(std::string_view asOrg);

// The names that stand for no organisation, in lower case.
const std::array<std::string_view, 7>& unknownASOrgNames();

// The approximate centre of every country, in whole degrees, by ISO code;
// the radius of each row is 0. Read-only.
const std::map<std::string, Coordinates, std::less<>>& countryCoordinates();

// The great-circle distance in km between two points given in degrees.
double greatCircleDistance(double lat1, double lon1, double lat2, double lon2);

}  // namespace firewall::intel::geoip
