// The operation "expand" and the expansion terminal in one process: the
// runner's refusals and caps, the priority marks of the relays, ending
// once, and "debug/count" from a client through a relaying hub to a third
// hub over socket-pair cranes.
#include <future>

#include <gtest/gtest.h>

#include "foundation/concurrency/spawn.hpp"
#include "privnet/cabin/testing/nodectl.hpp"
#include "privnet/docks/crane_start.hpp"
#include "privnet/docks/crane_terminal.hpp"
#include "privnet/docks/crane_testutil_test.hpp"
#include "privnet/docks/expansion_terminal.hpp"
#include "privnet/docks/expansion_testutil_test.hpp"
#include "privnet/docks/op_expand.hpp"
#include "privnet/docks/registry.hpp"

namespace privnet::docks {

// Reaches into the operation for the priority counters and the relays'
// send functions.
struct ExpandTestAccess {
  static std::atomic<int32_t>& RelayPrio(ExpandOp& op) { return op.relayTerminal_->prioMsgs_; }
  static std::atomic<int32_t>& OpPrio(ExpandOp& op) { return op.prioMsgs_; }
  // Records the priority of every message the forward relay sends.
  static void RecordForward(ExpandOp& op, std::function<void(bool)> rec) {
    auto& send = op.relayTerminal_->sendProxy_;
    send = [inner = send, rec](Container c, bool hp) {
      rec(hp);
      return inner(std::move(c), hp);
    };
  }
  // The same for the backward relay.
  static void RecordBackward(ExpandOp& op, std::function<void(bool)> rec) {
    auto& send = op.sendProxy_;
    send = [inner = send, rec](Container c, bool hp) {
      rec(hp);
      return inner(std::move(c), hp);
    };
  }
};

namespace {

namespace cc = foundation::concurrency;
using namespace testing;  // NOLINT(google-build-using-namespace)
using terminal::Error;
using terminal::OpTerminal;
using terminal::Operation;
using terminal::TerminalOpts;
using terminal::testing::C;

double GaugeValue(const char* id) {
  for (const auto& m : foundation::metrics::Registered()) {
    if (m->ID() == id) {
      if (auto* g = dynamic_cast<foundation::metrics::Gauge*>(m.get())) return g->Get();
    }
  }
  ADD_FAILURE() << "no gauge " << id;
  return 0;
}

uint64_t HistogramSamples(const char* id) {
  uint64_t n = 0;
  for (const auto& m : foundation::metrics::Registered()) {
    if (m->ID() == id) {
      if (auto* h = dynamic_cast<foundation::metrics::Histogram*>(m.get())) {
        h->VisitNonZeroBuckets([&](const std::string&, uint64_t c) { n += c; });
        return n;
      }
    }
  }
  ADD_FAILURE() << "no histogram " << id;
  return 0;
}

Container initData(const std::string& dest, TerminalOpts opts) {
  Container c;
  c.AppendAsBlock(Slice::Copy(dest));
  auto packed = opts.Pack();
  EXPECT_TRUE(packed.has_value());
  if (packed) c.AppendContainer(*packed);
  return c;
}

TerminalOpts noFlowControl(bool usePrio) {
  TerminalOpts o;
  o.FlowControl = terminal::FlowControlNone;
  o.FlowControlSize = 100;
  o.UsePriorityDataMsgs = usePrio;
  return o;
}

TerminalOpts dfq(bool usePrio) {
  TerminalOpts o;
  o.FlowControl = terminal::FlowControlDFQ;
  o.FlowControlSize = 100;
  o.UsePriorityDataMsgs = usePrio;
  return o;
}

// The client's terminal on the relaying hub, as the operation sees it.
class FakeClient final : public OpTerminal {
 public:
  FakeClient() {
    auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~FakeClient() override { cancel_(); }
  Context Ctx() const override { return ctx_; }
  void Flush() override {}
  std::string FmtID() const override { return name; }
  // Like a terminal: once per operation, then the operation's End.
  void OpEnd(std::shared_ptr<Operation> op, Error err) override {
    if (op->HasEnded(true)) return;
    {
      std::lock_guard g(mu);
      ends.push_back(err);
    }
    (void)op->End(err);
  }
  Error OpInit(std::shared_ptr<Operation> op, Container) override {
    std::lock_guard g(mu);
    inits.push_back(std::move(op));
    return Error();
  }
  Error OpSend(Operation&, Container c, Duration timeout, bool highPriority) override {
    if (sendHook) {
      if (Error e = sendHook(timeout)) return e;
    }
    std::lock_guard g(mu);
    sent.emplace_back(c.Length(), highPriority);
    return Error();
  }
  size_t Ends() {
    std::lock_guard g(mu);
    return ends.size();
  }
  Error FirstEnd() {
    std::lock_guard g(mu);
    return ends.empty() ? Error() : ends[0];
  }

  std::string name = "client#8";
  // Runs before a send is taken (a client that takes nothing blocks here).
  std::function<Error(Duration timeout)> sendHook;
  std::mutex mu;
  std::vector<Error> ends;
  std::vector<std::shared_ptr<Operation>> inits;
  std::vector<std::pair<size_t, bool>> sent;

 private:
  Context ctx_;
  cc::CancelFunc cancel_;
};

// A started client crane whose other end is a raw peer.
struct RelayLink {
  std::shared_ptr<PairShip> ship;
  std::shared_ptr<Crane> crane;
  std::unique_ptr<RawPeer> peer;
  ~RelayLink() {
    if (crane) crane->Stop(Error());
  }
  // The segments the crane sent, until want arrived or nothing more came.
  std::vector<Seg> Receive(size_t want) {
    std::vector<Seg> got;
    while (got.size() < want) {
      auto sh = peer->Receive(5s);
      if (!sh) break;
      for (auto& s : segments(*sh)) got.push_back(s);
    }
    return got;
  }
};

std::unique_ptr<RelayLink> newRelayLink(const std::string& hubID) {
  auto l = std::make_unique<RelayLink>();
  Pair p = SocketPair();
  l->ship = std::make_shared<PairShip>(p.a, true, true);
  l->peer = std::make_unique<RawPeer>(p.b);
  auto c = Crane::NewCrane(cc::Context::Background(), l->ship, nullptr, nullptr, Deps());
  EXPECT_TRUE(c.has_value());
  l->crane = *c;
  EXPECT_FALSE(l->crane->Start());
  EXPECT_TRUE(l->peer->Receive().has_value());  // the start message
  AssignCrane(hubID, l->crane);
  return l;
}

class ExpandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerExpandOp();
    craneModule();
    cabin::nodectl::Role r;
    r.publicHub = true;
    role_.emplace(r);
  }
  void TearDown() override {
    SetMaxRelaysPerTerminal(DefaultMaxRelaysPerTerminal);
    SetMaxRelaysPerTerminalToCrane(DefaultMaxRelaysPerTerminalToCrane);
    SetMaxRelaysPerCraneToCrane(DefaultMaxRelaysPerCraneToCrane);
    SetMaxRelaysPerCrane(DefaultMaxRelaysPerCrane);
    SetMaxRelays(DefaultMaxRelays);
    detail::setRelayBackwardSendTimeoutForTesting({});
    SetMaxRelayQueueSize(DefaultMaxRelayQueueSize);
    EXPECT_TRUE(AllWorkersDone());
    // Every relay of the test gave its places back.
    EXPECT_TRUE(eventually([] { return detail::relaySlotCountsForTesting().Empty(); }));
    role_.reset();
  }
  void SetPublic(bool on) {
    cabin::nodectl::Role r = cabin::nodectl::CurrentRole();
    r.publicHub = on;
    cabin::nodectl::SetRole(r);
  }

