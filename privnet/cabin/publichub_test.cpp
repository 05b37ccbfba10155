/*
 * Checks the public hub options from registration to announcement, and the defaults and setters of
 * conf. Options, switches and address sources are process-wide, so the tests share them:
 * ensureRegistered does the one successful registration, and tests that depend on address defaults
 * reset them first. Replaced sources keep the results independent of the machine's own name and
 * addresses. The first test has to see the process before registration, so its place at the top
 * matters.
 */
#include "privnet/cabin/publichub.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/config/module.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/log/log.hpp"
#include "foundation/flags/flags.hpp"
#include "privnet/conf/conf.hpp"

namespace privnet::cabin {
namespace {

namespace config = foundation::config;
namespace netenv = firewall::netenv;
using IP = firewall::network::netutils::IP;

// Same order as the want table in the first test, which pairs the two by index.
const std::vector<std::string_view> kKeys = {
    publicCfgOptionNameKey,       publicCfgOptionGroupKey,      publicCfgOptionContactAddressKey,
    publicCfgOptionContactServiceKey, publicCfgOptionHostersKey, publicCfgOptionDatacenterKey,
    publicCfgOptionIPv4Key,       publicCfgOptionIPv6Key,       publicCfgOptionTransportsKey,
    publicCfgOptionEntryKey,      publicCfgOptionExitKey};

// Each string must parse, since the result is dereferenced without a check.
netenv::AssignedAddresses addrs(std::vector<std::string> v4, std::vector<std::string> v6) {
  netenv::AssignedAddresses a;
  for (auto& s : v4) a.IPv4.push_back(*IP::Parse(s));
  for (auto& s : v6) a.IPv6.push_back(*IP::Parse(s));
  return a;
}

// Options live for the life of the process: one registration for all tests.
void ensureRegistered() {
  // The initializer of a local static runs once, so later calls leave the defaults as the previous
  // test set them. The switch and the sources are set before prep, which uses both.
  static bool done = [] {
    config::InitComponent();
    conf::SetPublicHub(true);
    SetDefaultSourcesForTesting([] { return std::optional<std::string>("hub-host"); },
                                [] { return foundation::Result<netenv::AssignedAddresses>(addrs({}, {})); });
    EXPECT_FALSE(prep());
    return true;
  }();
  (void)done;
}

// Runs first in this binary (declared first).
TEST(PublicHubOptions, NoneWithoutSwitchThenElevenInOrder) {
  config::InitComponent();
  // Holds only while ensureRegistered hasn't run, because that turns the switch on for the rest of
  // the process.
  ASSERT_FALSE(conf::PublicHub());
  EXPECT_FALSE(prep());
  for (auto k : kKeys) EXPECT_FALSE(config::GetOption(k).has_value()) << k;

  ensureRegistered();
  struct Want {
    std::string name;
    config::OptionType type;
    int order;
    bool hint;
  };
  // Type 1 stands on the rows registered as OptTypeString, 2 on those registered as
  // OptTypeStringArray. The order values run from 512 to 522 without a gap.
  const Want want[] = {
      {"Name", 1, 512, false},       {"Group", 1, 513, false},     {"Contact Address", 1, 514, false},
      {"Contact Service", 1, 515, false}, {"Hosters", 2, 516, false}, {"Datacenter", 1, 517, false},
      {"IPv4", 1, 518, false},       {"IPv6", 1, 519, false},      {"Transports", 2, 520, false},
      {"Entry", 2, 521, true},       {"Exit", 2, 522, true}};
  for (size_t i = 0; i < kKeys.size(); ++i) {
    SCOPED_TRACE(kKeys[i]);
    auto opt = config::GetOption(kKeys[i]);
    ASSERT_TRUE(opt.has_value());
    auto& o = **opt;
    EXPECT_EQ(o.Name, want[i].name);
    EXPECT_EQ(o.OptType, want[i].type);
    EXPECT_EQ(o.ExpertiseLevel, config::ExpertiseLevelExpert);
    EXPECT_EQ(o.ReleaseLevel, config::ReleaseLevelStable);
    EXPECT_FALSE(o.RequiresRestart);
    EXPECT_TRUE(o.ValidationRegex.empty());
    EXPECT_FALSE(o.Description.empty());
    auto order = o.GetAnnotation(config::DisplayOrderAnnotation);
    ASSERT_TRUE(order.has_value());
    EXPECT_EQ(order->AsInt(), want[i].order);
    auto hint = o.GetAnnotation(config::DisplayHintAnnotation);
    EXPECT_EQ(hint.has_value(), want[i].hint);
    if (hint) {
      EXPECT_EQ(hint->AsString(), "endpoint list");
    }
  }
  EXPECT_EQ((*config::GetOption(publicCfgOptionExitKey))->Description,
            "Define an exit policy. The format is the same for the endpoint lists. Default is "
            "permit.");

  // The stub supplies the name but no addresses, so both IPs stay empty, while Transports and Exit
  // show their registered defaults.
  auto a = getPublicHubInfo();
  EXPECT_EQ(a->Name, "hub-host");
  EXPECT_EQ(a->Transports, std::vector<std::string>{"tcp:17"});
  EXPECT_EQ(a->Exit, std::vector<std::string>{"- * TCP/25"});
  EXPECT_TRUE(a->Entry.empty());
  EXPECT_TRUE(a->IPv4.Empty());
  EXPECT_TRUE(a->IPv6.Empty());
}

TEST(PublicHubOptions, DynamicDefaults) {
  ensureRegistered();
  struct Case {
    std::string name;
    netenv::AssignedAddresses a;
    std::string v4, v6;
  };
  const Case cases[] = {
      {"none", addrs({}, {}), "", ""},
      {"one each", addrs({"8.8.4.4"}, {"2001:4860::1"}), "8.8.4.4", "2001:4860::1"},
      {"two each", addrs({"8.8.4.4", "8.8.8.8"}, {"2001:4860::1", "2001:4860::2"}), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Defaults apply from scratch each time.
    ASSERT_FALSE(config::SetDefaultConfigOption(publicCfgOptionIPv4Key, config::Value("")));
    ASSERT_FALSE(config::SetDefaultConfigOption(publicCfgOptionIPv6Key, config::Value("")));
    auto a = c.a;
    SetDefaultSourcesForTesting([] { return std::optional<std::string>("other-host"); },
                                [a] { return foundation::Result<netenv::AssignedAddresses>(a); });
    setDynamicPublicDefaults();
    auto info = getPublicHubInfo();
    EXPECT_EQ(info->Name, "other-host");
    EXPECT_EQ(info->IPv4.Empty() ? "" : info->IPv4.String(), c.v4);
    EXPECT_EQ(info->IPv6.Empty() ? "" : info->IPv6.String(), c.v6);
  }
  // Unreadable host name: skipped; failing address source: defaults kept.
  SetDefaultSourcesForTesting([] { return std::optional<std::string>(); },
                              [] {
                                return foundation::Result<netenv::AssignedAddresses>(
                                    foundation::errors::Unexpected(foundation::errors::New("down")));
                              });
  // Neither source yields a value here, so the name set by the last case of the loop must survive.
  setDynamicPublicDefaults();
  EXPECT_EQ(getPublicHubInfo()->Name, "other-host");
  // Null brings back the machine's own sources and drops the failing stub.
  SetDefaultSourcesForTesting(nullptr, nullptr);
}

TEST(PublicHubOptions, InvalidIPv4GivesOneWarning) {
  ensureRegistered();
  // Emptied first, so that only the IPv4 text can add to the warning count.
  ASSERT_FALSE(config::SetDefaultConfigOption(publicCfgOptionIPv6Key, config::Value("")));
  ASSERT_FALSE(config::SetDefaultConfigOption(publicCfgOptionIPv4Key, config::Value("1.2.3")));
  // The counter covers the whole process, so the check is on the difference.
  uint64_t before = foundation::log::TotalWarningLogLines();
  auto a = getPublicHubInfo();
  EXPECT_TRUE(a->IPv4.Empty());
  EXPECT_EQ(foundation::log::TotalWarningLogLines(), before + 1);
  // Put back so that later announcements in this process don't log the warning again.
  ASSERT_FALSE(config::SetDefaultConfigOption(publicCfgOptionIPv4Key, config::Value("")));
}

// The expected defaults hold only if nothing earlier in the process changed these settings, so map
// name and scope are restored at the end. PublicHub isn't checked, as ensureRegistered leaves it
// on.
TEST(Conf, DefaultsAndSetters) {
  conf::InitComponent();
  EXPECT_EQ(conf::MainMapName(), "main");
  EXPECT_EQ(conf::MainMapScope(), hub::ScopePublic);
  EXPECT_FALSE(conf::Client());
  EXPECT_FALSE(conf::HubHasIPv4());
  EXPECT_FALSE(conf::HubHasIPv6());
  auto* flag = foundation::flags::CommandLine().Lookup("wyr-map");
  ASSERT_NE(flag, nullptr);
  // Setting the flag alone must change what MainMapName returns, with no further call.
  ASSERT_FALSE(foundation::flags::CommandLine().Set("wyr-map", "test"));
  EXPECT_EQ(conf::MainMapName(), "test");
  conf::SetMainMapScope(hub::ScopeTest);
  EXPECT_EQ(conf::MainMapScope(), hub::ScopeTest);
  conf::SetMainMapScope(hub::ScopePublic);
  ASSERT_FALSE(foundation::flags::CommandLine().Set("wyr-map", "main"));
}

}  // namespace
}  // namespace privnet::cabin
