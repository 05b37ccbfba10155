/*
 * Tests the ICMP message code, the errno lookup and the listener's life cycle. Messages are built
 * with the test helpers and run through parseICMPv4 and decodeICMPReply, while the listener tests
 * submit packets and look at the queue. Listener state is shared by the whole process, so each
 * test must end its listeners, or the next ListenToICMP would block.
 */
#include "firewall/netenv/icmp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "firewall/netenv/icmp_testutil_test.hpp"

namespace firewall::netenv {
namespace {

using testing::icmpMessage;
using testing::ip;
using testing::quotedEcho;

TEST(ICMPTest, EchoRequestIsWellFormed) {
  auto m = buildEchoRequest(0xbeef, 0x0102);
  ASSERT_EQ(m.size(), 8u);
  EXPECT_EQ(m[0], kICMPEchoRequest);
  EXPECT_EQ(m[1], 0);
  EXPECT_EQ(icmpChecksum(m), 0) << "a message with its checksum sums to zero";
  auto l = parseICMPv4(m);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->ID, 0xbeef);
  EXPECT_EQ(l->Seq, 0x0102);
  EXPECT_TRUE(l->Payload.empty());
  // RFC 1071's example, odd length padded with a zero byte.
  const uint8_t odd[] = {0x00, 0x01, 0xf2};
  // The operand of ~ is widened to int, so the cast is needed to cut the result back to 16 bits,
  // 0x0dfe.
  EXPECT_EQ(icmpChecksum(odd), static_cast<uint16_t>(~0xf201));
  EXPECT_FALSE(parseICMPv4(std::span<const uint8_t>(m.data(), 7))) << "shorter than the header";
}

TEST(ICMPTest, DecodeReplyTable) {
  // Puts the given bytes behind an 8-byte ICMP header whose own id and seq are 0, so a 7 and 3 in
  // the result can only come from the quoted echo.
  auto withData = [](uint8_t type, std::vector<uint8_t> data) {
    return *parseICMPv4(icmpMessage(type, 0, 0, 0, data));
  };
  auto good = quotedEcho(7, 3);
  // Changes one byte in a copy, so each case departs from the valid quote in a single place.
  auto mutate = [&](size_t i, uint8_t v) {
    auto d = good;
    d[i] = v;
    return d;
  };
  auto quotedReply = good;
  // Offset 20 is the first byte after the IPv4 header, the quoted ICMP type.
  quotedReply[20] = kICMPEchoReply;
  auto longer = good;
  longer.push_back(0);

  struct Case {
    const char* name;
    packet::ICMPv4Layer layer;
    std::optional<ICMPReply> want;
  };
  // The rejected quotes differ in length, in byte 0 (0x46 means a 24-byte header, 0x65 version 6),
  // in the protocol at byte 9 or in the quoted type at byte 20. The redirect case carries a valid
  // quote and fails on its outer type alone.
  std::vector<Case> cases = {
      {"time exceeded", withData(kICMPTimeExceeded, good), ICMPReply{kICMPTimeExceeded, 7, 3}},
      {"unreachable", withData(kICMPDestinationUnreachable, good),
       ICMPReply{kICMPDestinationUnreachable, 7, 3}},
      {"echo reply", *parseICMPv4(icmpMessage(kICMPEchoReply, 0, 9, 4, {})),
       ICMPReply{kICMPEchoReply, 9, 4}},
      {"quoted echo reply", withData(kICMPTimeExceeded, quotedReply),
       ICMPReply{kICMPTimeExceeded, 7, 3}},
      {"no data", withData(kICMPTimeExceeded, {}), std::nullopt},
      {"27 bytes", withData(kICMPTimeExceeded, std::vector<uint8_t>(good.begin(), good.end() - 1)),
       std::nullopt},
      {"29 bytes", withData(kICMPTimeExceeded, longer), std::nullopt},
      {"header with options", withData(kICMPTimeExceeded, mutate(0, 0x46)), std::nullopt},
      {"IPv6 version", withData(kICMPTimeExceeded, mutate(0, 0x65)), std::nullopt},
      {"quoted UDP", withData(kICMPTimeExceeded, mutate(9, 17)), std::nullopt},
      {"quoted not an echo", withData(kICMPTimeExceeded, mutate(20, kICMPTimeExceeded)),
       std::nullopt},
      {"echo request", *parseICMPv4(icmpMessage(kICMPEchoRequest, 0, 1, 1, {})), std::nullopt},
      {"redirect", withData(5, good), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeICMPReply(c.layer);
    // Must be an ASSERT: the comparisons below dereference want whenever got has a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->type, c.want->type);
    EXPECT_EQ(got->id, c.want->id);
    EXPECT_EQ(got->seq, c.want->seq);
  }
}

TEST(ICMPTest, SyscallErrorsKeepTheirErrno) {
  // Wrapping puts the system call error below the top level, so IsErrno has to look through the
  // causes.
  Error e = foundation::errors::Wrap(testing::errnoError("sendto", ENOBUFS), "failed");
  EXPECT_TRUE(IsErrno(e, ENOBUFS));
  EXPECT_FALSE(IsErrno(e, EPERM));
  EXPECT_FALSE(IsErrno(Error(), ENOBUFS));
  // The same text without the errno detail must not match, as the lookup never compares messages.
  EXPECT_FALSE(IsErrno(foundation::errors::New("No buffer space available"), ENOBUFS));
  EXPECT_EQ(e.Message(), "failed: sendto: No buffer space available");
}

TEST(ICMPListenerTest, QueueTargetAndDone) {
  auto pkt = testing::echoReply("1.1.1.1", 1, 1);
  EXPECT_FALSE(SubmitPacketToICMPListener(pkt)) << "nobody listens";
  EXPECT_TRUE(ICMPListenerTarget().Empty());

  auto l = ListenToICMP(ip("1.1.1.1"));
  EXPECT_EQ(ICMPListenerTarget(), ip("1.1.1.1"));
  EXPECT_EQ(l->packets().Cap(), kICMPListenerQueueSize);
  size_t queued = 0;
  // Submits 105 packets and adds 1 for each accepted one, so exactly 100 are counted.
  for (size_t i = 0; i < kICMPListenerQueueSize + 5; i++) queued += SubmitPacketToICMPListener(pkt);
  EXPECT_EQ(queued, kICMPListenerQueueSize) << "a full queue drops, never blocks";
  EXPECT_FALSE(SubmitPacketToICMPListener(nullptr));

  // Ends the listener while its handle still exists; the checks below look at the closed queue
  // through it.
  l->done();
  l->done();  // runs once
  EXPECT_TRUE(l->packets().IsClosed());
  EXPECT_TRUE(ICMPListenerTarget().Empty());
  EXPECT_FALSE(SubmitPacketToICMPListener(pkt));

  // The handle's end lets the next listener in right away.
  auto next = ListenToICMP(ip("9.9.9.9"));
  EXPECT_TRUE(SubmitPacketToICMPListener(pkt));
  EXPECT_EQ(next->packets().Len(), 1u);
  // Closing keeps the 100 packets already queued, and the new packet went only to the new
  // listener's queue.
  EXPECT_EQ(l->packets().Len(), kICMPListenerQueueSize) << "the old queue is left alone";
}

TEST(ICMPListenerTest, SecondListenerWaitsForDone) {
  auto first = ListenToICMP(ip("1.1.1.1"));
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto second = ListenToICMP(ip("8.8.8.8"));
    // Set only after ListenToICMP returned, so it shows whether the thread got past the wait.
    got = true;
    EXPECT_EQ(ICMPListenerTarget(), ip("8.8.8.8"));
    // second ends with its handle
  });
  // Gives the thread time to reach the wait. If it starts late, got is still false, so a slow
  // machine cannot fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load()) << "one listener at a time";
  // done from a thread other than the waiting one.
  first.reset();
  // Joining before first is released would hang, since the thread waits for that release.
  t.join();
  EXPECT_TRUE(got.load());
  // The second handle was destroyed when the thread's function ended, before join returned.
  EXPECT_TRUE(ICMPListenerTarget().Empty());
}

TEST(ICMPListenerTest, FeedersRaceWithDone) {
  // The feeder never touches a closed queue and never blocks.
  std::atomic<bool> stop{false};
  // Results are ignored, because whether a listener is active at a given moment depends on timing.
  // The test passes by neither crashing nor hanging.
  std::thread feeder([&] {
    auto pkt = testing::echoReply("1.1.1.1", 1, 1);
    while (!stop) (void)SubmitPacketToICMPListener(pkt);
  });
  // Each round ends its listener at the closing brace, so the queue is closed 200 times while the
  // feeder keeps submitting.
  for (int i = 0; i < 200; i++) {
    auto l = ListenToICMP(ip("1.1.1.1"));
    (void)l->packets().TryReceive();
  }
  stop = true;
  feeder.join();
}

}  // namespace
}  // namespace firewall::netenv
