// Resolver selection and resolving a query, with the host modules and
// unbound as the configured resolver; the system's resolver 192.168.7.1
// has no route in the test's network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firewall/core/base/base.hpp"
#include "firewall/netenv/internal.hpp"
#include "firewall/resolver/internal.hpp"
#include "firewall/netenv/online.hpp"
#include "firewall/netenv/testing/standins.hpp"
#include "firewall/resolver/resolve.hpp"
#include "firewall/resolver/resolver.hpp"
#include "firewall/resolver/scopes.hpp"
#include "firewall/resolver/testhost_test.hpp"
#include "firewall/resolver/testutil_test.hpp"
#include "firewall/status/status.hpp"
#include "foundation/api/api.hpp"
#include "foundation/api/module.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/dbmodule/dbmodule.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/dataroot/dataroot.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/notifications/module.hpp"

namespace firewall::resolver {
namespace {

namespace modules = foundation::modules;
namespace config = foundation::config;
namespace structs = foundation::structs;
namespace errors = foundation::errors;
using namespace std::chrono_literals;

using testing::WaitUntil;

const std::vector<std::string> kZones = {"\"zone.\" static", "\"gone.zone.\" always_nxdomain"};
const std::vector<std::string> kData = {"host.zone. 300 IN A 192.0.2.10",
                                        "other.zone. 300 IN A 192.0.2.20",
                                        "blocked.zone. 300 IN A 0.0.0.0"};

// The host modules, started once per process (every case runs in a process
// of its own under ctest), with unbound as the configured resolver.
struct Host : testing::ProcessHost<Host> {
  std::optional<testing::Unbound> unbound;
  std::string unboundURL;

  Host() {
    unbound.emplace();
    if (!unbound->Start(kZones, kData)) {
      startErr = errors::New("unbound did not start");
      return;
    }
    unboundURL = "dns://127.0.0.1:" + std::to_string(unbound->Port());
    Start("resolve-host", "nameserver 192.168.7.1\nsearch corp.example.com\n");
    if (startErr) return;
    startErr = SetNameServers({unboundURL});
    if (!startErr && !WaitUntil([] {
          auto l = resolverListsForTesting();
          return l.global.size() == 2 && l.global[0]->Info->Port != 853;
        })) {
      startErr = errors::New("the configured resolver was not loaded");
    }
  }
};

[[maybe_unused]] ::testing::Environment* const stopResolveHost =
    testing::StopAfterLastTest<Host>();

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GW_REQUIRE_NETNS();
    h = &Host::Get();
    ASSERT_FALSE(h->startErr) << h->startErr.Message();
    detail::setClockOffsetForTesting(0s);
    detail::resetResolveStateForTesting();
  }
  void TearDown() override { detail::setClockOffsetForTesting(0s); }
  Host* h = nullptr;
};

std::vector<std::string> ids(const std::vector<ResolverPtr>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r->Info->ID());
  return out;
}

Query makeQuery(std::string name, uint16_t type = dnsmsg::TypeA, uint8_t level = 0) {
  Query q;
  q.FQDN = std::move(name);
  q.QType = type;
  q.SecurityLevel = level;
  EXPECT_TRUE(check(q));
  return q;
}

