#include "firewall/intel/entity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "firewall/intel/geoip/geoip.hpp"
#include "firewall/status/status.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/structs/structs.hpp"

namespace firewall::intel {
namespace {

namespace errors = foundation::errors;
using namespace std::chrono_literals;
using network::netutils::IP;
using Strings = std::vector<std::string>;

IP ip(const char* text) { return *IP::Parse(text); }

geoip::Location location(const char* country, uint64_t asn) {
  geoip::Location l;
  l.Country.ISOCode = country;
  l.AutonomousSystemNumber = asn;
  l.AutonomousSystemOrganization = "Example Org";
  l.Coordinates = {.AccuracyRadius = 50, .Latitude = 48, .Longitude = 16};
  return l;
}

// Installs a location lookup for one test and counts its calls.
class EntityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::ResetReverseResolverForTesting();
    detail::SetLocationLookup([this](const IP& addr) -> foundation::Result<geoip::Location> {
      calls++;
      return lookup(addr);
    });
  }
  void TearDown() override {
    detail::SetLocationLookup(nullptr);
    detail::ResetReverseResolverForTesting();
  }

  std::atomic<int> calls{0};
  std::function<foundation::Result<geoip::Location>(const IP&)> lookup =
      [](const IP&) -> foundation::Result<geoip::Location> { return location("AT", 123); };
  Context ctx = Context::Background();
};

TEST_F(EntityTest, SetIPSetsTheScope) {
  Entity e;
  EXPECT_FALSE(e.GetIP().second);
  e.SetIP(ip("::ffff:10.1.2.3"));
  EXPECT_EQ(e.IPScope, network::netutils::IPScope::SiteLocal);
  EXPECT_EQ(e.GetIP(), std::make_pair(ip("10.1.2.3"), true));
  e.SetIP(ip("8.8.8.8"));
  EXPECT_EQ(e.IPScope, network::netutils::IPScope::Global);
  e.SetDstPort(443);
  EXPECT_EQ(e.DstPort(), 443);
  EXPECT_EQ(&e.Init(), &e);
}

