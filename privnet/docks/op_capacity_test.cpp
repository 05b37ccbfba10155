/*
 * Drives the capacity test from both ends: against recording terminals, where the test plays the
 * peer by hand with Deliver(), and over a Pair, where two real ends run against each other. Both
 * ends of a pair live in one process and share its guard, so the starting end sets testing and
 * leaves the guard to the peer's end. Deliver() returns an error, so EXPECT_FALSE on it means that
 * there was none. Results are compared as text: error ID and message, or a fixed word for a
 * measured test.
 */
#include "privnet/docks/op_capacity.hpp"

#include <gtest/gtest.h>

#include "foundation/formats/dsd/dsd.hpp"
#include "privnet/docks/ops_testutil_test.hpp"

namespace privnet::docks {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
using terminal::testing::Bytes;
using terminal::testing::C;

std::string packedHex(const CapacityTestOptions& o) {
  auto p = PackCapacityTestOptions(o);
  EXPECT_TRUE(p.has_value());
  return p ? Hex(*p) : "";
}

int64_t storedCapacity(const std::shared_ptr<hub::Hub>& h) {
  return h->GetMeasurements()->GetCapacity().first;
}

class CapacityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env();
    ASSERT_FALSE(CapacityTestRunning());
  }
  void TearDown() override {
    // Every test leaves the guard free and no worker behind.
    EXPECT_TRUE(eventually([] { return !CapacityTestRunning(); }));
    EXPECT_TRUE(eventually([] { return env().docks->workerCount() == 0; }));
  }
};

TEST_F(CapacityTest, OptionsOnTheWire) {
  // Defaults: 50,000,000 bytes and 5 s, CBOR in the envelope.
  const std::string def =
      "43 a2 6a 54 65 73 74 56 6f 6c 75 6d 65 1a 02 fa f0 80 67 4d 61 78 54 69 6d 65 1b 00 00 00 "
      "01 2a 05 f2 00";
  EXPECT_EQ(packedHex({}), def);

  // The starting end sends them after the type and nothing else yet.
  auto t = std::make_shared<RecTerminal>();
  CapacityTestOptions testing;
  testing.testing = true;
  auto op = NewCapacityTestOp(t, &testing);
  ASSERT_TRUE(op.has_value()) << op.error().Message();
  ASSERT_EQ(t->Inits().size(), 1u);
  EXPECT_EQ(t->Inits()[0], "08 63 61 70 61 63 69 74 79 " + def);
  EXPECT_FALSE(CapacityTestRunning());  // a test with testing set takes no guard
  // Nothing was delivered, so the sender must not have started. There is no event to wait for,
  // hence a short pause in which a wrong block would show up.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(t->Fillers(), 0u);
  // The stop comes before any measurement, so the result is turned into a cancellation that quotes
  // the stop's message.
  t->OpEnd(*op, terminal::ErrStopping());
  EXPECT_EQ(waitResult((*op)->Result()),
            "125 context canceled: capacity test ended before it was measured: stopping");

  // The peer reads any format of the envelope.
  auto json = Bytes("4a");
  std::string text = R"({"TestVolume":7,"MaxTime":9})";
  json.insert(json.end(), text.begin(), text.end());
  auto parsed = ParseCapacityTestOptions(json);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->TestVolume, 7);
  EXPECT_EQ(parsed->MaxTime, 9ns);
}

