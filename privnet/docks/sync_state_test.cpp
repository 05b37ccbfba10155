// The stopping state of cranes and its sync to the peer, over cranes on
// socket pairs: a raw peer for the bytes on the wire, and two real cranes
// for the mirroring.
#include "privnet/docks/sync_state.hpp"

#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "privnet/cabin/testing/nodectl.hpp"
#include "privnet/docks/crane_start.hpp"
#include "privnet/docks/crane_terminal.hpp"
#include "privnet/docks/crane_testutil_test.hpp"
#include "privnet/docks/registry.hpp"

namespace privnet::docks {
namespace {

namespace cc = foundation::concurrency;
using namespace testing;  // NOLINT(google-build-using-namespace)
using terminal::testing::Hex;

// The privnet clock, moved by the tests.
std::atomic<int64_t> clockOffsetNs{0};
hub::Clock::time_point testNow() {
  return hub::Clock::now() + std::chrono::nanoseconds(clockOffsetNs.load());
}

std::vector<uint8_t> startUnencrypted() {
  auto c = terminal::DefaultCraneControllerOpts().Pack();
  EXPECT_TRUE(c.has_value());
  std::vector<uint8_t> msg{CraneMsgTypeStartUnencrypted};
  auto b = c->CompileData().ToVector();
  msg.insert(msg.end(), b.begin(), b.end());
  return msg;
}

// A started server crane on a public ship; the raw peer plays the client.
struct RawSide {
  std::shared_ptr<PairShip> ship;
  std::shared_ptr<Crane> crane;
  std::unique_ptr<RawPeer> peer;
  explicit RawSide(bool isPublic) {
    Pair p = SocketPair();
    ship = std::make_shared<PairShip>(p.a, false, true, isPublic);
    peer = std::make_unique<RawPeer>(p.b);
    auto c = Crane::NewCrane(cc::Context::Background(), ship, nullptr, nullptr, Deps());
    EXPECT_TRUE(c.has_value());
    crane = *c;
    auto started = std::async(std::launch::async, [c = crane] { return c->Start(); });
    peer->Send(startUnencrypted());
    EXPECT_FALSE(started.get());
  }
  ~RawSide() { crane->Stop(terminal::Error()); }
  // Everything the crane sends within d, as hex.
  std::string Received(std::chrono::milliseconds d) {
    std::string out;
    while (auto s = peer->Receive(d)) out += Hex(*s) + " ";
    return out;
  }
};

// Two started cranes on one socket pair, both public.
struct CranePair {
  std::shared_ptr<Crane> client, server;
  CranePair() {
    Pair p = SocketPair();
    auto cs = std::make_shared<PairShip>(p.a, true, true, true);
    auto ss = std::make_shared<PairShip>(p.b, false, true, true);
    client = *Crane::NewCrane(cc::Context::Background(), cs, nullptr, nullptr, Deps());
    server = *Crane::NewCrane(cc::Context::Background(), ss, nullptr, nullptr, Deps());
    auto s = std::async(std::launch::async, [c = server] { return c->Start(); });
    EXPECT_FALSE(client->Start());
    EXPECT_FALSE(s.get());
  }
  ~CranePair() {
    client->Stop(terminal::Error());
    server->Stop(terminal::Error());
  }
};

// "sync/state" with the message {"Stopping": s, "RequestStopping": r}.
std::string syncInit(bool s, bool r) {
  return fmt::format(
      "0a 73 79 6e 63 2f 73 74 61 74 65 43 a2 68 53 74 6f 70 70 69 6e 67 {} 6f 52 65 71 75 65 73 "
      "74 53 74 6f 70 70 69 6e 67 {}",
      s ? "f5" : "f4", r ? "f5" : "f4");
}

// An operation terminal that is no crane controller.
class PlainTerminal final : public terminal::OpTerminal {
 public:
  cc::Context Ctx() const override { return cc::Context::Background(); }
  void Flush() override {}
  std::string FmtID() const override { return "plain"; }
  void OpEnd(std::shared_ptr<terminal::Operation>, terminal::Error) override {}
  terminal::Error OpInit(std::shared_ptr<terminal::Operation>, Container) override { return {}; }
  terminal::Error OpSend(terminal::Operation&, Container, terminal::Duration, bool) override { return {}; }
};

class SyncStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    craneModule();
    cabin::nodectl::Role r;
    r.publicHub = true;
    role_.emplace(r);
    clockOffsetNs.store(0);
    hub::SetNowForTesting(testNow);
    SetCraneUpdateHook([this](const std::shared_ptr<Crane>& c) {
      std::lock_guard g(mu_);
      updates_.push_back(c.get());
    });
  }
  void TearDown() override {
    SetCraneUpdateHook(nullptr);
    detail::setSyncStateTimeoutForTesting({});
    EXPECT_TRUE(AllWorkersDone());
    hub::SetNowForTesting(nullptr);
    role_.reset();
  }
  size_t updatesOf(const Crane* c) {
    std::lock_guard g(mu_);
    return std::count(updates_.begin(), updates_.end(), c);
  }

