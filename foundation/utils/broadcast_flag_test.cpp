/*
 * Follows flags through notification and refresh, first on one thread, then with waiting threads,
 * then with both operations racing.
 */
#include "foundation/utils/broadcast_flag.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace utils = foundation::utils;

namespace {

TEST(BroadcastFlag, NewFlagStartsSetAndRefreshAdoptsCurrentGeneration) {
  auto bf = utils::NewBroadcastFlag();
  auto f = bf.NewFlag();
  EXPECT_TRUE(f.IsSet());
  EXPECT_TRUE(f.Signal().IsClosed());
  f.Refresh();
  EXPECT_FALSE(f.IsSet());
  EXPECT_FALSE(f.Signal().IsClosed());

  bf.NotifyAndReset();
  EXPECT_TRUE(f.IsSet());
  EXPECT_TRUE(f.Signal().IsClosed());
  f.Refresh();  // the new generation is unset
  EXPECT_FALSE(f.IsSet());
  EXPECT_FALSE(f.Signal().IsClosed());
}

TEST(BroadcastFlag, NotifyWakesEveryWaitingHolder) {
  auto bf = utils::NewBroadcastFlag();
  constexpr int kHolders = 8;
  std::vector<utils::Flag> flags;
  for (int i = 0; i < kHolders; ++i) {
    // The vector is complete before any thread starts, since the threads refer to its elements and
    // growth would move them.
    flags.push_back(bf.NewFlag());
    // Without this the flag would still have its closed initial signal and the waiter would return
    // at once.
    flags.back().Refresh();
  }
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int i = 0; i < kHolders; ++i) {
    waiters.emplace_back([&, i] {
      if (flags[i].Signal().WaitFor(std::chrono::seconds(10))) woken++;
    });
  }
  // Some threads may not be waiting yet. The signal they adopted stays closed, so they return as
  // well and the count still reaches eight.
  bf.NotifyAndReset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kHolders);
  for (auto& f : flags) EXPECT_TRUE(f.IsSet());

  // A holder that refreshes after the notification sees the fresh generation.
  auto late = bf.NewFlag();
  late.Refresh();
  EXPECT_FALSE(late.IsSet());
}

// There is no assertion on values here; the test passes when all threads finish, and gives a race
// detector something to watch.
TEST(BroadcastFlag, ConcurrentNotifyAndRefresh) {
  auto bf = utils::NewBroadcastFlag();
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    for (int i = 0; i < 2000; ++i) bf.NotifyAndReset();
    // Set only after the last notification, so the holders keep refreshing for the notifier's
    // whole run.
    stop = true;
  });
  std::vector<std::thread> holders;
  for (int h = 0; h < 4; ++h) {
    holders.emplace_back([&] {
      auto f = bf.NewFlag();
      while (!stop) {
        if (f.IsSet()) f.Refresh();
      }
    });
  }
  notifier.join();
  for (auto& t : holders) t.join();
}

}  // namespace
