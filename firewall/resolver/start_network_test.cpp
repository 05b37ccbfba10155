// The module's start with real host modules: a network change while the
// first load runs, before the module has its hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "firewall/netenv/internal.hpp"
#include "firewall/resolver/resolver.hpp"
#include "firewall/resolver/testhost_test.hpp"

namespace firewall::resolver {
namespace {

using testing::WaitUntil;

struct Host : testing::ProcessHost<Host> {
  std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0);

  Host() {
    // The first load, in the module's start, has read the system's
    // nameservers when they change. The monitor's event for that change
    // found no hook of the module yet: only its flag tells of it.
    detail::setLoadPauseForTesting([this, loads = loads] {
      if (loads->fetch_add(1) > 0) return;
      std::ofstream(dir + "/resolv.conf") << "nameserver 192.168.7.2\n";
      netenv::networkChangedBroadcast().NotifyAndReset();
    });
    Start("resolver-start-network", "nameserver 192.168.7.1\n");
    detail::setLoadPauseForTesting(nullptr);
  }
};

[[maybe_unused]] ::testing::Environment* const stopHost = testing::StopAfterLastTest<Host>();

TEST(StartTest, ANetworkChangeDuringTheFirstLoadIsLoaded) {
  GW_REQUIRE_NETNS();
  Host& h = Host::Get();
  ASSERT_FALSE(h.startErr) << h.startErr.Message();
  ASSERT_GE(h.loads->load(), 1);
  auto system = [] {
    auto l = resolverListsForTesting();
    return l.system.empty() ? std::string() : l.system.front()->Info->ID();
  };
  EXPECT_TRUE(WaitUntil([&] { return system() == "dns://192.168.7.2:53#system"; })) << system();
}

}  // namespace
}  // namespace firewall::resolver
