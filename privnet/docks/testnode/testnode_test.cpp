// Two processes: the test node runs hub B; this process is hub A, which
// launches a crane to B from its bootstrap entry, imports and verifies B,
// and counts over a crane terminal.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// Counts directory entries, so the result includes ".", ".." and the descriptor of the directory
// itself: five open descriptors give 8. The surplus is the same in each call and cancels out when
// two counts are compared.
int openFDs() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}


// The store is set up once for the whole suite, because the database system belongs to the
// process. The tests therefore share it, and hubs imported by one stay visible to the next.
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
    // Made on first use and never deleted, so no destructor at exit can run before a late user.
    static auto* d = new std::string();
    return *d;
  }
};

// Walks the whole life of a link: launch, handshake with import, publishing, an encrypted
// terminal, a count in both directions and the end of the peer. The inner block closes the node's
// pipes before the leftovers are counted.
TEST_F(TestNodeTest, CraneToHubInAnotherProcessCountsAndEndsWithIt) {
  // Hub A runs as a public hub with IPv4: it checks B's address.
  cabin::nodectl::Role role;
  role.publicHub = true;
  role.hubHasIPv4 = true;
  role.mainMapScope = hub::ScopeTest;
  cabin::nodectl::ScopedRole scopedRole(role);
  cabin::nodectl::ScopedRandom random;

  // Taken before the node's pipes and the socket exist, so the comparison at the end covers both.
  const int fdsBefore = openFDs();
  // Declared outside the block so that its terminals can still be counted once the node is gone.
  std::shared_ptr<Crane> crane;
  {
    NodeProcess b({"--listen", "127.0.0.1", "--name", "hub B"});
    // The node prints this line after its pier has begun to listen, so the launch below cannot
    // come too early.
    std::string line = b.Line();
    ASSERT_EQ(line.rfind("bootstrap tcp://127.0.0.1:", 0), 0u) << line;
    std::string entry = line.substr(std::string("bootstrap ").size());
    auto bootstrap = hub::ParseBootstrapHub(entry, "main");
    ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().Message();
    const std::string bID = (*bootstrap)->ID;
    // The hub must be unknown at this point; otherwise finding it stored later would not show that
    // the handshake imported it.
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
    // The controller must refer to the very same hub object as the crane, not to an equal copy.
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
    // The terminal keeps the send function, and the crane gets the terminal. A shared pointer in
    // the function would keep the crane alive through its own terminal; with the weak one, a send
    // after the crane is gone returns ErrCanceled.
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
    // Rebuilding the entry from the terminal's remote port and the hub ID shows that the terminal
    // reports the address that was dialled.
    EXPECT_EQ("tcp://127.0.0.1:" + std::to_string(t->RemoteAddr().Port) + "#" + bID, entry);
    EXPECT_NE(t->LocalAddr().Port, 0);
    EXPECT_EQ(t->Transport().Protocol, "tcp");
    // The extension is set before the crane learns of the terminal, and the workers start last,
    // when messages can already be routed both ways.
    local->terminal->SetTerminalExtension(t);
    ASSERT_FALSE(crane->EstablishNewTerminal(t, local->initData));
    local->terminal->StartWorkers(craneModule(), "test terminal");

    terminal::CounterOpts co{.ClientCountTo = 1000, .ServerCountTo = 1000};
    auto op = std::make_shared<terminal::CounterOp>(t, false, co);
    auto init = dsd::Dump(structs::Serial::Of(co), dsd::JSON);
    ASSERT_TRUE(init.has_value());
    // The operation has to be opened on the terminal before its sender starts, since the numbers
    // are sent on it.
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
    // Exit status 0 shows an orderly end. Wait also reaps the child, so the destructor of b has
    // nothing left to kill.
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
  // The numbers sent by the server are ignored; tests that use this class look at how the
  // operation ended.
  terminal::Error Deliver(Container) override { return {}; }
  terminal::Error End(terminal::Error err) override {
    {
      std::lock_guard g(mu_);
      // Stored before ended is closed, so whoever wakes from the signal reads the final error. The
      // lock is released first, so that reader does not run into it.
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

// Packs the options as JSON into a container of one slice, the init data of a counter operation.
Container counterInit(const terminal::CounterOpts& o) {
  auto init = dsd::Dump(structs::Serial::Of(o), dsd::JSON);
  EXPECT_TRUE(init.has_value());
  return Container::New({foundation::container::Slice(std::move(*init))});
}

// Tests the size limits where the overhead is large: full batches, a long terminal ID and a space
// report of two bytes in the same unit. The flood comes first, so that the report is due when the
// first full batch leaves.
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
          // Keeps the maximum across threads. A failed exchange reloads m: with n = 150 and m =
          // 100, if another thread stores 200 first, m becomes 200 and the loop ends without
          // overwriting it.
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
    // The batch limit sets aside the largest framing and the largest space field, so a full batch
    // fits a segment whatever the ID and the report need.
    EXPECT_EQ(maxBatch, terminal::kMaxSegmentLength - terminal::kMaxFramingLength -
                            terminal::kMaxSpaceFieldLength);

    // B counts what we send on one operation; on another it floods us with
    // a batch per number, so that the space we report next takes two bytes.
    const uint64_t bigOnes = 40, flood = 300;
    auto sink = std::make_shared<CountClient>();
    ASSERT_FALSE(t->OpInit(sink, counterInit({.ServerCountTo = bigOnes})));
    // With its worker suppressed, the client does not send its single number by itself. The
    // operation thus stays open after the flood, until SendCounter is called further down.
    terminal::CounterOpts fo{.ClientCountTo = flood, .ServerCountTo = 1, .Flush = true,
                             .suppressWorker = true};
    auto flooder = std::make_shared<terminal::CounterOp>(t, false, fo);
    ASSERT_FALSE(t->OpInit(flooder, counterInit(fo)));
    // The whole flood has to be in before the first full batch goes out, or the reported space
    // might still fit one byte.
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
    // The message is refused on this side and not split; the operation carries on, as its regular
    // end below shows.
    EXPECT_TRUE(err.Is(terminal::ErrIncorrectUsage())) << err.Message();

    // B counted every message, in order, and ended the operation without
    // error; no unit was longer than a segment, the first after the flood
    // just below.
    ASSERT_TRUE(sink->ended.WaitFor(std::chrono::seconds(60)));
    // The server ends the operation when it has counted to 40, so the end arrives here as an
    // external ErrStopping and not as a failure.
    EXPECT_TRUE(sink->Err().Is(terminal::ErrStopping())) << sink->Err().Message();
    EXPECT_TRUE(sink->Err().IsExternal());
    // Of the nine bytes beyond the batch, five are the terminal ID and two the space report.
    // Equality matters here: a smaller value would mean that the worst case was never reached.
    EXPECT_EQ(longestUnit.load(), maxBatch + 2 + 5 + 2);
    EXPECT_LE(longestUnit.load(), terminal::kMaxSegmentLength);

    // Sends the number held back so far. The server then has its one, the client its 300, and the
    // operation can end without error.
    ASSERT_FALSE(flooder->SendCounter());
    ASSERT_TRUE(flooder->WaitFor(std::chrono::seconds(60)));
    EXPECT_FALSE(flooder->Err()) << flooder->Err().Message();
    // Neither the flood nor the refused message may have harmed the crane or the terminal.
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

// A started client crane to the node in b, and a terminal on it.
struct Link {
  std::shared_ptr<Crane> crane;
  std::string hubID;
  uint16_t port = 0;

  // Reads the node's first line, so it can be called once per node and before anything else reads
  // its output. On failure the returned link has no crane, which callers must check.
  static Link To(NodeProcess& b) {
    Link l;
    std::string line = b.Line();
    EXPECT_EQ(line.rfind("bootstrap tcp://127.0.0.1:", 0), 0u) << line;
    auto bootstrap = hub::ParseBootstrapHub(line.substr(std::string("bootstrap ").size()), "main");
    // ADD_FAILURE with a return stands where a test would use ASSERT, because those macros need a
    // function returning void.
    if (!bootstrap) {
      ADD_FAILURE() << bootstrap.error().Message();
      return l;
    }
    l.hubID = (*bootstrap)->ID;
    // The port comes from the first transport that the bootstrap entry was parsed into.
    l.port = hub::ParseTransport((*bootstrap)->GetInfo()->Transports[0])->Port;
    auto ship = ships::Launch(cc::Context::Background(), *bootstrap, nullptr, hub::IP());
    if (!ship) {
      ADD_FAILURE() << ship.error().Message();
      return l;
    }
    auto c = Crane::NewCrane(cc::Context::Background(), *ship, *bootstrap, nullptr, testing::Deps());
    if (!c) return l;
    if (terminal::Error e = (*c)->Start()) {
      ADD_FAILURE() << e.Message();
      return l;
    }
    // Set after Start has succeeded, so a link with a crane is ready for terminals.
    l.crane = *c;
    return l;
  }

  // Opens one more terminal on the crane, each call with a fresh ID. Needs a link whose crane is
  // set; returns null when the terminal could not be made.
  std::shared_ptr<CraneTerminal> Terminal(terminal::TerminalOpts opts = {}) {
    std::weak_ptr<Crane> weak = crane;
    auto local = terminal::TerminalBase::NewLocalBaseTerminal(
        crane->Ctx(), crane->getNextTerminalID(), crane->ID(), nullptr, opts,
        [weak](Container msg, bool hp) -> terminal::Error {
          auto cr = weak.lock();
          return cr ? cr->submitTerminalMsg(std::move(msg), hp) : terminal::ErrCanceled();
        },
        true);
    if (!local) {
      ADD_FAILURE() << local.error().Message();
      return nullptr;
    }
    auto t = std::make_shared<CraneTerminal>(local->terminal, crane);
    local->terminal->SetTerminalExtension(t);
    EXPECT_FALSE(crane->EstablishNewTerminal(t, local->initData));
    local->terminal->StartWorkers(craneModule(), "test terminal");
    return t;
  }
};

// What the tests against a peer hub set up: this process runs as a public
// hub with IPv4, and afterwards no worker of it is left.
struct PeerEnv {
  std::optional<cabin::nodectl::ScopedRole> role;
  std::optional<cabin::nodectl::ScopedRandom> random;
  PeerEnv() {
    cabin::nodectl::Role r;
    r.publicHub = true;
    r.hubHasIPv4 = true;
    r.mainMapScope = hub::ScopeTest;
    role.emplace(r);
    random.emplace();
  }
  ~PeerEnv() {
    // The load timeout is global to the process; this puts the default back for the tests that
    // follow. The role and the random source are members and so stay in force until the waits
    // below are over.
    ships::SetLoadTimeout({});
    EXPECT_TRUE(eventually([] { return craneModule()->workerCount() == 0; }, std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([] { return terminal::module()->workerCount() == 0; }, std::chrono::seconds(30)));
  }
};

// With 1,000 operations on each of two terminals, a thread for each operation would add about
// 2,000 threads to the node. The test accepts fewer than 200.
TEST_F(TestNodeTest, CounterOperationsOfAPeerShareOneSenderPerTerminal) {
  PeerEnv env;
  NodeProcess b({"--listen", "127.0.0.1", "--name", "hub B"});
  Link l = Link::To(b);
  ASSERT_TRUE(l.crane);

  // 2 terminals, each shown to work with one short count first.
  std::vector<std::shared_ptr<CraneTerminal>> terminals = {l.Terminal(), l.Terminal()};
  for (auto& t : terminals) {
    ASSERT_TRUE(t);
    // Only B has something to send, a single number, so the operation ends by itself once that has
    // arrived.
    terminal::CounterOpts one{.ClientCountTo = 1, .suppressWorker = true};
    auto op = std::make_shared<terminal::CounterOp>(t, false, one);
    ASSERT_FALSE(t->OpInit(op, counterInit(one)));
    ASSERT_TRUE(op->WaitFor(std::chrono::seconds(20)));
    ASSERT_FALSE(op->Err()) << op->Err().Message();
  }
  // Taken after the warm-up, so the threads serving the crane and both terminals are already part
  // of the baseline.
  const int before = b.Threads();
  ASSERT_GT(before, 0);

  // 1,000 counter operations on each, B sending a number a second on
  // every one.
  std::vector<std::shared_ptr<terminal::CounterOp>> ops;
  // At one number a second a million would take more than 11 days, so no operation reaches its
  // goal during the test.
  terminal::CounterOpts co{.ClientCountTo = 1000000, .Wait = 1000000000, .suppressWorker = true};
  for (auto& t : terminals) {
    for (int i = 0; i < 1000; ++i) {
      auto op = std::make_shared<terminal::CounterOp>(t, false, co);
      ASSERT_FALSE(t->OpInit(op, counterInit(co)));
      ops.push_back(op);
    }
  }
  ASSERT_TRUE(eventually(
      [&] {
        // Two numbers rather than one: the second shows that the shared sender comes back to each
        // operation after its wait.
        return std::all_of(ops.begin(), ops.end(), [](auto& op) { return op->ClientCounter() >= 2; });
      },
      std::chrono::seconds(120)));
  const int busy = b.Threads();
  EXPECT_LT(busy - before, 200) << busy << " threads, " << before << " before";
  for (auto& op : ops) EXPECT_FALSE(op->HasEnded(false));

  // They end with their terminals.
  for (auto& t : terminals) t->Abandon(terminal::Error());
  for (auto& op : ops) ASSERT_TRUE(op->WaitFor(std::chrono::seconds(60)));
  EXPECT_TRUE(eventually([&] { return b.Threads() <= before; }, std::chrono::seconds(30)))
      << b.Threads() << " vs " << before;
  l.crane->Stop(terminal::Error());
  b.Stop();
  EXPECT_EQ(b.Wait(), 0);
}

// The peer is frozen, not closed, so this side gets no sign of an end from the connection. What
// stops the crane is a write that waits longer than the load timeout.
TEST_F(TestNodeTest, APeerThatStopsReadingStopsTheCraneAfterTheLoadTimeout) {
  PeerEnv env;
  // Set before the crane exists, so that its writes run under the short timeout from the start.
  ships::SetLoadTimeout(std::chrono::seconds(2));
  NodeProcess b({"--listen", "127.0.0.1", "--name", "hub B"});
  Link l = Link::To(b);
  ASSERT_TRUE(l.crane);
  auto t = l.Terminal();
  ASSERT_TRUE(t);
  // 10 operations counting to B, and one flooding B with filled messages
  // from a thread of the test, so that the socket buffers fill soon.
  std::vector<std::shared_ptr<terminal::CounterOp>> ops;
  // The goal is far out of reach, so an operation that ends without error would have hidden the
  // failure of its crane.
  terminal::CounterOpts co{.ServerCountTo = 1000000000};
  for (int i = 0; i < 10; ++i) {
    auto op = std::make_shared<terminal::CounterOp>(t, false, co);
    ASSERT_FALSE(t->OpInit(op, counterInit(co)));
    ASSERT_FALSE(op->StartSender());
    ops.push_back(op);
  }
  auto sink = std::make_shared<CountClient>();
  ASSERT_FALSE(t->OpInit(sink, counterInit({.ServerCountTo = 1000000000})));
  std::atomic<uint64_t> sent{0};
  // The loop has no exit but a failed send. The join further down therefore returns only because
  // the stopped crane makes OpSend fail.
  std::thread send([&] {
    for (uint64_t n = 1;; ++n) {
      Container msg;
      msg.AppendNumber(n);
      msg.Append(foundation::container::Slice(std::vector<uint8_t>(8000, 0x66)));
      if (t->OpSend(*sink, std::move(msg), std::chrono::seconds(0), false)) return;
      sent.store(n);
    }
  });
  // More than 100 messages of 8,000 bytes, over 800 kB, have been accepted for sending before the
  // peer is frozen, so the stall hits a running stream.
  ASSERT_TRUE(eventually([&] { return sent.load() > 100; }));

  // SIGSTOP freezes the process but leaves its socket open: the kernel goes on taking data until
  // the buffers are full, and after that writes block.
  b.Signal(SIGSTOP);
  auto stalled = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return l.crane->Stopped(); }, std::chrono::seconds(20)));
  auto stopped = std::chrono::steady_clock::now();
  // Every operation ended with the crane, the counting ones short of their
  // goal (failed); the flooding thread hears of it too.
  ASSERT_TRUE(sink->ended.WaitFor(std::chrono::seconds(5)));
  for (auto& op : ops) {
    ASSERT_TRUE(op->WaitFor(std::chrono::seconds(5)));
    EXPECT_TRUE(op->Err()) << "counter op ended without error";
  }
  EXPECT_TRUE(l.crane->Ctx().Done().WaitFor(std::chrono::seconds(5)));
  send.join();
  auto ended = std::chrono::steady_clock::now();
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // The socket buffers fill first; then the write waits 2 s.
  EXPECT_LT(ms(stopped - stalled), 2000 + 5000) << ms(stopped - stalled) << " ms";
  EXPECT_LT(ms(ended - stopped), 3000) << ms(ended - stopped) << " ms";
  // The crane let go of its terminals and workers at once, without
  // waiting out its stop's grace for terminals.
  EXPECT_TRUE(eventually([&] { return l.crane->terminalCount() == 0 && craneModule()->workerCount() == 0; },
                         std::chrono::seconds(3)))
      << l.crane->terminalCount() << " terminals, " << craneModule()->workerCount() << " workers";
  // The node has to run again before its stdin is closed: while frozen it cannot notice the end of
  // input, and Wait would give up after 20 s.
  b.Signal(SIGCONT);
  b.Stop();
  EXPECT_EQ(b.Wait(), 0);
}

// A raw connection to a port on 127.0.0.1.
int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  return fd;
}

// Reads what is there within d; false once the peer closed.
bool drain(int fd, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    // The rest of the time is worked out anew in each round, so a peer that keeps sending cannot
    // stretch the call beyond d.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
    char buf[4096];
    // A read error, such as a reset connection, counts as closed just like the regular end of the
    // stream.
    if (::read(fd, buf, sizeof buf) <= 0) return false;
  }
}

