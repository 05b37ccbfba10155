/*
 * Tests the ranking of locations, the list built from them and the cached computation. The first
 * suite works on hand-made entries; the second runs on a fixture that supplies the interface
 * addresses, the geolocation answers and the ICMP connection. Its computation tests follow one
 * order: set the geolocation data and addresses, call checkForIPv6Stack, which reads those
 * addresses, then GetInternetLocation. Since the list is cached process-wide, a test that wants a
 * second computation raises the network-changed broadcast first.
 */
#include "firewall/netenv/location.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>

#include "firewall/intel/geoip/geoip.hpp"
#include "firewall/netenv/location_testutil_test.hpp"
#include "firewall/netenv/testutil_test.hpp"
#include "foundation/api/api.hpp"

namespace firewall::netenv {
namespace {

using testing::geo;
using testing::Probe;
using testing::timeExceeded;

// Builds an entry as addIP would, with the rank taken from the source, but without the scope check
// and the lookup. An empty ip leaves IP empty and nullopt leaves Location null; other text must
// parse, as the result is dereferenced unchecked. The version is not derived from ip, so IPv6
// entries have to pass it.
DeviceLocationPtr entry(std::string ip, std::string_view source, std::optional<geoip::Location> l,
                        packet::IPVersion v = packet::IPVersion::IPv4) {
  auto d = std::make_shared<DeviceLocation>();
  if (!ip.empty()) d->IP = *netutils::IP::Parse(ip);
  d->IPVersion = v;
  d->Source = std::string(source);
  d->SourceAccuracy = Accuracy(source);
  if (l) d->Location = std::make_shared<geoip::Location>(*l);
  return d;
}

// The match is exact: "Interface" with a capital letter ranks 0, like the empty source.
TEST(DeviceLocationTest, SourceAccuracy) {
  std::map<std::string, int> want = {{"interface", 6},  {"peer", 5},  {"upnp", 4},
                                     {"traceroute", 3}, {"other", 2}, {"timezone", 1},
                                     {"Interface", 0},  {"", 0}};
  for (const auto& [s, a] : want) EXPECT_EQ(Accuracy(s), a) << s;
}

TEST(DeviceLocationTest, IsMoreAccurateThanRules) {
  const auto full = geo("EU", "DE", 3320, 50, 8, 20);
  // Returns a copy of full with one property changed, so the two entries of a case tie on the
  // other rules and the named one decides.
  auto without = [&](auto change) {
    auto l = full;
    change(l);
    return l;
  };
  struct Case {
    const char* name;
    DeviceLocationPtr a, b;
    // Two separate expectations, because the relation can hold both ways or neither way.
    bool aWins, bWins;
  };
  // In "both ways" the traceroute entry wins by having an IP and the interface entry by rank 6
  // over 3. In "no location" the full entry wins by its AS number and the other by radius 0
  // against 20.
  std::vector<Case> cases = {
      {"source accuracy", entry("9.9.9.9", "interface", full), entry("9.9.9.9", "traceroute", full),
       true, false},
      {"has an IP", entry("9.9.9.9", "other", full), entry("", "other", full), true, false},
      {"AS number", entry("9.9.9.9", "other", full),
       entry("9.9.9.9", "other", without([](auto& l) { l.AutonomousSystemNumber = 0; })), true,
       false},
      {"continent", entry("9.9.9.9", "other", full),
       entry("9.9.9.9", "other", without([](auto& l) { l.Continent.Code.clear(); })), true, false},
      {"country", entry("9.9.9.9", "other", full),
       entry("9.9.9.9", "other", without([](auto& l) { l.Country.ISOCode.clear(); })), true, false},
      {"coordinates", entry("9.9.9.9", "other", full),
       entry("9.9.9.9", "other", without([](auto& l) {
               // Both have to go, since hasCoordinates holds as long as either one is not 0.
               l.Coordinates.Latitude = 0;
               l.Coordinates.Longitude = 0;
             })),
       true, false},
      {"one coordinate suffices",
       entry("9.9.9.9", "other", without([](auto& l) { l.Coordinates.Latitude = 0; })),
       entry("9.9.9.9", "other", without([](auto& l) {
               l.Coordinates.Latitude = 0;
               l.Coordinates.Longitude = 0;
             })),
       true, false},
      {"radius", entry("9.9.9.9", "other", full),
       entry("9.9.9.9", "other", without([](auto& l) { l.Coordinates.AccuracyRadius = 21; })), true,
       false},
      {"equal", entry("9.9.9.9", "other", full), entry("9.9.9.9", "other", full), false, false},
      // A lower source accuracy does not decide by itself.
      {"both ways", entry("9.9.9.9", "traceroute", full),
       entry("", "interface", without([](auto& l) { l.AutonomousSystemNumber = 0; })), true, true},
      // An entry without a location counts as an empty one, radius 0.
      {"no location", entry("9.9.9.9", "other", full), entry("9.9.9.9", "other", std::nullopt),
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a->IsMoreAccurateThan(*c.b), c.aWins);
    EXPECT_EQ(c.b->IsMoreAccurateThan(*c.a), c.bWins);
    EXPECT_FALSE(locationBefore(*c.a, *c.a)) << "irreflexive";
    // The sort order is bound to the relation only where exactly one side wins; for a tie or a
    // two-way win nothing is asked of it here beyond irreflexivity.
    if (c.aWins != c.bWins) {
      EXPECT_EQ(locationBefore(*c.a, *c.b), c.aWins) << "the order follows a one-way win";
      EXPECT_EQ(locationBefore(*c.b, *c.a), c.bWins);
    }
  }
}

TEST(DeviceLocationTest, StringForms) {
  EXPECT_EQ(String(nullptr), "<none>");
  EXPECT_EQ(LocationOrNil(nullptr), nullptr);
  EXPECT_EQ(String(entry("9.9.9.9", "interface", std::nullopt)), "9.9.9.9");
  EXPECT_EQ(String(entry("9.9.9.9", "interface", geo("EU", "CH", 19281))),
            "9.9.9.9 (AS19281 in CH)");
  // No decimals are printed, so -74.6 is rounded to -75.
  EXPECT_EQ(String(entry("", "timezone", geo("", "", 0, 48, -74.6, 1000))), "TZ(48/-75)");
  auto e = entry("2a00:1450::1", "interface", geo("EU", "IE", 15169), packet::IPVersion::IPv6);
  // Compares pointers: the location is shared with the entry, not copied.
  EXPECT_EQ(LocationOrNil(e), e->Location);
}

TEST(DeviceLocationTest, AddLocationReplacesOrDrops) {
  DeviceLocations list;
  EXPECT_EQ(list.Best(), nullptr);
  auto tr = entry("9.9.9.9", "traceroute", geo("EU", "CH", 19281));
  list.AddLocation(tr);
  list.AddLocation(nullptr);
  ASSERT_EQ(list.All.size(), 1u);

  // Rank 2 against 3 with everything else equal, so the new entry wins by no rule.
  list.AddLocation(entry("9.9.9.9", "other", geo("EU", "CH", 19281)));
  ASSERT_EQ(list.All.size(), 1u);
  EXPECT_EQ(list.All[0], tr) << "a less accurate entry of the same IP is dropped";

  // The same IP in its mapped form is the same IP.
  auto iface = entry("::ffff:9.9.9.9", "interface", geo("EU", "CH", 19281));
  // Rank 6 beats 3, so iface takes the place of tr and the size stays 1.
  list.AddLocation(iface);
  ASSERT_EQ(list.All.size(), 1u);
  EXPECT_EQ(list.All[0], iface) << "a more accurate one replaces it";

  auto v6 = entry("2a00:1450::1", "interface", geo("EU", "IE", 15169), packet::IPVersion::IPv6);
  auto tz = entry("", "timezone", geo("", "", 0, 48, 30, 1000));
  // Added before v6, so that it can only reach the end of the list through the sort.
  list.AddLocation(tz);
  list.AddLocation(v6);
  ASSERT_EQ(list.All.size(), 3u);
  EXPECT_EQ(list.All.back(), tz);
  // Both IPs are empty and therefore equal, the version is not compared, and the new entry beats
  // the old one by no rule.
  list.AddLocation(entry("", "timezone", geo("", "", 0, 48, 30, 1000), packet::IPVersion::IPv6));
  EXPECT_EQ(list.All.size(), 3u) << "one time-zone entry at most";

  // iface and v6 have equal sort keys; the stable sort leaves iface in front because it was in the
  // list earlier.
  EXPECT_EQ(list.Best(), iface);
  EXPECT_EQ(list.BestV4(), iface);
  EXPECT_EQ(list.BestV6(), v6);

  auto copy = list.Copy();
  EXPECT_NE(copy.get(), &list);
  EXPECT_EQ(copy->All, list.All) << "copies share the entries";
  copy->All.clear();
  EXPECT_EQ(list.All.size(), 3u);

  DeviceLocations v4only;
  v4only.AddLocation(tr);
  EXPECT_EQ(v4only.BestV6(), nullptr);
}

TEST(DeviceLocationTest, SortNeverPutsAOneWayWinnerBehind) {
  // Entries over every combination of the rules' inputs, many of them
  // more accurate than each other both ways.
  DeviceLocations list;
  int n = 0;
  for (const char* src : {"interface", "traceroute", "timezone"}) {
    // The five bits of mask switch the continent, the country, the AS number, the latitude and the
    // small radius. With three sources that makes 96 entries.
    for (int mask = 0; mask < 32; mask++) {
      auto l = geo((mask & 1) ? "EU" : "", (mask & 2) ? "DE" : "", (mask & 4) ? 3320 : 0,
                   (mask & 8) ? 50 : 0, 0, (mask & 16) ? 10 : 500);
      // Masks divisible by 3 get no IP: 11 of 32, so 33 in all, which compete for a single place.
      // The other 63 have distinct IPs, so the list ends up with 64 entries, above the bound
      // checked below.
      std::string ip = (mask % 3 == 0)
                           ? ""
                           : "9.9." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
      n++;
      list.AddLocation(entry(ip, src, l));
    }
  }
  ASSERT_GT(list.All.size(), 60u);
  // Compares all pairs, not just neighbours: the relation is not transitive, so well-placed
  // neighbours prove nothing about entries further apart.
  for (size_t i = 0; i < list.All.size(); i++) {
    for (size_t j = i + 1; j < list.All.size(); j++) {
      const auto& a = *list.All[i];
      const auto& b = *list.All[j];
      EXPECT_FALSE(b.IsMoreAccurateThan(a) && !a.IsMoreAccurateThan(b))
          << String(list.All[j]) << " stands behind " << String(list.All[i]);
    }
  }
}

class InternetLocationTest : public testing::LocationTest {};

TEST_F(InternetLocationTest, AddIP) {
  setGeo("9.9.9.9", geo("EU", "CH", 19281));
  setGeo("8.8.8.8", geo("NA", "", 15169));
  testing::LogCapture logs;
  DeviceLocations list;
  // Private, loopback, link-local, documentation and multicast addresses; addIP has to turn them
  // away by their scope, before the lookup.
  for (const char* a : {"192.168.1.1", "10.0.0.1", "127.0.0.1", "fe80::1", "198.51.100.1",
                        "224.0.0.1", "230.1.1.1"}) {
    EXPECT_FALSE(list.AddIP(testing::ip(a), SourceInterface).second) << a;
  }
  EXPECT_EQ(lookups(), 0) << "only global addresses are looked up";
  EXPECT_FALSE(list.AddIP(testing::ip("8.8.8.8"), SourceInterface).second) << "no country";
  // This address has no setGeo, so its lookup fails; the warning expected below carries the
  // error's text.
  EXPECT_FALSE(list.AddIP(testing::ip("5.6.7.8"), SourceInterface).second);
  EXPECT_EQ(
      logs.Count(
          "netenv: failed to get geolocation data of 5.6.7.8 (from interface): database broken"),
      1u);
  EXPECT_EQ(logs.Count("8.8.8.8"), 0u) << "an address without a country is left out silently";

  // The mapped form finds the data set for the plain address and counts as IPv4.
  auto [e, ok] = list.AddIP(testing::ip("::ffff:9.9.9.9"), SourceInterface);
  ASSERT_TRUE(ok);
  EXPECT_EQ(e->IPVersion, packet::IPVersion::IPv4);
  EXPECT_EQ(e->SourceAccuracy, 6);
  ASSERT_EQ(list.All.size(), 1u);
}

TEST_F(InternetLocationTest, InterfaceAddressMeansNoTraceroute) {
  setGeo("9.9.9.9", geo("EU", "CH", 19281, 47, 8, 20));
  setGeo("2a00:1450::1", geo("EU", "IE", 15169));
  // Two of the four addresses are global, one of each version, so neither the traceroute nor a
  // time-zone entry is needed.
  setAddrs({"192.168.1.10/24", "9.9.9.9/24", "fe80::1/64", "2a00:1450::1/64"});
  // Has to follow setAddrs, because it sets the IPv6 flag from the assigned addresses, and precede
  // GetInternetLocation, which reads that flag when no IPv6 address was located.
  checkForIPv6Stack();
  auto [list, ok] = GetInternetLocation();
  ASSERT_TRUE(ok);
  ASSERT_EQ(list->All.size(), 2u);
  EXPECT_EQ(String(list->Best()), "9.9.9.9 (AS19281 in CH)");
  EXPECT_EQ(list->Best()->Source, "interface");
  EXPECT_EQ(String(list->BestV6()), "2a00:1450::1 (AS15169 in IE)");
  std::lock_guard l(icmp_.mu);
  EXPECT_EQ(icmp_.opened, 0) << "no traceroute";
}

TEST_F(InternetLocationTest, NoReplyGivesTheTimeZone) {
  testing::LogCapture logs;
  // Neither address is global and no onSend is set to answer the probes, so only the time zone is
  // left.
  setAddrs({"192.168.1.10/24", "fe80::1/64"});
  checkForIPv6Stack();
  auto [list, ok] = GetInternetLocation();
  ASSERT_TRUE(ok);
  EXPECT_EQ(logs.Count("netenv: failed to get IPv4 device location from traceroute: did not "
                       "receive any actionable ICMP reply"),
            1u);
  EXPECT_EQ(icmp_.Probes().size(), 8u);
  ASSERT_EQ(list->All.size(), 1u);
  auto tz = list->Best();
  EXPECT_EQ(String(tz), "TZ(48/30)");
  EXPECT_EQ(tz->Source, "timezone");
  EXPECT_EQ(tz->SourceAccuracy, 1);
  EXPECT_TRUE(tz->IP.Empty());
  EXPECT_EQ(tz->IPVersion, packet::IPVersion::IPv4);
  EXPECT_EQ(tz->Location->Coordinates.Latitude, 48.0);
  // 30 degrees belong to a local offset of two hours: 7200 / 43200 * 180. The test depends on
  // running in such a zone.
  EXPECT_EQ(tz->Location->Coordinates.Longitude, 30.0);
  EXPECT_EQ(tz->Location->Coordinates.AccuracyRadius, 1000);
  EXPECT_EQ(list->BestV6(), nullptr);
}

TEST_F(InternetLocationTest, IPv6TimeZoneEntryAndTracerouteResult) {
  // IPv6 enabled but without a known global address: the traceroute finds
  // IPv4, the time zone stands in for IPv6.
  setGeo("9.9.9.9", geo("EU", "CH", 19281));
  setAddrs({"192.168.1.10/24", "2001:db8::5/64"});
  checkForIPv6Stack();
  ASSERT_TRUE(IPv6Enabled());
  // Answers a probe while it is being sent, in the role of a router at 9.9.9.9. The reply repeats
  // the probe's id and sequence number, which tie it to that probe. The empty Error reports the
  // send itself as successful.
  icmp_.onSend = [](const Probe& p) {
    EXPECT_TRUE(SubmitPacketToICMPListener(timeExceeded("9.9.9.9", p.id, p.seq)));
    return Error();
  };
  auto [list, ok] = GetInternetLocation();
  // The IPv6 time-zone entry is kept because the traceroute succeeded and so no IPv4 one with the
  // same empty IP is in the list. Rank 3 puts the traceroute's entry before rank 1.
  ASSERT_EQ(list->All.size(), 2u);
  EXPECT_EQ(list->Best()->Source, "traceroute");
  EXPECT_EQ(list->BestV6()->Source, "timezone");
  EXPECT_EQ(String(list->BestV6()), "TZ(48/30)");
}

TEST_F(InternetLocationTest, ComputedOncePerNetworkChange) {
  testing::LogCapture logs;
  setGeo("9.9.9.9", geo("EU", "CH", 19281));
  setAddrs({"9.9.9.9/24"});
  checkForIPv6Stack();
  auto [a, okA] = GetInternetLocation();
  auto [b, okB] = GetInternetLocation();
  EXPECT_EQ(lookups(), 1) << "the second call computes nothing";
  EXPECT_NE(a.get(), b.get()) << "each caller gets its own list";
  EXPECT_EQ(a->All, b->All) << "sharing the entries";

  // Sets the flag that GetInternetLocation checks, so the next call computes anew instead of
  // copying the cached list.
  networkChangedBroadcast().NotifyAndReset();
  auto [c, okC] = GetInternetLocation();
  EXPECT_EQ(lookups(), 2);
  ASSERT_EQ(c->All.size(), 1u);
  // A new computation builds new entries; the list in a still holds the old one.
  EXPECT_NE(c->All[0], a->All[0]);

  // A failing interface list counts as nothing found.
  setInterfaceAddrsForTesting([]() -> Result<std::vector<InterfaceAddr>> {
    return foundation::errors::Unexpected(foundation::errors::New("route ip+net: no netlink"));
  });
  networkChangedBroadcast().NotifyAndReset();
  auto [d, okD] = GetInternetLocation();
  EXPECT_EQ(logs.Count("netenv: location: failed to get assigned global addresses: route ip+net: "
                       "no netlink"),
            1u);
  // With no interface addresses the traceroute is tried, gets no reply, and the time zone remains.
  ASSERT_EQ(d->All.size(), 1u);
  EXPECT_EQ(d->Best()->Source, "timezone");
}

TEST_F(InternetLocationTest, WithoutADatabaseEachVersionWaitsOnce) {
  // Each lookup stands for one that waited for a database in vain.
  auto hooks = setLocationHooksForTesting({});
  // Starts from the fixture's hooks, which the call above returned, and replaces the lookup alone.
  // The originals stay in hooks so that they can be restored.
  auto inVain = hooks;
  std::atomic<int> waits{0};
  inVain.geoLookup = [&](const netutils::IP&) -> Result<geoip::Location> {
    waits++;
    return foundation::errors::Unexpected(geoip::ErrNotAvailable());
  };
  setLocationHooksForTesting(inVain);
  std::vector<std::string> addrs;
  // Makes 50 global addresses of each version; {:x} writes the counter as a hexadecimal group, so
  // 50 becomes 32.
  for (int i = 1; i <= 50; i++) {
    addrs.push_back(fmt::format("9.9.{}.1/24", i));
    addrs.push_back(fmt::format("2a00:1450:{:x}::1/64", i));
  }
  setAddrs(addrs);
  checkForIPv6Stack();
  testing::LogCapture logs;
  auto [list, ok] = GetInternetLocation();
  // Restored before the checks: a failing ASSERT leaves the test at once, and the hook refers to
  // the local variable waits.
  setLocationHooksForTesting(hooks);
  EXPECT_EQ(waits.load(), 2) << "one per IP version, not one per address";
  // The 98 addresses that skip the lookup still get the same error, and addIP logs each of them.
  EXPECT_EQ(logs.Count("(from interface): geoip database not available"), 100u);
  // Time-zone entries of both versions would share the empty IP, so no more than one can remain.
  ASSERT_EQ(list->All.size(), 1u);
  EXPECT_EQ(list->Best()->Source, "timezone");

  // Each computation looks again.
  setLocationHooksForTesting(inVain);
  networkChangedBroadcast().NotifyAndReset();
  (void)GetInternetLocation();
  setLocationHooksForTesting(hooks);
  // Two more lookups, because the memory of a missing database lives in the GeoLookup of one
  // computation and ends with it.
  EXPECT_EQ(waits.load(), 4);
}

TEST_F(InternetLocationTest, APIEndpoints) {
  bool have = false;
  // Endpoints are registered for the whole process, and another test may have done it already, so
  // registration happens only when the path is absent.
  for (const auto& e : foundation::api::ExportEndpoints()) have |= e->Path == "network/location";
  if (!have) {
    ASSERT_FALSE(registerAPIEndpoints(nullptr));
  }
  std::map<std::string, std::shared_ptr<const foundation::api::Endpoint>> byPath;
  for (const auto& e : foundation::api::ExportEndpoints()) byPath[e->Path] = e;

  auto loc = byPath["network/location"];
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->Name, "Get Approximate Internet Location");
  EXPECT_EQ(loc->Description, "Returns an approximation of where the device is on the Internet.");
  EXPECT_EQ(loc->Read, foundation::api::PermitUser);
  EXPECT_EQ(loc->Write, foundation::api::NotSupported);
  EXPECT_EQ(loc->ReadMethod, "GET");
  auto tr = byPath["network/location/traceroute"];
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->Name, "Get Approximate Internet Location via Traceroute");
  EXPECT_EQ(tr->Description,
            "Returns an approximation of where the device is on the Internet using a the "
            "traceroute technique.");
  EXPECT_EQ(tr->Read, foundation::api::PermitUser);

