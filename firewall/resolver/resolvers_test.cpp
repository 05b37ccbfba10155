/*
 * Exercises the building of resolvers from URLs, their failure tracking, the recognition of
 * upstream blocking, cached answers and the built-in environment resolver, mostly as tables of
 * inputs and expected results. Functions and connection objects are called directly, and answers
 * are built from record text with the helpers rr and reply. Several tests depend on process-wide
 * state: the online flag, the DNS-connected flag, the test clock offset, the paths of the system
 * files and the DNS-check hooks. Fixtures put the flags and the clock into a known state before a
 * test body runs, so a test that changes them belongs in one of these fixtures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/online.hpp"
#include "firewall/resolver/resolver.hpp"
#include "foundation/log/capture_test.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/utils/preview.hpp"

namespace firewall::resolver {
namespace {

namespace errors = foundation::errors;

// One row of the URL table. With err set, the row expects a refusal and the remaining fields are
// not looked at. On success type and port are compared in each row, while an empty string in
// serverAddress, domain, id or ip means "not checked", not "expected to be empty".
struct URLCase {
  std::string url;
  std::string err;  // expected error text ("" for success)
  std::string type = "";
  uint16_t port = 0;
  std::string serverAddress = "";
  std::string domain = "";
  std::string id = "";
  std::string ip = "";
};

TEST(ResolverURLTest, Table) {
  const URLCase cases[] = {
      {.url = "dns://10.2.3.4", .type = "dns", .port = 53, .serverAddress = "10.2.3.4:53",
       .id = "dns://10.2.3.4:53#config", .ip = "10.2.3.4"},
      {.url = "tcp://10.2.3.4:5353", .type = "tcp", .port = 5353,
       .serverAddress = "10.2.3.4:5353", .id = "tcp://10.2.3.4:5353#config"},
      {.url = "dns://[2001:db8::1]", .type = "dns", .port = 53,
       .serverAddress = "[2001:db8::1]:53", .id = "dns://2001:db8::1:53#config"},
      {.url = "tls://1.1.1.2?verify=dns.example.org", .type = "dot", .port = 853,
       .serverAddress = "1.1.1.2:853", .domain = "dns.example.org",
       .id = "dot://dns.example.org:853#config"},
      {.url = "dot://dns.example.net", .type = "dot", .port = 853,
       .serverAddress = "dns.example.net:853", .domain = "dns.example.net",
       .id = "dot://dns.example.net:853#config"},
      {.url = "dot://dns.example.net?ip=9.9.9.9", .type = "dot", .port = 853,
       .serverAddress = "9.9.9.9:853", .domain = "dns.example.net", .ip = "9.9.9.9"},
      {.url = "dot://dns.example.net?ip=not-an-ip", .type = "dot", .port = 853,
       .serverAddress = "not-an-ip:853", .domain = "dns.example.net"},
      {.url = "https://doh.example.com/dns-query", .type = "doh", .port = 443,
       .serverAddress = "doh.example.com:443", .id = "https://doh.example.com:443#config"},
      {.url = "doh://1.2.3.4:8443?verify=doh.example.com", .type = "doh", .port = 8443},
      {.url = "dns://10.2.3.4:0", .type = "dns", .port = 0, .serverAddress = "10.2.3.4:0"},
      {.url = "dns://10.2.3.4?ip=1.2.3.4", .type = "dns", .port = 53, .ip = "10.2.3.4"},
      {.url = "dns://10.2.3.4?blockedif=", .type = "dns", .port = 53},
      {.url = "dns://10.2.3.4?path=/x&name=Home", .type = "dns", .port = 53},
      // Refusals, in checking order.
      {.url = "ftp://10.2.3.4", .err = "DNS resolver scheme \"ftp\" invalid"},
      {.url = "10.2.3.4", .err = "DNS resolver scheme \"\" invalid"},
      {.url = "dns://example.com", .err = "resolver IP \"example.com\" is invalid"},
      {.url = "tcp://example.com?verify=x.org", .err = "resolver IP \"example.com\" is invalid"},
      {.url = "dns://10.2.3.4:70000", .err = "invalid port \"70000\""},
      {.url = "dns://10.2.3.4?foo=bar", .err = "unknown parameter \"\"foo\"\""},
      {.url = "dot://dns.example.net?verify=dns.example.net",
       .err = "cannot set the domain name via both the hostname in the URL and the verify parameter"},
      {.url = "dot://1.2.3.4", .err = "verify parameter must be set when using ip as domain"},
      {.url = "dot://1.2.3.4?verify=a.example&ip=1.2.3.5",
       .err = "cannot set the IP address via both the hostname in the URL and the ip parameter"},
      {.url = "dns://10.2.3.4?verify=a.example",
       .err = "domain verification is only supported by DoT and DoH servers"},
      {.url = "dns://10.2.3.4?blockedif=maybe",
       .err = "invalid value for upstream block detection (blockedif=)"},
      {.url = "dns://10.2.3.4?search=co.uk",
       .err = "failed to validate search domain #1: search domain \"co.uk\" is dangerously high up "
              "the hierarchy, stay at or below \"*.co.uk\""},
      {.url = "dns://10.2.3.4?search=lan,,home.arpa",
       .err = "failed to validate search domain #2: invalid (1) search domain: "},
      {.url = "dns://10.2.3.4?search-only", .err = "cannot use search-only without search scopes"},
      {.url = "dns://10.2.3.4?search=lan&search-only=yes",
       .err = "search-only may only be used as an empty parameter"},
      {.url = "dns://10.2.3.4:abc", .err = "parse \"dns://10.2.3.4:abc\": invalid port \":abc\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The second argument is the source of the resolver; it ends up behind the "#" of the ID,
    // which is why the expected IDs end in "#config".
    auto r = createResolver(c.url, "config");
    if (!c.err.empty()) {
      // ASSERT leaves the whole test function, so a URL accepted by mistake also ends the rows
      // after it; going on would read an error that is not there.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // A skipped URL is a success without a resolver, so this has to hold before the pointer is
    // dereferenced.
    ASSERT_FALSE(r->skip);
    const auto& res = *r->resolver;
    EXPECT_EQ(res.ConfigURL, c.url);
    EXPECT_EQ(res.Info->Type, c.type);
    EXPECT_EQ(res.Info->Port, c.port);
    // No successful row names a detection mode, and one passes an empty "blockedif=", so this pins
    // "zeroip" as the default for both a missing and an empty parameter.
    EXPECT_EQ(res.UpstreamBlockDetection, "zeroip");
    if (!c.serverAddress.empty()) {
      EXPECT_EQ(res.ServerAddress, c.serverAddress);
    }
    if (!c.domain.empty()) {
      EXPECT_EQ(res.Info->Domain, c.domain);
    }
    if (!c.id.empty()) {
      EXPECT_EQ(res.Info->ID(), c.id);
    }
    if (!c.ip.empty()) {
      EXPECT_EQ(res.Info->IP.String(), c.ip);
    }
  }
}

// Covers what a table row can't express: changes to shared lists, skipped resolvers, and
// parameters that influence each other.
TEST(ResolverURLTest, DetailsAndSideEffects) {
  // A host name joins the init domains.
  ASSERT_TRUE(createResolver("dot://init.example.org", "config").has_value());
  // The URL carries the host without a final dot, yet the lookup uses the fully qualified form, so
  // the name must have been stored with the dot added.
  EXPECT_TRUE(isResolverInitDomain("init.example.org."));

  // An unparsable ip parameter keeps the global scope and no address.
  auto r = createResolver("dot://dns.example.net?ip=bogus", "config");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->resolver->Info->IP.Empty());
  // The scope is held as a plain int8_t, and a scoped enum does not convert by itself, hence the
  // cast here and below.
  EXPECT_EQ(r->resolver->Info->IPScope, static_cast<int8_t>(netutils::IPScope::Global));

  // Loopback: a system nameserver is skipped silently, a configured one stays.
  auto sys = createResolver("dns://127.0.0.53", "system");
  ASSERT_TRUE(sys.has_value());
  // Skipping is reported as a value, not as an error: has_value() is true while the resolver
  // pointer is null. Callers have to look at skip first.
  EXPECT_TRUE(sys->skip);
  EXPECT_EQ(sys->resolver, nullptr);
  auto cfg = createResolver("dns://127.0.0.53", "config");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_FALSE(cfg->skip);
  EXPECT_EQ(cfg->resolver->Info->IPScope, static_cast<int8_t>(netutils::IPScope::HostLocal));

  // Search domains: lower case between dots; search-only kept.
  auto s = createResolver("dns://192.168.1.1?search=Corp.Example.COM.,lan,onion&search-only=&blockedif=refused", "config");
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // Entries get a leading and exactly one trailing dot, so "Corp.Example.COM." becomes
  // ".corp.example.com.". The dots let a suffix comparison match whole labels only. A trailing dot
  // is accepted in the URL although checkSearchScope on its own refuses "lan.".
  EXPECT_EQ(s->resolver->Search, (std::vector<std::string>{".corp.example.com.", ".lan.", ".onion."}));
  // "search-only=" has an empty value and so counts as set; the table above shows that
  // "search-only=yes" is refused, as is the parameter without search domains.
  EXPECT_TRUE(s->resolver->SearchOnly);
  EXPECT_EQ(s->resolver->UpstreamBlockDetection, "refused");
  EXPECT_EQ(s->resolver->Info->IPScope, static_cast<int8_t>(netutils::IPScope::SiteLocal));
  ASSERT_NE(s->resolver->Conn, nullptr);

  // Only the first value of a repeated key counts.
  auto n = createResolver("dns://10.0.0.1?name=A&name=B", "config");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->resolver->Info->Name, "A");
  // With a name set, the text form is the name followed by the ID in brackets; the second value,
  // "B", leaves no trace.
  EXPECT_EQ(n->resolver->String(), "A (dns://10.0.0.1:53#config)");
}

TEST(ResolverURLTest, PortsAndAddresses) {
  EXPECT_EQ(*parsePortFromURL("dns", ""), 53);
  EXPECT_EQ(*parsePortFromURL("doh", ""), 443);
  // 65535 is the highest port and 65536 the first one refused. The scheme's default applies only
  // to an empty port text, and a scheme without a default then yields an error instead of 0.
  EXPECT_EQ(*parsePortFromURL("dot", "65535"), 65535);
  EXPECT_EQ(parsePortFromURL("dns", "65536").error().Message(), "invalid port \"65536\"");
  EXPECT_EQ(parsePortFromURL("xyz", "").error().Message(), "cannot determine port for \"xyz\"");
  EXPECT_EQ(formatIPAndPort(*netutils::IP::Parse("10.0.0.1"), 53), "10.0.0.1:53");
  // An IPv4-mapped IPv6 address is written as plain IPv4, without brackets. Brackets are needed
  // for real IPv6 addresses, where the colon before the port would otherwise be ambiguous.
  EXPECT_EQ(formatIPAndPort(*netutils::IP::Parse("::ffff:10.0.0.1"), 53), "10.0.0.1:53");
  EXPECT_EQ(formatIPAndPort(*netutils::IP::Parse("fd00::1"), 53), "[fd00::1]:53");
}

TEST(SearchScopeTest, Table) {
  // Each pair holds the domain and the expected error text, empty when accepted. Public suffixes
  // are refused because a scope of "com" or "co.uk" would draw in the names of unrelated owners,
  // while one label below, as in "example.co.uk", is fine. "lan", "home.arpa" and "onion" pass
  // although they are short, and a dot at either end makes the entry invalid.
  const std::pair<std::string, std::string> cases[] = {
      {"lan", ""},
      {"home.arpa", ""},
      {"example.co.uk", ""},
      {"corp.example.com", ""},
      {"onion", ""},
      {"sub.onion", ""},
      {"com", "search domain \"com\" is dangerously high up the hierarchy, stay at or below \"*.com\""},
      {"co.uk", "search domain \"co.uk\" is dangerously high up the hierarchy, stay at or below \"*.co.uk\""},
      {"", "invalid (1) search domain: "},
      {".lan", "invalid (1) search domain: .lan"},
      {"lan.", "invalid (1) search domain: lan."},
  };
  for (const auto& [domain, want] : cases) {
    SCOPED_TRACE(domain);
    Error err = checkSearchScope(domain);
    // An Error tests true when it holds one; the message is read only in that case.
    EXPECT_EQ(err ? err.Message() : "", want);
  }
}

// The limit is 100 entries, tried with the 101 names d0.lan to d100.lan. The last argument of
// configureSearchDomains decides between refusing the whole list (true) and keeping what is usable
// (false).
TEST(SearchScopeTest, Limits) {
  std::vector<std::string> many;
  for (int i = 0; i < 101; ++i) many.push_back("d" + std::to_string(i) + ".lan");
  Resolver cfg;
  Error err = configureSearchDomains(cfg, many, true);
  EXPECT_EQ(err.Message(),
            "too many search domains, for security reasons only 100 search domains are supported");
  // A refused list leaves nothing behind: none of the first 100 valid entries may have been
  // stored.
  EXPECT_TRUE(cfg.Search.empty());

  Resolver sys;
  // EXPECT_FALSE on an Error means "no error": the surplus entry d100.lan is dropped and the call
  // still succeeds.
  EXPECT_FALSE(configureSearchDomains(sys, many, false));
  ASSERT_EQ(sys.Search.size(), 100u);
  EXPECT_EQ(sys.Search[0], ".d0.lan.");

  Resolver soft;
  EXPECT_FALSE(configureSearchDomains(soft, {"com", "lan", ""}, false));
  // Both the public suffix and the empty entry are left out without disturbing the valid one
  // between them.
  EXPECT_EQ(soft.Search, std::vector<std::string>{".lan."});

  std::string url = "dns://10.0.0.1?search=";
  // The comma goes before each entry but the first, as an empty entry would trigger a different
  // error. The URL route from "config" must refuse 101 domains just like the strict call above.
  for (int i = 0; i < 101; ++i) url += (i ? "," : "") + many[static_cast<size_t>(i)];
  EXPECT_EQ(createResolver(url, "config").error().Message(),
            "too many search domains, for security reasons only 100 search domains are supported");
}

// Without hardfail every invalid entry is warned about, also those past the
// limit, and the limit once when an accepted entry was left out.
TEST(SearchScopeTest, WarningsPastTheLimit) {
  // Makes n acceptable names counting from the given number: valid(200, 5) is d200.lan to
  // d204.lan, which do not clash with the names from valid(0, 101).
  auto valid = [](int from, int n) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; ++i) out.push_back("d" + std::to_string(i) + ".lan");
    return out;
  };
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    std::string name;
    std::vector<std::string> domains;
    std::vector<std::string> skipped;  // the warnings' entries, in order
    bool limited;
  };
  // In the last case 111 entries go in. Four are invalid and warned about, which leaves 107 valid
  // ones, of which 100 are stored and 7 dropped under a single limit warning. In "bad one past it"
  // the 101st entry is invalid, so no valid entry is lost and the limit is not mentioned.
  const Case cases[] = {
      {"at the limit", valid(0, 100), {}, false},
      {"one past it", valid(0, 101), {}, true},
      {"bad one past it", join({valid(0, 100), {"com"}}), {"com"}, false},
      {"bad ones after one past it",
       join({{"co.uk"}, valid(0, 101), {"com", "", "x.lan.org"}, valid(200, 5), {"org"}}),
       {"co.uk", "com", "", "org"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop so that the counts below cover the messages of this case alone.
    foundation::log::testing::LogCapture logs;
    Resolver r;
    ASSERT_FALSE(configureSearchDomains(r, c.domains, false));
    // Invalid entries do not use up places: the expected size is the number of valid entries,
    // capped at 100.
    ASSERT_EQ(r.Search.size(), std::min<size_t>(100, c.domains.size() - c.skipped.size()));
    // Valid names are numbered from 0 in order of input, so the last one stored must be d99 when
    // 100 are kept. This shows that the first ones win, not the latest.
    EXPECT_EQ(r.Search[r.Search.size() - 1], ".d" + std::to_string(r.Search.size() - 1) + ".lan.");
    const std::string all = logs.All();
    EXPECT_EQ(logs.Count("skipping invalid search domain"), c.skipped.size()) << all;
    size_t at = 0;
    for (const auto& d : c.skipped) {
      // Each search begins at the previous match, which checks the order as well as the presence.
      // The newline closes the pattern, without which the empty entry would match the warning for
      // some other domain. After a miss the position is npos, so the entries that follow are
      // reported missing too.
      at = all.find("skipping invalid search domain for resolver " + r.String() + ": " +
                        foundation::utils::SafeFirst16Chars(d) + "\n",
                    at);
      EXPECT_NE(at, std::string::npos) << d << " in\n" << all;
    }
    EXPECT_EQ(logs.Count("resolver: limiting search domains for resolver"), c.limited ? 1u : 0u)
        << all;
  }
}

TEST(ResolverInfoTest, NamesAndCopies) {
  ResolverInfo env;
  env.Type = "env";
  // The environment and mDNS resolvers have fixed names that depend on the type alone; the
  // environment's ID is just its type, with no address or port.
  EXPECT_EQ(env.DescriptiveName(), "Gatewright Environment");
  EXPECT_EQ(env.ID(), "env");
  ResolverInfo md;
  md.Type = "mdns";
  EXPECT_EQ(md.DescriptiveName(), "MDNS");

  ResolverInfo info;
  info.Type = "dns";
  info.Source = "system";
  info.IP = *netutils::IP::Parse("10.0.0.1");
  info.Port = 53;
  info.IPScope = 3;
  // With no name set the IP takes its place. The ID is part of this text, so it has been made by
  // now, before the port changes below.
  EXPECT_EQ(info.DescriptiveName(), "10.0.0.1 (dns://10.0.0.1:53#system)");
  auto copy = info.Copy();
  // The identifier is fixed once made.
  info.Port = 54;
  EXPECT_EQ(copy->ID(), "dns://10.0.0.1:53#system");
  // The ID still says 53 although Port is now 54. Whoever fills in a ResolverInfo must therefore
  // set its fields before the first call that needs the ID.
  EXPECT_EQ(info.ID(), "dns://10.0.0.1:53#system");
  auto json = foundation::structs::MarshalJSON(*copy);
  ASSERT_TRUE(json.has_value());
  // The ID is not among the serialized fields, the address is written as text and the scope as a
  // number.
  EXPECT_EQ(*json,
            R"({"Name":"","Type":"dns","Source":"system","IP":"10.0.0.1","Domain":"","IPScope":3,"Port":53})");
}

// Failure tracking, with the online flag and the network-change broadcast
// of the network environment.
class FailureTest : public ::testing::Test {
 protected:
  // Failures count only while online, so the flag is raised first. The DNS-connected flag starts
  // false to make it visible when a success sets it.
  void SetUp() override {
    netenv::detail::quickCheck.store(true);
    netenv::ConnectedToDNS().store(false);
    detail::setClockOffsetForTesting(std::chrono::seconds(0));
  }
  // The flag and the clock are shared by the process; a leftover offset would shift the expiry
  // times of later tests.
  void TearDown() override {
    netenv::detail::quickCheck.store(false);
    detail::setClockOffsetForTesting(std::chrono::seconds(0));
  }
};

TEST_F(FailureTest, TwentyFirstFailureMarks) {
  auto r = createResolver("dns://10.0.0.1", "config");
  ASSERT_TRUE(r.has_value());
  // The failure counter is not part of the base connection type, hence the cast. The reference
  // outlives the temporary shared pointer because the resolver keeps its own.
  auto& conn = *std::static_pointer_cast<BasicResolverConn>(r->resolver->Conn);
  EXPECT_FALSE(conn.IsFailing());
  // Exactly FailThreshold reports, which is 20: the mark needs one more than the threshold, so the
  // connection is still usable after the loop.
  for (int i = 0; i < FailThreshold; ++i) conn.ReportFailure();
  EXPECT_FALSE(conn.IsFailing());
  EXPECT_EQ(conn.failsForTesting(), 20);
  conn.ResetFailure();  // a success before marking keeps the count
  EXPECT_EQ(conn.failsForTesting(), 20);
  // ResetFailure stands for an answered query, so it also turns the DNS-connected flag on, even
  // when it leaves the count alone. The failure that sets the mark turns the flag off again.
  EXPECT_TRUE(netenv::ConnectedToDNS().load());
  conn.ReportFailure();
  EXPECT_FALSE(netenv::ConnectedToDNS().load());
  EXPECT_TRUE(conn.IsFailing());
  // Marking starts the count afresh.
  EXPECT_EQ(conn.failsForTesting(), 0);

  // After the retry period (300 s by default) it may be used again; the
  // next success clears the mark.
  detail::setClockOffsetForTesting(std::chrono::seconds(299));
  EXPECT_TRUE(conn.IsFailing());
  detail::setClockOffsetForTesting(std::chrono::seconds(301));
  EXPECT_FALSE(conn.IsFailing());
  conn.ResetFailure();
  // Back to the original time, where the old mark would still be within its retry period. That
  // IsFailing is false now proves that ResetFailure removed the mark, rather than the period
  // having run out.
  detail::setClockOffsetForTesting(std::chrono::seconds(0));
  EXPECT_FALSE(conn.IsFailing());
}

TEST_F(FailureTest, NetworkChangeClears) {
  auto r = createResolver("dns://10.0.0.1", "system");
  ASSERT_TRUE(r.has_value());
  auto& conn = *r->resolver->Conn;
  // The "<=" makes this 21 reports, one more than the threshold and thus enough to mark.
  for (int i = 0; i <= FailThreshold; ++i) conn.ReportFailure();
  ASSERT_TRUE(conn.IsFailing());
  // A new network may reach the server again, so the mark is dropped at once, with no clock shift
  // and no successful query.
  netenv::networkChangedBroadcast().NotifyAndReset();
  EXPECT_FALSE(conn.IsFailing());
}

TEST_F(FailureTest, OfflineFailuresDoNotCount) {
  auto r = createResolver("dns://10.0.0.1", "config");
  ASSERT_TRUE(r.has_value());
  auto& conn = *std::static_pointer_cast<BasicResolverConn>(r->resolver->Conn);
  netenv::detail::quickCheck.store(false);
  // Set to true so that the last check can tell that offline failures leave this flag alone; 50
  // reports would be far more than enough to mark the connection if they counted.
  netenv::ConnectedToDNS().store(true);
  for (int i = 0; i < 50; ++i) conn.ReportFailure();
  EXPECT_EQ(conn.failsForTesting(), 0);
  EXPECT_FALSE(conn.IsFailing());
  EXPECT_TRUE(netenv::ConnectedToDNS().load());
}

// Block detection.

dnsmsg::RR rr(const std::string& text) {
  auto r = dnsmsg::RR::Parse(text);
  // ASSERT can't be used in a function that returns a value, so a bad record text is reported with
  // EXPECT.
  EXPECT_TRUE(r.has_value()) << text;
  return *r;
}

// Builds a response from record texts. The ns records go to the authority section, which matters
// for the "empty" mode, where an SOA there changes the verdict.
dnsmsg::Message reply(uint8_t rcode, std::vector<std::string> answers,
                      std::vector<std::string> ns = {}) {
  dnsmsg::Message m;
  m.SetResponse(true);
  m.SetRcode(rcode);
  for (const auto& a : answers) (void)m.Append(dnsmsg::Section::Answer, rr(a));
  for (const auto& a : ns) (void)m.Append(dnsmsg::Section::Authority, rr(a));
  return m;
}

TEST(BlockDetectionTest, Modes) {
  const std::string soa = "x.test. 60 IN SOA ns.test. mail.test. 1 2 3 4 5";
  struct Case {
    std::string mode;
    dnsmsg::Message msg;
    bool blocked;
  };
  const Case cases[] = {
      {"zeroip", reply(0, {"x.test. 60 IN A 0.0.0.0"}), true},
      {"zeroip", reply(0, {"x.test. 60 IN CNAME y.test.", "y.test. 60 IN A 0.0.0.0"}), true},
      {"zeroip", reply(0, {"x.test. 60 IN AAAA ::"}), true},
      {"zeroip", reply(0, {"x.test. 60 IN AAAA ::ffff:0.0.0.0"}), true},
      {"zeroip", reply(0, {"x.test. 60 IN CNAME y.test."}), false},
      {"zeroip", reply(0, {"x.test. 60 IN A 0.0.0.0", "x.test. 60 IN A 1.2.3.4"}), false},
      {"zeroip", reply(3, {}), false},
      {"zeroip", reply(0, {}), false},
      {"empty", reply(3, {}), true},
      {"empty", reply(3, {}, {soa}), false},
      {"empty", reply(0, {}), false},
      {"refused", reply(5, {"x.test. 60 IN A 1.2.3.4"}), true},
      {"refused", reply(0, {}), false},
      {"disabled", reply(0, {"x.test. 60 IN A 0.0.0.0"}), false},
      {"", reply(5, {}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + "\n" + c.msg.String());
    Resolver r;
    r.UpstreamBlockDetection = c.mode;
    EXPECT_EQ(r.IsBlockedUpstream(c.msg), c.blocked);
  }
}

TEST(BlockDetectionTest, ErrorText) {
  Error err = NewBlockedUpstreamError("D");
  EXPECT_EQ(err.Message(), "query was blocked by upstream DNS resolver D");
  // The specific errors are kinds of a general one, so callers can test for ErrBlocked or
  // ErrNotFound with Is and need not compare texts. A refusal for lack of a compliant resolver
  // also counts as blocked.
  EXPECT_TRUE(errors::Is(err, ErrBlocked()));
  EXPECT_FALSE(errors::Is(err, ErrNotFound()));
  EXPECT_TRUE(errors::Is(ErrNoCompliance(), ErrBlocked()));
  EXPECT_EQ(ErrInvalid().Message(), "record could not be found: invalid request");
  EXPECT_EQ(ErrSpecialDomainsDisabled().Message(), "query was blocked: special domains disabled");
}

// Answers.

class RRCacheTest : public ::testing::Test {
 protected:
  // Online is the normal state here, because being offline shortens the lifetimes of answers.
  void SetUp() override { netenv::detail::quickCheck.store(true); }
  void TearDown() override { netenv::detail::quickCheck.store(false); }
};

TEST_F(RRCacheTest, Lifetimes) {
  struct Case {
    std::string name;
    int rcode;
    std::vector<std::string> answers;
    bool online;
    int64_t lifetime;
  };
  // The lowest answer TTL counts, within limits: 30 is raised to 60, 100000 is cut to 86400, and
  // 500 with 400 gives 400. Being offline cuts 500 to 60, and a name error is kept for 10 seconds
  // whatever its TTL.
  const Case cases[] = {
      {"low ttl", 0, {"a.test. 30 IN A 192.0.2.1"}, true, 60},
      {"high ttl", 0, {"a.test. 100000 IN A 192.0.2.1"}, true, 86400},
      {"normal", 0, {"a.test. 500 IN A 192.0.2.1", "a.test. 400 IN A 192.0.2.2"}, true, 400},
      {"offline", 0, {"a.test. 500 IN A 192.0.2.1"}, false, 60},
      {"name error", 3, {"a.test. 500 IN A 192.0.2.1"}, true, 10},
      {"empty", 0, {}, true, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    netenv::detail::quickCheck.store(c.online);
    RRCache a;
    a.Domain = "a.test.";
    a.Question = dnsmsg::TypeA;
    a.RCode = c.rcode;
    for (const auto& t : c.answers) a.Answer.push_back(rr(t));
    // The long TTL in the authority section must not extend anything: the row without answers
    // still ends up at 60 seconds.
    a.Ns.push_back(rr("test. 200000 IN NS ns.test."));
    // Taken before Clean and compared with a second reading after it, so that a second ticking
    // over in between does not fail the test.
    int64_t before = NowUnix();
    a.Clean(minTTL);
    EXPECT_GE(a.Expires, before + c.lifetime);
    EXPECT_LE(a.Expires, NowUnix() + c.lifetime);
    // Once Expires holds the real lifetime, the record TTLs are overwritten with 17, the authority
    // section included, so the upstream's value is no longer in the records.
    for (const auto& r : a.Answer) EXPECT_EQ(r.TTL(), 17u);
    EXPECT_EQ(a.Ns[0].TTL(), 17u);
  }
  RRCache conn;
  conn.Domain = netenv::ConnectivityDomains().back();
  conn.Answer.push_back(rr(conn.Domain + " 500 IN A 192.0.2.1"));
  conn.Clean(minTTL);
  // Connectivity domains are kept for at most 3 seconds despite a TTL of 500, so a check of the
  // connection soon gets a new answer.
  EXPECT_LE(conn.Expires, NowUnix() + 3);
}

TEST_F(RRCacheTest, FlagsExpiryAndCopies) {
  RRCache a;
  a.Domain = "a.test.";
  a.Question = dnsmsg::TypeAAAA;
  // The ID is the domain and the type name joined without a separator; the final dot of the domain
  // keeps them apart.
  EXPECT_EQ(a.ID(), "a.test.AAAA");
  EXPECT_EQ(a.Flags(), "");
  a.ServedFromCache = true;
  a.RequestingNew = true;
  EXPECT_EQ(a.Flags(), " [CR]");
  a.IsBackup = a.Filtered = true;
  // The letters come in a fixed order, C, R, B, F, no matter in which order the flags were set.
  EXPECT_EQ(a.Flags(), " [CRBF]");
  // Expires has not been set yet, and such an answer counts as expired.
  EXPECT_TRUE(a.Expired());
  a.Expires = NowUnix() + 31;
  EXPECT_FALSE(a.Expired());
  EXPECT_FALSE(a.ExpiresSoon());
  a.Expires = NowUnix() + 30;
  // An answer with 30 seconds or less to go is due for renewal, while at 31 it is not.
  EXPECT_TRUE(a.ExpiresSoon());

  for (int code : {0, 3, 5}) {
    a.RCode = code;
    EXPECT_TRUE(a.Cacheable());
  }
  a.RCode = 2;
  EXPECT_FALSE(a.Cacheable());
  // Code 2, a server failure, is not worth keeping. Save returns no error for it, so a caller
  // can't tell from the result whether the answer was stored.
  EXPECT_FALSE(a.Save());  // not stored, not an error
  a.RCode = 0;
  a.Truncated = true;
  // Truncation rules out caching even with a good response code, since the answer is incomplete.
  EXPECT_FALSE(a.Cacheable());

  a.Answer.push_back(rr("a.test. 60 IN AAAA 2001:db8::1"));
  a.Answer.push_back(rr("a.test. 60 IN A 192.0.2.7"));
  auto ips = a.ExportAllARecords();
  // Both address families are exported, in the order of the answers, despite the name of the
  // method.
  ASSERT_EQ(ips.size(), 2u);
  EXPECT_EQ(ips[1].String(), "192.0.2.7");
  auto c = a.ShallowCopy();
  c->ReplaceAnswerNames("b.test.");
  EXPECT_EQ(c->Answer[0].Owner().String(), "b.test.");
  // Renaming the records of the copy must leave the original alone, as it may be a cached answer
  // shared with others.
  EXPECT_EQ(a.Answer[0].Owner().String(), "a.test.");

  auto ctx = a.ToDNSRequestContext();
  EXPECT_EQ(ctx.Question, "AAAA");
  EXPECT_EQ(ctx.RCode, "NOERROR");
  a.RCode = 3;
  EXPECT_EQ(a.ToDNSRequestContext().RCode, "NXDOMAIN");

  NameRecord n;
  n.Domain = "a.test.";
  EXPECT_EQ(n.Save().Message(), "could not save NameRecord, missing Domain and/or Question");
}

TEST_F(RRCacheTest, InformationalRecords) {
  RRCache a;
  a.Domain = "a.test.";
  a.Question = dnsmsg::TypeA;
  a.Resolver = std::make_shared<ResolverInfo>();
  a.Resolver->Type = "env";
  a.ServedFromCache = true;
  a.IsBackup = true;
  a.Expires = NowUnix() - 65;
  // A TXT record may consist of several strings; they are joined so that each record compares as
  // one text.
  auto texts = [](const std::vector<dnsmsg::RR>& rrs) {
    std::vector<std::string> out;
    for (const auto& r : rrs) {
      std::string s;
      for (const auto& t : r.TXT()) s += t;
      out.push_back(s);
    }
    return out;
  };
  dnsmsg::Message req;
  auto got = texts(a.GetExtraRRs(Context::Background(), req));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "served from cache, resolved by Gatewright Environment",
                     "record expired since 1m5s",
                     "this record is served because a fresh request was unsuccessful"}));
  a.ServedFromCache = a.IsBackup = false;
  // Zero is described as having no expiry, instead of as a time long past.
  a.Expires = 0;
  a.Filtered = true;
  // Filtered records are listed as one line with the count, then one record for each entry.
  a.FilteredEntries = {"one", "two"};
  got = texts(a.GetExtraRRs(Context::Background(), req));
  EXPECT_EQ(got, (std::vector<std::string>{"freshly resolved by Gatewright Environment",
                                           "record does not expire", "2 RRs have been filtered:",
                                           "one", "two"}));
}

TEST_F(RRCacheTest, ReplyAndStoredTexts) {
  RRCache a;
  a.Domain = "a.test.";
  a.Question = dnsmsg::TypeTXT;
  a.RCode = 0;
  // Awkward records on purpose: escaped quotes, two strings in one record, and a type without a
  // name in the generic notation of "\#", length and hex bytes.
  a.Answer = {rr(R"(a.test. 60 IN TXT "say \"hi\"" "two words")"),
              rr("a.test. 60 IN CAA 0 issue \"ca.example.net\""),
              rr("a.test. 60 IN TYPE65280 \\# 3 010203")};
  a.Extra = {rr("a.test. 60 IN NULL \\# 1 00")};
  a.Resolver = std::make_shared<ResolverInfo>();
  a.Resolver->Type = "dns";
  auto n = a.ToNameRecord();
  EXPECT_EQ(n->Question, "TXT");
  ASSERT_EQ(n->Answer.size(), 3u);
  EXPECT_TRUE(n->Extra.empty());  // NULL records are not stored
  for (size_t i = 0; i < n->Answer.size(); ++i) {
    SCOPED_TRACE(n->Answer[i]);
    EXPECT_FALSE(n->Answer[i].ends_with("\n"));
    auto back = dnsmsg::RR::Parse(n->Answer[i]);
    ASSERT_TRUE(back.has_value());
    // Parsing the stored text and printing it again must give the same text, otherwise a record
    // would change on its way through the database.
    EXPECT_EQ(back->String(), n->Answer[i]);
  }

  dnsmsg::Message req;
  req.SetID(77);
  req.SetRecursionDesired(true);
  (void)req.Append(dnsmsg::Section::Question,
                   dnsmsg::RR::NewQuestion(*dnsmsg::Name::Parse("a.test."), dnsmsg::TypeTXT));
  // The ID, the recursion flag and the question come from the request, the three answers from the
  // cached record.
  auto msg = a.ReplyWithDNS(Context::Background(), req);
  EXPECT_EQ(msg.ID(), 77);
  EXPECT_TRUE(msg.Response());
  EXPECT_TRUE(msg.RecursionDesired());
  EXPECT_EQ(msg.Count(dnsmsg::Section::Answer), 3u);
  EXPECT_EQ(msg.Count(dnsmsg::Section::Question), 1u);
}

// The environment resolver.

class EnvResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must succeed before envResolver() is used by the tests.
    ASSERT_FALSE(prepEnvResolver());
    dir_ = std::filesystem::temp_directory_path().string() + "/envres";
    std::filesystem::create_directories(dir_);
  }
  void setGateways(const std::string& route, const std::string& route6) {
    // The temporary streams close at the end of their statements, so both tables are complete on
    // disk before the paths are switched and the change is announced. Announcing it earlier could
    // let the old gateways be read again.
    std::ofstream(dir_ + "/route") << route;
    std::ofstream(dir_ + "/route6") << route6;
    netenv::SystemFiles f;
    f.route = dir_ + "/route";
    f.ipv6Route = dir_ + "/route6";
    f.resolvConf = dir_ + "/resolv.conf";
    netenv::setSystemFilesForTesting(f);
    netenv::networkChangedBroadcast().NotifyAndReset();
  }
  std::string dir_;
};

TEST_F(EnvResolverTest, Table) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // The kernel's route table writes addresses as little-endian hex: 0101A8C0 is read from the back
  // as C0.A8.01.01, which is 192.168.1.1. Destination and mask of zero make it the default route,
  // and flags 3 mean up and via a gateway.
  setGateways(header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "");
  EXPECT_EQ(netenv::SpecialCaptivePortalDomain(), captivePortalDomain);

  struct Case {
    std::string name;
    uint16_t type;
    int rcode;
    std::vector<std::string> answers;  // record data
    bool soaInNs;
  };
  const std::string zone = "gatewright.home.arpa.";
  // The router's name answers both address types with whatever gateway exists, so even an AAAA
  // question gets the IPv4 address. Other types give a name error with the zone's SOA. The
  // dnscheck name is refused as well, as its hooks are not set at this point.
  const Case cases[] = {
      {std::string(routerDomain), dnsmsg::TypeAAAA, 0, {"192.168.1.1"}, false},
      {std::string(routerDomain), dnsmsg::TypeA, 0, {"192.168.1.1"}, false},
      {std::string(routerDomain), dnsmsg::TypeMX, 3, {}, true},
      {std::string(routerDomain), dnsmsg::TypeSOA, 3, {}, true},
      {std::string(captivePortalDomain), dnsmsg::TypeA, 0, {"192.0.2.1"}, false},
      {zone, dnsmsg::TypeSOA, 0, {"localhost. none.localhost. 0 0 0 0 0"}, false},
      {"other." + zone, dnsmsg::TypeA, 3, {}, true},
      {"check.dnscheck." + zone, dnsmsg::TypeA, 3, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + TypeString(c.type));
    Query q;
    q.FQDN = c.name;
    q.QType = c.type;
    auto a = envResolver()->Conn->Query(Context::Background(), q);
    ASSERT_TRUE(a.has_value());
    // The resolver sets this on the caller's query: its answers follow the current network and
    // must not be kept. This is why each row starts with a new Query.
    EXPECT_TRUE(q.NoCaching);
    EXPECT_EQ((*a)->RCode, c.rcode);
    ASSERT_EQ((*a)->Answer.size(), c.answers.size());
    for (size_t i = 0; i < c.answers.size(); ++i) {
      std::string s = (*a)->Answer[i].String();
      // The text of a record begins with owner, TTL, class and type, so only its end is compared
      // with the data.
      EXPECT_TRUE(s.ends_with(c.answers[i])) << s;
      EXPECT_EQ((*a)->Answer[i].TTL(), 17u);
    }
    ASSERT_EQ((*a)->Extra.size(), 1u);
    EXPECT_EQ((*a)->Extra[0].TXT(), std::vector<std::string>{"This is a special use TLD of the Gatewright."});
    EXPECT_EQ((*a)->Ns.size(), c.soaInNs ? 1u : 0u);
    EXPECT_EQ((*a)->Resolver->Type, "env");
  }

  // No gateway: a name error with the TXT record and without the SOA.
  setGateways(header, "");
  Query q;
    q.FQDN = std::string(routerDomain);
    q.QType = dnsmsg::TypeA;
  auto a = envResolver()->Conn->Query(Context::Background(), q);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->RCode, 3);
  EXPECT_TRUE((*a)->Ns.empty());
  EXPECT_EQ((*a)->Extra.size(), 1u);

  // With the DNS-check hooks set, an A question under the scope is answered.
  CompatDNSCheckInternalDomainScope = ".dnscheck." + zone;
  std::string asked;
  // The hook writes to a local variable through a reference, so it must not stay installed after
  // this test.
  CompatSubmitDNSCheckDomain = [&](std::string_view n) -> std::optional<netutils::IP> {
    asked = std::string(n);
    return netutils::IP::Parse("192.0.2.99");
  };
  Query chk;
    chk.FQDN = "check.dnscheck." + zone;
    chk.QType = dnsmsg::TypeA;
  auto c = envResolver()->Conn->Query(Context::Background(), chk);
  // Both hooks are removed before the first ASSERT, which could otherwise return early and leave
  // them set for later tests.
  CompatDNSCheckInternalDomainScope.clear();
  CompatSubmitDNSCheckDomain = nullptr;
  ASSERT_TRUE(c.has_value());
  // The hook receives the name with the scope cut off: "check.dnscheck.gatewright.home.arpa."
  // becomes "check".
  EXPECT_EQ(asked, "check");
  ASSERT_EQ((*c)->Answer.size(), 1u);
  EXPECT_TRUE((*c)->Answer[0].String().ends_with("192.0.2.99"));
}

TEST(DomainListTest, Lists) {
  EXPECT_EQ(multicastDomains().size(), 6u);
  EXPECT_EQ(specialUseDomains().size(), 32u);
  // The lists are pinned by size, so adding or removing a domain means changing these numbers too.
  // The size counts entries, not distinct names: ".coin." appears at both 7 and 15.
  EXPECT_EQ(specialServiceDomains().size(), 39u);
  EXPECT_EQ(specialServiceDomains()[7], ".coin.");
  EXPECT_EQ(specialServiceDomains()[15], ".coin.");
  // For display the final dot goes and the leading one stays.
  EXPECT_EQ(formatScopeList({".onion.", ".i2p."}), ".onion, .i2p");
}

}  // namespace
}  // namespace firewall::resolver