  std::optional<cabin::nodectl::ScopedRole> role_;
};

TEST_F(ExpandTest, RegisteredWithItsPermission) {
  std::optional<terminal::OpParams> p = terminal::lookupOpType("expand");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Requires, terminal::MayExpand);
  EXPECT_TRUE(p->RunOp);
}

TEST_F(ExpandTest, Refusals) {
  auto link = newRelayLink("hubR");
  TerminalOpts big = dfq(false);
  big.FlowControlSize = DefaultMaxRelayQueueSize + 1;
  Container badDest = C("05 61");
  Container badOpts;
  badOpts.AppendAsBlock(Slice::Copy(std::string("hubR")));
  badOpts.Append(Slice(terminal::testing::Bytes("63 43")));
  struct Case {
    std::string name;
    bool isPublic;
    Container init;
    Error want;
    std::string text;
  };
  Case cases[] = {
      {"not a public hub", false, initData("hubR", dfq(false)), terminal::ErrPermissinDenied(),
       "expanding is only allowed on public hubs"},
      {"broken destination", true, badDest, terminal::ErrMalformedData(),
       "failed to parse destination"},
      {"broken options", true, badOpts, terminal::ErrUnsupportedVersion(),
       "failed to parse terminal options"},
      {"no crane to the destination", true, initData("hub\"X", dfq(false)),
       terminal::ErrHubUnavailable(), "no crane assigned to \"hub\\\"X\""},
      {"queue above the relay limit", true, initData("hubR", big), terminal::ErrTryAgainLater(),
       "queue size 50001 is above the relay limit of 50000"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetPublic(c.isPublic);
    uint64_t total = CounterValue("wyr/op/expand/total");
    auto client = std::make_shared<FakeClient>();
    terminal::OpRun run = expand(client, 12, std::move(c.init));
    EXPECT_FALSE(run.op);
    EXPECT_EQ(run.err.ID(), c.want.ID()) << run.err.Message();
    EXPECT_NE(run.err.Message().find(c.text), std::string::npos) << run.err.Message();
    EXPECT_EQ(CounterValue("wyr/op/expand/total"), total + 1);
  }
  EXPECT_EQ(link->crane->terminalCount(), 1u);  // the controller alone
  EXPECT_TRUE(link->peer->Quiet(50ms));
}

std::shared_ptr<hub::Hub> newHub(const std::string& id) {
  auto h = std::make_shared<hub::Hub>();
  h->ID = id;
  return h;
}

// A terminal of the crane, as a request arriving on it shows up; it is
// never started.
std::shared_ptr<CraneTerminal> craneTerminalOn(const std::shared_ptr<Crane>& crane) {
  auto lt = terminal::TerminalBase::NewLocalBaseTerminal(
      crane->Ctx(), crane->getNextTerminalID(), crane->ID(), nullptr, TerminalOpts{},
      [](Container, bool) { return Error(); }, true);
  EXPECT_TRUE(lt.has_value());
  auto t = std::make_shared<CraneTerminal>(lt->terminal, crane);
  lt->terminal->SetTerminalExtension(t);
  return t;
}

// A crane that is never started, on a ship of the given side.
std::shared_ptr<Crane> idleCrane(bool mine, std::shared_ptr<hub::Hub> connected = nullptr) {
  Pair p = SocketPair();
  ::close(p.b);
  auto c = Crane::NewCrane(cc::Context::Background(), std::make_shared<PairShip>(p.a, mine, true),
                           std::move(connected), nullptr, Deps());
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST_F(ExpandTest, RelaysAreCappedPerTerminalCraneAndProcess) {
  auto link = newRelayLink("hubCap");
  auto link2 = newRelayLink("hubCap2");
  auto neighbour = idleCrane(false);
  auto other = idleCrane(false);
  auto a = craneTerminalOn(neighbour);
  auto b = craneTerminalOn(neighbour);
  auto c = craneTerminalOn(neighbour);
  auto d = craneTerminalOn(other);
  auto plain = std::make_shared<FakeClient>();

  struct Open {
    std::shared_ptr<OpTerminal> t;
    std::shared_ptr<Operation> op;
  };
  std::vector<Open> open;
  uint32_t nextOpID = 12;
  // Expects the request of t for dest to be taken (want empty) or refused
  // with want.
  auto request = [&](const std::shared_ptr<OpTerminal>& t, const std::string& dest,
                     const std::string& want) {
    terminal::OpRun run = expand(t, nextOpID, initData(dest, noFlowControl(false)));
    nextOpID += 8;
    if (want.empty()) {
      EXPECT_TRUE(run.op) << run.err.Message();
      if (run.op) open.push_back({t, run.op});
      return;
    }
    EXPECT_FALSE(run.op);
    EXPECT_EQ(run.err.ID(), terminal::ErrTryAgainLater().ID()) << run.err.Message();
    EXPECT_EQ(run.err.Message(), "try again later: " + want);
  };
  // Ended here, not by the terminal's worker, so the place is free at once.
  auto endFirstOf = [&](const std::shared_ptr<OpTerminal>& t) {
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (it->t == t) {
        (void)it->op->End(Error());
        open.erase(it);
        return;
      }
    }
    ADD_FAILURE() << "nothing open";
  };
  const std::string perTerminal = "too many relays open for this terminal";
  const std::string perHub = "too many relays open for this terminal to this hub";
  const std::string perCrane = "too many relays open for this crane";
  const std::string perProcess = "too many relays open";

  SetMaxRelaysPerTerminal(3);
  SetMaxRelaysPerTerminalToCrane(2);
  SetMaxRelaysPerCrane(4);
  SetMaxRelays(6);
  // Each client has its own three, two of them to one hub; the
  // neighbour's crane carries four.
  request(a, "hubCap", "");
  request(a, "hubCap", "");
  request(a, "hubCap", perHub);
  request(a, "hubCap2", "");
  request(a, "hubCap2", perTerminal);
  request(b, "hubCap", "");
  request(c, "hubCap2", perCrane);
  // Another crane and a terminal on none count on their own, up to the
  // bound of the process.
  request(d, "hubCap", "");
  request(plain, "hubCap", "");
  request(plain, "hubCap2", perProcess);
  request(d, "hubCap2", perProcess);

  // An ended relay gives its place back at every level.
  endFirstOf(plain);
  request(c, "hubCap", perCrane);
  endFirstOf(a);  // one of a's to hubCap
  request(a, "hubCap", "");
  request(c, "hubCap", perCrane);
  request(plain, "hubCap", "");
  request(plain, "hubCap", perProcess);
  for (Open& o : open) (void)o.op->End(Error());
  open.clear();
  SetMaxRelays(DefaultMaxRelays);
  SetMaxRelaysPerCrane(DefaultMaxRelaysPerCrane);
  SetMaxRelaysPerTerminalToCrane(DefaultMaxRelaysPerTerminalToCrane);
  request(a, "hubCap", "");
  request(a, "hubCap", "");
  request(a, "hubCap", "");
  request(a, "hubCap", perTerminal);
  for (Open& o : open) (void)o.op->End(Error());
  open.clear();
  neighbour->Stop(Error());
  other->Stop(Error());
}

TEST_F(ExpandTest, RequestsBackToTheArrivingHubAreRefused) {
  auto toL = newRelayLink("hubL");
  auto toM = newRelayLink("hubM");
  struct Case {
    std::string name;
    std::shared_ptr<Crane> arrivedOn;
    std::string dest;
    bool refused;
  };
  auto docked = idleCrane(false);
  ASSERT_FALSE(docked->SetConnectedHub(newHub("hubL")));
  auto launched = idleCrane(true, newHub("hubL"));
  auto unknown = idleCrane(false);
  const Case cases[] = {
      {"docked side, the hub published itself", docked, "hubL", true},
      {"docked side, another hub", docked, "hubM", false},
      {"launching side", launched, "hubL", true},
      {"launching side, another hub", launched, "hubM", false},
      {"docked side, hub unknown", unknown, "hubL", false},
      {"over the crane it came on", toM->crane, "hubM", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = craneTerminalOn(c.arrivedOn);
    terminal::OpRun run = expand(t, 12, initData(c.dest, noFlowControl(false)));
    if (!c.refused) {
      ASSERT_TRUE(run.op) << run.err.Message();
      t->OpEnd(run.op, Error());
      continue;
    }
    EXPECT_FALSE(run.op);
    EXPECT_EQ(run.err.ID(), terminal::ErrPermissinDenied().ID()) << run.err.Message();
    EXPECT_EQ(run.err.Message(),
              fmt::format("permission denied: \"{}\" is the hub the request came from", c.dest));
  }
  // Nothing was opened back towards the hubs.
  EXPECT_TRUE(eventually([&] { return toL->crane->terminalCount() == 1; }));
  EXPECT_TRUE(eventually([&] { return toM->crane->terminalCount() == 1; }));

  // The hub of a docked crane is set once; the launching side's is fixed.
  EXPECT_FALSE(docked->SetConnectedHub(newHub("hubL")));
  EXPECT_TRUE(docked->SetConnectedHub(newHub("hubX")));
  EXPECT_EQ(docked->ConnectedHub()->ID, "hubL");
  EXPECT_TRUE(launched->SetConnectedHub(newHub("hubL")));
  EXPECT_TRUE(unknown->SetConnectedHub(nullptr));
  for (auto& cr : {docked, launched, unknown}) cr->Stop(Error());
}

// All terminals of one arriving crane together hold one share towards a
// relay crane, however many they are, and the same share whoever is on
// the crane: a hub the node control set on a docked crane, or the one it
// was launched to, gets no more than an unknown peer. Each terminal keeps
// its own share within it; other relay cranes and other arriving cranes
// count on their own.
TEST_F(ExpandTest, TheTerminalsOfACraneShareOneShareTowardsOneHub) {
  auto toS = newRelayLink("hubShare");
  auto toS2 = newRelayLink("hubShare2");
  SetMaxRelaysPerTerminalToCrane(2);
  SetMaxRelaysPerCraneToCrane(5);
  struct Case {
    std::string name;
    std::function<std::shared_ptr<Crane>()> arriving;
  };
  const Case cases[] = {
      {"docked, hub unknown", [] { return idleCrane(false); }},
      {"docked, hub set by the node control",
       [] {
         auto c = idleCrane(false);
         EXPECT_FALSE(c->SetConnectedHub(newHub("hubN")));
         return c;
       }},
      {"launched to the hub", [] { return idleCrane(true, newHub("hubN")); }},
  };
  const std::string perHub = "too many relays open for this terminal to this hub";
  const std::string perCraneToHub = "too many relays open for this crane to this hub";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Crane> crane = c.arriving();
    std::shared_ptr<Crane> other = idleCrane(false);
    std::vector<std::pair<std::shared_ptr<CraneTerminal>, std::shared_ptr<Operation>>> open;
    uint32_t nextOpID = 12;
    auto request = [&](const std::shared_ptr<CraneTerminal>& t, const std::string& dest) {
      terminal::OpRun run = expand(t, nextOpID, initData(dest, noFlowControl(false)));
      nextOpID += 8;
      if (run.op) open.emplace_back(t, run.op);
      return run;
    };
    // Each terminal takes what is left of the crane's share, two at most.
    uint32_t held = 0;
    std::vector<std::shared_ptr<CraneTerminal>> terms;
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      terms.push_back(craneTerminalOn(crane));
      for (uint32_t k = 0; k < 3; ++k) {
        terminal::OpRun run = request(terms.back(), "hubShare");
        if (run.op) {
          ++held;
          continue;
        }
        EXPECT_EQ(run.err.ID(), terminal::ErrTryAgainLater().ID()) << run.err.Message();
        EXPECT_EQ(run.err.Message(),
                  "try again later: " + (k == 2 ? perHub : perCraneToHub));
        break;
      }
    }
    EXPECT_EQ(held, 5u);
    // Another relay crane, and another client's crane, still have room.
    EXPECT_TRUE(request(terms.back(), "hubShare2").op);
    EXPECT_TRUE(request(craneTerminalOn(other), "hubShare").op);
    // A relay that ends gives its place back to any terminal of the crane
    // (ended here, not by the terminal's worker, so the place is free at
    // once).
    (void)open.front().second->End(Error());
    open.erase(open.begin());
    EXPECT_TRUE(request(terms.back(), "hubShare").op);
    EXPECT_FALSE(request(terms.front(), "hubShare").op);
    for (auto& [t, op] : open) (void)op->End(Error());
    open.clear();
    for (auto& cr : {crane, other}) cr->Stop(Error());
  }
}

