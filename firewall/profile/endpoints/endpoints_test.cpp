/*
 * Checks endpoint rules from their text to their decision: what ParseEndpoints accepts, how a rule
 * is shown again, and which result and reason Match gives for an entity. Most match tests follow
 * one path: parse turns rule strings into Endpoints, makeEntity builds an entity from an
 * EntitySpec, and Match or MatchMulti is run on the two. EndpointsTest replaces the global
 * location and filter list lookups of intel::detail with fixed answers, so results depend on
 * neither a database nor the network. These hooks are shared state, so they have to be in place
 * before an entity loads its lists or is matched, and they are cleared after each test.
 */
#include "firewall/profile/endpoints/endpoints.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/structs/json.hpp"
#include "foundation/structs/value.hpp"

namespace firewall::profile::endpoints {
namespace {

namespace errors = foundation::errors;
using network::netutils::IP;
using Strings = std::vector<std::string>;

// For rule lists that should be valid. A parse error is reported as a failure without ending the
// test, and the rules that did parse are still returned, so a caller that indexes the result may
// find it shorter than its input.
Endpoints parse(const Strings& entries) {
  auto [eps, err] = ParseEndpoints(entries);
  EXPECT_FALSE(err) << err.Message();
  return eps;
}

// Entities get their locations from here: 1.1.1.1 is in AT and AS13335,
// 8.8.8.8 in US and AS15169; every other address fails, so a rule that
// looks up a location it should not ends in MatchError.
class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    intel::detail::ResetReverseResolverForTesting();
    intel::detail::SetLocationLookup([this](const IP& ip) -> foundation::Result<intel::geoip::Location> {
      // Counted before the address is looked at, so a failed lookup counts as much as one that
      // finds a location.
      lookups++;
      intel::geoip::Location l;
      if (ip == *IP::Parse("1.1.1.1")) {
        l.Country.ISOCode = "AT";
        l.AutonomousSystemNumber = 13335;
        return l;
      }
      if (ip == *IP::Parse("8.8.8.8")) {
        l.Country.ISOCode = "US";
        l.AutonomousSystemNumber = 15169;
        return l;
      }
      return errors::Unexpected(errors::New("geoip database not available"));
    });
    // Filter lists: an entity whose domain is "listed.example." is on the
    // lists "x" and "y".
    intel::detail::SetListLookups(
        {.domain = [](std::string_view d) -> foundation::Result<Strings> {
           // The comparison is exact and includes the final dot: an entity whose domain is
           // "listed.example" without the dot would be on no list.
           if (d == "listed.example.") return Strings{"x", "y"};
           // Not being listed is a success with an empty result, not an error.
           return Strings{};
         }});
  }
  // The location lookup captures the fixture to count its calls, so it must be unset before the
  // fixture is destroyed; a later call would write to a counter that no longer exists. The reverse
  // resolver is reset here as well because ReverseDomainIsMatched installs its own.
  void TearDown() override {
    intel::detail::SetLocationLookup(nullptr);
    intel::detail::SetListLookups({});
    intel::detail::ResetReverseResolverForTesting();
  }

  // Calls of the location lookup in the current test. Atomic, so the count stays right even if a
  // lookup runs on another thread.
  std::atomic<int> lookups{0};
  Context ctx = Context::Background();
};

TEST(EPResult, Texts) {
  EXPECT_EQ(String(EPResult::NoMatch), "No Match");
  EXPECT_EQ(String(EPResult::MatchError), "Match Error");
  EXPECT_EQ(String(EPResult::Denied), "Denied");
  EXPECT_EQ(String(EPResult::Permitted), "Permitted");
  // A number outside the named results still has to give a text, as the enum can hold any value
  // that is cast to it.
  EXPECT_EQ(String(static_cast<EPResult>(4)), "Unknown");
}

