/*
 * Exercises select over channels, signals and contexts, first with few cases whose outcome is
 * fixed, then with threads that compete for the same channels. Besides the index of the completed
 * case, the tests look at the caller's storage: a receive target that lost stays empty, and an
 * item whose send did not complete stays intact.
 */
#include "foundation/concurrency/select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace fc = foundation::concurrency;
namespace errors = foundation::errors;
using namespace std::chrono_literals;

namespace {

TEST(Select, CompletesReadySendCaseWithWaitingReceiver) {
  fc::Channel<int> ch;  // hand-over: ready only because a receiver waits
  // Nobody sends on other, so its receive case cannot become ready and index 1 is the only
  // possible result.
  fc::Channel<std::string> other;
  std::optional<int> got;
  std::thread receiver([&] { got = ch.Receive().item; });
  std::optional<std::string> unused;
  int item = 42;
  // Blocks until the receiver has arrived, then hands the item over.
  fc::Selected s = fc::Select({fc::RecvCase(other, unused), fc::SendCase(ch, item)});
  receiver.join();
  EXPECT_EQ(s.index, 1);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(got, 42);
  EXPECT_FALSE(unused);
}

TEST(Select, BlockedSelectIsServedByLaterSenderAndReceiver) {
  // Receive case filled by a sender that arrives after the select blocked.
  fc::Channel<int> ints;
  fc::Channel<std::string> strings;
  std::optional<int> i;
  std::optional<std::string> s;
  std::thread sender([&] {
    // The delay makes it likely, not certain, that the select has blocked by now; the expected
    // results are the same in either order.
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(strings.Send("hi"));
  });
  fc::Selected r = fc::Select({fc::RecvCase(ints, i), fc::RecvCase(strings, s)});
  sender.join();
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(s, "hi");
  EXPECT_FALSE(i);

  // Send case taken by a receiver that arrives after the select blocked.
  std::thread receiver([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ints.Receive().item, 5);
  });
  // Nothing more is sent on strings, so only the send can complete. The temporary 5 lives until
  // the end of the full expression and so outlasts the select that points at it.
  r = fc::Select({fc::SendCase(ints, 5), fc::RecvCase(strings, s)});
  receiver.join();
  EXPECT_EQ(r.index, 0);
}

TEST(Select, DefaultFormAndDeadline) {
  fc::Channel<int> ch(1);
  std::optional<int> out;
  fc::Selected s = fc::TrySelect({fc::RecvCase(ch, out)});
  EXPECT_EQ(s.index, -1);
  // Finding nothing ready is not an error: a nil err tells this -1 apart from the one caused by a
  // deadline below.
  EXPECT_FALSE(s.err);

  // The done signal of a background context never closes and ch stays empty, so the 5 ms deadline
  // decides.
  s = fc::SelectFor(5ms, {fc::RecvCase(ch, out), fc::DoneCase(fc::Context::Background())});
  EXPECT_EQ(s.index, -1);
  EXPECT_TRUE(errors::Is(s.err, fc::ErrDeadlineExceeded()));

  // The one-slot buffer is empty, so the receive is not ready but the send is. The 3 it stores is
  // what the next select takes.
  s = fc::TrySelect({fc::RecvCase(ch, out), fc::SendCase(ch, 3)});
  EXPECT_EQ(s.index, 1);
  s = fc::SelectUntil(fc::Clock::now() - 1s, {fc::RecvCase(ch, out)});  // ready wins
  EXPECT_EQ(s.index, 0);
  EXPECT_EQ(out, 3);
}

