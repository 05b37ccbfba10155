#include "foundation/concurrency/adaptive_mutex.hpp"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace foundation::concurrency {
namespace {

// Many more threads than cores, each taking the lock often for a moment:
// the spinning and the sleeping ways both keep others out.
TEST(AdaptiveMutex, KeepsExclusionUnderContention) {
  AdaptiveMutex mu;
  int64_t counter = 0;  // guarded by mu
  int inside = 0;       // guarded by mu
  constexpr int kThreads = 64, kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        std::lock_guard g(mu);
        EXPECT_EQ(inside++, 0);
        counter++;
        inside--;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

TEST(AdaptiveMutex, TryLockFailsWhileHeld) {
  AdaptiveMutex mu;
  std::unique_lock held(mu);
  bool got = true;
  std::thread([&] { got = mu.try_lock(); }).join();
  EXPECT_FALSE(got);
  held.unlock();
  std::thread([&] {
    got = mu.try_lock();
    if (got) mu.unlock();
  }).join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace foundation::concurrency
