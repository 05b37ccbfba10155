/*
 * Runs the plain DNS resolver against UDP servers on loopback and checks the slot queue that
 * limits its parallel queries. The fixture starts an Unbound with a small test zone and sets the
 * process-wide online flag, while helpers build a resolver from a URL and query its transport
 * directly. Some expected answers are compared with what kdig gets from the same server, faults
 * come from a scripted server, and a raw socket server counts how many questions wait at once.
 * Online-status triggers are consumed when checked, so the order of those checks matters.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>

#include <chrono>
#include <string>
#include <vector>

#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/online.hpp"
#include "firewall/resolver/resolver.hpp"
#include "firewall/resolver/testutil_test.hpp"

namespace firewall::resolver {
namespace {

namespace errors = foundation::errors;
namespace concurrency = foundation::concurrency;
using namespace std::chrono_literals;
using testing::FaultServer;
using testing::Unbound;

ResolverPtr plain(uint16_t port, const std::string& params = "") {
  auto r = createResolver("dns://127.0.0.1:" + std::to_string(port) + params, "config");
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r->resolver;
}

// Calls the transport itself through Conn. The default context has no deadline, so such a call
// runs on the transport's own step time-outs.
Result<RRCachePtr> ask(const ResolverPtr& r, const std::string& name, uint16_t type,
                       const Context& ctx = Context::Background()) {
  Query q;
    q.FQDN = name;
    q.QType = type;
  return r->Conn->Query(ctx, q);
}

std::vector<std::string> addresses(const RRCache& a) {
  std::vector<std::string> out;
  for (const auto& ip : a.ExportAllARecords()) out.push_back(ip.String());
  return out;
}

// Takes one pending trigger without blocking, so a true result also clears it and the next check
// sees only what is still pending.
bool investigationTriggered() { return netenv::investigationTrigger().TryReceive().ok(); }

class PlainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GW_REQUIRE_NETNS();
    // The flag is shared by the whole process. While it is set, the tests count as online: network
    // errors trigger an investigation and answers do not. The loop then throws away triggers left
    // by earlier tests.
    netenv::detail::quickCheck.store(true);
    while (investigationTriggered()) {
    }
    // No SOA is among the records, so NXDOMAIN replies from these zones come without an authority
    // section. The blockedif=empty cases rely on that; adding an SOA would turn missing.test. into
    // a normal negative answer.
    ASSERT_TRUE(server_.Start({"\"test.\" static", "\"gone.test.\" always_nxdomain"},
                              {"host.test. 300 IN A 192.0.2.10", "host.test. 300 IN A 192.0.2.11",
                               "host.test. 300 IN AAAA 2001:db8::10",
                               "blocked.test. 300 IN A 0.0.0.0", "blocked6.test. 300 IN AAAA ::",
                               "text.test. 300 IN TXT \"hello world\""}))
        << "unbound did not start";
  }
  void TearDown() override { netenv::detail::quickCheck.store(false); }

  Unbound& Server() { return server_; }

 private:
  Unbound server_;
};

TEST_F(PlainTest, AnswersFromUnbound) {
  auto r = plain(Server().Port());
  auto a = ask(r, "host.test.", dnsmsg::TypeA);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ((*a)->RCode, 0);
  EXPECT_EQ((*a)->Domain, "host.test.");
  EXPECT_EQ((*a)->Question, dnsmsg::TypeA);
  EXPECT_EQ((*a)->Resolver->ID(), r->Info->ID());
  EXPECT_FALSE((*a)->Truncated);
  auto ips = addresses(**a);
  std::sort(ips.begin(), ips.end());
  EXPECT_EQ(ips, (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
  // kdig sees the same.
  std::string k = testing::kdigShort(Server().Port(), "host.test.", "A");
  EXPECT_TRUE(k == "192.0.2.10\n192.0.2.11\n" || k == "192.0.2.11\n192.0.2.10\n") << k;

  auto six = ask(r, "host.test.", dnsmsg::TypeAAAA);
  ASSERT_TRUE(six.has_value());
  EXPECT_EQ(addresses(**six), std::vector<std::string>{"2001:db8::10"});

  // NXDOMAIN is a normal result under the default block detection: the call succeeds and carries
  // RCode 3.
  auto nx = ask(r, "missing.test.", dnsmsg::TypeA);
  ASSERT_TRUE(nx.has_value());
  EXPECT_EQ((*nx)->RCode, 3);
  EXPECT_EQ(testing::kdigStatus(Server().Port(), "missing.test.", "A"), "NXDOMAIN");
}

TEST_F(PlainTest, BlockModes) {
  struct Case {
    std::string params;
    std::string name;
    uint16_t type;
    bool blocked;
  };
  // The server refuses outside.example.: the refused mode blocks it, while the default returns it
  // as an answer. Both NXDOMAIN names come back without any record, which the empty mode needs.
  const Case cases[] = {
      {"", "blocked.test.", dnsmsg::TypeA, true},
      {"", "blocked6.test.", dnsmsg::TypeAAAA, true},
      {"", "host.test.", dnsmsg::TypeA, false},
      {"?blockedif=disabled", "blocked.test.", dnsmsg::TypeA, false},
      {"?blockedif=refused", "outside.example.", dnsmsg::TypeA, true},
      {"", "outside.example.", dnsmsg::TypeA, false},
      {"?blockedif=empty", "gone.test.", dnsmsg::TypeA, true},
      {"?blockedif=empty", "missing.test.", dnsmsg::TypeA, true},
      {"?blockedif=empty", "host.test.", dnsmsg::TypeA, false},
  };
  // Shows with another client that the server really sends these replies, so a failed case below
  // points to the resolver.
  EXPECT_EQ(testing::kdigStatus(Server().Port(), "outside.example.", "A"), "REFUSED");
  EXPECT_EQ(testing::kdigShort(Server().Port(), "blocked.test.", "A"), "0.0.0.0\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params + " " + c.name);
    auto r = plain(Server().Port(), c.params);
    auto a = ask(r, c.name, c.type);
    if (c.blocked) {
      ASSERT_FALSE(a.has_value());
      EXPECT_TRUE(errors::Is(a.error(), ErrBlocked()));
      auto* b = errors::As<BlockedUpstreamError>(a.error());
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->ResolverName, r->Info->DescriptiveName());
      EXPECT_EQ(a.error().Message(), "query was blocked by upstream DNS resolver " + r->String());
    } else {
      ASSERT_TRUE(a.has_value()) << a.error().Message();
    }
  }
}

TEST_F(PlainTest, TimeoutsByDeadline) {
  FaultServer f;
  ASSERT_TRUE(f.Start());
  auto r = plain(f.Port());

  // A deadline already passed fails at once.
  auto [past, cancelPast] = concurrency::WithDeadline(Context::Background(),
                                                      concurrency::Clock::now() - 1s);
  auto start = std::chrono::steady_clock::now();
  auto a = ask(r, "silent.test.", dnsmsg::TypeA, past);
  cancelPast();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(isTimeoutError(a.error()));
  // Query checks the deadline before it waits for a slot or opens a socket, so no time-out is sat
  // through here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

  // The time left bounds the exchange.
  start = std::chrono::steady_clock::now();
  auto [soon, cancelSoon] = concurrency::WithTimeout(Context::Background(), 300ms);
  a = ask(r, "silent.test.", dnsmsg::TypeA, soon);
  cancelSoon();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(isTimeoutError(a.error())) << a.error().Message();
  // The transport rounds its poll time up, so it does not give up early; the upper bound leaves
  // room for a slow machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);

  // Ten seconds left: at most three.
  auto [later, cancelLater] = concurrency::WithTimeout(Context::Background(), 10s);
  start = std::chrono::steady_clock::now();
  a = ask(r, "silent.test.", dnsmsg::TypeA, later);
  cancelLater();
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(a.has_value());
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4s);
  // A time-out is no reason to investigate the online status.
  EXPECT_FALSE(investigationTriggered());
}

TEST_F(PlainTest, ClosedPortTriggersInvestigation) {
  // Nobody listens on this port, so the kernel answers with an ICMP error, which the connected
  // socket reports as a refused connection.
  auto r = plain(testing::freePort());
  auto a = ask(r, "host.test.", dnsmsg::TypeA);
  ASSERT_FALSE(a.has_value());
  EXPECT_FALSE(isTimeoutError(a.error()));
  EXPECT_NE(a.error().Message().find("onnection refused"), std::string::npos) << a.error().Message();
  // This also clears the trigger; left pending, it could satisfy the next check without the
  // offline answer having done anything.
  EXPECT_TRUE(investigationTriggered());

  // Offline: an answer triggers it, a blocked answer does not.
  netenv::detail::quickCheck.store(false);
  auto good = plain(Server().Port());
  ASSERT_TRUE(ask(good, "host.test.", dnsmsg::TypeA).has_value());
  EXPECT_TRUE(investigationTriggered());
  // Query returns the block error before it reaches the check that triggers for an answer while
  // offline.
  ASSERT_FALSE(ask(good, "blocked.test.", dnsmsg::TypeA).has_value());
  EXPECT_FALSE(investigationTriggered());
  // A refused port while offline does not either.
  ASSERT_FALSE(ask(r, "host.test.", dnsmsg::TypeA).has_value());
  EXPECT_FALSE(investigationTriggered());
}

TEST_F(PlainTest, FaultTable) {
  FaultServer f;
  ASSERT_TRUE(f.Start());
  // Block detection is off, so the rows test only which reply is accepted and how it is passed on.
  auto r = plain(f.Port(), "?blockedif=disabled");
  struct Case {
    std::string name;
    std::string err;  // "timeout" or ""
    int rcode;
    std::vector<std::string> ips;
    bool truncated;
  };
  const Case cases[] = {
      {"ok.test.", "", 0, {"192.0.2.1"}, false},
      {"trunc.test.", "", 0, {"192.0.2.2"}, true},
      {"wrongid.test.", "", 0, {"192.0.2.3"}, false},
      {"wrongq.test.", "", 0, {"192.0.2.4"}, false},
      {"garbage.test.", "", 0, {"192.0.2.5"}, false},
      {"servfail.test.", "", 2, {}, false},
      {"onlywrong.test.", "timeout", 0, {}, false},
      {"silent.test.", "timeout", 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = concurrency::WithTimeout(Context::Background(), 500ms);
    auto a = ask(r, c.name, dnsmsg::TypeA, ctx);
    cancel();
    if (c.err == "timeout") {
      ASSERT_FALSE(a.has_value());
      EXPECT_TRUE(isTimeoutError(a.error()));
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ((*a)->RCode, c.rcode);
    EXPECT_EQ(addresses(**a), c.ips);
    EXPECT_EQ((*a)->Truncated, c.truncated);
    // A cut reply is never kept as a complete answer.
    EXPECT_EQ((*a)->Cacheable(), !c.truncated && c.rcode != 2);
  }
  // kdig agrees on the scripted answers.
  EXPECT_EQ(testing::kdigShort(f.Port(), "ok.test.", "A"), "192.0.2.1\n");
  EXPECT_EQ(testing::kdigStatus(f.Port(), "servfail.test.", "A"), "SERVFAIL");
}

TEST_F(PlainTest, ManyQueriesAtOnce) {
  auto r = plain(Server().Port());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto a = ask(r, "host.test.", dnsmsg::TypeA);
        // Counts only replies with both A records of host.test., so 8 threads with 20 queries each
        // must reach 160.
        if (a.has_value() && (*a)->Answer.size() == 2) ok.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 160);
}

// A server that reads questions one by one and answers late: one resolver
// never has more than kMaxInFlight of its questions waiting at once (more
// would overflow such a server's buffer), and the rest still get answered.
TEST(PlainInFlight, OneServerNeverHasMoreThanTheCapWaiting) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Asks for 4194304 bytes, so that bursts of questions are less likely to be dropped by the
  // test's own socket.
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

  // With 72 callers more than the cap some must wait for a slot, and a missing limit would show as
  // more than kMaxInFlight held questions.
  constexpr int kCallers = PlainResolver::kMaxInFlight + 72;
  std::atomic<bool> stop{false};
  // Written by the server thread alone and read after its join, so it needs no atomic.
  size_t most = 0;
  // Holds what arrives until the cap is passed or nothing came for 100 ms,
  // then answers it all (the question, turned into an empty answer).
  std::thread server([&] {
    struct Held {
      std::vector<uint8_t> msg;
      sockaddr_in from;
    };
    std::vector<Held> held;
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      const bool got = ::poll(&p, 1, 100) == 1;
      if (got) {
        Held h{std::vector<uint8_t>(512), {}};
        socklen_t fl = sizeof h.from;
        ssize_t n = ::recvfrom(fd, h.msg.data(), h.msg.size(), 0,
                               reinterpret_cast<sockaddr*>(&h.from), &fl);
        if (n < 12) continue;
        h.msg.resize(static_cast<size_t>(n));
        // The rest is echoed unchanged, so ID and question pass matchesQuery, and a reply without
        // records still counts as an answer.
        h.msg[2] |= 0x80;  // a response
        held.push_back(std::move(h));
        most = std::max(most, held.size());
      }
      // A quiet 100 ms means that the callers with slots are waiting for answers, so the batch is
      // complete. Passing the cap answers at once, so a broken limit fails the last check instead
      // of holding questions ever longer.
      if ((!got || held.size() > static_cast<size_t>(PlainResolver::kMaxInFlight)) && !held.empty()) {
        for (const auto& h : held) {
          (void)::sendto(fd, h.msg.data(), h.msg.size(), 0,
                         reinterpret_cast<const sockaddr*>(&h.from), sizeof h.from);
        }
        held.clear();
      }
    }
  });

  auto r = createResolver("dns://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "config");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  // All callers ask at once: one started late must not keep the server
  // holding the first ones' questions past their time-out.
  std::latch ready(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      ready.arrive_and_wait();
      Query q;
      q.FQDN = "n" + std::to_string(i) + ".test.";
      q.QType = dnsmsg::TypeA;
      if (r->resolver->Conn->Query(Context::Background(), q).has_value()) ++answered;
    });
  }
  // The callers must finish first, since they need the server to keep answering. The server then
  // sees stop after at most one 100 ms poll, and the socket may be closed only after its join.
  for (auto& t : callers) t.join();
  stop = true;
  server.join();
  ::close(fd);
  EXPECT_EQ(answered.load(), kCallers);
  EXPECT_LE(most, static_cast<size_t>(PlainResolver::kMaxInFlight));
}

// Slots go to waiters in the order they came, a waiter that gives up
// takes none with it, and however acquisitions, releases and time-outs
// interleave, the count comes out whole.
TEST(FairSlotsTest, FirstComeFirstServedAndNothingLost) {
  using std::chrono::steady_clock;
  const auto soon = [] { return steady_clock::now() + std::chrono::milliseconds(20); };
  const auto later = [] { return steady_clock::now() + std::chrono::seconds(10); };
  // Free slots right now, taken and given back.
  const auto freeNow = [](FairSlots& s) {
    // A deadline of now takes a slot only if one is free, and the first failure ends the count.
    // The number holds only while no other thread uses the object.
    int n = 0;
    while (s.AcquireUntil(steady_clock::now())) ++n;
    for (int i = 0; i < n; ++i) s.Release();
    return n;
  };

  FairSlots one(1);
  ASSERT_TRUE(one.AcquireUntil(later()));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(one.AcquireUntil(later()));
      {
        std::lock_guard l(mu);
        order.push_back(i);
      }
      one.Release();
    });
    // The next one comes only once this one waits.
    while (one.Waiting() != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  // Joins the queue behind the five, runs out after 20 ms and takes itself off, which leaves their
  // order as it was.
  EXPECT_FALSE(one.AcquireUntil(soon())) << "a newcomer passed the waiters";
  // Starts a chain: waiter 0 gets the slot, records itself and passes it to waiter 1, and so on to
  // 4, whose release leaves it free.
  one.Release();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(freeNow(one), 1);

  // Time-outs: with none free a waiter gives up by its deadline and leaves
  // the queue; the slots stay as many as there were.
  FairSlots two(2);
  ASSERT_TRUE(two.AcquireUntil(later()));
  ASSERT_TRUE(two.AcquireUntil(later()));
  const auto t0 = steady_clock::now();
  EXPECT_FALSE(two.AcquireUntil(soon()));
  EXPECT_GE(steady_clock::now() - t0, std::chrono::milliseconds(20));
  EXPECT_EQ(two.Waiting(), 0u);
  two.Release();
  two.Release();
  EXPECT_EQ(freeNow(two), 2);

  // Many callers with deadlines that run out while slots are handed over.
  FairSlots four(4);
  std::vector<std::thread> callers;
  std::atomic<int> inside{0}, most{0};
  for (int c = 0; c < 32; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < 300; ++i) {
        // Deadlines lie 0 to 49 microseconds ahead, for instance c = 3 and i = 40 give 61 % 50 =
        // 11, so that waits can end just as a slot is being handed over.
        const auto d = steady_clock::now() + std::chrono::microseconds((c * 7 + i) % 50);
        if (!four.AcquireUntil(d)) continue;
        int n = ++inside;
        int m = most.load();
        // Raises most to n. A failed exchange reloads m, and the loop stops once another thread
        // has stored a value at least as large.
        while (n > m && !most.compare_exchange_weak(m, n)) {
        }
        // Counted out before the slot is given back, or the next holder could push inside to 5
        // while only 4 slots are held.
        --inside;
        four.Release();
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_LE(most.load(), 4);
  EXPECT_EQ(four.Waiting(), 0u);
  EXPECT_EQ(freeNow(four), 4);
}

}  // namespace
}  // namespace firewall::resolver
