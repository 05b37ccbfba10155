/*
 * Checks how gateways, nameservers and interface addresses are read, cached and served. Each test
 * starts with the fixture redirecting the system file paths to test data and announcing a network
 * change, which drops the cached lists. A test then calls a parser directly or goes through
 * Gateways() and Nameservers(), which read again only after another announcement. Log lines are
 * captured and counted, because failures here show up as a message and a shorter list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/testutil_test.hpp"
#include "foundation/api/api.hpp"
#include "foundation/structs/json.hpp"

namespace firewall::netenv {
namespace {

using netutils::IP;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;

// The build must define GW_NETENV_TESTDATA as the directory holding route, ipv6_route and
// resolv.conf.
const std::string kTestdata = GW_NETENV_TESTDATA;

// Comparing texts hides whether an IPv4 address is held in 4 or 16 bytes, so tests that care check
// Len() separately.
std::vector<std::string> texts(const std::vector<IP>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.String());
  return out;
}

// Every test starts with a bus that cannot be reached and fresh caches.
class NetenvTest : public ::testing::Test {
 protected:
  // The paths are swapped before the broadcast, so the first read after the reset sees the test
  // files. The last setenv argument of 1 replaces a bus address already present in the
  // environment.
  void SetUp() override {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_.Path() / "no-bus").string()).c_str(),
           1);
    old_ = setSystemFilesForTesting(files(kTestdata));
    networkChangedBroadcast().NotifyAndReset();
  }
  // The installed address sources capture locals of the test body by reference. Those are gone by
  // now, so the source must be cleared before another test asks for addresses.
  void TearDown() override {
    setSystemFilesForTesting(old_);
    setInterfaceAddrsForTesting({});
  }
  // The files need not exist: tests pass an empty directory to provoke read failures.
  static SystemFiles files(const std::string& dir) {
    return SystemFiles{dir + "/route", dir + "/ipv6_route", dir + "/resolv.conf"};
  }

  // Stays empty, so the bus socket path inside it never exists, and it doubles as a directory
  // without system files.
  TempDir dir_;
  // Paths in force before the test, put back by TearDown.
  SystemFiles old_;
};

TEST_F(NetenvTest, RouteTableSkipsMalformedLinesOneByOne) {
  LogCapture logs;
  auto gws = parseRouteTable(ReadFile(kTestdata + "/route"));
  // The table writes gateways with the lowest byte first: 0101A8C0 is read back to front as C0 A8
  // 01 01, which is 192.168.1.1. File order and the repeated address are kept, as the parser
  // removes no duplicates.
  EXPECT_EQ(texts(gws),
            (std::vector<std::string>{"192.168.1.1", "0.0.0.0", "192.168.2.1", "192.168.1.1"}));
  for (const auto& ip : gws) EXPECT_EQ(ip.Len(), 16u) << "stored in mapped form";
  EXPECT_EQ(logs.Count("environment: could not parse gateway ZZ01A8C0 from /proc/net/route: "
                       "encoding/hex: invalid byte: U+005A 'Z'"),
            1u);
  // The wrong-length message is matched by its start here and by its end below, leaving the
  // decoded bytes in the middle unchecked.
  EXPECT_EQ(logs.Count("environment: decoded gateway "), 1u);
  EXPECT_EQ(logs.Count("from /proc/net/route has wrong length"), 1u);
  // Seven digits fail in the hex decoding itself, so this entry never reaches the length check.
  EXPECT_EQ(logs.Count("environment: could not parse gateway 0101A8C from /proc/net/route: "
                       "encoding/hex: odd length hex string"),
            1u);

  // Single lines.
  EXPECT_EQ(parseRouteLine("eth0\t00000000\t0101A8C0\t0003"), IP::V4(192, 168, 1, 1));
  // Only three fields: without the flags column the line gives no gateway, even though the gateway
  // itself is readable.
  EXPECT_FALSE(parseRouteLine("eth0\t00000000\t0101A8C0").has_value());
  EXPECT_FALSE(parseRouteLine("").has_value());
}

TEST_F(NetenvTest, IPv6RouteTableTakesDefaultRoutesWithANextHop) {
  LogCapture logs;
  auto gws = parseIPv6RouteTable(ReadFile(kTestdata + "/ipv6_route"));
  EXPECT_EQ(texts(gws), (std::vector<std::string>{"fe80::1", "2001:db8::1"}));
  // One bad digit costs only its own line; both valid next hops are still returned above.
  EXPECT_EQ(logs.Count("environment: could not parse gateway zz800000000000000000000000000001 "
                       "from /proc/net/ipv6_route: encoding/hex: invalid byte: U+007A 'z'"),
            1u);
  EXPECT_EQ(logs.Count("from /proc/net/ipv6_route has wrong length"), 1u);
}

TEST_F(NetenvTest, GatewaysReadOncePerNetworkChange) {
  TempDir d;
  // Works on copies, because the tables are rewritten and removed below.
  d.Write("route", ReadFile(kTestdata + "/route"));
  d.Write("ipv6_route", ReadFile(kTestdata + "/ipv6_route"));
  // No broadcast is needed after this swap: SetUp has just reset the caches and nothing has read
  // them since.
  setSystemFilesForTesting(files(d.Path().string()));

  // IPv4 gateways come first, then the IPv6 ones, each group in file order.
  const std::vector<std::string> all = {"192.168.1.1", "0.0.0.0", "192.168.2.1",
                                        "192.168.1.1", "fe80::1", "2001:db8::1"};
  EXPECT_EQ(texts(Gateways()), all);
  // A changed table is not read again before the network changes.
  d.Write("route", "Iface\tDestination\tGateway\tFlags\neth9\t00000000\t0A00000A\t0003\n");
  EXPECT_EQ(texts(Gateways()), all);
  networkChangedBroadcast().NotifyAndReset();
  // 0A00000A reads the same in both byte orders, 10.0.0.10. The IPv6 file is unchanged, so its two
  // entries return as before.
  EXPECT_EQ(texts(Gateways()), (std::vector<std::string>{"10.0.0.10", "fe80::1", "2001:db8::1"}));

  // Without the IPv6 table the IPv4 gateways still count.
  std::filesystem::remove(d.Path() / "ipv6_route");
  networkChangedBroadcast().NotifyAndReset();
  {
    LogCapture logs;
    EXPECT_EQ(texts(Gateways()), (std::vector<std::string>{"10.0.0.10"}));
    // The message names the /proc path even while the table is read from the temporary directory.
    EXPECT_EQ(logs.Count("environment: could not read /proc/net/ipv6_route: open "), 1u);
  }
  // Without any table the list is empty, and a failed read waits for the
  // next change.
  std::filesystem::remove(d.Path() / "route");
  networkChangedBroadcast().NotifyAndReset();
  {
    LogCapture logs;
    EXPECT_TRUE(Gateways().empty());
    EXPECT_EQ(logs.Count("environment: could not read /proc/net/route: open "), 1u);
    // The table is back, but without a broadcast the empty result of the failed read stays in
    // force.
    d.Write("route", "Iface\tDestination\tGateway\tFlags\neth9\t00000000\t0A00000A\t0003\n");
    EXPECT_TRUE(Gateways().empty());
    // One message in total, although both tables are missing and Gateways() ran twice: a failed
    // IPv4 read reports nothing about the IPv6 table, and the second call reads nothing.
    EXPECT_EQ(logs.Count("environment: could not read"), 1u);
  }
}

TEST_F(NetenvTest, ResolvConf) {
  auto ns = parseResolvConf(ReadFile(kTestdata + "/resolv.conf"));
  std::vector<std::string> ips;
  for (const auto& n : ns) {
    ips.push_back(n.IP.String());
    EXPECT_EQ(n.Search, (std::vector<std::string>{"corp.example", "lan."}));
  }
  EXPECT_EQ(ips,
            (std::vector<std::string>{"192.168.1.1", "2001:db8::53", "192.168.1.1", "1.1.1.1"}));
  EXPECT_TRUE(parseResolvConf("").empty());
  // Windows line endings must be stripped, or the domain would come out with a trailing carriage
  // return.
  EXPECT_EQ(parseResolvConf("search a.example\r\nnameserver 10.0.0.1\r\n")[0].Search,
            (std::vector<std::string>{"a.example"}));
  // One list for the whole file, whatever the number of nameservers.
  for (const auto& n : ns) EXPECT_EQ(&n.Search.get(), &ns[0].Search.get());
}

TEST_F(NetenvTest, SearchListJSON) {
  // The same form as a list of texts: a list, or null when empty.
  SearchList shared{"corp.example", "lan."};
  // The second entry has an empty search list, to show that it is written as null and not as [].
  std::vector<Nameserver> list = {{IP::V4(10, 0, 0, 1), shared}, {IP::V4(10, 0, 0, 2), {}}};
  auto text = foundation::structs::MarshalJSON(list[0]);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"IP":"10.0.0.1","Search":["corp.example","lan."]})");
  EXPECT_EQ(*foundation::structs::MarshalJSON(list[1]), R"({"IP":"10.0.0.2","Search":null})");

  // Decoding into a nameserver that shares a list leaves the others alone.
  Nameserver back = list[0];
  // UnmarshalJSON returns an error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(foundation::structs::UnmarshalJSON(R"({"IP":"10.0.0.3","Search":["x.example"]})",
                                                  back));
  EXPECT_EQ(back.Search, (std::vector<std::string>{"x.example"}));
  // The decoded list must replace the shared one rather than be written into it, or x.example
  // would show up here too.
  EXPECT_EQ(list[0].Search, (std::vector<std::string>{"corp.example", "lan."}));
  EXPECT_EQ(shared, list[0].Search);
  // A null clears the x.example left by the previous decode instead of leaving the field
  // untouched.
  ASSERT_FALSE(foundation::structs::UnmarshalJSON(R"({"IP":"10.0.0.3","Search":null})", back));
  EXPECT_TRUE(back.Search.empty());
}

TEST_F(NetenvTest, MergeKeepsTheFirstEntryPerAddress) {
  std::vector<Nameserver> list = {{IP::V4(192, 168, 1, 1), {"nm.example"}}};
  mergeNameservers(list, {{*IP::Parse("::ffff:192.168.1.1"), {"file.example"}},
                          {*IP::Parse("2001:db8::53"), {"file.example"}},
                          {*IP::Parse("2001:db8::53"), {"again.example"}}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Search, (std::vector<std::string>{"nm.example"}));
  EXPECT_EQ(list[1].Search, (std::vector<std::string>{"file.example"}));
}

TEST_F(NetenvTest, NameserversFallBackToResolvConfWithoutABus) {
  LogCapture logs;
  auto ns = Nameservers();
  std::vector<std::string> ips;
  for (const auto& n : ns) ips.push_back(n.IP.String());
  EXPECT_EQ(ips, (std::vector<std::string>{"192.168.1.1", "2001:db8::53", "1.1.1.1"}));
  EXPECT_EQ(logs.Count("environment: could not get nameservers from dbus: dbus: failed to "
                       "connect to the system bus: "),
            1u);

  // A missing file is logged twice, once where it is read.
  setSystemFilesForTesting(files(dir_.Path().string()));
  // Swapping the paths alone would still return the cached list; the broadcast forces the read
  // that fails.
  networkChangedBroadcast().NotifyAndReset();
  EXPECT_TRUE(Nameservers().empty());
  EXPECT_EQ(logs.Count("environment: could not read /etc/resolv.conf: open "), 1u);
  EXPECT_EQ(logs.Count("environment: could not get nameservers from resolvconf: open "), 1u);
}

TEST_F(NetenvTest, AssignedAddresses) {
  std::vector<InterfaceAddr> addrs;
  auto add = [&](const char* cidr, const char* ip) {
    addrs.push_back(InterfaceAddr{netutils::IPNet::ParseCIDR(cidr), *IP::Parse(ip), ""});
  };
  add("127.0.0.0/8", "127.0.0.1");
  add("192.168.1.0/24", "192.168.1.20");
  add("::ffff:0:0/96", "::ffff:203.0.114.9");  // IPv4 in mapped form
  add("::1/128", "::1");
  add("fe80::/64", "fe80::1234");
  add("2001:db8::/64", "2001:db8::20");
  // An entry without a network, carrying only a description of its kind. It must be logged and
  // skipped without failing the whole call.
  addrs.push_back(InterfaceAddr{std::nullopt, IP(), "sockaddr family 17"});
  setInterfaceAddrsForTesting(
      [&] { return foundation::Result<std::vector<InterfaceAddr>>(addrs); });

  LogCapture logs;
  auto all = GetAssignedAddresses();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(texts(all->IPv4),
            (std::vector<std::string>{"127.0.0.1", "192.168.1.20", "203.0.114.9"}));
  // The address given in mapped form is shortened to 4 bytes as well, so the IPv4 list has one
  // uniform form.
  for (const auto& ip : all->IPv4) EXPECT_EQ(ip.Len(), 4u);
  EXPECT_EQ(texts(all->IPv6), (std::vector<std::string>{"::1", "fe80::1234", "2001:db8::20"}));
  // Counted before the global lookup below, so the count covers a single call.
  EXPECT_EQ(logs.Count("netenv: interface address of unexpected type sockaddr family 17"), 1u);

  auto global = GetAssignedGlobalAddresses();
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ(texts(global->IPv4), (std::vector<std::string>{"203.0.114.9"}));
  EXPECT_EQ(texts(global->IPv6), (std::vector<std::string>{"2001:db8::20"}));
}

TEST_F(NetenvTest, IPv6FlagFollowsTheAddressesAtPrepare) {
  // Must come before the first checkForIPv6Stack() call, which replaces the initial value.
  EXPECT_TRUE(IPv6Enabled()) << "true until the module prepared";
  std::vector<InterfaceAddr> addrs = {
      {netutils::IPNet::ParseCIDR("10.0.0.0/8"), IP::V4(10, 0, 0, 2), ""}};
  setInterfaceAddrsForTesting(
      [&] { return foundation::Result<std::vector<InterfaceAddr>>(addrs); });
  checkForIPv6Stack();
  EXPECT_FALSE(IPv6Enabled());

  // A failure leaves the flag as it was.
  setInterfaceAddrsForTesting([] {
    return foundation::Result<std::vector<InterfaceAddr>>(
        std::unexpected(foundation::errors::New("no netlink")));
  });
  LogCapture logs;
  checkForIPv6Stack();
  // False here differs from the initial true, so this also shows that a failure does not fall back
  // to the default.
  EXPECT_FALSE(IPv6Enabled());
  EXPECT_EQ(logs.Count("netenv: failed to get assigned addresses to check for ipv6 stack: "
                       "no netlink"),
            1u);

  // A link-local address is enough to turn the flag back on. The source reads addrs by reference,
  // so it sees the added entry.
  addrs.push_back({netutils::IPNet::ParseCIDR("fe80::/64"), *IP::Parse("fe80::1"), ""});
  setInterfaceAddrsForTesting(
      [&] { return foundation::Result<std::vector<InterfaceAddr>>(addrs); });
  checkForIPv6Stack();
  EXPECT_TRUE(IPv6Enabled());
}

TEST_F(NetenvTest, SystemAddressesIncludeLoopback) {
  auto all = GetAssignedAddresses();
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  bool loopback = false;
  for (const auto& ip : all->IPv4) loopback = loopback || ip == IP::V4(127, 0, 0, 1);
  EXPECT_TRUE(loopback);
}

// Four readers call the getters while the caches are reset 50 times. A list seen half filled would
// have the wrong size.
TEST_F(NetenvTest, ConcurrentCallersGetWholeLists) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Four IPv4 gateways plus two IPv6 ones; the three nameservers below are those left after
        // merging.
        if (Gateways().size() != 6) bad++;
        if (Nameservers().size() != 3) bad++;
      }
    });
  }
  for (int i = 0; i < 50; i++) {
    networkChangedBroadcast().NotifyAndReset();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stop must be set before joining, or the readers loop forever. Joining also ends all reads
  // before TearDown swaps the paths back.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(NetenvTest, APIEndpoints) {
  // A false result means no error, so the registration succeeded. The last check of this test
  // relies on it still being in place.
  ASSERT_FALSE(registerAPIEndpoints(nullptr));
  std::map<std::string, std::shared_ptr<const foundation::api::Endpoint>> byPath;
  for (const auto& e : foundation::api::ExportEndpoints()) byPath[e->Path] = e;

  // Indexing a missing path inserts a null pointer, which the ASSERT_TRUE catches before it is
  // dereferenced.
  auto gw = byPath["network/gateways"];
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->Name, "Get Default Gateways");
  EXPECT_EQ(gw->Description, "Returns the current active default gateways of the network.");
  EXPECT_EQ(gw->Read, foundation::api::PermitUser);
  EXPECT_EQ(gw->Write, foundation::api::NotSupported);
  EXPECT_EQ(gw->ReadMethod, "GET");
  EXPECT_EQ(gw->MimeType, "application/json");
  foundation::api::Request req;
  auto v = gw->StructFunc(req);
  ASSERT_TRUE(v.has_value());
  // Same order and duplicates as Gateways(): the endpoint passes the list on unchanged.
  EXPECT_EQ(*v->Marshal(),
            R"(["192.168.1.1","0.0.0.0","192.168.2.1","192.168.1.1","fe80::1","2001:db8::1"])");

  auto ns = byPath["network/nameservers"];
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->Name, "Get System Nameservers");
  EXPECT_EQ(ns->Description, "Returns the currently configured nameservers on the OS.");
  EXPECT_EQ(ns->Read, foundation::api::PermitUser);
  auto nv = ns->StructFunc(req);
  ASSERT_TRUE(nv.has_value());
  EXPECT_EQ(*nv->Marshal(), R"([{"IP":"192.168.1.1","Search":["corp.example","lan."]},)"
                            R"({"IP":"2001:db8::53","Search":["corp.example","lan."]},)"
                            R"({"IP":"1.1.1.1","Search":["corp.example","lan."]}])");

  // Empty lists are answered as [].
  setSystemFilesForTesting(files(dir_.Path().string()));
  // Drops the lists cached by the calls above, so both endpoints now meet missing files.
  networkChangedBroadcast().NotifyAndReset();
  EXPECT_EQ(*gw->StructFunc(req)->Marshal(), "[]");
  EXPECT_EQ(*ns->StructFunc(req)->Marshal(), "[]");

  EXPECT_TRUE(registerAPIEndpoints(nullptr)) << "a second registration is refused";
}

}  // namespace
}  // namespace firewall::netenv