TEST_F(EntityTest, LocationFillsTheEntityOnce) {
  Entity e;
  e.SetIP(ip("1.2.3.4"));
  EXPECT_EQ(e.GetCountry(ctx), std::make_pair(std::string_view("AT"), true));
  EXPECT_EQ(e.GetASN(ctx), std::make_pair(uint64_t{123}, true));
  auto [loc, found] = e.GetLocation(ctx);
  EXPECT_TRUE(found);
  EXPECT_EQ(loc, location("AT", 123));
  EXPECT_EQ(e.ASOrg, "Example Org");
  ASSERT_TRUE(e.Coordinates.has_value());
  EXPECT_EQ(e.Coordinates->Latitude, 48);
  EXPECT_EQ(e.LocationError, "");
  e.FetchData(ctx);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(EntityTest, EmptyLocationIsFound) {
  lookup = [](const IP&) -> foundation::Result<geoip::Location> { return geoip::Location{}; };
  Entity e;
  e.SetIP(ip("1.2.3.4"));
  EXPECT_EQ(e.GetCountry(ctx), std::make_pair(std::string_view(), true));
  EXPECT_EQ(e.GetASN(ctx), std::make_pair(uint64_t{0}, true));
  EXPECT_TRUE(e.GetLocation(ctx).second);
}

TEST_F(EntityTest, FailedLocationIsRemembered) {
  lookup = [](const IP&) -> foundation::Result<geoip::Location> {
    return errors::Unexpected(errors::New("geoip database not available"));
  };
  Entity e;
  e.SetIP(ip("1.2.3.4"));
  EXPECT_EQ(e.GetCountry(ctx), std::make_pair(std::string_view(), false));
  EXPECT_EQ(e.GetASN(ctx), std::make_pair(uint64_t{0}, false));
  EXPECT_FALSE(e.GetLocation(ctx).second);
  EXPECT_EQ(e.LocationError, "geoip database not available");
  EXPECT_EQ(calls.load(), 1);  // not retried
}

TEST_F(EntityTest, WithoutAddressNoLookup) {
  Entity e;
  EXPECT_EQ(e.GetCountry(ctx), std::make_pair(std::string_view(), true));
  EXPECT_EQ(e.GetASN(ctx), std::make_pair(uint64_t{0}, true));
  EXPECT_FALSE(e.GetLocation(ctx).second);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(EntityTest, GetDomainAndReverseResolution) {
  std::atomic<int> resolves{0};
  std::string askedIP;
  uint8_t askedLevel = 0;
  SetReverseResolver([&](const Context&, std::string_view addr,
                         uint8_t level) -> foundation::Result<std::string> {
    resolves++;
    askedIP = addr;
    askedLevel = level;
    return std::string("host.example.com.");
  });
  // A second hook is ignored.
  SetReverseResolver([](const Context&, std::string_view, uint8_t) -> foundation::Result<std::string> {
    return std::string("other.");
  });

  Entity plain;
  plain.Domain = "example.com.";
  plain.SetIP(ip("1.2.3.4"));
  // Without reverse resolving enabled the flag changes nothing.
  EXPECT_EQ(plain.GetDomain(ctx, true), std::make_pair(std::string_view("example.com."), true));
  EXPECT_EQ(resolves.load(), 0);

  Entity e;
  e.Domain = "example.com.";
  e.SetIP(ip("::ffff:1.2.3.4"));
  e.EnableReverseResolving();
  EXPECT_EQ(e.GetDomain(ctx, false), std::make_pair(std::string_view("example.com."), true));
  EXPECT_EQ(e.GetDomain(ctx, true), std::make_pair(std::string_view("host.example.com."), true));
  EXPECT_EQ(e.GetDomain(ctx, true).first, "host.example.com.");
  EXPECT_EQ(resolves.load(), 1);
  EXPECT_EQ(askedIP, "1.2.3.4");
  EXPECT_EQ(askedLevel, firewall::status::SecurityLevelNormal);

  Entity none;
  EXPECT_EQ(none.GetDomain(ctx, false), std::make_pair(std::string_view(), false));
}

TEST_F(EntityTest, FailedReverseResolutionIsNotFound) {
  SetReverseResolver([](const Context&, std::string_view, uint8_t) -> foundation::Result<std::string> {
    return errors::Unexpected(errors::New("no PTR"));
  });
  Entity e;
  e.Domain = "example.com.";
  e.SetIP(ip("1.2.3.4"));
  e.EnableReverseResolving();
  // Domain is not consulted when the reverse domain may be used.
  EXPECT_EQ(e.GetDomain(ctx, true), std::make_pair(std::string_view(), false));
  EXPECT_EQ(e.ReverseDomain, "");

  detail::ResetReverseResolverForTesting();
  Entity noHook;
  noHook.SetIP(ip("1.2.3.4"));
  noHook.EnableReverseResolving();
  EXPECT_FALSE(noHook.GetDomain(ctx, true).second);
}

// Eight threads ask one entity at once: each loader runs once, and the
// others wait for its result, also when it throws.
TEST_F(EntityTest, LoadersRunOnceUnderEightThreads) {
  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case& c : {Case{"ok", false}, Case{"throws", true}}) {
    calls = 0;
    lookup = [&c](const IP&) -> foundation::Result<geoip::Location> {
      std::this_thread::sleep_for(20ms);  // let the others queue up
      if (c.throws) throw std::runtime_error("lookup exploded");
      return location("AT", 123);
    };
    std::atomic<int> resolves{0};
    detail::ResetReverseResolverForTesting();
    SetReverseResolver([&](const Context&, std::string_view,
                           uint8_t) -> foundation::Result<std::string> {
      resolves++;
      std::this_thread::sleep_for(20ms);
      if (c.throws) throw std::runtime_error("resolver exploded");
      return std::string("host.example.com.");
    });

    Entity e;
    e.SetIP(ip("1.2.3.4"));
    e.EnableReverseResolving();
    std::latch start(8);
    std::vector<std::thread> threads;
    std::vector<std::pair<std::string, bool>> countries(8), domains(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        countries[i] = e.GetCountry(ctx);
        domains[i] = e.GetDomain(ctx, true);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1) << c.name;
    EXPECT_EQ(resolves.load(), 1) << c.name;
    for (int i = 0; i < 8; ++i) {
      if (c.throws) {
        EXPECT_EQ(countries[i], std::make_pair(std::string(), false)) << c.name;
        EXPECT_EQ(domains[i], std::make_pair(std::string(), false)) << c.name;
      } else {
        EXPECT_EQ(countries[i], std::make_pair(std::string("AT"), true)) << c.name;
        EXPECT_EQ(domains[i], std::make_pair(std::string("host.example.com."), true)) << c.name;
      }
    }
    EXPECT_EQ(e.LocationError, c.throws ? "lookup exploded" : "") << c.name;
  }
}

TEST(OnceGuard, ResetRunsAgain) {
  onceGuard g;
  int runs = 0;
  auto fail = [](const std::string&) {};
  g.Do([&] { runs++; }, fail);
  g.Do([&] { runs++; }, fail);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(g.Done());
  g.Reset();
  EXPECT_FALSE(g.Done());
  g.Do([&] { runs++; }, fail);
  EXPECT_EQ(runs, 2);
}

TEST_F(EntityTest, DomainsToInspectOrderAndRepeats) {
  struct Case {
    const char* name;
    std::string domain;
    Strings cnames;
    bool cnameCheck, subDomains;
    Strings want;
  };
  const Case cases[] = {
      {"domain only", "a.example.com.", {"b.example.net."}, false, false, {"a.example.com."}},
      {"cnames in order",
       "a.example.com.",
       {"c.example.net.", "b.example.net."},
       true,
       false,
       {"a.example.com.", "c.example.net.", "b.example.net."}},
      {"repeats once",
       "a.example.com.",
       {"b.example.net.", "a.example.com.", "b.example.net."},
       true,
       false,
       {"a.example.com.", "b.example.net."}},
      {"split, then repeats",
       "x.a.example.com.",
       {"a.example.com.", "y.example.com."},
       true,
       true,
       {"x.a.example.com.", "a.example.com.", "example.com.", "y.example.com."}},
      {"split without cnames",
       "x.a.example.co.uk.",
       {},
       true,
       true,
       {"x.a.example.co.uk.", "a.example.co.uk.", "example.co.uk."}},
  };
  for (const auto& c : cases) {
    Entity e;
    e.Domain = c.domain;
    e.CNAME = c.cnames;
    e.EnableCNAMECheck(ctx, c.cnameCheck);
    e.ResolveSubDomainLists(ctx, c.subDomains);
    EXPECT_EQ(e.CNAMECheckEnabled(), c.cnameCheck);
    EXPECT_EQ(detail::domainsToInspect(e, ctx), c.want) << c.name;
  }
}

TEST_F(EntityTest, JSONForm) {
  Entity e;
  e.Domain = "example.com.";
  e.CNAME = {"cdn.example.net."};
  e.Protocol = 6;
  e.Port = 51000;
  e.SetIP(ip("1.2.3.4"));
  auto none = foundation::structs::MarshalJSON(e);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none,
            R"({"Protocol":6,"Port":51000,"Domain":"example.com.","ReverseDomain":"",)"
            R"("CNAME":["cdn.example.net."],"IP":"1.2.3.4","IPScope":4,"Country":"",)"
            R"("Coordinates":null,"ASN":0,"ASOrg":"","LocationError":""})");
  e.FetchData(ctx);
  auto loaded = foundation::structs::MarshalJSON(e);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_NE(loaded->find(R"("Country":"AT","Coordinates":{"AccuracyRadius":50,"Latitude":48,"Longitude":16},"ASN":123,"ASOrg":"Example Org")"),
            std::string::npos)
      << *loaded;
}

TEST(IntelModule, Registered) {
  InitComponent();
  InitComponent();
  auto* m = foundation::modules::Default().GetModule("intel");
  ASSERT_NE(m, nullptr);
  // Its dependencies register with it.
  EXPECT_NE(foundation::modules::Default().GetModule("geoip"), nullptr);
  EXPECT_NE(foundation::modules::Default().GetModule("filterlists"), nullptr);
}

}  // namespace
}  // namespace firewall::intel
