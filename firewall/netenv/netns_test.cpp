// The network status with the real modules (database, runtime, config,
// notifications, API, netenv, status and resolver) on real interfaces in a
// private network namespace. A veth pair gives the device a site-local
// address (10.78.0.2/24 on gwlan0) and a link-local one (169.254.53.1/16 on
// gwlan1, which does not count as a network); the system's nameserver is
// 169.254.53.1, where dnsmasq answers when a case starts it; the configured
// resolver is a closed loopback port; the portal test asks a loopback
// server that answers 404 (no portal) unless a case makes it hang. Probes
// towards the location test address leave through gwlan1 and are dropped
// inside the namespace.
//
// The host's stand-in for the module "base" holds its start, and so the
// resolver's, until the first online check has ended: that check runs
// before any resolver is loaded, as it may at a real start.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "firewall/core/base/base.hpp"
#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/online.hpp"
#include "firewall/resolver/resolver.hpp"
#include "firewall/resolver/testhost_test.hpp"
#include "firewall/resolver/testutil_test.hpp"
#include "firewall/status/status.hpp"
#include "foundation/api/api.hpp"
#include "foundation/api/auth.hpp"
#include "foundation/api/module.hpp"
#include "foundation/api/testutil_test.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/dbmodule/dbmodule.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/dataroot/dataroot.hpp"
#include "foundation/log/capture_test.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/activity.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/notifications/module.hpp"
#include "foundation/rng/rng.hpp"
#include "foundation/runtime/module.hpp"
#include "foundation/updater/testserver/server.hpp"
#include "foundation/utils/eventually_test.hpp"

namespace firewall::netenv {
namespace {

using namespace std::chrono_literals;
namespace at = foundation::api::testing;
namespace errors = foundation::errors;
namespace modules = foundation::modules;
namespace rt = firewall::resolver::testing;
using Clock = std::chrono::steady_clock;
using foundation::updater::testserver::Fault;
using foundation::utils::testing::eventually;

constexpr const char* kLANAddress = "10.78.0.2/24";
constexpr const char* kDNSAddress = "169.254.53.1";
constexpr const char* kPortalPath = "portal";
const std::vector<std::string> kAuth = {"Authorization: Bearer testkey"};

// Lines of a file.
size_t lines(const char* path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) n++;
  return n;
}

// This namespace's raw sockets (the table's first line is its header).
size_t rawSockets() { return lines("/proc/net/raw") - 1; }

size_t threads() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("Threads:", 0) == 0) return std::stoul(l.substr(8));
  }
  return 0;
}

// The process's TCP connections on the local port (listeners left out):
// the open descriptors whose sockets the kernel's tables list with it.
size_t connectionsOn(uint16_t port) {
  std::set<std::string> ours;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[64] = {};
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0) ours.insert(target);
    }
    ::closedir(d);
  }
  char local[8];
  std::snprintf(local, sizeof local, ":%04X", port);
  size_t n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    for (std::string l; std::getline(in, l);) {
      // sl local remote state ... inode
      std::istringstream fields(l);
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      if (f.size() < 10 || !f[1].ends_with(local) || f[3] == "0A") continue;
      n += ours.count("socket:[" + f[9] + "]");
    }
  }
  return n;
}

struct Host {
  rt::VethPair veth;
  foundation::updater::testserver::Server portal;
  // Ended after the modules stopped, before the process exits.
  std::optional<foundation::log::testing::LogCapture> logs{std::in_place};
  std::string dir;
  uint16_t apiPort = 0;
  modules::Framework* fw = nullptr;
  foundation::runtime::RegistryPtr reg = foundation::runtime::Registry::New();
  Error startErr;
  Clock::time_point started;

  std::atomic<size_t> listings{0};  // of the interfaces, by the change monitor

  static Host& Get() {
    static Host* h = (slot() = new Host());  // module threads may outlive any test
    return *h;
  }
  static Host*& slot() {
    static Host* h = nullptr;
    return h;
  }