// Sends a request about every 300 ms, inside the 500 ms allowed for a message, so the wait for a
// single message does not run out and the overall deadline has to end the handshake.
TEST_F(TestNodeTest, AHandshakeFedSlowlyEndsAtItsOverallDeadline) {
  // Each message may take 500 ms, the whole handshake 4 times that.
  NodeProcess b({"--listen", "127.0.0.1", "--name", "hub B", "--handshake-timeout-ms", "500"});
  std::string line = b.Line();
  ASSERT_EQ(line.rfind("bootstrap tcp://127.0.0.1:", 0), 0u) << line;
  uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  int fd = dialLoopback(port);
  auto start = std::chrono::steady_clock::now();
  const uint8_t infoRequest[] = {0x01, 0x01};
  bool open = true;
  // The 20 s limit ends the loop if the node never closes; open is then still true and the check
  // below fails.
  while (open && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    (void)::send(fd, infoRequest, sizeof infoRequest, MSG_NOSIGNAL);
    open = drain(fd, std::chrono::milliseconds(300));
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ::close(fd);
  EXPECT_FALSE(open);
  // The deadline is 4 x 500 = 2000 ms. A lower bound of 1700 leaves 300 ms of tolerance and still
  // rules out an end after one message's 500 ms; the upper bound adds 3 s for a slow machine.
  EXPECT_GE(took.count(), 1700);
  EXPECT_LT(took.count(), 2000 + 3000);
  b.Stop();
  EXPECT_EQ(b.Wait(), 0);
}

// The pier joins finished start threads and drops stopped cranes when another ship docks, so the
// last crane may linger. Counts are therefore compared with a margin instead of for equality.
TEST_F(TestNodeTest, TheNodeKeepsNoStoppedCraneNorStartThread) {
  NodeProcess b({"--listen", "127.0.0.1", "--name", "hub B"});
  std::string line = b.Line();
  ASSERT_EQ(line.rfind("bootstrap tcp://127.0.0.1:", 0), 0u) << line;
  uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  // Each connection ends its handshake at once: the node's crane stops.
  auto oneCrane = [&] {
    int fd = dialLoopback(port);
    const uint8_t end[] = {0x01, 0x00};
    (void)::send(fd, end, sizeof end, MSG_NOSIGNAL);
    // Waits until the node has closed the connection, so the cranes follow one another and do not
    // pile up as parallel starts.
    EXPECT_FALSE(drain(fd, std::chrono::milliseconds(10000)));
    ::close(fd);
  };
  // Two rounds before measuring, so that the baseline already includes what a finished crane
  // leaves behind until the next ship docks.
  oneCrane();
  oneCrane();
  const int threads = b.Threads(), fds = b.OpenFDs();
  // If each crane left a thread or a socket behind, 40 rounds would exceed the margin of 2 many
  // times over.
  for (int i = 0; i < 40; ++i) oneCrane();
  EXPECT_TRUE(eventually([&] { return b.Threads() <= threads + 2 && b.OpenFDs() <= fds + 2; }))
      << b.Threads() << " threads (" << threads << "), " << b.OpenFDs() << " fds (" << fds << ")";
  b.Stop();
  EXPECT_EQ(b.Wait(), 0);
}

// C runs first, because B needs its entry on the command line. B gets a good entry and one with
// port 1, where no node was started, and must go on after the failure.
TEST_F(TestNodeTest, NodeLaunchesAndPublishesCranesToBootstrapEntries) {
  NodeProcess c({"--name", "hub C"});
  std::string cLine = c.Line();
  ASSERT_EQ(cLine.rfind("bootstrap ", 0), 0u) << cLine;
  std::string cEntry = cLine.substr(std::string("bootstrap ").size());
  // The hub ID is what follows the '#'; it also goes into the second entry, which differs from the
  // first in its port.
  const std::string cID = cEntry.substr(cEntry.find('#') + 1);

  // B runs as a public hub: it also checks C's address.
  NodeProcess b({"--public", "--name", "hub B", "--connect", cEntry, "--connect",
                 "tcp://127.0.0.1:1#" + cID});
  // The node prints its own bootstrap line before it tries the entries, then works through them in
  // the order given, so the three lines come in a fixed order.
  ASSERT_EQ(b.Line().rfind("bootstrap ", 0), 0u);
  std::string connected = b.Line();
  EXPECT_EQ(connected.rfind("connected ", 0), 0u) << connected;
  // The crane ID in the middle of the line is not known here, so the hub ID is compared at the
  // end.
  EXPECT_EQ(connected.substr(connected.size() - cID.size()), cID);
  std::string failed = b.Line();
  EXPECT_EQ(failed.rfind("failed tcp://127.0.0.1:1#", 0), 0u) << failed;

  b.Stop();
  c.Stop();
  // The failed entry does not change the exit status: B still ends with 0.
  EXPECT_EQ(b.Wait(), 0);
  EXPECT_EQ(c.Wait(), 0);
}

}  // namespace
}  // namespace privnet::docks