// Each entry parses to the shown form, or fails with the exact text.
TEST(ParseEndpoints, EntriesAndErrors) {
  struct Case {
    std::string entry;
    std::string shown;  // empty when the entry fails
    // The text of the entry's own error, without the "encountered 1 errors" prefix the list parser
    // adds. An empty text marks an entry that has to parse.
    std::string err;
  };
  // Builds the text of errors that quote the entry and then give a cause: inv("+ * 0", "m") is:
  // invalid endpoint definition: "+ * 0" - m. Errors without such a cause are written out in the
  // table.
  auto inv = [](const std::string& fields, const std::string& msg) {
    return "invalid endpoint definition: \"" + fields + "\" - " + msg;
  };
  const Case cases[] = {
      // any
      {"+ *", "+ *", ""},
      {"+ * TCP", "+ * TCP", ""},
      {"+ * *", "", inv("+ * *", "omit protocol/port if should match any")},
      {"+ * 0", "", inv("+ * 0", "omit protocol/port if should match any")},
      // AS numbers come before scopes and domains
      {"- AS123", "- AS123", ""},
      {"- 123", "- AS123", ""},
      {"+ 7", "+ AS7", ""},
      {"+ 18446744073709551615", "+ AS18446744073709551615", ""},
      {"+ AS18446744073709551616", "", "failed to parse AS number AS18446744073709551616"},
      {"+ 18446744073709551616 TCP", "", "failed to parse AS number 18446744073709551616"},
      {"+ as123", "+ as123", ""},  // lower-case: a domain
      // countries: two upper-case letters; lower case is a domain
      {"+ DE", "+ DE", ""},
      {"+ de", "+ de", ""},
      {"+ DEU", "+ DEU", ""},
      // IP addresses and networks
      {"+ 10.0.0.1", "+ 10.0.0.1", ""},
      {"+ ::ffff:10.0.0.1", "+ 10.0.0.1", ""},
      {"+ 2001:db8::1 TCP/443", "+ 2001:db8::1 TCP/HTTPS", ""},
      {"- 10.0.0.1 17/53-54", "- 10.0.0.1 UDP/53-54", ""},
      {"+ 10.0.0.0/24", "+ 10.0.0.0/24", ""},
      {"+ 10.0.0.5/24", "+ 10.0.0.0/24", ""},
      {"- fd00::/8 UDP", "- fd00::/8 UDP", ""},
      {"+ 010.0.0.1", "", "unknown endpoint definition: \"+ 010.0.0.1\""},
      // scopes
      {"+ localhost,lan", "+ Localhost,LAN", ""},
      {"+ Internet,LOCALHOST", "+ Localhost,Internet", ""},
      {"+ lan", "+ LAN", ""},
      {"+ internet", "+ Internet", ""},
      {"+ lan,lan", "+ ", ""},
      {"+ lan,lan,lan", "+ LAN", ""},
      {"+ lan,", "", "unknown endpoint definition: \"+ lan,\""},
      // filter lists
      {"+ L:a,b", "+ L:a,b", ""},
      {"- L:x TCP/443", "- L:x TCP/HTTPS", ""},
      // domains
      {"+ aa.bb", "+ aa.bb", ""},
      {"+ AA.bb.", "+ AA.bb.", ""},
      {"+ .aa.bb", "+ .aa.bb", ""},
      {"+ *.aa.bb", "+ *.aa.bb", ""},
      {"+ *aa.bb", "+ *aa.bb", ""},
      {"+ aa.*", "+ aa.*", ""},
      {"+ *aa*", "+ *aa*", ""},
      {"+ 10.0.*", "", "use CIDR notation (eg. 10.0.0.0/24) for matching ip address ranges"},
      {"+ .aa.*", "", "unknown endpoint definition: \"+ .aa.*\""},
      {"+ aa..bb", "", "unknown endpoint definition: \"+ aa..bb\""},
      {"+ *aa..bb", "", "unknown endpoint definition: \"+ *aa..bb\""},
      {"+ a_b*", "", "unknown endpoint definition: \"+ a_b*\""},
      {"+ **", "", "unknown endpoint definition: \"+ **\""},
      {"+ a!b", "", "unknown endpoint definition: \"+ a!b\""},
      // comments and fields
      {"+ aa.bb # note", "+ aa.bb", ""},
      {"+ aa.bb TCP/443 #note more words", "+ aa.bb TCP/HTTPS", ""},
      {"  +\t aa.bb   tcp/443  ", "+ aa.bb TCP/HTTPS", ""},
      {"+ # note", "", "invalid endpoint definition: \"+ # note\""},
      {"+", "", "invalid endpoint definition: \"+\""},
      {"", "", "invalid endpoint definition: \"\""},
      {"+ aa.bb TCP/80 extra", "", inv("+ aa.bb TCP/80 extra", "there should be only 2 or 3 segments")},
      {"x aa.bb", "", inv("x aa.bb", "invalid permission prefix")},
      {"++ aa.bb TCP/80", "", inv("++ aa.bb TCP/80", "invalid permission prefix")},
      // protocol and port
      {"+ aa.bb tcp/dns", "+ aa.bb TCP/DNS", ""},
      {"+ aa.bb udp/53-53", "+ aa.bb UDP/DNS", ""},
      {"+ aa.bb TCP/80-90", "+ aa.bb TCP/80-90", ""},
      {"+ aa.bb TCP/http-https", "+ aa.bb TCP/80-443", ""},
      {"+ aa.bb TCP/90-80", "+ aa.bb TCP/90-80", ""},
      {"+ aa.bb */443", "+ aa.bb */HTTPS", ""},
      {"+ aa.bb */8080", "+ aa.bb */8080", ""},
      {"+ aa.bb 50", "+ aa.bb 50", ""},
      {"+ aa.bb 006", "+ aa.bb TCP", ""},
      {"+ aa.bb udp-lite", "+ aa.bb UDP-LITE", ""},
      {"+ aa.bb TCP/80-0", "", inv("+ aa.bb TCP/80-0", "port number cannot be 0")},
      {"+ aa.bb TCP/0", "", inv("+ aa.bb TCP/0", "port number cannot be 0")},
      {"+ aa.bb TCP/1/2", "", inv("+ aa.bb TCP/1/2", "protocol and port must be in format <protocol>/<port>")},
      {"+ aa.bb /80", "", inv("+ aa.bb /80", "protocol can't be empty")},
      {"+ aa.bb TCP/", "", inv("+ aa.bb TCP/", "omit port if should match any")},
      {"+ aa.bb TCP/*", "", inv("+ aa.bb TCP/*", "omit port if should match any")},
      {"+ aa.bb TCP/1-2-3", "", inv("+ aa.bb TCP/1-2-3", "ports must be in format from-to")},
      {"+ aa.bb TCP/-80", "", inv("+ aa.bb TCP/-80", "port number parsing error")},
      {"+ aa.bb TCP/foo", "", inv("+ aa.bb TCP/foo", "port number parsing error")},
      {"+ aa.bb TCP/65536", "", inv("+ aa.bb TCP/65536", "port number parsing error")},
      {"+ aa.bb TCP/+80", "", inv("+ aa.bb TCP/+80", "port number parsing error")},
      {"+ aa.bb FOO", "", inv("+ aa.bb FOO", "protocol number parsing error")},
      {"+ aa.bb 256", "", inv("+ aa.bb 256", "protocol number parsing error")},
      {"+ aa.bb 0", "", inv("+ aa.bb 0", "omit protocol/port if should match any")},
      // the sign is checked last
      {"x aa.bb TCP/foo", "", inv("x aa.bb TCP/foo", "port number parsing error")},
  };
  for (const auto& c : cases) {
    // Each entry is parsed in a list of its own, so a failing one always gives an error count of 1
    // and an empty rule list.
    auto [eps, err] = ParseEndpoints(Strings{c.entry});
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.entry << ": " << err.Message();
      // Has to stop the test on a mismatch, because the next line reads the first rule.
      ASSERT_EQ(eps.size(), 1u) << c.entry;
      EXPECT_EQ(eps[0]->String(), c.shown) << c.entry;
    } else {
      EXPECT_TRUE(eps.empty()) << c.entry;
      EXPECT_EQ(err.Message(), "encountered 1 errors, first was: " + c.err) << c.entry;
      // The list error wraps the error of the first bad entry, so callers can get at the bare
      // cause without cutting off the prefix.
      EXPECT_EQ(err.Unwrap().Message(), c.err) << c.entry;
    }
  }
}

