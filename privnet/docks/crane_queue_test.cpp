// The crane's loading queue and unloading hand-over: order, bounds, the
// wake-ups of waiting submitters, closing, and many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/concurrency/context.hpp"
#include "privnet/docks/crane_queue.hpp"

namespace privnet::docks {
namespace {

namespace cc = foundation::concurrency;
using foundation::container::Container;
using foundation::container::Slice;

Container msg(const std::string& s) { return Container::New({Slice::Copy(std::string_view(s))}); }
std::string text(const Container& c) {
  // Compiling works on a copy, so a const container is enough and the caller's message stays as it
  // was.
  auto d = Container(c).CompileData();
  return std::string(reinterpret_cast<const char*>(d.span().data()), d.span().size());
}

// Waits (bounded) until pred holds.
template <class F>
bool eventually(F pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    // The ten seconds only bound a failing run; a condition that comes true is noticed at the next
    // poll, about a millisecond later.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(LoadingQueue, TakesImportantFirstUpToTheBytesAsked) {
  LoadingQueue q(10);
  ASSERT_TRUE(q.Push(msg("aaaa"), false));
  ASSERT_TRUE(q.Push(msg("bbbb"), false));
  ASSERT_TRUE(q.Push(msg("cccc"), false));
  ASSERT_TRUE(q.Push(msg("I"), true));
  // 5 bytes asked: the important message, then whole messages until reached.
  auto t = q.Take(5, std::nullopt);
  ASSERT_EQ(t.got, LoadingQueue::Got::kMessages);
  // "I" is 1 byte, still short of 5, so "aaaa" is added and brings the total to exactly 5; "bbbb"
  // stays queued.
  ASSERT_EQ(t.msgs.size(), 2u);
  EXPECT_EQ(text(t.msgs[0]), "I");
  EXPECT_EQ(text(t.msgs[1]), "aaaa");
  t = q.TryTake(100);
  ASSERT_EQ(t.got, LoadingQueue::Got::kMessages);
  // The remaining 8 bytes are fewer than the 100 asked, so the take empties the queue instead of
  // waiting for more.
  ASSERT_EQ(t.msgs.size(), 2u);
  EXPECT_EQ(text(t.msgs[1]), "cccc");
  EXPECT_EQ(q.TryTake(100).got, LoadingQueue::Got::kEmpty);
  // Nothing comes: the timer's deadline ends the wait.
  EXPECT_EQ(q.Take(100, cc::Clock::now() + std::chrono::milliseconds(5)).got, LoadingQueue::Got::kTimeout);
}

TEST(LoadingQueue, FlushTakesEverythingAndClosedEndsBothSides) {
  LoadingQueue q(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.Push(msg("m" + std::to_string(i)), i % 2 == 0));
  cc::Signal done;
  ASSERT_TRUE(q.RequestFlush(done));
  EXPECT_FALSE(q.RequestFlush(cc::Signal()));  // one at a time
  // One byte is asked, yet the pending flush hands over all four messages, important or not, with
  // the requester's signal.
  auto t = q.Take(1, std::nullopt);
  ASSERT_EQ(t.got, LoadingQueue::Got::kFlush);
  EXPECT_EQ(t.msgs.size(), 4u);
  ASSERT_TRUE(t.flush.has_value());
  EXPECT_TRUE(*t.flush == done);

  // A submitter blocked on a full queue and a waiting loader are both
  // released by the close.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.TryPush(msg("x"), false));
  // Four messages fill this queue of 4, so the fifth is refused at once instead of waiting.
  EXPECT_FALSE(q.TryPush(msg("x"), false));
  // -1 means Push has not returned yet; 1 and 0 are its two results.
  std::atomic<int> pushed{-1};
  std::thread submitter([&] { pushed = q.Push(msg("y"), false) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(pushed.load(), -1);
  q.Close();
  submitter.join();
  EXPECT_EQ(pushed.load(), 0);
  // The four "x" messages are still queued at the close, but the loader is told kClosed and does
  // not receive them.
  EXPECT_EQ(q.Take(100, std::nullopt).got, LoadingQueue::Got::kClosed);
  EXPECT_FALSE(q.TryPush(msg("z"), true));
  EXPECT_FALSE(q.RequestFlush(cc::Signal()));
}

// Goes down from 4 queued messages to 3, then to 2, which is half of the limit. Only then must the
// blocked Push finish.
TEST(LoadingQueue, WaitingSubmitterResumesOnceHalfIsFree) {
  LoadingQueue q(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.Push(msg("m"), false));
  std::atomic<bool> pushed{false};
  std::thread submitter([&] {
    EXPECT_TRUE(q.Push(msg("last"), false));
    pushed = true;
  });
  // Taking one makes room, but the submitter is woken only at half; it
  // must not be missed then.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Each message is one byte, so asking for 1 byte removes exactly one message.
  ASSERT_EQ(q.TryTake(1).msgs.size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(q.TryTake(1).msgs.size(), 1u);
  EXPECT_TRUE(eventually([&] { return pushed.load(); }));
  submitter.join();
  auto t = q.TryTake(100);
  // Two of the first four messages are left, and the late one follows them, so the waiting
  // submitter did not jump the order.
  ASSERT_EQ(t.msgs.size(), 3u);
  EXPECT_EQ(text(t.msgs[2]), "last");
}

TEST(LoadingQueue, SubmitterWithItsOwnContextLeavesWhenItEnds) {
  LoadingQueue q(1);
  ASSERT_TRUE(q.Push(msg("full"), false));
  auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
  std::atomic<int> pushed{-1};
  // The thread keeps its own copy of the context, and Push gets a pointer to it that stays valid
  // for the whole wait.
  std::thread submitter([&, ctx = ctx] { pushed = q.Push(msg("y"), false, &ctx) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  // Cancel comes before the wake-up, so that the woken Push finds its context ended and gives up
  // although the queue is still full.
  q.WakeSubmitters();
  submitter.join();
  EXPECT_EQ(pushed.load(), 0);
  // Only "full" is there: the abandoned message was not queued.
  EXPECT_EQ(q.TryTake(100).msgs.size(), 1u);
}

// Several submitters of both kinds against one loader: each submitter's
// messages arrive once, in its order.
TEST(LoadingQueue, ManySubmittersOneLoader) {
  // Eight places for 8000 messages make the submitters block and resume again and again, which is
  // what exercises the wake-ups.
  LoadingQueue q(8);
  constexpr int kSubmitters = 4, kEach = 2000;
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&q, s] {
      for (int i = 0; i < kEach; ++i) {
        // Only submitter 0 sends important messages. These may overtake the others, so order is
        // checked for each submitter and not across them.
        ASSERT_TRUE(q.Push(msg(std::to_string(s) + ":" + std::to_string(i)), s == 0));
      }
    });
  }
  std::vector<int> next(kSubmitters, 0);
  int got = 0;
  while (got < kSubmitters * kEach) {
    auto t = q.Take(64, cc::Clock::now() + std::chrono::seconds(10));
    ASSERT_EQ(t.got, LoadingQueue::Got::kMessages);
    for (auto& m : t.msgs) {
      std::string s = text(m);
      int who = std::stoi(s.substr(0, s.find(':')));
      // "2:17" must arrive when next[2] is 17; a lost, repeated or swapped message breaks the
      // count.
      ASSERT_EQ(std::stoi(s.substr(s.find(':') + 1)), next[who]++);
      ++got;
    }
  }
  for (auto& t : submitters) t.join();
}

TEST(Unloading, GiveReturnsOnceTakenAndKeepsOrder) {
  Unloading u;
  constexpr int kItems = 2000;
  std::atomic<int> given{0};
  std::thread giver([&] {
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(u.Give(msg(std::to_string(i))));
      // Stored only after Give returns. When item 0 has been taken the value may be 0 or 1, but 2
      // would mean that item 1 was accepted before anyone took it.
      given = i + 1;
    }
  });
  for (int i = 0; i < kItems; ++i) {
    auto c = u.Take(cc::Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(c);
    ASSERT_EQ(text(*c), std::to_string(i));
    // Unbuffered: the giver is at most at the item just taken.
    ASSERT_LE(given.load(), i + 1);
  }
  giver.join();
  bool timedOut = false;
  EXPECT_FALSE(u.Take(cc::Clock::now() + std::chrono::milliseconds(5), &timedOut));
  EXPECT_TRUE(timedOut);
}

TEST(Unloading, ABatchIsTakenOneByOneBeforeTheGiverGoesOn) {
  Unloading u;
  std::atomic<bool> returned{false};
  std::thread giver([&] {
    std::vector<Container> batch;
    for (int i = 0; i < 3; ++i) batch.push_back(msg(std::to_string(i)));
    EXPECT_TRUE(u.Give(std::move(batch)));
    returned = true;
    EXPECT_TRUE(u.Give(msg("next")));
  });
  for (int i = 0; i < 3; ++i) {
    auto c = u.Take(cc::Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(c);
    EXPECT_EQ(text(*c), std::to_string(i));
    // Checked for the first two items only: once the third is taken, Give may return at any
    // moment, so the flag could be either.
    if (i < 2) {
      EXPECT_FALSE(returned.load());
    }
  }
  auto c = u.Take(cc::Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(c);
  EXPECT_EQ(text(*c), "next");
  giver.join();
  EXPECT_TRUE(returned.load());
}

TEST(Unloading, CloseReleasesGiverAndTaker) {
  Unloading u;
  std::atomic<int> gave{-1};
  std::thread giver([&] { gave = u.Give(msg("never taken")) ? 1 : 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(gave.load(), -1);
  u.Close();
  giver.join();
  EXPECT_EQ(gave.load(), 0);
  // Starts as true to show that Take clears it on a close, which is how a caller tells a closed
  // hand-over from a timeout.
  bool timedOut = true;
  EXPECT_FALSE(u.Take(std::nullopt, &timedOut));
  EXPECT_FALSE(timedOut);
  EXPECT_FALSE(u.Give(msg("late")));
}

}  // namespace
}  // namespace privnet::docks
