/*
 * Exercises an Entity whose outside data comes from hooks the tests install, so no location
 * database, resolver or real filter list is needed. The base fixture counts location calls and a
 * derived one counts list lookups, which lets tests tell a fresh load from a reused result. Data
 * runs from SetIP and Domain through the getters, FetchData or LoadLists into the entity's public
 * fields, then from ListOccurences through MatchLists into a block reason with its text, JSON and
 * TXT records. The hooks are set through free functions and outlive an entity, so the fixtures
 * install them before a test and remove them after it.
 */
#include "firewall/intel/entity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <mutex>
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

// The text must be a valid address, because the parse result is dereferenced without a check.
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
  // The resolver is reset first because a hook that is already set wins over later ones; one left
  // by an earlier test would block the hook of this test. The location hook captures this, so
  // TearDown has to remove it before the fixture is destroyed.
  void SetUp() override {
    detail::ResetReverseResolverForTesting();
    detail::SetLocationLookup([this](const IP& addr) -> foundation::Result<geoip::Location> {
      // Counted before the call, so a lookup that fails or throws still shows up in the counter.
      calls++;
      return lookup(addr);
    });
  }
  void TearDown() override {
    detail::SetLocationLookup(nullptr);
    detail::ResetReverseResolverForTesting();
  }

  std::atomic<int> calls{0};
  // Read at the time of each call, so a test can replace it after SetUp has run. A test that
  // leaves it alone gets country AT and AS number 123 for whatever address it asks about.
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

// The first getter triggers the lookup and fills the location fields together. The later getters
// and FetchData reuse them, which is why the counter ends at 1 after four requests.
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

// A lookup that succeeds with nothing in it still counts as found: the country is empty and the AS
// number 0, but both come with true. That flag is what separates this case from a failed lookup.
TEST_F(EntityTest, EmptyLocationIsFound) {
  lookup = [](const IP&) -> foundation::Result<geoip::Location> { return geoip::Location{}; };
  Entity e;
  e.SetIP(ip("1.2.3.4"));
  EXPECT_EQ(e.GetCountry(ctx), std::make_pair(std::string_view(), true));
  EXPECT_EQ(e.GetASN(ctx), std::make_pair(uint64_t{0}, true));
  EXPECT_TRUE(e.GetLocation(ctx).second);
}

// A failure is also a final result. The first getter stores the error text in LocationError, and
// the two getters after it answer false from that state without calling the hook again.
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

// With no address there is nothing to look up, and the getters differ: country and AS number give
// empty values with true, while GetLocation gives false. Callers cannot take true from the first
// two as proof that a location was loaded.
TEST_F(EntityTest, WithoutAddressNoLookup) {
  Entity e;
  EXPECT_EQ(e.GetCountry(ctx), std::make_pair(std::string_view(), true));
  EXPECT_EQ(e.GetASN(ctx), std::make_pair(uint64_t{0}, true));
  EXPECT_FALSE(e.GetLocation(ctx).second);
  EXPECT_EQ(calls.load(), 0);
}

// The reverse name is used when two things agree: the entity has reverse resolving enabled and the
// caller passes true. If either is absent, GetDomain answers from Domain.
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
  // A repeated request returns the stored reverse name, so the resolver count stays at 1.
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

  // With the hook removed, an entity that wants a reverse name has nobody to ask and reports not
  // found, the same answer as for a failed resolution.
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
  // The second pass makes both hooks throw. An exception must neither escape into a thread, where
  // it would end the process, nor leave the waiting threads stuck; it has to become a remembered
  // failure.
  for (const Case& c : {Case{"ok", false}, Case{"throws", true}}) {
    calls = 0;
    lookup = [&c](const IP&) -> foundation::Result<geoip::Location> {
      std::this_thread::sleep_for(20ms);  // let the others queue up
      if (c.throws) throw std::runtime_error("lookup exploded");
      return location("AT", 123);
    };
    std::atomic<int> resolves{0};
    // Needed on the second pass: without the reset, the new hook would be ignored and the old one
    // would still refer to the resolves counter of the pass before.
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
    // Holds the eight threads until the last has arrived, so their first requests overlap.
    // Together with the 20 ms sleep in the hooks, this makes it likely that seven of them arrive
    // while one is still loading.
    std::latch start(8);
    std::vector<std::thread> threads;
    // Each thread writes its own slot, so the vectors need no lock; they are sized beforehand and
    // read after the joins. Strings are stored rather than views, so the results do not depend on
    // the entity's memory.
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
    // The text of the exception ends up in LocationError, just as the message of a returned error
    // does.
    EXPECT_EQ(e.LocationError, c.throws ? "lookup exploded" : "") << c.name;
  }
}