TEST(ParseEndpoints, ParsedValues) {
  // The order matters: entries 0 to 6 are domain rules checked against the want table by index,
  // while 7, 8 and 9 are checked one by one below. A new domain rule in the middle would shift all
  // of these.
  auto eps = parse({"+ aa.bb", "+ .aa.bb", "+ *.aa.bb", "+ *aa.bb", "+ aa.*", "+ *aa*",
                    "+ Aa.BB", "- AS123 TCP/80-90", "+ L:a,,b", "+ L:"});
  struct Want {
    uint8_t type;
    const char* domain;
    const char* zone;
  };
  // Rule domains are held in lower case, and those that fix the end of a name get a final dot. A
  // zone keeps two forms: "aa.bb." for the domain itself and ".aa.bb." for names below it.
  // "*.aa.bb" keeps its leading dot, so it cannot match "aa.bb." itself, while "*aa.bb" drops it
  // and also matches "xaa.bb.". Prefix and contains rules get no added dot, since more text may
  // follow.
  const Want want[] = {{domainMatchTypeExact, "aa.bb.", ""},  {domainMatchTypeZone, "aa.bb.", ".aa.bb."},
                       {domainMatchTypeSuffix, ".aa.bb.", ""}, {domainMatchTypeSuffix, "aa.bb.", ""},
                       {domainMatchTypePrefix, "aa.", ""},     {domainMatchTypeContains, "aa", ""},
                       {domainMatchTypeExact, "aa.bb.", ""}};
  for (size_t i = 0; i < std::size(want); ++i) {
    auto* d = dynamic_cast<const EndpointDomain*>(eps[i].get());
    // A rule parsed as another type gives null here, and the checks below would dereference it.
    ASSERT_NE(d, nullptr) << i;
    EXPECT_EQ(d->MatchType, want[i].type) << i;
    EXPECT_EQ(d->Domain, want[i].domain) << i;
    EXPECT_EQ(d->DomainZone, want[i].zone) << i;
    EXPECT_TRUE(d->Permitted);
  }
  // Only the form used for matching is lower-cased; the spelling from the entry is kept, and it is
  // what the rule's text and reasons show.
  EXPECT_EQ(dynamic_cast<const EndpointDomain*>(eps[6].get())->OriginalValue, "Aa.BB");
  auto* asn = dynamic_cast<const EndpointASN*>(eps[7].get());
  ASSERT_NE(asn, nullptr);
  EXPECT_EQ(asn->ASN, 123u);
  // 6 is the protocol number of TCP.
  EXPECT_EQ(asn->Protocol, 6);
  EXPECT_EQ(asn->StartPort, 80);
  EXPECT_EQ(asn->EndPort, 90);
  EXPECT_FALSE(asn->Permitted);
  auto* lists = dynamic_cast<const EndpointLists*>(eps[8].get());
  ASSERT_NE(lists, nullptr);
  // Empty parts between commas are kept as empty ids, so "a,,b" gives three ids and not two.
  EXPECT_EQ(lists->ListSet, (Strings{"a", "", "b"}));
  EXPECT_EQ(lists->Lists, "L:a,,b");
  auto* empty = dynamic_cast<const EndpointLists*>(eps[9].get());
  ASSERT_NE(empty, nullptr);
  // With nothing after "L:" the set holds one empty id; it is not an empty set.
  EXPECT_EQ(empty->ListSet, (Strings{""}));
}