  setAddrs({"192.168.1.10/24"});
  checkForIPv6Stack();
  foundation::api::Request req;
  // Calls the handler directly, without an HTTP request in between.
  auto v = loc->StructFunc(req);
  ASSERT_TRUE(v.has_value());
  // Compares the whole text, which pins the field names and their order in Describe as well as the
  // empty IP, written as an empty string.
  EXPECT_EQ(*v->Marshal(),
            R"({"All":[{"IP":"","IPVersion":4,"Location":{"Continent":{"Code":""},)"
            R"("Country":{"ISOCode":""},"Coordinates":{"AccuracyRadius":1000,"Latitude":48,)"
            R"("Longitude":30},"AutonomousSystemNumber":0,"AutonomousSystemOrganization":""},)"
            R"("Source":"timezone","SourceAccuracy":1}]})");

  // The traceroute passes its error on, or gives the entry it found.
  auto e = tr->StructFunc(req);
  // No probe is answered yet. Unlike GetInternetLocation, this endpoint does not fall back to the
  // time zone.
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "did not receive any actionable ICMP reply");
  setGeo("9.9.9.9", geo("EU", "CH", 19281));
  icmp_.onSend = [](const Probe& p) {
    EXPECT_TRUE(SubmitPacketToICMPListener(timeExceeded("9.9.9.9", p.id, p.seq)));
    return Error();
  };
  // Probes again although the network did not change, so the earlier failure must not have been
  // cached.
  auto ok = tr->StructFunc(req);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  auto text = *ok->Marshal();
  EXPECT_NE(text.find(R"("IP":"9.9.9.9")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("Source":"traceroute")"), std::string::npos) << text;
}

}  // namespace
}  // namespace firewall::netenv