// The second Do is skipped because the guard is already done, so runs stays at 1. Reset clears
// that state, and the next Do brings runs to 2.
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

// The domain comes first, then the CNAMEs in their given order, and a name that turns up again
// keeps its first place. In "split, then repeats", x.a.example.com. yields itself, a.example.com.
// and example.com.; the first CNAME adds nothing new, and y.example.com. adds itself but not its
// parent, which is already there. Splitting stops above the public suffix, so neither "com." nor
// "co.uk." is inspected.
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

// Pins the field names, their order and the forms of unset values, on which readers of this JSON
// depend. Before loading, Coordinates and the list results are null rather than empty, while CNAME
// is an array and IPScope a number.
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
            R"("Coordinates":null,"ASN":0,"ASOrg":"","LocationError":"",)"
            R"("BlockedByLists":null,"BlockedEntities":null,"ListOccurences":null,"ListsError":""})");
  e.FetchData(ctx);
  auto loaded = foundation::structs::MarshalJSON(e);
  ASSERT_TRUE(loaded.has_value());
  // The four location fields stand side by side in the output, so one substring checks their
  // values and their order together.
  EXPECT_NE(loaded->find(R"("Country":"AT","Coordinates":{"AccuracyRadius":50,"Latitude":48,"Longitude":16},"ASN":123,"ASOrg":"Example Org")"),
            std::string::npos)
      << *loaded;
}

// Lists looked up through counting stand-ins: "ads.example.com." on x and
// y, "example.com." on z, the AS number 123 on asn-list, 1.2.3.4 on y and
// the country AT on geo.
class EntityListsTest : public EntityTest {
 protected:
  // The base SetUp runs first because AS number and country lists are looked up with values that
  // come from the location hook.
  void SetUp() override {
    EntityTest::SetUp();
    detail::SetListLookups({
        .domain = [this](std::string_view d) -> foundation::Result<Strings> {
          domainLookups++;
          std::lock_guard l(mu);
          domainsAsked.emplace_back(d);
          if (failDomains) return errors::Unexpected(errors::New("cache broken"));
          // Unsorted and with a repeat on purpose: the entity is expected to store {"x", "y"}, so
          // sorting and removing repeats is its job and not that of the lookup.
          if (d == "ads.example.com.") return Strings{"y", "x", "y"};
          if (d == "example.com.") return Strings{"z"};
          return Strings{};
        },
        .asn = [this](std::string_view a) -> foundation::Result<Strings> {
          asnLookups++;
          if (a == "123") return Strings{"asn-list"};
          return Strings{};
        },
        .ip = [this](const IP& addr) -> foundation::Result<Strings> {
          ipLookups++;
          // Runs before the throw, so waiting threads queue up in the failing case as well.
          std::this_thread::sleep_for(slow);
          if (throwIP) throw std::runtime_error("ip lookup exploded");
          if (addr == ip("1.2.3.4")) return Strings{"y"};
          return Strings{};
        },
        .country = [this](std::string_view c) -> foundation::Result<Strings> {
          countryLookups++;
          if (c == "AT") return Strings{"geo"};
          return Strings{};
        },
    });
  }
  // Undoes SetUp in reverse. The lookups capture this fixture and must be gone before its counters
  // and mutex are destroyed.
  void TearDown() override {
    detail::SetListLookups({});
    EntityTest::TearDown();
  }

