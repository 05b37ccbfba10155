// Multicast DNS: the message handler fed crafted responses, and queries
// over a veth pair to a responder in a second network namespace (the
// dnslib script testdata/mdns_peer.py), with the host modules for the cache.
#include "firewall/resolver/mdns.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "firewall/resolver/internal.hpp"
#include "firewall/resolver/resolve.hpp"
#include "firewall/resolver/resolver.hpp"
#include "firewall/resolver/testhost_test.hpp"
#include "firewall/resolver/testutil_test.hpp"

namespace firewall::resolver {
namespace {

namespace errors = foundation::errors;
using namespace std::chrono_literals;
using testing::WaitUntil;

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// The veth pair mv0 (here) / mv1 (in the responder's namespace), with the
// multicast routes on both ends, and the host modules started after it.
struct Host : testing::ProcessHost<Host> {
  testing::Child peer;

  Host() {
    if (run("ip link add mv0 type veth peer name mv1") != 0) {
      startErr = errors::New("cannot make the veth pair");
      return;
    }
    const std::string script =
        "echo netns; while ! ip link show mv1 >/dev/null 2>&1; do sleep 0.02; done; "
        "ip link set lo up && ip addr add 169.254.10.2/16 dev mv1 && "
        "ip -6 addr add fe80::a2/64 dev mv1 nodad && ip link set mv1 up && "
        "ip route add 224.0.0.0/4 dev mv1 && ip -6 route add ff02::/16 dev mv1 && "
        "exec /usr/bin/python3 " GW_RESOLVER_TESTDATA "/mdns_peer.py mv1";
    // The link moves only once the responder is in its own namespace.
    if (!peer.Start({"/usr/bin/unshare", "-n", "--", "/bin/sh", "-c", script}, true) ||
        peer.ReadLine() != "netns" ||
        run("ip link set mv1 netns " + std::to_string(peer.Pid())) != 0 ||
        run("ip addr add 169.254.10.1/16 dev mv0 && ip addr add 169.254.10.3/16 dev mv0 && "
            "ip -6 addr add fe80::a1/64 dev mv0 nodad && "
            "ip link set mv0 up && ip route add 224.0.0.0/4 dev mv0 && "
            "ip -6 route add ff02::/16 dev mv0") != 0) {
      startErr = errors::New("cannot set up the responder's link");
      return;
    }
    if (peer.ReadLine() != "ready") {
      startErr = errors::New("the responder did not start");
      return;
    }
    // The stand-ins report an IPv4 address only; add the link-local IPv6 one.
    Start("mdns-host", "nameserver 192.168.7.1\n", [](foundation::modules::Framework&) {
      netenv::setInterfaceAddrsForTesting([]() -> foundation::Result<std::vector<netenv::InterfaceAddr>> {
        std::vector<netenv::InterfaceAddr> out(2);
        out[0].net = *netutils::IPNet::ParseCIDR("192.168.1.20/24");
        out[0].ip = *netutils::IP::Parse("192.168.1.20");
        out[1].net = *netutils::IPNet::ParseCIDR("fe80::/64");
        out[1].ip = *netutils::IP::Parse("fe80::a1");
        for (auto& a : out) a.kind = "ip";
        return out;
      });
    });
    if (!startErr && !WaitUntil([] { return detail::mdnsListeningForTesting(); })) {
      startErr = errors::New("the multicast listener did not start");
    }
  }
};

[[maybe_unused]] ::testing::Environment* const stopMDNSHost =
    testing::StopAfterLastTest<Host>();

class MDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GW_REQUIRE_NETNS();
    h = &Host::Get();
    ASSERT_FALSE(h->startErr) << h->startErr.Message();
    detail::setClockOffsetForTesting(0s);
    detail::resetMDNSForTesting();
    setMDNSLimits(MDNSLimits{});
    ASSERT_TRUE(clearNameCache(foundation::concurrency::Context::Background()));
  }
  void TearDown() override {
    detail::setClockOffsetForTesting(0s);
    detail::setAnswerWaitForTesting(1s);
    detail::setPauseBeforeWaitForTesting(0ms);
    setMDNSLimits(MDNSLimits{});
  }
  Host* h = nullptr;
};

