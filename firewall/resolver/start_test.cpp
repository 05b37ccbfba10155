// The module's start with real host modules: a change of the nameserver
// setting while the first load runs, before the module has its hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "firewall/resolver/resolver.hpp"
#include "firewall/resolver/testhost_test.hpp"
#include "foundation/config/values.hpp"
#include "foundation/structs/value.hpp"

namespace firewall::resolver {
namespace {

namespace config = foundation::config;
namespace structs = foundation::structs;

using testing::WaitUntil;

constexpr const char* kChanged = "dns://10.0.0.9";

struct Host : testing::ProcessHost<Host> {
  std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0);
  foundation::Error changeErr;

  Host() {
    // The first load, in the module's start, has read the setting when the
    // user changes it; no hook of the module runs for that change.
    detail::setLoadPauseForTesting([this, loads = loads] {
      if (loads->fetch_add(1) > 0) return;
      changeErr = config::SetConfigOption(CfgOptionNameServersKey,
                                          structs::Value(std::vector<std::string>{kChanged}));
    });
    Start("resolver-start", "nameserver 192.168.7.1\n");
    detail::setLoadPauseForTesting(nullptr);
  }
};

[[maybe_unused]] ::testing::Environment* const stopHost = testing::StopAfterLastTest<Host>();

TEST(StartTest, AChangeDuringTheFirstLoadIsLoaded) {
  GW_REQUIRE_NETNS();
  Host& h = Host::Get();
  ASSERT_FALSE(h.startErr) << h.startErr.Message();
  ASSERT_GE(h.loads->load(), 1);
  ASSERT_FALSE(h.changeErr) << h.changeErr.Message();
  auto first = [] {
    auto l = resolverListsForTesting();
    return l.global.empty() ? std::string() : l.global.front()->ConfigURL;
  };
  EXPECT_TRUE(WaitUntil([&] { return first() == kChanged; })) << first();
}

}  // namespace
}  // namespace firewall::resolver
