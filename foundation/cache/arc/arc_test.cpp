/*
 * Checks the cache's replacement order, target moves, expiry, handler calls and locking through
 * its public calls. FakeClock replaces real time, so expiry is stepped exactly instead of slept
 * for, and Recorder keeps what the eviction handler receives, so drops can be compared in order.
 * Both give the cache callables that point back at them, so they are declared before the cache
 * that uses them and outlive it.
 */
#include "foundation/cache/arc/arc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace foundation::cache::arc {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  // Atomic because the concurrent test advances it while other threads read it through the cache.
  std::atomic<TimePoint::rep> ticks{0};
  Clock Get() {
    return [this] { return TimePoint(TimePoint::duration(ticks.load())); };
  }
  void Advance(std::chrono::nanoseconds d) { ticks += TimePoint::duration(d).count(); }
};

struct Recorder {
  // Handlers run on whichever thread dropped the entry, hence the lock.
  std::mutex mu;
  std::vector<std::pair<std::string, int>> dropped;
  Cache<std::string, int>::EvictFunc Func() {
    return [this](const std::string& k, const int& v) {
      std::lock_guard lock(mu);
      dropped.emplace_back(k, v);
    };
  }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& d : dropped) out.push_back(d.first);
    return out;
  }
};

using Keys = std::vector<std::string>;

TEST(ArcTest, GetSetMiss) {
  Cache<std::string, int> c(2);
  EXPECT_FALSE(c.Get("a").has_value());
  c.Set("a", 1);
  c.Set("b", 2);
  EXPECT_EQ(c.Get("a"), 1);
  EXPECT_EQ(c.Get("b"), 2);
  EXPECT_EQ(c.Len(), 2u);
  c.Set("a", 10);  // in place
  EXPECT_EQ(c.Get("a"), 10);
  EXPECT_EQ(c.Len(), 2u);
}

TEST(ArcTest, FrequentEntriesSurviveAScan) {
  Recorder r;
  Cache<std::string, int> c(4, r.Func());
  for (auto k : {"a", "b", "c", "d"}) c.Set(k, 0);
  ASSERT_TRUE(c.Get("a") && c.Get("b"));  // a and b move to T2
  // The cache is full with T1 = d c and T2 = b a, newest first, and target 0, so each new key
  // pushes out the oldest of T1: c, d, then s1 to s3. From s3 on, T1 and B1 together hold 4 keys,
  // so the oldest ghost is forgotten as well.
  for (auto k : {"s1", "s2", "s3", "s4", "s5"}) c.Set(k, 0);
  EXPECT_TRUE(c.Get("a").has_value());
  EXPECT_TRUE(c.Get("b").has_value());
  EXPECT_FALSE(c.Get("c").has_value());
  EXPECT_EQ(c.Len(), 4u);
  // Every scanned-out entry went through the handler, oldest first.
  EXPECT_EQ(r.Keys(), (Keys{"c", "d", "s1", "s2", "s3"}));
}

TEST(ArcTest, RecentEntriesEvictedInOrderWithoutReuse) {
  Recorder r;
  Cache<std::string, int> c(3, r.Func());
  // Without a Get, T1 fills the cache alone, so 3, 4 and 5 each drop the oldest key and leave no
  // ghost.
  for (int i = 0; i < 6; ++i) c.Set(std::to_string(i), i);
  EXPECT_EQ(r.dropped, (std::vector<std::pair<std::string, int>>{{"0", 0}, {"1", 1}, {"2", 2}}));
  for (auto k : {"3", "4", "5"}) EXPECT_TRUE(c.Get(k).has_value());
}

