/*
 * Tests the online check with each outside input replaced: a local server plays the portal test
 * address, and fixed lists stand for interface addresses and DNS answers. The table calls
 * checkOnlineStatus and looks at the returned result, while the applied test goes through
 * runOnlineCheck and reads the stored status. These replacements are global to the process, so the
 * fixture sets them before a test and takes them back after it. The timer test needs none of this
 * and runs without the fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/testutil_test.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/updater/testserver/server.hpp"

namespace firewall::netenv {
namespace {

using namespace std::chrono_literals;
using foundation::concurrency::Context;
using foundation::updater::testserver::Fault;
using foundation::updater::testserver::Server;
using netutils::IP;
using testing::LogCapture;

InterfaceAddr addr(const char* cidr) {
  auto net = netutils::IPNet::ParseCIDR(cidr);
  EXPECT_TRUE(net.has_value()) << cidr;
  InterfaceAddr a;
  a.net = *net;
  a.ip = *IP::Parse(std::string_view(cidr).substr(0, std::string_view(cidr).find('/')));
  a.kind = "ip";
  return a;
}

// Having been answered and carrying an error are separate: true with "nxdomain" is a server's
// negative reply, false with "no server" means that nobody replied.
DNSTestAnswer answer(std::vector<const char*> ips, bool answered, const char* err = nullptr) {
  DNSTestAnswer a;
  for (const char* ip : ips) a.ips.push_back(*IP::Parse(ip));
  a.answered = answered;
  if (err) a.err = foundation::errors::New(err);
  return a;
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetOnlineStateForTesting();
    setPortalTestForTesting(server_.URL(0) + "portal", 1000ms);
    // Loopback, private and link-local: the private address gets the check past the interface step
    // without deciding the result.
    setInterfaceAddrs({"127.0.0.1/8", "192.168.1.20/24", "fe80::1/64"});
  }
  void TearDown() override {
    // An empty function brings back the system's own address list. The DNS hook holds a pointer to
    // this fixture and the portal URL points at its server, so both must be replaced before the
    // fixture is destroyed.
    setInterfaceAddrsForTesting({});
    setPortalTestForTesting(std::string(kPortalTestURL), 1000ms);
    SetDNSTestQueryFunc(nullptr);
    resetOnlineStateForTesting();
  }
  void setInterfaceAddrs(std::vector<const char*> cidrs) {
    std::vector<InterfaceAddr> list;
    for (const char* c : cidrs) list.push_back(addr(c));
    // The list is captured by value because the function is called after this method has returned.
    setInterfaceAddrsForTesting([list]() -> foundation::Result<std::vector<InterfaceAddr>> {
      return list;
    });
  }
  void dns(std::optional<DNSTestAnswer> a) {
    if (!a) {
      SetDNSTestQueryFunc(nullptr);
      return;
    }
    // The check calls the hook on the thread that runs it, which is the test's own, so the names
    // are recorded without a lock.
    SetDNSTestQueryFunc([this, a](const Context&, std::string_view fqdn) {
      dnsQueries_.emplace_back(fqdn);
      return *a;
    });
  }

  Server server_;
  std::vector<std::string> dnsQueries_;
};

TEST_F(CheckTest, Table) {
  const std::string redirect = "http://login.example.net/start";
  struct Case {
    std::string name;
    std::vector<const char*> addrs;
    bool wyr = false, dnsFlag = false;
    std::optional<Fault> portal;  // nullopt: 404
    std::optional<DNSTestAnswer> dnsAnswer;
    OnlineStatus status;
    std::string comment;
    // Empty when no portal is expected in the result.
    std::string portalURL;
    // False for rows that are decided by a flag or by the interface addresses, before any HTTP
    // request.
    bool portalRequested = true;
  };
  const std::vector<const char*> lan = {"127.0.0.1/8", "192.168.1.20/24", "fe80::1/64"};
  // The rows follow the order of the steps in the check. In the relative redirect row, "/login"
  // replaces the whole path of the request URL, so the expected text is the server's address cut
  // before "/mirror0" plus "/login". The redirect to another scheme has no usable host and must
  // end at the special portal domain.
  const Case cases[] = {
      {"wyr flag", lan, true, false, std::nullopt, std::nullopt, StatusOnline, "connected to WYR",
       "", false},
      {"dns flag", lan, false, true, std::nullopt, std::nullopt, StatusOnline, "connected to DNS",
       "", false},
      {"global address", {"127.0.0.1/8", "8.8.4.4/24"}, false, false, std::nullopt, std::nullopt,
       StatusOnline, "global IPv4 interface detected", "", false},
      {"link-local only", {"127.0.0.1/8", "169.254.3.4/16", "fe80::1/64", "::1/128"}, false,
       false, std::nullopt, std::nullopt, StatusOffline, "no local or global interfaces detected",
       "", false},
      {"ipv6 global marks a local network", {"2001:db8::5/64"}, false, false, std::nullopt,
       std::nullopt, StatusOnline, "all checks passed, dns query check disabled", ""},
      {"portal redirect", lan, false, false, Fault::Redirect(redirect), std::nullopt,
       StatusPortal, "portal test request succeeded with redirect", redirect},
      {"relative redirect", lan, false, false, Fault::Redirect("/login"), std::nullopt,
       StatusPortal, "portal test request succeeded with redirect",
       server_.URL(0).substr(0, server_.URL(0).find("/mirror0")) + "/login"},
      {"redirect to another scheme", lan, false, false, Fault::Redirect("javascript:alert(1)"),
       std::nullopt, StatusPortal, "portal test request succeeded with redirect",
       "http://" + std::string(kSpecialCaptivePortalDomain) + "/"},
      {"plain 200", lan, false, false, Fault::WithStatus(200), std::nullopt, StatusPortal,
       "portal test request succeeded",
       "http://" + std::string(kSpecialCaptivePortalDomain) + "/"},
      {"404, no dns hook", lan, false, false, std::nullopt, std::nullopt, StatusOnline,
       "all checks passed, dns query check disabled", ""},
      {"time-out", lan, false, false, Fault::Hanging(), std::nullopt, StatusOnline,
       "all checks passed, dns query check disabled", ""},
      {"dns answered with an error", lan, false, false, std::nullopt,
       answer({}, true, "nxdomain"), StatusOnline,
       "all checks passed, acceptable result for dns query check: nxdomain", ""},
      {"dns expected", lan, false, false, std::nullopt,
       answer({kDNSTestExpectedIP.data(), "10.0.0.1"}, true), StatusOnline, "all checks passed",
       ""},
      {"dns mismatched", lan, false, false, std::nullopt, answer({"10.0.0.1"}, true),
       StatusOnline, "all checks passed, dns query check response mismatched", ""},
      {"dns empty", lan, false, false, std::nullopt, answer({}, true), StatusOnline,
       "all checks passed, dns query check response was empty", ""},
      {"dns unanswered", lan, false, false, std::nullopt, answer({}, false, "no server"),
       StatusOffline, "dns query check failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // All rows share one fixture, so state, faults, requests and recorded queries are cleared each
    // time; otherwise one row could pass on the leftovers of another.
    resetOnlineStateForTesting();
    ConnectedToWYR() = c.wyr;
    ConnectedToDNS() = c.dnsFlag;
    setInterfaceAddrs(c.addrs);
    server_.ClearFault("portal");
    server_.ClearRequests();
    if (c.portal) server_.SetFault("portal", *c.portal);
    // Shorter than the fixture's 1000ms, since the row with the hanging server waits out the full
    // time-out.
    setPortalTestForTesting(server_.URL(0) + "portal", 300ms);
    dnsQueries_.clear();
    dns(c.dnsAnswer);

    auto r = checkOnlineStatus(Context::Background());
    EXPECT_EQ(OnlineStatusString(r.status), OnlineStatusString(c.status));
    EXPECT_EQ(r.comment, c.comment);
    EXPECT_EQ(r.portal ? r.portal->url : "", c.portalURL);
    // Exactly one request: the check neither retries nor follows a redirect back to the server.
    EXPECT_EQ(server_.RequestsFor("portal").size(), c.portalRequested ? 1u : 0u);
    if (c.portalRequested) {
      auto req = server_.RequestsFor("portal");
      // The expectation above does not end the test on a mismatch, so an empty list must be ruled
      // out before indexing.
      if (!req.empty()) {
        // Follows from the check turning keep-alive off in its client options.
        EXPECT_EQ(req[0].Headers["connection"], "close");
      }
    }
    // The hook is reached only if no earlier step decided; it must then be asked once, for the
    // test domain.
    if (c.dnsAnswer && c.status != StatusPortal && c.portalRequested) {
      EXPECT_EQ(dnsQueries_, std::vector<std::string>{std::string(kDNSTestDomain)});
    }
    EXPECT_EQ(logs.Count("netenv: http portal test failed"), 0u) << "time-outs are silent";
  }
}

// Three checks run on the same state without a reset, so each one must replace the status left by
// the one before: online, offline, portal.
TEST_F(CheckTest, AppliedResultAndWarnings) {
  LogCapture logs;
  // An address other than the expected one still counts as online and is only logged.
  dns(answer({"10.0.0.1"}, true));
  runOnlineCheck(Context::Background());
  EXPECT_EQ(GetOnlineStatus(), StatusOnline);
  EXPECT_TRUE(Online());
  EXPECT_EQ(logs.Count("netenv: dns query check response mismatched: got 10.0.0.1"), 1u);

  dns(answer({}, false, "all servers failed"));
  runOnlineCheck(Context::Background());
  EXPECT_EQ(GetOnlineStatus(), StatusOffline);
  EXPECT_EQ(logs.Count("netenv: dns query check failed: all servers failed"), 1u);

  // The DNS hook still reports no answer, which alone would give offline; the portal step comes
  // earlier and wins.
  server_.SetFault("portal", Fault::Redirect("http://login.example.net/"));
  runOnlineCheck(Context::Background());
  EXPECT_EQ(GetOnlineStatus(), StatusPortal);
  EXPECT_EQ(GetCaptivePortal()->Domain, "login.example.net");
  // The host of the redirect becomes a connectivity domain once the result has been applied.
  EXPECT_TRUE(IsConnectivityDomain("login.example.net"));
}

TEST(OnlineTimerTest, ByStatus) {
  EXPECT_EQ(onlineStatusTimer(StatusOffline), 10s);
  EXPECT_EQ(onlineStatusTimer(StatusLimited), 5s);
  EXPECT_EQ(onlineStatusTimer(StatusPortal), 5s);
  EXPECT_EQ(onlineStatusTimer(StatusSemiOnline), 60s);
  EXPECT_EQ(onlineStatusTimer(StatusOnline), std::nullopt);
  // StatusUnknown and 9 have no case of their own and take the default wait.
  EXPECT_EQ(onlineStatusTimer(StatusUnknown), 5min);
  EXPECT_EQ(onlineStatusTimer(9), 5min);
}

}  // namespace
}  // namespace firewall::netenv