TEST_F(ExpandTest, ForwardedMessageTypes) {
  struct Case {
    bool usePrio;
    std::vector<terminal::MsgType> want;
  };
  const Case cases[] = {
      {false, {terminal::MsgTypeData, terminal::MsgTypeData, terminal::MsgTypeData,
               terminal::MsgTypeData}},
      {true, {terminal::MsgTypePriorityData, terminal::MsgTypePriorityData, terminal::MsgTypeData,
              terminal::MsgTypeData}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usePrio);
    auto link = newRelayLink("hubTypes");
    auto client = std::make_shared<FakeClient>();
    terminal::OpRun run = expand(client, 12, initData("hubTypes", noFlowControl(c.usePrio)));
    ASSERT_TRUE(run.op) << run.err.Message();
    auto op = std::static_pointer_cast<ExpandOp>(run.op);
    uint32_t relayID = op->RelayTerminal()->ID();

    // The init message opens the relay terminal at the destination.
    auto got = link->Receive(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, relayID);
    EXPECT_EQ(got[0].type, terminal::MsgTypeInit);

    // A priority message marks it and the next one (no flow control: 2).
    ASSERT_FALSE(op->DeliverHighPriority(C("aa")));
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(op->Deliver(C("bb cc")));
    got = link->Receive(4);
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, relayID);
      EXPECT_EQ(got[i].type, c.want[i]) << i;
    }
    EXPECT_TRUE(eventually([&] { return op->DataRelayed() == 7; }));
    client->OpEnd(op, Error());
    // The destination is told: an empty stop for the relay terminal.
    got = link->Receive(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, relayID);
    EXPECT_EQ(got[0].type, terminal::MsgTypeStop);
    EXPECT_FALSE(link->crane->getTerminal(relayID).second);
  }
}