  std::optional<cabin::nodectl::ScopedRole> role_;
  std::mutex mu_;
  std::vector<const Crane*> updates_;
};

TEST(SyncStateMessage, Bytes) {
  struct Case {
    bool s, r;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    auto b = PackSyncStateMessage({c.s, c.r});
    ASSERT_TRUE(b.has_value());
    // The init data after the type block.
    EXPECT_EQ("0a 73 79 6e 63 2f 73 74 61 74 65 " + Hex(*b), syncInit(c.s, c.r));
    auto back = ParseSyncStateMessage(*b);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Stopping, c.s);
    EXPECT_EQ(back->RequestStopping, c.r);
  }
  // JSON is read too; garbage is not.
  std::string json = "J{\"Stopping\":true}";
  auto j = ParseSyncStateMessage(std::vector<uint8_t>(json.begin(), json.end()));
  ASSERT_TRUE(j.has_value());
  EXPECT_TRUE(j->Stopping);
  EXPECT_FALSE(ParseSyncStateMessage(std::vector<uint8_t>{0x43, 0xff}).has_value());
}

TEST_F(SyncStateTest, SentOnlyBetweenPublicHubsOverPublicCranes) {
  {
    RawSide s(true);
    s.crane->MarkStoppingRequested();
    std::string got = s.Received(std::chrono::milliseconds(500));
    EXPECT_NE(got.find(syncInit(false, true)), std::string::npos) << got;
    // Requested once: a second request sends nothing.
    s.crane->MarkStoppingRequested();
    EXPECT_TRUE(s.peer->Quiet(std::chrono::milliseconds(200)));
  }
  {
    RawSide s(false);  // a crane that is not public
    s.crane->MarkStoppingRequested();
    EXPECT_TRUE(s.peer->Quiet(std::chrono::milliseconds(300)));
  }
  {
    RawSide s(true);
    cabin::nodectl::Role r;  // this hub is not public
    cabin::nodectl::ScopedRole notPublic(r);
    s.crane->MarkStoppingRequested();
    EXPECT_TRUE(s.peer->Quiet(std::chrono::milliseconds(300)));
    EXPECT_TRUE(s.crane->NetState.StoppingState().stoppingRequested);
  }
}

