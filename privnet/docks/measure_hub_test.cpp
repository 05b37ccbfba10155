// MeasureHub against the test node as hub B in a process of its own (the
// capacity test's guard is process-wide), and against a closed port.
#include "privnet/docks/measure_hub.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "foundation/concurrency/select.hpp"
#include "foundation/modules/shutdown_test.hpp"
#include "foundation/rng/rng.hpp"
#include "privnet/cabin/testing/nodectl.hpp"
#include "privnet/docks/crane_terminal.hpp"
#include "privnet/docks/crane_testutil_test.hpp"
#include "privnet/docks/measure.hpp"
#include "privnet/docks/op_capacity.hpp"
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
using namespace std::chrono_literals;
using testing::craneModule;
using testing::eventually;


// A loopback port nobody listens on.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0, so bind lets the kernel pick a free one, which getsockname then writes back
  // into the same struct. The socket is bound but does not listen, and closing it releases the
  // port.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  // The port is stored in network byte order.
  return ntohs(a.sin_port);
}

class MeasureHubTest : public ::testing::Test {
 protected:
  // Once per process: the store lives until the process ends.
  static void SetUpTestSuite() {
    // The initializer of a function-local static runs once, so a repeated run of the suite in the
    // same process does not register and start everything again.
    static bool done = [] {
      RegisterMeasuringOps();
      craneModule();
      // The latency test's nonces come from the shared random source.
      auto* fw = foundation::modules::Framework::New();
      fw->SetLogSink([](foundation::modules::LogLevel, const std::string&) {});
      foundation::rng::Default().Register(*fw);
      EXPECT_FALSE(fw->Start());
      foundation::modules::testing::ShutdownAfterLastTest(fw);
      ships::InitComponent();
      static struct TempDir {
        std::string path = (std::filesystem::temp_directory_path() / "docks-measure-XXXXXX").string();
        ~TempDir() { std::filesystem::remove_all(path); }
      } dir;
      // mkdtemp replaces the XXXXXX inside the string's own buffer, so the path read below and in
      // the destructor is the real directory. The static is destroyed at process exit, which is
      // when the directory is removed.
      EXPECT_NE(mkdtemp(dir.path.data()), nullptr);
      EXPECT_FALSE(testnode::SetUpMemoryStore(dir.path));
      return true;
    }();
    (void)done;
  }
  void SetUp() override {
    cabin::nodectl::Role role;
    role.publicHub = true;
    role.hubHasIPv4 = true;
    role.mainMapScope = hub::ScopeTest;
    role_.emplace(role);
    random_.emplace();
    // Shorter pauses between pings; the rest as in production.
    detail::OpTimings t;
    t.latencyTestPauseDuration = 50ms;
    detail::setOpTimingsForTesting(t);
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body with its hook still set, and that hook refers to locals
    // that are gone by now. It is cleared before the stops below could call it.
    SetCraneUpdateHook(nullptr);
    for (const auto& [id, c] : getAllCranes()) c->Stop(terminal::Error());
    // Workers may still be finishing after Stop, so their count is polled down to zero before the
    // next test begins.
    EXPECT_TRUE(eventually([] { return craneModule()->workerCount() == 0; }));
    EXPECT_FALSE(CapacityTestRunning());
    detail::setOpTimingsForTesting({});
    random_.reset();
    role_.reset();
  }

  // Optional, so that SetUp and TearDown decide when each takes effect and ends; they are released
  // in the reverse order of their creation.
  std::optional<cabin::nodectl::ScopedRole> role_;
  std::optional<cabin::nodectl::ScopedRandom> random_;
};

TEST_F(MeasureHubTest, UnreachableHubIsAConnectionError) {
  auto h = std::make_shared<hub::Hub>();
  h->ID = "Zwunreachable";
  auto info = std::make_shared<hub::Announcement>();
  info->ID = h->ID;
  info->IPv4 = *hub::IP::Parse("127.0.0.1");
  // The single transport points at the closed port, so the failure comes from launching the ship,
  // before any crane exists.
  info->Transports = {"tcp:" + std::to_string(closedPort())};
  h->Info = info;
  terminal::Error err = MeasureHub(cc::Context::Background(), h, 0ns);
  EXPECT_TRUE(err.Is(terminal::ErrConnectionError())) << err.Message();
  // The message is built in two layers: MeasureHub puts the hub's name in front of what
  // establishCraneForMeasuring reported.
  EXPECT_NE(err.Message().find("failed to connect to " + h->String() + ": failed to launch ship"),
            std::string::npos)
      << err.Message();
  EXPECT_TRUE(getAllCranes().empty());
}

