#include "foundation/concurrency/biased_mutex.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace foundation::concurrency {
namespace {

// Whether this process may use the owner's way: the kernel offers the
// private expedited barrier, and ThreadSanitizer is off.
bool biasExpected() {
#if defined(__SANITIZE_THREAD__)
  return false;
#else
  int cmds = static_cast<int>(syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0));
  return cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0;
#endif
}

TEST(BiasedMutex, OwnerThenOthersKeepExclusion) {
  BiasedMutex mu;
  int64_t counter = 0;  // guarded by mu
  int inside = 0;       // guarded by mu
  auto work = [&](int n) {
    for (int i = 0; i < n; i++) {
      std::lock_guard<BiasedMutex> g(mu);
      EXPECT_EQ(inside++, 0);
      counter++;
      inside--;
    }
  };
  // One thread alone owns it, where the kernel and the build allow it.
  work(100000);
  EXPECT_EQ(mu.Biased(), biasExpected());
  // Others join while the owner keeps going: the ownership goes away once
  // and every lock still excludes every other.
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; t++) ts.emplace_back(work, 50000);
  work(50000);
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 100000 + 4 * 50000);
  EXPECT_FALSE(mu.Biased());
}

TEST(BiasedMutex, RevokerWaitsForTheOwnerInside) {
  BiasedMutex mu;
  std::atomic<bool> ownerIn{false}, ownerOut{false};
  std::thread owner([&] {
    mu.lock();
    ownerIn = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ownerOut = true;
    mu.unlock();
  });
  while (!ownerIn) std::this_thread::yield();
  mu.lock();
  EXPECT_TRUE(ownerOut.load());
  mu.unlock();
  owner.join();
}

TEST(BiasedMutex, FormerOwnerStillExcludesOthers) {
  BiasedMutex mu;
  mu.lock();
  mu.unlock();
  std::thread([&] {
    mu.lock();
    mu.unlock();
  }).join();
  EXPECT_FALSE(mu.Biased());
  // The former owner now holds it as an ordinary mutex.
  mu.lock();
  std::atomic<bool> got{false};
  std::thread other([&] {
    mu.lock();
    got = true;
    mu.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  mu.unlock();
  other.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace foundation::concurrency