TEST(ParseEndpoints, KeepsValidRulesAndCountsErrors) {
  // Entries 2 and 4 are bad. Parsing goes on past them, so both valid rules are kept in their
  // order, and the error gives the count of 2 with the text of the first failure only.
  auto [eps, err] = ParseEndpoints(Strings{"+ aa.bb", "x aa.bb", "- *", "+ 10.0.*"});
  EXPECT_EQ(eps.String(), "[+ aa.bb, - *]");
  EXPECT_TRUE(eps.IsSet());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "encountered 2 errors, first was: invalid endpoint definition: \"x aa.bb\" - invalid "
            "permission prefix");

  Endpoints none;
  EXPECT_EQ(none.String(), "[]");
  EXPECT_FALSE(none.IsSet());
  // An empty list is valid input: it gives no rules and no error.
  auto [empty, noErr] = ParseEndpoints(Strings{});
  EXPECT_FALSE(noErr);
  EXPECT_TRUE(empty.empty());
}

TEST(ParseEndpoints, ValidateConfigOption) {
  namespace structs = foundation::structs;
  // The validator returns an error, so a false value means the option is accepted. An empty list
  // is accepted as well.
  EXPECT_FALSE(ValidateEndpointListConfigOption(structs::Value(Strings{"+ aa.bb", "- *"})));
  EXPECT_FALSE(ValidateEndpointListConfigOption(structs::Value(Strings{})));
  // This entry has three fields, so "!" stands in the place of the address and "aa.bb" in that of
  // the protocol. One bad entry is enough to refuse the whole option.
  Error err = ValidateEndpointListConfigOption(structs::Value(Strings{"+ aa.bb", "+ ! aa.bb"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "encountered 1 errors, first was: unknown endpoint definition: \"+ ! aa.bb\"");
  // The option has to hold a list of strings. A single string is refused, and so is a generic
  // value list, even when its only element is a string that would be a valid rule.
  for (const structs::Value& v :
       {structs::Value("+ aa.bb"), structs::Value(1), structs::Value(),
        structs::Value(structs::ValueList{structs::Value("+ aa.bb")})}) {
    Error e = ValidateEndpointListConfigOption(v);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), "invalid type");
  }
}

// The pattern is searched for, as the option registry does.
TEST(ParseEndpoints, ListEntryValidationRegex) {
  RE2 re{std::string(ListEntryValidationRegex)};
  // An invalid pattern would match nothing, and the cases that expect false would then pass for
  // the wrong reason.
  ASSERT_TRUE(re.ok()) << re.error();
  struct Case {
    const char* entry;
    bool passes;
  };
  // The pattern and the parser do not agree on everything. "+ aa.bb TCP/80 extra" passes here but
  // is refused by ParseEndpoints for its fourth segment, while "+  aa.bb" with two spaces fails
  // here although the parser accepts runs of blanks between fields. Passing the pattern is
  // therefore no proof that an entry parses.
  for (const Case& c : {Case{"+ aa.bb", true}, Case{"- 10.0.0.0/8 TCP/80-90", true},
                        Case{"+ *.aa.bb udp/dns # comment", true}, Case{"+ L:a,b", true},
                        // no end anchor: anything may follow a valid start
                        Case{"+ aa.bb TCP/80 extra", true}, Case{"+ aa.bb,", true},
                        // "A-z" includes "_", "[" and the others between "Z" and "a"
                        Case{"+ a_b", true},
                        // "!" after the sign passes the pattern (the parser refuses it)
                        Case{"+ ! aa.bb", true}, Case{"+aa.bb", false}, Case{"aa.bb", false},
                        Case{"* aa.bb", false}, Case{"+  aa.bb", false}, Case{"", false}}) {
    EXPECT_EQ(RE2::PartialMatch(c.entry, re), c.passes) << c.entry;
  }
}

