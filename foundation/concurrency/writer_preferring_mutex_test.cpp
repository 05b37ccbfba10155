#include "foundation/concurrency/writer_preferring_mutex.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace foundation::concurrency {
namespace {

using std::chrono::steady_clock;

// Waits until the lock refuses a new reader: a writer has queued.
bool waitForQueuedWriter(WriterPreferringMutex& mu) {
  auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (steady_clock::now() < deadline) {
    if (!mu.try_lock_shared()) return true;
    mu.unlock_shared();
    std::this_thread::yield();
  }
  return false;
}

TEST(WriterPreferringMutex, ReadersShareWritersExclude) {
  WriterPreferringMutex mu;
  {
    std::shared_lock r1(mu);
    bool second = false, writer = true;
    std::thread([&] {
      second = mu.try_lock_shared();
      if (second) mu.unlock_shared();
      writer = mu.try_lock();
      if (writer) mu.unlock();
    }).join();
    EXPECT_TRUE(second);
    EXPECT_FALSE(writer);
  }
  {
    std::unique_lock w(mu);
    bool reader = true, writer = true;
    std::thread([&] {
      reader = mu.try_lock_shared();
      if (reader) mu.unlock_shared();
      writer = mu.try_lock();
      if (writer) mu.unlock();
    }).join();
    EXPECT_FALSE(reader);
    EXPECT_FALSE(writer);
  }
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

// A reader holds the lock, a writer queues, then another reader comes: the
// writer runs before the later reader.
TEST(WriterPreferringMutex, QueuedWriterGoesAheadOfLaterReaders) {
  WriterPreferringMutex mu;
  std::atomic<bool> written{false};
  mu.lock_shared();
  std::thread writer([&] {
    std::unique_lock l(mu);
    written = true;
  });
  if (!waitForQueuedWriter(mu)) {
    mu.unlock_shared();
    writer.join();
    FAIL() << "new readers still get in while a writer waits";
  }
  bool sawWrite = false;
  std::thread reader([&] {
    std::shared_lock l(mu);
    sawWrite = written.load();
  });
  mu.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_TRUE(sawWrite);
}

// Three readers whose holds overlap without a gap, for as long as the writer
// works: each of its 20 turns still comes within a second.
TEST(WriterPreferringMutex, OverlappingReadersDoNotStarveAWriter) {
  WriterPreferringMutex mu;
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock l(mu);
        if (inside.fetch_add(1) > 0) overlap = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inside.fetch_sub(1);
      }
    });
  }
  // The readers overlap before the writer starts.
  auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (!overlap.load() && steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(overlap.load());

  steady_clock::duration longest{};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20; i++) {
      auto t0 = steady_clock::now();
      {
        std::unique_lock l(mu);
        EXPECT_EQ(inside.load(), 0);
      }
      longest = std::max(longest, steady_clock::now() - t0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
  });
  // A starved writer gets in once the readers stop: the test ends either way.
  deadline = steady_clock::now() + std::chrono::seconds(10);
  while (!done.load() && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_LT(longest, std::chrono::seconds(1));
}

// Writers alone, readers together, under contention from both.
TEST(WriterPreferringMutex, ExclusionUnderContention) {
  WriterPreferringMutex mu;
  int64_t value = 0;  // written under the write lock
  std::atomic<int> readersInside{0};
  std::atomic<int> writersInside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        std::unique_lock l(mu);
        EXPECT_EQ(writersInside.fetch_add(1), 0);
        EXPECT_EQ(readersInside.load(), 0);
        value++;
        writersInside.fetch_sub(1);
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        std::shared_lock l(mu);
        readersInside.fetch_add(1);
        EXPECT_EQ(writersInside.load(), 0);
        EXPECT_GE(value, 0);
        readersInside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(value, 4 * 2000);
}

}  // namespace
}  // namespace foundation::concurrency
