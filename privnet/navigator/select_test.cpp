// Hub selection, regions and map intelligence.
#include <gtest/gtest.h>

#include "privnet/navigator/region.hpp"
#include "privnet/navigator/testmap_test.hpp"

namespace privnet::navigator {
namespace {

using testmap::Builder;
using testmap::MustPin;
using testmap::StateOf;
namespace endpoints = firewall::profile::endpoints;

// Uses EXPECT because ASSERT macros can't be used in a function that returns a value. A text that
// fails to parse marks the test as failed, but the rules are still returned.
endpoints::Endpoints Rules(std::vector<std::string> texts) {
  auto [eps, err] = endpoints::ParseEndpoints(texts);
  EXPECT_FALSE(err) << err.Message();
  return eps;
}

// Parses the advisory texts inside the given object and returns the same pointer, so a caller can
// later compare it by address with what the map holds.
std::shared_ptr<hub::Intel> ParsedIntel(std::shared_ptr<hub::Intel> in) {
  EXPECT_FALSE(in->ParseAdvisories());
  return in;
}

// A pin with the given state alone, on its own map.
struct LonePin {
  // Declared before the pin, so the pin pointer is released first when the struct is destroyed.
  MapPtr m;
  PinPtr p;
};
LonePin WithState(PinState s, std::string v4 = "1.0.0.1", std::string v6 = "") {
  Builder b;
  b.Hub("P", {.v4 = v4, .v6 = v6});
  LonePin lp{b.Build(), nullptr};
  lp.p = MustPin(lp.m, "P");
  // Written after Build, so the assignment replaces whatever flags the pin had. The lock is
  // declared after lp and therefore unlocks before the local map pointer goes away.
  std::unique_lock l(lp.m->Mutex());
  lp.p->State = s;
  return lp;
}

// Each row changes one thing against a passing state. usable is 16 + 32 + 64 = 112. Adding
// UsageDiscouraged gives 624 and a transit hub is refused, while adding UsageAsHomeDiscouraged
// gives 1136 and it is still accepted.
TEST(MatcherTest, DefaultMasksPerHubType) {
  const PinState usable = StateReachable | StateActive | StateHasRequiredInfo;
  struct Case {
    HubType type;
    PinState state;
    bool want;
  } cases[] = {
      {HubType::TransitHub, usable, true},
      {HubType::TransitHub, StateReachable, false},  // not active
      {HubType::TransitHub, usable | StateIsHomeHub, false},
      {HubType::TransitHub, usable | StateUsageAsHomeDiscouraged, true},
      {HubType::TransitHub, usable | StateUsageDiscouraged, false},
      {HubType::HomeHub, StateNone, true},  // neither reachable nor active
      {HubType::HomeHub, StateIsHomeHub, false},
      {HubType::HomeHub, StateUsageAsHomeDiscouraged, false},
      {HubType::HomeHub, StateUsageAsDestinationDiscouraged, true},
      {HubType::DestinationHub, usable, true},
      {HubType::DestinationHub, StateActive, false},
      {HubType::DestinationHub, usable | StateUsageAsDestinationDiscouraged, false},
      {HubType::DestinationHub, usable | StateUsageAsHomeDiscouraged, true},
      {HubType::DestinationHub, usable | StateOffline, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.type) << " " << String(c.state));
    auto lp = WithState(c.state);
    // With no intelligence and no policies given, the verdict rests on the default state masks
    // alone.
    EXPECT_EQ(navigator::DefaultOptions().Matcher(c.type, nullptr)(*lp.p), c.want);
  }
}

TEST(MatcherTest, CallerMasks) {
  // The home matcher drops Reachable and Active even when asked for.
  Options o = navigator::DefaultOptions();
  // The pin below has no flags at all, so it could not pass if these two were still required.
  o.Regard = StateReachable | StateActive;
  auto lp = WithState(StateNone);
  EXPECT_TRUE(o.Matcher(HubType::HomeHub, nullptr)(*lp.p));

  // Without defaults and masks every state passes.
  Options none;
  none.NoDefaults = true;
  // 0x1F7F is each flag in allStates at once: 0x7F covers Invalid to Active, 0x1F00 covers Trusted
  // to IsHomeHub, and the unused 128 stays clear.
  for (PinState s : {StateNone, StateInvalid | StateIsHomeHub, static_cast<PinState>(0x1F7F)}) {
    auto l2 = WithState(s);
    EXPECT_TRUE(none.Matcher(HubType::TransitHub, nullptr)(*l2.p));
  }

  // Trusted destinations, with or without defaults.
  for (bool noDefaults : {false, true}) {
    // Both pins are reachable and active, so they differ in StateTrusted only and the defaults
    // can't be what separates them.
    Options t;
    t.NoDefaults = noDefaults;
    t.RequireTrustedDestinationHubs = true;
    auto untrusted = WithState(StateReachable | StateActive);
    auto trusted = WithState(StateReachable | StateActive | StateTrusted);
    EXPECT_FALSE(t.Matcher(HubType::DestinationHub, nullptr)(*untrusted.p));
    EXPECT_TRUE(t.Matcher(HubType::DestinationHub, nullptr)(*trusted.p));
    // The trust requirement is limited to destinations: the pin just refused as a destination
    // still passes as a transit hub.
    EXPECT_TRUE(t.Matcher(HubType::TransitHub, nullptr)(*untrusted.p));
  }

  Options d;
  // The pin has the flags the defaults ask for, so the caller's Disregard mask is what refuses it.
  d.Disregard = StateTrusted;
  auto trusted = WithState(StateReachable | StateActive | StateTrusted);
  EXPECT_FALSE(d.Matcher(HubType::TransitHub, nullptr)(*trusted.p));
}

TEST(MatcherTest, Policies) {
  const PinState usable = StateReachable | StateActive;
  struct Case {
    std::string name;
    // The outer list holds the policies in the order they are checked, and each inner list holds
    // the rules of one policy.
    std::vector<std::vector<std::string>> policies;
    std::string v4, v6;
    bool want;
  } cases[] = {
      {"no policies", {}, "1.0.0.1", "", true},
      {"denied", {{"- 1.0.0.0/24"}}, "1.0.0.1", "", false},
      {"first permit ends", {{"+ 1.0.0.1"}, {"- *"}}, "1.0.0.1", "", true},
      {"no match goes on", {{"+ 9.9.9.9"}, {"- *"}}, "1.0.0.1", "", false},
      {"empty skipped", {{}, {"- 1.0.0.1"}}, "1.0.0.1", "", false},
      {"v6 entity", {{"- 2001:db8::/32"}}, "1.0.0.1", "2001:db8::1", false},
      {"v4 only", {{"- 2001:db8::/32"}}, "1.0.0.1", "", true},
      {"v6 only pin", {{"- 1.0.0.0/8"}}, "", "2001:db8::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = navigator::DefaultOptions();
    // An empty inner list becomes a policy without rules, which must be passed over and not taken
    // as a permit or a denial.
    for (const auto& p : c.policies) o.HubPolicies.push_back(MakeHubPolicy(Rules(p)));
    // The pin gets an entity for each address given. In the "v6 entity" row the IPv4 address
    // matches no rule, yet the denial of the IPv6 address refuses the pin.
    auto lp = WithState(usable, c.v4, c.v6);
    EXPECT_EQ(o.Matcher(HubType::TransitHub, nullptr)(*lp.p), c.want);
  }
}

TEST(MatcherTest, AdvisoriesPerHubType) {
  auto in = std::make_shared<hub::Intel>();
  in->HubAdvisory = {"- 1.0.0.1"};
  in->HomeHubAdvisory = {"- 1.0.0.2"};
  in->DestinationHubAdvisory = {"- 1.0.0.3"};
  auto intel = ParsedIntel(in);
  struct Case {
    std::string ip;
    bool home, transit, dest;
  } cases[] = {
      {"1.0.0.1", false, false, false},
      {"1.0.0.2", false, true, true},
      {"1.0.0.3", true, true, false},
      {"1.0.0.4", true, true, true},
  };
  Options o;
  // The pins carry no state flags, so with the default masks on, transit and destination would
  // fail before the advisories could show any effect.
  o.NoDefaults = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto lp = WithState(StateNone, c.ip);
    EXPECT_EQ(o.Matcher(HubType::HomeHub, intel)(*lp.p), c.home);
    EXPECT_EQ(o.Matcher(HubType::TransitHub, intel)(*lp.p), c.transit);
    EXPECT_EQ(o.Matcher(HubType::DestinationHub, intel)(*lp.p), c.dest);
  }
  // Unparsed intelligence adds nothing.
  auto raw = std::make_shared<hub::Intel>();
  // Once parsed, this rule would deny every pin. The pass below shows that the matcher works from
  // the parsed rules and not from these texts.
  raw->HubAdvisory = {"- *"};
  auto lp = WithState(StateNone);
  EXPECT_TRUE(o.Matcher(HubType::TransitHub, raw)(*lp.p));
  // The options are left as they were.
  EXPECT_TRUE(o.HubPolicies.empty());
}

TEST(MatcherTest, EntryAndExitPolicies) {
  Builder b;
  auto h = b.Hub("P", {.v4 = "1.0.0.1"});
  {
    // The policies go into a copy of the announcement that replaces the old one, and this happens
    // before Build makes a pin from the hub.
    auto info = std::make_shared<hub::Announcement>(*h->Info);
    info->entryPolicy = std::make_shared<hub::PolicyList>(Rules({"+ *"}));
    info->exitPolicy = std::make_shared<hub::PolicyList>(Rules({"- 10.0.0.0/8", "+ *"}));
    h->Info = info;
  }
  auto m = b.Build();
  auto p = MustPin(m, "P");
  auto entity = [](std::string ip) {
    auto e = std::make_shared<firewall::intel::Entity>();
    e->SetIP(testmap::ParseIP(ip));
    return e;
  };
  Options o;
  o.NoDefaults = true;
  o.CheckHubExitPolicyWith = entity("10.1.1.1");
  EXPECT_FALSE(o.Matcher(HubType::DestinationHub, nullptr)(*p));
  o.CheckHubExitPolicyWith = entity("8.8.8.8");
  EXPECT_TRUE(o.Matcher(HubType::DestinationHub, nullptr)(*p));
  o.CheckHubEntryPolicyWith = entity("10.1.1.1");
  EXPECT_TRUE(o.Matcher(HubType::DestinationHub, nullptr)(*p));
}

// Lane minimums grow with the member count and are rounded up. With nothing configured, 5 members
// give 3 regional lanes (5 * 0.5 = 2.5) and 2 satellite lanes (5 * 0.3 = 1.5). An empty region
// still gets a minimum of 1 for both.
TEST(RegionTest, Properties) {
  // Sets just the ID and lets f change single fields, so the rest keep their initial values and
  // select the built-in defaults.
  auto cfg = [](auto f) {
    auto c = std::make_shared<hub::RegionConfig>();
    c->ID = "r";
    f(*c);
    return c;
  };
  struct Case {
    std::string name;
    std::shared_ptr<hub::RegionConfig> c;
    int members;
    int regionalMin, regionalMax, satelliteMin, internalMin, internalHops;
  } cases[] = {
      {"all zero", cfg([](auto&) {}), 5, 3, 2, 2, 3, 3},
      {"per hub", cfg([](auto& c) {
         c.RegionalMinLanes = 2;
         // 7 members * 0.5 = 3.5, rounded up to 4, which beats the configured minimum of 2.
         c.RegionalMinLanesPerHub = 0.5;
       }), 7, 4, 2, 3, 3, 3},
      {"configured wins", cfg([](auto& c) {
         // The larger value wins: 9 against the 4 computed from 7 * 0.5.
         c.RegionalMinLanes = 9;
         c.RegionalMinLanesPerHub = 0.5;
         // 7 * 0.1 = 0.7, rounded up to 1.
         c.SatelliteMinLanesPerHub = 0.1;
         c.RegionalMaxLanesOnHub = 5;
         c.InternalMinLanesOnHub = 4;
         // A configured 1 comes out as 2 hops.
         c.InternalMaxHops = 1;
       }), 7, 9, 5, 1, 4, 2},
      {"empty", cfg([](auto&) {}), 0, 1, 2, 1, 3, 3},
      // In double 10 * 0.3 is 3; in 32-bit floats it is 3.0000001, which
      // would round up to 4.
      {"double ceiling", cfg([](auto&) {}), 10, 5, 2, 3, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = std::make_shared<Region>("r", "R", c.c, Rules({"+ *"}));
    Builder b;
    for (int i = 0; i < c.members; ++i) b.Hub(fmt::format("H{}", i));
    auto m = b.Build();
    // Members must be added before the recalculation, because the per-hub minimums are computed
    // from their number.
    for (auto& p : m->pinList(true)) r->addPin(p);
    r->recalculateProperties();
    EXPECT_EQ(r->regionalMinLanes, c.regionalMin);
    EXPECT_EQ(r->regionalMaxLanesOnHub, c.regionalMax);
    EXPECT_EQ(r->satelliteMinLanes, c.satelliteMin);
    EXPECT_EQ(r->internalMinLanesOnHub, c.internalMin);
    EXPECT_EQ(r->internalMaxHops, c.internalHops);
    m->WaitForWorkers();
  }
}

// Regions are tried in the order of the intelligence, and a pin joins the first whose member
// policy permits one of its addresses. Unusable region entries are dropped without making the
// update fail.
TEST(RegionTest, Assignment) {
  Builder b;
  b.Hub("A", {.v4 = "1.0.0.1"});
  b.Hub("B", {.v4 = "2.0.0.1"});
  b.Hub("C", {.v6 = "2001:db8::1"});
  b.Hub("D", {.v4 = "3.0.0.1"});
  auto m = b.Build();
  auto region = [](std::string id, std::vector<std::string> policy) {
    auto c = std::make_shared<hub::RegionConfig>();
    c->ID = id;
    c->Name = "Region " + id;
    c->MemberPolicy = std::move(policy);
    return c;
  };
  auto in = std::make_shared<hub::Intel>();
  in->Regions = {
      region("one", {"+ 1.0.0.0/8", "+ 2001:db8::/32"}),
      region("", {"+ *"}),                // no ID: skipped
      region("nopolicy", {}),             // skipped
      region("bad", {"+ not/a/rule!"}),   // skipped
      region("two", {"+ 1.0.0.0/8", "+ 2.0.0.0/8"}),
  };
  ASSERT_FALSE(m->UpdateIntel(ParsedIntel(in)));
  auto regions = m->Regions();
  // Stops the test here on a mismatch, since the lines below index both regions.
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0]->ID, "one");
  EXPECT_EQ(regions[1]->ID, "two");
  std::shared_lock l(m->Mutex());
  EXPECT_EQ(MustPin(m, "A")->region.lock(), regions[0]);  // the first that permits
  EXPECT_EQ(MustPin(m, "B")->region.lock(), regions[1]);
  EXPECT_EQ(MustPin(m, "C")->region.lock(), regions[0]);  // by its IPv6 entity
  EXPECT_EQ(MustPin(m, "D")->region.lock(), nullptr);
  EXPECT_EQ(regions[0]->pins.size(), 2u);
  // The shared lock must go before the exclusive one is taken below; one thread holding both on
  // the same mutex would block itself.
  l.unlock();