TEST(QueryTest, CheckComplianceAndSuffixData) {
  Query empty;
  EXPECT_FALSE(check(empty));
  // An escaped dot does not end the name.
  Query escaped;
  escaped.FQDN = "esc\\.";
  ASSERT_TRUE(check(escaped));
  EXPECT_EQ(escaped.FQDN, "esc\\..");
  escaped.FQDN = "esc\\\\.";
  ASSERT_TRUE(check(escaped));
  EXPECT_EQ(escaped.FQDN, "esc\\\\.");
  struct Case {
    std::string name;
    uint16_t type = dnsmsg::TypeA;
    std::string fqdn;
    std::string dotted;
    const Error* want = nullptr;
    bool icann = false;
    std::string root;
  };
  Case cases[] = {
      {"host.invalid.", dnsmsg::TypeA, "host.invalid.", ".host.invalid.", &ErrNotFound(), true,
       "host.invalid."},
      {"invalid.", dnsmsg::TypeA, "invalid.", ".invalid.", &ErrNotFound(), true},
      {"localhost", dnsmsg::TypeA, "localhost.", ".localhost.", &ErrLocalhost(), true},
      {"a.localhost.", dnsmsg::TypeAAAA, "a.localhost.", ".a.localhost.", &ErrLocalhost(), true,
       "a.localhost."},
      {"localhost.", dnsmsg::TypeMX, "localhost.", ".localhost.", &ErrNotFound(), true},
      {".", dnsmsg::TypeNS, ".", ".", nullptr, false},
      {"www.example.com", dnsmsg::TypeA, "www.example.com.", ".www.example.com.", nullptr, true,
       "example.com."},
      {"a.b.example.co.uk.", dnsmsg::TypeA, "a.b.example.co.uk.", ".a.b.example.co.uk.", nullptr,
       true, "example.co.uk."},
      {"host.domain.test.", dnsmsg::TypeA, "host.domain.test.", ".host.domain.test.", nullptr, true,
       "domain.test."},
      // Without the settings every security-level option counts as active.
      {"abc.onion.", dnsmsg::TypeA, "abc.onion.", ".abc.onion.", &ErrSpecialDomainsDisabled(),
       false, "abc.onion."},
      {"com.", dnsmsg::TypeA, "com.", ".com.", nullptr, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Query q;
    q.FQDN = c.name;
    q.QType = c.type;
    ASSERT_TRUE(check(q));
    EXPECT_EQ(q.FQDN, c.fqdn);
    EXPECT_EQ(q.dotPrefixedFQDN, c.dotted);
    Error err = checkCompliance(q);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(errors::Is(err, *c.want)) << err.Message();
    }
    InitPublicSuffixData(q);
    EXPECT_EQ(q.ICANNSpace, c.icann);
    EXPECT_EQ(q.DomainRoot, c.root);
  }
}

TEST(QueryTest, CacheResetCount) {
  detail::resetResolveStateForTesting();
  Query a = makeQuery("a.zone.");
  Query b = makeQuery("b.zone.");
  std::vector<bool> got;
  // Third look resets; then ten more looks in a row for the next reset.
  for (int i = 0; i < 13; ++i) got.push_back(shouldResetCache(a));
  std::vector<bool> want(13, false);
  want[2] = true;
  want[12] = true;
  EXPECT_EQ(got, want);
  // Another question in between starts the count anew.
  EXPECT_FALSE(shouldResetCache(a));
  EXPECT_FALSE(shouldResetCache(b));
  EXPECT_FALSE(shouldResetCache(a));
  EXPECT_FALSE(shouldResetCache(a));
  EXPECT_TRUE(shouldResetCache(a));
}

TEST_F(ResolveTest, ResolversInScope) {
  const std::string sys = "dns://192.168.7.1:53#system";
  const std::string cfg = "dns://127.0.0.1:" + std::to_string(h->unbound->Port()) + "#config";
  struct Case {
    std::string name;
    uint8_t level = 0;
    std::vector<std::string> want;
    std::string source;
    bool tryAll = false;
  };
  std::string connectivity = netenv::ConnectivityDomains().at(1);
  Case cases[] = {
      {"router.local.gatewright.home.arpa.", firewall::status::SecurityLevelExtreme, {"env"}, "env"},
      {"printer.local.", 0, {"mdns", sys}, "mdns", true},
      {"printer.local.", firewall::status::SecurityLevelHigh, {}, "mdns", true},
      {"abc.onion.", 0, {sys}, "special", true},
      {"4.3.168.192.in-addr.arpa.", 0, {sys}, "special", true},
      {"host.zone.", 0, {cfg, sys}, "config", false},
      // Plain DNS and the system's resolvers are refused at the high level.
      {"host.zone.", firewall::status::SecurityLevelHigh, {}, "config", false},
      // The scope's resolver first, asked once.
      {"www.corp.example.com.", 0, {sys}, "special", true},
      // Connectivity names go to the system's resolvers, compliant or not.
      {connectivity, firewall::status::SecurityLevelHigh, {sys}, "system", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " level " + std::to_string(c.level));
    Query q = makeQuery(c.name, dnsmsg::TypeA, c.level);
    auto sel = GetResolversInScope(Context::Background(), q);
    EXPECT_EQ(ids(sel.resolvers), c.want);
    EXPECT_EQ(sel.primarySource, c.source);
    EXPECT_EQ(sel.tryAll, c.tryAll);
  }

  // A global resolver named by a scope comes at its scope position only.
  auto r = createResolver(h->unboundURL, ServerSourceConfigured);
  ASSERT_TRUE(r && r->resolver);
  Query q = makeQuery("x.zone.");
  auto list = addResolvers(Context::Background(), q, {r->resolver}, resolverListsForTesting().global);
  EXPECT_EQ(ids(list), (std::vector<std::string>{cfg, sys}));
}

