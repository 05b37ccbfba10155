// Two cranes at work in the docks module: the units they accept, the
// micro-tasks their handler and loader hold, and how the handler ends
// terminals the peer stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/log/capture_test.hpp"
#include "privnet/docks/crane_testutil_test.hpp"

namespace privnet::docks {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

// A ship over one end of a socket pair that notes the docks module's
// micro-tasks whenever it is loaded.
class WatchedShip final : public ships::ShipBase {
 public:
  WatchedShip(int fd, bool mine) {
    conn_ = std::make_shared<ships::FdConn>(fd);
    mine_ = mine;
    secure_ = true;
    loadSize_ = 1380;
    initBase();
  }
  ~WatchedShip() override { Sink(); }
  foundation::Error Load(std::span<const uint8_t> data) override {
    loads.fetch_add(1);
    if (craneModule()->microTaskCount() < 1) loadsWithoutMicroTask.fetch_add(1);
    return ShipBase::Load(data);
  }
  std::atomic<int> loads{0}, loadsWithoutMicroTask{0};
};

// A terminal that takes units, checks them against what the sender made
// and notes the micro-tasks held while it is handed them.
class SinkTerminal final : public terminal::TerminalInterface {
 public:
  SinkTerminal(uint32_t id, const std::shared_ptr<Crane>& crane) : id_(id), crane_(crane) {}
  // Notes the reason and, like a terminal at the end of its abandon
  // procedure, tells the crane it is gone.
  void Abandon(Error err) override {
    {
      std::lock_guard g(mu_);
      abandons_.push_back(err);
      cv_.notify_all();
    }
    if (auto c = crane_.lock()) c->AbandonTerminal(id_, Error());
  }
  Context Ctx() const override { return foundation::concurrency::Context::Background(); }
  Error Deliver(Container c) override {
    if (craneModule()->microTaskCount() < 1) withoutMicroTask_.fetch_add(1);
    std::lock_guard g(mu_);
    units_.push_back(c.CompileData().ToVector());
    bytes_ += c.Length();
    cv_.notify_all();
    return {};
  }
  void Flush() override {}
  std::string FmtID() const override { return "sink#" + std::to_string(id_); }
  uint32_t ID() const override { return id_; }

  bool WaitUnits(size_t n, std::chrono::seconds d = 60s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return units_.size() >= n; });
  }
  bool WaitAbandoned(std::chrono::seconds d = 20s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return !abandons_.empty(); });
  }
  std::vector<std::vector<uint8_t>> Units() {
    std::lock_guard g(mu_);
    return units_;
  }
  size_t Bytes() {
    std::lock_guard g(mu_);
    return bytes_;
  }
  std::vector<Error> Abandons() {
    std::lock_guard g(mu_);
    return abandons_;
  }
  int WithoutMicroTask() const { return withoutMicroTask_.load(); }

 private:
  const uint32_t id_;
  const std::weak_ptr<Crane> crane_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> units_;
  size_t bytes_ = 0;
  std::vector<Error> abandons_;
  std::atomic<int> withoutMicroTask_{0};
};

// Two cranes over a socket pair whose workers run on threads of the test;
// their short workers run in the docks module.
struct CranePair {
  std::shared_ptr<WatchedShip> shipA, shipB;
  std::shared_ptr<Crane> a, b;
  std::vector<std::thread> threads;

  CranePair() {
    craneModule();
    Pair p = SocketPair();
    shipA = std::make_shared<WatchedShip>(p.a, true);
    shipB = std::make_shared<WatchedShip>(p.b, false);
    auto ca = Crane::NewCrane(foundation::concurrency::Context::Background(), shipA, nullptr,
                              nullptr, Deps());
    auto cb = Crane::NewCrane(foundation::concurrency::Context::Background(), shipB, nullptr,
                              nullptr, Deps());
    EXPECT_TRUE(ca.has_value() && cb.has_value());
    a = *ca;
    b = *cb;
  }
  void Start() {
    for (auto& c : {a, b}) {
      threads.emplace_back([c] { (void)c->RunUnloader(c->Ctx()); });
      threads.emplace_back([c] { (void)c->RunHandler(c->Ctx()); });
      threads.emplace_back([c] { (void)c->RunLoader(c->Ctx()); });
    }
  }
  ~CranePair() {
    a->Stop(Error());
    b->Stop(Error());
    for (auto& t : threads) t.join();
  }
};

size_t varintLen(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// One frame of n bytes in all, its length varint included.
Container frameOf(size_t n, uint32_t id, terminal::MsgType type, uint8_t fill) {
  size_t payload = 0;
  for (size_t lenLen = 1; lenLen <= 3; ++lenLen) {
    if (varintLen(n - lenLen) == lenLen) {
      payload = n - lenLen - varintLen(id | type);
      break;
    }
  }
  Container c = Container::New({Slice(std::vector<uint8_t>(payload, fill))});
  terminal::MakeMsg(c, id, type);
  EXPECT_EQ(c.Length(), n);
  return c;
}

Container stopFrame(uint32_t id, uint8_t errID) {
  Container c = Container::New({Slice(std::vector<uint8_t>{errID})});
  terminal::MakeMsg(c, id, terminal::MsgTypeStop);
  return c;
}

class CraneWorkTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(AllWorkersDone()); }
};

