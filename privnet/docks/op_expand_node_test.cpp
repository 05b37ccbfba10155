// Hubs on loopback: test nodes in processes of their own relay for this
// process, which plays their clients (and, for loops, a relaying hub with a
// pier of its own): counting through relays, a client that stops taking
// data, a hub behind a relay that stops reading, clients behind one
// neighbour, each client's share of the next hub (however many terminals
// it opens, and a neighbour's clients at the hop after it), bulk transfers
// without flow control over small queues, and a loop back to the arriving
// hub.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/log/capture_test.hpp"

#include "privnet/cabin/testing/nodectl.hpp"
#include "privnet/docks/crane_terminal.hpp"
#include "privnet/docks/crane_testutil_test.hpp"
#include "privnet/docks/expansion_testutil_test.hpp"
#include "privnet/docks/op_expand.hpp"
#include "privnet/docks/testnode/bytes_op.hpp"
#include "privnet/docks/testnode/node.hpp"
#include "privnet/docks/testnode/process_test.hpp"
#include "privnet/hub/transport.hpp"
#include "privnet/ships/ships.hpp"

namespace privnet::docks {
namespace {

namespace cc = foundation::concurrency;
using namespace testing;  // NOLINT(google-build-using-namespace)
using foundation::container::Slice;
using terminal::Error;

std::string entryOf(const std::string& bootstrapLine) {
  EXPECT_EQ(bootstrapLine.rfind("bootstrap ", 0), 0u) << bootstrapLine;
  return bootstrapLine.substr(std::string("bootstrap ").size());
}

std::string idOf(const std::string& entry) { return entry.substr(entry.find('#') + 1); }

// A relaying hub B connected to a hub D; the case's clients reach D
// through B.
struct RelayToD {
  NodeProcess d{{"--name", "hub D"}};
  const std::string dEntry = entryOf(d.Line());
  const std::string dID = idOf(dEntry);
  NodeProcess b{{"--public", "--relay", "--name", "hub B", "--connect", dEntry}};
  const std::string bEntry = entryOf(b.Line());
  const bool connected = b.Line().rfind("connected ", 0) == 0;
};

class ExpandNodeTest : public ::testing::Test {
 protected:
  // Once per process, also when the tests are repeated; the store's
  // folder goes at exit.
  static void SetUpTestSuite() {
    static const bool ready = [] {
      // Before the module "terminal" starts: this process relays too.
      registerExpandOp();
      craneModule();
      ships::InitComponent();
      static std::string dir =
          (std::filesystem::temp_directory_path() / "expand-test-XXXXXX").string();
      if (mkdtemp(dir.data()) == nullptr) return false;
      std::atexit([] { std::filesystem::remove_all(dir); });
      return !testnode::SetUpMemoryStore(dir);
    }();
    ASSERT_TRUE(ready);
  }
  void SetUp() override {
    cabin::nodectl::Role role;
    role.hubHasIPv4 = true;
    role.mainMapScope = hub::ScopeTest;
    role_.emplace(role);
    random_.emplace();
  }
  void TearDown() override {
    random_.reset();
    role_.reset();
  }

  std::optional<cabin::nodectl::ScopedRole> role_;
  std::optional<cabin::nodectl::ScopedRandom> random_;
};

// A crane this process launches to the hub of a bootstrap entry, started.
std::shared_ptr<Crane> launchCrane(const std::string& entry) {
  auto bootstrap = hub::ParseBootstrapHub(entry, "main");
  EXPECT_TRUE(bootstrap.has_value()) << bootstrap.error().Message();
  if (!bootstrap) return nullptr;
  auto ship = ships::Launch(cc::Context::Background(), *bootstrap, nullptr, hub::IP());
  EXPECT_TRUE(ship.has_value()) << ship.error().Message();
  if (!ship) return nullptr;
  auto crane = Crane::NewCrane(cc::Context::Background(), *ship, *bootstrap, nullptr, Deps());
  EXPECT_TRUE(crane.has_value());
  if (!crane) return nullptr;
  Error started = (*crane)->Start();
  EXPECT_FALSE(started) << started.Message();
  return started ? nullptr : *crane;
}

// A terminal this process opens on the crane, as a client's.
std::shared_ptr<CraneTerminal> openTerminal(const std::shared_ptr<Crane>& crane,
                                            terminal::TerminalOpts opts = {}) {
  std::weak_ptr<Crane> weak = crane;
  auto local = terminal::TerminalBase::NewLocalBaseTerminal(
      crane->Ctx(), crane->getNextTerminalID(), crane->ID(), nullptr, opts,
      [weak](Container msg, bool hp) -> Error {
        auto cr = weak.lock();
        return cr ? cr->submitTerminalMsg(std::move(msg), hp) : terminal::ErrCanceled();
      },
      true);
  EXPECT_TRUE(local.has_value()) << local.error().Message();
  if (!local) return nullptr;
  auto t = std::make_shared<CraneTerminal>(local->terminal, crane);
  local->terminal->SetTerminalExtension(t);
  EXPECT_FALSE(crane->EstablishNewTerminal(t, local->initData));
  local->terminal->StartWorkers(craneModule(), "test terminal");
  return t;
}

// Counts n numbers each way over t; true when both ends counted to the end
// within limit. An expansion that may be refused may have ended already
// (false then).
bool countOver(const std::shared_ptr<terminal::OpTerminal>& t, uint64_t n,
               std::chrono::milliseconds limit = 20s, bool mayBeRefused = false) {
  terminal::CounterOpts co;
  co.ClientCountTo = n;
  co.ServerCountTo = n;
  co.Flush = true;
  Error refused;
  auto counter = TryOpenCounter(t, co, &refused);
  if (!counter) {
    EXPECT_TRUE(mayBeRefused) << refused.Message();
    return false;
  }
  if (!counter->WaitFor(limit)) {
    t->OpEnd(counter, Error());
    return false;
  }
  return !counter->Err() && counter->ClientCounter() == n && counter->ServerCounter() == n;
}

terminal::TerminalOpts withoutFlowControl(uint32_t queue) {
  terminal::TerminalOpts o;
  o.FlowControl = terminal::FlowControlNone;
  o.FlowControlSize = queue;
  return o;
}

// Counts 50 numbers each way through an expansion to destID; the relaying
// hub grants expanding shortly after the terminal opened, so a refused
// first attempt is tried again.
std::shared_ptr<ExpansionTerminal> countThrough(const std::shared_ptr<terminal::OpTerminal>& relayOp,
                                                const std::string& destID,
                                                terminal::TerminalOpts opts = {}) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto et = NewExpansionTerminal(relayOp, destID, opts, craneModule());
    if (!et) {
      ADD_FAILURE() << et.error().Message();
      return nullptr;
    }
    if (countOver(*et, 50, 20s, true)) return *et;
    (*et)->Abandon(Error());
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no expansion to " << destID << " counted to the end";
  return nullptr;
}

// Grants expanding to the terminals peers open on the cranes of a pier in
// this process, as an authenticating hub would.
class Granter {
 public:
  explicit Granter(testnode::DockingPier* pier)
      : thread_([this, pier] {
          while (!stop_.WaitFor(2ms)) {
            for (const auto& c : pier->Cranes()) {
              for (const auto& t : c->allTerms()) {
                auto ct = std::dynamic_pointer_cast<CraneTerminal>(t);
                if (ct && !ct->HasPermission(terminal::MayExpand)) {
                  ct->GrantPermission(terminal::MayExpand);
                }
              }
            }
          }
        }) {}
  ~Granter() {
    stop_.Close();
    thread_.join();
  }

