// Two processes: the test node runs hub B; this process is hub A, which
// launches a crane to B from its bootstrap entry, imports and verifies B,
// and counts over a crane terminal.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/structs/serial.hpp"
#include "privnet/cabin/testing/nodectl.hpp"
#include "privnet/docks/crane_start.hpp"
#include "privnet/docks/crane_terminal.hpp"
#include "privnet/docks/crane_testutil_test.hpp"
#include "privnet/docks/hub_import.hpp"
#include "privnet/docks/registry.hpp"
#include "privnet/docks/testnode/node.hpp"
#include "privnet/docks/testnode/process_test.hpp"
#include "privnet/hub/transport.hpp"
#include "privnet/ships/ships.hpp"

extern char** environ;

namespace privnet::docks {
namespace {

using testing::NodeProcess;

namespace cc = foundation::concurrency;
namespace dsd = foundation::formats::dsd;
namespace structs = foundation::structs;
using testing::craneModule;
using testing::eventually;

int openFDs() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}


class TestNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    craneModule();
    ships::InitComponent();
    std::string tmpl = (std::filesystem::temp_directory_path() / "docks-test-XXXXXX").string();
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

TEST_F(TestNodeTest, CraneToHubInAnotherProcessCountsAndEndsWithIt) {
  // Hub A runs as a public hub with IPv4: it checks B's address.
  cabin::nodectl::Role role;
  role.publicHub = true;
  role.hubHasIPv4 = true;
  role.mainMapScope = hub::ScopeTest;
  cabin::nodectl::ScopedRole scopedRole(role);
  cabin::nodectl::ScopedRandom random;

  const int fdsBefore = openFDs();
  std::shared_ptr<Crane> crane;
  {
    NodeProcess b({"--listen", "127.0.0.1", "--name", "hub B"});
    std::string line = b.Line();
    ASSERT_EQ(line.rfind("bootstrap tcp://127.0.0.1:", 0), 0u) << line;
    std::string entry = line.substr(std::string("bootstrap ").size());
    auto bootstrap = hub::ParseBootstrapHub(entry, "main");
    ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().Message();
    const std::string bID = (*bootstrap)->ID;
    EXPECT_FALSE(hub::GetHub("main", bID).has_value());

    auto ship = ships::Launch(cc::Context::Background(), *bootstrap, nullptr, hub::IP());
    ASSERT_TRUE(ship.has_value()) << ship.error().Message();
    EXPECT_FALSE((*ship)->IsSecure());
    auto c = Crane::NewCrane(cc::Context::Background(), *ship, *bootstrap, nullptr,
                             testing::Deps());
    ASSERT_TRUE(c.has_value());
    crane = *c;
    terminal::Error started = crane->Start();
    ASSERT_FALSE(started) << started.Message();

    // B was imported on first use, its address verified and stored.
    std::shared_ptr<hub::Hub> connected = crane->ConnectedHub();
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->ID, bID);
    ASSERT_TRUE(connected->GetInfo());
    EXPECT_EQ(connected->GetInfo()->Name, "hub B");
    EXPECT_TRUE(connected->Verified());
    auto stored = hub::GetHub("main", bID);
    ASSERT_TRUE(stored.has_value()) << stored.error().Message();
    EXPECT_TRUE((*stored)->Verified());
    ASSERT_TRUE(crane->Controller());
    EXPECT_EQ(crane->Controller()->CraneConnectedHub(), connected);
    EXPECT_TRUE(crane->Controller()->CraneIsMine());
    EXPECT_EQ(crane->Controller()->CraneString(), crane->String());
    ASSERT_FALSE(crane->Publish());
    EXPECT_EQ(GetAssignedCrane(bID), crane);

    // A crane terminal to B, sealed to B's exchange key too, counts both
    // ways.
    uint32_t id = crane->getNextTerminalID();
    EXPECT_EQ(id, 8u);
    terminal::TerminalOpts opts;
    opts.Encrypt = true;
    std::weak_ptr<Crane> weak = crane;
    auto local = terminal::TerminalBase::NewLocalBaseTerminal(
        crane->Ctx(), id, crane->ID(), connected, opts,
        [weak](Container msg, bool hp) -> terminal::Error {
          auto cr = weak.lock();
          return cr ? cr->submitTerminalMsg(std::move(msg), hp) : terminal::ErrCanceled();
        },
        true);
    ASSERT_TRUE(local.has_value()) << local.error().Message();
    auto t = std::make_shared<CraneTerminal>(local->terminal, crane);
    EXPECT_EQ(t->RemoteAddr().ip.String(), "127.0.0.1");
    EXPECT_EQ("tcp://127.0.0.1:" + std::to_string(t->RemoteAddr().Port) + "#" + bID, entry);
    EXPECT_NE(t->LocalAddr().Port, 0);
    EXPECT_EQ(t->Transport().Protocol, "tcp");
    local->terminal->SetTerminalExtension(t);
    ASSERT_FALSE(crane->EstablishNewTerminal(t, local->initData));
    local->terminal->StartWorkers(craneModule(), "test terminal");

    terminal::CounterOpts co{.ClientCountTo = 1000, .ServerCountTo = 1000};
    auto op = std::make_shared<terminal::CounterOp>(t, false, co);
    auto init = dsd::Dump(structs::Serial::Of(co), dsd::JSON);
    ASSERT_TRUE(init.has_value());
    ASSERT_FALSE(t->OpInit(op, Container::New({foundation::container::Slice(std::move(*init))})));
    ASSERT_FALSE(op->StartSender());
    ASSERT_TRUE(op->WaitFor(std::chrono::seconds(60)));
    EXPECT_FALSE(op->Err()) << op->Err().Message();
    EXPECT_EQ(op->ClientCounter(), 1000u);
    EXPECT_EQ(op->ServerCounter(), 1000u);

    // Stopping B stops A's crane.
    b.Stop();
    EXPECT_TRUE(eventually([&] { return crane->Stopped(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(crane->Ctx().Done().WaitFor(std::chrono::seconds(20)));
    EXPECT_EQ(b.Wait(), 0);
  }
  EXPECT_TRUE(eventually([] { return craneModule()->workerCount() == 0; }));
  EXPECT_TRUE(eventually([] { return terminal::module()->workerCount() == 0; }));
  EXPECT_EQ(crane->terminalCount(), 0u);
  crane.reset();
  // Every socket and pipe of the exchange is closed again.
  EXPECT_TRUE(eventually([&] { return openFDs() == fdsBefore; })) << openFDs() << " vs " << fdsBefore;
}

// The client of a "debug/count" operation whose numbers the test sends by
// hand; it notes how the server ended it.
class CountClient final : public terminal::OpBase {
 public:
  terminal::Error Deliver(Container) override { return {}; }
  terminal::Error End(terminal::Error err) override {
    {
      std::lock_guard g(mu_);
      err_ = err;
    }
    ended.Close();
    return err;
  }
  std::string Type() const override { return std::string(terminal::CounterOpType); }
  terminal::Error Err() {
    std::lock_guard g(mu_);
    return err_;
  }
  cc::Signal ended;

 private:
  std::mutex mu_;
  terminal::Error err_;
};

Container counterInit(const terminal::CounterOpts& o) {
  auto init = dsd::Dump(structs::Serial::Of(o), dsd::JSON);
  EXPECT_TRUE(init.has_value());
  return Container::New({foundation::container::Slice(std::move(*init))});
}

TEST_F(TestNodeTest, NearFullBatchesOnALargeTerminalIDArriveWhole) {
  cabin::nodectl::Role role;
  role.publicHub = true;
  role.hubHasIPv4 = true;
  role.mainMapScope = hub::ScopeTest;
  cabin::nodectl::ScopedRole scopedRole(role);
  cabin::nodectl::ScopedRandom random;

  std::shared_ptr<Crane> crane;
  {
    NodeProcess b({"--listen", "127.0.0.1", "--name", "hub B"});
    std::string line = b.Line();
    ASSERT_EQ(line.rfind("bootstrap ", 0), 0u) << line;
    auto bootstrap = hub::ParseBootstrapHub(line.substr(std::string("bootstrap ").size()), "main");
    ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().Message();
    auto ship = ships::Launch(cc::Context::Background(), *bootstrap, nullptr, hub::IP());
    ASSERT_TRUE(ship.has_value()) << ship.error().Message();
    auto c = Crane::NewCrane(cc::Context::Background(), *ship, *bootstrap, nullptr,
                             testing::Deps());
    ASSERT_TRUE(c.has_value());
    crane = *c;
    terminal::Error started = crane->Start();
    ASSERT_FALSE(started) << started.Message();

    // A terminal whose ID takes five bytes; every unit it hands the crane
    // is measured.
    const uint32_t id = 0xFFFFFFF8;
    terminal::TerminalOpts opts;
    std::weak_ptr<Crane> weak = crane;
    std::atomic<size_t> longestUnit{0};
    auto local = terminal::TerminalBase::NewLocalBaseTerminal(
        crane->Ctx(), id, crane->ID(), nullptr, opts,
        [weak, &longestUnit](Container msg, bool hp) -> terminal::Error {
          size_t n = msg.Length();
          size_t m = longestUnit.load();
          while (n > m && !longestUnit.compare_exchange_weak(m, n)) {
          }
          auto cr = weak.lock();
          return cr ? cr->submitTerminalMsg(std::move(msg), hp) : terminal::ErrCanceled();
        },
        true);
    ASSERT_TRUE(local.has_value()) << local.error().Message();
    auto t = std::make_shared<CraneTerminal>(local->terminal, crane);
    local->terminal->SetTerminalExtension(t);
    ASSERT_FALSE(crane->EstablishNewTerminal(t, local->initData));
    local->terminal->StartWorkers(craneModule(), "test terminal");
    const size_t maxBatch = local->terminal->MaxBatchLength();
    EXPECT_EQ(maxBatch, terminal::kMaxSegmentLength - terminal::kMaxFramingLength -
                            terminal::kMaxSpaceFieldLength);

    // B counts what we send on one operation; on another it floods us with
    // a batch per number, so that the space we report next takes two bytes.
    const uint64_t bigOnes = 40, flood = 300;
    auto sink = std::make_shared<CountClient>();
    ASSERT_FALSE(t->OpInit(sink, counterInit({.ServerCountTo = bigOnes})));
    terminal::CounterOpts fo{.ClientCountTo = flood, .ServerCountTo = 1, .Flush = true,
                             .suppressWorker = true};
    auto flooder = std::make_shared<terminal::CounterOp>(t, false, fo);
    ASSERT_FALSE(t->OpInit(flooder, counterInit(fo)));
    ASSERT_TRUE(eventually([&] { return flooder->ClientCounter() == flood; }, std::chrono::seconds(60)))
        << flooder->ClientCounter();

    // Messages that fill a batch each: the number, then filler.
    for (uint64_t n = 1; n <= bigOnes; ++n) {
      Container msg;
      msg.AppendNumber(n);
      // The frame: a two-byte length and the operation's one-byte ID.
      msg.Append(foundation::container::Slice(std::vector<uint8_t>(maxBatch - 3 - msg.Length(), 0x66)));
      ASSERT_FALSE(t->OpSend(*sink, std::move(msg), std::chrono::seconds(0), false)) << n;
    }
    // One byte more does not fit: the operation hears of it.
    Container tooLong = Container::New({foundation::container::Slice(std::vector<uint8_t>(maxBatch - 2, 0x66))});
    terminal::Error err = t->OpSend(*sink, std::move(tooLong), std::chrono::seconds(0), false);
    EXPECT_TRUE(err.Is(terminal::ErrIncorrectUsage())) << err.Message();

    // B counted every message, in order, and ended the operation without
    // error; no unit was longer than a segment, the first after the flood
    // just below.
    ASSERT_TRUE(sink->ended.WaitFor(std::chrono::seconds(60)));
    EXPECT_TRUE(sink->Err().Is(terminal::ErrStopping())) << sink->Err().Message();
    EXPECT_TRUE(sink->Err().IsExternal());
    EXPECT_EQ(longestUnit.load(), maxBatch + 2 + 5 + 2);
    EXPECT_LE(longestUnit.load(), terminal::kMaxSegmentLength);

    ASSERT_FALSE(flooder->SendCounter());
    ASSERT_TRUE(flooder->WaitFor(std::chrono::seconds(60)));
    EXPECT_FALSE(flooder->Err()) << flooder->Err().Message();
    EXPECT_FALSE(crane->Stopped());
    EXPECT_FALSE(local->terminal->IsAbandoning());

    b.Stop();
    EXPECT_TRUE(eventually([&] { return crane->Stopped(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(crane->Ctx().Done().WaitFor(std::chrono::seconds(20)));
    EXPECT_EQ(b.Wait(), 0);
  }
  EXPECT_TRUE(eventually([] { return craneModule()->workerCount() == 0; }));
  EXPECT_TRUE(eventually([] { return terminal::module()->workerCount() == 0; }));
}

TEST_F(TestNodeTest, NodeLaunchesAndPublishesCranesToBootstrapEntries) {
  NodeProcess c({"--name", "hub C"});
  std::string cLine = c.Line();
  ASSERT_EQ(cLine.rfind("bootstrap ", 0), 0u) << cLine;
  std::string cEntry = cLine.substr(std::string("bootstrap ").size());
  const std::string cID = cEntry.substr(cEntry.find('#') + 1);

  // B runs as a public hub: it also checks C's address.
  NodeProcess b({"--public", "--name", "hub B", "--connect", cEntry, "--connect",
                 "tcp://127.0.0.1:1#" + cID});
  ASSERT_EQ(b.Line().rfind("bootstrap ", 0), 0u);
  std::string connected = b.Line();
  EXPECT_EQ(connected.rfind("connected ", 0), 0u) << connected;
  EXPECT_EQ(connected.substr(connected.size() - cID.size()), cID);
  std::string failed = b.Line();
  EXPECT_EQ(failed.rfind("failed tcp://127.0.0.1:1#", 0), 0u) << failed;

  b.Stop();
  c.Stop();
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_EQ(c.Wait(), 0);
}

}  // namespace
}  // namespace privnet::docks
