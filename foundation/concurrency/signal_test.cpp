/*
 * Checks the close-once event, first in one thread and then with eight waiters: what Close
 * returns, that waits on a closed signal end at once, and that waits on an open one time out.
 */
#include "foundation/concurrency/signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace fc = foundation::concurrency;
using namespace std::chrono_literals;

namespace {

TEST(Signal, ClosedBeforeWaitReturnsAtOnce) {
  fc::Signal s;
  EXPECT_FALSE(s.IsClosed());
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Close());  // idempotent
  EXPECT_TRUE(s.IsClosed());
  auto start = fc::Clock::now();
  s.Wait();
  // A wait that ignored the earlier close would last the full hour; the elapsed-time check below
  // bounds it to a second.
  EXPECT_TRUE(s.WaitFor(1h));
  EXPECT_TRUE(s.WaitUntil(fc::TimePoint::max()));
  EXPECT_LT(fc::Clock::now() - start, 1s);
}

TEST(Signal, CloseWakesEveryPresentWaiterAndCopiesShareState) {
  fc::Signal s;
  constexpr int kWaiters = 8;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([s, &woken, i] {  // copies refer to the same signal
      if (i % 2 == 0) {
        s.Wait();
      } else {
        EXPECT_TRUE(s.WaitFor(1h));
      }
      woken.fetch_add(1);
    });
  }
  fc::Signal copy = s;
  EXPECT_TRUE(copy == s);
  EXPECT_FALSE(fc::Signal() == s);
  // Some threads may not have reached their wait yet; those must find the signal already closed.
  copy.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(Signal, WaitForTimesOutWhileOpen) {
  fc::Signal s;
  EXPECT_FALSE(s.WaitFor(10ms));
  EXPECT_FALSE(s.WaitUntil(fc::Clock::now() - 1s));
  EXPECT_FALSE(s.IsClosed());
}

}  // namespace