TEST(ArcTest, GhostHitsMoveTheTarget) {
  Recorder r;
  Cache<std::string, int> c(4, r.Func());
  for (auto k : {"a", "b", "c", "d"}) c.Set(k, 0);
  ASSERT_TRUE(c.Get("c") && c.Get("d"));  // T1 = a b, T2 = c d
  c.Set("e", 0);                          // a -> B1
  auto s = c.GetStats();
  EXPECT_EQ(r.Keys(), (Keys{"a"}));
  EXPECT_EQ(s.b1, 1u);
  EXPECT_EQ(s.target, 0u);

  // A ghost of T1 comes back: recency pays, the target grows.
  c.Set("a", 1);
  // B1 held one key and B2 none, so the step is max(0 / 1, 1) = 1.
  s = c.GetStats();
  EXPECT_EQ(s.target, 1u);
  EXPECT_EQ(s.t1 + s.t2, 4u);
  EXPECT_EQ(c.Get("a"), 1);               // back as a frequent entry
  EXPECT_EQ(r.Keys(), (Keys{"a", "b"}));  // T1 exceeded its target: b replaced

  // Push a frequent entry out to B2, then hit its ghost: the target shrinks.
  for (auto k : {"x", "y"}) c.Set(k, 0);
  // x found T1 = e at its target of 1, so T2 gave its oldest, c, to B2. y found T1 = x e above the
  // target, so e went to B1.
  s = c.GetStats();
  ASSERT_GE(s.b2, 1u) << "no ghost in B2";
  auto dropped = r.Keys();
  std::string ghost;
  // The last match wins: the drops read a, b, c, e, and a has come back since, so c is the key
  // still in B2.
  for (auto& k : dropped)
    if (k == "c" || k == "d" || k == "a") ghost = k;
  ASSERT_FALSE(ghost.empty());
  size_t before = s.target;
  // B1 holds e and b, B2 only c, so the step is 2 / 1 = 2; from a target of 1 it stops at 0
  // instead of wrapping around.
  c.Set(ghost, 2);
  s = c.GetStats();
  EXPECT_LT(s.target, before);
  EXPECT_EQ(c.Get(ghost), 2);
  EXPECT_LE(c.Len(), 4u);
}

TEST(ArcTest, GhostListsStayBounded) {
  Cache<int, int> c(8);
  std::mt19937 rng(1);
  // 64 keys compete for 8 places, and the fixed seed repeats the same run. The bounds must hold
  // after each step, since an insert drops at most one old ghost.
  for (int i = 0; i < 20000; ++i) {
    int k = static_cast<int>(rng() % 64);
    if (!c.Get(k)) c.Set(k, i);
    auto s = c.GetStats();
    ASSERT_LE(s.t1 + s.t2, 8u);
    ASSERT_LE(s.t1 + s.b1, 8u);
    ASSERT_LE(s.t1 + s.t2 + s.b1 + s.b2, 16u);
    ASSERT_LE(s.target, 8u);
  }
}

TEST(ArcTest, ExpiryWithInjectedClock) {
  FakeClock clock;
  Recorder r;
  Cache<std::string, int> c(4, r.Func(), clock.Get());
  c.SetWithExpiry("ten", 10, 10s);
  c.SetWithExpiry("now", 0, 0s);
  c.SetWithExpiry("neg", -1, -5s);
  c.Set("forever", 1);

  // A ttl of zero or less expires at the current time, and Get counts expires <= now as expired,
  // so both are gone with the clock still at 0.
  EXPECT_FALSE(c.Get("now").has_value());
  EXPECT_FALSE(c.Get("neg").has_value());
  clock.Advance(9s);
  EXPECT_EQ(c.Get("ten"), 10);
  // The clock now reads exactly 10s, the entry's expiry, which already counts as expired.
  clock.Advance(1s);
  EXPECT_FALSE(c.Get("ten").has_value());
  EXPECT_FALSE(c.Get("ten").has_value());  // the handler ran once
  clock.Advance(24h * 365 * 100);
  EXPECT_EQ(c.Get("forever"), 1);
  EXPECT_EQ(r.dropped,
            (std::vector<std::pair<std::string, int>>{{"now", 0}, {"neg", -1}, {"ten", 10}}));
  EXPECT_EQ(c.Len(), 1u);

  // Setting again renews the expiry, in place.
  c.SetWithExpiry("k", 1, 5s);
  clock.Advance(4s);
  // This moves the expiry from 5s to 9s after the first set, so the read at 8s still finds the
  // value.
  c.SetWithExpiry("k", 2, 5s);
  clock.Advance(4s);
  EXPECT_EQ(c.Get("k"), 2);
  c.Set("k", 3);  // no expiry any more
  clock.Advance(1h);
  EXPECT_EQ(c.Get("k"), 3);
  EXPECT_EQ(r.dropped.size(), 3u);
}

TEST(ArcTest, AddNeverReplaces) {
  FakeClock clock;
  Recorder r;
  Cache<std::string, int> c(2, r.Func(), clock.Get());
  EXPECT_TRUE(c.Add("a", 1));
  EXPECT_FALSE(c.Add("a", 2));
  EXPECT_EQ(c.Get("a"), 1);
  EXPECT_TRUE(c.Add("t", 5, 5s));
  clock.Advance(6s);
  EXPECT_FALSE(c.Get("t").has_value());
  EXPECT_TRUE(c.Add("t", 6));  // gone after expiry: entered again
  // a is older, but its Get moved it to T2. T1 holds only t, above the target of 0, so t is
  // dropped a second time.
  EXPECT_TRUE(c.Add("b", 7));  // capacity: the oldest leaves through the handler
  EXPECT_EQ(r.Keys(), (Keys{"t", "t"}));
  EXPECT_EQ(c.Len(), 2u);
}

