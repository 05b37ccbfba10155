/*
 * Checks how a connection takes a verdict, describes itself, is keyed and filed, answers DNS
 * requests and appears as JSON and in the debug report. The tests get their connections from two
 * small builders and then change the fields that matter to the case. A connection built this way
 * is in no store until the test locks it and calls Save, which picks the store by type. The stores
 * are shared by the whole process, so the fixture resets the module's state around each test. Many
 * expected strings spell out the builders' fixed values, so a changed default there shows up as
 * failures far away.
 */
#include "firewall/network/connection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "firewall/intel/entity.hpp"
#include "firewall/network/internal.hpp"
#include "firewall/process/process.hpp"
#include "firewall/profile/endpoints/endpoints.hpp"
#include "foundation/log/capture_test.hpp"
#include "foundation/structs/json.hpp"
#include "privnet/navigator/options.hpp"

namespace firewall::network {
namespace {

using dnsmsg::Message;
using dnsmsg::Name;
using dnsmsg::RR;
using dnsmsg::Section;
using foundation::log::testing::LogCapture;

// A plain context for calls that take one; these tests neither cancel it nor give it a deadline.
const Context bg;

// These fixed values are what the expected texts print: pid 7 gives "user:/usr/bin/app:7" in
// TextForms, and the warnings checked below contain the same form with pid 42.
process::ProcessPtr proc(int64_t pid) {
  auto p = std::make_shared<process::Process>();
  p->Pid = pid;
  p->UserName = "user";
  p->Path = "/usr/bin/app";
  return p;
}

// Builds an unsaved connection whose other fields keep their defaults, so it is outbound, TCP and
// undecided. Its ID is free to repeat between tests because the stores are reset.
ConnectionPtr conn(std::string id, ConnectionType type, int64_t pid = 42,
                   std::string ip = "10.0.0.1", std::string domain = "") {
  auto c = std::make_shared<Connection>();
  c->ID = std::move(id);
  c->Type = type;
  c->Entity = std::make_shared<intel::Entity>();
  // The parse result is dereferenced unchecked, so callers must pass a valid IP literal.
  c->Entity->SetIP(*netutils::IP::Parse(ip));
  c->Entity->Domain = std::move(domain);
  c->SetProcess(proc(pid));
  // The pid is set on the process and again in the summary, because the summary is filled in by
  // the creator. GroupsByProcess depends on the summary's other fields too.
  c->ProcessContext.PID = pid;
  return c;
}

// Resets before the test, so that leftovers from other suites cannot disturb counts such as
// active(), and again afterwards, so that no saved connection outlives its test.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::resetForTesting(); }
  void TearDown() override { detail::resetForTesting(); }
};

TEST_F(ConnectionTest, VerdictTexts) {
  struct Case {
    int v;
    const char* str;
    const char* verb;
  };
  for (const auto& c : std::vector<Case>{{0, "<Undecided>", "undecided"},
                                         {1, "<Undeterminable>", "undeterminable"},
                                         {2, "Accept", "accepted"},
                                         {3, "Block", "blocked"},
                                         {4, "Drop", "dropped"},
                                         {5, "RerouteToNameserver", "to nameserver"},
                                         {6, "RerouteToTunnel", "to tunnel"},
                                         {7, "Failed", "failed"},
                                         {8, "<INVALID VERDICT>", "invalid"},
                                         {-1, "<INVALID VERDICT>", "invalid"},
                                         {127, "<INVALID VERDICT>", "invalid"}}) {
    // The enum has int8_t as its fixed underlying type, so casting 8, -1 or 127 is well defined
    // and yields a value with no enumerator. Those three rows cover the fallback texts on both
    // sides of the range.
    EXPECT_EQ(String(static_cast<Verdict>(c.v)), c.str) << c.v;
    EXPECT_EQ(Verb(static_cast<Verdict>(c.v)), c.verb) << c.v;
  }
}

// The numeric order decides: Block (3) to Accept (2) is refused, while RerouteToTunnel (6) to
// Failed (7) is taken. Accept to Accept shows that an equal verdict also counts as set.
TEST_F(ConnectionTest, VerdictsOnlyRise) {
  struct Case {
    Verdict from, to;
    bool set;
  };
  for (const auto& c : std::vector<Case>{{VerdictUndecided, VerdictAccept, true},
                                         {VerdictAccept, VerdictAccept, true},
                                         {VerdictBlock, VerdictAccept, false},
                                         {VerdictDrop, VerdictBlock, false},
                                         {VerdictRerouteToTunnel, VerdictFailed, true},
                                         {VerdictFailed, VerdictRerouteToTunnel, false},
                                         {VerdictAccept, VerdictRerouteToNameserver, true}}) {
    auto x = conn("a", ConnectionType::IPConnection);
    // The starting verdict goes through SetVerdict too. It must succeed from the fresh Undecided
    // state, including the row that sets Undecided again, or the second step would test nothing.
    ASSERT_TRUE(x->SetVerdict(c.from, "first", "", {}));
    EXPECT_EQ(x->SetVerdict(c.to, "second", "", {}), c.set) << c.from << "->" << c.to;
    EXPECT_EQ(x->Verdict, c.set ? c.to : c.from);
    // Verdict and reason move together: a refused change must leave the first message in place, so
    // that the record never explains one verdict with the reason of another.
    EXPECT_EQ(x->Reason.Msg, c.set ? "second" : "first");
  }
  // Failed overrides every verdict.
  for (int v = 0; v <= VerdictFailed; ++v) {
    auto x = conn("a", ConnectionType::IPConnection);
    x->SetVerdict(static_cast<Verdict>(v), "", "", {});
    // The loop includes Failed itself. As the highest verdict it can replace all others, and on
    // the last round it replaces its equal.
    x->Failed("broken", "");
    EXPECT_EQ(x->Verdict, VerdictFailed) << v;
  }
}

TEST_F(ConnectionTest, SettersWarnWhenRefusedAndDenyFollowsDirection) {
  // The capture has to exist before the first refused setter. Accept, Drop and the like return
  // nothing, so the log is where a refusal becomes visible.
  LogCapture logs;
  auto x = conn("a", ConnectionType::IPConnection);
  x->Block("blocked by rule", "");
  // Accept (2) is below Block (3), so the verdict and its message stay and one warning names the
  // wanted action, the connection and the current verdict.
  x->Accept("allowed", "");
  EXPECT_EQ(x->Verdict, VerdictBlock);
  EXPECT_EQ(x->Reason.Msg, "blocked by rule");
  EXPECT_EQ(logs.Count("filter: tried to accept user:/usr/bin/app:42 -> 10.0.0.1, but current "
                       "verdict is Block"),
            1u);
  // Failed (7) replaces Block (3) without a warning; the Drop (4) after it is the refused call, so
  // the text now names Failed as the current verdict.
  x->Failed("broken", "");
  x->Drop("x", "");
  EXPECT_EQ(logs.Count("filter: tried to drop user:/usr/bin/app:42 -> 10.0.0.1, but current "
                       "verdict is Failed"),
            1u);
  x->Failed("again", "");  // equal: accepted
  EXPECT_EQ(x->Reason.Msg, "again");

  auto in = conn("b", ConnectionType::IPConnection);
  in->Inbound = true;
  in->Deny("no", "");
  EXPECT_EQ(in->Verdict, VerdictDrop);
  auto out = conn("c", ConnectionType::IPConnection);
  out->Deny("no", "");
  EXPECT_EQ(out->Verdict, VerdictBlock);
  // This connection is already blocked, and denying an outbound connection blocks it again. Equal
  // verdicts are accepted, hence no "tried to block" warning.
  out->DenyWithContext("no", "", {});
  EXPECT_EQ(logs.Count("tried to block"), 0u);

  // An option key needs a process to be named; its profile needs a
  // layered profile.
  auto orphan = std::make_shared<Connection>();
  orphan->Block("x", "filter/lists");
  EXPECT_EQ(orphan->Reason.OptionKey, "");
  x = conn("d", ConnectionType::IPConnection);
  x->Block("x", "filter/lists");
  EXPECT_EQ(x->Reason.OptionKey, "filter/lists");
  EXPECT_EQ(x->Reason.Profile, "");
  // An equal verdict replaces the whole reason. The empty key must clear "filter/lists", or the
  // record would credit the new message to the old option.
  x->Block("y", "");
  EXPECT_EQ(x->Reason.OptionKey, "");
}

TEST_F(ConnectionTest, TextForms) {
  // The domain form is used for an outbound connection with a domain. Clearing the domain leaves
  // the IP alone, and the direction then picks the arrow.
  auto out = conn("a", ConnectionType::IPConnection, 7, "192.0.2.1", "example.com.");
  EXPECT_EQ(out->String(), "user:/usr/bin/app:7 to example.com. (192.0.2.1)");
  out->Entity->Domain.clear();
  EXPECT_EQ(out->String(), "user:/usr/bin/app:7 -> 192.0.2.1");
  out->Inbound = true;
  EXPECT_EQ(out->String(), "user:/usr/bin/app:7 <- 192.0.2.1");
  // Without a process the text falls back to "?", so a connection can be logged before its owner
  // is known.
  out->SetProcess(nullptr);
  EXPECT_EQ(out->String(), "? <- 192.0.2.1");
}

TEST_F(ConnectionTest, KeysAndStores) {
  // An empty scope yields the key of the process itself, so the id "x" is dropped as well.
  EXPECT_EQ(makeKey(42, "", "x"), "network:tree/42");
  EXPECT_EQ(makeKey(42, "ip", "x"), "network:tree/42/ip/x");
  EXPECT_EQ(makeKey(-3, "dns", "q"), "network:tree/-3/dns/q");

  auto d = conn("q1", ConnectionType::DNSRequest);
  d->Lock();
  d->Save();
  EXPECT_EQ(d->Key(), "network:tree/42/dns/q1");
  // Saving again must keep the key made by the first save, since subscribers and the store know
  // the connection by it.
  d->Save();
  EXPECT_EQ(d->Key(), "network:tree/42/dns/q1");
  d->Unlock();
  EXPECT_TRUE(dnsConns().get("q1").second);
  // The type picks the store, and a connection must be in one of them alone; a DNS request found
  // here would also be counted as an IP connection.
  EXPECT_FALSE(conns().get("q1").second);
  // Stops the test when there is no metadata, because the next line reads through it.
  ASSERT_TRUE(d->GetMeta());
  EXPECT_GT(d->GetMeta()->Created, 0);

  auto ip = conn("c1", ConnectionType::IPConnection);
  ip->Lock();
  ip->Save();
  ip->Unlock();
  EXPECT_EQ(ip->Key(), "network:tree/42/ip/c1");
  EXPECT_TRUE(conns().get("c1").second);

  // A connection of undefined type is filed with the IP connections and
  // leaves them again.
  auto u = conn("u1", ConnectionType::Undefined);
  // Save and Delete have to agree on the store for this type. If they chose differently, the entry
  // would stay behind after the deletion.
  u->Lock();
  u->Save();
  EXPECT_EQ(u->Key(), "network:tree/42/ip/u1");
  EXPECT_TRUE(conns().get("u1").second);
  u->Delete();
  u->Unlock();
  EXPECT_FALSE(conns().get("u1").second);
  // The local pointer keeps the object alive after the store has let go of it, so its deletion
  // mark can still be read.
  EXPECT_TRUE(u->GetMeta()->IsDeleted());

  d->Lock();
  d->Delete();
  d->Unlock();
  EXPECT_FALSE(dnsConns().get("q1").second);
  // Deleting the request and the undefined connection must not touch other entries: c1 is still
  // filed.
  EXPECT_TRUE(conns().get("c1").second);
}

TEST_F(ConnectionTest, ActiveCountsConnectionsNotEnded) {
  for (const char* id : {"a", "b", "c"}) {
    auto c = conn(id, ConnectionType::IPConnection);
    // Any value other than 0 marks the connection as ended. Of the three saved here, b drops out
    // of active(), which gives 2, while clone() still returns all 3.
    if (std::string(id) == "b") c->Ended = 1700000000;
    c->Lock();
    c->Save();
    c->Unlock();
  }
  EXPECT_EQ(conns().active(), 2);
  EXPECT_EQ(conns().clone().size(), 3u);
  EXPECT_EQ(dnsConns().active(), 0);
}

// Builds a query with one question per pair. The ID 7 is checked later in the replies, so the two
// places must change together.
Message request(const std::vector<std::pair<std::string, uint16_t>>& qs) {
  Message m;
  m.SetID(7);
  for (const auto& [name, type] : qs) {
    // Append returns an error that tests false on success.
    EXPECT_FALSE(m.Append(Section::Question, RR::NewQuestion(*Name::Parse(name), type)));
  }
  return m;
}

// Block and Failed both get the blocking answer and Drop gets silence. Verdicts that should not be
// answered by this responder, such as Accept, get a server failure.
TEST_F(ConnectionTest, RepliesByVerdict) {
  struct Case {
    Verdict v;
    const char* want;  // "block", "none" or "servfail"
  };
  for (const auto& c : std::vector<Case>{{VerdictBlock, "block"},
                                         {VerdictFailed, "block"},
                                         {VerdictDrop, "none"},
                                         {VerdictAccept, "servfail"},
                                         {VerdictUndecided, "servfail"},
                                         {VerdictRerouteToNameserver, "servfail"}}) {
    auto x = conn("q", ConnectionType::DNSRequest);
    x->SetVerdict(c.v, "reason", "", {});
    auto reply = x->ReplyWithDNS(bg, request({{"a.example.", dnsmsg::TypeA},
                                              {"a.example.", dnsmsg::TypeAAAA}}));
    std::string want = c.want;
    if (want == "none") {
      EXPECT_FALSE(reply.has_value()) << c.v;
      // There is no message to look into for a dropped request, and reading an empty optional
      // would be undefined.
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << c.v;
    EXPECT_EQ(reply->ID(), 7);
    if (want == "block") {
      EXPECT_EQ(reply->Rcode(), dnsmsg::RcodeSuccess);
      auto answers = reply->Records(Section::Answer);
      ASSERT_EQ(answers.size(), 2u) << c.v;
      // The fields are name, TTL, class, type and address. Both questions carry the same name, so
      // two answers show that A and AAAA are each served, with a TTL of one second.
      EXPECT_EQ(answers[0].String(), "a.example.\t1\tIN\tA\t0.0.0.17");
      EXPECT_EQ(answers[1].String(), "a.example.\t1\tIN\tAAAA\t::17");
      // The message "reason" is not put into the reply here; GetExtraRRs supplies it separately.
      EXPECT_EQ(reply->Count(Section::Additional), 0u);
    } else {
      EXPECT_EQ(reply->Rcode(), dnsmsg::RcodeServerFailure) << c.v;
      EXPECT_EQ(reply->Count(Section::Answer), 0u);
      // The server failure carries its explanation as a TXT record in the additional section,
      // leaving the answer section empty.
      auto extra = reply->Records(Section::Additional);
      ASSERT_EQ(extra.size(), 1u);
      EXPECT_EQ(extra[0].Owner().String(), "erro.gatewright.");
      EXPECT_EQ(extra[0].TXT(),
                std::vector<std::string>{"INTERNAL ERROR: incorrect use of Connection DNS Responder"});
    }
  }
  // A request asking for AAAA only gets ::17.
  auto x = conn("q", ConnectionType::DNSRequest);
  x->Block("r", "");
  auto reply = x->ReplyWithDNS(bg, request({{"b.example.", dnsmsg::TypeAAAA}}));
  ASSERT_TRUE(reply.has_value());
  auto answers = reply->Records(Section::Answer);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].String(), "b.example.\t1\tIN\tAAAA\t::17");
}