 private:
  Host() {
    if (!veth.Start("gwlan", kLANAddress, std::string(kDNSAddress) + "/16") ||
        std::system("ip route add 1.1.1.1/32 dev gwlan1") != 0) {
      startErr = errors::New("the links were not made");
      return;
    }
    dir = rt::makeTempDir("netenv-netns");
    std::ofstream(dir + "/resolv.conf") << "nameserver " << kDNSAddress << "\n";
    SystemFiles files;
    files.resolvConf = dir + "/resolv.conf";
    setSystemFilesForTesting(files);
    // No network manager: never the machine's own bus.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
    setUpdateCheckForTesting([] {});
    setPortalTestForTesting(portal.URL(0) + kPortalPath, 1000ms);
    setInterfacesForTesting([this] {
      listings++;
      return systemInterfaces();
    });

    foundation::database::storage::bbolt::InitComponent();
    foundation::config::InitComponent();
    foundation::api::InitComponent();
    foundation::notifications::InitComponent();
    if (Error err = foundation::dataroot::Initialize(dir + "/data", 0755)) {
      startErr = err;
      return;
    }
    // The configured resolver: a loopback port where nobody answers.
    std::ofstream(dir + "/data/config.json")
        << R"({"dns":{"nameservers":["dns://127.0.0.1:9"]}})";
    apiPort = rt::freePort(SOCK_STREAM);
    foundation::api::detail::setFlagsForTesting("127.0.0.1:" + std::to_string(apiPort), false);

    fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    foundation::database::dbmodule::RegisterModule(*fw);
    foundation::runtime::detail::registerModule(*fw, reg);
    foundation::rng::Default().Register(*fw);
    foundation::config::detail::registerModule(*fw);
    fw->Register(
        "base", nullptr,
        []() -> Error {
          if (!eventually([] { return GetOnlineStatus() != StatusUnknown; }, 20s)) {
            return errors::New("the first online check did not end");
          }
          return firewall::core::base::detail::registerDatabases();
        },
        nullptr, {"database", "config", "netenv"});
    foundation::notifications::detail::registerModule(*fw);
    foundation::api::detail::registerModule(*fw);
    detail::registerModule(*fw);
    firewall::status::detail::registerModule(*fw, reg);
    firewall::resolver::detail::registerModule(*fw);
    started = Clock::now();
    startErr = fw->Start();
    if (startErr) return;
    if (!foundation::utils::testing::waitAccepting(apiPort)) {
      startErr = foundation::errors::New("the API server does not accept connections");
      return;
    }
    startErr = foundation::config::SetConfigOption(
        "core/apiKeys",
        foundation::structs::Value(std::vector<std::string>{"testkey?read=admin&write=admin"}));
    if (!startErr) foundation::api::UpdateAPIKeys();
  }
};

// Stops the modules after the last test (their workers must not run on
// while the process exits), then the log capture.
class StopHost : public rt::StopHostAfterLastTest<Host> {
 public:
  void TearDown() override {
    rt::StopHostAfterLastTest<Host>::TearDown();
    if (Host* h = Host::slot()) h->logs.reset();
  }
};
[[maybe_unused]] ::testing::Environment* const stopHost =
    ::testing::AddGlobalTestEnvironment(new StopHost);

class NetworkStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GW_REQUIRE_NETNS();
    h = &Host::Get();
    ASSERT_FALSE(h->startErr) << h->startErr.Message();
  }

  Host* h = nullptr;
};

TEST_F(NetworkStatusTest, AStartWithoutDNSOrPortalIsNotOnline) {
  // The first check found no resolver to ask, which its DNS test takes for
  // an answer.
  EXPECT_EQ(h->logs->Count("netenv: setting online status to Online (all checks passed, "
                          "acceptable result for dns query check: query was blocked: no "
                          "compliant resolvers for this query)"),
            1u)
      << h->logs->All();

  // The resolver, once loaded, has the check run again: nobody answers.
  ASSERT_TRUE(eventually([] { return GetOnlineStatus() == StatusOffline; },
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             15s - (Clock::now() - h->started))))
      << "15 s after the start the device is still taken for online\n"
      << h->logs->All();

  // And so does every check after it.
  size_t failed = h->logs->Count("netenv: dns query check failed");
  triggerOnlineStatusInvestigation();
  ASSERT_TRUE(
      eventually([&] { return h->logs->Count("netenv: dns query check failed") > failed; }, 15s));
  EXPECT_EQ(GetOnlineStatus(), StatusOffline);
}

