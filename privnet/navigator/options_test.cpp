/*
 * Checks the option defaults, the copy semantics and the JSON form of the hub selection options.
 * Policies are built from rule texts through the Rules helper and MakeHubPolicy, then compared
 * either by rule pointer, to prove sharing, or by text after a round trip. The last test feeds in
 * rules that must be refused.
 */
#include "privnet/navigator/options.hpp"

#include <gtest/gtest.h>

#include "foundation/structs/json.hpp"

namespace privnet::navigator {
namespace {

namespace endpoints = firewall::profile::endpoints;
namespace structs = foundation::structs;

endpoints::Endpoints Rules(std::vector<std::string> texts) {
  auto [eps, err] = endpoints::ParseEndpoints(texts);
  // Does not stop the test; a bad text shows up as a failure here and the endpoints are returned
  // anyway.
  EXPECT_FALSE(err) << err.Message();
  return eps;
}

TEST(OptionsTest, Defaults) {
  Options o = DefaultOptions();
  EXPECT_EQ(o.RoutingProfile, "double-hop");
  EXPECT_EQ(o.Regard, StateNone);
  EXPECT_EQ(o.Disregard, StateNone);
  EXPECT_TRUE(o.HubPolicies.empty());
  EXPECT_EQ(o.CheckHubEntryPolicyWith, nullptr);
  EXPECT_EQ(o.CheckHubExitPolicyWith, nullptr);
  EXPECT_FALSE(o.NoDefaults);
  EXPECT_FALSE(o.RequireTrustedDestinationHubs);
  EXPECT_FALSE(o.HubPoliciesAreSet());
}

TEST(OptionsTest, HubPoliciesAreSet) {
  struct Case {
    std::vector<std::vector<std::string>> policies;
    // The expected answer turns on a rule being present, not on the number of policies: two empty
    // ones are still unset, and one rule in the second is enough.
    bool set;
  } cases[] = {
      {{}, false},
      {{{}}, false},
      {{{}, {}}, false},
      {{{}, {"- 10.0.0.0/8"}}, true},
      {{{"+ *"}}, true},
  };
  for (const auto& c : cases) {
    Options o;
    for (const auto& p : c.policies) o.HubPolicies.push_back(MakeHubPolicy(Rules(p)));
    EXPECT_EQ(o.HubPoliciesAreSet(), c.set);
  }
}

TEST(OptionsTest, CopySharesRulesAndEntities) {
  Options o = DefaultOptions();
  o.Regard = StateTrusted;
  o.Disregard = StateFailing | StateOffline;
  o.HubPolicies.push_back(MakeHubPolicy(Rules({"- DE", "+ *"})));
  o.CheckHubExitPolicyWith = std::make_shared<firewall::intel::Entity>();
  o.NoDefaults = true;
  o.RequireTrustedDestinationHubs = true;
  o.RoutingProfile = "home";

  Options c = o.Copy();
  EXPECT_EQ(c.Regard, o.Regard);
  EXPECT_EQ(c.Disregard, o.Disregard);
  ASSERT_EQ(c.HubPolicies.size(), 1u);
  ASSERT_EQ(c.HubPolicies[0].size(), 2u);
  // Compares addresses, not texts: the copy must point to the very same rule.
  EXPECT_EQ(c.HubPolicies[0][0].Rule.get(), o.HubPolicies[0][0].Rule.get());
  EXPECT_EQ(c.CheckHubExitPolicyWith.get(), o.CheckHubExitPolicyWith.get());
  EXPECT_EQ(c.CheckHubEntryPolicyWith, nullptr);
  EXPECT_TRUE(c.NoDefaults);
  EXPECT_TRUE(c.RequireTrustedDestinationHubs);
  EXPECT_EQ(c.RoutingProfile, "home");

  // Changing the copy leaves the original alone.
  c.HubPolicies.clear();
  c.Regard = StateNone;
  EXPECT_EQ(o.HubPolicies.size(), 1u);
  EXPECT_EQ(o.Regard, StateTrusted);
}

TEST(OptionsTest, JSONRoundTrip) {
  Options o = DefaultOptions();
  o.Regard = StateTrusted;
  o.Disregard = StateSummaryDisregard;
  o.HubPolicies.push_back(MakeHubPolicy(Rules({"- 10.0.0.0/8", "+ *"})));
  // An empty policy, to show that it is written as null and read back as empty.
  o.HubPolicies.push_back({});
  auto json = structs::MarshalJSON(o);
  ASSERT_TRUE(json.has_value()) << json.error().Message();
  // Pins the exact text: field order, states as plain numbers, rules as strings and unset entities
  // as null.
  EXPECT_EQ(*json,
            R"({"Regard":256,"Disregard":4623,"HubPolicies":[["- 10.0.0.0/8","+ *"],null],)"
            R"("CheckHubEntryPolicyWith":null,"CheckHubExitPolicyWith":null,"NoDefaults":false,)"
            R"("RequireTrustedDestinationHubs":false,"RoutingProfile":"double-hop"})");

  Options back;
  // UnmarshalJSON returns an error, so false means success.
  ASSERT_FALSE(structs::UnmarshalJSON(*json, back));
  EXPECT_EQ(back.Regard, StateTrusted);
  EXPECT_EQ(back.Disregard, StateSummaryDisregard);
  ASSERT_EQ(back.HubPolicies.size(), 2u);
  auto eps = PolicyEndpoints(back.HubPolicies[0]);
  EXPECT_EQ(eps.String(), "[- 10.0.0.0/8, + *]");
  EXPECT_TRUE(back.HubPolicies[1].empty());
  EXPECT_EQ(back.RoutingProfile, "double-hop");
  // The first policy alone makes this true.
  EXPECT_TRUE(back.HubPoliciesAreSet());
}

TEST(OptionsTest, JSONWithEntity) {
  Options o;
  o.CheckHubEntryPolicyWith = std::make_shared<firewall::intel::Entity>();
  o.CheckHubEntryPolicyWith->Domain = "example.com.";
  auto json = structs::MarshalJSON(o);
  ASSERT_TRUE(json.has_value());
  Options back;
  ASSERT_FALSE(structs::UnmarshalJSON(*json, back));
  // Asserted rather than expected, because the next line dereferences it.
  ASSERT_NE(back.CheckHubEntryPolicyWith, nullptr);
  EXPECT_EQ(back.CheckHubEntryPolicyWith->Domain, "example.com.");
  EXPECT_EQ(back.CheckHubExitPolicyWith, nullptr);
}

TEST(OptionsTest, JSONRefusesBadRules) {
  // A text that is no rule, an empty text, and a number where a text belongs.
  for (std::string_view bad : {
           R"({"HubPolicies":[["not a rule"]]})",
           R"({"HubPolicies":[[""]]})",
           R"({"HubPolicies":[[5]]})",
       }) {
    SCOPED_TRACE(bad);
    // Fresh for each input, so nothing carries over from the one before.
    Options back;
    EXPECT_TRUE(structs::UnmarshalJSON(bad, back));
  }
}

}  // namespace
}  // namespace privnet::navigator