const netutils::IP kSender = *netutils::IP::Parse("169.254.3.3");

dnsmsg::RR rr(const std::string& line) {
  auto r = dnsmsg::RR::Parse(line);
  if (!r) std::abort();
  return std::move(*r);
}

struct Msg {
  bool response = true;
  uint8_t rcode = 0;
  std::string qname;  // no question when empty
  uint16_t qtype = dnsmsg::TypeA;
  uint16_t qclass = dnsmsg::ClassINET;
  std::vector<std::string> answer;
  std::vector<std::string> extra;
};

dnsmsg::Message make(const Msg& m) {
  dnsmsg::Message msg;
  msg.SetID(4711);
  msg.SetResponse(m.response);
  msg.SetRcode(m.rcode);
  if (!m.qname.empty()) {
    (void)msg.Append(dnsmsg::Section::Question,
                     dnsmsg::RR::NewQuestion(*dnsmsg::Name::Parse(m.qname), m.qtype, m.qclass));
  }
  for (const auto& a : m.answer) (void)msg.Append(dnsmsg::Section::Answer, rr(a));
  for (const auto& a : m.extra) (void)msg.Append(dnsmsg::Section::Additional, rr(a));
  return msg;
}

// The cached answer's records as text, or nullopt when nothing is cached.
std::optional<std::vector<std::string>> cached(const std::string& name, uint16_t type) {
  auto c = GetRRCache(name, type);
  if (!c) return std::nullopt;
  std::vector<std::string> out;
  for (const auto* sec : {&(*c)->Answer, &(*c)->Ns, &(*c)->Extra}) {
    for (const auto& r : *sec) out.push_back(r.String());
  }
  return out;
}

std::string text(const std::string& line) { return rr(line).String(); }