TEST(Select, SignalContextAndClosedCases) {
  fc::Signal sig;
  auto [ctx, cancel] = fc::WithCancel(fc::Context::Background());
  fc::Channel<int> ch;
  std::optional<int> out;
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  fc::Selected s = fc::Select({fc::RecvCase(ch, out), fc::SignalCase(sig), fc::DoneCase(ctx)});
  canceller.join();
  EXPECT_EQ(s.index, 2);
  sig.Close();
  EXPECT_EQ(fc::Select({fc::RecvCase(ch, out), fc::SignalCase(sig)}).index, 1);

  ch.Close();
  s = fc::Select({fc::RecvCase(ch, out)});
  EXPECT_EQ(s.index, 0);
  // For a receive, closed and drained is a plain outcome with a nil err; the send case below sets
  // the same flag together with an error.
  EXPECT_TRUE(s.closed);
  EXPECT_FALSE(s.err);
  s = fc::Select({fc::SendCase(ch, 1)});
  EXPECT_EQ(s.index, 0);
  EXPECT_TRUE(s.closed);
  EXPECT_TRUE(errors::Is(s.err, fc::ErrSendOnClosed()));
}

TEST(Select, SendCaseKeepsItemUnlessItCompletes) {
  fc::Channel<std::string> full(1), empty(1);
  // Fills the single slot, so that no later send to full in this test can complete.
  ASSERT_TRUE(full.TrySend("x"));
  std::string item = "payload";
  std::optional<std::string> out;
  fc::Selected s = fc::TrySelect({fc::SendCase(full, item)});
  EXPECT_EQ(s.index, -1);
  EXPECT_EQ(item, "payload");
  // Both cases may point at the same item because just one case completes and moves from it; here
  // only empty has room.
  s = fc::Select({fc::SendCase(empty, item), fc::SendCase(full, item)});
  EXPECT_EQ(s.index, 0);
  EXPECT_EQ(empty.Receive().item, "payload");
}

TEST(Select, TwoSelectsOverSameHandOverChannelPairUp) {
  // Each select offers both to send and to receive on the same channel; the
  // two must pair up instead of blocking forever.
  for (int round = 0; round < 200; ++round) {
    fc::Channel<int> ch;
    std::optional<int> a, b;
    fc::Selected sa, sb;
    std::thread ta([&] { sa = fc::Select({fc::SendCase(ch, 1), fc::RecvCase(ch, a)}); });
    std::thread tb([&] { sb = fc::Select({fc::SendCase(ch, 2), fc::RecvCase(ch, b)}); });
    ta.join();
    tb.join();
    // A hand-over joins one send with one receive, so the indices must be 0 and 1 in some order.
    // If ta received, its value is the 2 that tb offered.
    ASSERT_NE(sa.index, sb.index);
    if (sa.index == 1) {
      EXPECT_EQ(a, 2);
    } else {
      EXPECT_EQ(b, 1);
    }
  }
}

TEST(Select, ConcurrentSelectsNeitherLoseNorDuplicateItems) {
  // a hands items over directly while b buffers two, so items travel by both routes at once.
  fc::Channel<int> a(0), b(2);
  constexpr int kProducers = 4, kConsumers = 4, kPer = 300;
  std::vector<std::thread> producers, consumers;
  std::vector<std::vector<int>> got(kConsumers);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) {
        // Gives each item a unique value: producer 2 sends 600 to 899, and all four together cover
        // 0 to 1199 once.
        int item = p * kPer + i;
        ASSERT_GE(fc::Select({fc::SendCase(a, item), fc::SendCase(b, item)}).index, 0);
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        std::optional<int> x, y;
        fc::Selected s = fc::Select({fc::RecvCase(a, x), fc::RecvCase(b, y)});
        if (s.closed) break;
        got[c].push_back(s.index == 0 ? *x : *y);
      }
    });
  }
  // The channels may close only after the producers have returned. A send on a closed channel
  // loses its item, and the index check above would not notice, since that case still reports its
  // index.
  for (auto& t : producers) t.join();
  b.Close();
  a.Close();
  for (auto& t : consumers) t.join();
  std::vector<int> all;
  for (auto& v : got) all.insert(all.end(), v.begin(), v.end());
  // Items left in b's buffer when a consumer saw a's close first.
  while (auto r = b.TryReceive()) all.push_back(*r.item);
  // Arrival order is arbitrary, so the sorted values are compared with 0 to 1199; a lost or
  // repeated item breaks the match.
  std::sort(all.begin(), all.end());
  std::vector<int> want(kProducers * kPer);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
}

}  // namespace