 private:
  cc::Signal stop_;
  std::thread thread_;
};

// This process as the public hub "hub H", with a pier on loopback whose
// cranes' terminals are granted expansions.
struct HubHere {
  std::unique_ptr<testnode::DockingPier> pier;
  std::shared_ptr<cabin::Identity> identity;
  std::unique_ptr<Granter> granter;
  std::string entry;  // how a peer dials it
  std::string error;  // why it could not be made
};

HubHere hubHere() {
  HubHere h;
  cabin::nodectl::Role role = cabin::nodectl::CurrentRole();
  role.publicHub = true;
  cabin::nodectl::SetRole(role);
  auto pier = testnode::DockingPier::Listen(*hub::IP::Parse("127.0.0.1"), 0, nullptr, Deps());
  if (!pier) {
    h.error = pier.error().Message();
    return h;
  }
  h.pier = std::move(*pier);
  testnode::HubOptions ho;
  ho.name = "hub H";
  ho.ip4 = "127.0.0.1";
  ho.transports = {"tcp:" + std::to_string(h.pier->Port())};
  auto identity = testnode::NewHubIdentity(ho);
  if (!identity) {
    h.error = identity.error().Message();
    return h;
  }
  h.identity = *identity;
  h.pier->SetIdentity(h.identity);
  h.entry = "tcp://127.0.0.1:" + std::to_string(h.pier->Port()) + "#" + h.identity->ID;
  h.granter = std::make_unique<Granter>(h.pier.get());
  return h;
}

TEST_F(ExpandNodeTest, CountingThroughARelayingHub) {
  NodeProcess c({"--name", "hub C"});
  const std::string cEntry = entryOf(c.Line());
  const std::string cID = idOf(cEntry);
  NodeProcess b({"--public", "--relay", "--name", "hub B", "--connect", cEntry});
  const std::string bEntry = entryOf(b.Line());
  ASSERT_EQ(b.Line().rfind("connected ", 0), 0u);

  // A's crane and a terminal to B.
  std::shared_ptr<Crane> crane = launchCrane(bEntry);
  ASSERT_TRUE(crane);
  auto toB = openTerminal(crane);
  ASSERT_TRUE(toB);
  std::shared_ptr<terminal::TerminalBase> local = toB->Base();

  // A ends: the expansion goes, and B relays the next one.
  auto et = countThrough(toB, cID);
  ASSERT_TRUE(et);
  std::atomic<int> notified{0};
  et->SetChangeNotifyFunc([&] { notified.fetch_add(1); });
  et->Abandon(Error());
  EXPECT_TRUE(et->Ctx().Done().WaitFor(10s));
  EXPECT_TRUE(eventually([&] { return notified.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return local->GetActiveOpCount() == 0; }));

  // C ends (its process stops): B's relay fails and A's expansion ends.
  et = countThrough(toB, cID);
  ASSERT_TRUE(et);
  notified.store(0);
  et->SetChangeNotifyFunc([&] { notified.fetch_add(1); });
  c.Stop();
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_TRUE(et->Ctx().Done().WaitFor(20s));
  EXPECT_TRUE(eventually([&] { return notified.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return local->GetActiveOpCount() == 0; }));
  // With no crane to C left, B answers the next request with 101.
  {
    auto next = NewExpansionTerminal(toB, cID, terminal::TerminalOpts{}, craneModule());
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE((*next)->Ctx().Done().WaitFor(10s));
  }
  EXPECT_FALSE(crane->Stopped());

  b.Stop();
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_TRUE(eventually([&] { return crane->Stopped(); }));
  EXPECT_TRUE(AllWorkersDone());
}

// The client side of "debug/count" that takes the first number and then
// nothing more until released: the handler of its terminal stops there,
// and so does everything that feeds it.
class StallingCounter final : public terminal::OpBase {
 public:
  std::string Type() const override { return std::string(terminal::CounterOpType); }
  Error Deliver(Container) override {
    if (stalled.Close()) release.Wait();
    return Error();
  }
  Error End(Error err) override {
    release.Close();
    return err;
  }
  cc::Signal stalled, release;
};

// B relays for two clients to D. One stops taking data on an expansion
// without flow control: B ends that relay (once its queue for it is full,
// or its send back to the client timed out), while B's crane to D keeps
// carrying the other client's expansions; the client learns of the end
// once it reads again.
TEST_F(ExpandNodeTest, AClientThatStopsTakingDataLeavesOthersWorking) {
  RelayToD hubs;
  ASSERT_TRUE(hubs.connected);

  // The stalling client takes its data through a small window.
  std::shared_ptr<Crane> stallingCrane = launchCrane(hubs.bEntry);
  ASSERT_TRUE(stallingCrane);
  terminal::TerminalOpts window;
  window.FlowControl = terminal::FlowControlDFQ;
  window.FlowControlSize = 4;
  auto toB1 = openTerminal(stallingCrane, window);
  ASSERT_TRUE(toB1);
  std::shared_ptr<Crane> otherCrane = launchCrane(hubs.bEntry);
  ASSERT_TRUE(otherCrane);
  auto toB2 = openTerminal(otherCrane);
  ASSERT_TRUE(toB2);
  // Both may expand once B granted it.
  for (const auto& t : {toB1, toB2}) {
    auto et = countThrough(t, hubs.dID);
    ASSERT_TRUE(et);
    et->Abandon(Error());
  }

  // D counts a million numbers to a client that takes the first only.
  terminal::TerminalOpts none;
  none.FlowControl = terminal::FlowControlNone;
  none.FlowControlSize = 100;
  auto stalling = NewExpansionTerminal(toB1, hubs.dID, none, craneModule());
  ASSERT_TRUE(stalling.has_value()) << stalling.error().Message();
  auto stall = std::make_shared<StallingCounter>();
  terminal::CounterOpts co;
  co.ClientCountTo = 1000000;
  auto data = foundation::formats::dsd::Dump(foundation::structs::Serial::Of(co),
                                             foundation::formats::dsd::JSON);
  ASSERT_TRUE(data.has_value());
  ASSERT_FALSE((*stalling)->OpInit(stall, Container::New({Slice(std::move(*data))})));
  ASSERT_TRUE(stall->stalled.WaitFor(20s));

  // The other client's expansions through B to D keep counting, new ones
  // too.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto et = NewExpansionTerminal(toB2, hubs.dID, {}, craneModule());
    ASSERT_TRUE(et.has_value()) << et.error().Message();
    EXPECT_TRUE(countOver(*et, 200));
    (*et)->Abandon(Error());
  }