  std::atomic<int> domainLookups{0}, asnLookups{0}, ipLookups{0}, countryLookups{0};
  std::atomic<bool> failDomains{false}, throwIP{false};
  // Not atomic, so a test has to set it before it starts threads that load lists.
  std::chrono::milliseconds slow{0};
  std::mutex mu;
  Strings domainsAsked;  // guarded by mu
};

// Results are keyed by the text that was looked up, so the AS number appears as "123" next to the
// address, the country and the domains. With subdomain splitting on, ads.example.com. costs two
// domain lookups and the other three kinds cost one each, which gives the 2 and 3 checked at the
// end.
TEST_F(EntityListsTest, LoadsEveryKindUnderItsText) {
  Entity e;
  e.Domain = "ads.example.com.";
  e.ResolveSubDomainLists(ctx, true);
  e.SetIP(ip("1.2.3.4"));
  e.FetchData(ctx);
  using Occ = std::map<std::string, Strings>;
  EXPECT_EQ(e.ListOccurences, (Occ{{"1.2.3.4", {"y"}},
                                   {"123", {"asn-list"}},
                                   {"AT", {"geo"}},
                                   {"ads.example.com.", {"x", "y"}},
                                   {"example.com.", {"z"}}}));
  EXPECT_EQ(domainsAsked, (Strings{"ads.example.com.", "example.com."}));
  EXPECT_EQ(e.ListsError, "");

  // Loaded kinds are not looked up again; options changed afterwards do not
  // change what was loaded.
  e.EnableCNAMECheck(ctx, true);
  e.ResolveSubDomainLists(ctx, false);
  e.LoadLists(ctx);
  EXPECT_EQ(domainLookups.load(), 2);
  EXPECT_EQ(asnLookups.load() + ipLookups.load() + countryLookups.load(), 3);
}

