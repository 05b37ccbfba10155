#include "firewall/plugin/process/call_pool.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/concurrency/signal.hpp"

namespace firewall::plugin::process {
namespace {

namespace cc = foundation::concurrency;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// A call that runs until gate closes and records how it ended.
class FakeCall final : public CallPool::Call {
 public:
  explicit FakeCall(cc::Signal gate) : gate_(std::move(gate)) {}

  // The test may free the call once it saw the end: close a copy, whose
  // state outlives the call.
  void Run() override {
    started_.Close();
    gate_.Wait();
    cc::Signal ended = ended_;
    ended.Close();
  }
  void Refuse(const grpc::Status& status) override {
    {
      std::lock_guard lock(mu_);
      refusal_ = status;
    }
    cc::Signal ended = ended_;
    ended.Close();
  }

  bool Started(std::chrono::nanoseconds d) { return started_.WaitFor(d); }
  bool Ended(std::chrono::nanoseconds d) { return ended_.WaitFor(d); }
  std::optional<grpc::Status> Refusal() {
    std::lock_guard lock(mu_);
    return refusal_;
  }

 private:
  cc::Signal gate_;
  cc::Signal started_;
  cc::Signal ended_;
  std::mutex mu_;
  std::optional<grpc::Status> refusal_;
};

class CallPoolTest : public ::testing::Test {
 protected:
  void TearDown() override { CallPool::Get().SetLimits(CallPoolLimits::Default()); }
};

TEST_F(CallPoolTest, DefaultsBoundEveryThreadAndTheQueue) {
  const CallPoolLimits l = CallPoolLimits::Default();
  EXPECT_GE(l.inline_calls, 1);
  EXPECT_LE(l.inline_calls, 15);
  EXPECT_GE(l.workers, 4);
  EXPECT_EQ(l.queue_calls, 1024);
  EXPECT_EQ(l.queue_bytes, 32u << 20);
  EXPECT_EQ(l.max_wait, 5s);
}

TEST_F(CallPoolTest, InlineSlotsAreCounted) {
  CallPoolLimits l = CallPoolLimits::Default();
  l.inline_calls = 2;
  CallPool& pool = CallPool::Get();
  pool.SetLimits(l);
  EXPECT_TRUE(pool.EnterInline());
  EXPECT_TRUE(pool.EnterInline());
  EXPECT_FALSE(pool.EnterInline());
  pool.LeaveInline();
  EXPECT_TRUE(pool.EnterInline());
  pool.LeaveInline();
  pool.LeaveInline();
  EXPECT_EQ(pool.Snapshot().inline_running, 0);
}

// Calls beyond the workers wait; the queue's calls and bytes are bounded, a
// cancelled call leaves it at once, and a call that waited too long is
// refused.
TEST_F(CallPoolTest, CallsWaitForTheWorkersWithinTheQueuesBounds) {
  CallPool& pool = CallPool::Get();
  // Workers this test did not start may be idle already: fill them first.
  const int spare = pool.Snapshot().workers;
  CallPoolLimits l = CallPoolLimits::Default();
  l.workers = spare + 2;
  l.queue_calls = 3;
  l.queue_bytes = 1000;
  l.max_wait = 1h;
  pool.SetLimits(l);

  cc::Signal gate;
  std::vector<std::unique_ptr<FakeCall>> calls;
  auto submit = [&](size_t bytes) {
    calls.push_back(std::make_unique<FakeCall>(gate));
    pool.Submit(calls.back().get(), bytes);
    return calls.back().get();
  };
  // One at a time: idle workers take a burst's calls only as they wake,
  // and what waits meanwhile counts against the small queue.
  std::vector<FakeCall*> running;
  for (int i = 0; i < spare + 2; ++i) {
    running.push_back(submit(10));
    ASSERT_TRUE(running.back()->Started(kWait)) << "call " << i << " of " << spare + 2;
  }
  EXPECT_EQ(pool.Snapshot().workers, spare + 2);

  FakeCall* q1 = submit(10);
  FakeCall* q2 = submit(10);
  FakeCall* too_big = submit(2000);  // over the bytes while others wait
  FakeCall* q3 = submit(10);
  FakeCall* too_many = submit(10);
  EXPECT_EQ(pool.Snapshot().waiting, 3);
  for (FakeCall* c : {too_big, too_many}) {
    ASSERT_TRUE(c->Refusal());
    EXPECT_EQ(c->Refusal()->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(c->Refusal()->error_message(),
              "too many calls waiting for a thread (at most 3 calls, 1000 bytes)");
  }
  EXPECT_EQ(pool.Snapshot().workers, spare + 2);  // no thread beyond the limit

  pool.Withdraw(q2);
  ASSERT_TRUE(q2->Refusal());
  EXPECT_EQ(q2->Refusal()->error_code(), grpc::StatusCode::CANCELLED);
  pool.Withdraw(running[0]);  // running: goes on
  EXPECT_FALSE(running[0]->Ended(10ms));
  EXPECT_EQ(pool.Snapshot().waiting, 2);

  // A shorter wait counts from when the calls were queued.
  l.max_wait = 50ms;
  pool.SetLimits(l);
  for (FakeCall* c : {q1, q3}) {
    ASSERT_TRUE(c->Ended(kWait));
    ASSERT_TRUE(c->Refusal());
    EXPECT_EQ(c->Refusal()->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(c->Refusal()->error_message(), "call waited too long for a thread (over 0.05s)");
  }
  EXPECT_EQ(pool.Snapshot().waiting, 0);

  gate.Close();
  for (FakeCall* c : running) {
    ASSERT_TRUE(c->Ended(kWait));
    EXPECT_FALSE(c->Refusal());
  }
  FakeCall* later = submit(10);
  EXPECT_TRUE(later->Ended(kWait));
  EXPECT_FALSE(later->Refusal());
}

}  // namespace
}  // namespace firewall::plugin::process