  // B ended the stalled expansion (and the other client's, which that
  // client let go); the client learns it as it reads again.
  EXPECT_TRUE(hubs.b.HoldsRelaysWithin(0, 4 * RelayBackwardSendTimeout));
  stall->release.Close();
  EXPECT_TRUE((*stalling)->Ctx().Done().WaitFor(60s));
  EXPECT_TRUE(eventually([&] { return toB1->Base()->GetActiveOpCount() == 0; }));
  EXPECT_TRUE(countOver(toB1, 10));
  for (const auto& c : {stallingCrane, otherCrane}) c->Stop(Error());
}

// A client without flow control sends through B and D to X (A-B-D-X), and
// X's process stops, so D's crane to X takes nothing more. D's relay for
// that client ends alone: D's crane from B never waits for it, another
// client's counts through its own expansion from B to D each complete
// within 10 s, and the sending client learns that its expansions ended
// while X still reads nothing (D waits for X's reading longer than the
// test would). Once X goes on, D's crane to X carries its other users
// again.
TEST_F(ExpandNodeTest, AHubThatStopsReadingBehindARelayStallsNoOtherClient) {
  NodeProcess x({"--name", "hub X"});
  const std::string xEntry = entryOf(x.Line());
  const std::string xID = idOf(xEntry);
  NodeProcess d({"--public", "--relay", "--name", "hub D", "--connect", xEntry, "--load-timeout-ms",
                 "3600000"});
  const std::string dEntry = entryOf(d.Line());
  const std::string dID = idOf(dEntry);
  ASSERT_EQ(d.Line().rfind("connected ", 0), 0u);
  NodeProcess b({"--public", "--relay", "--name", "hub B", "--connect", dEntry});
  const std::string bEntry = entryOf(b.Line());
  ASSERT_EQ(b.Line().rfind("connected ", 0), 0u);

  // The sending client: expansions without flow control to D and on to X.
  std::shared_ptr<Crane> sendingCrane = launchCrane(bEntry);
  ASSERT_TRUE(sendingCrane);
  auto toB1 = openTerminal(sendingCrane);
  ASSERT_TRUE(toB1);
  auto toD1 = countThrough(toB1, dID, withoutFlowControl(100));
  ASSERT_TRUE(toD1);
  auto toX1 = countThrough(toD1, xID, withoutFlowControl(100));
  ASSERT_TRUE(toX1);
  // The other client, with an expansion to D and one from there to X.
  std::shared_ptr<Crane> otherCrane = launchCrane(bEntry);
  ASSERT_TRUE(otherCrane);
  auto toB2 = openTerminal(otherCrane);
  ASSERT_TRUE(toB2);
  auto toD2 = countThrough(toB2, dID);
  ASSERT_TRUE(toD2);
  auto toX2 = countThrough(toD2, xID);
  ASSERT_TRUE(toX2);

  // The sending client sends to X without end.
  auto bulk = testnode::OpenBytes(toX1, {.ServerBytes = uint64_t(1) << 40, .MsgLength = 4000});
  ASSERT_TRUE(bulk.has_value()) << bulk.error().Message();
  std::thread sender([op = *bulk] { (void)op->SendAll(); });
  struct Join {
    std::thread& t;
    std::shared_ptr<ExpansionTerminal> et;
    ~Join() {
      et->Abandon(Error());
      t.join();
    }
  } join{sender, toX1};
  ASSERT_TRUE(eventually([&] { return (*bulk)->Sent() > (8u << 20); }, 30s));

  x.Signal(SIGSTOP);
  struct Resume {
    NodeProcess& p;
    ~Resume() { p.Signal(SIGCONT); }
  } resume{x};
  // D ends the sending client's relay once its queue for the client is
  // full, however long the client takes to fill it: the bound only ends a
  // test that would otherwise hang.
  const auto stopped = std::chrono::steady_clock::now();
  int counts = 0;
  while (!toX1->Ctx().Err() || !toD1->Ctx().Err()) {
    ASSERT_LT(std::chrono::steady_clock::now() - stopped, 200s)
        << "the sending client's expansions did not end, " << (*bulk)->Sent() << " bytes sent";
    SCOPED_TRACE(counts);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(countOver(toD2, 50, 10s))
        << "count " << counts << " through B to D did not complete within 10 s, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(start - stopped).count()
        << " ms after X stopped";
    ++counts;
  }
  EXPECT_GT(counts, 0);
  EXPECT_FALSE(toD2->IsBeingAbandoned());

  // X goes on: once it read what D had queued for it, the other client's
  // expansion to X counts again over D's crane to X.
  x.Signal(SIGCONT);
  EXPECT_TRUE(countOver(toX2, 50, 120s));
  EXPECT_FALSE(toD2->IsBeingAbandoned());
  for (const auto& c : {sendingCrane, otherCrane}) c->Stop(Error());
}