// How an entity is made for a match case.
struct EntitySpec {
  // Copied to the entity as it is, so it has to be in the form rules compare with: lower case and
  // with a final dot. CNAMEs are given in the same way.
  std::string domain;
  // An empty text leaves the entity without an address, which address, country, AS number and
  // scope rules do not match.
  std::string ip;
  uint8_t protocol = 0;
  uint16_t port = 0;
  // These count in a match only when cnameCheck is set as well.
  Strings cnames;
  bool cnameCheck = false;
  // Without this a filter list rule finds nothing, even if the entity's domain is listed.
  bool loadLists = false;
};

// The address text has to be valid, since the parse result is dereferenced unchecked. The caller
// owns the entity and must keep it alive while raw pointers to it are in use, as in the MatchMulti
// test.
std::unique_ptr<intel::Entity> makeEntity(const EntitySpec& s) {
  auto e = std::make_unique<intel::Entity>();
  e->Domain = s.domain;
  if (!s.ip.empty()) e->SetIP(*IP::Parse(s.ip));
  e->Protocol = s.protocol;
  e->SetDstPort(s.port);
  e->CNAME = s.cnames;
  e->EnableCNAMECheck(Context::Background(), s.cnameCheck);
  // Has to come after the domain is set, because the lists are looked up by it. It uses the hook
  // installed by EndpointsTest, so specs with loadLists belong in tests of that fixture.
  if (s.loadLists) e->LoadLists(Context::Background());
  return e;
}

