/*
 * Checks that the advisory lists parse in order and report which one failed, and that an Intel
 * loads from JSON without its advisories being parsed.
 */
#include "privnet/hub/intel.hpp"

#include <gtest/gtest.h>

#include "foundation/structs/json.hpp"

namespace privnet::hub {
namespace {

TEST(Intel, ParseAdvisories) {
  Intel empty;
  EXPECT_FALSE(empty.Parsed());
  ASSERT_FALSE(empty.ParseAdvisories());
  ASSERT_TRUE(empty.Parsed());
  EXPECT_TRUE(empty.Parsed()->HubAdvisory.empty());
  EXPECT_TRUE(empty.Parsed()->DestinationHubAdvisory.empty());

  // The bad entry sits in the middle list, so one call shows both sides of the stop: the rules
  // before it are kept, and the valid rule after it is not reached.
  Intel i;
  i.HubAdvisory = {"- 10.0.0.0/8", "+ *"};
  i.HomeHubAdvisory = {"x not a rule"};
  i.DestinationHubAdvisory = {"- 192.168.0.0/16"};
  Error err = i.ParseAdvisories();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(
      "failed to parse HomeHubAdvisory list: encountered 1 errors, first was: "))
      << err.Message();
  ASSERT_TRUE(i.Parsed());
  EXPECT_EQ(i.Parsed()->HubAdvisory.size(), 2u);
  EXPECT_TRUE(i.Parsed()->HomeHubAdvisory.empty());
  EXPECT_TRUE(i.Parsed()->DestinationHubAdvisory.empty());

  // Emptying the bad list and parsing again on the same object must succeed, with the destination
  // rule now present.
  i.HomeHubAdvisory = {};
  ASSERT_FALSE(i.ParseAdvisories());
  EXPECT_EQ(i.Parsed()->DestinationHubAdvisory.size(), 1u);
}

TEST(Intel, ReadsItsJSONForm) {
  Intel i;
  Error err = foundation::structs::UnmarshalJSON(
      R"({"BootstrapHubs":["tcp://10.0.0.1:17#x"],"Hubs":{"h1":{"Trusted":true,
      "Override":{"CountryCode":"AT","Coordinates":{"Latitude":48.2}}}},
      "Regions":[{"ID":"eu","RegionalMinLanesPerHub":0.5,"InternalMaxHops":3}],
      "VirtualNetworks":[{"Name":"vn","Force":true,"Mapping":{"h1":"10.8.0.1"}}]})",
      i);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(i.Hubs.at("h1"));
  EXPECT_TRUE(i.Hubs.at("h1")->Trusted);
  EXPECT_EQ(i.Hubs.at("h1")->Override->CountryCode, "AT");
  EXPECT_DOUBLE_EQ(i.Hubs.at("h1")->Override->Coordinates->Latitude, 48.2);
  EXPECT_EQ(i.Regions.at(0)->InternalMaxHops, 3);
  EXPECT_EQ(i.VirtualNetworks.at(0)->Mapping.at("h1"),
            firewall::network::netutils::IP::V4(10, 8, 0, 1));
  // Loading fills the plain fields only; the parsed form needs its own ParseAdvisories call.
  EXPECT_FALSE(i.Parsed());
}

}  // namespace
}  // namespace privnet::hub