// 20 MB each way through one relay and through two, without flow control
// and with small queues: every byte arrives, in order.
TEST_F(ExpandNodeTest, BulkTransfersWithoutFlowControlOverSmallQueuesArriveWhole) {
  NodeProcess x({"--name", "hub X"});
  const std::string xEntry = entryOf(x.Line());
  const std::string xID = idOf(xEntry);
  NodeProcess d({"--public", "--relay", "--name", "hub D", "--connect", xEntry});
  const std::string dEntry = entryOf(d.Line());
  const std::string dID = idOf(dEntry);
  ASSERT_EQ(d.Line().rfind("connected ", 0), 0u);
  NodeProcess b({"--public", "--relay", "--name", "hub B", "--connect", xEntry, "--connect", dEntry});
  const std::string bEntry = entryOf(b.Line());
  ASSERT_EQ(b.Line().rfind("connected ", 0), 0u);
  ASSERT_EQ(b.Line().rfind("connected ", 0), 0u);

  std::shared_ptr<Crane> crane = launchCrane(bEntry);
  ASSERT_TRUE(crane);
  auto toB = openTerminal(crane);
  ASSERT_TRUE(toB);

  constexpr uint64_t kBytes = 20u << 20;
  struct Case {
    int relays;
    uint32_t queue;
  };
  for (const Case c : {Case{1, 1}, Case{1, 10}, Case{1, 100}, Case{2, 1}, Case{2, 10}, Case{2, 100}}) {
    SCOPED_TRACE(fmt::format("{} relays, queue {}", c.relays, c.queue));
    const terminal::TerminalOpts opts = withoutFlowControl(c.queue);
    std::vector<std::shared_ptr<ExpansionTerminal>> route;
    if (c.relays == 2) {
      route.push_back(countThrough(toB, dID, opts));
      ASSERT_TRUE(route.back());
    }
    route.push_back(countThrough(route.empty() ? std::shared_ptr<terminal::OpTerminal>(toB) : route.back(),
                                 xID, opts));
    ASSERT_TRUE(route.back());

    auto op = testnode::OpenBytes(route.back(), {.ClientBytes = kBytes, .ServerBytes = kBytes,
                                                 .MsgLength = 4000});
    ASSERT_TRUE(op.has_value()) << op.error().Message();
    Error sent = (*op)->SendAll();
    EXPECT_FALSE(sent) << sent.Message();
    ASSERT_TRUE((*op)->WaitFor(120s)) << (*op)->Received() << " bytes received";
    // X received and checked every byte, then ended the operation.
    Error end = (*op)->EndErr();
    EXPECT_TRUE(end.Is(terminal::ErrStopping()) && end.IsExternal()) << end.Message();
    EXPECT_EQ((*op)->Received(), kBytes);
    for (auto it = route.rbegin(); it != route.rend(); ++it) {
      EXPECT_FALSE((*it)->IsBeingAbandoned());
      (*it)->Abandon(Error());
      EXPECT_TRUE((*it)->Ctx().Done().WaitFor(20s));
    }
  }
  crane->Stop(Error());
}

