#include "foundation/concurrency/spawn.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "foundation/concurrency/group.hpp"
#include "foundation/concurrency/spawn_testing.hpp"

namespace fc = foundation::concurrency;

namespace {

using namespace std::chrono_literals;

TEST(SpawnTest, AFailedThreadCreationIsAnErrorAndCountsNothing) {
  const auto before = fc::RunningActivities();
  fc::SetFailThreadCreationForTesting(true);
  bool ran = false;
  foundation::Error err = fc::TrySpawn([&ran] { ran = true; });
  std::thread t;
  foundation::Error owned = fc::StartThread(&t, [] {});
  bool detachedRan = false;
  foundation::Error detached = fc::StartDetachedThread([&detachedRan] { detachedRan = true; });
  // A group whose function cannot start fails instead of waiting for it.
  fc::ErrGroup g;
  g.Go([] { return foundation::Error(); });
  foundation::Error group_err = g.Wait();
  fc::SetFailThreadCreationForTesting(false);

  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to start thread: ")) << err.Message();
  EXPECT_TRUE(owned);
  EXPECT_FALSE(t.joinable());
  ASSERT_TRUE(detached);
  EXPECT_TRUE(detached.Message().starts_with("failed to start thread: ")) << detached.Message();
  EXPECT_FALSE(detachedRan);
  EXPECT_TRUE(group_err);
  EXPECT_FALSE(ran);
  EXPECT_EQ(fc::RunningActivities(), before);

  std::atomic<bool> done{false};
  EXPECT_FALSE(fc::TrySpawn([&done] { done = true; }));
  EXPECT_TRUE(fc::WaitActivitiesIdle(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(done);
}

TEST(SpawnTest, FailureInjectionCanLetTheFirstCreationsThrough) {
  fc::FailThreadCreationAfterForTesting(2);
  std::thread a, b, c;
  foundation::Error ea = fc::StartThread(&a, [] {});
  foundation::Error eb = fc::StartThread(&b, [] {});
  foundation::Error ec = fc::StartThread(&c, [] {});
  fc::SetFailThreadCreationForTesting(false);
  EXPECT_FALSE(ea);
  EXPECT_FALSE(eb);
  EXPECT_TRUE(ec);
  for (std::thread* t : {&a, &b}) {
    if (t->joinable()) t->join();
  }
  EXPECT_FALSE(c.joinable());
}

// A thread nobody joins is detached from its start: no one has to detach it
// later, while it may already be ending.
TEST(SpawnTest, ThreadsNobodyJoinsAreDetachedFromTheirStart) {
  auto detachedNow = [] {
    pthread_attr_t attr;
    int state = PTHREAD_CREATE_JOINABLE;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      (void)::pthread_attr_getdetachstate(&attr, &state);
      ::pthread_attr_destroy(&attr);
    }
    return state == PTHREAD_CREATE_DETACHED;
  };
  constexpr int kThreads = 1000;
  std::atomic<int> detached{0}, joinable{0};
  auto check = [&] { (detachedNow() ? detached : joinable).fetch_add(1); };
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_FALSE(fc::TrySpawn(check));
    ASSERT_FALSE(fc::StartDetachedThread(check));
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (detached.load() + joinable.load() < 2 * kThreads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(detached.load(), 2 * kThreads);
  EXPECT_EQ(joinable.load(), 0);
  EXPECT_TRUE(fc::WaitActivitiesIdle(std::chrono::steady_clock::now() + 60s));
}

// Threads that end as soon as they start, from many callers at once: the
// C library frees an exiting detached thread's control block with its
// stack, and detaching it after its start read that block meanwhile (a
// relay node crashed in pthread_detach after minutes of churn). Each
// activity runs once and the count ends at zero.
TEST(SpawnTest, ShortActivitiesStartedAtOnceAllRunAndEnd) {
  constexpr int kCallers = 16, kEach = 2000;
  std::atomic<int> ran{0}, refused{0};
  // At most 256 threads at once: a sanitizer maps memory of its own for
  // each, and callers outrunning the ends would exhaust the process's maps.
  std::counting_semaphore<256> live(256);
  auto start = [&](auto&& how) {
    live.acquire();
    // The count comes last: once it is complete no thread touches this
    // test's locals again.
    if (how([&] {
          live.release();
          ran.fetch_add(1);
        })) {
      refused.fetch_add(1);
      live.release();
    }
  };
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        start([](std::function<void()> fn) { return fc::TrySpawn(std::move(fn)); });
        start([](std::function<void()> fn) { return fc::StartDetachedThread(std::move(fn)); });
      }
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_TRUE(fc::WaitActivitiesIdle(std::chrono::steady_clock::now() + 60s));
  // The plain detached threads are not counted: wait for their runs.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ran.load() + refused.load() < 2 * kCallers * kEach &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ran.load() + refused.load(), 2 * kCallers * kEach);
  EXPECT_EQ(refused.load(), 0);
}

// The system itself refuses the thread: in a child whose address space is
// too small for another thread's stack, TrySpawn reports it and the child
// lives on.
TEST(SpawnTest, TheSystemRefusingAThreadDoesNotEndTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve the address space themselves";
#else
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit lim{};
    lim.rlim_cur = lim.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (1 << 20);
    if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(3);
    // Stacks of ended threads may be reused: hold every thread until one fails.
    foundation::Error err;
    int started = 0;
    for (; started < 10000 && !err; ++started) err = fc::TrySpawn([] { ::pause(); });
    if (!err) ::_exit(4);
    if (fc::RunningActivities() != started - 1) ::_exit(5);
    ::_exit(err.Message().starts_with("failed to start thread: ") ? 0 : 6);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st)) << "child ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 0);
#endif
}

}  // namespace