TEST_F(EndpointsTest, MatchCases) {
  struct Case {
    const char* name;
    Strings rules;
    EntitySpec entity;
    EPResult want;
    std::string reason;  // the reason's text; empty for NoMatch
    std::string value;   // the reason's Value
  };
  const Case cases[] = {
      // any
      {"any", {"+ *"}, {}, EPResult::Permitted, "allowed by rule: matches *", "*"},
      {"any TCP, UDP entity", {"+ * TCP"}, {.protocol = 17}, EPResult::NoMatch, "", ""},
      // IP addresses, IPv4-mapped in either place
      {"mapped entity", {"+ 10.0.0.1"}, {.ip = "::ffff:10.0.0.1"}, EPResult::Permitted,
       "allowed by rule: IP matches 10.0.0.1", "10.0.0.1"},
      {"mapped rule", {"- ::ffff:10.0.0.1"}, {.ip = "10.0.0.1"}, EPResult::Denied,
       "denied by rule: IP matches 10.0.0.1", "10.0.0.1"},
      {"other IP", {"+ 10.0.0.1"}, {.ip = "10.0.0.2"}, EPResult::NoMatch, "", ""},
      {"IPv6", {"- 2001:db8::1 TCP/443"}, {.ip = "2001:db8::1", .protocol = 6, .port = 443},
       EPResult::Denied, "denied by rule: IP matches 2001:db8::1 TCP/HTTPS", "2001:db8::1"},
      {"range mapped", {"+ 10.0.0.0/8"}, {.ip = "::ffff:10.1.2.3"}, EPResult::Permitted,
       "allowed by rule: IP is in 10.0.0.0/8", "10.0.0.0/8"},
      {"range outside", {"+ 10.0.0.0/8"}, {.ip = "11.0.0.1"}, EPResult::NoMatch, "", ""},
      {"no IP matches no address rule",
       {"+ 10.0.0.1", "+ 10.0.0.0/8", "+ AT", "+ AS13335", "+ localhost,lan,internet"},
       {.domain = "aa.bb."},
       EPResult::NoMatch,
       "",
       ""},
      // countries and AS numbers
      {"country", {"- US", "+ AT"}, {.ip = "1.1.1.1"}, EPResult::Permitted,
       "allowed by rule: IP is located in AT", "AT"},
      {"country other", {"+ AT"}, {.ip = "8.8.8.8"}, EPResult::NoMatch, "", ""},
      {"country lookup fails: MatchError ends the search", {"+ AT", "+ *"}, {.ip = "9.9.9.9"},
       EPResult::MatchError, "allowed by rule: country data not available to match AT", ""},
      {"country rule, private address: no lookup", {"+ AT"}, {.ip = "10.0.0.1"},
       EPResult::NoMatch, "", ""},
      {"country rule, host-local address: no lookup", {"+ AT", "- *"}, {.ip = "127.0.0.1"},
       EPResult::Denied, "denied by rule: matches *", "*"},
      {"ASN", {"+ AS15169", "- 13335 TCP"}, {.ip = "1.1.1.1", .protocol = 6},
       EPResult::Denied, "denied by rule: IP is part of AS AS13335 TCP", "13335"},
      {"ASN lookup fails", {"- AS123", "+ *"}, {.ip = "9.9.9.9"}, EPResult::MatchError,
       "denied by rule: ASN data not available to match AS123", "123"},
      {"ASN rule, private address", {"- AS123"}, {.ip = "192.168.1.1"}, EPResult::NoMatch, "", ""},
      // scopes
      {"scope localhost", {"+ localhost,lan"}, {.ip = "127.0.0.1"}, EPResult::Permitted,
       "allowed by rule: scope matches Localhost,LAN", "Localhost,LAN"},
      {"scope lan", {"+ localhost,lan"}, {.ip = "::ffff:192.168.1.1"}, EPResult::Permitted,
       "allowed by rule: scope matches Localhost,LAN", "Localhost,LAN"},
      {"scope link-local", {"- lan"}, {.ip = "fe80::1"}, EPResult::Denied,
       "denied by rule: scope matches LAN", "LAN"},
      {"scope internet", {"+ localhost,lan", "- internet"}, {.ip = "8.8.8.8"}, EPResult::Denied,
       "denied by rule: scope matches Internet", "Internet"},
      {"scope toggled off", {"+ lan,lan"}, {.ip = "192.168.1.1"}, EPResult::NoMatch, "", ""},
      // domains
      {"exact", {"+ aa.bb"}, {.domain = "aa.bb."}, EPResult::Permitted,
       "allowed by rule: domain matches aa.bb", "aa.bb"},
      {"exact, not a sub-domain", {"+ aa.bb"}, {.domain = "x.aa.bb."}, EPResult::NoMatch, "", ""},
      {"exact, upper-case rule", {"- AA.BB"}, {.domain = "aa.bb."}, EPResult::Denied,
       "denied by rule: domain matches AA.BB", "AA.BB"},
      {"zone itself", {"+ .aa.bb"}, {.domain = "aa.bb."}, EPResult::Permitted,
       "allowed by rule: domain matches .aa.bb", ".aa.bb"},
      {"zone sub-domain", {"+ .aa.bb"}, {.domain = "x.y.aa.bb."}, EPResult::Permitted,
       "allowed by rule: domain matches .aa.bb", ".aa.bb"},
      {"zone, no label boundary", {"+ .aa.bb"}, {.domain = "xaa.bb."}, EPResult::NoMatch, "", ""},
      {"suffix with dot", {"+ *.aa.bb"}, {.domain = "x.aa.bb."}, EPResult::Permitted,
       "allowed by rule: domain matches *.aa.bb", "*.aa.bb"},
      {"suffix with dot, not the zone", {"+ *.aa.bb"}, {.domain = "aa.bb."}, EPResult::NoMatch, "",
       ""},
      {"suffix", {"+ *aa.bb"}, {.domain = "xaa.bb."}, EPResult::Permitted,
       "allowed by rule: domain matches *aa.bb", "*aa.bb"},
      {"prefix", {"+ aa.*"}, {.domain = "aa.bb."}, EPResult::Permitted,
       "allowed by rule: domain matches aa.*", "aa.*"},
      {"prefix, not inside", {"+ aa.*"}, {.domain = "baa.bb."}, EPResult::NoMatch, "", ""},
      {"contains", {"- *aa*"}, {.domain = "xaay.com."}, EPResult::Denied,
       "denied by rule: domain matches *aa*", "*aa*"},
      {"no domain", {"+ *aa*"}, {.ip = "1.2.3.4"}, EPResult::NoMatch, "", ""},
      // CNAMEs can only deny
      {"CNAME cannot permit", {"+ cdn.net"},
       {.domain = "aa.bb.", .cnames = {"cdn.net."}, .cnameCheck = true}, EPResult::NoMatch, "", ""},
      {"CNAME denies", {"+ cdn.net", "- cdn.net"},
       {.domain = "aa.bb.", .cnames = {"x.net.", "cdn.net."}, .cnameCheck = true},
       EPResult::Denied, "denied by rule: domain matches cdn.net", "cdn.net"},
      {"CNAME check off", {"- cdn.net"}, {.domain = "aa.bb.", .cnames = {"cdn.net."}},
       EPResult::NoMatch, "", ""},
      {"CNAME deny keeps the port test", {"- cdn.net TCP/443"},
       {.domain = "aa.bb.", .protocol = 6, .port = 80, .cnames = {"cdn.net."}, .cnameCheck = true},
       EPResult::NoMatch, "", ""},
      {"domain decides before CNAME", {"+ .bb"},
       {.domain = "aa.bb.", .cnames = {"cdn.bb."}, .cnameCheck = true}, EPResult::Permitted,
       "allowed by rule: domain matches .bb", ".bb"},
      // protocols and ports
      {"port in range", {"+ * TCP/80-90"}, {.protocol = 6, .port = 85}, EPResult::Permitted,
       "allowed by rule: matches * TCP/80-90", "*"},
      {"range bounds", {"+ * TCP/80-90"}, {.protocol = 6, .port = 90}, EPResult::Permitted,
       "allowed by rule: matches * TCP/80-90", "*"},
      {"port above range", {"+ * TCP/80-90"}, {.protocol = 6, .port = 91}, EPResult::NoMatch, "",
       ""},
      {"other protocol", {"+ * TCP/80-90"}, {.protocol = 17, .port = 85}, EPResult::NoMatch, "",
       ""},
      {"reversed range never matches", {"+ * TCP/90-80"}, {.protocol = 6, .port = 85},
       EPResult::NoMatch, "", ""},
      {"any protocol, one port", {"- * */443"}, {.protocol = 17, .port = 443}, EPResult::Denied,
       "denied by rule: matches * */HTTPS", "*"},
      {"protocol only", {"+ aa.bb UDP"}, {.domain = "aa.bb.", .protocol = 17, .port = 5353},
       EPResult::Permitted, "allowed by rule: domain matches aa.bb UDP", "aa.bb"},
      // filter lists (through the entity's list matcher)
      {"lists", {"- L:q,y"}, {.domain = "listed.example.", .loadLists = true}, EPResult::Denied,
       "denied by rule: filterlist contains L:q,y", "L:q,y"},
      {"lists, not listed", {"- L:x"}, {.domain = "other.example.", .loadLists = true},
       EPResult::NoMatch, "", ""},
      {"lists, other ids", {"- L:q"}, {.domain = "listed.example.", .loadLists = true},
       EPResult::NoMatch, "", ""},
      {"lists, not loaded", {"- L:x"}, {.domain = "listed.example."}, EPResult::NoMatch, "", ""},
      // order
      {"first decides", {"- aa.bb TCP/80", "+ aa.bb", "- *"},
       {.domain = "aa.bb.", .protocol = 6, .port = 443}, EPResult::Permitted,
       "allowed by rule: domain matches aa.bb", "aa.bb"},
  };
  for (const auto& c : cases) {
    lookups = 0;
    auto eps = parse(c.rules);
    auto e = makeEntity(c.entity);
    auto [res, why] = eps.Match(ctx, *e);
    // Compared as text so that a failure shows the names of the results.
    EXPECT_EQ(String(res), String(c.want)) << c.name;
    if (c.want == EPResult::NoMatch) {
      EXPECT_EQ(why, nullptr) << c.name;
      continue;
    }
    // MatchError has a reason too, so only NoMatch may come with a null one.
    ASSERT_NE(why, nullptr) << c.name;
    EXPECT_EQ(why->String(), c.reason) << c.name;
    // The reason's context holds the reason record itself; the cast takes a copy and throws if
    // another type is stored.
    auto r = std::any_cast<reason>(why->Context());
    EXPECT_EQ(r.Value, c.value) << c.name;
    // Permitted follows the sign of the rule, not the result. For "+ AT" with a failed lookup the
    // result is MatchError, yet the text starts with "allowed" and Permitted is true.
    EXPECT_EQ(r.Permitted, c.reason.starts_with("allowed")) << c.name;
  }
}

