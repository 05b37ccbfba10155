#include "foundation/concurrency/timer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/spawn.hpp"

namespace fc = foundation::concurrency;

namespace {

using namespace std::chrono_literals;

TEST(TimerQueue, FiresInOrderAndCancels) {
  fc::detail::TimerQueue q;
  fc::Signal first, second, cancelled;
  int order = 0, firstAt = 0, secondAt = 0;
  auto now = fc::Clock::now();
  q.Schedule(now + 20ms, [&] {
    secondAt = ++order;
    second.Close();
  });
  q.Schedule(now, [&] {
    firstAt = ++order;
    first.Close();
  });
  fc::detail::TimerId c = q.Schedule(now + 1h, [&] { cancelled.Close(); });
  EXPECT_TRUE(q.Cancel(c));
  EXPECT_FALSE(q.Cancel(c));
  ASSERT_TRUE(second.WaitFor(10s));
  ASSERT_TRUE(first.IsClosed());
  EXPECT_EQ(firstAt, 1);
  EXPECT_EQ(secondAt, 2);
  EXPECT_FALSE(cancelled.IsClosed());
}

// Without a thread the timers wait, the failure is told once, and the next
// schedule that gets a thread fires everything that is due.
TEST(TimerQueue, AThreadThatCannotStartIsRetriedAtTheNextSchedule) {
  fc::detail::TimerQueue q;
  fc::Signal early, dropped, late;
  testing::internal::CaptureStderr();
  fc::SetFailThreadCreationForTesting(true);
  q.Schedule(fc::Clock::now(), [&] { early.Close(); });
  fc::detail::TimerId gone = q.Schedule(fc::Clock::now(), [&] { dropped.Close(); });
  EXPECT_TRUE(q.Cancel(gone));
  fc::SetFailThreadCreationForTesting(false);
  std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(told,
            "[ERR] timers wait for the next schedule: failed to start thread: Resource "
            "temporarily unavailable\n");
  EXPECT_FALSE(early.IsClosed());

  q.Schedule(fc::Clock::now(), [&] { late.Close(); });
  EXPECT_TRUE(early.WaitFor(10s));
  EXPECT_TRUE(late.WaitFor(10s));
  EXPECT_FALSE(dropped.IsClosed());
}

}  // namespace
