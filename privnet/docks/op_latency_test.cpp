/*
 * Drives both ends of the latency operation: the starting end by hand-made responses to a
 * recording terminal, the echoing end through its runner, and both together over a joined pair.
 * The usual path is to shorten the timings, start the test, read the nonce out of the recorded
 * hex, deliver an answer and wait for the end result. Pause, timeout, measuring clock and
 * operations module are process-wide, so they are set before an operation starts and put back
 * afterwards.
 */
#include "privnet/docks/op_latency.hpp"

#include <gtest/gtest.h>

#include "privnet/docks/ops_testutil_test.hpp"

namespace privnet::docks {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
using terminal::testing::C;

// The tests read 0ns as "nothing stored", which holds only for a hub record that no earlier test
// measured; hence the fresh hub for nearly every case.
std::chrono::nanoseconds storedLatency(const std::shared_ptr<hub::Hub>& h) {
  return h->GetMeasurements()->GetLatency().first;
}

// Only the pause changes. The timeout keeps its default, so a test that wants to run out of time
// sets that as well.
detail::OpTimings shortPause() {
  detail::OpTimings t;
  t.latencyTestPauseDuration = 1ms;
  return t;
}

// The clock reads ping k at k * 10 s and its response latencies[k] later.
class PingClock {
 public:
  explicit PingClock(std::vector<cc::Duration> latencies) : latencies_(std::move(latencies)) {}
  // Relies on the operation reading the clock once per ping and once per response, in turn. With
  // 20ms as the fourth latency, read 6 gives k = 3 and 1h + 30s, read 7 gives 1h + 30s + 20ms, so
  // that run measures 20ms. An extra read would swap the two roles from there on. Responses beyond
  // the list measure zero.
  TimePoint Now() {
    std::lock_guard g(mu_);
    size_t k = reads_ / 2;
    bool response = reads_ % 2 == 1;
    ++reads_;
    cc::Duration at = std::chrono::seconds(10) * static_cast<int64_t>(k);
    if (response && k < latencies_.size()) at += latencies_[k];
    return TimePoint() + 1h + at;
  }