TEST_F(ExpandTest, PriorityMarksFollowTheQueue) {
  auto link = newRelayLink("hubPrio");
  auto client = std::make_shared<FakeClient>();
  terminal::OpRun run = runExpand(client, 12, initData("hubPrio", dfq(true)), false);
  ASSERT_TRUE(run.op) << run.err.Message();
  auto op = std::static_pointer_cast<ExpandOp>(run.op);

  std::mutex mu;
  std::vector<bool> priorities;
  std::vector<bool> back;
  ExpandTestAccess::RecordForward(*op, [&](bool hp) {
    std::lock_guard g(mu);
    priorities.push_back(hp);
  });
  ExpandTestAccess::RecordBackward(*op, [&](bool hp) {
    std::lock_guard g(mu);
    back.push_back(hp);
  });
  // Duplex flow queue units: the space field (0), then the batch.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(op->Deliver(C("00 11")));
  ASSERT_FALSE(op->DeliverHighPriority(C("00 22")));
  EXPECT_EQ(ExpandTestAccess::RelayPrio(*op).load(), 5);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(op->Deliver(C("00 33")));
  ASSERT_FALSE(startExpandRelays(op));

  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return priorities.size() == 7;
  }));
  {
    std::lock_guard g(mu);
    EXPECT_EQ(priorities, (std::vector<bool>{true, true, true, true, true, false, false}));
  }

  // A counter that ran down far enough starts again from 0.
  struct Case {
    int32_t before, after;
  };
  const Case cases[] = {{-2000000001, 0}, {-1999999999, -2000000000}, {1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    ExpandTestAccess::RelayPrio(*op).store(c.before);
    size_t n = 0;
    {
      std::lock_guard g(mu);
      n = priorities.size();
    }
    ASSERT_FALSE(op->Deliver(C("00 44")));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard g(mu);
      return priorities.size() == n + 1;
    }));
    EXPECT_EQ(ExpandTestAccess::RelayPrio(*op).load(), c.after);
  }

  // A priority message from the destination marks the way back: nothing
  // waits in the relay terminal's queue, so 2.
  ASSERT_FALSE(op->RelayTerminal()->DeliverHighPriority(C("00 55")));
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(op->RelayTerminal()->Deliver(C("00 66")));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return back.size() == 3;
  }));
  {
    std::lock_guard g(mu);
    EXPECT_EQ(back, (std::vector<bool>{true, true, false}));
  }
  client->OpEnd(op, Error());
}