TEST_F(NetworkStatusTest, AnAddressRemovedDuringACheckEndsOffline) {
  // Offline to start with; only triggers start a check or wake the change
  // monitor, so that the change the online check brings about is the one
  // it finds.
  ASSERT_TRUE(eventually([] { return GetOnlineStatus() == StatusOffline; }, 15s));
  std::optional<rt::Dnsmasq> dns;
  struct Restore {
    Host* h;
    std::optional<rt::Dnsmasq>& dns;
    ~Restore() {
      dns.reset();
      h->portal.SetFault(kPortalPath, Fault());
      setPortalTestForTesting(h->portal.URL(0) + kPortalPath, 1000ms);
      setOnlineStatusTimerForTesting(nullptr);
      setChangeMonitorIntervalsForTesting(1s, 15s);
      (void)std::system((std::string("ip addr add ") + kLANAddress + " dev gwlan0 2>/dev/null").c_str());
      triggerNetworkChangeCheck();
      triggerOnlineStatusInvestigation();
    }
  } restore{h, dns};
  setChangeMonitorIntervalsForTesting(1h, 1h);
  setOnlineStatusTimerForTesting([](OnlineStatus) { return std::optional<std::chrono::milliseconds>(1h); });
  size_t listed = h->listings.load();
  triggerNetworkChangeCheck();
  ASSERT_TRUE(eventually([&] { return h->listings.load() > listed; }));
  // The portal test hangs, long enough for a busy machine to remove an
  // address meanwhile; without DNS every check still ends offline.
  h->portal.SetFault(kPortalPath, Fault::Hanging());
  setPortalTestForTesting(h->portal.URL(0) + kPortalPath, 3000ms);

  // A check that ends now has the online monitor wait on the timer above.
  // DNS then comes up while no check runs: a check that ran meanwhile may
  // have asked it, and ended online before the one below; then DNS goes
  // again and a check ends offline before the next try.
  const char* endedOnline =
      "netenv: setting online status to Online (all checks passed, acceptable result for dns "
      "query check: ";
  const char* endedOffline =
      "netenv: setting online status to Offline (no local or global interfaces detected)";
  size_t online = 0, offline = 0, asked = 0;
  for (int attempt = 0;; attempt++) {
    ASSERT_LT(attempt, 5) << "checks kept running while DNS came up";
    const uint64_t before = onlineChecksForTesting().started;
    triggerOnlineStatusInvestigation();
    ASSERT_TRUE(eventually(
        [&] {
          auto c = onlineChecksForTesting();
          return c.ended > before && c.started == c.ended && GetOnlineStatus() == StatusOffline;
        },
        30s))
        << "status " << OnlineStatusString(GetOnlineStatus());
    const auto quiet = onlineChecksForTesting();
    if (quiet.started != quiet.ended) continue;  // one began after all
    online = h->logs->Count(endedOnline);
    offline = h->logs->Count(endedOffline);
    asked = h->portal.RequestsFor(kPortalPath).size();
    // DNS answers, though with the address of a blocked name (which the
    // check accepts, and which the resolver does not count as a working
    // connection).
    ASSERT_TRUE(dns.emplace().Start(kDNSAddress, {"0.0.0.0 online-check.gatewright.net"},
                                    {"gatewright.net"}, {}));
    if (onlineChecksForTesting().started == quiet.started) break;
    dns.reset();
  }

  // The first check to ask the portal from now on (this one, or one that
  // began just before) starts from offline.
  triggerOnlineStatusInvestigation();
  ASSERT_TRUE(eventually([&] { return h->portal.RequestsFor(kPortalPath).size() > asked; }));
  ASSERT_EQ(GetOnlineStatus(), StatusOffline) << "a check that saw DNS came first";

  // The last address goes while the check waits for the portal.
  ASSERT_EQ(std::system((std::string("ip addr del ") + kLANAddress + " dev gwlan0").c_str()), 0);
  const auto removed = Clock::now();

  // The check ends online, on the interfaces it saw; the change it then
  // finds has it look again.
  EXPECT_TRUE(eventually(
      [&] {
        return h->logs->Count(endedOnline) > online && h->logs->Count(endedOffline) > offline &&
               GetOnlineStatus() == StatusOffline;
      },
      30s))
      << "status " << OnlineStatusString(GetOnlineStatus()) << "\n" << h->logs->All();
  EXPECT_LT(Clock::now() - removed, 30s);
  EXPECT_EQ(GetOnlineStatus(), StatusOffline);
  EXPECT_GE(dns->Count("online-check.gatewright.net", "A"), 1) << "the check that ended online asked";
}

