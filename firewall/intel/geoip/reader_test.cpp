/*
 * Tests DatabaseReader on fixture databases: opening, filling a Location, IPv4 and IPv6 trees,
 * values of the wrong kind, and shared lifetime. Each test opens its own reader, so none depends
 * on another's state. An Error tests true when it is set, so ASSERT_FALSE around Lookup demands
 * success.
 */
#include "firewall/intel/geoip/reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace firewall::intel::geoip {
namespace {

using network::netutils::IP;

std::string fixture(const std::string& name) { return std::string(GW_GEOIP_FIXTURES) + "/" + name; }

// Dereferences the parse result directly, so text must be a valid address.
IP ip(const char* text) { return *IP::Parse(text); }

TEST(ReaderTest, OpenChecksTheFile) {
  auto v4 = DatabaseReader::Open(fixture("geoipv4-1.mmdb"));
  ASSERT_TRUE(v4) << v4.error().Message();
  EXPECT_EQ((*v4)->IPVersion(), 4);
  auto v6 = DatabaseReader::Open(fixture("geoipv6-1.mmdb"));
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ((*v6)->IPVersion(), 6);

  // Open passes on the library's text, so a file with bad metadata can be told from one that
  // cannot be opened.
  auto broken = DatabaseReader::Open(fixture("broken.mmdb"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "The MaxMind DB file contains invalid metadata");
  auto missing = DatabaseReader::Open(fixture("nope.mmdb"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Error opening the specified MaxMind DB file");
}

TEST(ReaderTest, LookupFillsTheRecord) {
  auto v4 = DatabaseReader::Open(fixture("geoipv4-1.mmdb"));
  ASSERT_TRUE(v4);
  Location loc;
  ASSERT_FALSE((*v4)->Lookup(ip("1.2.3.4"), loc));
  EXPECT_EQ(loc.Continent.Code, "EU");
  EXPECT_EQ(loc.Country.ISOCode, "AT");
  EXPECT_EQ(loc.Coordinates, (Coordinates{50, 47.5, 14.5}));
  EXPECT_EQ(loc.AutonomousSystemNumber, 64500u);
  EXPECT_EQ(loc.AutonomousSystemOrganization, "Alpine Net");

  // No location in the record: the coordinates stay empty (no filling here).
  Location de;
  ASSERT_FALSE((*v4)->Lookup(ip("5.6.7.8"), de));
  EXPECT_EQ(de.Country.ISOCode, "DE");
  EXPECT_EQ(de.Coordinates, Coordinates{});

  // An address without data is a success that leaves the Location at its defaults, not an error.
  Location none;
  ASSERT_FALSE((*v4)->Lookup(ip("10.1.1.1"), none));
  EXPECT_EQ(none, Location{});

  // An IPv6 address has no place in an IPv4 tree.
  Location v6addr;
  Error e = (*v4)->Lookup(ip("2001:db8::1"), v6addr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "You attempted to look up an IPv6 address in an IPv4-only database");
  // A default IP has neither accepted length, so Lookup refuses it before it asks the database.
  // v6addr can be reused because neither call gets as far as writing to it.
  EXPECT_EQ((*v4)->Lookup(IP(), v6addr).Message(), "invalid IP address");
}

TEST(ReaderTest, IPv6TreeHoldsIPv4AddressesBelowDoubleColon) {
  auto v6 = DatabaseReader::Open(fixture("geoipv6-1.mmdb"));
  ASSERT_TRUE(v6);
  Location a, b, c;
  // This address has 96 zero bits ahead of the IPv4 part, which is where the library starts its
  // walk for a 4-byte address in an IPv6 tree.
  ASSERT_FALSE((*v6)->Lookup(ip("::1.2.3.4"), a));
  EXPECT_EQ(a.Country.ISOCode, "FR");
  ASSERT_FALSE((*v6)->Lookup(ip("1.2.3.4"), b));  // 4 bytes: the same subtree
  EXPECT_EQ(b.Country.ISOCode, "FR");
  ASSERT_FALSE((*v6)->Lookup(ip("2001:db8::1"), c));
  EXPECT_EQ(c.Country.ISOCode, "GB");
  EXPECT_EQ(c.Coordinates, (Coordinates{10, 51.5, -0.1}));
}

TEST(ReaderTest, ValuesOfTheWrongKindAreErrors) {
  auto r = DatabaseReader::Open(fixture("badtypes.mmdb"));
  ASSERT_TRUE(r) << r.error().Message();
  // The failures come from three helpers: submap wants a map for continent, readString wants text
  // for iso_code, and readUint refuses 70000 because it exceeds 65535. The type numbers are
  // libmaxminddb's own codes, printed as they are. An empty want means success.
  struct Case {
    const char* addr;
    std::string want;
  } cases[] = {
      {"1.0.0.1", "reading continent: unexpected data type 2"},
      {"1.0.1.1", "reading country/iso_code: unexpected data type 6"},
      {"1.0.2.1", "reading location/accuracy_radius: value 70000 out of range"},
      {"1.0.3.1", ""},
  };
  for (const auto& c : cases) {
    Location loc;
    Error e = (*r)->Lookup(ip(c.addr), loc);
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.addr;
  }
  Location ok;
  ASSERT_FALSE((*r)->Lookup(ip("1.0.3.1"), ok));
  EXPECT_EQ(ok.Coordinates.AccuracyRadius, 300);  // a uint32 that fits
}

TEST(ReaderTest, ReplacedReaderStaysUsableWhileShared) {
  auto r = DatabaseReader::Open(fixture("geoipv4-1.mmdb"));
  ASSERT_TRUE(r);
  std::shared_ptr<DatabaseReader> user = *r;
  // r-> reaches the shared_ptr inside the Result, so this drops one reference; the one in user
  // keeps the file mapped.
  r->reset();  // the owner lets go; the user still reads
  Location loc;
  ASSERT_FALSE(user->Lookup(ip("1.2.3.4"), loc));
  EXPECT_EQ(loc.Country.ISOCode, "AT");
}

}  // namespace
}  // namespace firewall::intel::geoip
