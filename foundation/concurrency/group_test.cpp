/*
 * Checks the waiting primitives with real threads: the count of a WaitGroup, error capture and
 * cancellation in an ErrGroup, the process-wide count of spawned activities, and the sharing of
 * ticks among waiters. Signals act as gates that hold activities in place, so that a wait can be
 * seen to time out before the gate opens. Waits that must fail get a few milliseconds, while timed
 * waits that must succeed get ten seconds.
 */
#include "foundation/concurrency/group.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/concurrency/ticker.hpp"

namespace fc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;
using namespace std::chrono_literals;

namespace {

TEST(WaitGroup, WaitsForEveryDone) {
  fc::WaitGroup wg;
  wg.Wait();  // zero: returns at once
  constexpr int kWorkers = 5;
  std::atomic<int> finished{0};
  fc::Signal release;
  // The whole count is added before any activity starts; adding it inside the activities would let
  // a wait see zero before they have run.
  wg.Add(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    fc::Spawn([wg, release, &finished] {
      release.Wait();
      finished.fetch_add(1);
      wg.Done();
    });
  }
  EXPECT_FALSE(wg.WaitUntil(fc::Clock::now() + 5ms));
  auto [ctx, cancel] = fc::WithCancel(fc::Context::Background());
  cancel();
  // The workers are still held by release, so the count is 5 and only the ended context can finish
  // this wait.
  EXPECT_TRUE(errors::Is(wg.Wait(ctx), fc::ErrCanceled()));
  release.Close();
  wg.Wait();
  EXPECT_EQ(finished.load(), kWorkers);
  EXPECT_FALSE(wg.Wait(fc::Context::Background()));
  // The rejected Done must leave the count at 0. Had it become -1, the Add(1) below would bring it
  // to 0 and the next timed wait would wrongly succeed.
  EXPECT_THROW(wg.Done(), std::logic_error);
  // Reusable after reaching zero.
  wg.Add(1);
  EXPECT_FALSE(wg.WaitUntil(fc::Clock::now() + 1ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitUntil(fc::Clock::now() + 10s));
}

TEST(ErrGroup, FirstErrorCancelsTheRest) {
  auto [group, ctx] = fc::ErrGroup::WithContext(fc::Context::Background());
  Error first = errors::New("first");
  std::atomic<int> stoppedByCancel{0};
  for (int i = 0; i < 3; ++i) {
    group.Go([ctx = ctx, &stoppedByCancel]() -> Error {
      ctx.Done().Wait();
      stoppedByCancel.fetch_add(1);
      return ctx.Err();
    });
  }
  group.Go([first] { return first; });
  Error got = group.Wait();
  EXPECT_EQ(got, first);
  EXPECT_EQ(stoppedByCancel.load(), 3);
  EXPECT_TRUE(errors::Is(ctx.Err(), fc::ErrCanceled()));
}

TEST(ErrGroup, NoErrorGivesNilAndEndsContextAfterWait) {
  auto [group, ctx] = fc::ErrGroup::WithContext(fc::Context::Background());
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) {
    group.Go([&ran] {
      ran.fetch_add(1);
      return Error();
    });
  }
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(ran.load(), 4);
  // Wait ends the context even though no function failed, so ctx cannot serve work that outlives
  // the group.
  EXPECT_TRUE(ctx.Err());

  fc::ErrGroup plain;
  plain.Go([] { return errors::New("x"); });
  EXPECT_EQ(plain.Wait().Message(), "x");
}

TEST(Spawn, CountsRunningActivities) {
  // The counter is process-wide: activities left over from earlier tests must finish before an
  // exact count of 2 can be expected.
  ASSERT_TRUE(fc::WaitActivitiesIdle(fc::Clock::now() + 10s));
  fc::Signal release, started1, started2;
  fc::Spawn([=] {
    started1.Close();
    release.Wait();
  });
  fc::Spawn([=] {
    started2.Close();
    release.Wait();
  });
  started1.Wait();
  started2.Wait();
  EXPECT_EQ(fc::RunningActivities(), 2);
  EXPECT_FALSE(fc::WaitActivitiesIdle(fc::Clock::now() + 5ms));
  release.Close();
  EXPECT_TRUE(fc::WaitActivitiesIdle(fc::Clock::now() + 10s));
  EXPECT_EQ(fc::RunningActivities(), 0);
}

TEST(Ticker, WaitersShareTicksEachTakenOnce) {
  fc::Ticker ticker(1ms);
  constexpr int kWaiters = 4;
  constexpr int kTicks = 60;
  std::mutex mu;
  std::vector<fc::TimePoint> taken;  // guarded by mu
  std::atomic<int> count{0};
  auto [ctx, cancel] = fc::WithCancel(fc::Context::Background());
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&, ctx = ctx, w] {
      for (;;) {
        std::optional<fc::TimePoint> tick;
        // Even-numbered waiters receive directly and odd ones through a select, so both paths
        // compete for the same ticks.
        if (w % 2 == 0) {
          tick = ticker.C().Receive(ctx).item;
        } else if (fc::Select({fc::RecvCase(ticker.C(), tick), fc::DoneCase(ctx)}).index != 0) {
          tick.reset();
        }
        if (!tick) return;
        {
          std::lock_guard<std::mutex> g(mu);
          taken.push_back(*tick);
        }
        // fetch_add returns the old value, so exactly one waiter sees 59 + 1 == 60 and cancels.
        // Others may still take a tick before they notice, hence the check for at least 60.
        if (count.fetch_add(1) + 1 == kTicks) cancel();
      }
    });
  }
  for (auto& t : waiters) t.join();
  ticker.Stop();
  std::set<fc::TimePoint> distinct(taken.begin(), taken.end());
  EXPECT_GE(taken.size(), static_cast<std::size_t>(kTicks));
  EXPECT_EQ(distinct.size(), taken.size());  // no tick went to two waiters

  // After Stop at most the one buffered tick remains.
  ticker.C().TryReceive();
  EXPECT_FALSE(ticker.C().ReceiveFor(5ms).ok());
}

TEST(Ticker, RejectsNonPositivePeriod) {
  EXPECT_THROW(fc::Ticker(fc::Duration::zero()), std::invalid_argument);
}

}  // namespace