TEST_F(ExpandTest, EndingOnceFromEitherSide) {
  struct Case {
    std::string name;
    std::function<void(ExpandOp&, FakeClient&, RelayLink&)> end;
    bool external;  // the client gets no stop back
  };
  const Case cases[] = {
      {"client's stop", [](ExpandOp& op, FakeClient& c, RelayLink&) {
         c.OpEnd(op.shared_from_this(), terminal::ErrStopping().AsExternal());
       }, true},
      {"destination's stop",
       [](ExpandOp& op, FakeClient&, RelayLink& l) {
         Container stop = C("02");
         terminal::MakeMsg(stop, op.RelayTerminal()->ID(), terminal::MsgTypeStop);
         l.peer->Send(stop.CompileData().ToVector());
       }, false},
      {"relay crane stops", [](ExpandOp&, FakeClient&, RelayLink& l) {
         l.crane->Stop(terminal::ErrInternalError().With("test"));
       }, false},
      {"double end", [](ExpandOp& op, FakeClient&, RelayLink&) {
         (void)op.End(Error());
         (void)op.Abandon(terminal::ErrInternalError());
         op.RelayTerminal()->Abandon(terminal::ErrInternalError());
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = newRelayLink("hubEnd");
    auto client = std::make_shared<FakeClient>();
    double active = GaugeValue("wyr/op/expand/active");
    uint64_t durations = HistogramSamples("wyr/op/expand/histogram/duration/seconds");
    uint64_t traffic = HistogramSamples("wyr/op/expand/histogram/traffic/bytes");

    terminal::OpRun run = expand(client, 12, initData("hubEnd", dfq(false)));
    ASSERT_TRUE(run.op) << run.err.Message();
    auto op = std::static_pointer_cast<ExpandOp>(run.op);
    uint32_t relayID = op->RelayTerminal()->ID();
    EXPECT_EQ(op->FmtID(), fmt::format("client#8>12 <r> {}#{}", link->crane->ID(), relayID));
    EXPECT_EQ(op->RelayTerminal()->FmtID(), fmt::format("{}#{}", link->crane->ID(), relayID));
    ASSERT_TRUE(eventually([&] { return GaugeValue("wyr/op/expand/active") == active + 1; }));
    ASSERT_FALSE(op->Deliver(C("00 aa bb")));
    ASSERT_TRUE(eventually([&] { return op->DataRelayed() == 2; }));

    c.end(*op, *client, *link);
    ASSERT_TRUE(eventually([&] { return client->Ends() == 1; }));
    EXPECT_TRUE(op->Ctx().Done().WaitFor(10s));
    EXPECT_FALSE(link->crane->getTerminal(relayID).second);
    ASSERT_TRUE(eventually([&] { return GaugeValue("wyr/op/expand/active") == active; }));
    EXPECT_TRUE(eventually(
        [&] { return HistogramSamples("wyr/op/expand/histogram/duration/seconds") == durations + 1; }));
    EXPECT_TRUE(eventually(
        [&] { return HistogramSamples("wyr/op/expand/histogram/traffic/bytes") == traffic + 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(HistogramSamples("wyr/op/expand/histogram/duration/seconds"), durations + 1);
    {
      std::lock_guard g(client->mu);
      EXPECT_EQ(client->ends[0].IsExternal(), c.external) << client->ends[0].Message();
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client->Ends(), 1u);
  }
}

TEST_F(ExpandTest, RelayEndsWhenSendingBackFails) {
  auto link = newRelayLink("hubBack");
  // A client whose terminal can no longer send.
  class FailingClient final : public OpTerminal {
   public:
    Context Ctx() const override { return cc::Context::Background(); }
    void Flush() override {}
    std::string FmtID() const override { return "failing#8"; }
    void OpEnd(std::shared_ptr<Operation> op, Error err) override {
      if (op->HasEnded(true)) return;
      {
        std::lock_guard g(mu);
        ends.push_back(err);
      }
      (void)op->End(err);
    }
    Error OpInit(std::shared_ptr<Operation>, Container) override { return Error(); }
    Error OpSend(Operation&, Container, Duration, bool) override { return terminal::ErrStopping(); }
    std::mutex mu;
    std::vector<Error> ends;
  };
  auto client = std::make_shared<FailingClient>();
  terminal::OpRun run = expand(client, 12, initData("hubBack", noFlowControl(false)));
  ASSERT_TRUE(run.op) << run.err.Message();
  auto op = std::static_pointer_cast<ExpandOp>(run.op);
  ASSERT_FALSE(op->RelayTerminal()->Deliver(C("aa")));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(client->mu);
    return !client->ends.empty();
  }));
  std::lock_guard g(client->mu);
  EXPECT_NE(client->ends[0].Message().find("failed to submit backward from relay op"),
            std::string::npos)
      << client->ends[0].Message();
  EXPECT_TRUE(op->Ctx().Done().WaitFor(10s));
  EXPECT_TRUE(eventually([&] { return !link->crane->getTerminal(op->RelayTerminal()->ID()).second; }));
}

// A client that takes nothing more fails its own relay, not the relay
// crane: the crane's handler goes on delivering to the other relays. The
// relay's queue is this hub's own: however small the client asked for,
// it holds the default of its mode before it overflows.
TEST_F(ExpandTest, AStalledClientEndsOnlyItsOwnRelay) {
  auto link = newRelayLink("hubStall");
  cc::Signal entered, release;
  auto stalled = std::make_shared<FakeClient>();
  stalled->sendHook = [entered, release](Duration) {
    entered.Close();
    release.WaitFor(30s);
    return Error();
  };
  auto honest = std::make_shared<FakeClient>();
  honest->name = "honest#8";
  TerminalOpts tiny = noFlowControl(false);
  tiny.FlowControlSize = 1;
  terminal::OpRun s = expand(stalled, 12, initData("hubStall", tiny));
  ASSERT_TRUE(s.op) << s.err.Message();
  terminal::OpRun h = expand(honest, 12, initData("hubStall", noFlowControl(false)));
  ASSERT_TRUE(h.op) << h.err.Message();
  auto stalledOp = std::static_pointer_cast<ExpandOp>(s.op);
  auto honestOp = std::static_pointer_cast<ExpandOp>(h.op);
  const uint32_t stalledID = stalledOp->RelayTerminal()->ID();
  const uint32_t honestID = honestOp->RelayTerminal()->ID();
  ASSERT_EQ(link->Receive(2).size(), 2u);  // both inits

  // n data messages for a relay terminal, in shipments of a thousand.
  auto send = [&](uint32_t id, size_t n) {
    for (size_t done = 0; done < n;) {
      std::vector<uint8_t> all;
      for (size_t k = 0; k < 1000 && done < n; ++k, ++done) {
        Container c = C("aa bb");
        terminal::MakeMsg(c, id, terminal::MsgTypeData);
        auto b = c.CompileData().ToVector();
        all.insert(all.end(), b.begin(), b.end());
      }
      link->peer->Send(all);
    }
  };
  auto honestGot = [&](size_t n) {
    return eventually([&] {
      std::lock_guard g(honest->mu);
      return honest->sent.size() == n;
    });
  };
  // One message blocks the way back, the default size fills the queue:
  // the relay still stands (the honest relay's data, sent after, arrived).
  send(stalledID, 1);
  ASSERT_TRUE(entered.WaitFor(10s));
  const size_t queue = terminal::DefaultSize(terminal::FlowControlNone);
  send(stalledID, queue);
  send(honestID, 1);
  ASSERT_TRUE(honestGot(1));
  EXPECT_EQ(stalled->Ends(), 0u);
  EXPECT_TRUE(link->crane->getTerminal(stalledID).second);

  // One more overflows it.
  send(stalledID, 1);
  ASSERT_TRUE(eventually([&] { return stalled->Ends() == 1; }));
  Error ended = stalled->FirstEnd();
  EXPECT_EQ(ended.ID(), terminal::ErrQueueOverflow().ID()) << ended.Message();
  EXPECT_NE(ended.Message().find("relay failed with: failed to deliver data: queue overflowed"),
            std::string::npos)
      << ended.Message();
  EXPECT_TRUE(stalledOp->Ctx().Done().WaitFor(10s));
  EXPECT_FALSE(link->crane->getTerminal(stalledID).second);
  // The destination is told that the relay terminal ended.
  auto got = link->Receive(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, stalledID);
  EXPECT_EQ(got[0].type, terminal::MsgTypeStop);

  // The other client's relay on the same crane still gets its data.
  send(honestID, 5);
  EXPECT_TRUE(honestGot(6));
  EXPECT_EQ(honest->Ends(), 0u);
  release.Close();
  honest->OpEnd(honestOp, Error());
}

// A destination that reads nothing holds up no end: with the relay crane's
// queue full, an operation ends at once (the client is told), and the
// destination gets the relay terminal's stop once it reads again. Where no
// thread can wait for room, that stop is dropped (the destination's
// terminal ends by its idle time-out), and the next stop finds its sender
// again.
TEST_F(ExpandTest, AnEndWaitsForNoRoomTowardsTheDestination) {
  // A relay crane whose loader has not started: nothing leaves its queue
  // until it starts, as towards a destination that reads nothing.
  Pair p = SocketPair();
  auto ship = std::make_shared<PairShip>(p.a, true, true);
  RawPeer peer(p.b);
  auto made = Crane::NewCrane(cc::Context::Background(), ship, nullptr, nullptr, Deps());
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<Crane> crane = *made;
  AssignCrane("hubDeaf", crane);
  struct StopCrane {
    std::shared_ptr<Crane> c;
    ~StopCrane() { c->Stop(Error()); }
  } stopCrane{crane};

  auto client = std::make_shared<FakeClient>();
  std::shared_ptr<ExpandOp> ops[2];
  for (int i = 0; i < 2; ++i) {
    terminal::OpRun run = expand(client, 12 + 8 * i, initData("hubDeaf", noFlowControl(false)));
    ASSERT_TRUE(run.op) << run.err.Message();
    ops[i] = std::static_pointer_cast<ExpandOp>(run.op);
  }
  const uint32_t dropped = ops[0]->RelayTerminal()->ID(), waiting = ops[1]->RelayTerminal()->ID();
  // Another terminal's traffic fills the queue.
  for (size_t i = 0; i < kQueueSize; ++i) {
    Container c = C("aa");
    terminal::MakeMsg(c, 4, terminal::MsgTypeData);
    ASSERT_FALSE(crane->submitTerminalMsg(std::move(c), false));
  }

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "no thread for the stop sender" : "the stop sender waits for room");
    cc::SetFailThreadCreationForTesting(i == 0);
    auto ended = std::async(std::launch::async, [op = ops[i]] { return op->End(Error()); });
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
    cc::SetFailThreadCreationForTesting(false);
    EXPECT_EQ(client->Ends(), size_t(i + 1));
    EXPECT_FALSE(crane->getTerminal(ops[i]->RelayTerminal()->ID()).second);
  }

  // The destination reads: everything queued arrives, a mark queued now
  // too, and the waiting stop (before or after the mark), but not the
  // dropped one.
  ASSERT_FALSE(crane->Start());
  ASSERT_TRUE(peer.Receive().has_value());  // the start message
  Container mark = C("6d 6b");
  terminal::MakeMsg(mark, 4, terminal::MsgTypeData);
  ASSERT_FALSE(crane->submitTerminalMsg(std::move(mark), false));
  bool markRead = false, waitingStopped = false, droppedStopped = false;
  while (!markRead || !waitingStopped) {
    auto sh = peer.Receive(10s);
    ASSERT_TRUE(sh.has_value() && !sh->empty())
        << "mark " << markRead << ", stop " << waitingStopped;
    for (const Seg& seg : segments(*sh)) {
      if (seg.type == terminal::MsgTypeStop) {
        waitingStopped = waitingStopped || seg.id == waiting;
        droppedStopped = droppedStopped || seg.id == dropped;
      }
      markRead = markRead || (seg.id == 4 && seg.data.find("6d 6b") != std::string::npos);
    }
  }
  EXPECT_FALSE(droppedStopped);
}