// Supplies two records.
struct TwoRecords : nameserver::nsutil::RRProvider {
  // Ignores its arguments and returns two distinct records, so that a caller's test can check both
  // count and order.
  std::vector<RR> GetExtraRRs(const Context&, const Message&) const override {
    return {*RR::Parse("one.example. 5 IN TXT \"1\""), *RR::Parse("two.example. 5 IN TXT \"2\"")};
  }
};

// The connection's own record has a TXT of verb and message, such as "failed: resolver went away",
// and its owner name differs between Failed (erro) and Block (info). Without a reason context it
// is the sole record.
TEST_F(ConnectionTest, ExtraRecords) {
  auto x = conn("q", ConnectionType::DNSRequest);
  x->Failed("resolver went away", "");
  auto rrs = x->GetExtraRRs(bg, request({{"a.example.", dnsmsg::TypeA}}));
  ASSERT_EQ(rrs.size(), 1u);
  EXPECT_EQ(rrs[0].Owner().String(), "erro.gatewright.");
  EXPECT_EQ(rrs[0].TXT(), std::vector<std::string>{"failed: resolver went away"});

  auto y = conn("q2", ConnectionType::DNSRequest);
  y->BlockWithContext("blocked by list", "", ContextValue::Of(std::make_shared<TwoRecords>()));
  rrs = y->GetExtraRRs(bg, request({{"a.example.", dnsmsg::TypeA}}));
  // One record of the connection itself plus two from the provider; its own comes first and the
  // provider's order is kept.
  ASSERT_EQ(rrs.size(), 3u);
  EXPECT_EQ(rrs[0].Owner().String(), "info.gatewright.");
  EXPECT_EQ(rrs[0].TXT(), std::vector<std::string>{"blocked: blocked by list"});
  EXPECT_EQ(rrs[1].Owner().String(), "one.example.");
  EXPECT_EQ(rrs[2].Owner().String(), "two.example.");
}