 private:
  std::mutex mu_;
  std::vector<cc::Duration> latencies_;
  size_t reads_ = 0;
};

class LatencyTest : public ::testing::Test {
 protected:
  void SetUp() override { env(); }
  void TearDown() override {
    // Locals of the test body, its Timings included, are gone by now. Waiting for the workers
    // keeps a late one from running on into the next test and its settings.
    EXPECT_TRUE(eventually([] { return env().docks->workerCount() == 0; }));
  }
};

// The ping's bytes after the kind, from a recorded message ("01 <nonce>").
std::string nonceOf(const std::string& pingHex, size_t skip) { return pingHex.substr(skip); }

TEST_F(LatencyTest, MessagesOnTheWire) {
  Timings timings(shortPause());
  auto t = std::make_shared<RecTerminal>();
  auto op = NewLatencyTestOp(t);
  ASSERT_TRUE(op.has_value()) << op.error().Message();
  // The first ping: the type, kind 1 and 16 bytes of nonce.
  ASSERT_EQ(t->Inits().size(), 1u);
  std::string init = t->Inits()[0];
  // The hex form has two digits per byte and a space between bytes, so n bytes take 3n - 1
  // characters. Here 8 bytes are the type with its length in front, 1 is the kind and 16 are the
  // nonce: 25 bytes, 74 characters.
  ASSERT_EQ(init.size(), 3 * (8 + 1 + 16) - 1);
  // Nine bytes at three characters each: the length 07, the seven letters of "latency" and the
  // kind 01. The nonce therefore starts at offset 27, which the other tests use too.
  EXPECT_EQ(init.substr(0, 27), "07 6c 61 74 65 6e 63 79 01 ");
  EXPECT_FALSE((*op)->Deliver(C("02 " + init.substr(27))));
  // The next ping follows the pause as data.
  ASSERT_TRUE(eventually([&] { return t->SentHex().size() == 1; }));
  std::string ping = t->SentHex()[0];
  ASSERT_EQ(ping.size(), 3 * 17 - 1);
  EXPECT_EQ(ping.substr(0, 3), "01 ");
  EXPECT_NE(ping.substr(3), init.substr(27));  // a fresh nonce
  // The second ping is still unanswered here, so only the first run counts in the message below.
  t->OpEnd(*op, terminal::ErrStopping());
  EXPECT_EQ(waitResult((*op)->Result()),
            "125 context canceled: latency test ended after 1 of 10 runs: stopping");

  // The echoing end answers the ping in the init before the operation is
  // even active, and every later one.
  auto peer = std::make_shared<RecTerminal>();
  const std::string nonce = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f";
  terminal::OpRun run = runLatencyTestOp(peer, 12, C("01 " + nonce));
  ASSERT_TRUE(run.op) << run.err.Message();
  EXPECT_EQ(run.op->ID(), 12u);
  // Checked before anything is delivered to the operation, so this answer can only come from the
  // runner.
  ASSERT_EQ(peer->SentHex().size(), 1u);
  EXPECT_EQ(peer->SentHex()[0], "02 " + nonce);
  // Two bytes in place of sixteen: the echoing end sends back whatever follows the kind and leaves
  // judging the nonce to the starting end.
  EXPECT_FALSE(run.op->Deliver(C("01 ff ee")));
  EXPECT_EQ(peer->SentHex()[1], "02 ff ee");
  // One flush per answer, so that the time measured by the other end doesn't include waiting for
  // more data to send.
  EXPECT_EQ(peer->flushes.load(), 2);

  struct Bad {
    std::string init;
    std::string want;
  };
  const Bad bad[] = {
      {"02 " + nonce, "22 incorrect usage: unknown request type"},
      {"", "9 malformed data: failed to get response type: varint: buf too small"},
  };
  // A refused init must leave no operation behind and send no answer.
  for (const Bad& b : bad) {
    auto p = std::make_shared<RecTerminal>();
    terminal::OpRun r = runLatencyTestOp(p, 12, C(b.init));
    EXPECT_FALSE(r.op);
    EXPECT_EQ(fmt::format("{} {}", r.err.ID(), r.err.Message()), b.want);
    EXPECT_TRUE(p->SentHex().empty());
  }
  // A failed send is the runner's failure.
  auto p = std::make_shared<RecTerminal>();
  p->sendErr = terminal::ErrStopping();
  terminal::OpRun r = runLatencyTestOp(p, 12, C("01 " + nonce));
  EXPECT_EQ(r.err.Message(), "failed to send ping response: stopping");
}

// Echoes every ping of the recording terminal until the test has ended.
void echo(RecTerminalBase& t, LatencyTestClientOp& op, size_t pings) {
  for (size_t k = 0; k < pings; ++k) {
    std::string nonce;
    if (k == 0) {
      nonce = nonceOf(t.Inits()[0], 27);
    } else {
      // Ping 0 travels in the init, so ping k is the k-th message sent, at index k - 1. A failed
      // assertion leaves only this helper, not the calling test.
      ASSERT_TRUE(eventually([&] { return t.SentHex().size() >= k; }));
      nonce = nonceOf(t.SentHex()[k - 1], 3);
    }
    EXPECT_FALSE(op.Deliver(C("02 " + nonce)));
  }
}

TEST_F(LatencyTest, TenRunsStoreTheLowest) {
  Timings timings(shortPause());
  // The lowest value stands fourth, so storing the first, the last or the average (50ms) would
  // fail the checks below.
  PingClock clock({50ms, 30ms, 70ms, 20ms, 90ms, 25ms, 60ms, 40ms, 35ms, 80ms});
  // Must be in place before the operation is created: the first ping is timed there, and missing
  // that read would make the clock take the first response for a ping.
  detail::setMeasureClockForTesting([&] { return clock.Now(); });
  auto h = newHub("latency-ten-runs");
  auto t = std::make_shared<RecController>(h, true);
  auto op = NewLatencyTestOp(t);
  ASSERT_TRUE(op.has_value());
  echo(*t, **op, 10);
  EXPECT_EQ(waitResult((*op)->Result()), "<none>");
  EXPECT_EQ((*op)->TestResult(), 20ms);
  EXPECT_EQ(storedLatency(h), 20ms);
  // Nine pings after the first, none after the tenth response.
  EXPECT_EQ(t->SentHex().size(), 9u);
  // The recording terminal holds its lock from ending the operation until the entry is stored, so
  // this read can't come too early although the result is already out.
  ASSERT_EQ(t->Ends().size(), 1u);
  EXPECT_FALSE(t->Ends()[0]);
}

TEST_F(LatencyTest, BadResponsesEndTheTest) {
  Timings timings(shortPause());
  struct Case {
    const char* name;
    std::function<std::string(const std::string& nonce)> response;
    std::string want;
  };
  const Case cases[] = {
      {"kind 1", [](const std::string& n) { return "01 " + n; },
       "22 incorrect usage: unknown response type"},
      {"nonce one byte short", [](const std::string& n) { return "02 " + n.substr(3); },
       "14 integrity violated: ping nonce mismatch"},
      {"other nonce", [](const std::string&) { return "02 " + std::string(47, '0'); },
       "14 integrity violated: ping nonce mismatch"},
      {"no kind", [](const std::string&) { return std::string(); },
       "9 malformed data: failed to get response type: varint: buf too small"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A hub of its own per case, so that a value stored by one can't hide or fake the outcome of
    // another.
    auto h = newHub(fmt::format("latency-bad-{}", n++));
    auto t = std::make_shared<RecController>(h, true);
    auto op = NewLatencyTestOp(t);
    ASSERT_TRUE(op.has_value());
    std::string response = c.response(nonceOf(t->Inits()[0], 27));
    // Delivery succeeds even for a bad response; the handler judges it later and reports through
    // the result.
    EXPECT_FALSE((*op)->Deliver(C(response)));
    EXPECT_EQ(waitResult((*op)->Result()), c.want);
    EXPECT_EQ(storedLatency(h), 0ns);
  }

  // A second response to the same ping.
  auto h = newHub("latency-bad-duplicate");
  auto t = std::make_shared<RecController>(h, true);
  auto op = NewLatencyTestOp(t);
  ASSERT_TRUE(op.has_value());
  std::string response = "02 " + nonceOf(t->Inits()[0], 27);
  EXPECT_FALSE((*op)->Deliver(C(response)));
  // May be taken during the pause, when no ping is outstanding, or after the next ping left with
  // another nonce. Both end in the same mismatch.
  EXPECT_FALSE((*op)->Deliver(C(response)));
  EXPECT_EQ(waitResult((*op)->Result()), "14 integrity violated: ping nonce mismatch");
  EXPECT_EQ(storedLatency(h), 0ns);

  // Answers without a nonce after the first ping was answered: with the
  // next ping an hour away none is outstanding, so the first of them ends
  // the test.
  detail::OpTimings longPause;
  longPause.latencyTestPauseDuration = 1h;
  // Replaces the short pause in place; the Timings object at the top still restores the defaults
  // at the end.
  detail::setOpTimingsForTesting(longPause);
  h = newHub("latency-bad-no-nonce");
  t = std::make_shared<RecController>(h, true);
  op = NewLatencyTestOp(t);
  ASSERT_TRUE(op.has_value());
  EXPECT_FALSE((*op)->Deliver(C("02 " + nonceOf(t->Inits()[0], 27))));
  // One real answer and nine empty ones add up to ten, the full number of runs. If an empty answer
  // matched while no ping is outstanding, the test would finish and store a latency. Those
  // delivered after the end are dropped without an error.
  for (int i = 0; i < 9; ++i) EXPECT_FALSE((*op)->Deliver(C("02")));
  EXPECT_EQ(waitResult((*op)->Result()), "14 integrity violated: ping nonce mismatch");
  EXPECT_TRUE(t->SentHex().empty());
  EXPECT_EQ(storedLatency(h), 0ns);
}

TEST_F(LatencyTest, UnfinishedTestsFail) {
  {
    SCOPED_TRACE("out of time");
    detail::OpTimings tm = shortPause();
    // Two answered pings need only a few milliseconds; the third gets no answer, so the time runs
    // out with two runs counted.
    tm.latencyTestOpTimeout = 50ms;
    Timings timings(tm);
    auto h = newHub("latency-timeout");
    auto t = std::make_shared<RecController>(h, true);
    auto op = NewLatencyTestOp(t);
    ASSERT_TRUE(op.has_value());
    echo(*t, **op, 2);
    EXPECT_EQ(waitResult((*op)->Result()),
              "62 timed out: latency test ran out of time after 2 of 10 runs");
    EXPECT_EQ(storedLatency(h), 0ns);
  }
  {
    SCOPED_TRACE("stopped by the peer");
    Timings timings(shortPause());
    auto h = newHub("latency-peer-stop");
    auto t = std::make_shared<RecController>(h, true);
    auto op = NewLatencyTestOp(t);
    ASSERT_TRUE(op.has_value());
    echo(*t, **op, 3);
    // The third response was measured once the fourth ping left.
    ASSERT_TRUE(eventually([&] { return t->SentHex().size() == 3; }));
    t->OpEnd(*op, terminal::ErrStopping().AsExternal());
    EXPECT_EQ(waitResult((*op)->Result()),
              "125 context canceled: latency test ended after 3 of 10 runs: [ext] stopping");
    // A late response is dropped.
    EXPECT_FALSE((*op)->Deliver(C("02 00")));
    EXPECT_EQ(storedLatency(h), 0ns);
  }
  {
    SCOPED_TRACE("module stop");
    Timings timings(shortPause());
    // A framework of its own, since shutting down the shared one would stop the modules that later
    // tests need.
    modules::Framework* fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    modules::Module* m = fw->Register("docks", nullptr, nullptr, nullptr);
    ASSERT_FALSE(fw->Start());
    // Has to come before the operation is created, so that its worker belongs to the module being
    // shut down.
    SetOperationsModule(m);
    auto h = newHub("latency-module-stop");
    auto t = std::make_shared<RecController>(h, true);
    auto op = NewLatencyTestOp(t);
    ASSERT_TRUE(op.has_value());
    echo(*t, **op, 1);
    EXPECT_FALSE(fw->Shutdown());
    EXPECT_EQ(waitResult((*op)->Result()),
              "125 context canceled: latency test stopped after 1 of 10 runs");
    EXPECT_EQ(storedLatency(h), 0ns);
    // The module used above is stopped; later tests need the running one again.
    SetOperationsModule(env().docks);
  }
}

TEST_F(LatencyTest, WhereTheMeasurementGoes) {
  Timings timings(shortPause());
  struct Case {
    const char* name;
    bool controller, withHub, mine;
    std::string want;
  };
  // A missing hub is an error only on the launching side. The docked side finishes normally with
  // nothing to store to.
  const Case cases[] = {
      {"docked end without hub", true, false, false, "<none>"},
      {"launching end without hub", true, false, true,
       "8 internal error: latency operation was run on crane abc123 to test without a connected "
       "hub set"},
      {"no crane controller", false, false, false,
       "8 internal error: latency operation was run on terminal that is not a crane controller, "
       "but privnet::docks::testing::RecTerminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<RecTerminalBase> t;
    if (c.controller) {
      t = std::make_shared<RecController>(nullptr, c.mine);
    } else {
      t = std::make_shared<RecTerminal>();
    }
    auto op = NewLatencyTestOp(t);
    ASSERT_TRUE(op.has_value());
    // All ten runs are played even for the failing cases, because the terminal and hub are looked
    // at only when the result is reported.
    echo(*t, **op, 10);
    EXPECT_EQ(waitResult((*op)->Result()), c.want);
  }
}

TEST_F(LatencyTest, AnsweredWhileTheTerminalIsAbandoned) {
  // The echoing end answers from its runner; here the terminal's abandon
  // procedure runs to its end before the runner returns. The operation
  // must not stay active (and hold the terminal) afterwards.
  struct State {
    // Weak, because the terminal holds the upstream function and that holds this state; a strong
    // pointer would keep the terminal alive in a circle.
    std::weak_ptr<terminal::TerminalBase> base;
    std::atomic<bool> abandoned{false};
    cc::Signal stopSent;
  };
  auto st = std::make_shared<State>();
  auto [ctx, cancel] = cc::WithCancel(terminal::Context::Background());
  terminal::TerminalOpts opts;
  opts.FlowControl = terminal::FlowControlNone;
  auto upstream = [st](Container c, bool) {
    auto len = c.GetNextN32();
    auto m = len ? c.GetAsContainer(*len) : foundation::Result<Container>(Container());
    auto idt = m ? terminal::ParseIDType(*m) : foundation::Result<terminal::IDType>();
    if (!idt) return Error();
    // ID 0 addresses the terminal itself, so this is its own stop message and not that of an
    // operation.
    if (idt->id == 0 && idt->type == terminal::MsgTypeStop) {
      st->stopSent.Close();
    } else if (idt->id == 12 && idt->type == terminal::MsgTypeData &&
               !st->abandoned.exchange(true)) {
      // Runs inside the sending of the ping answer, and only for the first one thanks to the
      // exchange. Waiting for the stop message holds that send back until the abandon procedure
      // has got that far.
      if (auto b = st->base.lock()) b->Abandon(Error());
      EXPECT_TRUE(st->stopSent.WaitFor(20s));
    }
    return Error();
  };
  auto lt = terminal::TerminalBase::NewLocalBaseTerminal(ctx, 0, "race", nullptr, opts, upstream,
                                                         false);
  ASSERT_TRUE(lt.has_value());
  std::shared_ptr<terminal::TerminalBase> base = lt->terminal;
  st->base = base;
  base->GrantPermission(terminal::IsCraneController);
  base->StartWorkers(env().terminal, "race");

  Container init = C("01 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
  // Built from the inside out: kind and nonce, then the type as a length-prefixed block, then
  // operation ID 12 and the message type in front.
  init.PrependAsBlock(foundation::container::Slice::Copy(LatencyOpType));
  terminal::MakeMsg(init, 12, terminal::MsgTypeInit);
  EXPECT_FALSE(base->Deliver(std::move(init)));
  EXPECT_TRUE(base->Ctx().Done().WaitFor(20s));
  EXPECT_TRUE(st->abandoned.load());
  // Polled, as the runner may still be returning when the terminal's context is already done.
  EXPECT_TRUE(eventually([&] { return base->GetActiveOpCount() == 0; }, 5s));
  cancel();
}

TEST_F(LatencyTest, OverThePair) {
  Timings timings(shortPause());
  auto hubB = newHub("latency-pair-b");
  // The hub record is shared by both rounds, so the second also shows that a new result replaces
  // the stored one, even if it is higher.
  for (auto flow : {terminal::FlowControlDFQ, terminal::FlowControlNone}) {
    Pair p(newHub("latency-pair-a"), hubB, flow);
    auto op = NewLatencyTestOp(p.a);
    ASSERT_TRUE(op.has_value()) << op.error().Message();
    EXPECT_EQ(waitResult((*op)->Result()), "<none>");
    EXPECT_GT((*op)->TestResult(), 0ns);
    // Controller a launched the ship, so its connected hub is hubB and the measurement goes there.
    EXPECT_EQ(storedLatency(hubB), (*op)->TestResult());
    // The echoing end ends with the starting end's stop.
    EXPECT_TRUE(eventually([&] { return p.Idle(); }));
  }
}

}  // namespace
}  // namespace privnet::docks