// The columns give the expected number of lookups per kind. An address outside the global scope is
// not looked up itself, yet its AS number and country are, because the location hook answers for
// it too. If the location fails, those two drop out and the address lookup remains. An empty
// domain causes no domain lookup.
TEST_F(EntityListsTest, PrivateAndMissingDataLoadNoLists) {
  struct Case {
    const char* name;
    const char* addr;  // "" for none
    const char* domain;
    bool locationFails;
    int domains, asns, ips, countries;
  };
  const Case cases[] = {
      {"site-local", "10.1.2.3", "", false, 0, 1, 0, 1},
      {"host-local", "127.0.0.1", "", false, 0, 1, 0, 1},
      {"link-local v6", "fe80::1", "", false, 0, 1, 0, 1},
      {"mapped private", "::ffff:192.168.1.1", "", false, 0, 1, 0, 1},
      {"global", "1.2.3.4", "", false, 0, 1, 1, 1},
      {"location failed", "1.2.3.4", "", true, 0, 0, 1, 0},
      {"no address", "", "a.example.", false, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The counters belong to the fixture and not to the entity, so they must start at zero for
    // each case.
    domainLookups = asnLookups = ipLookups = countryLookups = 0;
    lookup = [&c](const IP&) -> foundation::Result<geoip::Location> {
      if (c.locationFails) return errors::Unexpected(errors::New("no database"));
      return location("AT", 123);
    };
    Entity e;
    e.Domain = c.domain;
    if (*c.addr) e.SetIP(ip(c.addr));
    e.LoadLists(ctx);
    EXPECT_EQ(domainLookups.load(), c.domains) << c.name;
    EXPECT_EQ(asnLookups.load(), c.asns) << c.name;
    EXPECT_EQ(ipLookups.load(), c.ips) << c.name;
    EXPECT_EQ(countryLookups.load(), c.countries) << c.name;
    EXPECT_EQ(e.ListOccurences.count(c.addr), std::string(c.addr) == "1.2.3.4" ? 1u : 0u)
        << c.name;
  }
}

TEST_F(EntityListsTest, FailedKindKeepsItsErrorAndOthersLoad) {
  failDomains = true;
  Entity e;
  e.Domain = "ads.example.com.";
  e.SetIP(ip("1.2.3.4"));
  e.LoadLists(ctx);
  EXPECT_EQ(e.ListsError, "cache broken");
  EXPECT_EQ(e.ListOccurences.count("ads.example.com."), 0u);
  EXPECT_EQ(e.ListOccurences.count("1.2.3.4"), 1u);
  // Not tried again until ResetLists.
  failDomains = false;
  e.LoadLists(ctx);
  EXPECT_EQ(domainLookups.load(), 1);
  e.ResetLists();
  EXPECT_EQ(e.ListsError, "cache broken");  // kept
  EXPECT_TRUE(e.ListOccurences.empty());
  e.LoadLists(ctx);
  EXPECT_EQ(domainLookups.load(), 2);
  EXPECT_EQ(e.ListOccurences.count("ads.example.com."), 1u);
}

// Round 1 expects one lookup of each kind and round 2 a total of two, because ResetLists at the
// end of a round makes the kinds loadable again. A throwing address lookup must not keep the
// country list from loading or leave threads waiting.
TEST_F(EntityListsTest, LoadersRunOnceUnderEightThreadsAndAgainAfterReset) {
  slow = 20ms;  // let the others queue up behind the IP lookup
  for (bool throws : {false, true}) {
    throwIP = throws;
    ipLookups = domainLookups = asnLookups = countryLookups = 0;
    Entity e;
    e.Domain = "ads.example.com.";
    e.SetIP(ip("1.2.3.4"));
    for (int round = 1; round <= 2; ++round) {
      std::latch start(8);
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
          start.arrive_and_wait();
          e.LoadLists(ctx);
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(ipLookups.load(), round) << throws;
      EXPECT_EQ(domainLookups.load(), round) << throws;
      EXPECT_EQ(asnLookups.load(), round) << throws;
      EXPECT_EQ(countryLookups.load(), round) << throws;
      EXPECT_EQ(e.ListOccurences.count("1.2.3.4"), throws ? 0u : 1u) << throws;
      EXPECT_EQ(e.ListsError, throws ? "ip lookup exploded" : "") << throws;
      EXPECT_EQ(e.ListOccurences.count("AT"), 1u) << throws;
      // Called after the threads are joined, so the reset cannot run while a loader is at work.
      e.ResetLists();
    }
    EXPECT_EQ(calls.load(), 1);  // the location loads once per entity
    // The next pass uses a new entity, which loads its location again, so the fixture's counter
    // has to restart.
    calls = 0;
  }
}

// The flags still take new values after the lists were loaded. The options are switched on before
// LoadLists, so switching them off is a real change.
TEST_F(EntityListsTest, ChangingOptionsAfterLoadingIsLogged) {
  Entity e;
  e.Domain = "ads.example.com.";
  e.ResolveSubDomainLists(ctx, true);
  e.EnableCNAMECheck(ctx, true);
  e.LoadLists(ctx);
  e.ResolveSubDomainLists(ctx, false);
  e.EnableCNAMECheck(ctx, false);
  EXPECT_FALSE(e.SubDomainListsEnabled());
  EXPECT_FALSE(e.CNAMECheckEnabled());
  // ResetLists clears both flags too.
  e.ResolveSubDomainLists(ctx, true);
  e.EnableCNAMECheck(ctx, true);
  e.ResetLists();
  EXPECT_FALSE(e.SubDomainListsEnabled());
  EXPECT_FALSE(e.CNAMECheckEnabled());
}

TEST_F(EntityListsTest, MatchListsAndBlockReason) {
  Entity e;
  e.ListOccurences = {{"example.com.", {"x", "y"}}, {"1.2.3.4", {"y"}}};
  ASSERT_TRUE(e.MatchLists({"y"}));
  EXPECT_EQ(e.BlockedByLists, Strings{"y"});
  EXPECT_EQ(e.BlockedEntities, (Strings{"1.2.3.4", "example.com."}));  // table order
  auto why = e.ListBlockReason();
  ASSERT_EQ(why.matches.size(), 2u);
  EXPECT_EQ(why.matches[1].Entity, "example.com.");
  EXPECT_EQ(why.matches[1].ActiveLists, Strings{"y"});
  EXPECT_EQ(why.matches[1].InactiveLists, Strings{"x"});
  EXPECT_EQ(why.String(),
            "1.2.3.4 in activated lists y and example.com. in activated lists y and in "
            "deactivated lists x");
  EXPECT_EQ(*why.MarshalJSON(),
            R"({"filterlists":[{"Entity":"1.2.3.4","ActiveLists":["y"],"InactiveLists":null},)"
            R"({"Entity":"example.com.","ActiveLists":["y"],"InactiveLists":["x"]}]})");

  // An empty list answers false and keeps the previous result.
  EXPECT_FALSE(e.MatchLists({}));
  EXPECT_EQ(e.BlockedByLists, Strings{"y"});
  // Active lists x,y: "," in the text, ", " in the records.
  ASSERT_TRUE(e.MatchLists({"x", "y", "q"}));
  EXPECT_EQ(e.BlockedByLists, (Strings{"y", "x"}));
  why = e.ListBlockReason();
  EXPECT_EQ(why.String(),
            "1.2.3.4 in activated lists y and example.com. in activated lists x,y");
  auto rrs = why.GetExtraRRs(ctx, network::dnsmsg::Message());
  // One record per entity here, because both lists of example.com. are now active. An entity with
  // inactive lists gets a further record, as the next test shows.
  ASSERT_EQ(rrs.size(), 2u);
  EXPECT_EQ(rrs[0].TXT(), Strings{"1.2.3.4 is blocked by filter lists y"});
  EXPECT_EQ(rrs[1].TXT(), Strings{"example.com. is blocked by filter lists x, y"});
  EXPECT_EQ(rrs[1].Owner().String(), "info.gatewright.");
  EXPECT_EQ(rrs[1].TTL(), 0u);
  // Not on any of them.
  EXPECT_FALSE(e.MatchLists({"q"}));
  EXPECT_TRUE(e.BlockedByLists.empty());
  EXPECT_EQ(e.ListBlockReason().String(), "");
  EXPECT_EQ(*e.ListBlockReason().MarshalJSON(), R"({"filterlists":null})");
}

TEST_F(EntityListsTest, RecordsCarryNamesAsText) {
  // A name from a reply cannot add fields or records: quotes, ";" and line
  // breaks stay text of the one TXT string.
  ListBlockReason why({ListMatch{.Entity = "a\" b\";x.\n; IN A 1.2.3.4",
                                 .ActiveLists = {"y"},
                                 .InactiveLists = {"x", "z"}}});
  auto rrs = why.GetExtraRRs(ctx, network::dnsmsg::Message());
  // A single match gives two records, one for the active lists and one for the inactive ones, with
  // different wording.
  ASSERT_EQ(rrs.size(), 2u);
  EXPECT_EQ(rrs[0].TXT(), Strings{"a\" b\";x.\n; IN A 1.2.3.4 is blocked by filter lists y"});
  EXPECT_EQ(rrs[1].TXT(),
            Strings{"a\" b\";x.\n; IN A 1.2.3.4 would be blocked by filter lists x, z"});
  // 16 is the DNS type number of TXT.
  EXPECT_EQ(rrs[1].Type(), 16);
}

TEST(IntelModule, Registered) {
  // Called twice to check that a repeated call leaves the module registered.
  InitComponent();
  InitComponent();
  auto* m = foundation::modules::Default().GetModule("intel");
  ASSERT_NE(m, nullptr);
  // Its dependencies register with it.
  EXPECT_NE(foundation::modules::Default().GetModule("geoip"), nullptr);
  EXPECT_NE(foundation::modules::Default().GetModule("filterlists"), nullptr);
  EXPECT_NE(foundation::modules::Default().GetModule("customlists"), nullptr);
}

}  // namespace
}  // namespace firewall::intel