  // Moving a pin to another region leaves the first one.
  std::unique_lock w(m->Mutex());
  auto a = MustPin(m, "A");
  // Region one held A and C and region two held B, so after the move the counts are 1 and 2.
  regions[1]->addPin(a);
  EXPECT_EQ(a->region.lock(), regions[1]);
  EXPECT_EQ(regions[0]->pins.size(), 1u);
  EXPECT_EQ(regions[1]->pins.size(), 2u);
  regions[1]->addPin(a);  // twice: nothing
  EXPECT_EQ(regions[1]->pins.size(), 2u);
  // Released before waiting, as a worker that needs the map mutex could not finish otherwise.
  w.unlock();
  m->WaitForWorkers();
}

// Follows hub intelligence and advisories into the pin state flags, then checks how a later hub
// update builds on them.
TEST(IntelTest, Statuses) {
  Builder b;
  b.Hub("Home", {.v4 = "1.0.0.1"});
  b.Hub("T", {.v4 = "1.0.0.2"});
  b.Hub("U", {.v4 = "1.0.0.3"});
  b.Hub("V6", {.v6 = "2001:db8::9"});
  b.Hub("Gone", {.v4 = "1.0.0.5"});
  // Links T and Gone to the home hub, so both have a connection before the intelligence arrives.
  b.Link("Home", "T");
  b.Link("Home", "Gone");
  auto m = b.Build(nullptr, "Home");

  // Unparsed intelligence is refused.
  EXPECT_EQ(m->UpdateIntel(std::make_shared<hub::Intel>()).Message(), "intel data is not parsed");

  auto in = std::make_shared<hub::Intel>();
  auto hi = [](bool trusted, bool discontinued, std::string owner = "") {
    auto h = std::make_shared<hub::HubIntel>();
    h->Trusted = trusted;
    h->Discontinued = discontinued;
    h->VerifiedOwner = owner;
    return h;
  };
  in->Hubs["T"] = hi(true, false, "Owner T");
  in->Hubs["Gone"] = hi(false, true);
  in->Hubs["Home"] = hi(false, true);
  // With this set, a hub that is not marked trusted becomes discouraged. U has no entry in Hubs
  // and is treated as untrusted.
  in->AdviseOnlyTrustedHubs = true;
  in->HomeHubAdvisory = {"- 2001:db8::/32"};
  ASSERT_FALSE(m->UpdateIntel(ParsedIntel(in)));
  // Compares pointers: the map keeps the very object it was given, not a copy.
  EXPECT_EQ(m->GetIntel(), in);

  EXPECT_TRUE(Has(StateOf(m, "T"), StateTrusted));
  EXPECT_FALSE(Has(StateOf(m, "T"), StateUsageDiscouraged));
  EXPECT_TRUE(Has(StateOf(m, "U"), StateUsageDiscouraged));  // untrusted
  EXPECT_TRUE(Has(StateOf(m, "V6"), StateUsageAsHomeDiscouraged));
  EXPECT_FALSE(Has(StateOf(m, "U"), StateUsageAsHomeDiscouraged));
  // Compares the whole state, not one flag: discontinuing a hub also clears the flags it had
  // gained before.
  EXPECT_EQ(StateOf(m, "Gone"), StateOffline);
  // A discontinued home pin stays the home hub.
  EXPECT_EQ(StateOf(m, "Home"), StateOffline | StateIsHomeHub);
  {
    std::shared_lock l(m->Mutex());
    EXPECT_EQ(MustPin(m, "T")->VerifiedOwner, "Owner T");
  }

  // The next hub update adds what its later steps find.
  m->UpdateHub(b.Get("Gone"));
  // The update leaves Offline in place and adds to it: 8 + 16 + 64 = 88. Reachable is not among
  // the flags that return.
  EXPECT_EQ(StateOf(m, "Gone"), StateOffline | StateHasRequiredInfo | StateActive);
  m->WaitForWorkers();
}

