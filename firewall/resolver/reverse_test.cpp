// Reverse lookups and the resolving paths that need an upstream question
// count, with dnsmasq on a site-local address of a veth pair as the system's
// nameserver (search domains corp.example.com and lan) and two counting
// servers as the configured resolvers: one on 127.0.0.1 (global) and one on
// the veth's other end that answers every question with a name error
// (local).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/online.hpp"
#include "firewall/resolver/resolve.hpp"
#include "firewall/resolver/resolver.hpp"
#include "firewall/resolver/scopes.hpp"
#include "firewall/resolver/testhost_test.hpp"
#include "firewall/resolver/testutil_test.hpp"
#include "firewall/status/status.hpp"
#include "foundation/config/values.hpp"
#include "foundation/notifications/notifications.hpp"

namespace firewall::resolver {
namespace {

namespace config = foundation::config;
namespace structs = foundation::structs;
namespace errors = foundation::errors;
namespace cc = foundation::concurrency;
using namespace std::chrono_literals;

using testing::WaitUntil;

constexpr const char* kDnsmasqIP = "10.77.0.1";
constexpr const char* kLocalIP = "10.77.0.2";

struct Host : testing::ProcessHost<Host> {
  testing::VethPair veth;
  testing::Dnsmasq dnsmasq;
  testing::CountServer global;  // 127.0.0.1
  testing::CountServer local;   // 10.77.0.2, name errors only

  Host() {
    if (!veth.Start("gwrv", std::string(kDnsmasqIP) + "/24", std::string(kLocalIP) + "/24")) {
      startErr = errors::New("the veth pair was not made");
      return;
    }
    if (!dnsmasq.Start(kDnsmasqIP,
                       {"10.77.0.5 host.corp.example.com", "10.77.0.7 multi.corp.example.com",
                        "10.77.0.8 multi.corp.example.com", "fd00:77::5 host6.corp.example.com",
                        "10.77.0.9 printer.home", "10.77.0.20 captive.apple.com"},
                       {"corp.example.com", "77.10.in-addr.arpa", "lan", "home",
                        "7.7.0.0.0.0.d.f.ip6.arpa"},
                       // A name that does not lead back to 10.77.0.6.
                       {"--ptr-record=6.0.77.10.in-addr.arpa,host.corp.example.com"})) {
      startErr = errors::New("dnsmasq did not start");
      return;
    }
    if (!global.Start("127.0.0.1") || !local.Start(kLocalIP, true)) {
      startErr = errors::New("the counting servers did not start");
      return;
    }
    Start("reverse-host", std::string("nameserver ") + kDnsmasqIP + "\nsearch corp.example.com lan\n");
    if (startErr) return;
    std::vector<std::string> urls = {"dns://127.0.0.1:" + std::to_string(global.Port()),
                                     "dns://" + std::string(kLocalIP) + ":" +
                                         std::to_string(local.Port())};
    startErr = SetNameServers(urls);
    if (!startErr && !WaitUntil([] {
          auto l = resolverListsForTesting();
          return l.global.size() == 3 && l.global[0]->Info->Port != 853 && l.system.size() == 1;
        })) {
      startErr = errors::New("the resolvers were not loaded");
    }
  }
};

[[maybe_unused]] ::testing::Environment* const stopReverseHost =
    testing::StopAfterLastTest<Host>();

class ReverseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GW_REQUIRE_NETNS();
    h = &Host::Get();
    ASSERT_FALSE(h->startErr) << h->startErr.Message();
    detail::setClockOffsetForTesting(0s);
    detail::resetResolveStateForTesting();
    CompatSelfCheckIsFailing = nullptr;
  }
  void TearDown() override {
    detail::setClockOffsetForTesting(0s);
    CompatSelfCheckIsFailing = nullptr;
    if (h != nullptr && !netenv::Online()) {
      netenv::updateOnlineStatus(netenv::StatusOnline, std::nullopt, "test");
    }
  }
  Host* h = nullptr;
};

Query makeQuery(std::string name, uint16_t type = dnsmsg::TypeA) {
  Query q;
  q.FQDN = std::move(name);
  q.QType = type;
  EXPECT_TRUE(check(q));
  return q;
}

std::string firstIP(const Resolved& r) {
  if (!r.rr) return "";
  auto ips = r.rr->ExportAllARecords();
  return ips.empty() ? "" : ips[0].String();
}

