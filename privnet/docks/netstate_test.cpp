/*
 * Checks when NetworkOptimizationState suggests stopping and how it counts traffic over a period
 * and over its lifetime. The fixture hands the hub code a clock that reads fakeNow, and the tests
 * move that variable by hand, so minutes and hours pass without waiting. Requests and marks are
 * written straight into the state's fields under its lock; the checks then go through its methods
 * after the lock is let go.
 */
#include "privnet/docks/netstate.hpp"

#include <gtest/gtest.h>

namespace privnet::docks {
namespace {

using namespace std::chrono_literals;

hub::Clock::time_point fakeNow;
hub::Clock::time_point now() { return fakeNow; }

class NetStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts far from the clock's zero, so that a time point left at zero lies 50 years back,
    // further than the 40 years FreshState asks about.
    fakeNow = hub::Clock::time_point(std::chrono::hours(24 * 365 * 50));
    hub::SetNowForTesting(&now);
  }
  void TearDown() override { hub::SetNowForTesting(nullptr); }
};

TEST_F(NetStateTest, FreshState) {
  NetworkOptimizationState s;
  for (auto d : {0ns, std::chrono::nanoseconds(1h), std::chrono::nanoseconds(24h * 365 * 40)}) {
    EXPECT_TRUE(s.RequestStoppingSuggested(d));
  }
  EXPECT_FALSE(s.StoppingSuggested());
  EXPECT_FALSE(s.StopSuggested());
  auto st = s.GetTrafficStats();
  EXPECT_EQ(st.lifetimeStarted, fakeNow);
  EXPECT_EQ(st.periodStarted, fakeNow);
}

TEST_F(NetStateTest, SuggestionWindow) {
  NetworkOptimizationState s;
  s.UpdateLastSuggestedAt();
  EXPECT_FALSE(s.RequestStoppingSuggested(10min));
  fakeNow += 10min;
  EXPECT_FALSE(s.RequestStoppingSuggested(10min));  // "after", not "at"
  fakeNow += 1s;
  EXPECT_TRUE(s.RequestStoppingSuggested(10min));
}

TEST_F(NetStateTest, LapsePeriodKeepsLifetimeCounters) {
  NetworkOptimizationState s;
  auto started = fakeNow;
  s.ReportTraffic(100, true);
  s.ReportTraffic(7, false);
  fakeNow += 14min;
  s.LapsePeriod();
  auto st = s.GetTrafficStats();
  EXPECT_EQ(st.periodBytesIn, 100u);
  EXPECT_EQ(st.periodBytesOut, 7u);
  EXPECT_EQ(st.periodStarted, started);
  // 14 minutes after its start the period was kept, at 16 minutes it restarts, so the limit lies
  // between the two.
  fakeNow += 2min;
  s.LapsePeriod();
  st = s.GetTrafficStats();
  EXPECT_EQ(st.periodBytesIn, 0u);
  EXPECT_EQ(st.periodBytesOut, 0u);
  EXPECT_EQ(st.periodStarted, fakeNow);
  EXPECT_EQ(st.lifetimeBytesIn, 100u);
  EXPECT_EQ(st.lifetimeBytesOut, 7u);
  EXPECT_EQ(st.lifetimeStarted, started);
}

TEST_F(NetStateTest, StopSuggestedNeedsBothRequestsAndSixHoursOfStopping) {
  NetworkOptimizationState s;
  {
    std::lock_guard l(s.lock);
    s.stoppingRequested = true;
    s.stoppingRequestedByPeer = true;
  }
  EXPECT_TRUE(s.StoppingSuggested());
  fakeNow += 24h;
  EXPECT_FALSE(s.StopSuggested());  // never marked stopping
  {
    std::lock_guard l(s.lock);
    s.markedStoppingAt = fakeNow;
  }
  fakeNow += 6h;
  EXPECT_FALSE(s.StopSuggested());
  fakeNow += 1s;
  EXPECT_TRUE(s.StopSuggested());
  {
    std::lock_guard l(s.lock);
    // One withdrawn request is enough to turn both answers off, although the stopping mark stays.
    s.stoppingRequestedByPeer = false;
  }
  EXPECT_FALSE(s.StopSuggested());
  EXPECT_FALSE(s.StoppingSuggested());
  auto st = s.StoppingState();
  EXPECT_TRUE(st.stoppingRequested);
  EXPECT_FALSE(st.stoppingRequestedByPeer);
}

}  // namespace
}  // namespace privnet::docks
