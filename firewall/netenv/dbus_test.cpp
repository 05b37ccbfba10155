// The nameserver query against a mock network manager (python3-dbusmock) on
// a private dbus-daemon started by the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/testutil_test.hpp"

namespace firewall::netenv {
namespace {

using netutils::IP;
using testing::LogCapture;
using testing::MockBus;

// Runs getNameserversFromDbus and the cached Nameservers and Gateways against a mock network
// manager whose objects are described in JSON. scene, config and activeConnection build that JSON,
// and texts turns results into strings that compare easily. The fixture shares one bus daemon
// among its tests, points the process at it and at routing and resolv.conf files from the test
// data, and marks the caches as outdated before each test. The tests cover order and merging,
// wrong types, bad addresses, missing objects, caching and reconnecting.
const std::string kTestdata = GW_NETENV_TESTDATA;

constexpr const char* kConn1 = "/org/freedesktop/NetworkManager/ActiveConnection/1";
constexpr const char* kConn2 = "/org/freedesktop/NetworkManager/ActiveConnection/2";
constexpr const char* kIP4Config1 = "/org/freedesktop/NetworkManager/IP4Config/1";
constexpr const char* kIP6Config1 = "/org/freedesktop/NetworkManager/IP6Config/1";
constexpr const char* kIP4Config2 = "/org/freedesktop/NetworkManager/IP4Config/2";

// 192.168.1.1 and 10.0.0.53 as the network manager sends them: the lowest
// byte is the first octet.
constexpr uint32_t kNS1 = 0x0101A8C0;
constexpr uint32_t kNS2 = 0x3500000A;

// Both arguments are JSON pasted in as it stands, each a pair of D-Bus signature and value such as
// ["o", "/"]. The doubled braces are how fmt writes single ones.
std::string activeConnection(const std::string& ip4, const std::string& ip6) {
  return fmt::format(
      R"({{"interface": "org.freedesktop.NetworkManager.Connection.Active",
           "properties": {{"Ip4Config": {}, "Ip6Config": {}}}}})",
      ip4, ip6);
}

// v goes into the interface name, 4 giving IP4Config. The other arguments are signature and value
// pairs, so a test can send a property with a type of its choice.
std::string config(int v, const std::string& nameservers, const std::string& domains,
                   const std::string& searches) {
  return fmt::format(
      R"({{"interface": "org.freedesktop.NetworkManager.IP{}Config",
           "properties": {{"Nameservers": {}, "Domains": {}, "Searches": {}}}}})",
      v, nameservers, domains, searches);
}

// The usual scene: the primary connection 2 (IPv4 only, its Ip6Config "/")
// and connection 1 (IPv4 and IPv6).
const std::string kIP6Nameservers = R"(["aay", [[32,1,13,184,0,0,0,0,0,0,0,0,0,0,0,83]]])";

std::string scene(const std::string& ip6Nameservers = kIP6Nameservers,
                  const std::string& ip4Nameservers1 = fmt::format(R"(["au", [{}]])", kNS1)) {
  return fmt::format(
      R"({{"manager": {{"PrimaryConnection": ["o", "{conn2}"],
                       "ActiveConnections": ["ao", ["{conn1}", "{conn2}"]]}},
          "objects": {{
            "{conn1}": {a1},
            "{conn2}": {a2},
            "{c41}": {c41v},
            "{c61}": {c61v},
            "{c42}": {c42v}}}}})",
      fmt::arg("conn1", kConn1), fmt::arg("conn2", kConn2),
      fmt::arg("a1", activeConnection(fmt::format(R"(["o", "{}"])", kIP4Config1),
                                      fmt::format(R"(["o", "{}"])", kIP6Config1))),
      fmt::arg("a2", activeConnection(fmt::format(R"(["o", "{}"])", kIP4Config2), R"(["o", "/"])")),
      fmt::arg("c41", kIP4Config1),
      fmt::arg("c41v",
               config(4, ip4Nameservers1, R"(["as", ["lan"]])", R"(["as", ["corp.example"]])")),
      fmt::arg("c61", kIP6Config1),
      fmt::arg("c61v", config(6, ip6Nameservers, R"(["as", []])", R"(["as", ["v6.example"]])")),
      fmt::arg("c42", kIP4Config2),
      fmt::arg("c42v", config(4, fmt::format(R"(["au", [{}]])", kNS2), R"(["as", ["wifi"]])",
                              R"(["as", []])")));
}

std::vector<std::string> texts(const std::vector<Nameserver>& ns) {
  std::vector<std::string> out;
  for (const auto& n : ns) {
    std::string s = n.IP.String() + " [";
    for (size_t i = 0; i < n.Search.size(); i++) s += (i ? " " : "") + n.Search[i];
    out.push_back(s + "]");
  }
  return out;
}