TEST_F(ResolveTest, ResolverCompliance) {
  auto searchOnly = createResolver(h->unboundURL + "?search=lan&search-only", "config");
  ASSERT_TRUE(searchOnly && searchOnly->resolver);
  struct Case {
    ResolverPtr r;
    std::string name;
    uint8_t level;
    const Error* want;
  };
  auto l = resolverListsForTesting();
  Case cases[] = {
      {l.global[0], "a.b.", 0, nullptr},
      {l.global[0], "a.b.", firewall::status::SecurityLevelHigh, &errInsecureProtocol()},
      {envResolver(), "a.b.", firewall::status::SecurityLevelExtreme, nullptr},
      {mDNSResolver(), "a.local.", firewall::status::SecurityLevelHigh, &errInsecureProtocol()},
      {searchOnly->resolver, "a.lan.", 0, nullptr},
      {searchOnly->resolver, "a.other.", 0, &errOutOfScope()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r->Info->ID() + " " + c.name);
    Error err = checkResolverCompliance(*c.r, makeQuery(c.name, dnsmsg::TypeA, c.level));
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(errors::Is(err, *c.want)) << err.Message();
    }
  }
}

TEST_F(ResolveTest, RefusedNames) {
  Query bad;
  EXPECT_TRUE(errors::Is(Resolve(Context::Background(), &bad).err, ErrInvalid()));
  EXPECT_TRUE(errors::Is(Resolve(Context::Background(), nullptr).err, ErrInvalid()));
  Query local = makeQuery("localhost.");
  EXPECT_TRUE(errors::Is(Resolve(Context::Background(), &local).err, ErrLocalhost()));
  Query invalid = makeQuery("host.invalid.");
  EXPECT_TRUE(errors::Is(Resolve(Context::Background(), &invalid).err, ErrNotFound()));
  // Nothing in scope at the high level: plain DNS is refused.
  Query high = makeQuery("host.zone.", dnsmsg::TypeA, firewall::status::SecurityLevelHigh);
  EXPECT_TRUE(errors::Is(Resolve(Context::Background(), &high).err, ErrNoCompliance()));
}

TEST_F(ResolveTest, ResetNeedsTenMoreLooks) {
  // Without a trailing dot the name is resolved as if it had one.
  Query q = makeQuery("other.zone");
  auto first = Resolve(Context::Background(), &q);
  ASSERT_FALSE(first.err) << first.err.Message();
  int64_t expires = first.rr->Expires;
  std::vector<bool> fresh;
  for (int i = 1; i <= 13; ++i) {
    detail::setClockOffsetForTesting(std::chrono::seconds(i));
    Query again = makeQuery("other.zone.");
    auto r = Resolve(Context::Background(), &again);
    ASSERT_FALSE(r.err) << r.err.Message();
    fresh.push_back(r.rr->Expires != expires);
    expires = r.rr->Expires;
  }
  std::vector<bool> want(13, false);
  want[2] = true;   // third look
  want[12] = true;  // ten looks later
  EXPECT_EQ(fresh, want);
}