// H relays for clients behind its neighbour B. One client holds its whole
// share of relays on H to D and to E; another client's expansion through B
// and H still goes, while the first one's next is refused.
TEST_F(ExpandNodeTest, ClientsBehindOneNeighbourHaveRelaysOfTheirOwn) {
  NodeProcess d({"--name", "hub D"});
  const std::string dEntry = entryOf(d.Line());
  NodeProcess e({"--name", "hub E"});
  const std::string eEntry = entryOf(e.Line());
  NodeProcess h({"--public", "--relay", "--name", "hub H", "--connect", dEntry, "--connect", eEntry});
  const std::string hEntry = entryOf(h.Line());
  ASSERT_EQ(h.Line().rfind("connected ", 0), 0u);
  ASSERT_EQ(h.Line().rfind("connected ", 0), 0u);
  NodeProcess b({"--public", "--relay", "--name", "hub B", "--connect", hEntry});
  const std::string bEntry = entryOf(b.Line());
  ASSERT_EQ(b.Line().rfind("connected ", 0), 0u);

  // Client X reaches H through B and opens its share of expansions to D
  // and to E there.
  const uint32_t share = DefaultMaxRelaysPerTerminalToCrane;
  std::shared_ptr<Crane> xCrane = launchCrane(bEntry);
  ASSERT_TRUE(xCrane);
  auto xToB = openTerminal(xCrane);
  ASSERT_TRUE(xToB);
  auto xh = countThrough(xToB, idOf(hEntry));
  ASSERT_TRUE(xh);
  terminal::TerminalOpts none;
  none.FlowControl = terminal::FlowControlNone;
  std::vector<std::shared_ptr<ExpansionTerminal>> held;
  held.push_back(countThrough(xh, idOf(dEntry), none));
  ASSERT_TRUE(held.back());
  std::vector<std::shared_ptr<terminal::CounterOp>> counters;
  for (uint32_t i = 1; i < 2 * share; ++i) {
    auto et = NewExpansionTerminal(xh, idOf(i < share ? dEntry : eEntry), none, craneModule());
    ASSERT_TRUE(et.has_value()) << et.error().Message();
    held.push_back(*et);
    terminal::CounterOpts co;
    co.ClientCountTo = 1;
    co.ServerCountTo = 1;
    co.Flush = true;
    counters.push_back(OpenCounter(*et, co));
  }
  for (size_t i = 0; i < counters.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(counters[i]->WaitFor(20s));
    EXPECT_FALSE(counters[i]->Err()) << counters[i]->Err().Message();
  }
  counters.clear();

  // Client Y, on a crane of its own, reaches D through B and H.
  std::shared_ptr<Crane> yCrane = launchCrane(bEntry);
  ASSERT_TRUE(yCrane);
  auto yToB = openTerminal(yCrane);
  ASSERT_TRUE(yToB);
  auto yh = countThrough(yToB, idOf(hEntry));
  ASSERT_TRUE(yh);
  auto yd = countThrough(yh, idOf(dEntry));
  EXPECT_TRUE(yd);

  // X's next to E is refused; its others are still there.
  auto extra = NewExpansionTerminal(xh, idOf(eEntry), none, craneModule());
  ASSERT_TRUE(extra.has_value());
  EXPECT_TRUE((*extra)->Ctx().Done().WaitFor(20s));
  for (const auto& et : held) EXPECT_FALSE(et->IsBeingAbandoned());

  // Letting one go makes room again.
  held.back()->Abandon(Error());
  EXPECT_TRUE(held.back()->Ctx().Done().WaitFor(20s));
  held.pop_back();
  auto again = countThrough(xh, idOf(eEntry), none);
  EXPECT_TRUE(again);
  for (const auto& c : {xCrane, yCrane}) c->Stop(Error());
}

// B relays to D for two clients. One holds every expansion to D that B
// allows one terminal, and its next is refused with "try again later";
// the other client's expansion to D still goes (D accepts 100 terminals on
// its crane from B, shared by all of B's clients).
TEST_F(ExpandNodeTest, AClientHoldsOnlyItsShareOfTheNextHub) {
  RelayToD hubs;
  ASSERT_TRUE(hubs.connected);

  std::shared_ptr<Crane> crane1 = launchCrane(hubs.bEntry);
  ASSERT_TRUE(crane1);
  auto toB1 = openTerminal(crane1);
  ASSERT_TRUE(toB1);
  std::shared_ptr<Crane> crane2 = launchCrane(hubs.bEntry);
  ASSERT_TRUE(crane2);
  auto toB2 = openTerminal(crane2);
  ASSERT_TRUE(toB2);

  std::vector<std::shared_ptr<ExpansionTerminal>> held;
  held.push_back(countThrough(toB1, hubs.dID));
  ASSERT_TRUE(held.back());
  for (uint32_t i = 1; i < DefaultMaxRelaysPerTerminalToCrane; ++i) {
    SCOPED_TRACE(i);
    auto et = NewExpansionTerminal(toB1, hubs.dID, {}, craneModule());
    ASSERT_TRUE(et.has_value()) << et.error().Message();
    held.push_back(*et);
    EXPECT_TRUE(countOver(*et, 1));
  }

  {
    foundation::log::testing::LogCapture logs;
    auto extra = NewExpansionTerminal(toB1, hubs.dID, {}, craneModule());
    ASSERT_TRUE(extra.has_value());
    EXPECT_TRUE((*extra)->Ctx().Done().WaitFor(20s));
    EXPECT_TRUE(eventually([&] { return logs.Count("try again later") == 1; })) << logs.All();
  }
  for (const auto& et : held) EXPECT_FALSE(et->IsBeingAbandoned());

  // The other client's expansion to D counts; then the first one's, once
  // it let one go.
  EXPECT_TRUE(countThrough(toB2, hubs.dID));
  held.back()->Abandon(Error());
  EXPECT_TRUE(held.back()->Ctx().Done().WaitFor(20s));
  held.pop_back();
  EXPECT_TRUE(countThrough(toB1, hubs.dID));
  for (const auto& c : {crane1, crane2}) c->Stop(Error());
}

// What became of one expansion a client asked B for.
enum class Attempt { Held, TryLater, Other };

