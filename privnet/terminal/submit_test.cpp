/*
 * Exercises both submit channels against real threads: queue order, timeouts, waits without limit
 * and release by cancellation. The tests play the sender themselves by reading Recv and calling
 * Accept. Short sleeps give a background submitter time to block before the test looks at it or
 * cancels.
 */
#include "privnet/terminal/submit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "privnet/terminal/testutil_test.hpp"

namespace privnet::terminal {
namespace {

namespace cc = foundation::concurrency;
using namespace std::chrono_literals;
using testing::C;
using testing::Hex;

class SubmitTest : public ::testing::Test {
 protected:
  void TearDown() override { cancel(); }
  // Must stay declared before ctx and cancel, which are initialized from it.
  cc::CancelableContext cctx = cc::WithCancel(cc::Context::Background());
  cc::Context ctx = cctx.ctx;
  cc::CancelFunc cancel = cctx.cancel;
};

TEST_F(SubmitTest, PlainChannelQueuesAndReturns) {
  auto ch = NewPlainChannel(ctx, 2);
  // A timeout of 0 means no limit, yet this returns at once because the queue has room for two.
  ASSERT_FALSE(ch->Submit(C("01"), false, 0s));
  ASSERT_FALSE(ch->Submit(C("02"), true, Duration::max()));  // a far timeout saturates

  auto first = ch->Recv().TryReceive();
  ASSERT_TRUE(first);
  EXPECT_FALSE((*first.item)->HighPriority());
  EXPECT_EQ(Hex((*first.item)->Accept()), "01");
  auto second = ch->Recv().TryReceive();
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second.item)->HighPriority());
  EXPECT_EQ(Hex((*second.item)->Accept()), "02");
}

TEST_F(SubmitTest, PlainChannelTimeoutStopAndUnlimitedWait) {
  auto ch = NewPlainChannel(ctx, 1);
  // Fills the only slot, so the next submit has to wait and runs into its 30 ms timeout.
  ASSERT_FALSE(ch->Submit(C("01"), false, 0s));

  Error timedOut = ch->Submit(C("02"), false, 30ms);
  EXPECT_TRUE(timedOut.Is(ErrTimeout()));
  EXPECT_EQ(timedOut.Message(), "timed out: plain channel submit timeout");

  // Timeout 0 waits until the sender makes room.
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_FALSE(ch->Submit(C("03"), false, 0s));
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  // Taking "01" frees the slot for "03". That fills the queue again, which is why the submit of
  // "04" below blocks until cancel.
  ASSERT_TRUE(ch->Recv().Receive());
  waiter.join();

  std::thread stopped([&] { EXPECT_TRUE(ch->Submit(C("04"), false, 0s).Is(ErrStopping())); });
  std::this_thread::sleep_for(20ms);
  cancel();
  stopped.join();
}

TEST_F(SubmitTest, FairChannelReturnsOnlyOnceAccepted) {
  auto ch = NewFairChannel(ctx, 4);
  std::atomic<bool> done{false};
  std::thread submitter([&] {
    EXPECT_FALSE(ch->Submit(C("aa"), true, 0s));
    done = true;
  });
  auto item = ch->Recv().Receive();
  ASSERT_TRUE(item);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());  // taken from the queue, not yet accepted
  EXPECT_TRUE((*item.item)->HighPriority());
  EXPECT_EQ(Hex((*item.item)->Accept()), "aa");
  submitter.join();
  EXPECT_TRUE(done.load());
}

TEST_F(SubmitTest, FairChannelTimeoutSpansBothWaits) {
  auto ch = NewFairChannel(ctx, 4);
  // The sender never reads.
  auto start = std::chrono::steady_clock::now();
  // The queue has room for four, so the first wait ends at once and the whole second passes
  // waiting for Accept.
  Error err = ch->Submit(C("aa"), false, 1s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.Is(ErrTimeout()));
  EXPECT_EQ(err.Message(), "timed out: fair channel submit timeout");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 3s);

  // A full queue times out in the first wait, with the same text.
  auto full = NewFairChannel(ctx, 1);
  // Sent straight into the channel, since a fair Submit would itself wait for an Accept that never
  // comes here.
  ASSERT_TRUE(full->Recv().TrySend(std::make_unique<PlainChannelItem>(C("00"), false)));
  start = std::chrono::steady_clock::now();
  err = full->Submit(C("bb"), false, 100ms);
  took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.Message(), "timed out: fair channel submit timeout");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 1s);

  // The queue of ch still has free slots, so "cc" is queued and it is the second wait that cancel
  // ends.
  std::thread stopped([&] { EXPECT_TRUE(ch->Submit(C("cc"), false, 0s).Is(ErrStopping())); });
  std::this_thread::sleep_for(20ms);
  cancel();
  stopped.join();
}

}  // namespace
}  // namespace privnet::terminal