// Sending back to the client has a time limit; running out of it ends the
// relay.
TEST_F(ExpandTest, SendingBackIsTimeLimited) {
  for (Duration limit : {Duration::zero(), Duration(std::chrono::milliseconds(50))}) {
    SCOPED_TRACE(limit.count());
    detail::setRelayBackwardSendTimeoutForTesting(limit);
    auto link = newRelayLink("hubSlow");
    auto client = std::make_shared<FakeClient>();
    std::mutex mu;
    std::vector<Duration> limits;
    client->sendHook = [&](Duration timeout) {
      std::lock_guard g(mu);
      limits.push_back(timeout);
      return terminal::ErrTimeout().With("plain channel submit timeout");
    };
    terminal::OpRun run = expand(client, 12, initData("hubSlow", noFlowControl(false)));
    ASSERT_TRUE(run.op) << run.err.Message();
    auto op = std::static_pointer_cast<ExpandOp>(run.op);
    ASSERT_FALSE(op->RelayTerminal()->Deliver(C("aa")));
    ASSERT_TRUE(eventually([&] { return client->Ends() == 1; }));
    EXPECT_EQ(client->FirstEnd().ID(), terminal::ErrTimeout().ID());
    EXPECT_NE(client->FirstEnd().Message().find("failed to submit backward from relay op"),
              std::string::npos)
        << client->FirstEnd().Message();
    EXPECT_TRUE(op->Ctx().Done().WaitFor(10s));
    std::lock_guard g(mu);
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0], limit == Duration::zero() ? Duration(RelayBackwardSendTimeout) : limit);
  }
}

}  // namespace
}  // namespace privnet::docks

