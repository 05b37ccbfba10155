/*
 * Checks the country table, the test for unknown organisation names, the filling of coordinates,
 * the distance formula, the proximity score and the JSON form of a record. Most tests walk through
 * a list of cases and put the case or key into the failure message. Records come from one helper,
 * so a case shows only the values that matter to it.
 */
#include "firewall/intel/geoip/location.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/structs/json.hpp"
#include "foundation/structs/structs.hpp"

namespace firewall::intel::geoip {
namespace {

// The radius comes after the coordinates here but first in Coordinates, so the initialiser below
// reorders them.
Location at(std::string continent, std::string country, double lat, double lon, uint16_t radius,
            uint64_t asn = 0, std::string org = "") {
  Location l;
  l.Continent.Code = std::move(continent);
  l.Country.ISOCode = std::move(country);
  l.Coordinates = {radius, lat, lon};
  l.AutonomousSystemNumber = asn;
  l.AutonomousSystemOrganization = std::move(org);
  return l;
}

TEST(CountryCoordinatesTest, AllCountriesWithTheirCentres) {
  const auto& table = countryCoordinates();
  // Counts distinct codes: the map drops a repeated code, so a duplicate row would not raise the
  // number.
  ASSERT_EQ(table.size(), 244u);
  // A few keys at the edges and in between; the map keeps them sorted.
  EXPECT_EQ(table.begin()->first, "AD");
  EXPECT_EQ(table.rbegin()->first, "ZW");
  for (const char* k : {"AN", "EH", "GZ", "XK", "YT", "BV", "HM"})
    EXPECT_TRUE(table.contains(k)) << k;
  struct Row {
    const char* code;
    double lat, lon;
  } rows[] = {{"DE", 51, 10}, {"US", 37, -95}, {"GB", 55, -3},   {"JP", 36, 138},
              {"AT", 47, 14}, {"AQ", -75, 0},  {"AS", -14, -170}};
  for (const auto& r : rows) {
    ASSERT_TRUE(table.contains(r.code)) << r.code;
    // Compares the radius too, which is 0 in the table and must not be the 200 that
    // FillMissingInfo assigns.
    EXPECT_EQ(table.at(r.code), (Coordinates{0, r.lat, r.lon})) << r.code;
  }
  for (const auto& [code, c] : table) {
    EXPECT_EQ(code.size(), 2u);
    EXPECT_EQ(c.AccuracyRadius, 0) << code;
    // Equal to its truncated value means a whole number of degrees.
    EXPECT_EQ(c.Latitude, std::trunc(c.Latitude)) << code;
    EXPECT_EQ(c.Longitude, std::trunc(c.Longitude)) << code;
    EXPECT_LE(std::abs(c.Latitude), 90) << code;
    EXPECT_LE(std::abs(c.Longitude), 180) << code;
  }
}

TEST(ASOrgUnknownTest, NamesInAnyCase) {
  for (const char* org :
       {"", "not routed", "Unknown", "UNKNOWN", "nil", "NULL", "Undef", "undefined"})
    EXPECT_TRUE(ASOrgUnknown(org)) << org;
  // Near misses: a trailing space, a name not in the list, one letter too many and a hyphen for
  // the space. None may match, as only whole names count.
  for (const char* org : {"Example Net", "unknown ", "none", "nulll", "not-routed"})
    EXPECT_FALSE(ASOrgUnknown(org)) << org;
}

TEST(FillMissingInfoTest, CountryCentreOnlyWhenNoCoordinates) {
  // want reads radius, latitude, longitude. The radius 7 shows which path ran: it becomes 200 when
  // the country centre is taken and stays 7 when the country is empty or not in the table.
  struct Case {
    const char* name;
    Location in;
    Coordinates want;
  } cases[] = {
      {"country centre", at("EU", "DE", 0, 0, 0), {200, 51, 10}},
      {"radius replaced", at("EU", "DE", 0, 0, 7), {200, 51, 10}},
      {"unknown country", at("", "ZZ", 0, 0, 7), {7, 0, 0}},
      {"no country", at("EU", "", 0, 0, 7), {7, 0, 0}},
      {"coordinates kept", at("EU", "DE", 48.1, 11.6, 5), {5, 48.1, 11.6}},
      {"only latitude zero", at("EU", "DE", 0, 11.6, 5), {5, 0, 11.6}},
  };
  // Not const, because FillMissingInfo changes the record in place.
  for (auto& c : cases) {
    c.in.FillMissingInfo();
    EXPECT_EQ(c.in.Coordinates, c.want) << c.name;
  }
}

TEST(GreatCircleTest, Distances) {
  EXPECT_NEAR(greatCircleDistance(0, 0, 0, 1), 111.195, 0.001);
  // Exact comparison works here: both differences are 0, so the sines and the resulting angle are
  // exactly 0.
  EXPECT_EQ(greatCircleDistance(48, 16, 48, 16), 0);
  // Vienna to Berlin, about 524 km.
  EXPECT_NEAR(greatCircleDistance(48.2082, 16.3738, 52.52, 13.405), 523.6, 1);
  // Antipodes are half the circumference and never NaN.
  for (double lat : {0.0, 10.0, 45.5, 89.9}) {
    // Negating the latitude and moving 180 degrees in longitude, from 20 to -160, gives the
    // opposite point.
    double d = greatCircleDistance(lat, 20, -lat, -160);
    // A NaN fails this check as well, since its difference is not within the tolerance.
    EXPECT_NEAR(d, M_PI * earthRadiusInKm, 0.01) << lat;
  }
}

TEST(ProximityTest, Scores) {
  // 51 km north of 48,16.
  const double lat51 = 48 + 51 / (earthRadiusInKm * M_PI / 180);
  // Expected scores are sums of the weights. Everything equal is 35 + 15 + 50 = 100. Same
  // continent with radius 200 is 20 + 0.9 * 50 = 65. Same country at 51 km is 35 + 47.44 = 82.44.
  // Radius 3000 at distance 0 is (1 - 1.5) * 50 = -25. Tolerance 0 is used where only whole
  // weights are added.
  struct Case {
    const char* name;
    Location a, b;
    float want;
    float tolerance;
  } cases[] = {
      {"same everything", at("EU", "AT", 48, 16, 0, 64500, "A"),
       at("EU", "AT", 48, 16, 0, 64500, "A"), 100, 0},
      {"continent, radius 200", at("EU", "AT", 48, 16, 200), at("EU", "DE", 48, 16, 10), 65, 1e-4},
      {"country at 51 km", at("EU", "AT", 48, 16, 100), at("EU", "AT", lat51, 16, 100), 82.44,
       0.01},
      {"50 km shortcut needs radius 100", at("EU", "AT", 48, 16, 101), at("EU", "AT", 48, 16, 0),
       35 + 50 * (1 - 101.0 / 2000), 1e-4},
      {"no coordinates on one side", at("EU", "AT", 0, 0, 0, 1), at("EU", "AT", 48, 16, 0, 1), 50,
       0},
      {"no coordinates on the other", at("EU", "AT", 48, 16, 0), at("EU", "DE", 0, 0, 0), 20, 0},
      {"organisation only", at("", "", 0, 0, 0, 1, "Org"), at("", "", 0, 0, 0, 2, "Org"), 10, 0},
      {"organisation needs an AS number", at("", "", 0, 0, 0, 0, "Org"),
       at("", "", 0, 0, 0, 2, "Org"), 0, 0},
      {"unknown organisation", at("", "", 0, 0, 0, 1, "Unknown"), at("", "", 0, 0, 0, 2, "Unknown"),
       0, 0},
      {"unknown organisation upper case", at("", "", 0, 0, 0, 1, "NOT ROUTED"),
       at("", "", 0, 0, 0, 2, "NOT ROUTED"), 0, 0},
      {"organisation differs in case", at("", "", 0, 0, 0, 1, "Org"), at("", "", 0, 0, 0, 2, "org"),
       0, 0},
      {"AS numbers 0, empty organisations", at("", "", 0, 0, 0), at("", "", 0, 0, 0), 0, 0},
      {"empty country and continent never match", at("", "", 0, 0, 0), at("", "", 0, 0, 0), 0, 0},
      {"radius 3000 at distance 0", at("", "", 48, 16, 3000), at("", "", 48, 16, 0), -25, 1e-4},
      {"other side of the earth", at("", "", 10, 20, 0), at("", "", -10, -160, 0),
       static_cast<float>(0.95 * 50 * (40100 - M_PI * 6371) / 40100), 1e-4},
  };
  for (const auto& c : cases) {
    // Scores from a to b only; the opposite direction is not checked.
    EXPECT_NEAR(c.a.EstimateNetworkProximity(c.b), c.want, c.tolerance) << c.name;
  }
}

TEST(LocationTest, JSONUsesFieldNames) {
  Location l = at("EU", "DE", 51.5, 10, 200, 64501, "Rhein Net");
  auto text = foundation::structs::MarshalJSON(l);
  ASSERT_TRUE(text) << text.error().Message();
  // Compares the complete text, so it pins the names, order and nesting of the fields and the way
  // numbers are written, such as 10 without a decimal point.
  EXPECT_EQ(*text, R"({"Continent":{"Code":"EU"},"Country":{"ISOCode":"DE"},)"
                   R"("Coordinates":{"AccuracyRadius":200,"Latitude":51.5,"Longitude":10},)"
                   R"("AutonomousSystemNumber":64501,"AutonomousSystemOrganization":"Rhein Net"})");
  // Starts with default values, and the fields of l all differ from those, so a field lost on the
  // way back would break the equality.
  Location back;
  ASSERT_FALSE(foundation::structs::UnmarshalJSON(*text, back));
  EXPECT_EQ(back, l);
}

}  // namespace
}  // namespace firewall::intel::geoip
