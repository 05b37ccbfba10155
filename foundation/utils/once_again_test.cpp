/*
 * Checks that OnceAgain shares one run among overlapping callers and becomes ready again
 * afterwards, including after an exception. The burst test forces the overlap with a blocked first
 * run, while the last test leaves it to the scheduler.
 */
#include "foundation/utils/once_again.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace utils = foundation::utils;

namespace {

TEST(OnceAgain, BurstRunsOnceAndLaterCallRunsAgain) {
  utils::OnceAgain once;
  std::atomic<int> runs{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> entered{false};

  auto slow = [&] {
    runs++;
    entered = true;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return release; });
  };

  std::thread first([&] { once.Do(slow); });
  while (!entered) std::this_thread::yield();
  // Every caller of the burst arrives while the first run is still going.
  constexpr int kBurst = 16;
  std::atomic<int> returned{0};
  std::vector<std::thread> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.emplace_back([&] {
      once.Do(slow);
      returned++;
    });
  }
  // Release the first run only once the whole burst waits for it.
  while (once.Waiters() < kBurst + 1) std::this_thread::yield();
  {
    // All 17 callers (16 and the first) are now counted in Waiters(), so none can arrive late and
    // start a second run. Setting release under mu keeps the waiting run from missing the wakeup.
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  for (auto& t : burst) t.join();
  EXPECT_EQ(returned.load(), kBurst);
  EXPECT_EQ(runs.load(), 1);

  once.Do([&] { runs++; });
  EXPECT_EQ(runs.load(), 2);
}

TEST(OnceAgain, SequentialCallsEachRun) {
  utils::OnceAgain once;
  int runs = 0;
  for (int i = 0; i < 3; ++i) once.Do([&] { runs++; });
  EXPECT_EQ(runs, 3);
}

TEST(OnceAgain, ThrowingFunctionDoesNotWedgeIt) {
  utils::OnceAgain once;
  // The exception reaches the caller, yet the guards inside OnceAgain still reset its state, so
  // the next call runs.
  EXPECT_THROW(once.Do([] { throw std::runtime_error("boom"); }), std::runtime_error);
  int runs = 0;
  once.Do([&] { runs++; });
  EXPECT_EQ(runs, 1);
}

TEST(OnceAgain, ManyConcurrentBursts) {
  utils::OnceAgain once;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 500; ++j) once.Do([&] { runs++; });
    });
  }
  for (auto& t : threads) t.join();
  // How many calls share a run depends on timing, so only the bounds 1 and 8 * 500 = 4000 are
  // certain.
  EXPECT_GE(runs.load(), 1);
  EXPECT_LE(runs.load(), 8 * 500);
}

}  // namespace
