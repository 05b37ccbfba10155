#include "privnet/terminal/flow.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/concurrency/select.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/shutdown_test.hpp"
#include "privnet/terminal/testutil_test.hpp"
#include "foundation/utils/eventually_test.hpp"

namespace privnet::terminal {
namespace {

namespace cc = foundation::concurrency;
namespace modules = foundation::modules;
using namespace std::chrono_literals;
using testing::C;
using testing::Hex;

// A started framework with the module the flow workers run in.
modules::Module* testModule() {
  static modules::Module* m = [] {
    modules::Framework* fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    modules::Module* mod = fw->Register("terminal", nullptr, nullptr, nullptr);
    EXPECT_FALSE(fw->Start());
    modules::testing::ShutdownAfterLastTest(fw);
    return mod;
  }();
  return m;
}

using foundation::utils::testing::eventually;

// The worker counts a batch off the credit after handing it upstream.
bool settles(const DuplexFlowQueue& q, const std::string& stats) {
  bool ok = eventually([&] { return q.FlowStats() == stats; }, 5s);
  if (!ok) ADD_FAILURE() << "stats stay at " << q.FlowStats() << ", want " << stats;
  return ok;
}

// Units handed upstream, in order, with their priority.
class Upstream {
 public:
  UpstreamFunc Func() {
    return [this](Container c, bool high) {
      std::lock_guard l(mu_);
      units_.push_back((high ? "high " : "") + Hex(std::move(c)));
      cv_.notify_all();
      return Error();
    };
  }
  bool WaitCount(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return units_.size() >= n; });
  }
  std::vector<std::string> Units() {
    std::lock_guard l(mu_);
    return units_;
  }
  size_t Count() {
    std::lock_guard l(mu_);
    return units_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> units_;
};

class FlowQueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    cancel();
    // Workers hold their queue; let them end before the test's objects go.
    EXPECT_TRUE(eventually([] { return testModule()->workerCount() == 0; }));
    EXPECT_TRUE(eventually([] { return testModule()->microTaskCount() == 0; }));
  }

  Container batch(std::string_view hex) { return C(hex); }

  modules::Module* m = testModule();
  cc::CancelableContext cctx = cc::WithCancel(cc::Context::Background());
  cc::Context ctx = cctx.ctx;
  cc::CancelFunc cancel = cctx.cancel;
  Upstream up;
};

TEST_F(FlowQueueTest, SpaceIsReportedAfterTheHandlerTookTwoBatches) {
  auto q = NewDuplexFlowQueue(ctx, 50000, up.Func());
  q->StartWorkers(m, "t");
  Channel<Container> received = q->Receive();

  ASSERT_FALSE(q->Deliver(C("00 aa")));
  ASSERT_FALSE(q->Deliver(C("00 bb")));
  ASSERT_FALSE(q->Send(C("01"), false));
  ASSERT_TRUE(up.WaitCount(1));

  auto first = received.TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(Hex(*first.item), "aa");
  ASSERT_FALSE(q->Send(C("02"), false));
  ASSERT_TRUE(up.WaitCount(2));

  ASSERT_TRUE(received.TryReceive());
  ASSERT_FALSE(q->Send(C("03"), false));
  ASSERT_FALSE(q->Send(C("04"), false));
  ASSERT_TRUE(up.WaitCount(4));
  // One free slot is held back; the second taken batch frees two.
  EXPECT_EQ(up.Units(), (std::vector<std::string>{"00 01", "00 02", "02 03", "00 04"}));
  EXPECT_TRUE(settles(*q, "sq=0 rq=0 sends=49996 reps=50000"));
}

TEST_F(FlowQueueTest, CreditReportsAndForcedReportsWithoutCredit) {
  auto q = NewDuplexFlowQueue(ctx, 8, up.Func());
  Channel<Container> received = q->Receive();
  q->StartWorkers(m, "t");

  for (int i = 0; i < 8; ++i) ASSERT_FALSE(q->Send(C("aa"), false));
  ASSERT_TRUE(up.WaitCount(8));
  ASSERT_TRUE(settles(*q, "sq=0 rq=0 sends=0 reps=8"));

  // Out of credit: the ninth batch waits, and so must the sender.
  ASSERT_FALSE(q->Send(C("09"), false));
  auto ready = q->ReadyToSend().TryReceive();
  EXPECT_FALSE(ready.ok());
  EXPECT_FALSE(ready.closed);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(up.Count(), 8u);
  EXPECT_EQ(q->SendQueueLen(), 1u);

  // Announced space falling below three quarters forces a report, which
  // goes out although there is no credit to send data.
  ASSERT_FALSE(q->Deliver(C("00 b1")));
  ASSERT_FALSE(q->Deliver(C("00 b2")));
  ASSERT_TRUE(received.TryReceive());
  ASSERT_TRUE(received.TryReceive());
  ASSERT_FALSE(q->Deliver(C("00 b3")));  // announced 5 < 6; free 8 - 1 - 5
  ASSERT_TRUE(up.WaitCount(9));
  EXPECT_EQ(up.Units()[8], "02");
  EXPECT_EQ(q->SendQueueLen(), 1u);

  // A unit of space 2 and no batch: credit, nothing queued, the worker wakes.
  ASSERT_FALSE(q->Deliver(C("02")));
  ASSERT_TRUE(up.WaitCount(10));
  EXPECT_EQ(up.Units()[9], "00 09");
  EXPECT_EQ(q->RecvQueueLen(), 1u);
  EXPECT_TRUE(settles(*q, "sq=0 rq=1 sends=1 reps=7"));
  EXPECT_TRUE(q->ReadyToSend().TryReceive().closed);  // credit left: always ready
}

