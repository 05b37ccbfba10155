// Three hubs on loopback: B and C run as test nodes in processes of their
// own, B public with a crane to C; this process is hub A, which counts
// with C through an expansion on B.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "privnet/cabin/testing/nodectl.hpp"
#include "privnet/docks/crane_terminal.hpp"
#include "privnet/docks/crane_testutil_test.hpp"
#include "privnet/docks/expansion_testutil_test.hpp"
#include "privnet/docks/testnode/node.hpp"
#include "privnet/docks/testnode/process_test.hpp"
#include "privnet/hub/transport.hpp"
#include "privnet/ships/ships.hpp"

extern char** environ;

namespace privnet::docks {
namespace {

namespace cc = foundation::concurrency;
using namespace testing;  // NOLINT(google-build-using-namespace)
using terminal::Error;


std::string entryOf(const std::string& bootstrapLine) {
  EXPECT_EQ(bootstrapLine.rfind("bootstrap ", 0), 0u) << bootstrapLine;
  return bootstrapLine.substr(std::string("bootstrap ").size());
}

class ExpandNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    craneModule();
    ships::InitComponent();
    std::string tmpl = (std::filesystem::temp_directory_path() / "expand-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir() = tmpl;
    ASSERT_FALSE(testnode::SetUpMemoryStore(tmpl));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir()); }
  static std::string& dir() {
    static auto* d = new std::string();
    return *d;
  }
};

// Counts 50 numbers each way through an expansion to destID; the relaying
// node grants expanding shortly after the terminal opened, so a refused
// first attempt is tried again.
std::shared_ptr<ExpansionTerminal> countThrough(const std::shared_ptr<terminal::OpTerminal>& toB,
                                                const std::string& destID) {
  terminal::TerminalOpts opts;
  terminal::CounterOpts co;
  co.ClientCountTo = 50;
  co.ServerCountTo = 50;
  co.Flush = true;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto et = NewExpansionTerminal(toB, destID, opts, craneModule());
    if (!et) {
      ADD_FAILURE() << et.error().Message();
      return nullptr;
    }
    auto counter = OpenCounter(*et, co);
    if (!counter->WaitFor(20s)) {
      ADD_FAILURE() << "counting did not end";
      return nullptr;
    }
    if (!counter->Err() && counter->ClientCounter() == 50 && counter->ServerCounter() == 50) {
      return *et;
    }
    (*et)->Abandon(Error());
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no expansion counted to the end";
  return nullptr;
}

TEST_F(ExpandNodeTest, CountingThroughARelayingHub) {
  cabin::nodectl::Role role;
  role.hubHasIPv4 = true;
  role.mainMapScope = hub::ScopeTest;
  cabin::nodectl::ScopedRole scopedRole(role);
  cabin::nodectl::ScopedRandom random;

  NodeProcess c({"--name", "hub C"});
  const std::string cEntry = entryOf(c.Line());
  const std::string cID = cEntry.substr(cEntry.find('#') + 1);
  NodeProcess b({"--public", "--relay", "--name", "hub B", "--connect", cEntry});
  const std::string bEntry = entryOf(b.Line());
  ASSERT_EQ(b.Line().rfind("connected ", 0), 0u);

  // A's crane and a terminal to B.
  auto bootstrap = hub::ParseBootstrapHub(bEntry, "main");
  ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().Message();
  auto ship = ships::Launch(cc::Context::Background(), *bootstrap, nullptr, hub::IP());
  ASSERT_TRUE(ship.has_value()) << ship.error().Message();
  auto crane = Crane::NewCrane(cc::Context::Background(), *ship, *bootstrap, nullptr, Deps());
  ASSERT_TRUE(crane.has_value());
  ASSERT_FALSE((*crane)->Start());
  std::weak_ptr<Crane> weak = *crane;
  auto local = terminal::TerminalBase::NewLocalBaseTerminal(
      (*crane)->Ctx(), (*crane)->getNextTerminalID(), (*crane)->ID(), nullptr, terminal::TerminalOpts{},
      [weak](Container msg, bool hp) -> Error {
        auto cr = weak.lock();
        return cr ? cr->submitTerminalMsg(std::move(msg), hp) : terminal::ErrCanceled();
      },
      true);
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  auto toB = std::make_shared<CraneTerminal>(local->terminal, *crane);
  local->terminal->SetTerminalExtension(toB);
  ASSERT_FALSE((*crane)->EstablishNewTerminal(toB, local->initData));
  local->terminal->StartWorkers(craneModule(), "test terminal");

  // A ends: the expansion goes, and B relays the next one.
  auto et = countThrough(toB, cID);
  ASSERT_TRUE(et);
  std::atomic<int> notified{0};
  et->SetChangeNotifyFunc([&] { notified.fetch_add(1); });
  et->Abandon(Error());
  EXPECT_TRUE(et->Ctx().Done().WaitFor(10s));
  EXPECT_TRUE(eventually([&] { return notified.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return local->terminal->GetActiveOpCount() == 0; }));

  // C ends (its process stops): B's relay fails and A's expansion ends.
  et = countThrough(toB, cID);
  ASSERT_TRUE(et);
  notified.store(0);
  et->SetChangeNotifyFunc([&] { notified.fetch_add(1); });
  c.Stop();
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_TRUE(et->Ctx().Done().WaitFor(20s));
  EXPECT_TRUE(eventually([&] { return notified.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return local->terminal->GetActiveOpCount() == 0; }));
  // With no crane to C left, B answers the next request with 101.
  {
    auto next = NewExpansionTerminal(toB, cID, terminal::TerminalOpts{}, craneModule());
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE((*next)->Ctx().Done().WaitFor(10s));
  }
  EXPECT_FALSE((*crane)->Stopped());

  b.Stop();
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_TRUE(eventually([&] { return (*crane)->Stopped(); }));
  EXPECT_TRUE(AllWorkersDone());
}

}  // namespace
}  // namespace privnet::docks