// Opens an expansion through t to destID and counts one number each way
// through it: held (kept in held) when it counted, else whether B refused
// it with "try again later".
Attempt holdOne(const std::shared_ptr<terminal::OpTerminal>& t, const std::string& destID,
                const foundation::log::testing::LogCapture& logs,
                std::vector<std::shared_ptr<ExpansionTerminal>>& held) {
  auto et = NewExpansionTerminal(t, destID, {}, craneModule());
  if (!et) {
    ADD_FAILURE() << et.error().Message();
    return Attempt::Other;
  }
  if (countOver(*et, 1, 20s, true)) {
    held.push_back(*et);
    return Attempt::Held;
  }
  (*et)->Abandon(Error());
  EXPECT_TRUE((*et)->Ctx().Done().WaitFor(20s));
  // The stop's error, as the expansion terminal logged it.
  const std::string all = logs.All();
  const std::string id = "expansion terminal " + (*et)->FmtID();
  for (size_t at = all.find(id); at != std::string::npos; at = all.find(id, at + 1)) {
    const size_t end = all.find('\n', at);
    const std::string rest = all.substr(at + id.size(), end - at - id.size());
    if ((rest.starts_with(":") || rest.starts_with(" ")) &&
        rest.find("try again later") != std::string::npos) {
      return Attempt::TryLater;
    }
  }
  return Attempt::Other;
}

// Holds expansions through t to destID until it holds limit of them or
// the relaying hub says "try again later" (a request refused otherwise, as
// before the hub granted expanding, is tried again for up to 10 s);
// returns how many it holds.
uint32_t holdUpTo(uint32_t limit, const std::shared_ptr<terminal::OpTerminal>& t,
                  const std::string& destID, const foundation::log::testing::LogCapture& logs,
                  std::vector<std::shared_ptr<ExpansionTerminal>>& held) {
  uint32_t n = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (n < limit && std::chrono::steady_clock::now() < deadline) {
    switch (holdOne(t, destID, logs, held)) {
      case Attempt::Held:
        ++n;
        deadline = std::chrono::steady_clock::now() + 10s;
        break;
      case Attempt::TryLater:
        return n;
      case Attempt::Other:
        std::this_thread::sleep_for(5ms);
        break;
    }
  }
  if (n < limit) ADD_FAILURE() << "neither held nor refused with \"try again later\" after " << n;
  return n;
}

// Holds expansions through t to destID until the relaying hub says "try
// again later"; returns how many it holds.
uint32_t holdAll(const std::shared_ptr<terminal::OpTerminal>& t, const std::string& destID,
                 const foundation::log::testing::LogCapture& logs,
                 std::vector<std::shared_ptr<ExpansionTerminal>>& held) {
  return holdUpTo(std::numeric_limits<uint32_t>::max(), t, destID, logs, held);
}

// A client opens eleven terminals on one crane to B and holds every
// expansion to D that B allows them: each terminal its own share, until
// they hold the crane's share together, and no more. Another client from
// the same address still reaches D (which accepts 100 terminals on its
// crane from B for all of B's clients); expansions the first client lets
// go make room for its other terminals.
TEST_F(ExpandNodeTest, MoreTerminalsOnOneCraneTakeNoMoreOfTheNextHub) {
  RelayToD hubs;
  ASSERT_TRUE(hubs.connected);

  std::shared_ptr<Crane> crane1 = launchCrane(hubs.bEntry);
  ASSERT_TRUE(crane1);
  std::vector<std::shared_ptr<CraneTerminal>> terms;
  for (int i = 0; i < 11; ++i) {
    terms.push_back(openTerminal(crane1));
    ASSERT_TRUE(terms.back());
  }

  foundation::log::testing::LogCapture logs;
  const uint32_t terminalShare = DefaultMaxRelaysPerTerminalToCrane;
  const uint32_t craneShare = DefaultMaxRelaysPerCraneToCrane;
  std::vector<std::vector<std::shared_ptr<ExpansionTerminal>>> held(terms.size());
  uint32_t total = 0;
  for (size_t i = 0; i < terms.size(); ++i) {
    SCOPED_TRACE(i);
    const uint32_t n = holdAll(terms[i], hubs.dID, logs, held[i]);
    EXPECT_EQ(n, std::min(terminalShare, craneShare - total));
    total += n;
  }
  EXPECT_EQ(total, craneShare);

  // The other client, on a crane of its own from the same address.
  std::shared_ptr<Crane> crane2 = launchCrane(hubs.bEntry);
  ASSERT_TRUE(crane2);
  EXPECT_EQ(crane2->LocalAddr().ip.String(), crane1->LocalAddr().ip.String());
  auto toB2 = openTerminal(crane2);
  ASSERT_TRUE(toB2);
  std::vector<std::shared_ptr<ExpansionTerminal>> held2;
  EXPECT_EQ(holdAll(toB2, hubs.dID, logs, held2), terminalShare);
  for (auto& et : held2) et->Abandon(Error());
  auto again = countThrough(toB2, hubs.dID);
  EXPECT_TRUE(again);
  if (again) again->Abandon(Error());
  // What B holds open, once it let go of what was abandoned.
  auto bHolds = [&](uint32_t n) { return hubs.b.HoldsRelaysWithin(static_cast<int>(n), 120s); };
  EXPECT_TRUE(bHolds(craneShare));

  // The first terminal lets its expansions go: once B let go of them
  // too, the first terminal that held none takes their place, up to its
  // own share, and no more; the one after it still gets none.
  static_assert(DefaultMaxRelaysPerCraneToCrane % DefaultMaxRelaysPerTerminalToCrane == 0);
  const size_t idle = craneShare / terminalShare;
  ASSERT_LT(idle + 1, terms.size());
  for (auto& et : held[0]) et->Abandon(Error());
  held[0].clear();
  EXPECT_TRUE(bHolds(craneShare - terminalShare));
  ASSERT_TRUE(held[idle].empty());
  EXPECT_EQ(holdAll(terms[idle], hubs.dID, logs, held[idle]), terminalShare);
  EXPECT_EQ(holdOne(terms[idle + 1], hubs.dID, logs, held[idle + 1]), Attempt::TryLater);
  for (const auto& hs : held) {
    for (const auto& et : hs) EXPECT_FALSE(et->IsBeingAbandoned());
  }
  for (const auto& c : {crane1, crane2}) c->Stop(Error());
}

