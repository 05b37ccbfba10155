// The modules the resolver runs on, brought up once per test process: the
// database, configuration, base, notifications, API, the network environment
// on loopback stand-ins, and the resolver itself.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "firewall/core/base/base.hpp"
#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/online.hpp"
#include "firewall/netenv/testing/standins.hpp"
#include "firewall/resolver/resolver.hpp"
#include "firewall/resolver/testutil_test.hpp"
#include "foundation/api/api.hpp"
#include "foundation/api/module.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/dbmodule/dbmodule.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/dataroot/dataroot.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/notifications/module.hpp"

namespace firewall::resolver::testing {

inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

struct ModuleHost {
  std::string dir;
  uint16_t apiPort = 0;
  foundation::modules::Framework* fw = nullptr;
  foundation::modules::Module* module = nullptr;  // the resolver
  foundation::Error startErr;
  netenv::testing::LoopbackStandIns* standIns = nullptr;

  // Starts the modules over a new data root with the given resolv.conf and
  // waits until the network environment is online. `beforeStart` may adjust
  // the framework before it starts.
  void Start(const char* name, const std::string& resolvConf,
             const std::function<void(foundation::modules::Framework&)>& beforeStart = {}) {
    namespace modules = foundation::modules;
    dir = makeTempDir(name);
    foundation::log::InitComponent();
    modules::InitComponent();
    foundation::database::storage::bbolt::InitComponent();
    foundation::config::InitComponent();
    foundation::api::InitComponent();
    foundation::notifications::InitComponent();
    netenv::setUpdateCheckForTesting([] {});
    netenv::SystemFiles files;
    files.route = dir + "/route";
    files.ipv6Route = dir + "/ipv6_route";
    files.resolvConf = dir + "/resolv.conf";
    netenv::setSystemFilesForTesting(files);
    std::ofstream(dir + "/resolv.conf") << resolvConf;
    if (foundation::Error err = foundation::dataroot::Initialize(dir + "/data", 0755)) {
      startErr = err;
      return;
    }
    // Lives for the process; kept reachable for LeakSanitizer. Made first:
    // its server takes a port of the system's choosing, which must not be
    // the one picked for the API below.
    standIns = new netenv::testing::LoopbackStandIns();
    apiPort = freePort(SOCK_STREAM);
    foundation::api::detail::setFlagsForTesting("127.0.0.1:" + std::to_string(apiPort), false);
    fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    if (beforeStart) beforeStart(*fw);
    foundation::database::dbmodule::RegisterModule(*fw);
    foundation::config::detail::registerModule(*fw);
    fw->Register("base", nullptr, [] { return firewall::core::base::detail::registerDatabases(); },
                 nullptr, {"database", "config"});
    foundation::notifications::detail::registerModule(*fw);
    foundation::api::detail::registerModule(*fw);
    netenv::detail::registerModule(*fw);
    module = detail::registerModule(*fw);
    startErr = fw->Start();
    // The resolver installed its own DNS test; the network stays a stand-in.
    netenv::SetDNSTestQueryFunc([](const foundation::concurrency::Context&, std::string_view) {
      netenv::DNSTestAnswer a;
      a.answered = true;
      a.ips.push_back(*network::netutils::IP::Parse(netenv::kDNSTestExpectedIP));
      return a;
    });
    // Checks that began before asked the resolver's test, which may have
    // found no resolver (online) or none that answers (offline): wait for
    // one that began after, whatever the status says meanwhile.
    const uint64_t began = netenv::onlineChecksForTesting().started;
    netenv::triggerOnlineStatusInvestigation();
    if (!startErr && !WaitUntil([began] {
          return netenv::onlineChecksForTesting().ended > began && netenv::Online();
        }, std::chrono::seconds(30))) {
      startErr = foundation::errors::New("the network environment did not come online");
    }
    if (!startErr && !foundation::utils::testing::waitAccepting(apiPort)) {
      startErr = foundation::errors::New("the API server does not accept connections");
    }
  }

  // Sets the configured resolvers. The new setting clears the cache on a
  // worker, which may run late; a record saved before tells when it has
  // run, so that it cannot clear what a case caches after this returns.
  foundation::Error SetNameServers(const std::vector<std::string>& urls) {
    auto sentinel = std::make_shared<RRCache>();
    sentinel->Domain = "sentinel.test.";
    sentinel->Question = network::dnsmsg::TypeA;
    sentinel->Resolver = std::make_shared<ResolverInfo>();
    sentinel->Resolver->Type = "dns";
    sentinel->Resolver->Source = "config";
    sentinel->Expires = NowUnix() + 100;
    if (foundation::Error err = sentinel->Save()) return err;
    if (foundation::Error err = foundation::config::SetConfigOption(
            CfgOptionNameServersKey, foundation::structs::Value(urls))) {
      return err;
    }
    if (!WaitUntil([] {
          auto got = GetRRCache("sentinel.test.", network::dnsmsg::TypeA);
          return !got.has_value() &&
                 foundation::errors::Is(got.error(), foundation::database::ErrNotFound());
        })) {
      return foundation::errors::New("the cache was not cleared for the new resolvers");
    }
    return {};
  }
};

// One host per test process (every case runs in a process of its own under
// ctest). It is never destroyed: module threads may outlive any test.
template <typename H>
struct ProcessHost : ModuleHost {
  static H& Get() {
    static H* h = (slot() = new H());
    return *h;
  }
  static H*& slot() {
    static H* h = nullptr;
    return h;
  }
};

// Stops the host's modules after the last test: their workers and hooks must
// not run on while the process exits.
template <typename H>
class StopHostAfterLastTest : public ::testing::Environment {
 public:
  void TearDown() override {
    H* h = H::slot();
    if (h == nullptr || h->fw == nullptr) return;
    foundation::Error err = h->fw->Shutdown();
    if (!h->startErr) {
      EXPECT_FALSE(err) << err.Message();
    }
  }
};

template <typename H>
::testing::Environment* StopAfterLastTest() {
  return ::testing::AddGlobalTestEnvironment(new StopHostAfterLastTest<H>);
}

}  // namespace firewall::resolver::testing