TEST_F(CapacityTest, PeerChecksTheOptions) {
  struct Case {
    const char* name;
    int64_t volume;
    std::chrono::nanoseconds maxTime;
    std::string want;  // "" accepted
  };
  // The maxima themselves are allowed; one byte or one nanosecond more is refused. There is no
  // lower limit, so 0 and -1 s start a test too.
  const Case cases[] = {
      {"volume over the maximum", 100000001, 1s, "15 invalid options: maximum volume exceeded"},
      {"maxtime over the maximum", 1000, 15s + 1ns, "15 invalid options: maximum maxtime exceeded"},
      {"both maxima", 100000000, 15s, ""},
      {"zero and negative", 0, -1s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<RecTerminal>();
    CapacityTestOptions o;
    o.TestVolume = c.volume;
    o.MaxTime = c.maxTime;
    auto packed = PackCapacityTestOptions(o);
    ASSERT_TRUE(packed.has_value());
    terminal::OpRun run = runCapacityTestOp(t, 12, Container::New({std::move(*packed)}));
    if (!c.want.empty()) {
      EXPECT_FALSE(run.op);
      EXPECT_EQ(fmt::format("{} {}", run.err.ID(), run.err.Message()), c.want);
      EXPECT_FALSE(CapacityTestRunning());
      continue;
    }
    ASSERT_TRUE(run.op) << run.err.Message();
    EXPECT_EQ(run.op->ID(), 12u);
    EXPECT_TRUE(CapacityTestRunning());
    // The peer's end sends at once.
    EXPECT_TRUE(eventually([&] { return t->Fillers() > 0; }));
    // The operation is ended by hand, then the guard and the workers are awaited, because the next
    // case needs the guard free.
    t->OpEnd(run.op, terminal::ErrStopping());
    EXPECT_TRUE(eventually([] { return !CapacityTestRunning(); }));
    EXPECT_TRUE(eventually([] { return env().docks->workerCount() == 0; }));
  }

  // Options that do not load.
  auto t = std::make_shared<RecTerminal>();
  terminal::OpRun run = runCapacityTestOp(t, 12, C("43 ff"));
  EXPECT_EQ(run.err.ID(), terminal::ErrMalformedData().ID());
  EXPECT_TRUE(run.err.Message().starts_with("malformed data: failed to parse options: "))
      << run.err.Message();
  EXPECT_FALSE(CapacityTestRunning());
}

TEST_F(CapacityTest, Formula) {
  struct Case {
    int64_t sent, received;
    std::chrono::nanoseconds needed;
    int64_t want;
  };
  // In the first row each count is 50,000,000 bytes plus a 3-byte acknowledgement: 100000006 * 8 =
  // 800000048 bits over 2 s, halved to 200000012.
  const Case cases[] = {
      {50000003, 50000003, 2s, 200000012},
      {1000, 1000, 1s, 8000},
      {0, 0, 1s, 0},
      {1000, 0, 0ns, 4000000000000},  // 0 counts as 1 ns
      {1000, 0, -5ns, 4000000000000},
      {2003, 2006, 1s, 16036},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capacityBitsPerSecond(c.sent, c.received, c.needed), c.want)
        << c.sent << " " << c.received << " " << c.needed.count();
  }
}

// A scripted clock: every reading is the next value.
class ScriptClock {
 public:
  // steps must not be empty: once all values are used, the last one is repeated for every further
  // reading.
  explicit ScriptClock(std::vector<cc::Duration> steps) : steps_(std::move(steps)) {}
  TimePoint Now() {
    std::lock_guard g(mu_);
    cc::Duration d = i_ < steps_.size() ? steps_[i_] : steps_.back();
    ++i_;
    return TimePoint() + 1h + d;
  }

 private:
  std::mutex mu_;
  std::vector<cc::Duration> steps_;
  size_t i_ = 0;
};

TEST_F(CapacityTest, PeerEndCountsAndReports) {
  Timings timings({});
  // The handler reads the clock twice: 0 s at the first message and 1 s when it reports. The
  // measured time is thus exactly 1 s, and the result can be checked to the bit.
  ScriptClock clock({0s, 1s});
  // clock is captured by reference and must outlive the handler's last reading; waiting for the
  // result below ensures that.
  detail::setMeasureClockForTesting([&] { return clock.Now(); });
  auto h = newHub("capacity-peer-end");
  auto t = std::make_shared<RecController>(h, false);
  CapacityTestOptions o;
  o.TestVolume = 2000;
  o.MaxTime = 15s;
  auto packed = PackCapacityTestOptions(o);
  ASSERT_TRUE(packed.has_value());
  terminal::OpRun run = runCapacityTestOp(t, 12, Container::New({std::move(*packed)}));
  ASSERT_TRUE(run.op) << run.err.Message();
  auto op = std::static_pointer_cast<CapacityTestOp>(run.op);
  // Two blocks reach the volume; the sender stops there.
  ASSERT_TRUE(eventually([&] { return op->DataSent() == 2000; }));

  Container filler = Container::New({foundation::container::Slice(std::vector<uint8_t>(1000))});
  // The received count goes 1000, 1003, 2003, which passes 2000 only with the third message, and
  // ends at 2006 with the acknowledgement.
  EXPECT_FALSE(op->Deliver(filler));
  EXPECT_FALSE(op->Deliver(C("41 42 43")));  // 3 bytes, not "ACK": filler
  EXPECT_FALSE(op->Deliver(filler));         // 2003 bytes: acknowledged
  ASSERT_TRUE(eventually([&] { return t->SentHex().size() == 1; }));
  EXPECT_EQ(t->SentHex()[0], "41 43 4b");
  // Our side has its volume, but the operation stays open until the peer acknowledges too.
  EXPECT_TRUE(t->Ends().empty());
  EXPECT_FALSE(op->Deliver(C("41 43 4b")));  // the peer's acknowledgement
  EXPECT_EQ(waitResult(op->Result()), "<none>");
  // (2003 sent + 2006 received) * 8 / 1 s / 2
  EXPECT_EQ(op->TestResult(), 16036);
  EXPECT_EQ(storedCapacity(h), 16036);
  EXPECT_EQ(t->Fillers(), 2u);
  EXPECT_GE(t->flushes.load(), 1);
}