TEST_F(EndpointsTest, LocalAddressesFetchNoLocation) {
  auto eps = parse({"+ AT", "- AS123", "+ US"});
  // Private, loopback, link-local and IPv4-mapped private addresses; the last one has to be judged
  // by the IPv4 address inside it.
  for (const char* addr : {"10.0.0.1", "127.0.0.1", "fe80::1", "::ffff:192.168.0.1"}) {
    auto e = makeEntity({.ip = addr});
    EXPECT_EQ(eps.Match(ctx, *e).first, EPResult::NoMatch) << addr;
  }
  // Four entities went past three location rules each without one lookup, so local traffic costs
  // none and cannot end in MatchError when location data is missing.
  EXPECT_EQ(lookups.load(), 0);
  auto global = makeEntity({.ip = "1.1.1.1"});
  EXPECT_EQ(eps.Match(ctx, *global).first, EPResult::Permitted);
  EXPECT_EQ(lookups.load(), 1);
}

TEST_F(EndpointsTest, ListReasonCarriesBlockReason) {
  // The entity is on both "x" and "y" but the rule names only "y", so the block reason has to
  // report "y" as active and "x" as inactive.
  auto eps = parse({"+ L:y"});
  auto e = makeEntity({.domain = "listed.example.", .loadLists = true});
  auto [res, why] = eps.Match(ctx, *e);
  ASSERT_EQ(res, EPResult::Permitted);
  auto r = std::any_cast<reason>(why->Context());
  EXPECT_EQ(r.Filter, "+ L:y");
  // List rules add the block reason under this key, so that a record shows which entity was on
  // which lists and not only the rule's own text.
  ASSERT_EQ(r.Extra.count("filterlist"), 1u);
  auto lbr = std::any_cast<intel::ListBlockReason>(r.Extra.at("filterlist"));
  EXPECT_EQ(lbr.String(), "listed.example. in activated lists y and in deactivated lists x");
  // The block reason is a reason of endpoint rules too.
  const Reason& asReason = lbr;
  EXPECT_EQ(std::any_cast<intel::ListBlockReason>(asReason.Context()).matches.size(), 1u);

  // The record's form, whatever the reason is held as; copies keep their
  // own, also once the original is gone.
  const std::string want =
      R"({"Filter":"+ L:y","Value":"L:y","Permitted":true,"Extra":{"filterlist":)"
      R"({"filterlists":[{"Entity":"listed.example.","ActiveLists":["y"],"InactiveLists":["x"]}]}}})";
  // On failure the error's text is returned in place of the JSON, so the comparison fails and
  // shows the cause.
  auto json = [](const foundation::structs::Value& v) {
    auto j = foundation::structs::MarshalJSON(v);
    return j ? *j : j.error().Message();
  };
  EXPECT_EQ(json(why->RecordValue()), want);
  // Held on the heap so that it can be destroyed before the object assigned from it is read.
  auto copy = std::make_unique<reason>(r);
  reason assigned;
  assigned = *copy;
  // The original is destroyed and r overwritten before the copy is read. A copy whose record still
  // pointed into its source would fail here; resetting the copy further down tests the assigned
  // object in the same way.
  why.reset();
  r = reason();
  EXPECT_EQ(json(copy->RecordValue()), want);
  copy.reset();
  EXPECT_EQ(json(assigned.RecordValue()), want);
  EXPECT_EQ(json(lbr.RecordValue()), R"({"filterlists":[{"Entity":"listed.example.","ActiveLists":["y"],"InactiveLists":["x"]}]})");
}