TEST_F(MDNSTest, HandlerTable) {
  struct Case {
    const char* what;
    Msg msg;
    std::vector<std::pair<std::string, uint16_t>> cachedNames;  // with one record each
    std::vector<std::pair<std::string, uint16_t>> notCached;
  };
  const std::vector<Case> cases = {
      {"name error", {.rcode = 3, .answer = {"r3.local. 120 IN A 169.254.1.3"}}, {}, {{"r3.local.", 1}}},
      {"query message", {.response = false, .answer = {"q.local. 120 IN A 169.254.1.4"}}, {}, {{"q.local.", 1}}},
      {"no answer record", {.extra = {"na.local. 120 IN A 169.254.1.5"}}, {}, {{"na.local.", 1}}},
      {"class any",
       {.qname = "any.local.", .qclass = 255, .answer = {"any.local. 120 IN A 169.254.1.6"}},
       {},
       {{"any.local.", 1}}},
      {"foreign records",
       {.answer = {"www.example.com. 120 IN A 169.254.1.7", "ok.local. 120 IN A 169.254.1.8"}},
       {{"ok.local.", 1}},
       {{"www.example.com.", 1}}},
      {"foreign question",
       {.qname = "bank.example.com.", .answer = {"dev.local. 120 IN A 169.254.1.9"}},
       {},
       {{"bank.example.com.", 1}, {"dev.local.", 1}}},
      {"question without a counting record",
       {.qname = "empty.local.", .answer = {"www.example.com. 120 IN A 169.254.1.10"}},
       {},
       {{"empty.local.", 1}, {"www.example.com.", 1}}},
      {"two unsolicited names",
       {.answer = {"one.local. 120 IN A 169.254.2.1", "two.local. 120 IN AAAA fe80::2"}},
       {{"one.local.", dnsmsg::TypeA}, {"two.local.", dnsmsg::TypeAAAA}},
       {}},
      {"service pointers",
       {.answer = {"_http._tcp.local. 4500 IN PTR web._http._tcp.local.",
                   "1.2.254.169.in-addr.arpa. 120 IN PTR printer.local."}},
       {{"1.2.254.169.in-addr.arpa.", dnsmsg::TypePTR}},
       {{"_http._tcp.local.", dnsmsg::TypePTR}}},
      {"multicast class question",
       {.qname = "mc.local.", .qclass = DNSClassMulticast, .answer = {"mc.local. 120 IN A 169.254.2.2"}},
       {{"mc.local.", dnsmsg::TypeA}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    detail::handleMDNSMessage(make(c.msg), kSender);
    for (const auto& [name, type] : c.cachedNames) {
      auto got = cached(name, type);
      ASSERT_TRUE(got) << name;
      EXPECT_EQ(got->size(), 1u) << name;
      auto a = GetRRCache(name, type);
      EXPECT_EQ((*a)->RCode, 0);
      EXPECT_EQ((*a)->Resolver->Type, "mdns");
      EXPECT_GE((*a)->Expires, NowUnix() + 59);
    }
    for (const auto& [name, type] : c.notCached) EXPECT_FALSE(cached(name, type)) << name;
  }
}

TEST_F(MDNSTest, MergesWithinTwoSeconds) {
  auto first = make({.qname = "merge.local.", .answer = {"merge.local. 120 IN A 169.254.4.1"}});
  auto second = make({.qname = "merge.local.", .answer = {"merge.local. 120 IN TXT \"x\""}});
  auto third = make({.qname = "merge.local.", .answer = {"merge.local. 120 IN A 169.254.4.3"}});
  detail::handleMDNSMessage(first, kSender);
  detail::handleMDNSMessage(second, kSender);
  auto got = cached("merge.local.", dnsmsg::TypeA);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{text("merge.local. 17 IN A 169.254.4.1"),
                                            text("merge.local. 17 IN TXT \"x\"")}));
  // The same owner and type replaces the merged record.
  detail::handleMDNSMessage(third, kSender);
  got = cached("merge.local.", dnsmsg::TypeA);
  EXPECT_EQ(*got, (std::vector<std::string>{text("merge.local. 17 IN A 169.254.4.3"),
                                            text("merge.local. 17 IN TXT \"x\"")}));
  // Three seconds later a response starts a fresh answer.
  detail::setClockOffsetForTesting(3s);
  detail::handleMDNSMessage(first, kSender);
  got = cached("merge.local.", dnsmsg::TypeA);
  EXPECT_EQ(*got, (std::vector<std::string>{text("merge.local. 17 IN A 169.254.4.1")}));
}

TEST_F(MDNSTest, UnsolicitedAnswersAreBounded) {
  setMDNSLimits({.maxUnsolicited = 4, .maxPerSender = 2, .maxUnsolicitedTTL = 90s,
                 .maxRecordsPerSection = 3});
  auto from = [](const char* ip) { return *netutils::IP::Parse(ip); };
  auto announce = [&](const char* sender, const std::string& name) {
    detail::handleMDNSMessage(make({.answer = {name + " 4500 IN A 169.254.5.1"}}), from(sender));
  };
  announce("169.254.0.1", "a1.local.");
  announce("169.254.0.1", "a2.local.");
  announce("169.254.0.1", "a3.local.");  // a1 goes: the sender's share is two
  announce("169.254.0.2", "b1.local.");
  announce("169.254.0.2", "b2.local.");
  announce("169.254.0.3", "c1.local.");  // a2 goes: four in all
  EXPECT_EQ(detail::unsolicitedCountForTesting(), 4u);
  for (const char* gone : {"a1.local.", "a2.local."}) EXPECT_FALSE(cached(gone, 1)) << gone;
  for (const char* kept : {"a3.local.", "b1.local.", "b2.local.", "c1.local."}) {
    auto a = GetRRCache(kept, 1);
    ASSERT_TRUE(a) << kept;
    // A long TTL does not keep an unsolicited answer past the cap.
    EXPECT_LE((*a)->Expires, NowUnix() + 90) << kept;
    EXPECT_FALSE(GetNameRecord(kept, "A")) << "nothing unsolicited is stored";
  }

  // One message adds no more than a sender's share.
  detail::resetMDNSForTesting();
  Msg many;
  for (int i = 0; i < 10; ++i) many.answer.push_back("m" + std::to_string(i) + ".local. 120 IN A 169.254.6.1");
  detail::handleMDNSMessage(make(many), from("169.254.0.4"));
  EXPECT_EQ(detail::unsolicitedCountForTesting(), 2u);

  // A merged answer holds at most maxRecordsPerSection records per section.
  Msg big{.qname = "big.local."};
  for (int i = 0; i < 6; ++i) big.answer.push_back("x" + std::to_string(i) + ".big.local. 120 IN TXT \"t\"");
  detail::handleMDNSMessage(make(big), from("169.254.0.5"));
  auto got = cached("big.local.", dnsmsg::TypeA);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 3u);

  // An expired entry no longer counts.
  detail::resetMDNSForTesting();
  announce("169.254.0.6", "e1.local.");
  announce("169.254.0.6", "e2.local.");
  detail::setClockOffsetForTesting(200s);
  announce("169.254.0.6", "e3.local.");
  EXPECT_EQ(detail::unsolicitedCountForTesting(), 1u);
}

