/*
 * Checks what a channel does when an operation cannot proceed at once: on a full, empty,
 * unbuffered or closed channel, after a timeout and after cancellation. Tests that need a blocked
 * peer start a thread, sleep so it can reach the blocking call, then release it by receiving,
 * closing or cancelling, and join it. A returned error converts to true, so EXPECT_FALSE around a
 * Send means that it succeeded.
 */
#include "foundation/concurrency/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace fc = foundation::concurrency;
namespace errors = foundation::errors;
using namespace std::chrono_literals;

namespace {

TEST(Channel, CapacityZeroSendCompletesOnlyWhenReceiverTakesIt) {
  fc::Channel<int> ch;
  EXPECT_EQ(ch.Cap(), 0u);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waiting
  EXPECT_TRUE(errors::Is(ch.SendFor(5ms, 1), fc::ErrDeadlineExceeded()));
  EXPECT_FALSE(ch.TryReceive().ok());  // the timed-out item was not left behind

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_FALSE(ch.Send(7));
    sent = true;
  });
  // The sleep only gives the sender time to block. If it starts later, the checks below still
  // hold, because no receiver has come and sent cannot be true yet.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Len(), 0u);
  auto r = ch.Receive();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.item, 7);
  // Receive can return before the sender has stored true, so sent is read only after the join.
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, TrySendOnFullChannelDrops) {
  fc::Channel<std::string> ch(2);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(*ch.Receive().item, "a");
  EXPECT_EQ(*ch.Receive().item, "b");
  // An empty open channel reports neither closed nor an error, so a caller can tell it from a
  // closed one that has been drained.
  auto r = ch.TryReceive();
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.closed);
  EXPECT_FALSE(r.err);
}

TEST(Channel, CloseDrainsRemainingItemsThenReportsClosed) {
  fc::Channel<std::unique_ptr<int>> ch(3);  // move-only items
  ASSERT_FALSE(ch.Send(std::make_unique<int>(1)));
  ASSERT_FALSE(ch.Send(std::make_unique<int>(2)));
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_TRUE(ch.IsClosed());
  // One of the three slots is still free, so this failure comes from closing and not from lack of
  // room.
  EXPECT_TRUE(errors::Is(ch.Send(std::make_unique<int>(3)), fc::ErrSendOnClosed()));
  EXPECT_EQ(ch.Send(nullptr).Message(), "send on closed channel");
  EXPECT_FALSE(ch.TrySend(nullptr));
  EXPECT_EQ(**ch.Receive().item, 1);
  EXPECT_EQ(**ch.TryReceive().item, 2);
  for (int i = 0; i < 2; ++i) {
    auto r = ch.Receive();
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.closed);
    EXPECT_FALSE(r.err);
  }
}

TEST(Channel, CloseWakesBlockedReceiversAndSenders) {
  struct Case {
    std::size_t cap;
    bool senders;  // else receivers
  };
  for (Case tc : {Case{0, false}, Case{2, false}, Case{0, true}, Case{2, true}}) {
    SCOPED_TRACE(testing::Message() << "cap " << tc.cap << " senders " << tc.senders);
    fc::Channel<int> ch(tc.cap);
    if (tc.senders) {
      // Filling every slot makes a further send block. With capacity 0 the loop does nothing, and
      // a send blocks for lack of a receiver.
      for (std::size_t i = 0; i < tc.cap; ++i) ASSERT_TRUE(ch.TrySend(0));
    }
    std::vector<std::thread> threads;
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        if (tc.senders) {
          EXPECT_TRUE(errors::Is(ch.Send(1), fc::ErrSendOnClosed()));
        } else {
          auto r = ch.Receive(fc::Context::Background());
          EXPECT_TRUE(r.closed);
          EXPECT_FALSE(r.ok());
        }
        finished.fetch_add(1);
      });
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(finished.load(), 0);
    // One Close has to wake all three threads, or the joins below would hang.
    ch.Close();
    for (auto& t : threads) t.join();
    EXPECT_EQ(finished.load(), 3);
  }
}

TEST(Channel, DeadlineExpiry) {
  fc::Channel<int> ch(1);
  auto r = ch.ReceiveFor(5ms);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.closed);
  EXPECT_TRUE(errors::Is(r.err, fc::ErrDeadlineExceeded()));
  EXPECT_TRUE(errors::Is(ch.ReceiveUntil(fc::Clock::now() - 1s).err, fc::ErrDeadlineExceeded()));
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(errors::Is(ch.SendFor(5ms, 2), fc::ErrDeadlineExceeded()));
  EXPECT_EQ(ch.Len(), 1u);
  // A ready operation succeeds even with a deadline already in the past.
  EXPECT_EQ(*ch.ReceiveUntil(fc::Clock::now() - 1s).item, 1);
}

TEST(Channel, CancellingParentWakesChildBlockedOnFullChannel) {
  fc::Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(0));
  auto [parent, cancelParent] = fc::WithCancel(fc::Context::Background());
  auto [child, cancelChild] = fc::WithTimeout(parent, 1h);
  foundation::Error got;
  // The init-capture makes a copy, since C++17 lambdas cannot capture a structured binding
  // directly.
  std::thread sender([&, child = child] { got = ch.Send(child, 1); });
  std::this_thread::sleep_for(20ms);
  cancelParent();
  sender.join();
  EXPECT_TRUE(errors::Is(got, fc::ErrCanceled()));
  EXPECT_EQ(ch.Len(), 1u);
  // An ended context fails at once, even when the operation could proceed.
  EXPECT_TRUE(errors::Is(ch.Receive(child).err, fc::ErrCanceled()));
  EXPECT_EQ(ch.Len(), 1u);
}

TEST(Channel, ManyProducersAndConsumersDeliverEveryItemOnce) {
  for (std::size_t cap : {0u, 1u, 16u}) {
    SCOPED_TRACE(cap);
    fc::Channel<int> ch(cap);
    constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 500;
    std::vector<std::thread> producers, consumers;
    std::vector<std::vector<int>> got(kConsumers);
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        // A value encodes its producer: item 3 of producer 2 is 2 * 500 + 3 = 1003, and 1003 / 500
        // gives 2 back in the order check below.
        for (int i = 0; i < kPerProducer; ++i) EXPECT_FALSE(ch.Send(p * kPerProducer + i));
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        for (;;) {
          auto r = ch.Receive();
          if (!r) break;
          got[c].push_back(*r.item);
        }
      });
    }
    // The order matters: closing before the producers finish would make their sends fail, and the
    // consumers leave their loops only once the channel is closed and drained, so they are joined
    // last.
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    std::vector<int> all;
    for (auto& v : got) {
      // FIFO: each consumer sees any one producer's items in sending order.
      std::vector<int> last(kProducers, -1);
      for (int x : v) {
        EXPECT_GT(x, last[x / kPerProducer]);
        last[x / kPerProducer] = x;
      }
      all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    // The sent values are exactly 0 to 1999, so comparing the sorted results with that range
    // exposes a lost item as well as a duplicate.
    std::vector<int> want(kProducers * kPerProducer);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(all, want);
  }
}

}  // namespace
