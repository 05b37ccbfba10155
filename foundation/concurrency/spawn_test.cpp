#include "foundation/concurrency/spawn.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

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
  // A group whose function cannot start fails instead of waiting for it.
  fc::ErrGroup g;
  g.Go([] { return foundation::Error(); });
  foundation::Error group_err = g.Wait();
  fc::SetFailThreadCreationForTesting(false);

  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to start thread: ")) << err.Message();
  EXPECT_TRUE(owned);
  EXPECT_FALSE(t.joinable());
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
