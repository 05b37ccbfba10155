#include "foundation/concurrency/timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/spawn.hpp"

namespace fc = foundation::concurrency;

namespace {

using namespace std::chrono_literals;

TEST(TimerQueue, FiresInTimeOrderAndCancels) {
  fc::detail::TimerQueue q;
  fc::Signal gate, blocked, done, cancelled;
  // Written on the timer thread only, read after done.
  auto order = std::make_shared<std::vector<int>>();
  // Hold the thread, so that both timers are due when it goes on.
  q.Schedule(fc::Clock::now(), [gate, blocked] {
    blocked.Close();
    gate.Wait();
  });
  ASSERT_TRUE(blocked.WaitFor(10s));
  auto now = fc::Clock::now();
  q.Schedule(now + 1ms, [order, done] {
    order->push_back(2);
    done.Close();
  });
  q.Schedule(now, [order] { order->push_back(1); });
  fc::detail::TimerId c = q.Schedule(now, [cancelled] { cancelled.Close(); });
  EXPECT_TRUE(q.Cancel(c));
  EXPECT_FALSE(q.Cancel(c));
  gate.Close();
  ASSERT_TRUE(done.WaitFor(10s));
  EXPECT_EQ(*order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(cancelled.IsClosed());
}

// Without a thread the timers wait, the failure is told once, and the next
// schedule that gets a thread fires everything that is due.
TEST(TimerQueue, AThreadThatCannotStartIsRetriedAtTheNextSchedule) {
  fc::detail::TimerQueue q;
  fc::Signal early, dropped, late;
  testing::internal::CaptureStderr();
  fc::SetFailThreadCreationForTesting(true);
  q.Schedule(fc::Clock::now(), [early] { early.Close(); });
  fc::detail::TimerId gone = q.Schedule(fc::Clock::now(), [dropped] { dropped.Close(); });
  EXPECT_TRUE(q.Cancel(gone));
  fc::SetFailThreadCreationForTesting(false);
  std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(told,
            "[ERR] timers wait for the next schedule: failed to start thread: Resource "
            "temporarily unavailable\n");
  EXPECT_FALSE(early.IsClosed());

  q.Schedule(fc::Clock::now(), [late] { late.Close(); });
  EXPECT_TRUE(early.WaitFor(10s));
  EXPECT_TRUE(late.WaitFor(10s));
  EXPECT_FALSE(dropped.IsClosed());
}

}  // namespace
