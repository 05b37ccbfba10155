#include "firewall/plugin/process/call_loop.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "firewall/plugin/process/testdata/private_tmpdir.hpp"
#include "foundation/concurrency/signal.hpp"
#include "grpc_controller.grpc.pb.h"
#include "health.grpc.pb.h"

namespace firewall::plugin::process {
namespace {

namespace cc = foundation::concurrency;
namespace health = ::grpc::health::v1;
using namespace std::chrono_literals;
using testdata::PrivateTmpDir;

constexpr auto kWait = 10s;

std::string ThreadName() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// What the test services' handlers saw.
struct Seen {
  std::mutex mu;
  std::map<std::string, int> entered;  // blocking calls that entered, by service name
  std::vector<std::string> threads;    // the thread of every quick call
  std::vector<std::string> ends;       // how each blocking call's context ended
  int controller = 0;                  // answered controller calls
  cc::Signal gate;                     // closing it ends the blocking calls

  int Entered(const std::string& s) {
    std::lock_guard lock(mu);
    return entered[s];
  }
  size_t Ends() {
    std::lock_guard lock(mu);
    return ends.size();
  }
};

// Health checks are quick calls: "block" waits until its context ends or
// the gate closes; any other name answers at once. The controller's
// Shutdown is answered at once on the loop's thread.
class Health final : public health::Health::WithAsyncMethod_Check<health::Health::Service>,
                     public QueuedCalls {
 public:
  explicit Health(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void StartCalls(CallLoop& loop) override {
    ServeUnary<health::HealthCheckRequest, health::HealthCheckResponse>(
        loop, CallMode::kQuick, [this](auto*... a) { RequestCheck(a...); },
        [seen = seen_](const cc::Context& ctx, const health::HealthCheckRequest& req,
                       health::HealthCheckResponse* resp) {
          if (req.service() == "block") {
            {
              std::lock_guard lock(seen->mu);
              ++seen->entered[req.service()];
            }
            cc::Signal gate = seen->gate;
            while (!ctx.Done().WaitFor(1ms) && !gate.IsClosed()) {
            }
            std::lock_guard lock(seen->mu);
            seen->ends.push_back(ctx.Err() ? ctx.Err().Message() : "gate");
            return grpc::Status(grpc::StatusCode::ABORTED, "ended");
          }
          {
            std::lock_guard lock(seen->mu);
            seen->threads.push_back(ThreadName());
          }
          resp->set_status(health::HealthCheckResponse::SERVING);
          return grpc::Status::OK;
        });
  }

 private:
  std::shared_ptr<Seen> seen_;
};

class Stopper final : public ::plugin::GRPCController::AsyncService, public QueuedCalls {
 public:
  explicit Stopper(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  void StartCalls(CallLoop& loop) override {
    ServeUnary<::plugin::Empty, ::plugin::Empty>(
        loop, CallMode::kAtOnce, [this](auto*... a) { RequestShutdown(a...); },
        [seen = seen_](const cc::Context&, const ::plugin::Empty&, ::plugin::Empty*) {
          std::lock_guard lock(seen->mu);
          ++seen->controller;
          return grpc::Status::OK;
        });
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// A server with both services on a Unix socket, and its call loop.
class CallLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CallPoolLimits l = CallPoolLimits::Default();
    l.inline_calls = kInline;
    // Workers of earlier tests wait idle: they count as this test's.
    workers_ = CallPool::Get().Snapshot().workers + kWorkers;
    l.workers = workers_;
    l.max_wait = 1h;
    CallPool::Get().SetLimits(l);
    StartServer();
  }
  // A server on a socket of its own, its loop and the stubs; the last
  // ones stay until the next start.
  void StartServer() {
    const std::string socket = tmp_.Path() + "/s" + std::to_string(servers_++);
    services_ = {std::make_shared<Health>(seen_), std::make_shared<Stopper>(seen_)};
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
    for (auto& s : services_) builder.RegisterService(s.get());
    loop_ = CallLoop::For(builder, services_);
    ASSERT_TRUE(loop_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    stopped_ = false;
    ASSERT_FALSE(loop_->Start());
    channel_ = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
    health_ = health::Health::NewStub(channel_);
    controller_ = ::plugin::GRPCController::NewStub(channel_);
  }
  void TearDown() override {
    seen_->gate.Close();
    StopServer();
    for (auto& b : blocked_) {
      if (b->t.joinable()) b->t.join();
    }
    CallPool::Get().SetLimits(CallPoolLimits::Default());
  }
  void StopServer() {
    if (!server_ || stopped_) return;
    stopped_ = true;
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    loop_->Stop();
  }

  grpc::StatusCode Check(const std::string& service, grpc::ClientContext* ctx = nullptr) {
    grpc::ClientContext own;
    health::HealthCheckRequest req;
    req.set_service(service);
    health::HealthCheckResponse resp;
    return health_->Check(ctx ? ctx : &own, req, &resp).error_code();
  }
  grpc::StatusCode Controller() {
    grpc::ClientContext ctx;
    ::plugin::Empty req, resp;
    return controller_->Shutdown(&ctx, req, &resp).error_code();
  }

  // Blocking calls, each on a thread of its own, cancelled by the test.
  struct Blocked {
    std::unique_ptr<grpc::ClientContext> ctx = std::make_unique<grpc::ClientContext>();
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::atomic<bool> done{false};
    std::thread t;
  };
  void Block(int n) {
    for (int i = 0; i < n; ++i) {
      blocked_.push_back(std::make_unique<Blocked>());
      Blocked* b = blocked_.back().get();
      b->t = std::thread([this, b] {
        b->code = Check("block", b->ctx.get());
        b->done = true;
      });
    }
  }
  void CancelBlocked() {
    for (auto& b : blocked_) b->ctx->TryCancel();
    for (auto& b : blocked_) b->t.join();
  }
  std::string Returned() {
    std::string out;
    for (auto& b : blocked_) {
      if (b->done) out += " " + std::to_string(static_cast<int>(b->code));
    }
    return ", returned:" + out;
  }
  std::string Counts() {
    const CallPool::Counts c = CallPool::Get().Snapshot();
    return "entered " + std::to_string(seen_->Entered("block")) + ", inline " +
           std::to_string(c.inline_running) + ", waiting " + std::to_string(c.waiting) +
           ", workers " + std::to_string(c.workers) + " of " + std::to_string(workers_) +
           ", loop threads " + std::to_string(loop_->Threads()) + Returned();
  }
  bool Eventually(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  static constexpr int kInline = 2;
  static constexpr int kWorkers = 2;
  PrivateTmpDir tmp_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::vector<std::shared_ptr<grpc::Service>> services_;
  std::unique_ptr<CallLoop> loop_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<health::Health::Stub> health_;
  std::unique_ptr<::plugin::GRPCController::Stub> controller_;
  std::vector<std::unique_ptr<Blocked>> blocked_;
  int workers_ = 0;
  int servers_ = 0;
  bool stopped_ = false;
};

TEST(CallLoopForTest, OnlyServersWithQueuedCallsGetALoop) {
  grpc::ServerBuilder builder;
  std::vector<std::shared_ptr<grpc::Service>> plain = {
      std::make_shared<health::Health::Service>()};
  EXPECT_FALSE(CallLoop::For(builder, plain));
}

// Quick calls are answered by the loop's own thread, with no hand-over.
TEST_F(CallLoopTest, QuickCallsRunOnTheLoopsThread) {
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Check(""), grpc::StatusCode::OK);
  ASSERT_EQ(Controller(), grpc::StatusCode::OK);
  std::lock_guard lock(seen_->mu);
  for (const auto& t : seen_->threads) EXPECT_EQ(t, "plugin-serve");
  EXPECT_EQ(seen_->controller, 1);
  EXPECT_LE(loop_->Threads(), kInline + 1);
}

// A handler that blocks on the loop's thread holds the other calls up for a
// tick or two only, and hears of its call's cancel.
TEST_F(CallLoopTest, ABlockedHandlerHoldsUpNoOtherCallAndHearsOfItsCancel) {
  Block(1);
  ASSERT_TRUE(Eventually([&] { return seen_->Entered("block") == 1; }));
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Check(""), grpc::StatusCode::OK);
  EXPECT_EQ(Controller(), grpc::StatusCode::OK);
  CancelBlocked();
  EXPECT_EQ(blocked_[0]->code, grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(Eventually([&] { return seen_->Ends() == 1; }));
  std::lock_guard lock(seen_->mu);
  EXPECT_EQ(seen_->ends[0], "context canceled");
}

// Handlers beyond the inline slots run on the pool's workers, the rest wait
// in its queue; the loop keeps within its threads, still answers what never
// waits, and a call cancelled while it waits leaves the queue at once.
TEST_F(CallLoopTest, CallsBeyondTheSlotsGoToTheWorkersAndTheLoopStaysBounded) {
  const int kRunning = kInline + workers_;
  Block(kRunning);
  ASSERT_TRUE(Eventually([&] { return seen_->Entered("block") == kRunning; })) << Counts();
  EXPECT_EQ(CallPool::Get().Snapshot().inline_running, kInline);
  for (int waiting = 1; waiting <= 3; ++waiting) {
    Block(1);
    ASSERT_TRUE(Eventually([&] { return CallPool::Get().Snapshot().waiting == waiting; }))
        << Counts();
  }
  EXPECT_EQ(loop_->Threads(), kInline + 1);
  EXPECT_EQ(Controller(), grpc::StatusCode::OK);

  blocked_.back()->ctx->TryCancel();
  EXPECT_TRUE(Eventually([&] { return CallPool::Get().Snapshot().waiting == 2; }));
  EXPECT_EQ(seen_->Entered("block"), kRunning);

  CancelBlocked();
  // A waiting call may reach a worker that its cancel freed before its own
  // cancel is seen: it then ends at once.
  ASSERT_TRUE(Eventually([&] { return seen_->Ends() == static_cast<size_t>(seen_->Entered("block")); }));
  EXPECT_LE(seen_->Entered("block"), kRunning + 2);
  // A handler has ended before it answers and gives its slot back.
  EXPECT_TRUE(Eventually([&] { return CallPool::Get().Snapshot().waiting == 0; }));
  EXPECT_TRUE(Eventually([&] { return CallPool::Get().Snapshot().inline_running == 0; }))
      << Counts();
  EXPECT_EQ(Check(""), grpc::StatusCode::OK);
  EXPECT_LE(loop_->Threads(), kInline + 1);
}

// A method whose next call cannot be posted (out of memory) is served again:
// the loop posts the call once more before it waits, or, while the posts
// keep failing (longer than the quiet ticks after which the loop sleeps)
// and nothing else comes, at its ticks.
TEST_F(CallLoopTest, AMethodWhosePostFailedAnswersAgain) {
  struct Case {
    const char* name;
    int failures;
  };
  for (const Case& c : {Case{"posted again before the loop waits", 1},
                        Case{"posted again at a tick, failing for 30 ticks", 30}}) {
    SCOPED_TRACE(c.name);
    loop_->FailPostsForTesting(c.failures);
    // Its start posts the next call, which fails.
    ASSERT_EQ(Check(""), grpc::StatusCode::OK);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    EXPECT_EQ(Check("", &ctx), grpc::StatusCode::OK);
    EXPECT_EQ(Check(""), grpc::StatusCode::OK);
  }
  EXPECT_EQ(Controller(), grpc::StatusCode::OK);
}

// Stopping waits for the calls still running (the server's shutdown
// cancels them) and ends every thread of the loop.
TEST_F(CallLoopTest, StopEndsTheRunningCallsAndEveryThread) {
  Block(kInline + 1);
  ASSERT_TRUE(Eventually([&] { return seen_->Entered("block") == kInline + 1; })) << Counts();
  EXPECT_GE(loop_->Threads(), 2);
  StopServer();
  EXPECT_EQ(seen_->Ends(), static_cast<size_t>(kInline + 1));
  EXPECT_EQ(loop_->Threads(), 0);
  for (auto& b : blocked_) b->t.join();
  for (auto& b : blocked_) EXPECT_NE(b->code, grpc::StatusCode::OK);
}

// A thread that serves the last events after the queue's shutdown may start
// a standby thread while the loop stops: the stop joins it too, so no
// thread outlives the loop (one left would end the process with the loop).
TEST_F(CallLoopTest, StopJoinsTheThreadsStartedWhileItStops) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // Handlers that block hold threads of the loop until the stop cancels
    // them; each such thread then goes back to the queue.
    Block(kInline + 1);
    ASSERT_TRUE(Eventually([&] { return seen_->Entered("block") == (round + 1) * (kInline + 1); }))
        << Counts();
    StopServer();
    ASSERT_EQ(loop_->Threads(), 0);
    loop_.reset();
    server_.reset();
    for (auto& b : blocked_) b->t.join();
    blocked_.clear();
    StartServer();
  }
}

}  // namespace
}  // namespace firewall::plugin::process