TEST_F(ResolveTest, NameErrorsBlocksAndBackup) {
  Query gone = makeQuery("x.gone.zone.");
  auto r = Resolve(Context::Background(), &gone);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.rr->RCode, dnsmsg::RcodeNameError);

  Query blocked = makeQuery("blocked.zone.");
  r = Resolve(Context::Background(), &blocked);
  EXPECT_TRUE(errors::Is(r.err, ErrBlocked())) << r.err.Message();

  Query ok = makeQuery("host.zone.");
  r = Resolve(Context::Background(), &ok);
  ASSERT_FALSE(r.err) << r.err.Message();

  // The DNS test of the network environment.
  auto t = testConnectivity(Context::Background(), "host.zone");
  EXPECT_TRUE(t.answered);
  EXPECT_FALSE(t.err);
  ASSERT_EQ(t.ips.size(), 1u);
  EXPECT_EQ(t.ips[0].String(), "192.0.2.10");
  t = testConnectivity(Context::Background(), "x.gone.zone.");
  EXPECT_TRUE(t.answered);
  EXPECT_TRUE(errors::Is(t.err, ErrNotFound()));

  // Every resolver fails: an expired success answer is served as backup,
  // an expired name error is not.
  h->unbound.reset();
  detail::setClockOffsetForTesting(3600s);
  Query ok2 = makeQuery("host.zone.");
  r = Resolve(Context::Background(), &ok2);
  EXPECT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.rr);
  EXPECT_TRUE(r.rr->IsBackup);
  EXPECT_EQ(r.rr->ExportAllARecords().size(), 1u);
  Query gone2 = makeQuery("x.gone.zone.");
  r = Resolve(Context::Background(), &gone2);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.err.Message().rfind("all 2 query-compliant resolvers failed, last error: ", 0), 0u)
      << r.err.Message();
  t = testConnectivity(Context::Background(), "host.zone.");
  EXPECT_FALSE(t.answered);
}

// Hits come from the parsed answers, which read the same as the stored
// record and follow every write and deletion of it.
TEST_F(ResolveTest, ParsedAnswersFollowTheStoredRecords) {
  auto texts = [](const RRCache& a) {
    std::vector<std::string> out;
    for (const auto* sec : {&a.Answer, &a.Ns, &a.Extra}) {
      for (const auto& rr : *sec) out.push_back(rr.String());
    }
    return out;
  };
  Query q = makeQuery("host.zone.");
  auto first = Resolve(Context::Background(), &q);
  ASSERT_FALSE(first.err) << first.err.Message();
  ASSERT_GE(parsedAnswersForTesting(), 1u);

  auto hit = GetRRCache("host.zone.", dnsmsg::TypeA);
  ASSERT_TRUE(hit.has_value()) << hit.error().Message();
  forgetParsedAnswers();
  auto stored = GetRRCache("host.zone.", dnsmsg::TypeA);  // read and parsed from the storage
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(parsedAnswersForTesting(), 1u);
  for (const auto* a : {&**hit, &**stored}) {
    EXPECT_TRUE(a->ServedFromCache);
    EXPECT_EQ(a->Domain, "host.zone.");
    EXPECT_EQ(a->Question, dnsmsg::TypeA);
    EXPECT_EQ(a->RCode, (*stored)->RCode);
    EXPECT_EQ(a->Expires, (*stored)->Expires);
    EXPECT_EQ(a->Resolver->ID(), (*stored)->Resolver->ID());
    EXPECT_EQ(texts(*a), texts(**stored));
  }
  ASSERT_EQ(texts(**hit).size(), 1u);
  EXPECT_NE(texts(**hit)[0].find("192.0.2.10"), std::string::npos);

  // Another writer of the stored record: the hit after it is its answer.
  auto other = std::make_shared<RRCache>(**stored);
  const uint8_t ip[4] = {192, 0, 2, 99};
  other->Answer = {dnsmsg::RR::NewA(*dnsmsg::Name::Parse("host.zone."), 17, ip)};
  ASSERT_FALSE(other->ToNameRecord()->Save());
  auto replaced = GetRRCache("host.zone.", dnsmsg::TypeA);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ((*replaced)->ExportAllARecords().at(0).String(), "192.0.2.99");

  // Deleted: no hit, from the parsed answers either.
  ASSERT_FALSE(deleteNameRecord("host.zone.", "A"));
  EXPECT_FALSE(GetRRCache("host.zone.", dnsmsg::TypeA).has_value());

  // Cleared with the name cache.
  Query again = makeQuery("other.zone.");
  ASSERT_FALSE(Resolve(Context::Background(), &again).err);
  ASSERT_GE(parsedAnswersForTesting(), 1u);
  ASSERT_TRUE(clearNameCache(Context::Background()).has_value());
  EXPECT_EQ(parsedAnswersForTesting(), 0u);
  EXPECT_FALSE(GetRRCache("other.zone.", dnsmsg::TypeA).has_value());
}