// What a context value offers follows the value's own type, not the type
// it is held as.
TEST_F(ConnectionTest, ContextValueFollowsTheValuesOwnType) {
  // Shared by the first four rows, each of which copies it, so that they differ merely in the
  // pointer type handed to ContextValue::Of.
  const intel::ListBlockReason lists(
      std::vector<intel::ListMatch>{{"ads.example.", {"ADS"}, {}}});
  const std::string listsJSON =
      R"({"filterlists":[{"Entity":"ads.example.","ActiveLists":["ADS"],"InactiveLists":null}]})";
  const std::vector<std::string> rules{"- 192.0.2.0/24"};
  auto [eps, err] = profile::endpoints::ParseEndpoints(rules);
  ASSERT_FALSE(err);
  intel::Entity e;
  e.SetIP(*netutils::IP::Parse("192.0.2.1"));
  auto ruleReason = eps.Match(bg, e).second;
  ASSERT_NE(ruleReason, nullptr);
  const std::string ruleJSON =
      R"({"Filter":"- 192.0.2.0/24","Value":"192.0.2.0/24","Permitted":false,"Extra":null})";

  // Each row gives the expected provider and record value. Held as intel::Reason, the object still
  // yields its provider, because Of finds it with a dynamic_cast. Held as RRProvider, it yields
  // "null", because Of picks the record value from the static type, and that type is neither a
  // Reason nor described. The third row is used again by index after the loop, so new rows belong
  // at the end.
  struct Case {
    const char* name;
    ContextValue v;
    bool provider;
    std::string json;
  } cases[] = {
      {"block reason", ContextValue::Of(std::make_shared<intel::ListBlockReason>(lists)), true,
       listsJSON},
      {"const block reason", ContextValue::Of(std::make_shared<const intel::ListBlockReason>(lists)),
       true, listsJSON},
      {"block reason as reason",
       ContextValue::Of(std::shared_ptr<const intel::Reason>(
           std::make_shared<intel::ListBlockReason>(lists))),
       true, listsJSON},
      {"block reason as provider",
       ContextValue::Of(std::shared_ptr<const nameserver::nsutil::RRProvider>(
           std::make_shared<intel::ListBlockReason>(lists))),
       true, "null"},
      {"rule reason", ContextValue::Of(ruleReason), false, ruleJSON},
      {"plain provider", ContextValue::Of(std::make_shared<const TwoRecords>()), true, "null"},
      {"none", ContextValue(), false, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.RRProvider() != nullptr, c.provider) << c.name;
    auto j = foundation::structs::MarshalJSON(c.v.Value());
    ASSERT_TRUE(j.has_value()) << c.name;
    EXPECT_EQ(*j, c.json) << c.name;
  }
  // The records come from the value itself.
  auto rrs = cases[2].v.RRProvider()->GetExtraRRs(bg, request({{"a.example.", dnsmsg::TypeA}}));
  // Taken from the row held as intel::Reason: the text names the entity and list of the original
  // object, so the provider pointer reaches the full value.
  ASSERT_EQ(rrs.size(), 1u);
  EXPECT_EQ(rrs[0].TXT(), std::vector<std::string>{"ads.example. is blocked by filter lists ADS"});
}