namespace privnet::docks {
namespace {

// The relaying hub's operation terminal, as the client's expansion
// terminal sees it.
class FakeRelayOp final : public OpTerminal {
 public:
  Context Ctx() const override { return cc::Context::Background(); }
  void Flush() override {}
  std::string FmtID() const override { return "crane#8"; }
  void OpEnd(std::shared_ptr<Operation> op, Error err) override {
    std::lock_guard g(mu);
    ends.emplace_back(op, err);
  }
  Error OpInit(std::shared_ptr<Operation> op, Container init) override {
    std::lock_guard g(mu);
    op->SetID(16);
    initData = terminal::testing::Hex(std::move(init));
    inits.push_back(std::move(op));
    return Error();
  }
  Error OpSend(Operation&, Container, Duration, bool) override { return Error(); }
  size_t Ends() {
    std::lock_guard g(mu);
    return ends.size();
  }

  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<Operation>, Error>> ends;
  std::vector<std::shared_ptr<Operation>> inits;
  std::string initData;
};

TEST_F(ExpandTest, ExpansionTerminalStopsOnce) {
  struct Case {
    std::string name;
    bool setNotify;
    std::function<void(ExpansionTerminal&)> stop;
  };
  const Case cases[] = {
      {"end, then abandon", true,
       [](ExpansionTerminal& et) {
         EXPECT_EQ(et.End(terminal::ErrStopping().AsExternal()).ID(), terminal::ErrStopping().ID());
         et.Abandon(terminal::ErrInternalError());
       }},
      {"abandon twice", true,
       [](ExpansionTerminal& et) {
         et.Abandon(Error());
         et.Abandon(Error());
       }},
      {"no change-notify function", false, [](ExpansionTerminal& et) { et.Abandon(Error()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto relayOp = std::make_shared<FakeRelayOp>();
    auto et = NewExpansionTerminal(relayOp, "hubD", noFlowControl(false), craneModule());
    ASSERT_TRUE(et.has_value()) << et.error().Message();
    // The init data: the destination as a block, then the options.
    Container want = initData("hubD", noFlowControl(false));
    EXPECT_EQ(relayOp->initData, terminal::testing::Hex(std::move(want)));
    EXPECT_EQ((*et)->ID(), 16u);
    EXPECT_EQ((*et)->Type(), "expand");
    EXPECT_EQ((*et)->FmtID(), "crane#8#16");

    std::atomic<int> notified{0};
    if (c.setNotify) {
      (*et)->SetChangeNotifyFunc([&] { notified.fetch_add(1); });
      (*et)->SetChangeNotifyFunc([&] { notified.fetch_add(100); });  // ignored
    }
    EXPECT_FALSE((*et)->IsBeingAbandoned());
    c.stop(**et);
    EXPECT_TRUE((*et)->IsBeingAbandoned());
    ASSERT_TRUE(eventually([&] { return relayOp->Ends() == 1; }));
    EXPECT_TRUE((*et)->Ctx().Done().WaitFor(10s));
    ASSERT_TRUE(eventually([&] { return !c.setNotify || notified.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(relayOp->Ends(), 1u);
    EXPECT_EQ(notified.load(), c.setNotify ? 1 : 0);
    std::lock_guard g(relayOp->mu);
    EXPECT_EQ(relayOp->ends[0].first.get(), static_cast<Operation*>(et->get()));
    EXPECT_FALSE(relayOp->ends[0].second);
    // The stand-in keeps what a terminal would let go of.
    relayOp->ends.clear();
    relayOp->inits.clear();
  }
}

// Two cranes over a socket pair, both started: the client's end and the
// server's end.
struct CranePair {
  std::shared_ptr<Crane> client, server;
  ~CranePair() {
    if (client) client->Stop(Error());
    if (server) server->Stop(Error());
  }
};

std::unique_ptr<CranePair> newCranePair() {
  auto cp = std::make_unique<CranePair>();
  Pair p = SocketPair();
  auto client = Crane::NewCrane(cc::Context::Background(), std::make_shared<PairShip>(p.a, true, true),
                                nullptr, nullptr, Deps());
  auto server = Crane::NewCrane(cc::Context::Background(), std::make_shared<PairShip>(p.b, false, true),
                                nullptr, nullptr, Deps());
  EXPECT_TRUE(client.has_value() && server.has_value());
  cp->client = *client;
  cp->server = *server;
  auto started = std::async(std::launch::async, [s = cp->server] { return s->Start(); });
  EXPECT_FALSE(cp->client->Start());
  EXPECT_FALSE(started.get());
  return cp;
}

// A terminal the client opens on its crane.
std::shared_ptr<terminal::TerminalBase> openClientTerminal(const std::shared_ptr<Crane>& crane) {
  std::weak_ptr<Crane> weak = crane;
  terminal::UpstreamFunc up = [weak](Container c, bool hp) -> Error {
    auto cr = weak.lock();
    if (!cr) return terminal::ErrCanceled();
    return cr->submitTerminalMsg(std::move(c), hp);
  };
  TerminalOpts opts;
  auto lt = terminal::TerminalBase::NewLocalBaseTerminal(crane->Ctx(), crane->getNextTerminalID(),
                                                         crane->ID(), nullptr, opts, up, true);
  EXPECT_TRUE(lt.has_value());
  if (!lt) return nullptr;
  EXPECT_FALSE(crane->EstablishNewTerminal(lt->terminal, std::move(lt->initData)));
  lt->terminal->StartWorkers(craneModule(), "client terminal");
  return lt->terminal;
}

// Hub A holds a crane to B, B one to C; A counts with C through B.
TEST_F(ExpandTest, CountingThroughARelay) {
  struct Case {
    std::string name;
    TerminalOpts opts;
    bool clientEnds;  // else C's terminal ends
  };
  const Case cases[] = {
      {"duplex flow queue, the client ends", dfq(true), true},
      {"no flow control, the destination ends", noFlowControl(false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ab = newCranePair();
    auto bc = newCranePair();
    AssignCrane("hubC", bc->client);

    auto toB = openClientTerminal(ab->client);
    ASSERT_TRUE(toB);
    ASSERT_TRUE(eventually([&] { return ab->server->getTerminal(toB->ID()).second; }));
    auto atB = std::dynamic_pointer_cast<CraneTerminal>(ab->server->getTerminal(toB->ID()).first);
    ASSERT_TRUE(atB);

    // Without the permission the request is refused.
    {
      auto et = NewExpansionTerminal(toB, "hubC", c.opts, craneModule());
      ASSERT_TRUE(et.has_value());
      ASSERT_TRUE(eventually([&] { return (*et)->IsBeingAbandoned(); }));
    }
    atB->GrantPermission(terminal::MayExpand);

    double active = GaugeValue("wyr/op/expand/active");
    uint64_t durations = HistogramSamples("wyr/op/expand/histogram/duration/seconds");
    uint64_t traffic = HistogramSamples("wyr/op/expand/histogram/traffic/bytes");
    size_t cTerminals = bc->server->terminalCount();

    std::shared_ptr<terminal::CounterOp> server;
    std::mutex mu;
    terminal::detail::setCounterObserverForTesting([&](std::shared_ptr<terminal::CounterOp> op) {
      std::lock_guard g(mu);
      server = std::move(op);
    });
    auto et = NewExpansionTerminal(toB, "hubC", c.opts, craneModule());
    ASSERT_TRUE(et.has_value()) << et.error().Message();
    std::atomic<int> notified{0};
    (*et)->SetChangeNotifyFunc([&] { notified.fetch_add(1); });

    terminal::CounterOpts co;
    co.ClientCountTo = 50;
    co.ServerCountTo = 50;
    co.Flush = true;
    auto counter = OpenCounter(*et, co);
    ASSERT_TRUE(counter->WaitFor(20s));
    EXPECT_FALSE(counter->Err()) << counter->Err().Message();
    EXPECT_EQ(counter->ClientCounter(), 50u);
    EXPECT_EQ(counter->ServerCounter(), 50u);
    terminal::detail::setCounterObserverForTesting(nullptr);
    {
      std::lock_guard g(mu);
      ASSERT_TRUE(server);
      EXPECT_TRUE(server->WaitFor(20s));
    }

    // One relay: the operation on B's terminal, its leg on B's crane to C
    // and the terminal C accepted.
    ASSERT_EQ(atB->Base()->GetActiveOpCount(), 1u);
    auto op = std::dynamic_pointer_cast<ExpandOp>(atB->Base()->allOps()[0]);
    ASSERT_TRUE(op);
    uint32_t relayID = op->RelayTerminal()->ID();
    EXPECT_TRUE(bc->client->getTerminal(relayID).second);
    ASSERT_TRUE(bc->server->getTerminal(relayID).second);
    EXPECT_EQ(bc->server->terminalCount(), cTerminals + 1);
    EXPECT_EQ(GaugeValue("wyr/op/expand/active"), active + 1);

    if (c.clientEnds) {
      (*et)->Abandon(Error());
    } else {
      bc->server->getTerminal(relayID).first->Abandon(Error());
    }

    // Everything comes down once.
    EXPECT_TRUE(op->Ctx().Done().WaitFor(10s));
    EXPECT_TRUE(eventually([&] { return !bc->client->getTerminal(relayID).second; }));
    EXPECT_TRUE(eventually([&] { return bc->server->terminalCount() == cTerminals; }));
    EXPECT_TRUE(eventually([&] { return atB->Base()->GetActiveOpCount() == 0; }));
    EXPECT_TRUE(eventually([&] { return (*et)->Ctx().Done().WaitFor(0s); }));
    EXPECT_TRUE(eventually([&] { return notified.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return toB->GetActiveOpCount() == 0; }));
    EXPECT_TRUE(eventually([&] { return GaugeValue("wyr/op/expand/active") == active; }));
    EXPECT_TRUE(eventually(
        [&] { return HistogramSamples("wyr/op/expand/histogram/duration/seconds") == durations + 1; }));
    EXPECT_TRUE(eventually(
        [&] { return HistogramSamples("wyr/op/expand/histogram/traffic/bytes") == traffic + 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(HistogramSamples("wyr/op/expand/histogram/duration/seconds"), durations + 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(notified.load(), 1);
    toB->Abandon(Error());
  }
}

// A terminal the client opens on its crane, which leaves the crane's map
// when it ends.
std::shared_ptr<CraneTerminal> openCraneTerminal(const std::shared_ptr<Crane>& crane) {
  std::weak_ptr<Crane> weak = crane;
  terminal::UpstreamFunc up = [weak](Container c, bool hp) -> Error {
    auto cr = weak.lock();
    if (!cr) return terminal::ErrCanceled();
    return cr->submitTerminalMsg(std::move(c), hp);
  };
  auto lt = terminal::TerminalBase::NewLocalBaseTerminal(crane->Ctx(), crane->getNextTerminalID(),
                                                         crane->ID(), nullptr, TerminalOpts{}, up, true);
  EXPECT_TRUE(lt.has_value());
  if (!lt) return nullptr;
  auto t = std::make_shared<CraneTerminal>(lt->terminal, crane);
  lt->terminal->SetTerminalExtension(t);
  EXPECT_FALSE(crane->EstablishNewTerminal(t, std::move(lt->initData)));
  lt->terminal->StartWorkers(craneModule(), "client terminal");
  return t;
}

// The places a relay holds at every bound are given back however it ends:
// the client ends it, the destination ends the relay terminal, the
// client's terminal ends, or either crane ends.
TEST_F(ExpandTest, RelayPlacesAreGivenBackOnEveryEnd) {
  struct Ends {
    std::shared_ptr<ExpansionTerminal> et;
    std::shared_ptr<CraneTerminal> atB;
    CranePair& ab;
    CranePair& bc;
    uint32_t relayID;
  };
  struct Case {
    std::string name;
    std::function<void(Ends&)> end;
    bool both;  // else the first relay alone ends
  };
  const Case cases[] = {
      {"the client ends its expansion", [](Ends& e) { e.et->Abandon(Error()); }, false},
      {"the destination ends the relay terminal",
       [](Ends& e) { e.bc.server->getTerminal(e.relayID).first->Abandon(Error()); }, false},
      {"the client's terminal ends", [](Ends& e) { e.atB->Abandon(Error()); }, true},
      {"the arriving crane ends", [](Ends& e) { e.ab.server->Stop(Error()); }, true},
      {"the relay crane ends", [](Ends& e) { e.bc.client->Stop(Error()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(detail::relaySlotCountsForTesting().Empty());
    auto ab = newCranePair();
    auto bc = newCranePair();
    AssignCrane("hubC", bc->client);
    auto toB = openCraneTerminal(ab->client);
    ASSERT_TRUE(toB);
    ASSERT_TRUE(eventually([&] { return ab->server->getTerminal(toB->ID()).second; }));
    auto atB = std::dynamic_pointer_cast<CraneTerminal>(ab->server->getTerminal(toB->ID()).first);
    ASSERT_TRUE(atB);
    atB->GrantPermission(terminal::MayExpand);

    // Two relays of one terminal over one crane to C.
    std::vector<std::shared_ptr<ExpansionTerminal>> ets;
    for (int i = 0; i < 2; ++i) {
      auto et = NewExpansionTerminal(toB, "hubC", noFlowControl(false), craneModule());
      ASSERT_TRUE(et.has_value()) << et.error().Message();
      terminal::CounterOpts co;
      co.ClientCountTo = 1;
      co.ServerCountTo = 1;
      co.Flush = true;
      auto counter = OpenCounter(*et, co);
      ASSERT_TRUE(counter->WaitFor(20s));
      ASSERT_FALSE(counter->Err()) << counter->Err().Message();
      ets.push_back(*et);
    }
    detail::RelaySlotCounts held = detail::relaySlotCountsForTesting();
    EXPECT_EQ(held.total, 2u);
    EXPECT_EQ(held.terminals, 1u);
    EXPECT_EQ(held.terminalsToCranes, 1u);
    EXPECT_EQ(held.cranesToCranes, 1u);
    EXPECT_EQ(held.cranes, 1u);
    ASSERT_EQ(atB->Base()->GetActiveOpCount(), 2u);
    auto op = std::dynamic_pointer_cast<ExpandOp>(atB->Base()->allOps()[0]);
    ASSERT_TRUE(op);
    std::shared_ptr<ExpansionTerminal> first = ets[0]->ID() == op->ID() ? ets[0] : ets[1];

    Ends e{first, atB, *ab, *bc, op->RelayTerminal()->ID()};
    op.reset();
    c.end(e);
    // The places of what ended go, those of the other relay stay.
    if (c.both) {
      EXPECT_TRUE(eventually([&] { return detail::relaySlotCountsForTesting().Empty(); }));
    } else {
      EXPECT_TRUE(eventually([&] { return detail::relaySlotCountsForTesting().total == 1; }));
      std::this_thread::sleep_for(20ms);
      held = detail::relaySlotCountsForTesting();
      EXPECT_EQ(held.total, 1u);
      EXPECT_EQ(held.cranesToCranes, 1u);
      EXPECT_EQ(held.terminalsToCranes, 1u);
    }
    for (const auto& et : ets) et->Abandon(Error());
    EXPECT_TRUE(eventually([&] { return detail::relaySlotCountsForTesting().Empty(); }));
    EXPECT_TRUE(eventually([&] { return toB->Base()->GetActiveOpCount() == 0; }));
    toB->Abandon(Error());
  }
}

}  // namespace
}  // namespace privnet::docks