TEST(ArcTest, HandlerRules) {
  struct Case {
    const char* name;
    std::function<void(Cache<std::string, int>&, FakeClock&)> act;
    Keys want;
  };
  const Case cases[] = {
      {"capacity", [](auto& c, auto&) { c.Set("c", 3); }, {"a"}},
      {"expired on access",
       [](auto& c, auto& clk) {
         // Updating b in place calls no handler, so the one b recorded comes from the Get.
         c.SetWithExpiry("b", 22, 1s);
         clk.Advance(2s);
         (void)c.Get("b");
       },
       {"b"}},
      {"remove", [](auto& c, auto&) { EXPECT_TRUE(c.Remove("a")); }, {"a"}},
      {"remove missing", [](auto& c, auto&) { EXPECT_FALSE(c.Remove("zz")); }, {}},
      {"update in place",
       [](auto& c, auto&) {
         c.Set("a", 5);
         c.SetWithExpiry("b", 6, 1s);
       },
       {}},
      {"purge", [](auto& c, auto&) { c.Purge(); }, {}},
      {"expired but not looked at",
       [](auto& c, auto& clk) {
         // Nothing sweeps for expired entries: the handler hears of b only when a later call drops
         // it.
         c.SetWithExpiry("b", 22, 1s);
         clk.Advance(2s);
       },
       {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clock;
    Recorder r;
    Cache<std::string, int> c(2, r.Func(), clock.Get());
    c.Set("a", 1);
    c.Set("b", 2);
    tc.act(c, clock);
    EXPECT_EQ(r.Keys(), tc.want);
  }
}

TEST(ArcTest, PurgeForgetsEverything) {
  Cache<std::string, int> c(2);
  for (auto k : {"a", "b", "c"}) c.Set(k, 0);
  c.Purge();
  auto s = c.GetStats();
  EXPECT_EQ(s.t1 + s.t2 + s.b1 + s.b2 + s.target, 0u);
  EXPECT_FALSE(c.Get("b").has_value());
}

TEST(ArcTest, HandlerMayUseTheCache) {
  // The handler runs without the cache's lock; using the cache there must
  // not deadlock.
  Cache<std::string, int>* self = nullptr;
  std::vector<size_t> lens;
  // The handler first runs at the second Set, by which time self points at the cache.
  Cache<std::string, int> c(1, [&](const std::string&, const int&) {
    lens.push_back(self->Len());
    (void)self->Get("x");
  });
  self = &c;
  c.Set("a", 1);
  c.Set("b", 2);
  EXPECT_TRUE(c.Remove("b"));
  // The second Set has entered b before the handler for a runs, so Len is 1; after the Remove it
  // is 0.
  EXPECT_EQ(lens, (std::vector<size_t>{1, 0}));
}

TEST(ArcTest, ConcurrentUseAccountsForEveryValue) {
  constexpr int kThreads = 8;
  constexpr int kOps = 20000;
  std::atomic<int> handled{0};
  FakeClock clock;
  Cache<std::string, int> c(
      64, [&](const std::string&, const int&) { handled++; }, clock.Get());
  std::atomic<int> sets{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kOps; ++i) {
        // Keys are never reused, so no set updates in place: every value
        // set ends up either in the cache or at the handler.
        std::string own = std::to_string(t) + "-" + std::to_string(i);
        // The key may be unset, held, gone or a ghost; removing a ghost calls no handler, so the
        // sum below is unaffected.
        std::string other =
            std::to_string(rng() % kThreads) + "-" + std::to_string(rng() % (i + 1));
        switch (rng() % 5) {
          case 0:
            c.SetWithExpiry(own, i, std::chrono::nanoseconds(rng() % 1000));
            sets++;
            break;
          case 1:
            c.Set(own, i);
            sets++;
            break;
          case 2:
            (void)c.Remove(other);
            break;
          case 3:
            clock.Advance(std::chrono::nanoseconds(rng() % 100));
            break;
          default:
            (void)c.Get(other);
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Handlers run inside the call that dropped the entry, so after the joins no drop is uncounted.
  // Len includes expired entries nobody looked up.
  EXPECT_EQ(sets.load(), handled.load() + static_cast<int>(c.Len()));
  EXPECT_LE(c.Len(), 64u);
}

}  // namespace
}  // namespace foundation::cache::arc
