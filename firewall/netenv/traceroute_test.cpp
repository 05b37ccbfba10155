/*
 * Runs the location traceroute against a fake ICMP socket and made-up geo data, and checks the
 * result, the error text, the probes sent and the release of socket and listener. For a probe the
 * fake calls onSend: packets submitted there reach the traceroute through the ICMP listener, and
 * the error returned there becomes the send error. The sharing tests hold the first probe on a
 * signal, so callers can gather or be cancelled at a known point. Hooks, listener and running
 * traceroute are process-wide, so a traceroute has to end before the next test changes them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "firewall/netenv/location_internal.hpp"
#include "firewall/netenv/location_testutil_test.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/utils/eventually_test.hpp"

namespace firewall::netenv {
namespace {

using testing::echoReply;
using testing::icmpMessage;
using testing::icmpPacket;
using testing::Probe;
using testing::quotedEcho;
using testing::timeExceeded;
using testing::unreachable;

class TracerouteTest : public testing::LocationTest {};

constexpr uint16_t kID = testing::LocationTest::kID;

Probe probe(int ttl, uint16_t seq) { return Probe{ttl, kID, seq, "1.1.1.1"}; }

// The probes of a traceroute that nothing answers: two per TTL, with the sequence number running
// on across TTLs. (s + 1) / 2 gives TTL 1 for 1 and 2, TTL 2 for 3 and 4, up to TTL 4 for 7 and 8.
std::vector<Probe> allProbes() {
  std::vector<Probe> p;
  for (uint16_t s = 1; s <= 8; s++) p.push_back(probe((s + 1) / 2, s));
  return p;
}

// For use inside onSend only: the traceroute opens its listener before it sends, so a packet
// submitted during a send must find a taker. A failed ASSERT leaves just this helper, not the
// test.
void submit(const PacketPtr& p) { ASSERT_TRUE(SubmitPacketToICMPListener(p)); }

TEST_F(TracerouteTest, ProbeTable) {
  setGeo("9.9.9.9", testing::geo("EU", "DE", 19281, 51, 9, 50));
  setGeo("8.8.8.8", testing::geo("NA", "", 15169));  // no country

  struct Case {
    const char* name;
    // Runs on the traceroute's thread while it sends. The probe's deadline is taken after the send
    // returns, so what is submitted here is already queued when the wait begins.
    std::function<Error(const Probe&)> onSend;
    std::string wantErr;  // empty: a location of 9.9.9.9
    std::vector<Probe> wantProbes;
  };
  std::vector<Case> cases = {
      {"no reply", nullptr, "did not receive any actionable ICMP reply", allProbes()},
      {"private router skips the second probe",
       [](const Probe& p) {
         // A private sender ends TTL 1 after one probe, so the sequence number 2 goes out with TTL
         // 2 and not as the second probe of TTL 1.
         submit(timeExceeded(p.ttl == 1 ? "192.168.1.1" : "9.9.9.9", p.id, p.seq));
         return Error();
       },
       "",
       {probe(1, 1), probe(2, 2)}},
      {"public router at once",
       [](const Probe& p) {
         submit(timeExceeded("9.9.9.9", p.id, p.seq));
         return Error();
       },
       "",
       {probe(1, 1)}},
      {"echo reply",
       [](const Probe& p) {
         submit(echoReply("1.1.1.1", p.id, p.seq));
         return Error();
       },
       "received final echo reply without time exceeded messages",
       {probe(1, 1)}},
      {"unreachable",
       [](const Probe& p) {
         submit(unreachable("10.0.0.1", p.id, p.seq));
         return Error();
       },
       "destination unreachable",
       {probe(1, 1)}},
      {"ENOBUFS goes on with the next probe",
       [](const Probe& p) {
         // The sequence number was raised before the send failed, so the retry is number 2, still
         // at TTL 1, and goes out without a wait.
         if (p.seq == 1) return testing::errnoError("sendto", ENOBUFS);
         submit(timeExceeded("9.9.9.9", p.id, p.seq));
         return Error();
       },
       "",
       {probe(1, 1), probe(1, 2)}},
      {"every probe ENOBUFS", [](const Probe&) { return testing::errnoError("sendto", ENOBUFS); },
       "did not receive any actionable ICMP reply", allProbes()},
      {"other send error",
       [](const Probe&) { return testing::errnoError("sendto", EPERM); },
       "failed to send icmp packet: sendto: Operation not permitted",
       {probe(1, 1)}},
      {"router without a country",
       [](const Probe& p) {
         // The geo data knows this address but has no country for it, which is not enough for a
         // location; the traceroute stops here and does not go on to a farther router.
         submit(timeExceeded("8.8.8.8", p.id, p.seq));
         return Error();
       },
       "invalid IP address",
       {probe(1, 1)}},
      {"router lookup fails",
       [](const Probe& p) {
         // No geo data was set for this address, so the lookup itself fails; the caller sees the
         // same error as for a missing country.
         submit(timeExceeded("5.6.7.8", p.id, p.seq));
         return Error();
       },
       "invalid IP address",
       {probe(1, 1)}},
      {"foreign and stale packets are ignored",
       [](const Probe& p) {
         if (p.ttl == 1) {
           submit(timeExceeded("9.9.9.9", p.id + 1, p.seq));  // another traceroute
           submit(icmpPacket("9.9.9.9",
                             icmpMessage(kICMPTimeExceeded, 0, 0, 0, quotedEcho(p.id, p.seq)),
                             false));                    // outgoing
           submit(icmpPacket("9.9.9.9", std::nullopt));  // no ICMPv4 layer
           auto shortData = quotedEcho(p.id, p.seq);
           // One byte less than the quoted echo request needs, so the ID and sequence number are
           // not taken from it and the packet is passed over.
           shortData.pop_back();
           submit(icmpPacket("9.9.9.9", icmpMessage(kICMPTimeExceeded, 0, 0, 0, shortData)));
           submit(echoReply("1.1.1.1", p.id + 1, p.seq));
           return Error();
         }
         // The first sequence number of TTL 2 is 3, so replies to 1 and 2 are skipped although
         // their ID matches, and the reply to 3 is taken.
         submit(timeExceeded("9.9.9.9", p.id, 1));  // answers TTL 1: too old now
         submit(echoReply("1.1.1.1", p.id, 2));     // likewise
         submit(timeExceeded("9.9.9.9", p.id, p.seq));
         return Error();
       },
       "",
       {probe(1, 1), probe(1, 2), probe(2, 3)}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // One fixture serves the whole table, so the probes of the case before must go first. No
      // traceroute runs at this point, which is also why onSend can be replaced below.
      std::lock_guard l(icmp_.mu);
      icmp_.probes.clear();
    }
    icmp_.onSend = c.onSend;
    DeviceLocations list;
    auto r = getLocationFromTraceroute(list);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->IP.String(), "9.9.9.9");
      EXPECT_EQ((*r)->Source, "traceroute");
      EXPECT_EQ((*r)->SourceAccuracy, 3);
      EXPECT_EQ((*r)->IPVersion, packet::IPVersion::IPv4);
      EXPECT_EQ(String(*r), "9.9.9.9 (AS19281 in DE)");
      // The traceroute fills a list of its own; the caller's list gets the entry only afterwards,
      // and on an error it stays as it was.
      ASSERT_EQ(list.All.size(), 1u);
      EXPECT_EQ(list.All[0], *r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.wantErr);
      EXPECT_TRUE(list.All.empty());
    }
    EXPECT_EQ(icmp_.Probes(), c.wantProbes);
    // The listener and the socket are released on every way out.
    EXPECT_TRUE(ICMPListenerTarget().Empty());
    std::lock_guard l(icmp_.mu);
    // Compared with each other and not with a number, as the counts add up over the cases. No
    // waiting is needed: the traceroute's function has returned, and its socket and listener are
    // gone, before the callers are woken.
    EXPECT_EQ(icmp_.opened, icmp_.closed);
  }
}

TEST_F(TracerouteTest, SetupFailures) {
  // Setting hooks hands back the ones in force, here the fixture's. They serve as the base for the
  // changed set, so that the fake socket stays in place.
  auto h = setLocationHooksForTesting({});
  auto restore = h;

  auto failRandom = h;
  // The ID is drawn after the socket was opened, so this failure also has to close a socket.
  failRandom.randomNumber = [](uint64_t) -> Result<uint64_t> {
    return foundation::errors::Unexpected(foundation::errors::New("rng: not ready"));
  };
  setLocationHooksForTesting(failRandom);
  DeviceLocations list;
  auto r = getLocationFromTraceroute(list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to generate icmp msg ID: rng: not ready");

  setLocationHooksForTesting(restore);
  icmp_.ttlErr = testing::errnoError("setsockopt", EINVAL);
  r = getLocationFromTraceroute(list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to set icmp packet TTL: setsockopt: Invalid argument");
  icmp_.ttlErr = Error();

  // The listener is already registered when opening the socket fails, so this way out has to
  // release it too.
  icmp_.openErr = testing::errnoError("socket", EPERM);
  r = getLocationFromTraceroute(list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to open icmp conn: socket: Operation not permitted");
  EXPECT_TRUE(IsErrno(r.error(), EPERM)) << "the cause is kept";

  // All three failures come before the first send: opening the socket, drawing the ID and setting
  // the TTL precede it.
  EXPECT_TRUE(icmp_.Probes().empty());
  EXPECT_TRUE(ICMPListenerTarget().Empty());
  std::lock_guard l(icmp_.mu);
  EXPECT_EQ(icmp_.opened, icmp_.closed);
}

TEST_F(TracerouteTest, RepliesArrivingWhileWaiting) {
  // Replies come from another thread while the probe waits, as from the
  // interception layer; the time-exceeded arrives after some noise.
  setGeo("9.9.9.9", testing::geo("EU", "DE", 19281));
  auto h = setLocationHooksForTesting({});
  // Long enough for the feeder to finish within the first probe. A second probe would assign to
  // feeder while it still holds a joinable thread, which terminates the process.
  h.probeWait = std::chrono::milliseconds(2000);
  setLocationHooksForTesting(h);
  std::thread feeder;
  icmp_.onSend = [&](const Probe& p) {
    // The probe is copied, since the feeder can outlive the call that the reference belongs to.
    feeder = std::thread([p] {
      for (int i = 0; i < 50; i++) (void)SubmitPacketToICMPListener(echoReply("1.1.1.1", 1, 1));
      (void)SubmitPacketToICMPListener(timeExceeded("9.9.9.9", p.id, p.seq));
    });
    return Error();
  };
  DeviceLocations list;
  auto r = getLocationFromTraceroute(list);
  feeder.join();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->IP.String(), "9.9.9.9");
}

TEST_F(TracerouteTest, StrayPacketsDoNotExtendTheWait) {
  // The real waits (1.2 s in all without replies) and a packet every 50 ms
  // that is no answer to a probe: one of another traceroute, one without an
  // ICMP layer.
  auto h = setLocationHooksForTesting({});
  // Two probes per TTL wait 100 ms plus 20 ms per TTL: 2 * (120 + 140 + 160 + 180) = 1200 ms.
  h.probeWait = std::chrono::milliseconds(100);
  h.probeWaitPerTTL = std::chrono::milliseconds(20);
  setLocationHooksForTesting(h);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    // Bounds a failing run: if each packet restarted the wait, the 50 ms gaps would never let 120
    // ms pass, and the test would end after this time with a failure instead of hanging.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; !done.load() && std::chrono::steady_clock::now() < giveUp; i++) {
      (void)SubmitPacketToICMPListener(i % 2 ? echoReply("1.1.1.1", kID + 1, 1)
                                             : icmpPacket("9.9.9.9", std::nullopt));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  DeviceLocations list;
  const auto start = std::chrono::steady_clock::now();
  auto r = getLocationFromTraceroute(list);
  const auto took = std::chrono::steady_clock::now() - start;
  done.store(true);
  feeder.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "did not receive any actionable ICMP reply");
  EXPECT_EQ(icmp_.Probes(), allProbes());
  EXPECT_LT(took, std::chrono::seconds(2));
}

// The first probe of the running traceroute waits for release.
class SharedTracerouteTest : public TracerouteTest {
 protected:
  // The wait happens inside the send, before the probe's deadline is taken, so holding a probe
  // costs none of its waiting time. The probe is already recorded by then, which lets the tests
  // see that it is out.
  void SetUp() override {
    TracerouteTest::SetUp();
    setGeo("9.9.9.9", testing::geo("EU", "DE", 19281));
    icmp_.onSend = [this](const Probe& p) {
      release_.Wait();
      submit(timeExceeded("9.9.9.9", p.id, p.seq));
      return Error();
    };
  }
  void TearDown() override {
    // Frees a traceroute still held when a test ended early, before the fixture below it is taken
    // down. In a test that ran through, this is a second Close.
    release_.Close();
    TracerouteTest::TearDown();
  }
  // Stays closed once closed: later probes and later traceroutes of the same test pass without
  // stopping.
  foundation::concurrency::Signal release_;
};

TEST_F(SharedTracerouteTest, CallersWhileOneRunsShareIt) {
  constexpr int kCallers = 20;
  // Sized before the threads start: each caller writes only its own slot, and nothing moves the
  // elements meanwhile.
  std::vector<DeviceLocations> lists(kCallers);
  std::vector<std::optional<Result<DeviceLocationPtr>>> results(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; i++) {
    callers.emplace_back([&, i] { results[i] = getLocationFromTraceroute(lists[i]); });
  }
  // One runs (its first probe is out), and all callers wait for it.
  ASSERT_TRUE(foundation::utils::testing::eventually([&] {
    // The count includes the caller that started the traceroute, since it waits like the others.
    // Releasing earlier could let a late caller find no traceroute running and start a second one.
    return icmp_.Probes().size() == 1 && tracerouteWaitersForTesting() == kCallers;
  }));
  release_.Close();
  for (auto& t : callers) t.join();

  for (int i = 0; i < kCallers; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]->has_value()) << results[i]->error().Message();
    EXPECT_EQ(**results[i], **results[0]) << "the same entry";
    ASSERT_EQ(lists[i].All.size(), 1u);
    EXPECT_EQ(lists[i].All[0], **results[0]);
  }
  EXPECT_EQ(String(**results[0]), "9.9.9.9 (AS19281 in DE)");
  EXPECT_EQ(icmp_.Probes().size(), 1u) << "one traceroute";
  std::lock_guard l(icmp_.mu);
  EXPECT_EQ(icmp_.opened, 1) << "one socket";
  EXPECT_EQ(icmp_.closed, 1);
}

TEST_F(SharedTracerouteTest, AWaitingCallerEndsWithItsContext) {
  DeviceLocations leaderList;
  std::optional<Result<DeviceLocationPtr>> leader;
  std::thread first([&] { leader = getLocationFromTraceroute(leaderList); });
  ASSERT_TRUE(foundation::utils::testing::eventually([] { return tracerouteWaitersForTesting() == 1; }));
  ASSERT_TRUE(foundation::utils::testing::eventually([&] { return icmp_.Probes().size() == 1; }));

  auto [ctx, cancel] = foundation::concurrency::WithCancel(foundation::concurrency::Context::Background());
  DeviceLocations list;
  std::optional<Result<DeviceLocationPtr>> waited;
  // The init capture is needed because C++17 does not let a lambda capture a structured binding by
  // name.
  std::thread second([&, ctx = ctx] {
    GeoLookup geo;
    waited = traceroute(list, ctx, geo);
  });
  ASSERT_TRUE(foundation::utils::testing::eventually([] { return tracerouteWaitersForTesting() == 2; }));
  cancel();
  second.join();
  ASSERT_FALSE(waited->has_value());
  EXPECT_EQ(waited->error().Message(), ctx.Err().Message());
  EXPECT_TRUE(list.All.empty());
  // A caller leaves the count before it returns, so after the join only the first one is left.
  EXPECT_EQ(tracerouteWaitersForTesting(), 1u);

  // The running one goes on to its end, and the next caller runs anew.
  release_.Close();
  first.join();
  ASSERT_TRUE(leader->has_value()) << leader->error().Message();
  DeviceLocations again;
  ASSERT_TRUE(getLocationFromTraceroute(again).has_value());
  // One probe for each of the two traceroutes. The finished one is cleared before its callers
  // wake, so the new caller cannot pick up the old result.
  EXPECT_EQ(icmp_.Probes().size(), 2u);
}

// The caller that started the traceroute waits no longer than its context
// either: callers with short deadlines all end with them, the first among
// them, while the traceroute runs on and serves the caller that still waits.
TEST_F(SharedTracerouteTest, TheFirstCallerEndsWithItsContextToo) {
  constexpr int kShort = 10;
  std::vector<std::optional<Result<DeviceLocationPtr>>> results(kShort);
  std::vector<DeviceLocations> lists(kShort);
  std::vector<std::thread> callers;
  std::vector<foundation::concurrency::CancelFunc> cancels;
  std::vector<foundation::concurrency::Context> ctxs;
  for (int i = 0; i < kShort; i++) {
    auto [ctx, cancel] =
        foundation::concurrency::WithCancel(foundation::concurrency::Context::Background());
    // Filled completely before a thread starts, because the callers read their element by
    // reference and a growing vector would move it.
    ctxs.push_back(ctx);
    cancels.push_back(cancel);
  }
  // The first starts it; the others join once its probe is out.
  callers.emplace_back([&] {
    // Lives only as long as this caller, which returns before the traceroute ends; the traceroute
    // works on a copy of it.
    GeoLookup geo;
    results[0] = traceroute(lists[0], ctxs[0], geo);
  });
  ASSERT_TRUE(foundation::utils::testing::eventually([&] { return icmp_.Probes().size() == 1; }));
  for (int i = 1; i < kShort; i++) {
    callers.emplace_back([&, i] {
      GeoLookup geo;
      results[i] = traceroute(lists[i], ctxs[i], geo);
    });
  }
  DeviceLocations patientList;
  std::optional<Result<DeviceLocationPtr>> patient;
  std::thread patientCaller([&] { patient = getLocationFromTraceroute(patientList); });
  ASSERT_TRUE(foundation::utils::testing::eventually(
      [] { return tracerouteWaitersForTesting() == kShort + 1; }));

  // Their contexts end while the probe still waits for its answer.
  for (auto& c : cancels) c();
  for (auto& t : callers) t.join();
  for (int i = 0; i < kShort; i++) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(results[i]->has_value());
    EXPECT_EQ(results[i]->error().Message(), ctxs[i].Err().Message());
    EXPECT_TRUE(lists[i].All.empty());
  }
  EXPECT_TRUE(tracerouteRunningForTesting()) << "the traceroute runs on";
  EXPECT_EQ(tracerouteWaitersForTesting(), 1u);

  release_.Close();
  patientCaller.join();
  ASSERT_TRUE(patient->has_value()) << patient->error().Message();
  EXPECT_EQ((**patient)->IP.String(), "9.9.9.9");
  ASSERT_EQ(patientList.All.size(), 1u);
  EXPECT_EQ(icmp_.Probes().size(), 1u) << "one traceroute";
  // Holds without waiting, as the running traceroute is cleared before the waiting callers are
  // woken.
  EXPECT_FALSE(tracerouteRunningForTesting());
  std::lock_guard l(icmp_.mu);
  EXPECT_EQ(icmp_.opened, 1);
  EXPECT_EQ(icmp_.closed, 1);
}

// When no thread can be started for it, the traceroute's callers get the
// error, and the next caller tries again.
TEST_F(TracerouteTest, NoThreadForTheTraceroute) {
  setGeo("9.9.9.9", testing::geo("EU", "DE", 19281));
  icmp_.onSend = [](const Probe& p) {
    submit(timeExceeded("9.9.9.9", p.id, p.seq));
    return Error();
  };
  foundation::concurrency::SetFailThreadCreationForTesting(true);
  DeviceLocations list;
  auto r = getLocationFromTraceroute(list);
  // Switched back before the first ASSERT, which on failure would return and leave thread creation
  // failing for the tests that follow.
  foundation::concurrency::SetFailThreadCreationForTesting(false);
  ASSERT_FALSE(r.has_value());
  // rfind from position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own text open.
  EXPECT_EQ(r.error().Message().rfind("cannot start traceroute: failed to start thread: ", 0), 0u)
      << r.error().Message();
  EXPECT_TRUE(list.All.empty());
  // A failed start ends the shared attempt the same way as a finished traceroute; left in place,
  // it would be joined by the next caller, who would get the old error.
  EXPECT_FALSE(tracerouteRunningForTesting());
  EXPECT_TRUE(icmp_.Probes().empty());

  auto again = getLocationFromTraceroute(list);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ((*again)->IP.String(), "9.9.9.9");
}

}  // namespace
}  // namespace firewall::netenv