TEST_F(FlowQueueTest, DeliverErrors) {
  auto q = NewDuplexFlowQueue(ctx, 8, up.Func());
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(q->Deliver(C("00 aa")));
  Error overflow = q->Deliver(C("00 bb"));
  EXPECT_TRUE(overflow.Is(ErrQueueOverflow()));
  EXPECT_EQ(overflow.Message(), "queue overflowed");
  EXPECT_EQ(q->RecvQueueLen(), 8u);
  // A pure report still gets through a full queue.
  EXPECT_FALSE(q->Deliver(C("01")));

  struct Case {
    const char* hex;
    std::string want;
  } cases[] = {
      {"", "malformed data: failed to parse reported space: varint: buf too small"},
      {"80", "malformed data: failed to parse reported space: varint: buf too small"},
      {"80 80 80 80 10 aa",
       "malformed data: failed to parse reported space: varint: encoded integer greater than "
       "4294967295 (uint32)"},
  };
  for (const auto& c : cases) {
    Error err = q->Deliver(C(c.hex));
    EXPECT_TRUE(err.Is(ErrMalformedData())) << c.hex;
    EXPECT_EQ(err.Message(), c.want) << c.hex;
  }
}

TEST_F(FlowQueueTest, LargeReportsAreAcceptedAndCreditIsClamped) {
  auto q = NewDuplexFlowQueue(ctx, 100000, up.Func());
  ASSERT_FALSE(q->Deliver(C("f0 a2 04")));  // 70000
  EXPECT_EQ(q->FlowStats(), "sq=0 rq=0 sends=170000 reps=100000");
  ASSERT_FALSE(q->Deliver(C("ff ff ff ff 0f")));  // 2^32 - 1
  EXPECT_EQ(q->FlowStats(), "sq=0 rq=0 sends=2147483647 reps=100000");
  ASSERT_FALSE(q->Deliver(C("ff ff ff ff 0f")));
  EXPECT_EQ(q->FlowStats(), "sq=0 rq=0 sends=2147483647 reps=100000");
}

TEST_F(FlowQueueTest, HighPrioritySendRaisesTheBatchesQueuedBeforeIt) {
  auto q = NewDuplexFlowQueue(ctx, 8, up.Func());
  ASSERT_FALSE(q->Send(C("01"), false));
  ASSERT_FALSE(q->Send(C("02"), false));
  ASSERT_FALSE(q->Send(C("03"), true));
  ASSERT_FALSE(q->Send(C("04"), false));
  ASSERT_FALSE(q->Send(C("05"), false));
  q->StartWorkers(m, "t");
  ASSERT_TRUE(up.WaitCount(5));
  EXPECT_EQ(up.Units(),
            (std::vector<std::string>{"high 00 01", "high 00 02", "high 00 03", "00 04", "00 05"}));
}