TEST_F(CapacityTest, WhereTheMeasurementGoes) {
  struct Case {
    const char* name;
    bool controller, withHub, mine;
    std::string want;
  };
  // With a controller but no hub, only mine decides: false gives a measured test with nothing
  // stored, true gives an error. A terminal that is no controller fails too.
  const Case cases[] = {
      {"launching end with hub", true, true, true, "<none>"},
      {"docked end without hub", true, false, false, "<none>"},
      {"launching end without hub", true, false, true,
       "8 internal error: capacity operation was run on crane abc123 to test without a connected "
       "hub set"},
      {"no crane controller", false, false, false,
       "8 internal error: capacity operation was run on terminal that is not a crane controller, "
       "but privnet::docks::testing::RecTerminal"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = newHub(fmt::format("capacity-where-{}", n++));
    std::shared_ptr<RecTerminalBase> t;
    if (c.controller) {
      t = std::make_shared<RecController>(c.withHub ? h : nullptr, c.mine);
    } else {
      t = std::make_shared<RecTerminal>();
    }
    CapacityTestOptions o;
    o.TestVolume = 1000;
    o.testing = true;
    auto op = NewCapacityTestOp(t, &o);
    ASSERT_TRUE(op.has_value());
    Container filler = Container::New({foundation::container::Slice(std::vector<uint8_t>(1000))});
    EXPECT_FALSE((*op)->Deliver(filler));
    // 1003 bytes are one block and the acknowledgement. Waiting for both makes sure that the
    // peer's "ACK" below is the last thing missing; delivered earlier, it could end the test
    // before the sender's block is counted.
    ASSERT_TRUE(eventually([&] { return (*op)->DataSent() >= 1003; }));
    EXPECT_FALSE((*op)->Deliver(C("41 43 4b")));
    EXPECT_EQ(waitResult((*op)->Result()), c.want);
    // A hub is made in every case but attached in only one, so its stored value shows whether
    // anything was written.
    EXPECT_EQ(storedCapacity(h) > 0, c.withHub);
  }
}

TEST_F(CapacityTest, EndsFromThePeer) {
  struct Case {
    const char* name;
    bool ackFirst;  // the peer's acknowledgement was handed over before the stop
    Error stop;
    std::string want;
    bool stored;
  };
  // A stop after a finished exchange keeps the measurement, a failure passes its own error on, and
  // a stop before the peer's acknowledgement becomes a cancellation.
  const Case cases[] = {
      // The peer finished first: its stop follows its acknowledgement.
      {"peer done, then stop", true, terminal::ErrStopping().AsExternal(), "<none>", true},
      {"peer failed", false, terminal::ErrIntegrity().AsExternal(), "14 [ext] integrity violated",
       false},
      {"peer stopped early", false, terminal::ErrStopping().AsExternal(),
       "125 context canceled: capacity test ended before it was measured: [ext] stopping", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = newHub(fmt::format("capacity-peer-ends-{}", n++));
    auto t = std::make_shared<RecController>(h, true);
    CapacityTestOptions o;
    o.TestVolume = 1000;
    o.testing = true;
    auto op = NewCapacityTestOp(t, &o);
    ASSERT_TRUE(op.has_value());
    Container filler = Container::New({foundation::container::Slice(std::vector<uint8_t>(1000))});
    EXPECT_FALSE((*op)->Deliver(filler));
    ASSERT_TRUE(eventually([&] { return (*op)->DataSent() >= 1003; }));
    if (c.ackFirst) {
      // Deliver() returns only when the handler has taken the message, so the stop that follows
      // finds the measurement already under way and leaves the result to the handler.
      EXPECT_FALSE((*op)->Deliver(C("41 43 4b")));
    }
    t->OpEnd(*op, c.stop);
    if (!c.ackFirst) {
      EXPECT_FALSE((*op)->Deliver(C("41 43 4b")));  // dropped
    }
    EXPECT_EQ(waitResult((*op)->Result()), c.want);
    EXPECT_TRUE(eventually([&] { return env().docks->workerCount() == 0; }));
    EXPECT_EQ(storedCapacity(h) > 0, c.stored);
  }
}

TEST_F(CapacityTest, FailedSendsEndTheTest) {
  auto t = std::make_shared<RecTerminal>();
  t->sendErr = terminal::ErrTimeout();
  CapacityTestOptions o;
  o.testing = true;
  auto op = NewCapacityTestOp(t, &o);
  ASSERT_TRUE(op.has_value());
  // The first block starts the sender, whose send fails.
  Container filler = Container::New({foundation::container::Slice(std::vector<uint8_t>(1000))});
  // The volume stays at 50,000,000, so one block of 1000 brings no acknowledgement from the
  // handler, and the sender's send is the one that fails.
  EXPECT_FALSE((*op)->Deliver(filler));
  EXPECT_EQ(waitResult((*op)->Result()), "62 failed to send capacity test data: timed out");
}

TEST_F(CapacityTest, OverThePair) {
  Timings timings({});
  auto hubA = newHub("capacity-pair-a");
  auto hubB = newHub("capacity-pair-b");
  Pair p(hubA, hubB);
  CapacityTestOptions o;
  o.TestVolume = 300000;
  o.testing = true;
  auto op = NewCapacityTestOp(p.a, &o);
  ASSERT_TRUE(op.has_value()) << op.error().Message();
  EXPECT_EQ(waitResult((*op)->Result()), "<none>");
  EXPECT_GT((*op)->TestResult(), 0);
  // hubB is the hub that end a measures, so its value is the figure of the end started here.
  EXPECT_EQ(storedCapacity(hubB), (*op)->TestResult());
  EXPECT_GE((*op)->DataSent(), 300003);
  EXPECT_TRUE(eventually([&] { return p.Idle(); }));
}

TEST_F(CapacityTest, ShortMaxTimeGivesAPartialResult) {
  Timings timings({});
  auto hubB = newHub("capacity-partial-b");
  Pair p(newHub("capacity-partial-a"), hubB);
  CapacityTestOptions o;
  o.TestVolume = maxCapacityTestVolume;
  // The limit is meant to run out long before 100,000,000 bytes are received. The starting end
  // begins to count at the peer's first block, before it sends any itself, so its limit starts
  // ahead of the peer's.
  o.MaxTime = 100ms;
  o.testing = true;
  auto op = NewCapacityTestOp(p.a, &o);
  ASSERT_TRUE(op.has_value()) << op.error().Message();
  EXPECT_EQ(waitResult((*op)->Result()), "<none>");
  EXPECT_GT((*op)->TestResult(), 0);
  EXPECT_LT((*op)->DataSent(), maxCapacityTestVolume);
  EXPECT_EQ(storedCapacity(hubB), (*op)->TestResult());
  EXPECT_TRUE(eventually([&] { return p.Idle(); }));
}

TEST_F(CapacityTest, OneTestAtATime) {
  Timings timings({});
  // The first test holds the guard until it is fed.
  auto firstHub = newHub("capacity-one-first");
  auto rt = std::make_shared<RecController>(firstHub, true);
  CapacityTestOptions first;
  // testing stays false, so this test takes the guard; it gets no data and just waits, which keeps
  // the guard taken.
  first.TestVolume = 1000;
  auto op = NewCapacityTestOp(rt, &first);
  ASSERT_TRUE(op.has_value()) << op.error().Message();
  EXPECT_TRUE(CapacityTestRunning());

  Pair p(newHub("capacity-one-a"), newHub("capacity-one-b"));
  // Refused at once on either end while the first runs.
  for (auto& c : {p.a, p.b}) {
    // Null options mean the defaults, where testing is false, so the guard is consulted before
    // anything is sent.
    auto second = NewCapacityTestOp(c, nullptr);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().ID(), terminal::ErrTryAgainLater().ID());
    EXPECT_EQ(second.error().Message(), "try again later: another capacity op is already running");
  }
  // A test that skips the guard here is refused by the peer, from either end.
  for (auto& c : {p.a, p.b}) {
    CapacityTestOptions o;
    o.testing = true;
    auto second = NewCapacityTestOp(c, &o);
    ASSERT_TRUE(second.has_value());
    // The ID arrives as "try again later", but without the detail that the local refusal above
    // carries.
    EXPECT_EQ(waitResult((*second)->Result()), "114 [ext] try again later");
    // The refusal left the running test's guard alone.
    EXPECT_TRUE(CapacityTestRunning());
  }
  EXPECT_TRUE(eventually([&] { return p.Idle(); }));

  // The first test completes.
  Container filler = Container::New({foundation::container::Slice(std::vector<uint8_t>(1000))});
  EXPECT_FALSE((*op)->Deliver(filler));
  ASSERT_TRUE(eventually([&] { return (*op)->DataSent() >= 1003; }));
  EXPECT_FALSE((*op)->Deliver(C("41 43 4b")));
  EXPECT_EQ(waitResult((*op)->Result()), "<none>");
  EXPECT_EQ(storedCapacity(firstHub), (*op)->TestResult());
  // Free once the result is out: whoever has it may start the next test.
  EXPECT_FALSE(CapacityTestRunning());
}

TEST_F(CapacityTest, ModuleStopCancels) {
  Timings timings({});
  // A framework of its own, so that shutting it down leaves the shared one in env() running for
  // the tests after this.
  modules::Framework* fw = modules::Framework::New();
  fw->SetLogSink([](modules::LogLevel, const std::string&) {});
  modules::Module* m = fw->Register("docks", nullptr, nullptr, nullptr);
  ASSERT_FALSE(fw->Start());
  SetOperationsModule(m);
  auto hubB = newHub("capacity-stop-b");
  {
    Pair p(newHub("capacity-stop-a"), hubB);
    CapacityTestOptions o;
    // Volume and time are at their maxima, so the test is still busy when the shutdown comes.
    o.TestVolume = maxCapacityTestVolume;
    o.MaxTime = 15s;
    o.testing = true;
    auto op = NewCapacityTestOp(p.a, &o);
    ASSERT_TRUE(op.has_value()) << op.error().Message();
    ASSERT_TRUE(eventually([&] { return (*op)->DataSent() > 0; }));
    EXPECT_FALSE(fw->Shutdown());
    EXPECT_EQ(waitResult((*op)->Result()), "125 context canceled");
    EXPECT_EQ(storedCapacity(hubB), 0);
    EXPECT_TRUE(eventually([] { return !CapacityTestRunning(); }));
    EXPECT_TRUE(eventually([&] { return p.Idle(); }));
  }
  // Puts the shared module back, since later tests start their workers on it and TearDown() counts
  // them there.
  SetOperationsModule(env().docks);
}

TEST_F(CapacityTest, OverallLimit) {
  detail::OpTimings t;
  // Set before the operation starts, because the handler reads the timings once at its start. With
  // no first block, MaxTime never begins and the overall limit alone ends the wait.
  t.capacityTestTimeout = 50ms;
  Timings timings(t);
  auto rt = std::make_shared<RecTerminal>();
  CapacityTestOptions o;
  o.testing = true;
  auto op = NewCapacityTestOp(rt, &o);
  ASSERT_TRUE(op.has_value());
  // No block ever arrives.
  EXPECT_EQ(waitResult((*op)->Result()), "62 timed out");
}

}  // namespace
}  // namespace privnet::docks