TEST(ReverseNameTest, Names) {
  struct Case {
    std::string ip;
    std::string want;  // empty: no reverse name
  };
  Case cases[] = {
      {"192.0.2.1", "1.2.0.192.in-addr.arpa."},
      {"10.77.0.5", "5.0.77.10.in-addr.arpa."},
      {"2001:db8::1", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa."},
      // Another spelling of the same address has the same reverse name.
      {"2001:0db8:0:0:0:0:0:1",
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa."},
      {"1.2.3", ""},
      {"300.1.1.1", ""},
      {"host.example.", ""},
      {"", ""},
      {"2001:db8::1::2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto got = reverseName(c.ip);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(ReverseTest, ResolveIPAndValidate) {
  struct Case {
    std::string ip;
    std::string want;                // the validated name
    const Error* err = nullptr;      // or this error
    std::string errText;             // and, when set, its text
  };
  const std::string nf = ErrNotFound().Message();
  Case cases[] = {
      {"10.77.0.5", "host.corp.example.com."},
      // The name has two addresses; one of them is the asked one.
      {"10.77.0.8", "multi.corp.example.com."},
      {"fd00:77::5", "host6.corp.example.com."},
      // The PTR name leads to 10.77.0.5.
      {"10.77.0.6", "", &ErrBlocked()},
      // Compared by text: another spelling never validates.
      {"fd00:77:0:0:0:0:0:5", "", &ErrBlocked()},
      {"fd00:0077::5", "", &ErrBlocked()},
      {"10.77.0.99", "", &ErrNotFound(), nf + ": 99.0.77.10.in-addr.arpa.PTR"},
      {"10.77.0", "", &ErrInvalid()},
      {"no-address", "", &ErrInvalid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto got = ResolveIPAndValidate(Context::Background(), c.ip, 1);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_TRUE(errors::Is(got.error(), *c.err)) << got.error().Message();
    if (!c.errText.empty()) {
      EXPECT_EQ(got.error().Message(), c.errText);
    }
  }

  // Private reverse zones go to the local and system resolvers only: the
  // local counting server said "no such name" first, then dnsmasq answered.
  EXPECT_EQ(h->global.Count("5.0.77.10.in-addr.arpa.", "PTR"), 0);
  EXPECT_EQ(h->local.Count("5.0.77.10.in-addr.arpa.", "PTR"), 1);
  EXPECT_EQ(h->dnsmasq.Count("5.0.77.10.in-addr.arpa", "PTR"), 1);
  // Both lookups go through the cache.
  auto again = ResolveIPAndValidate(Context::Background(), "10.77.0.5", 1);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(h->dnsmasq.Count("5.0.77.10.in-addr.arpa", "PTR"), 1);
  EXPECT_EQ(h->dnsmasq.Count("host.corp.example.com", "A"), 1);

  // A failed reverse lookup names the question.
  auto failed = ResolveIPAndValidate(Context::Background(), "10.77.0.5", firewall::status::SecurityLevelHigh);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(errors::Is(failed.error(), ErrNoCompliance())) << failed.error().Message();
  EXPECT_EQ(failed.error().Message().rfind("failed to resolve 5.0.77.10.in-addr.arpa.PTR: ", 0), 0u)
      << failed.error().Message();
}

TEST_F(ReverseTest, ScopesAndTryAll) {
  // A special-use name: the local resolvers, then the system's; the local
  // server's name error does not end the query.
  Query printer = makeQuery("printer.home.");
  auto r = Resolve(Context::Background(), &printer);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(firstIP(r), "10.77.0.9");
  EXPECT_EQ(h->local.Count("printer.home.", "A"), 1);
  EXPECT_EQ(h->global.Count("printer.home.", "A"), 0);

  // A search domain goes to the system's resolver first.
  Query scoped = makeQuery("host.corp.example.com.");
  r = Resolve(Context::Background(), &scoped);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(firstIP(r), "10.77.0.5");
  EXPECT_EQ(h->global.Count("host.corp.example.com.", "A"), 0);

  // Without try-all a name error is final.
  Query nx = makeQuery("nx.zone.");
  r = Resolve(Context::Background(), &nx);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.rr->RCode, dnsmsg::RcodeNameError);
  EXPECT_EQ(h->global.Count("nx.zone.", "A"), 1);
  EXPECT_EQ(h->local.Count("nx.zone.", "A"), 0);
  EXPECT_EQ(h->dnsmasq.Count("nx.zone", "A"), 0);
}

TEST_F(ReverseTest, ConcurrentQuestionsCostOneUpstreamQuery) {
  // The server holds "slow" answers for half a second.
  Resolved first, second;
  std::thread a([&] {
    Query q = makeQuery("slow.dedupe.zone.");
    first = Resolve(Context::Background(), &q);
  });
  ASSERT_TRUE(WaitUntil([&] { return h->global.Count("slow.dedupe.zone.", "A") == 1; }));
  std::thread b([&] {
    Query q = makeQuery("slow.dedupe.zone.");
    second = Resolve(Context::Background(), &q);
  });
  a.join();
  b.join();
  ASSERT_FALSE(first.err) << first.err.Message();
  ASSERT_FALSE(second.err) << second.err.Message();
  EXPECT_EQ(firstIP(first), "192.0.2.50");
  EXPECT_EQ(firstIP(second), "192.0.2.50");
  EXPECT_FALSE(first.rr->ServedFromCache);
  // The waiting caller read the leader's answer from the cache.
  EXPECT_TRUE(second.rr->ServedFromCache);
  EXPECT_EQ(h->global.Count("slow.dedupe.zone.", "A"), 1);
}

TEST_F(ReverseTest, NearExpiryRefreshesOncePerQuestion) {
  Query q = makeQuery("slow.refresh.zone.");
  auto r = Resolve(Context::Background(), &q);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(h->global.Count("slow.refresh.zone.", "A"), 1);
  // 20 seconds before expiry: served from the cache while one refresh runs
  // (the server takes half a second to answer it).
  detail::setClockOffsetForTesting(std::chrono::seconds(r.rr->Expires - NowUnix() - 20));
  for (int i = 0; i < 5; ++i) {
    detail::resetResolveStateForTesting();  // no cache reset by repetition
    Query again = makeQuery("slow.refresh.zone.");
    auto got = Resolve(Context::Background(), &again);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_TRUE(got.rr->ServedFromCache);
    if (i == 0) {
      EXPECT_TRUE(got.rr->RequestingNew);
      EXPECT_EQ(detail::refreshesInFlightForTesting(), 1u);
    }
  }
  EXPECT_LE(detail::refreshesInFlightForTesting(), 1u);
  ASSERT_TRUE(WaitUntil([] { return detail::refreshesInFlightForTesting() == 0; }));
  EXPECT_EQ(h->global.Count("slow.refresh.zone.", "A"), 2);
  // The refreshed answer is fresh again: no further refresh.
  Query after = makeQuery("slow.refresh.zone.");
  auto got = Resolve(Context::Background(), &after);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_FALSE(got.rr->RequestingNew);
  EXPECT_EQ(detail::refreshesInFlightForTesting(), 0u);
}

TEST_F(ReverseTest, OfflineRule) {
  // A stale answer comes back with the refusal.
  Query stale = makeQuery("stale.zone.");
  auto r = Resolve(Context::Background(), &stale);
  ASSERT_FALSE(r.err) << r.err.Message();
  detail::setClockOffsetForTesting(3600s);

  auto goOffline = [] { netenv::updateOnlineStatus(netenv::StatusOffline, std::nullopt, "test"); };
  goOffline();
  Query stale2 = makeQuery("stale.zone.");
  r = Resolve(Context::Background(), &stale2);
  EXPECT_TRUE(errors::Is(r.err, ErrOffline())) << r.err.Message();
  ASSERT_TRUE(r.rr);
  EXPECT_EQ(firstIP(r), "192.0.2.1");

  goOffline();
  Query fresh = makeQuery("offline.zone.");
  r = Resolve(Context::Background(), &fresh);
  EXPECT_TRUE(errors::Is(r.err, ErrOffline())) << r.err.Message();
  EXPECT_FALSE(r.rr);
  EXPECT_EQ(h->global.Count("offline.zone.", "A"), 0);

  // The DNS test domain and the connectivity domains still resolve.
  goOffline();
  Query test = makeQuery(std::string(dnsTestDomain));
  r = Resolve(Context::Background(), &test);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(firstIP(r), "192.0.2.1");

  goOffline();
  Query conn = makeQuery("captive.apple.com.");
  r = Resolve(Context::Background(), &conn);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(firstIP(r), "10.77.0.20");
  // Asked of the system's resolver only.
  EXPECT_EQ(h->dnsmasq.Count("captive.apple.com", "A"), 1);
  EXPECT_EQ(h->global.Count("captive.apple.com.", "A"), 0);
}

TEST_F(ReverseTest, FailingResolversNotification) {
  auto raised = [] {
    return foundation::notifications::getNotification(failingResolverNotificationID).second;
  };
  // Every resolver fails at once: the context's deadline has passed.
  auto failAll = [](const std::string& name) {
    auto [ctx, cancel] = cc::WithTimeout(Context::Background(), 0ns);
    Query q = makeQuery(name);
    auto r = Resolve(ctx, &q);
    cancel();
    return r;
  };
  // Without a failing self-check the notification stays away.
  auto r = failAll("fail1.zone.");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message().rfind("all 3 query-compliant resolvers failed, last error: ", 0), 0u)
      << r.err.Message();
  EXPECT_FALSE(raised());

  CompatSelfCheckIsFailing = [] { return true; };
  r = failAll("fail2.zone.");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(raised());
  CompatSelfCheckIsFailing = nullptr;

  // A configured resolver that answers withdraws it.
  Query ok = makeQuery("ok.zone.");
  r = Resolve(Context::Background(), &ok);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(raised());
}

}  // namespace
}  // namespace firewall::resolver