// An override replaces the looked-up location in both the pin's location and its entity, but just
// when the InfoOverrides table has an entry.
TEST(IntelTest, InfoOverrides) {
  auto locs = std::make_shared<testmap::StubLocations>();
  // The values to be replaced: the checks below expect country DE and AS number 100 until the
  // override takes effect.
  locs->byIP["1.0.0.1"] = testmap::Loc("DE", 50, 8, 100);
  Builder b;
  b.Hub("A", {.v4 = "1.0.0.1"});
  auto m = b.Build(locs);

  auto in = std::make_shared<hub::Intel>();
  auto h = std::make_shared<hub::HubIntel>();
  h->Override = std::make_shared<hub::InfoOverride>();
  h->Override->CountryCode = "AT";
  h->Override->ContinentCode = "EU";
  h->Override->ASN = 4242;
  h->Override->ASOrg = "Org";
  h->Override->Coordinates = std::make_shared<firewall::intel::geoip::Coordinates>();
  h->Override->Coordinates->Latitude = 47;
  h->Override->Coordinates->Longitude = 13;
  in->Hubs["A"] = h;

  // Without an InfoOverrides table the override is ignored.
  ASSERT_FALSE(m->UpdateIntel(ParsedIntel(in)));
  {
    std::shared_lock l(m->Mutex());
    auto p = MustPin(m, "A");
    ASSERT_NE(p->LocationV4, nullptr);
    EXPECT_EQ(p->LocationV4->Country.ISOCode, "DE");
    EXPECT_EQ(p->EntityV4->ASN, 100u);
  }

  // A copy, so the object already handed to the map stays unchanged. Its Hubs entries are shared
  // pointers, so both versions refer to the same override for A.
  auto in2 = std::make_shared<hub::Intel>(*in);
  // The entry is empty and its key names no hub in this map. It merely makes the table non-empty;
  // the values checked below come from the override of hub A.
  in2->InfoOverrides["any"] = std::make_shared<hub::InfoOverride>();
  ASSERT_FALSE(m->UpdateIntel(ParsedIntel(in2)));
  // Takes and releases the lock itself, so it must be called without the map mutex held. A failed
  // ASSERT leaves just this lambda, not the test.
  auto check = [&] {
    std::shared_lock l(m->Mutex());
    auto p = MustPin(m, "A");
    EXPECT_EQ(p->LocationV4->Country.ISOCode, "AT");
    EXPECT_EQ(p->LocationV4->Continent.Code, "EU");
    EXPECT_EQ(p->LocationV4->AutonomousSystemNumber, 4242u);
    EXPECT_EQ(p->LocationV4->AutonomousSystemOrganization, "Org");
    EXPECT_EQ(p->LocationV4->Coordinates.Latitude, 47);
    EXPECT_EQ(p->EntityV4->Country, "AT");
    EXPECT_EQ(p->EntityV4->ASN, 4242u);
    ASSERT_TRUE(p->EntityV4->Coordinates.has_value());
    EXPECT_EQ(p->EntityV4->Coordinates->Longitude, 13);
    EXPECT_EQ(p->LocationV6, nullptr);
  };
  check();
  // Reapplied after the hub update recreated the location.
  m->UpdateHub(b.Get("A"));
  check();
  m->WaitForWorkers();
}

TEST(IntelTest, BootstrapOnEmptyMapOnly) {
  // A map with a home hub and two pins is not empty: no bootstrap parsing.
  Builder b;
  b.Hub("A", {.v4 = "1.0.0.1"});
  b.Hub("B", {.v4 = "1.0.0.2"});
  auto m = b.Build(nullptr, "A");
  auto in = std::make_shared<hub::Intel>();
  in->BootstrapHubs = {"not a transport"};
  // The bad transport text causes no error, which shows that the bootstrap list was not parsed.
  EXPECT_FALSE(m->UpdateIntel(ParsedIntel(in)));

  // An empty map tries them and reports the failure.
  auto empty = Builder().Build();
  // Same intelligence object as above, so the different outcome comes from the map being empty.
  Error err = empty->UpdateIntel(ParsedIntel(in));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("invalid bootstrap hub: ")) << err.Message();
  m->WaitForWorkers();
  empty->WaitForWorkers();
}

}  // namespace
}  // namespace privnet::navigator