class NetworkManagerTest : public ::testing::Test {
 protected:
  // The daemon lives as long as the suite, while mock network managers come and go with the tests.
  static void SetUpTestSuite() {
    bus_ = new MockBus();
    ASSERT_TRUE(bus_->StartDaemon()) << testing::ReadFile(bus_->Dir() / "daemon.out");
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(bus_, nullptr);
    // sd_bus_open_system takes its address from this variable, which leads the code under test to
    // the private daemon.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->Address().c_str(), 1);
    // The previous paths are kept and put back in TearDown.
    old_ = setSystemFilesForTesting(
        SystemFiles{kTestdata + "/route", kTestdata + "/ipv6_route", kTestdata + "/resolv.conf"});
    // The caches live as long as the process, so a test would otherwise see lists read by an
    // earlier one.
    networkChangedBroadcast().NotifyAndReset();
  }
  void TearDown() override {
    bus_->StopNetworkManager();
    setSystemFilesForTesting(old_);
  }

  static MockBus* bus_;
  SystemFiles old_;
};

MockBus* NetworkManagerTest::bus_ = nullptr;

// Checks the bus query alone first, then the list merged with resolv.conf.
TEST_F(NetworkManagerTest, MergedListWithTheNetworkManagerFirst) {
  ASSERT_TRUE(bus_->StartNetworkManager(scene()));
  LogCapture logs;
  auto fromBus = getNameserversFromDbus();
  ASSERT_TRUE(fromBus.has_value()) << fromBus.error().Message();
  // Primary connection first; its Ip6Config "/" adds nothing.
  EXPECT_EQ(texts(*fromBus),
            (std::vector<std::string>{"10.0.0.53 [wifi]", "192.168.1.1 [lan corp.example]",
                                      "2001:db8::53 [v6.example]"}));
  // IPv4 addresses arrive in 16-byte form too. Merging depends on it, because it compares
  // addresses in that form.
  for (const auto& n : *fromBus) EXPECT_EQ(n.IP.Len(), 16u);

  // resolv.conf's 192.168.1.1 (also in mapped form) and 2001:db8::53 are
  // known already; the network manager's search lists win.
  EXPECT_EQ(texts(Nameservers()),
            (std::vector<std::string>{"10.0.0.53 [wifi]", "192.168.1.1 [lan corp.example]",
                                      "2001:db8::53 [v6.example]", "1.1.1.1 [corp.example lan.]"}));
  // A configuration path of "/" is a normal state and must not be logged as a failure.
  EXPECT_EQ(logs.Count("failed to get nameserver"), 0u) << logs.All();
  // Warnings with this prefix come from the readers in environment.cpp, so none of them met an
  // error.
  EXPECT_EQ(logs.Count("environment:"), 0u) << logs.All();
}

// A wrong type on a configuration object costs one address list; a wrong type on the manager fails
// the query.
TEST_F(NetworkManagerTest, WronglyTypedProperties) {
  struct Case {
    const char* what;
    std::string scene;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"IPv4 nameservers as texts", scene(kIP6Nameservers, R"(["as", ["192.168.1.1"]])"),
       fmt::format("failed to get nameserver: could not assert type of {}:"
                   "org.freedesktop.NetworkManager.IP4Config.Nameservers",
                   kIP4Config1)},
      {"IPv6 nameservers as numbers", scene(R"(["au", [1]])"),
       fmt::format("failed to get nameserver: could not assert type of {}:"
                   "org.freedesktop.NetworkManager.IP6Config.Nameservers",
                   kIP6Config1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(bus_->StartNetworkManager(c.scene));
    LogCapture logs;
    auto ns = getNameserversFromDbus();
    ASSERT_TRUE(ns.has_value()) << ns.error().Message();
    EXPECT_EQ(logs.Count(c.warning), 1u) << logs.All();
    EXPECT_EQ(ns->size(), 2u) << "the other queries still count";
  }

  // The manager's own properties fail the whole query.
  ASSERT_TRUE(bus_->StartNetworkManager(
      R"({"manager": {"PrimaryConnection": ["s", "/x"], "ActiveConnections": ["ao", []]}})"));
  // "s" is refused although its value looks like a path, since the signature has to be "o".
  auto primary = getNameserversFromDbus();
  ASSERT_FALSE(primary.has_value());
  EXPECT_EQ(primary.error().Message(),
            "dbus: could not assert type of /org/freedesktop/NetworkManager:"
            "org.freedesktop.NetworkManager.PrimaryConnection");

  ASSERT_TRUE(bus_->StartNetworkManager(
      R"({"manager": {"PrimaryConnection": ["o", "/"], "ActiveConnections": ["as", []]}})"));
  // The primary "/" is valid and means none, so the query gets as far as ActiveConnections. An
  // empty "as" is refused there, even though it holds no element of a wrong type.
  auto active = getNameserversFromDbus();
  ASSERT_FALSE(active.has_value());
  EXPECT_EQ(active.error().Message(),
            "dbus: could not assert type of /org/freedesktop/NetworkManager:"
            "org.freedesktop.NetworkManager.ActiveConnections");

  ASSERT_TRUE(bus_->StartNetworkManager(R"({"manager": {"ActiveConnections": ["ao", []]}})"));
  // PrimaryConnection is absent here, so the call itself fails. Only the start of the message is
  // compared, as the rest is the text sent over the bus.
  auto missing = getNameserversFromDbus();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with(
      "dbus: failed to access NetworkManager.PrimaryConnection: "))
      << missing.error().Message();
}