// The stored cache stops at its cap: past it, the answer that expired goes
// first, then the oldest records; below it an expired answer stays as a
// backup. A scan of the storage (as at the module's start) counts what is
// stored and removes what is over the cap.
TEST_F(ResolveTest, StoredCacheStopsAtItsCap) {
  auto ctx = Context::Background();
  ASSERT_TRUE(clearNameCache(ctx).has_value());
  setMaxStoredAnswers(4);
  struct Restore {
    ~Restore() { setMaxStoredAnswers(defaultMaxStoredAnswers); }
  } restore;
  auto info = std::make_shared<ResolverInfo>();
  info->Type = "dns";
  info->Source = "config";
  const int64_t now = NowUnix();
  auto save = [&](const std::string& name, int64_t expires) {
    auto rr = std::make_shared<RRCache>();
    rr->Domain = name;
    rr->Question = dnsmsg::TypeA;
    rr->Resolver = info;
    rr->Expires = expires;
    const uint8_t ip[4] = {192, 0, 2, 1};
    rr->Answer = {dnsmsg::RR::NewA(*dnsmsg::Name::Parse(name), 17, ip)};
    ASSERT_FALSE(rr->Save()) << name;
  };
  auto kept = [](std::vector<std::string> names) {
    std::vector<std::string> out;
    for (auto& n : names) {
      if (GetNameRecord(n, "A").has_value()) out.push_back(n);
    }
    return out;
  };
  // What the storage holds, counted by a scan.
  auto storedCount = [&] {
    recordDatabase()->FlushCache();
    EXPECT_FALSE(countStoredAnswers(ctx));
    return storedAnswersCountForTesting();
  };
  const std::vector<std::string> all = {"c1.cap.", "expired.cap.", "c2.cap.", "c3.cap.",
                                        "c4.cap.", "c5.cap.", "c6.cap."};

  save("c1.cap.", now + 600);
  save("expired.cap.", now - 10);
  save("c2.cap.", now + 600);
  save("c3.cap.", now + 600);
  EXPECT_EQ(kept(all), (std::vector<std::string>{"c1.cap.", "expired.cap.", "c2.cap.", "c3.cap."}));
  EXPECT_TRUE(GetRRCache("expired.cap.", dnsmsg::TypeA).has_value()) << "kept as a backup";

  save("c4.cap.", now + 600);  // the expired answer goes, though c1 is older
  EXPECT_EQ(kept(all), (std::vector<std::string>{"c1.cap.", "c2.cap.", "c3.cap.", "c4.cap."}));
  save("c5.cap.", now + 600);  // then the oldest
  save("c6.cap.", now + 600);
  EXPECT_EQ(kept(all), (std::vector<std::string>{"c3.cap.", "c4.cap.", "c5.cap.", "c6.cap."}));
  EXPECT_FALSE(GetRRCache("c1.cap.", dnsmsg::TypeA).has_value());
  EXPECT_EQ(storedAnswersCountForTesting(), 4u);
  EXPECT_EQ(storedCount(), 4u);

  // A record saved again is counted once.
  save("c6.cap.", now + 900);
  EXPECT_EQ(storedCount(), 4u);

  // A smaller cap: the scan removes what is over it.
  setMaxStoredAnswers(2);
  EXPECT_EQ(storedCount(), 2u);
  EXPECT_EQ(kept(all).size(), 2u);
  EXPECT_EQ(storedCount(), 2u);

  // Deleted and cleared records leave the count.
  ASSERT_FALSE(deleteNameRecord(kept(all).at(0), "A"));
  EXPECT_EQ(storedAnswersCountForTesting(), 1u);
  ASSERT_TRUE(clearNameCache(ctx).has_value());
  EXPECT_EQ(storedAnswersCountForTesting(), 0u);
  EXPECT_EQ(storedCount(), 0u);
}

}  // namespace
}  // namespace firewall::resolver