TEST_F(SyncStateTest, StoppingTable) {
  // The server side owns no stopping flag; nothing to abort starts no sync.
  {
    RawSide s(true);
    EXPECT_FALSE(s.crane->MarkStopping());
    EXPECT_FALSE(s.crane->IsStopping());
    EXPECT_FALSE(s.crane->AbortStopping());
    EXPECT_TRUE(s.peer->Quiet(std::chrono::milliseconds(300)));
    auto st = s.crane->NetState.StoppingState();
    EXPECT_EQ(st.markedStoppingAt, hub::Clock::time_point{});
  }

  CranePair p;
  auto& cs = p.client->NetState;
  auto& ss = p.server->NetState;
  EXPECT_FALSE(cs.StoppingSuggested());
  EXPECT_FALSE(cs.StopSuggested());

  // The client marks the crane stopping (once); the server mirrors it.
  hub::Clock::time_point at = hub::Now();
  EXPECT_TRUE(p.client->MarkStopping());
  EXPECT_FALSE(p.client->MarkStopping());
  EXPECT_TRUE(p.client->IsStopping());
  EXPECT_GE(cs.StoppingState().markedStoppingAt, at);
  ASSERT_TRUE(eventually([&] { return p.server->IsStopping(); }));
  EXPECT_NE(ss.StoppingState().markedStoppingAt, hub::Clock::time_point{});
  EXPECT_TRUE(eventually([&] { return updatesOf(p.server.get()) == 1; }));
  // The operation left the active maps on both sides.
  EXPECT_TRUE(eventually([&] {
    return p.client->Controller()->Base()->GetActiveOpCount() == 0 &&
           p.server->Controller()->Base()->GetActiveOpCount() == 0;
  }));

  // Both sides request the stop; the server's "not stopping" leaves the
  // client's flag alone.
  p.server->MarkStoppingRequested();
  ASSERT_TRUE(eventually([&] { return cs.StoppingState().stoppingRequestedByPeer; }));
  EXPECT_TRUE(p.client->IsStopping());
  EXPECT_FALSE(cs.StoppingSuggested());
  p.client->MarkStoppingRequested();
  ASSERT_TRUE(eventually([&] { return ss.StoppingState().stoppingRequestedByPeer; }));
  EXPECT_TRUE(cs.StoppingSuggested());
  EXPECT_TRUE(ss.StoppingSuggested());
  EXPECT_TRUE(p.server->IsStopping());
  EXPECT_EQ(updatesOf(p.server.get()), 1u);  // the same flag again: no update

  // Six hours after the mark the stop is suggested.
  EXPECT_FALSE(cs.StopSuggested());
  clockOffsetNs.store(std::chrono::nanoseconds(std::chrono::hours(6) + std::chrono::minutes(1)).count());
  EXPECT_TRUE(cs.StopSuggested());
  EXPECT_TRUE(ss.StopSuggested());
  clockOffsetNs.store(0);

  // Aborting clears the client's state and the server's mirror.
  EXPECT_TRUE(p.client->AbortStopping());
  EXPECT_FALSE(p.client->IsStopping());
  EXPECT_FALSE(cs.StoppingState().stoppingRequested);
  EXPECT_EQ(cs.StoppingState().markedStoppingAt, hub::Clock::time_point{});
  ASSERT_TRUE(eventually([&] { return !p.server->IsStopping(); }));
  EXPECT_TRUE(eventually([&] { return !ss.StoppingState().stoppingRequestedByPeer; }));
  EXPECT_EQ(ss.StoppingState().markedStoppingAt, hub::Clock::time_point{});
  EXPECT_TRUE(eventually([&] { return updatesOf(p.server.get()) == 2; }));
  EXPECT_FALSE(p.client->AbortStopping());
}

TEST_F(SyncStateTest, RunnerRefusalsAndMirroring) {
  RawSide s(true);
  std::shared_ptr<terminal::OpTerminal> ctl = s.crane->Controller();
  auto run = [&](std::vector<uint8_t> data) {
    return runSyncStateOp(ctl, 12, Container::New({foundation::container::Slice(std::move(data))}));
  };
  auto msg = [](bool st, bool r) { return *PackSyncStateMessage({st, r}); };

  // Not a crane controller.
  auto other = std::make_shared<PlainTerminal>();
  EXPECT_EQ(runSyncStateOp(other, 12, Container()).err.ID(), terminal::ErrIncorrectUsage().ID());
  // Malformed.
  EXPECT_EQ(run({0x43, 0xff}).err.ID(), terminal::ErrMalformedData().ID());
  // This hub is not public.
  {
    cabin::nodectl::ScopedRole notPublic(cabin::nodectl::Role{});
    EXPECT_EQ(run(msg(true, true)).err.ID(), terminal::ErrPermissinDenied().ID());
  }
  EXPECT_FALSE(s.crane->IsStopping());

  // Applied on the side that did not launch the ship.
  clockOffsetNs.store(std::chrono::nanoseconds(std::chrono::minutes(5)).count());
  auto r = run(msg(true, true));
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.op);
  EXPECT_TRUE(s.crane->IsStopping());
  auto st = s.crane->NetState.StoppingState();
  EXPECT_TRUE(st.stoppingRequestedByPeer);
  EXPECT_FALSE(st.stoppingRequested);
  EXPECT_EQ(updatesOf(s.crane.get()), 1u);
  EXPECT_FALSE(run(msg(true, false)).err);  // same flag: no update
  EXPECT_EQ(updatesOf(s.crane.get()), 1u);
  EXPECT_FALSE(s.crane->NetState.StoppingState().stoppingRequestedByPeer);
  EXPECT_FALSE(run(msg(false, false)).err);
  EXPECT_FALSE(s.crane->IsStopping());
  EXPECT_EQ(s.crane->NetState.StoppingState().markedStoppingAt, hub::Clock::time_point{});
  EXPECT_EQ(updatesOf(s.crane.get()), 2u);
}