TEST_F(NetworkStatusTest, DangerThenRatingOffEndsTrustedEveryRound) {
  // Through the WebSocket database API, as a client writes them: the level
  // "Danger" and the rating switch off, back to back, 300 times.
  if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
    FAIL() << "python3-websockets is not installed";
  }
  std::string cmd = "/usr/bin/python3 " + std::string(GW_NETENV_TESTDATA) +
                    "/rating_rounds.py ws://127.0.0.1:" + std::to_string(h->apiPort) +
                    "/api/database/v1 testkey 300 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, "OK\n");
  EXPECT_EQ(firewall::status::ActiveSecurityLevel(), firewall::status::SecurityLevelNormal);
  EXPECT_EQ(firewall::status::SelectedSecurityLevel(), firewall::status::SecurityLevelNormal);
}

TEST_F(NetworkStatusTest, ParallelTraceroutesShareOneAndGiveEverythingBack) {
  // Threads counted once the start has settled: the resolver's multicast
  // listener (a worker per socket) runs.
  ASSERT_TRUE(eventually(
      [] {
        for (const auto& a : modules::RunningActivities()) {
          if (a.module == "resolver" && a.name == "mdns message handler") return true;
        }
        return false;
      },
      15s));
  const size_t threadsBefore = threads();
  ASSERT_EQ(rawSockets(), 0u);

  std::atomic<bool> done{false};
  std::atomic<size_t> mostRaw{0}, mostConnections{0};
  std::thread watch([&] {
    while (!done.load()) {
      mostRaw.store(std::max(mostRaw.load(), rawSockets()));
      mostConnections.store(std::max(mostConnections.load(), connectionsOn(h->apiPort)));
      std::this_thread::sleep_for(1ms);
    }
  });

  // 50 traceroutes from one user, and a location request among them.
  constexpr int kCalls = 50;
  std::vector<at::Reply> replies(kCalls);
  std::vector<std::thread> callers;
  const auto began = Clock::now();
  for (int i = 0; i < kCalls; i++) {
    callers.emplace_back([&, i] {
      replies[i] = at::Do(h->apiPort, "GET",
                          i == kCalls / 2 ? "/api/v1/network/location"
                                          : "/api/v1/network/location/traceroute",
                          kAuth);
    });
  }
  for (auto& t : callers) t.join();
  const auto took = Clock::now() - began;
  done.store(true);
  watch.join();

  // Every request was answered, well within the client's time-out of 30 s:
  // one traceroute (1.2 s without replies) or two served them all.
  EXPECT_LT(took, 10s);
  for (int i = 0; i < kCalls; i++) {
    SCOPED_TRACE(i);
    if (i == kCalls / 2) {
      EXPECT_EQ(replies[i].status, 200) << replies[i].body;
      EXPECT_NE(replies[i].body.find(R"("Source":"timezone")"), std::string::npos);
      continue;
    }
    EXPECT_NE(replies[i].status, 0) << "no answer";
    EXPECT_NE(replies[i].status, 200);
    EXPECT_NE(replies[i].body.find("did not receive any actionable ICMP reply"), std::string::npos)
        << replies[i].body;
  }
  EXPECT_LE(mostRaw.load(), 1u) << "one raw socket at a time";
  EXPECT_TRUE(eventually([] { return rawSockets() == 0; }));
  // The API server's extra threads end once idle.
  EXPECT_TRUE(eventually([&] { return threads() <= threadsBefore; }, 30s))
      << threads() << " threads, " << threadsBefore << " before";
  EXPECT_GT(mostConnections.load(), 0u) << "the API's connections were seen";
  EXPECT_TRUE(eventually([&] { return connectionsOn(h->apiPort) == 0; }, 30s))
      << connectionsOn(h->apiPort) << " connections of the API left";
}

}  // namespace
}  // namespace firewall::netenv