// A key without a pid is accepted with pid -1, while a rejected key leaves pid 0 and empty texts.
// One sign is allowed, so "+7" is 7 but "+-3" fails. Twenty nines exceed int64_t, whose maximum
// has 19 digits, and must be refused and not wrapped. The scope must be ip or dns, and nothing may
// follow the id.
TEST_F(ConnectionTest, ParseDBKey) {
  struct Case {
    const char* key;
    bool ok;
    int64_t pid;
    const char* scope;
    const char* id;
  };
  for (const auto& c : std::vector<Case>{
           {"tree", true, -1, "", ""},
           {"", true, -1, "", ""},
           {"tree/", true, -1, "", ""},
           {"tree/42", true, 42, "", ""},
           {"tree/-3", true, -3, "", ""},
           {"tree/+7", true, 7, "", ""},
           {"tree/42/", true, 42, "", ""},
           {"tree/42/ip", true, 42, "ip", ""},
           {"tree/42/ip/x", true, 42, "ip", "x"},
           {"tree/42/dns/q1", true, 42, "dns", "q1"},
           {"tree/42/tcp/x", false, 0, "", ""},
           {"tree/4a2", false, 0, "", ""},
           {"tree/0x2a", false, 0, "", ""},
           {"tree/-", false, 0, "", ""},
           {"tree/+-3", false, 0, "", ""},
           {"tree/99999999999999999999", false, 0, "", ""},
           {"tree/42/ip/x/y", false, 0, "", ""},
       }) {
    DBKey k = parseDBKey(c.key);
    EXPECT_EQ(k.ok, c.ok) << c.key;
    EXPECT_EQ(k.pid, c.pid) << c.key;
    EXPECT_EQ(k.scope, c.scope) << c.key;
    EXPECT_EQ(k.id, c.id) << c.key;
  }
}