TEST_F(EndpointsTest, ReverseDomainIsMatched) {
  // Gives the same name for any address. The name lies in the zone ".rev.example", so the first
  // rule can match only through the reverse domain.
  intel::SetReverseResolver(
      [](const Context&, std::string_view, uint8_t) -> foundation::Result<std::string> {
        return std::string("host.rev.example.");
      });
  auto eps = parse({"- .rev.example", "+ aa.bb"});
  auto e = makeEntity({.domain = "aa.bb.", .ip = "1.2.3.4"});
  // Reverse resolving is still off, so the entity is judged by "aa.bb." and the second rule
  // permits it.
  EXPECT_EQ(eps.Match(ctx, *e).first, EPResult::Permitted);
  e->EnableReverseResolving();
  // With reverse resolving, the reverse domain stands in for the domain.
  EXPECT_EQ(eps.Match(ctx, *e).first, EPResult::Denied);
}

TEST_F(EndpointsTest, MatchMultiRuleOrderFirst) {
  // B matches x, A matches y: A decides.
  auto eps = parse({"+ aa.bb", "- 10.0.0.1"});
  auto x = makeEntity({.ip = "10.0.0.1"});
  auto y = makeEntity({.domain = "aa.bb."});
  // Null entries have to be tolerated. The entity matched by the address rule stands before the
  // one matched by the domain rule, so a search that went entity by entity would deny; going rule
  // by rule permits.
  std::vector<intel::Entity*> entities{nullptr, x.get(), y.get()};
  auto [res, why] = eps.MatchMulti(ctx, entities);
  EXPECT_EQ(res, EPResult::Permitted);
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->String(), "allowed by rule: domain matches aa.bb");

  auto none = makeEntity({.domain = "cc.dd."});
  std::vector<intel::Entity*> nomatch{none.get(), nullptr};
  EXPECT_EQ(eps.MatchMulti(ctx, nomatch).first, EPResult::NoMatch);
  // With no entities at all there is nothing to match, even though rules exist.
  EXPECT_EQ(eps.MatchMulti(ctx, {}).first, EPResult::NoMatch);
}

TEST_F(EndpointsTest, HandMadeRule) {
  // Built without the parser, so the domain has to be set in its matching form, with the final
  // dot, next to the text that is shown. Permitted and MatchType keep their defaults, which give a
  // denying rule that matches this domain.
  auto ep = std::make_shared<EndpointDomain>();
  ep->OriginalValue = "aa.bb";
  ep->Domain = "aa.bb.";
  ep->Protocol = 17;
  // Equal ends stand for a single port, which is why the rule shows DNS and not a range.
  ep->StartPort = ep->EndPort = 53;
  EXPECT_EQ(ep->String(), "- aa.bb UDP/DNS");
  Endpoints eps{ep};
  auto e = makeEntity({.domain = "aa.bb.", .protocol = 17, .port = 53});
  auto [res, why] = eps.Match(ctx, *e);
  EXPECT_EQ(res, EPResult::Denied);
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->String(), "denied by rule: domain matches aa.bb UDP/DNS");
}

TEST_F(EndpointsTest, EmptyEntriesAreSkipped) {
  Endpoints eps = parse({"- 10.0.0.1", "+ aa.bb"});
  // Puts a null rule between the two. The address rule does not match an entity without an
  // address, so the search has to get past the null to reach the rule that permits.
  eps.insert(eps.begin() + 1, nullptr);
  auto e = makeEntity({.domain = "aa.bb."});
  EXPECT_EQ(eps.Match(ctx, *e).first, EPResult::Permitted);
  // A null rule is shown as empty text but keeps its separator, so the positions of the others in
  // the list stay visible.
  EXPECT_EQ(eps.String(), "[- 10.0.0.1, , + aa.bb]");
}

}  // namespace
}  // namespace firewall::profile::endpoints