// Bytes in the regular files under dir.
uintmax_t sizeOf(const std::string& dir) {
  uintmax_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

// A flood of announcements of fresh names, sent to the group over the veth
// link and looped back to the listener, is kept in memory only: the stored
// database does not grow, and the names are answerable while fresh (the
// last message's, as one sender's share), from the answer cache too.
TEST_F(MDNSTest, FloodThroughTheListenerStoresNothing) {
  ASSERT_TRUE(WaitUntil([] { return detail::mdnsListeningForTesting(); }));
  recordDatabase()->FlushCache();
  const std::string dataDir = h->dir + "/data";
  const uintmax_t before = sizeOf(dataDir);

  // A socket that sends to the group over mv0, from the link's first
  // address or from the one given.
  auto groupSocket = [](const char* from) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fd;
    ip_mreqn iface{};
    iface.imr_ifindex = static_cast<int>(::if_nametoindex("mv0"));
    const int loop = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
        (from != nullptr && (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
                             ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0))) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  int fd = groupSocket(nullptr);
  ASSERT_GE(fd, 0);
  int markerFd = groupSocket("169.254.10.3");
  ASSERT_GE(markerFd, 0);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(5353);
  ASSERT_EQ(::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr), 1);
  auto name = [](int m, int i) { return "fl" + std::to_string(m) + "-" + std::to_string(i) + ".local."; };
  auto sendFrom = [&](int sock, const Msg& msg) {
    auto wire = make(msg).Pack();
    ASSERT_TRUE(wire.has_value());
    (void)::sendto(sock, wire->data(), wire->size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  };
  auto send = [&](int m) {
    Msg flood;
    for (int i = 0; i < 64; ++i) flood.answer.push_back(name(m, i) + " 120 IN A 169.254.8.1");
    sendFrom(fd, flood);
  };
  auto allCached = [&](int m) {
    for (int i = 0; i < 64; ++i) {
      if (!cached(name(m, i), dnsmsg::TypeA)) return false;
    }
    return true;
  };
  constexpr int kMessages = 2000;
  for (int m = 0; m < kMessages; ++m) send(m);
  // A burst may overflow the socket: the last message goes again until all
  // its names are in (the handler keeps them one by one, in an order of its
  // own, so a few of them say nothing about the rest).
  const int last = kMessages - 1;
  EXPECT_TRUE(WaitUntil([&] {
    send(last);
    return allCached(last);
  }, std::chrono::seconds(20)));
  // Then one message from the link's other address, where it has a share
  // of its own: once it is in, the listener has handled every message that
  // was sent before it, and nothing of the flood is still on its way.
  EXPECT_TRUE(WaitUntil([&] {
    sendFrom(markerFd, Msg{.answer = {"flood-drained.local. 120 IN A 169.254.8.2"}});
    return cached("flood-drained.local.", dnsmsg::TypeA).has_value();
  }, std::chrono::seconds(20)));
  ::close(fd);
  ::close(markerFd);

  // The flood's sender holds its share, the other address its one answer.
  EXPECT_EQ(detail::unsolicitedCountForTesting(), MDNSLimits{}.maxPerSender + 1);
  for (int i = 0; i < 64; ++i) {
    auto got = cached(name(last, i), dnsmsg::TypeA);
    ASSERT_TRUE(got) << name(last, i);
    EXPECT_EQ(*got, std::vector<std::string>{text(name(last, i) + " 17 IN A 169.254.8.1")});
    EXPECT_FALSE(GetNameRecord(name(last, i), "A")) << name(last, i);
  }
  // The resolving path's cache check serves them as well.
  Query q{.FQDN = name(last, 5), .QType = dnsmsg::TypeA};
  auto viaResolve = Resolve(foundation::concurrency::Context::Background(), &q);
  ASSERT_FALSE(viaResolve.err) << viaResolve.err.Message();
  ASSERT_TRUE(viaResolve.rr);
  EXPECT_TRUE(viaResolve.rr->ServedFromCache);
  recordDatabase()->FlushCache();
  EXPECT_LE(sizeOf(dataDir), before + 64 * 1024) << "before: " << before;

  // No longer once they expired.
  detail::setClockOffsetForTesting(121s);
  EXPECT_FALSE(cached(name(last, 0), dnsmsg::TypeA));
}