// A described reason context.
struct ListReason {
  // Not an intel::Reason, so Of takes its Describe branch. The value refers to the object without
  // copying it, which works because the ContextValue also holds the shared pointer.
  std::vector<std::string> Lists;
  static foundation::structs::StructType<ListReason> Describe() {
    return foundation::structs::Struct<ListReason>(
        "test.ListReason", foundation::structs::Field("Lists", &ListReason::Lists));
  }
};

// A tunnel context.
struct Tunnel {
  std::string Exit;
  // Of detects this method by its signature and needs no base class. The type has no Describe, so
  // its record value stays null, which is why RecordBody expects "TunnelContext":null although the
  // exit ID can be read.
  std::string GetExitNodeID() const { return Exit; }
};

TEST_F(ConnectionTest, RecordBody) {
  auto x = conn("c1", ConnectionType::IPConnection, 42, "192.0.2.9", "example.com.");
  x->SetLocalIP(*netutils::IP::Parse("10.0.0.2"));
  x->LocalPort = 5000;
  x->BlockWithContext("listed", "", ContextValue::Of(std::make_shared<ListReason>(
                                         ListReason{{"TRAC", "MAL"}})));
  auto opts = std::make_shared<privnet::navigator::Options>(privnet::navigator::DefaultOptions());
  x->TunnelOpts = opts;
  x->TunnelContext = ContextValue::Of(std::make_shared<Tunnel>(Tunnel{"hub-1"}));
  EXPECT_EQ(x->TunnelContext.GetExitNodeID(), "hub-1");
  x->Lock();
  x->Save();
  x->Unlock();
  auto j = foundation::structs::MarshalJSON(*x);
  ASSERT_TRUE(j.has_value());
  // Fragments in the order the fields must appear in the record. Some carry values set above:
  // Block is 3, TCP is 6 and an IP connection is 1.
  std::vector<std::string> keys{"\"ID\":\"c1\"", "\"Type\":1", "\"External\"", "\"Scope\"",
                                "\"IPVersion\":4", "\"Inbound\"", "\"IPProtocol\":6",
                                "\"LocalIP\":\"10.0.0.2\"", "\"LocalIPScope\":3",
                                "\"LocalPort\":5000", "\"Entity\":{", "\"Resolver\":null",
                                "\"Verdict\":3", "\"Reason\":{\"Msg\":\"listed\"",
                                "\"Context\":{\"Lists\":[\"TRAC\",\"MAL\"]}", "\"Started\"",
                                "\"Ended\"", "\"VerdictPermanent\"", "\"Inspecting\"",
                                "\"Tunneled\"", "\"Encrypted\"", "\"TunnelOpts\":{",
                                "\"RoutingProfile\":\"double-hop\"", "\"ProcessContext\":{",
                                "\"DNSContext\":null", "\"TunnelContext\":null", "\"Internal\"",
                                "\"ProfileRevisionCounter\":0"};
  size_t pos = 0;
  for (const auto& k : keys) {
    // Each search starts at the previous match, so a field that moved ahead of its predecessor is
    // not found and fails, with the whole JSON in the message.
    size_t at = j->find(k, pos);
    ASSERT_NE(at, std::string::npos) << k << " in " << *j;
    pos = at;
  }
}

