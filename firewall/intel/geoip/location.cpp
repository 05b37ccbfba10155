/*
 * Completes geolocation records and scores how near two of them are on the network. Missing
 * coordinates are filled from a built-in table of country centres, which is built on first use and
 * then shared read-only. The score adds points for country or continent, autonomous system and
 * distance, and leaves the distance out when a side has no coordinates. It does not fill them in
 * itself, so FillMissingInfo has to run first where a country centre should count. The Describe
 * functions name the fields for serialisation.
 */
#include "firewall/intel/geoip/location.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

#include "foundation/structs/structs.hpp"

namespace firewall::intel::geoip {

namespace structs = foundation::structs;
using structs::Field;

// The names given here become the JSON keys, in this order, so renaming or moving one changes the
// serialised form.
structs::StructType<Coordinates> Coordinates::Describe() {
  return structs::Struct<Coordinates>(
      "geoip.Coordinates", Field("AccuracyRadius", &Coordinates::AccuracyRadius),
      Field("Latitude", &Coordinates::Latitude), Field("Longitude", &Coordinates::Longitude));
}

structs::StructType<Continent> Continent::Describe() {
  return structs::Struct<Continent>("geoip.Continent", Field("Code", &Continent::Code));
}

structs::StructType<Country> Country::Describe() {
  return structs::Struct<Country>("geoip.Country", Field("ISOCode", &Country::ISOCode));
}

// The three nested records appear as objects through their own descriptions, for example
// "Continent":{"Code":"EU"}.
structs::StructType<Location> Location::Describe() {
  return structs::Struct<Location>(
      "geoip.Location", Field("Continent", &Location::Continent),
      Field("Country", &Location::Country), Field("Coordinates", &Location::Coordinates),
      Field("AutonomousSystemNumber", &Location::AutonomousSystemNumber),
      Field("AutonomousSystemOrganization", &Location::AutonomousSystemOrganization));
}

const std::array<std::string_view, 7>& unknownASOrgNames() {
  // Entries must be in lower case, because ASOrgUnknown compares them with a lowered copy, and at
  // most 16 characters long, because it turns longer names away unread. The longest now, "not
  // routed", has 10.
  static const std::array<std::string_view, 7> names = {"",     "not routed", "unknown",  "nil",
                                                        "null", "undef",      "undefined"};
  return names;
}

// Whole names are compared after lowering, without trimming: "UNKNOWN" matches, "unknown " with a
// trailing space does not.
bool ASOrgUnknown(std::string_view asOrg) {
  // The longest unknown name is short; anything longer is a real name.
  if (asOrg.size() > 16) return false;
  std::string lower(asOrg);
  // std::tolower is undefined for negative values, which a plain char can hold for bytes outside
  // ASCII; taking unsigned char avoids that.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto& names = unknownASOrgNames();
  return std::find(names.begin(), names.end(), lower) != names.end();
}

namespace {

// Whole degrees, south and west negative. A row must not be 0, 0, since that pair means no
// coordinates; one zero is fine, as in KE with 0, 37.
struct CountryRow {
  const char* code;
  int lat;
  int lon;
};

// Approximate geographic centres, whole degrees.
constexpr CountryRow kCountryRows[] = {
    {"AD", 42, 1},    {"AE", 23, 53},    {"AF", 33, 67},    {"AG", 17, -61},   {"AI", 18, -63},
    {"AL", 41, 20},   {"AM", 40, 45},    {"AN", 12, -69},   {"AO", -11, 17},   {"AQ", -75, 0},
    {"AR", -38, -63}, {"AS", -14, -170}, {"AT", 47, 14},    {"AU", -25, 133},  {"AW", 12, -69},
    {"AZ", 40, 47},   {"BA", 43, 17},    {"BB", 13, -59},   {"BD", 23, 90},    {"BE", 50, 4},
    {"BF", 12, -1},   {"BG", 42, 25},    {"BH", 25, 50},    {"BI", -3, 29},    {"BJ", 9, 2},
    {"BM", 32, -64},  {"BN", 4, 114},    {"BO", -16, -63},  {"BR", -14, -51},  {"BS", 25, -77},
    {"BT", 27, 90},   {"BV", -54, 3},    {"BW", -22, 24},   {"BY", 53, 27},    {"BZ", 17, -88},
    {"CA", 56, -106}, {"CC", -12, 96},   {"CD", -4, 21},    {"CF", 6, 20},     {"CG", 0, 15},
    {"CH", 46, 8},    {"CI", 7, -5},     {"CK", -21, -159}, {"CL", -35, -71},  {"CM", 7, 12},
    {"CN", 35, 104},  {"CO", 4, -74},    {"CR", 9, -83},    {"CU", 21, -77},   {"CV", 16, -24},
    {"CX", -10, 105}, {"CY", 35, 33},    {"CZ", 49, 15},    {"DE", 51, 10},    {"DJ", 11, 42},
    {"DK", 56, 9},    {"DM", 15, -61},   {"DO", 18, -70},   {"DZ", 28, 1},     {"EC", -1, -78},
    {"EE", 58, 25},   {"EG", 26, 30},    {"EH", 24, -12},   {"ER", 15, 39},    {"ES", 40, -3},
    {"ET", 9, 40},    {"FI", 61, 25},    {"FJ", -16, 179},  {"FK", -51, -59},  {"FM", 7, 150},
    {"FO", 61, -6},   {"FR", 46, 2},     {"GA", 0, 11},     {"GB", 55, -3},    {"GD", 12, -61},
    {"GE", 42, 43},   {"GF", 3, -53},    {"GG", 49, -2},    {"GH", 7, -1},     {"GI", 36, -5},
    {"GL", 71, -42},  {"GM", 13, -15},   {"GN", 9, -9},     {"GP", 16, -62},   {"GQ", 1, 10},
    {"GR", 39, 21},   {"GS", -54, -36},  {"GT", 15, -90},   {"GU", 13, 144},   {"GW", 11, -15},
    {"GY", 4, -58},   {"GZ", 31, 34},    {"HK", 22, 114},   {"HM", -53, 73},   {"HN", 15, -86},
    {"HR", 45, 15},   {"HT", 18, -72},   {"HU", 47, 19},    {"ID", 0, 113},    {"IE", 53, -8},
    {"IL", 31, 34},   {"IM", 54, -4},    {"IN", 20, 78},    {"IO", -6, 71},    {"IQ", 33, 43},
    {"IR", 32, 53},   {"IS", 64, -19},   {"IT", 41, 12},    {"JE", 49, -2},    {"JM", 18, -77},
    {"JO", 30, 36},   {"JP", 36, 138},   {"KE", 0, 37},     {"KG", 41, 74},    {"KH", 12, 104},
    {"KI", -3, -168}, {"KM", -11, 43},   {"KN", 17, -62},   {"KP", 40, 127},   {"KR", 35, 127},
    {"KW", 29, 47},   {"KY", 19, -80},   {"KZ", 48, 66},    {"LA", 19, 102},   {"LB", 33, 35},
    {"LC", 13, -60},  {"LI", 47, 9},     {"LK", 7, 80},     {"LR", 6, -9},     {"LS", -29, 28},
    {"LT", 55, 23},   {"LU", 49, 6},     {"LV", 56, 24},    {"LY", 26, 17},    {"MA", 31, -7},
    {"MC", 43, 7},    {"MD", 47, 28},    {"ME", 42, 19},    {"MG", -18, 46},   {"MH", 7, 171},
    {"MK", 41, 21},   {"ML", 17, -3},    {"MM", 21, 95},    {"MN", 46, 103},   {"MO", 22, 113},
    {"MP", 17, 145},  {"MQ", 14, -61},   {"MR", 21, -10},   {"MS", 16, -62},   {"MT", 35, 14},
    {"MU", -20, 57},  {"MV", 3, 73},     {"MW", -13, 34},   {"MX", 23, -102},  {"MY", 4, 101},
    {"MZ", -18, 35},  {"NA", -22, 18},   {"NC", -20, 165},  {"NE", 17, 8},     {"NF", -29, 167},
    {"NG", 9, 8},     {"NI", 12, -85},   {"NL", 52, 5},     {"NO", 60, 8},     {"NP", 28, 84},
    {"NR", 0, 166},   {"NU", -19, -169}, {"NZ", -40, 174},  {"OM", 21, 55},    {"PA", 8, -80},
    {"PE", -9, -75},  {"PF", -17, -149}, {"PG", -6, 143},   {"PH", 12, 121},   {"PK", 30, 69},
    {"PL", 51, 19},   {"PM", 46, -56},   {"PN", -24, -127}, {"PR", 18, -66},   {"PS", 31, 35},
    {"PT", 39, -8},   {"PW", 7, 134},    {"PY", -23, -58},  {"QA", 25, 51},    {"RE", -21, 55},
    {"RO", 45, 24},   {"RS", 44, 21},    {"RU", 61, 105},   {"RW", -1, 29},    {"SA", 23, 45},
    {"SB", -9, 160},  {"SC", -4, 55},    {"SD", 12, 30},    {"SE", 60, 18},    {"SG", 1, 103},
    {"SH", -24, -10}, {"SI", 46, 14},    {"SJ", 77, 23},    {"SK", 48, 19},    {"SL", 8, -11},
    {"SM", 43, 12},   {"SN", 14, -14},   {"SO", 5, 46},     {"SR", 3, -56},    {"ST", 0, 6},
    {"SV", 13, -88},  {"SY", 34, 38},    {"SZ", -26, 31},   {"TC", 21, -71},   {"TD", 15, 18},
    {"TF", -49, 69},  {"TG", 8, 0},      {"TH", 15, 100},   {"TJ", 38, 71},    {"TK", -8, -171},
    {"TL", -8, 125},  {"TM", 38, 59},    {"TN", 33, 9},     {"TO", -21, -175}, {"TR", 38, 35},
    {"TT", 10, -61},  {"TV", -7, 177},   {"TW", 23, 120},   {"TZ", -6, 34},    {"UA", 48, 31},
    {"UG", 1, 32},    {"US", 37, -95},   {"UY", -32, -55},  {"UZ", 41, 64},    {"VA", 41, 12},
    {"VC", 12, -61},  {"VE", 6, -66},    {"VG", 18, -64},   {"VI", 18, -64},   {"VN", 14, 108},
    {"VU", -15, 166}, {"WF", -13, -177}, {"WS", -13, -172}, {"XK", 42, 20},    {"YE", 15, 48},
    {"YT", -12, 45},  {"ZA", -30, 22},   {"ZM", -13, 27},   {"ZW", -19, 29},
};

double radians(double deg) { return deg * std::numbers::pi / 180; }

}  // namespace

const std::map<std::string, Coordinates, std::less<>>& countryCoordinates() {
  // Built once, under the language's thread-safe initialisation of local statics. The map is never
  // freed, so the reference stays valid even while other statics are destroyed at exit.
  static const auto* table = [] {
    // std::less<> allows lookups with a string_view or a literal without building a std::string.
    auto* m = new std::map<std::string, Coordinates, std::less<>>();
    for (const CountryRow& r : kCountryRows) {
      // emplace keeps the first row of a code and silently drops a repeated one. The radius stays
      // 0 here; FillMissingInfo sets its own.
      m->emplace(r.code, Coordinates{0, static_cast<double>(r.lat), static_cast<double>(r.lon)});
    }
    return m;
  }();
  return *table;
}

double greatCircleDistance(double lat1, double lon1, double lat2, double lon2) {
  const double p1 = radians(lat1), p2 = radians(lat2);
  // The longitude difference needs no wrapping at the date line, since the squared sine of half of
  // it repeats every 360 degrees: 179 and -179 differ by 358, which counts like 2.
  const double dp = p2 - p1, dl = radians(lon2) - radians(lon1);
  double a =
      std::pow(std::sin(dp / 2), 2) + std::cos(p1) * std::cos(p2) * std::pow(std::sin(dl / 2), 2);
  // Rounding can push a just past 1 for near-antipodal points, which would
  // turn the distance into NaN.
  a = std::clamp(a, 0.0, 1.0);
  // The central angle in radians: 0 for equal points and pi for opposite ones, so the result is at
  // most about 20015 km.
  const double c = 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
  return earthRadiusInKm * c;
}

void Location::FillMissingInfo() {
  // Both must be 0 to count as missing. Latitude 0 with longitude 11.6 is a real place on the
  // equator and is kept.
  if (Coordinates.Latitude != 0 || Coordinates.Longitude != 0) return;
  if (Country.ISOCode.empty()) return;
  const auto& table = countryCoordinates();
  auto it = table.find(Country.ISOCode);
  // The lookup is exact, so a code in lower case is not found either. The record then stays as it
  // was, including its radius.
  if (it == table.end()) return;
  Coordinates.Latitude = it->second.Latitude;
  Coordinates.Longitude = it->second.Longitude;
  // Replaces a radius that was already set, since it belonged to no coordinates: DE with radius 7
  // becomes 51, 10 with radius 200. A second call changes nothing, as the coordinates are no
  // longer 0, 0.
  Coordinates.AccuracyRadius = defaultCountryBasedAccuracy;
}

float Location::EstimateNetworkProximity(const Location& other) const {
  float score = 0;
  // The same country gives 15 + 20 = 35 without looking at the continent codes. The else keeps the
  // continent from counting twice, and the checks for empty keep two unknown values from matching.
  if (!Country.ISOCode.empty() && Country.ISOCode == other.Country.ISOCode) {
    score += weightCountryMatch + weightContinentMatch;
  } else if (!Continent.Code.empty() && Continent.Code == other.Continent.Code) {
    score += weightContinentMatch;
  }

  // The same known number gives 5 + 10 = 15, whatever the names say.
  if (AutonomousSystemNumber != 0 && AutonomousSystemNumber == other.AutonomousSystemNumber) {
    score += weightASNMatch + weightASOrgMatch;
  } else if (AutonomousSystemOrganization == other.AutonomousSystemOrganization &&
             AutonomousSystemNumber != 0 && !ASOrgUnknown(AutonomousSystemOrganization)) {
    score += weightASOrgMatch;
  }

  // The type needs its namespace here, because inside Location the plain name Coordinates means
  // the member.
  const auto none = [](const geoip::Coordinates& c) { return c.Latitude == 0 && c.Longitude == 0; };
  // Without coordinates on either side the score ends here, at 35 + 15 = 50 at most.
  if (none(Coordinates) || none(other.Coordinates)) return score;

  const double d = greatCircleDistance(Coordinates.Latitude, Coordinates.Longitude,
                                       other.Coordinates.Latitude, other.Coordinates.Longitude);
  // The less accurate side decides. Only when both radii are 0 is 100 km assumed.
  double a = std::max(Coordinates.AccuracyRadius, other.Coordinates.AccuracyRadius);
  if (a == 0) a = defaultLocationAccuracy;
  // Close and accurate enough earns the full 50 points. With radius 101 even distance 0 misses
  // this and gets (1 - 101 / 2000) * 50 = 47.475.
  if (d <= 50 && a <= 100) return score + weightCoordinateDistance;

  // Not clamped: a radius above 2000 km makes this part negative.
  const double part = (1 - a / 2000) * (weightCoordinateDistance * (earthCircumferenceInKm - d) /
                                        earthCircumferenceInKm);
  return score + static_cast<float>(part);
}

}  // namespace firewall::intel::geoip