// A solicited answer replaces an unsolicited one and is stored; clearing
// the cache forgets unsolicited answers.
TEST_F(MDNSTest, SolicitedReplacesUnsolicited) {
  detail::handleMDNSMessage(make({.answer = {"both.local. 120 IN A 169.254.5.1"}}), kSender);
  ASSERT_EQ(detail::unsolicitedCountForTesting(), 1u);
  EXPECT_FALSE(GetNameRecord("both.local.", "A"));
  // Asked for: the answer to the question is stored instead.
  auto ctx = foundation::concurrency::Context::Background();
  detail::setAnswerWaitForTesting(10s);
  Query q{.FQDN = "both.local.", .QType = dnsmsg::TypeA};
  auto got = queryMulticastDNS(ctx, q);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(detail::unsolicitedCountForTesting(), 0u);
  EXPECT_TRUE(GetNameRecord("both.local.", "A"));
  EXPECT_EQ(cached("both.local.", dnsmsg::TypeA),
            std::vector<std::string>{text("both.local. 17 IN A 169.254.77.1")});
  EXPECT_EQ(h->peer.ReadLine(), "Q4 both.local. A");

  detail::handleMDNSMessage(make({.answer = {"gone.local. 120 IN A 169.254.5.2"}}), kSender);
  ASSERT_EQ(detail::unsolicitedCountForTesting(), 1u);
  ASSERT_TRUE(clearNameCache(ctx));
  EXPECT_EQ(detail::unsolicitedCountForTesting(), 0u);
  EXPECT_FALSE(cached("gone.local.", dnsmsg::TypeA));
}

