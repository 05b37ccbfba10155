// The module "netenv" as a whole: its start runs both monitors against the
// loopback stand-ins, and its stop ends them.
#include <net/if.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/online.hpp"
#include "firewall/netenv/testing/standins.hpp"
#include "firewall/netenv/testutil_test.hpp"
#include "foundation/modules/activity.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/notifications/notifications.hpp"

namespace firewall::netenv {
namespace {

using namespace std::chrono_literals;
namespace modules = foundation::modules;
using foundation::updater::testserver::Fault;

template <class F>
bool WaitUntil(F pred, std::chrono::milliseconds limit = 10s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// The names of the module's workers running now.
std::vector<std::string> runningWorkers() {
  std::vector<std::string> names;
  for (const auto& a : modules::RunningActivities()) {
    if (a.module == "netenv" && a.kind == "worker") names.push_back(a.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string> kWorkers = {"monitor network changes", "monitor online status"};

// A framework with the module "netenv" (monitors included) and a listener
// of both its events, on the loopback stand-ins.
class ModuleStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetOnlineStateForTesting();
    foundation::notifications::detail::resetForTesting();
    setUpdateCheckForTesting([this] { updateChecks_++; });
    setChangeMonitorIntervalsForTesting(5ms, 5ms);
    fw_ = modules::Framework::New();
    fw_->SetLogSink([](modules::LogLevel, const std::string&) {});
    ASSERT_NE(detail::registerModule(*fw_), nullptr);
    auto hook = [this](std::string event) {
      return [this, event](const foundation::concurrency::Context&,
                           const std::any& data) -> foundation::Error {
        std::lock_guard l(mu_);
        if (event == "online status changed") {
          statuses_.push_back(std::any_cast<OnlineStatus>(data));
        } else {
          networkChanges_++;
        }
        return {};
      };
    };
    ASSERT_NE(fw_->Register("listener",
                            [this, hook]() -> foundation::Error {
                              auto* self = fw_->GetModule("listener");
                              for (std::string e : {"online status changed", "network changed"}) {
                                if (auto err = self->RegisterEventHook("netenv", e, "record", hook(e)))
                                  return err;
                              }
                              return {};
                            },
                            nullptr, nullptr, {"netenv"}),
              nullptr);
  }
  void TearDown() override {
    if (!stopped_) {
      EXPECT_FALSE(fw_->Shutdown());
    }
    setChangeMonitorIntervalsForTesting(1s, 15s);
    resetOnlineStateForTesting();
  }
  void stop() {
    stopped_ = true;
    ASSERT_FALSE(fw_->Shutdown());
  }
  std::vector<OnlineStatus> statuses() {
    std::lock_guard l(mu_);
    return statuses_;
  }
  int networkChanges() {
    std::lock_guard l(mu_);
    return networkChanges_;
  }

  testing::LoopbackStandIns standIns_;  // outlives the framework's workers
  modules::Framework* fw_ = nullptr;
  bool stopped_ = false;
  std::mutex mu_;
  std::vector<OnlineStatus> statuses_;  // guarded by mu_
  int networkChanges_ = 0;              // guarded by mu_
  std::atomic<int> updateChecks_{0};
};

TEST_F(ModuleStartTest, StartRunsBothMonitorsAndStopEndsThem) {
  ASSERT_FALSE(fw_->Start());
  EXPECT_TRUE(WaitUntil([] { return runningWorkers() == kWorkers; }))
      << ::testing::PrintToString(runningWorkers());

  // The online check ran once at start: portal stand-in, then the DNS hook.
  ASSERT_TRUE(WaitUntil([] { return GetOnlineStatus() == StatusOnline; }));
  EXPECT_TRUE(Online());
  EXPECT_GE(standIns_.PortalRequests(), 1u);
  auto queries = standIns_.DNSQueries();
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries.front(), kDNSTestDomain);
  ASSERT_TRUE(WaitUntil([&] { return statuses().size() >= 1; }));
  EXPECT_EQ(statuses(), std::vector<OnlineStatus>{StatusOnline});

  // The status change asks for a network change check before it asks for
  // the update check; once that request is taken, only the change monitor's
  // timer wakes it.
  ASSERT_TRUE(WaitUntil([&] { return updateChecks_.load() >= 1; }));
  size_t listed = standIns_.InterfaceListings();
  ASSERT_TRUE(WaitUntil([&] { return standIns_.InterfaceListings() >= listed + 3; }));
  EXPECT_EQ(networkChanges(), 0) << "the first digest reports nothing";

  // A new link: one "network changed", and the online check runs again.
  size_t portalBefore = standIns_.PortalRequests();
  standIns_.SetInterfaces({
      {"lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING, {"127.0.0.1/8", "::1/128"}},
      {"eth0", IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING, {"192.168.1.20/24"}},
      {"dummy0", IFF_UP, {"10.77.0.1/24"}},
  });
  ASSERT_TRUE(WaitUntil([&] { return networkChanges() >= 1; }));
  EXPECT_TRUE(WaitUntil([&] { return standIns_.PortalRequests() > portalBefore; }))
      << "a change found by the timer wakes the online check";
  listed = standIns_.InterfaceListings();
  ASSERT_TRUE(WaitUntil([&] { return standIns_.InterfaceListings() >= listed + 5; }));
  EXPECT_EQ(networkChanges(), 1) << "one change, one report";
  EXPECT_EQ(statuses(), std::vector<OnlineStatus>{StatusOnline}) << "still online";

  // A reported failure makes the online monitor look again.
  size_t checks = standIns_.DNSQueries().size();
  ReportFailedConnection();
  EXPECT_TRUE(WaitUntil([&] { return standIns_.DNSQueries().size() > checks; }));

  stop();
  EXPECT_EQ(runningWorkers(), std::vector<std::string>{});
  listed = standIns_.InterfaceListings();
  size_t portal = standIns_.PortalRequests();
  triggerOnlineStatusInvestigation();
  triggerNetworkChangeCheck();
  std::this_thread::sleep_for(50ms);  // ten intervals of the change monitor
  EXPECT_EQ(standIns_.InterfaceListings(), listed);
  EXPECT_EQ(standIns_.PortalRequests(), portal);
}

TEST_F(ModuleStartTest, StopEndsAPortalTestInFlight) {
  // Only the module's end can end this request.
  standIns_.PortalServer().SetFault(testing::LoopbackStandIns::kPortalPath, Fault::Hanging());
  setPortalTestForTesting(standIns_.PortalServer().URL(0) + testing::LoopbackStandIns::kPortalPath,
                          1h);
  ASSERT_FALSE(fw_->Start());
  ASSERT_TRUE(WaitUntil([&] { return standIns_.PortalServer().OpenConnections() >= 1; }));
  auto began = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(runningWorkers(), std::vector<std::string>{});
  EXPECT_EQ(GetOnlineStatus(), StatusUnknown) << "a cancelled check decides nothing";
}

}  // namespace
}  // namespace firewall::netenv