class DebugTest : public ConnectionTest {
 protected:
  // The debug report prints times of day, so the time zone is pinned to UTC to make the expected
  // lines hold on any machine.
  void SetUp() override {
    ConnectionTest::SetUp();
    const char* tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    oldTZ_ = tz ? tz : "";
    hadTZ_ = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things, so the flag decides whether to restore
    // the old text or remove the variable. tzset then makes the C library take it up.
    if (hadTZ_) {
      ::setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    ConnectionTest::TearDown();
  }
  std::string oldTZ_;
  bool hadTZ_ = false;
};

// 2023-11-14 22:13:20 UTC.
constexpr int64_t kT0 = 1700000000;

TEST_F(DebugTest, Lines) {
  auto x = conn("a", ConnectionType::IPConnection, 10, "93.184.216.34", "example.com.");
  x->SetLocalIP(*netutils::IP::Parse("10.0.0.2"));
  x->LocalPort = 51000;
  x->Entity->Port = 443;
  x->Started = kT0;
  x->Block("blocked by filter list", "filter/lists");
  // Ended is 0, so the space after the dash is blank but keeps its width. With no profile in the
  // reason, the line ends in "@ global".
  EXPECT_EQ(x->debugInfoLine(),
            "       blocked        10.0.0.2:51000 TCP>   93.184.216.34:443   to example.com.          "
            "22:13:20-         P#10 [] blocked by filter list - by filter/lists @ global");

  auto in = conn("b", ConnectionType::IPConnection, 10, "192.0.2.7");
  in->SetLocalIP(*netutils::IP::Parse("::1"));
  in->LocalPort = 22;
  in->Entity->Port = 40000;
  in->Inbound = true;
  in->IPProtocol = packet::IPProtocol::UDP;
  in->Started = kT0;
  // 65 seconds after 22:13:20 is 22:14:25, which fills the end time left blank in the first line.
  in->Ended = kT0 + 65;
  // These three flags and the active inspector set next produce the four letters in "[IETA]"; the
  // other lines show empty brackets.
  in->Internal = in->Encrypted = in->Tunneled = true;
  in->SetActiveInspectors({true});
  in->Accept("ok", "");
  in->Reason.Profile = "core:profiles/local/x";
  EXPECT_EQ(in->debugInfoLine(),
            "      accepted             ::1:22    <UDP       192.0.2.7:40000                          "
            "22:13:20-22:14:25 P#10 [IETA] ok - by  @ core:profiles/local/x");

  auto d = conn("q", ConnectionType::DNSRequest, 10, "10.0.0.1", "dns.example.");
  d->Started = kT0;
  // For a DNS request the address and protocol columns are blank, 48 spaces wide, so the domain
  // column still lines up with that of IP connections.
  EXPECT_EQ(d->debugInfoLine(), "     undecided " + std::string(48, ' ') +
                                    " to dns.example.          22:13:20-         P#10 [] "
                                    " - by  @ global");
}

TEST_F(DebugTest, GroupsByProcess) {
  // Fills the summary fields that the group header prints. The path doubles as the command line,
  // and the profile also forms the profile name.
  auto mk = [](const char* id, int64_t pid, const char* profile, const char* path,
               int64_t started) {
    auto c = conn(id, ConnectionType::DNSRequest, pid);
    c->ProcessContext.Profile = profile;
    c->ProcessContext.BinaryPath = path;
    c->ProcessContext.ProfileName = std::string("Name ") + profile;
    c->ProcessContext.Source = "local";
    c->ProcessContext.ProcessName = "proc";
    c->ProcessContext.CmdLine = path;
    c->Started = started;
    return c;
  };
  // PID -1 sorts first and gets no header (nor the breaks before the next
  // group); PID 20 sorts before PID 10 by its profile.
  std::vector<ConnectionPtr> list{mk("a", 10, "b-prof", "/bin/b", kT0 + 2),
                                  mk("b", 20, "a-prof", "/bin/a", kT0),
                                  mk("c", 10, "b-prof", "/bin/b", kT0 + 1),
                                  mk("d", -1, "", "", kT0)};
  std::string blanks(48, ' ');
  // One expected line without the newline before it. The 25 spaces are the domain column, empty
  // here because these connections have no domain.
  auto line = [&](const char* t, int pid) {
    return "     undecided " + blanks + std::string(25, ' ') + " " + t + "-         P#" +
           std::to_string(pid) + " []  - by  @ global";
  };
  // Groups come out as pid -1, a-prof, b-prof. Inside b-prof the order follows the start time: the
  // connection started at kT0 + 1 precedes the one at kT0 + 2, although the list holds them the
  // other way round. The header appears once per group.
  std::string want = "\n" + line("22:13:20", -1) +
                     "ProfileName: Name a-prof\nProfile:     a-prof\nSource:      local"
                     "\nProcessName: proc\nBinaryPath:  /bin/a\nCmdLine:     /bin/a\nPID:         20\n"
                     "\n" + line("22:13:20", 20) +
                     "\n\n\nProfileName: Name b-prof\nProfile:     b-prof\nSource:      local"
                     "\nProcessName: proc\nBinaryPath:  /bin/b\nCmdLine:     /bin/b\nPID:         10\n"
                     "\n" + line("22:13:21", 10) + "\n" + line("22:13:22", 10);
  EXPECT_EQ(buildNetworkDebugInfoData(list), want);
  // An empty list gives an empty text, without a leading newline or header.
  EXPECT_EQ(buildNetworkDebugInfoData({}), "");
}

}  // namespace
}  // namespace firewall::network