// This process is hub H with a pier and a crane to D; hub B (another
// process) launched a crane to H and relays its clients' expansions to H.
// All of B's clients' expansions to D over B's crane hold one crane's
// share, less than half of what D accepts from H, and no more once the
// node control set B as the crane's hub: a client of H's own still
// reaches D.
TEST_F(ExpandNodeTest, ANeighbourHubsCraneHoldsOneCranesShareOfTheNextHub) {
  HubHere hubH = hubHere();
  ASSERT_TRUE(hubH.error.empty()) << hubH.error;
  const std::string& hEntry = hubH.entry;

  NodeProcess d({"--name", "hub D"});
  const std::string dEntry = entryOf(d.Line());
  const std::string dID = idOf(dEntry);
  NodeProcess b({"--public", "--relay", "--name", "hub B", "--connect", hEntry});
  const std::string bEntry = entryOf(b.Line());
  ASSERT_EQ(b.Line().rfind("connected ", 0), 0u);
  std::shared_ptr<Crane> toD = launchCrane(dEntry);
  ASSERT_TRUE(toD);
  ASSERT_FALSE(toD->Publish());
  std::shared_ptr<Crane> fromB;
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : hubH.pier->Cranes()) {
      if (!c->Stopped() && c->Controller()) fromB = c;
    }
    return fromB != nullptr;
  }));

  // A client of B reaches H through B with one expansion more than the
  // crane's share needs and holds every expansion to D that H allows them.
  std::shared_ptr<Crane> xCrane = launchCrane(bEntry);
  ASSERT_TRUE(xCrane);
  auto xToB = openTerminal(xCrane);
  ASSERT_TRUE(xToB);
  std::vector<std::shared_ptr<ExpansionTerminal>> atH;
  for (uint32_t i = 0; i <= DefaultMaxRelaysPerCraneToCrane / DefaultMaxRelaysPerTerminalToCrane;
       ++i) {
    atH.push_back(countThrough(xToB, hubH.identity->ID));
    ASSERT_TRUE(atH.back());
  }
  foundation::log::testing::LogCapture logs;
  auto holdOverB = [&] {
    std::vector<std::vector<std::shared_ptr<ExpansionTerminal>>> held(atH.size());
    uint32_t total = 0;
    for (size_t i = 0; i < atH.size(); ++i) {
      SCOPED_TRACE(i);
      const uint32_t n = holdAll(atH[i], dID, logs, held[i]);
      EXPECT_EQ(
          n, std::min(DefaultMaxRelaysPerTerminalToCrane, DefaultMaxRelaysPerCraneToCrane - total));
      total += n;
    }
    EXPECT_EQ(total, DefaultMaxRelaysPerCraneToCrane);
    return held;
  };

  {
    SCOPED_TRACE("B not known on its crane");
    auto held = holdOverB();
    for (auto& hs : held) {
      for (auto& et : hs) et->Abandon(Error());
    }
    // H (this process) let go of them all.
    EXPECT_TRUE(eventually([] { return detail::relaySlotCountsForTesting().Empty(); }, 120s));
  }
  // The node control learnt that B is on the crane.
  auto bHub = std::make_shared<hub::Hub>();
  bHub->ID = idOf(bEntry);
  ASSERT_FALSE(fromB->SetConnectedHub(bHub));
  {
    SCOPED_TRACE("B known on its crane");
    auto held = holdOverB();

    // A client of H's own reaches D.
    std::shared_ptr<Crane> yCrane = launchCrane(hEntry);
    ASSERT_TRUE(yCrane);
    auto yToH = openTerminal(yCrane);
    ASSERT_TRUE(yToH);
    EXPECT_TRUE(countThrough(yToH, dID));
    for (const auto& hs : held) {
      for (const auto& et : hs) EXPECT_FALSE(et->IsBeingAbandoned());
    }
    yCrane->Stop(Error());
  }
  for (const auto& c : {xCrane, toD}) c->Stop(Error());
  hubH.pier->Close();
}

// A route client -> B -> D -> X of test nodes, all clients in this process
// on one address. D learns nothing of who is on B's crane to it: whatever
// B's clients ask of X, D counts against that one crane.
struct RouteToX {
  NodeProcess x{{"--name", "hub X"}};
  const std::string xEntry = entryOf(x.Line());
  const std::string xID = idOf(xEntry);
  NodeProcess d{{"--public", "--relay", "--name", "hub D", "--connect", xEntry}};
  const std::string dEntry = entryOf(d.Line());
  const std::string dID = idOf(dEntry);
  const bool dConnected = d.Line().rfind("connected ", 0) == 0;
  NodeProcess b{{"--public", "--relay", "--name", "hub B", "--connect", dEntry}};
  const std::string bEntry = entryOf(b.Line());
  const bool bConnected = b.Line().rfind("connected ", 0) == 0;
};

// A client of B with a crane and a terminal of its own, and n expansions
// to D through B.
struct ClientOfB {
  std::shared_ptr<Crane> crane;
  std::shared_ptr<CraneTerminal> toB;
  std::vector<std::shared_ptr<ExpansionTerminal>> toD;
};

ClientOfB clientOfB(const RouteToX& r, int expansions) {
  ClientOfB c;
  c.crane = launchCrane(r.bEntry);
  if (!c.crane) return c;
  c.toB = openTerminal(c.crane);
  if (!c.toB) return c;
  for (int i = 0; i < expansions; ++i) {
    auto et = countThrough(c.toB, r.dID);
    if (!et) return c;
    c.toD.push_back(et);
  }
  return c;
}