TEST_F(FlowQueueTest, FlushWaitsForTheQueueToDrain) {
  auto q = NewDuplexFlowQueue(ctx, 2, up.Func());
  q->StartWorkers(m, "t");
  q->Flush();  // nothing queued: returns after the worker's next pass

  for (int i = 0; i < 4; ++i) ASSERT_FALSE(q->Send(C("aa"), false));
  ASSERT_TRUE(up.WaitCount(2));
  std::atomic<size_t> sentAtReturn{0};
  std::atomic<bool> returned{false};
  std::thread flusher([&] {
    q->Flush();
    sentAtReturn = up.Count();
    returned = true;
  });
  std::thread flusher2([&] { q->Flush(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());

  ASSERT_FALSE(q->Deliver(C("05")));
  flusher.join();
  flusher2.join();
  EXPECT_EQ(sentAtReturn.load(), 4u);
}

TEST_F(FlowQueueTest, ContextEndReleasesEveryWait) {
  auto q = NewDuplexFlowQueue(ctx, 1, up.Func());
  ASSERT_FALSE(q->Send(C("aa"), false));
  Error blocked;
  std::thread sender([&] { blocked = q->Send(C("bb"), false); });
  std::thread flusher([&] { q->Flush(); });  // no worker: waits for the context
  std::this_thread::sleep_for(20ms);
  cancel();
  sender.join();
  flusher.join();
  EXPECT_TRUE(blocked.Is(ErrStopping()));
  EXPECT_TRUE(q->Send(C("cc"), false).Is(ErrStopping()));

  q->StartWorkers(m, "t");  // returns at once on an ended context
  EXPECT_TRUE(eventually([&] { return m->workerCount() == 0; }));
}

TEST_F(FlowQueueTest, DirectDelivery) {
  Channel<Container> queue(2);
  DeliverFunc deliver = MakeDirectDeliveryDeliverFunc(ctx, queue);
  RecvFunc recv = MakeDirectDeliveryRecvFunc(queue);
  EXPECT_TRUE(recv() == queue);

  ASSERT_FALSE(deliver(C("01 02")));
  ASSERT_FALSE(deliver(C("03")));
  // Full: the third waits until the handler takes one.
  std::atomic<bool> done{false};
  std::thread third([&] {
    EXPECT_FALSE(deliver(C("04")));
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  auto first = recv().Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(Hex(*first.item), "01 02");  // unchanged, no space field
  third.join();

  std::thread blocked([&] { EXPECT_TRUE(deliver(C("05")).Is(ErrStopping())); });
  std::this_thread::sleep_for(20ms);
  cancel();
  blocked.join();
}

TEST_F(FlowQueueTest, DirectDeliveryWithoutWaiting) {
  Channel<Container> queue(2);
  DeliverFunc deliver = MakeDirectDeliveryTryDeliverFunc(ctx, queue);
  ASSERT_FALSE(deliver(C("01")));
  ASSERT_FALSE(deliver(C("02")));
  // Full: refused at once, and the queue keeps what it had.
  EXPECT_TRUE(deliver(C("03")).Is(ErrQueueOverflow()));
  EXPECT_EQ(queue.Len(), 2u);
  auto first = queue.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(Hex(*first.item), "01");
  ASSERT_FALSE(deliver(C("04")));
  cancel();
  EXPECT_TRUE(deliver(C("05")).Is(ErrStopping()));
}

// Two queues back to back: each one's upstream is the other's Deliver; a
// sender and a handler per side, as a terminal has.
TEST_F(FlowQueueTest, BackToBackMoveManyBatchesWithoutOverflow) {
  constexpr uint32_t kSize = 8;
  constexpr uint64_t kBatches = 100000;
  std::shared_ptr<DuplexFlowQueue> a, b;
  std::atomic<int> deliverErrors{0};
  std::mutex errMu;
  std::string firstError;
  auto to = [&](std::shared_ptr<DuplexFlowQueue>* peer) {
    return [&, peer](Container c, bool) {
      Error err = (*peer)->Deliver(std::move(c));
      if (err) {
        ++deliverErrors;
        std::lock_guard l(errMu);
        if (firstError.empty()) firstError = err.Message();
      }
      return err;
    };
  };
  a = NewDuplexFlowQueue(ctx, kSize, to(&b));
  b = NewDuplexFlowQueue(ctx, kSize, to(&a));
  a->StartWorkers(m, "a");
  b->StartWorkers(m, "b");

  auto send = [&](DuplexFlowQueue* q, uint64_t n) {
    for (uint64_t i = 1; i <= n; ++i) {
      auto ready = q->ReadyToSend().Receive(ctx);
      if (ready.err) return;
      Container c;
      c.AppendNumber(i);
      if (q->Send(std::move(c), i % 10 == 0)) return;
    }
  };
  auto handle = [&](DuplexFlowQueue* q, uint64_t n, uint64_t* got) {
    while (*got < n) {
      auto r = q->Receive().Receive(ctx);
      if (!r) return;
      auto v = r.item->GetNextN64();
      if (!v || *v != *got + 1) return;  // out of order or damaged
      ++*got;
    }
  };
  uint64_t gotByA = 0, gotByB = 0;
  std::thread sendA(send, a.get(), kBatches), sendB(send, b.get(), kBatches / 10);
  std::thread handleA(handle, a.get(), kBatches / 10, &gotByA);
  std::thread handleB(handle, b.get(), kBatches, &gotByB);
  handleB.join();
  handleA.join();
  cancel();
  sendA.join();
  sendB.join();
  // The workers may still be handing a unit to the peer after the context
  // ended; their upstream functions use this test's locals, so they must
  // have returned before those go.
  ASSERT_TRUE(eventually([&] { return m->workerCount() == 0; }));

  EXPECT_EQ(gotByB, kBatches);
  EXPECT_EQ(gotByA, kBatches / 10);
  EXPECT_EQ(deliverErrors.load(), 0) << firstError;
}

}  // namespace
}  // namespace privnet::terminal