TEST_F(CraneWorkTest, AUnitLongerThanOneSegmentIsRefusedToItsSubmitter) {
  CranePair p;
  auto sink = std::make_shared<SinkTerminal>(8, p.b);
  p.b->setTerminal(sink);
  p.Start();

  for (bool important : {false, true}) {
    Container tooLong = frameOf(terminal::kMaxSegmentLength + 1, 8, terminal::MsgTypeData, 0x61);
    Error err = important ? p.a->submitImportantTerminalMsg(std::move(tooLong), false)
                          : p.a->submitTerminalMsg(std::move(tooLong), false);
    EXPECT_TRUE(err.Is(terminal::ErrIncorrectUsage())) << err.Message();
    EXPECT_EQ(err.Message(), "incorrect usage: unit of 16385 bytes exceeds one segment (at most 16384)");
  }
  // The longest unit goes, and arrives whole.
  Container longest = frameOf(terminal::kMaxSegmentLength, 8, terminal::MsgTypeData, 0x62);
  ASSERT_FALSE(p.a->submitTerminalMsg(longest, false));
  ASSERT_TRUE(sink->WaitUnits(1));
  auto units = sink->Units();
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].size(), terminal::kMaxSegmentLength - 3);
  EXPECT_TRUE(std::all_of(units[0].begin(), units[0].end(), [](uint8_t b) { return b == 0x62; }));
  EXPECT_FALSE(p.a->Stopped());
  EXPECT_FALSE(p.b->Stopped());
}

TEST_F(CraneWorkTest, HandlerAndLoaderHoldMicroTasksWhileTheyMoveShipments) {
  CranePair p;
  auto sink = std::make_shared<SinkTerminal>(8, p.b);
  p.b->setTerminal(sink);
  p.Start();

  // 8 MiB in frames of 8000 bytes, each a shipment and a bit.
  const size_t frames = (8u << 20) / 8000;
  std::thread send([&] {
    for (size_t i = 0; i < frames; ++i) {
      ASSERT_FALSE(
          p.a->submitTerminalMsg(frameOf(8000, 8, terminal::MsgTypeData, uint8_t(i)), false));
    }
  });
  send.join();
  ASSERT_TRUE(sink->WaitUnits(frames, 120s));
  auto units = sink->Units();
  for (size_t i = 0; i < frames; ++i) {
    ASSERT_EQ(units[i].size(), 8000u - 3) << i;
    ASSERT_EQ(units[i][0], uint8_t(i)) << i;
  }
  EXPECT_EQ(sink->WithoutMicroTask(), 0);
  EXPECT_GT(p.shipA->loads.load(), 0);
  EXPECT_EQ(p.shipA->loadsWithoutMicroTask.load(), 0);
  // Let go again once they wait.
  EXPECT_TRUE(eventually([] { return craneModule()->microTaskCount() == 0; }));
}

TEST_F(CraneWorkTest, StopsThePeerSendsStartAtMostOneWorkerPerTerminal) {
  foundation::log::testing::LogCapture logs;
  CranePair p;
  auto live = std::make_shared<SinkTerminal>(16, p.b);
  auto last = std::make_shared<SinkTerminal>(24, p.b);
  p.b->setTerminal(live);
  p.b->setTerminal(last);
  p.Start();
  const int32_t before = craneModule()->workerCount();

  // Watches the workers of the docks module while the handler works.
  std::atomic<bool> done{false};
  std::atomic<int32_t> most{before};
  std::thread watch([&] {
    while (!done.load()) {
      int32_t n = craneModule()->workerCount();
      int32_t m = most.load();
      while (n > m && !most.compare_exchange_weak(m, n)) {
      }
      std::this_thread::yield();
    }
  });
  // 20,000 stops for terminals that do not exist and 1,000 for a live one
  // (an internal error), then data for another.
  std::thread send([&] {
    for (uint32_t i = 1; i <= 20000; ++i) {
      ASSERT_FALSE(p.a->submitTerminalMsg(stopFrame(1000 + i * 8, 0x02), false));
      if (i % 20 == 0) {
        ASSERT_FALSE(p.a->submitTerminalMsg(stopFrame(16, 0x08), false));
      }
    }
    ASSERT_FALSE(p.a->submitTerminalMsg(frameOf(4, 24, terminal::MsgTypeData, 0x63), false));
  });
  send.join();
  ASSERT_TRUE(last->WaitUnits(1));
  ASSERT_TRUE(live->WaitAbandoned());
  done.store(true);
  watch.join();

  // The live terminal was ended once, by one worker; the unknown IDs
  // started none.
  EXPECT_LE(most.load(), before + 1);
  EXPECT_FALSE(p.b->getTerminal(16).second);
  EXPECT_TRUE(eventually([&] { return craneModule()->workerCount() == before; }));
  auto abandons = live->Abandons();
  ASSERT_EQ(abandons.size(), 1u);
  EXPECT_TRUE(abandons[0].Is(terminal::ErrInternalError()));
  EXPECT_TRUE(abandons[0].IsExternal());
  // Its log line names the terminal's type.
  EXPECT_TRUE(eventually([&] { return logs.Count("wyr/docks: *docks.SinkTerminal sink#16: [ext] internal error") == 1; }))
      << logs.All();
  EXPECT_EQ(logs.Count("wyr/docks: terminal "), 0u);
}

}  // namespace
}  // namespace privnet::docks
