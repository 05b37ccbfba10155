#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "firewall/netenv/location_testutil_test.hpp"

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

std::vector<Probe> allProbes() {
  std::vector<Probe> p;
  for (uint16_t s = 1; s <= 8; s++) p.push_back(probe((s + 1) / 2, s));
  return p;
}

void submit(const PacketPtr& p) { ASSERT_TRUE(SubmitPacketToICMPListener(p)); }

TEST_F(TracerouteTest, ProbeTable) {
  setGeo("9.9.9.9", testing::geo("EU", "DE", 19281, 51, 9, 50));
  setGeo("8.8.8.8", testing::geo("NA", "", 15169));  // no country

  struct Case {
    const char* name;
    std::function<Error(const Probe&)> onSend;
    std::string wantErr;  // empty: a location of 9.9.9.9
    std::vector<Probe> wantProbes;
  };
  std::vector<Case> cases = {
      {"no reply", nullptr, "did not receive any actionable ICMP reply", allProbes()},
      {"private router skips the second probe",
       [](const Probe& p) {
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
         submit(timeExceeded("8.8.8.8", p.id, p.seq));
         return Error();
       },
       "invalid IP address",
       {probe(1, 1)}},
      {"router lookup fails",
       [](const Probe& p) {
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
           shortData.pop_back();
           submit(icmpPacket("9.9.9.9", icmpMessage(kICMPTimeExceeded, 0, 0, 0, shortData)));
           submit(echoReply("1.1.1.1", p.id + 1, p.seq));
           return Error();
         }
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
    EXPECT_EQ(icmp_.opened, icmp_.closed);
  }
}

TEST_F(TracerouteTest, SetupFailures) {
  auto h = setLocationHooksForTesting({});
  auto restore = h;

  auto failRandom = h;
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

  icmp_.openErr = testing::errnoError("socket", EPERM);
  r = getLocationFromTraceroute(list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to open icmp conn: socket: Operation not permitted");
  EXPECT_TRUE(IsErrno(r.error(), EPERM)) << "the cause is kept";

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
  h.probeWait = std::chrono::milliseconds(2000);
  setLocationHooksForTesting(h);
  std::thread feeder;
  icmp_.onSend = [&](const Probe& p) {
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
  h.probeWait = std::chrono::milliseconds(100);
  h.probeWaitPerTTL = std::chrono::milliseconds(20);
  setLocationHooksForTesting(h);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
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

}  // namespace
}  // namespace firewall::netenv