// One client of B holds everything its two expansions to D may hold on to
// X; another client of B still reaches X through B and D. Then the first
// one fills B's crane's share at D with two expansions more: D's own
// client still reaches X, and D holds no more for B's crane than its
// share.
TEST_F(ExpandNodeTest, ANeighboursClientWithTwoExpansionsLeavesItsOtherClientsTheHopAfter) {
  RouteToX route;
  ASSERT_TRUE(route.dConnected);
  ASSERT_TRUE(route.bConnected);
  foundation::log::testing::LogCapture logs;

  ClientOfB first = clientOfB(route, 2);
  ASSERT_EQ(first.toD.size(), 2u);
  std::vector<std::shared_ptr<ExpansionTerminal>> held;
  for (const auto& et : first.toD) {
    EXPECT_EQ(holdAll(et, route.xID, logs, held), DefaultMaxRelaysPerTerminalToCrane);
  }

  ClientOfB second = clientOfB(route, 1);
  ASSERT_EQ(second.toD.size(), 1u);
  EXPECT_EQ(second.crane->LocalAddr().ip.String(), first.crane->LocalAddr().ip.String());
  auto secondToX = countThrough(second.toD[0], route.xID);
  ASSERT_TRUE(secondToX);

  // B's crane at D holds its share, and no more.
  uint32_t more = 0;
  for (int i = 0; i < 2; ++i) {
    auto et = countThrough(first.toB, route.dID);
    ASSERT_TRUE(et);
    first.toD.push_back(et);
    more += holdAll(et, route.xID, logs, held);
  }
  EXPECT_EQ(held.size() + 1, DefaultMaxRelaysPerCraneToCrane);
  EXPECT_EQ(more, DefaultMaxRelaysPerCraneToCrane - 1 - 2 * DefaultMaxRelaysPerTerminalToCrane);

  // A client of D's own reaches X.
  std::shared_ptr<Crane> ofD = launchCrane(route.dEntry);
  ASSERT_TRUE(ofD);
  auto ofDToD = openTerminal(ofD);
  ASSERT_TRUE(ofDToD);
  EXPECT_TRUE(countThrough(ofDToD, route.xID));

  for (const auto& et : held) EXPECT_FALSE(et->IsBeingAbandoned());
  EXPECT_FALSE(secondToX->IsBeingAbandoned());
  for (const auto& c : {first.crane, second.crane, ofD}) c->Stop(Error());
}

// Two clients of B ask for eight expansions each from D on to X: both get
// all eight.
TEST_F(ExpandNodeTest, TwoClientsOfANeighbourGetWhatTheyAskOfTheHopAfter) {
  RouteToX route;
  ASSERT_TRUE(route.dConnected);
  ASSERT_TRUE(route.bConnected);
  foundation::log::testing::LogCapture logs;

  constexpr uint32_t kAsked = 8;
  static_assert(2 * kAsked <= DefaultMaxRelaysPerCraneToCrane);
  ClientOfB clients[] = {clientOfB(route, 1), clientOfB(route, 1)};
  std::vector<std::shared_ptr<ExpansionTerminal>> held[2];
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    ASSERT_EQ(clients[c].toD.size(), 1u);
    EXPECT_EQ(holdUpTo(kAsked, clients[c].toD[0], route.xID, logs, held[c]), kAsked);
  }
  for (const auto& c : clients) c.crane->Stop(Error());
}

// This process is hub H with a pier; B (another process) launched a crane
// to it and H one to B, and H one to D. B's crane counts as B's once B is
// known on it: a request arriving on it for B is refused, while a route
// through B and H to D carries data intact.
TEST_F(ExpandNodeTest, ALoopBackToTheArrivingHubIsRefused) {
  HubHere hubH = hubHere();
  ASSERT_TRUE(hubH.error.empty()) << hubH.error;
  const std::string& hID = hubH.identity->ID;

  NodeProcess d({"--name", "hub D"});
  const std::string dEntry = entryOf(d.Line());
  NodeProcess b({"--public", "--relay", "--name", "hub B", "--connect",
                 hubH.entry});
  const std::string bEntry = entryOf(b.Line());
  ASSERT_EQ(b.Line().rfind("connected ", 0), 0u);
  const std::string bID = idOf(bEntry);

  std::shared_ptr<Crane> toD = launchCrane(dEntry);
  ASSERT_TRUE(toD);
  ASSERT_FALSE(toD->Publish());
  std::shared_ptr<Crane> toB = launchCrane(bEntry);
  ASSERT_TRUE(toB);
  ASSERT_FALSE(toB->Publish());
  // B's crane to H: the node control learnt that B is on it.
  std::shared_ptr<Crane> fromB;
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : hubH.pier->Cranes()) {
      if (!c->Stopped() && c->Controller()) fromB = c;
    }
    return fromB != nullptr;
  }));
  ASSERT_FALSE(fromB->SetConnectedHub(toB->ConnectedHub()));

  // A client here reaches H through B, and D through B and H.
  auto atB = openTerminal(toB);
  ASSERT_TRUE(atB);
  auto ah = countThrough(atB, hID);
  ASSERT_TRUE(ah);
  auto ad = countThrough(ah, idOf(dEntry));
  ASSERT_TRUE(ad);
  EXPECT_TRUE(countOver(ad, 1000));

  // Asked on B's crane for B, H refuses: nothing goes back over its crane
  // to B.
  const size_t toBTerminals = toB->terminalCount();
  auto loop = NewExpansionTerminal(ah, bID, {}, craneModule());
  ASSERT_TRUE(loop.has_value());
  EXPECT_TRUE((*loop)->Ctx().Done().WaitFor(20s));
  EXPECT_EQ(toB->terminalCount(), toBTerminals);
  // The route through both relays still counts.
  EXPECT_TRUE(countOver(ad, 1000));

  ad->Abandon(Error());
  ah->Abandon(Error());
  for (const auto& c : {toB, toD}) c->Stop(Error());
  hubH.pier->Close();
}

}  // namespace
}  // namespace privnet::docks