// The second address has 15 bytes. The valid 2001:db8::53 before it is dropped as well, while the
// IPv4 nameserver of the same connection stays.
TEST_F(NetworkManagerTest, ShortIPv6NameserverFailsThatConnectionsIPv6Query) {
  ASSERT_TRUE(bus_->StartNetworkManager(scene(
      R"(["aay", [[32,1,13,184,0,0,0,0,0,0,0,0,0,0,0,83], [32,1,13,184,0,0,0,0,0,0,0,0,0,0,83]]])")));
  LogCapture logs;
  auto ns = getNameserversFromDbus();
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  EXPECT_EQ(texts(*ns),
            (std::vector<std::string>{"10.0.0.53 [wifi]", "192.168.1.1 [lan corp.example]"}));
  // The raw bytes appear quoted: 32 is a space, 1 is \x01, 13 is \r, 184 is \xb8.
  EXPECT_EQ(logs.Count("failed to get nameserver: query returned IPv6 address with invalid "
                       "length: \" \\x01\\r\\xb8\\x00"),
            1u)
      << logs.All();
}

// The connection names a configuration object that the mock doesn't have. The failed read is
// logged once and the query still succeeds, with an empty list.
TEST_F(NetworkManagerTest, MissingConfigurationObjectIsAReadError) {
  ASSERT_TRUE(bus_->StartNetworkManager(fmt::format(
      R"({{"manager": {{"PrimaryConnection": ["o", "{c}"], "ActiveConnections": ["ao", ["{c}"]]}},
          "objects": {{"{c}": {a}}}}})",
      fmt::arg("c", kConn1),
      fmt::arg("a", activeConnection(R"(["o", "/org/freedesktop/NetworkManager/IP4Config/9"])",
                                     R"(["o", "/"])")))));
  LogCapture logs;
  auto ns = getNameserversFromDbus();
  ASSERT_TRUE(ns.has_value());
  EXPECT_TRUE(ns->empty());
  EXPECT_EQ(logs.Count("failed to get nameserver: failed to access "
                       "/org/freedesktop/NetworkManager/IP4Config/9:"
                       "org.freedesktop.NetworkManager.IP4Config.Nameservers: "),
            1u)
      << logs.All();
}

// Counts how often the mock was asked for PrimaryConnection, which happens once in each bus query.
TEST_F(NetworkManagerTest, OneReadPerNetworkChange) {
  ASSERT_TRUE(bus_->StartNetworkManager(scene()));
  const std::string primaryRead =
      "Get /org/freedesktop/NetworkManager org.freedesktop.NetworkManager.PrimaryConnection";

  // Two calls of each getter follow the notification in SetUp, and only the first call of
  // Nameservers may reach the bus.
  auto first = Nameservers();
  auto firstGateways = Gateways();
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(firstGateways.size(), 6u);
  EXPECT_EQ(Nameservers().size(), 4u);
  EXPECT_EQ(Gateways().size(), 6u);
  // Waits for the call to show up in the mock's record before the exact count is compared.
  EXPECT_TRUE(testing::WaitFor([&] { return bus_->Calls(primaryRead) >= 1; }));
  EXPECT_EQ(bus_->Calls(primaryRead), 1u);

  // Makes the cached list outdated, so one more read is expected however often the getter is
  // called afterwards.
  networkChangedBroadcast().NotifyAndReset();
  EXPECT_EQ(Nameservers().size(), 4u);
  EXPECT_TRUE(testing::WaitFor([&] { return bus_->Calls(primaryRead) >= 2; }));
  EXPECT_EQ(Nameservers().size(), 4u);
  EXPECT_EQ(bus_->Calls(primaryRead), 2u);
}

// The first query leaves an open connection in the process-wide state. Stopping the daemon closes
// it from the other side, and the next query has to replace it without reporting an error.
TEST_F(NetworkManagerTest, NewConnectionAfterTheBusRestarted) {
  ASSERT_TRUE(bus_->StartNetworkManager(scene()));
  ASSERT_TRUE(getNameserversFromDbus().has_value());

  bus_->StopNetworkManager();
  bus_->StopDaemon();
  ASSERT_TRUE(bus_->StartDaemon());
  ASSERT_TRUE(bus_->StartNetworkManager(scene()));
  auto ns = getNameserversFromDbus();
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  // The full scene gives three entries, so both connections were read over the new bus connection.
  EXPECT_EQ(ns->size(), 3u);
}

}  // namespace
}  // namespace firewall::netenv