// Queries over the veth pair. The responder prints each question it gets
// with the network it came over.
TEST_F(MDNSTest, QueriesGoOverTheirNetworks) {
  auto ctx = foundation::concurrency::Context::Background();
  // Answers come at once; the wait only has to outlast a busy machine.
  detail::setAnswerWaitForTesting(10s);
  Query a{.FQDN = "v4.local.", .QType = dnsmsg::TypeA};
  Query aaaa{.FQDN = "v6.local.", .QType = dnsmsg::TypeAAAA};
  Query ptr{.FQDN = "1.77.254.169.in-addr.arpa.", .QType = dnsmsg::TypePTR};

  auto ra = queryMulticastDNS(ctx, a);
  ASSERT_TRUE(ra) << ra.error().Message();
  EXPECT_EQ((*ra)->RCode, 0);
  ASSERT_EQ((*ra)->Answer.size(), 1u);
  EXPECT_EQ((*ra)->Answer[0].String(), text("v4.local. 17 IN A 169.254.77.1"));
  EXPECT_EQ((*ra)->Resolver->Type, "mdns");

  auto raaaa = queryMulticastDNS(ctx, aaaa);
  ASSERT_TRUE(raaaa) << raaaa.error().Message();
  ASSERT_EQ((*raaaa)->Answer.size(), 1u);
  EXPECT_EQ((*raaaa)->Answer[0].String(), text("v6.local. 17 IN AAAA fe80::77"));

  auto rptr = queryMulticastDNS(ctx, ptr);
  ASSERT_TRUE(rptr) << rptr.error().Message();
  ASSERT_FALSE((*rptr)->Answer.empty());

  // The lines come in the order the questions were asked; an A question
  // over IPv6 (or AAAA over IPv4) would show up among the first four.
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) lines.push_back(h->peer.ReadLine());
  EXPECT_EQ(lines[0], "Q4 v4.local. A");
  EXPECT_EQ(lines[1], "Q6 v6.local. AAAA");
  EXPECT_EQ(std::multiset<std::string>(lines.begin() + 2, lines.end()),
            (std::multiset<std::string>{"Q4 1.77.254.169.in-addr.arpa. PTR",
                                        "Q6 1.77.254.169.in-addr.arpa. PTR"}));

  // An answer without the question is matched by its message id.
  Query bare{.FQDN = "bare.local.", .QType = dnsmsg::TypeA};
  auto rbare = queryMulticastDNS(ctx, bare);
  ASSERT_TRUE(rbare) << rbare.error().Message();
  ASSERT_EQ((*rbare)->Answer.size(), 1u);
  EXPECT_FALSE((*rbare)->ServedFromCache);
  EXPECT_EQ(h->peer.ReadLine(), "Q4 bare.local. A");
}

// An answer that arrives before its query has begun to wait is still its
// answer: the query neither waits out its time nor falls back to the cache.
TEST_F(MDNSTest, AnswerBeforeTheWaitBeginsIsTaken) {
  auto ctx = foundation::concurrency::Context::Background();
  detail::setAnswerWaitForTesting(10s);
  detail::setPauseBeforeWaitForTesting(300ms);
  Query q{.FQDN = "v4.local.", .QType = dnsmsg::TypeA};
  auto start = std::chrono::steady_clock::now();
  auto got = queryMulticastDNS(ctx, q);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ((*got)->Answer.size(), 1u);
  EXPECT_FALSE((*got)->ServedFromCache);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(h->peer.ReadLine(), "Q4 v4.local. A");
}

TEST_F(MDNSTest, LateAnswerServesTheNextQuery) {
  auto ctx = foundation::concurrency::Context::Background();
  Query q{.FQDN = "late.local.", .QType = dnsmsg::TypeA};
  auto first = queryMulticastDNS(ctx, q);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->RCode, dnsmsg::RcodeNameError);
  EXPECT_TRUE((*first)->Answer.empty());
  ASSERT_TRUE(WaitUntil([] { return cached("late.local.", dnsmsg::TypeA).has_value(); }));

  auto second = queryMulticastDNS(ctx, q);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)->RCode, 0);
  ASSERT_EQ((*second)->Answer.size(), 1u);
  EXPECT_EQ((*second)->Answer[0].String(), text("late.local. 17 IN A 169.254.77.1"));
  EXPECT_TRUE((*second)->ServedFromCache);

  // Silence with nothing cached is a name error, not a failure.
  Query silent{.FQDN = "silent.local.", .QType = dnsmsg::TypeA};
  auto none = queryMulticastDNS(ctx, silent);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ((*none)->RCode, dnsmsg::RcodeNameError);

  // A cancelled context ends the wait with its error.
  auto [cctx, cancel] = foundation::concurrency::WithCancel(ctx);
  cancel();
  auto cancelled = queryMulticastDNS(cctx, silent);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), cctx.Err()));
}

// The built-in resolver uses this transport.
TEST_F(MDNSTest, BuiltinResolverHasTheTransport) {
  detail::setAnswerWaitForTesting(10s);
  ASSERT_TRUE(mDNSResolver()->Conn);
  EXPECT_FALSE(mDNSResolver()->Conn->IsFailing());
  Query q{.FQDN = "v4.local.", .QType = dnsmsg::TypeA};
  auto got = mDNSResolver()->Conn->Query(foundation::concurrency::Context::Background(), q);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->RCode, 0);
}

}  // namespace
}  // namespace firewall::resolver
