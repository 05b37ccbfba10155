/*
 * Checks which contexts an end reaches, which reason they report, how values are found, when
 * callbacks run and when nodes are freed. The 10 second waits are upper bounds for a test that
 * hangs, not delays, as they return once the awaited event has happened.
 */
#include "foundation/concurrency/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "foundation/concurrency/spawn.hpp"

namespace fc = foundation::concurrency;
namespace errors = foundation::errors;
using namespace std::chrono_literals;

namespace {

inline constexpr fc::ContextKey<std::string> kName{"name"};
inline constexpr fc::ContextKey<int> kNumber{"number"};
inline constexpr fc::ContextKey<std::shared_ptr<int>> kProbe{"probe"};

TEST(Context, BackgroundNeverEnds) {
  fc::Context bg = fc::Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Done().IsClosed());
  EXPECT_FALSE(bg.Done().WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline());
  EXPECT_TRUE(bg == fc::Context());
}

TEST(Context, CancelEndsSubtreeButNotParent) {
  auto [parent, cancelParent] = fc::WithCancel(fc::Context::Background());
  auto [child, cancelChild] = fc::WithCancel(parent);
  // The value node has no signal of its own and shares that of child, so it ends with child, and
  // grandchild is registered with child through it.
  fc::Context valued = fc::WithValue(child, kNumber, 1);
  auto [grandchild, cancelGrandchild] = fc::WithCancel(valued);
  auto [sibling, cancelSibling] = fc::WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child.Done().IsClosed());
  EXPECT_TRUE(valued.Done().IsClosed());
  EXPECT_TRUE(grandchild.Done().IsClosed());
  EXPECT_TRUE(errors::Is(grandchild.Err(), fc::ErrCanceled()));
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  cancelParent();
  cancelParent();  // idempotent
  EXPECT_TRUE(errors::Is(sibling.Err(), fc::ErrCanceled()));
  // A child derived from an ended parent starts ended.
  auto [late, cancelLate] = fc::WithCancel(parent);
  EXPECT_TRUE(late.Done().IsClosed());
}

TEST(Context, DeadlineExpiry) {
  auto [ctx, cancel] = fc::WithTimeout(fc::Context::Background(), 10ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_TRUE(ctx.Done().WaitFor(10s));
  EXPECT_TRUE(errors::Is(ctx.Err(), fc::ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  cancel();  // does not change the reason
  EXPECT_TRUE(errors::Is(ctx.Err(), fc::ErrDeadlineExceeded()));

  // No timer is involved: WithDeadline ends the context before it returns, so Err() can be checked
  // without waiting.
  auto [past, cancelPast] = fc::WithDeadline(fc::Context::Background(), fc::Clock::now() - 1s);
  EXPECT_TRUE(errors::Is(past.Err(), fc::ErrDeadlineExceeded()));

  // The earlier deadline wins, and a child ended by its parent reports the parent's reason.
  auto [outer, cancelOuter] = fc::WithTimeout(fc::Context::Background(), 10ms);
  auto [inner, cancelInner] = fc::WithTimeout(outer, 1h);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  EXPECT_TRUE(inner.Done().WaitFor(10s));
  EXPECT_TRUE(errors::Is(inner.Err(), fc::ErrDeadlineExceeded()));
}

TEST(Context, ValuesWalkTowardsRoot) {
  fc::Context a = fc::WithValue(fc::Context::Background(), kName, std::string("outer"));
  auto [b, cancel] = fc::WithCancel(a);
  // Looking up kName from c passes b, which holds no pair, and reaches a. In d the nearer pair
  // hides that one.
  fc::Context c = fc::WithValue(b, kNumber, 7);
  fc::Context d = fc::WithValue(c, kName, std::string("inner"));
  EXPECT_EQ(c.Value(kName), "outer");
  EXPECT_EQ(d.Value(kName), "inner");
  EXPECT_EQ(d.Value(kNumber), 7);
  EXPECT_FALSE(a.Value(kNumber));
  EXPECT_FALSE(fc::Context().Value(kName));
}

TEST(Context, AfterFuncRunsOnceWhenEndedUnlessStopped) {
  auto [ctx, cancel] = fc::WithCancel(fc::Context::Background());
  std::atomic<int> ran{0};
  fc::Signal done;
  fc::AfterFuncHandle kept = fc::AfterFunc(ctx, [&] {
    ran.fetch_add(1);
    done.Close();
  });
  // Adding 100 makes a stray run visible: ran would end at 101 instead of 1.
  fc::AfterFuncHandle stopped = fc::AfterFunc(ctx, [&] { ran.fetch_add(100); });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  cancel();
  cancel();
  EXPECT_TRUE(done.WaitFor(10s));
  // The cancel had already taken the callback out of the map, so there is nothing left to
  // unregister.
  EXPECT_FALSE(kept.Stop());

  fc::Signal late;
  fc::AfterFunc(ctx, [late] { late.Close(); });  // already ended: runs at once
  EXPECT_TRUE(late.WaitFor(10s));
  // Callbacks run on their own activities, so ran is read only after these have finished. The
  // first callback also refers to locals of this test, which must outlive it.
  ASSERT_TRUE(fc::WaitActivitiesIdle(fc::Clock::now() + 10s));
  EXPECT_EQ(ran.load(), 1);
}

TEST(Context, ChildrenDoNotOutliveTheirUsers) {
  auto [parent, cancelParent] = fc::WithCancel(fc::Context::Background());
  // Once a block below ends, only a context's value can still own its probe, so an expired weak
  // pointer shows that the node holding the value was freed.
  std::weak_ptr<int> cancelled, dropped, registered;
  {
    auto probe = std::make_shared<int>(1);
    cancelled = probe;
    auto [child, cancel] = fc::WithCancel(fc::WithValue(parent, kProbe, probe));
    cancel();
  }
  {
    auto probe = std::make_shared<int>(2);
    dropped = probe;
    // Never cancelled, just dropped: it must not stay attached to parent.
    auto [child, cancel] = fc::WithTimeout(fc::WithValue(parent, kProbe, probe), 1h);
  }
  fc::Signal ran;
  {
    auto probe = std::make_shared<int>(3);
    registered = probe;
    auto [child, cancel] = fc::WithCancel(fc::WithValue(parent, kProbe, probe));
    // Discarding the handle does not unregister the callback. After the block, the node's
    // reference to itself is what keeps it alive.
    fc::AfterFunc(child, [ran] { ran.Close(); });
  }
  EXPECT_TRUE(cancelled.expired());
  EXPECT_TRUE(dropped.expired());
  // A pending AfterFunc keeps its context until it runs.
  EXPECT_FALSE(registered.expired());
  cancelParent();
  EXPECT_TRUE(ran.WaitFor(10s));
  ASSERT_TRUE(fc::WaitActivitiesIdle(fc::Clock::now() + 10s));
  // Cancelling the parent ended the child, which gave up its reference to itself. That freed the
  // child and, with it, the value node above that owned the probe.
  EXPECT_TRUE(registered.expired());
}

}  // namespace