// Three steps share one node process: fresh values that need no test, both tests over an assigned
// crane, and a refusal during a running capacity test. The second step compares its results with
// the values and times set in the first, so the order matters.
TEST_F(MeasureHubTest, MeasuresHubInAnotherProcess) {
  NodeProcess b({"--listen", "127.0.0.1", "--name", "hub B"});
  std::string line = b.Line();
  // rfind with position 0 is a prefix check: the node's first line must start with "bootstrap ",
  // and the rest is what the parser gets.
  ASSERT_EQ(line.rfind("bootstrap ", 0), 0u) << line;
  auto bootstrap = hub::ParseBootstrapHub(line.substr(std::string("bootstrap ").size()), "main");
  ASSERT_TRUE(bootstrap.has_value()) << bootstrap.error().Message();
  std::shared_ptr<hub::Hub> h = *bootstrap;
  auto m = h->GetMeasurements();

  // Fresh measurements: a temporary crane is made and stopped, and
  // nothing is measured over it.
  std::mutex mu;
  // The shared pointers keep the stopped cranes readable after the registry has let go of them.
  std::vector<std::shared_ptr<Crane>> seen;
  SetCraneUpdateHook([&](const std::shared_ptr<Crane>& c) {
    std::lock_guard g(mu);
    seen.push_back(c);
  });
  // Known values stamped with the current time, so neither is due with a ttl of an hour. The
  // checks after the call compare the times too, which would expose a test that happened to yield
  // the same value.
  m->SetLatency(5ms);
  m->SetCapacity(1000000);
  const auto latencyAt = m->GetLatency().second;
  const auto capacityAt = m->GetCapacity().second;
  terminal::Error err = MeasureHub(cc::Context::Background(), h, std::chrono::hours(1));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(m->GetLatency(), std::make_pair(std::chrono::nanoseconds(5ms), latencyAt));
  EXPECT_EQ(m->GetCapacity(), std::make_pair(int64_t{1000000}, capacityAt));
  {
    std::lock_guard g(mu);
    // The crane that checked B's address during the import, then the
    // temporary crane.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& c : seen) EXPECT_TRUE(c->Stopped());
    // At most the controller's stop went out after the start: a test
    // sends far more.
    EXPECT_LT(seen.back()->NetState.GetTrafficStats().lifetimeBytesOut, 200u);
  }
  EXPECT_TRUE(getAllCranes().empty());
  SetCraneUpdateHook(nullptr);

  // Over the crane assigned to B: both tests run and store their results.
  auto crane = establishCraneForMeasuring(cc::Context::Background(), h);
  ASSERT_TRUE(crane.has_value()) << crane.error().Message();
  // Publishing makes this crane the one assigned to B, so MeasureHub uses it instead of making a
  // temporary one.
  ASSERT_FALSE((*crane)->Publish());
  ASSERT_EQ(GetAssignedCrane(h->ID), *crane);
  err = MeasureHub(cc::Context::Background(), h, 0ns);
  EXPECT_FALSE(err) << err.Message();
  auto [latency, lAt] = m->GetLatency();
  auto [capacity, cAt] = m->GetCapacity();
  EXPECT_GT(latency, 0ns);
  // Rules out the value set above; the later time alone would not show that the latency itself was
  // replaced.
  EXPECT_NE(latency, std::chrono::nanoseconds(5ms));
  EXPECT_GT(lAt, latencyAt);
  EXPECT_GT(capacity, 0);
  EXPECT_GT(cAt, capacityAt);
  auto traffic = (*crane)->NetState.GetTrafficStats();
  // These are the counters of this very crane, so they show that the tests ran over it and not
  // over another connection.
  EXPECT_GT(traffic.lifetimeBytesOut, 100000u);
  EXPECT_GT(traffic.lifetimeBytesIn, 100000u);
  // Period and lifetime counters start together at zero and grow by the same amounts; they part
  // only when a period lapses, which takes more than 15 minutes.
  EXPECT_EQ(traffic.periodBytesOut, traffic.lifetimeBytesOut);

  // While a capacity test runs, MeasureHub refuses at once.
  auto ctl = (*crane)->Controller();
  // The largest volume and time allowed keep the operation running while MeasureHub is called.
  CapacityTestOptions long_;
  long_.TestVolume = maxCapacityTestVolume;
  long_.MaxTime = maxCapacityTestMaxTime;
  auto running = NewCapacityTestOp(ctl, &long_);
  ASSERT_TRUE(running.has_value()) << running.error().Message();
  ASSERT_TRUE(CapacityTestRunning());
  err = MeasureHub(cc::Context::Background(), h, 0ns);
  EXPECT_TRUE(err.Is(terminal::ErrTryAgainLater())) << err.Message();
  EXPECT_FALSE(err.IsExternal());
  ctl->OpEnd(*running, terminal::ErrCanceled());
  std::optional<terminal::Error> result;
  // Index 0 is the receive case; a timeout would give -1.
  EXPECT_TRUE(cc::SelectFor(20s, {cc::RecvCase((*running)->Result(), result)}).index == 0);
  // The process-wide guard may clear a little after the result arrives, so it is polled.
  EXPECT_TRUE(eventually([] { return !CapacityTestRunning(); }));

  (*crane)->Stop(terminal::Error());
}

}  // namespace
}  // namespace privnet::docks