// The operation ID of every "sync/state" init in the raw peer's next
// shipments, until none comes within d.
std::vector<uint32_t> syncInits(RawSide& s, std::chrono::milliseconds d, std::string* inits) {
  std::vector<uint32_t> ids;
  while (auto sh = s.peer->Receive(d)) {
    for (const Seg& seg : segments(*sh)) {
      if (seg.id != 0 || seg.type != terminal::MsgTypeData) continue;
      // The controller's batch frames its operations' messages the same way.
      for (const Seg& msg : segments(terminal::testing::Bytes(seg.data))) {
        if (msg.type != terminal::MsgTypeInit) continue;
        ids.push_back(msg.id);
        *inits += msg.data + " | ";
      }
    }
  }
  return ids;
}

// The raw peer ends the operation as the real runner does: an empty stop.
void answer(RawSide& s, uint32_t opID) {
  Container stop;
  terminal::MakeMsg(stop, opID, terminal::MsgTypeStop);
  terminal::MakeMsg(stop, 0, terminal::MsgTypeData);
  s.peer->Send(stop.CompileData().ToVector());
}

TEST_F(SyncStateTest, OneSyncAtATimeAndTheLatestStateLast) {
  RawSide s(true);
  s.crane->MarkStoppingRequested();
  std::string inits;
  std::vector<uint32_t> ids = syncInits(s, std::chrono::milliseconds(300), &inits);
  ASSERT_EQ(ids.size(), 1u) << inits;
  EXPECT_NE(inits.find(syncInit(false, true)), std::string::npos) << inits;

  // Changes while the first sync waits for its answer send nothing yet.
  EXPECT_FALSE(s.crane->AbortStopping());
  s.crane->MarkStoppingRequested();
  EXPECT_FALSE(s.crane->AbortStopping());
  inits.clear();
  EXPECT_TRUE(syncInits(s, std::chrono::milliseconds(200), &inits).empty()) << inits;

  // Once it is answered, one more sync carries the state as it is now.
  answer(s, ids[0]);
  inits.clear();
  ids = syncInits(s, std::chrono::milliseconds(300), &inits);
  ASSERT_EQ(ids.size(), 1u) << inits;
  EXPECT_NE(inits.find(syncInit(false, false)), std::string::npos) << inits;
  answer(s, ids[0]);
  inits.clear();
  EXPECT_TRUE(syncInits(s, std::chrono::milliseconds(200), &inits).empty()) << inits;
  EXPECT_TRUE(eventually([&] { return s.crane->Controller()->Base()->GetActiveOpCount() == 0; }));

  // With nothing on its way, the next change is sent at once.
  s.crane->MarkStoppingRequested();
  ids = syncInits(s, std::chrono::milliseconds(300), &inits);
  ASSERT_EQ(ids.size(), 1u) << inits;
  answer(s, ids[0]);
}

// Two threads change the client's stopping state in quick turns; once
// the syncs are answered the server sees the final state, round after
// round.
TEST_F(SyncStateTest, ThePeerEndsWithTheFinalStateAfterChurn) {
  CranePair p;
  constexpr int kRounds = 100;
  constexpr int kChanges = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto churn = [&](uint32_t seed) {
      std::minstd_rand rng(seed);
      for (int i = 0; i < kChanges; ++i) {
        switch (rng() % 3) {
          case 0:
            p.client->MarkStopping();
            break;
          case 1:
            p.client->MarkStoppingRequested();
            break;
          default:
            p.client->AbortStopping();
        }
      }
    };
    std::thread a(churn, static_cast<uint32_t>(2 * round + 1));
    std::thread b(churn, static_cast<uint32_t>(2 * round + 2));
    a.join();
    b.join();
    const bool stopping = p.client->IsStopping();
    const bool requested = p.client->NetState.StoppingState().stoppingRequested;
    ASSERT_TRUE(eventually([&] {
      return p.server->IsStopping() == stopping &&
             p.server->NetState.StoppingState().stoppingRequestedByPeer == requested;
    })) << "client stopping=" << stopping << " requested=" << requested;
  }
  // Every sync was answered: nothing is left on its way.
  EXPECT_TRUE(eventually([&] { return p.client->Controller()->Base()->GetActiveOpCount() == 0; }));
}

TEST_F(SyncStateTest, UnansweredSyncTimesOutAndLeavesTheActiveMap) {
  detail::setSyncStateTimeoutForTesting(std::chrono::milliseconds(200));
  RawSide s(true);
  s.crane->MarkStoppingRequested();
  std::string got = s.Received(std::chrono::milliseconds(300));
  EXPECT_NE(got.find(syncInit(false, true)), std::string::npos) << got;
  // Ended here after the timeout.
  EXPECT_TRUE(eventually([&] { return s.crane->Controller()->Base()->GetActiveOpCount() == 0; }));
}

}  // namespace
}  // namespace privnet::docks
