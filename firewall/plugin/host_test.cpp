// End to end: a host running the real modules starts the real test-plugin
// from its plugin list, answers its question through the database, plays
// the firewall for its tests and shuts it down again.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firewall/plugin/hostdemo/host.hpp"
#include "firewall/plugin/module.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/info/info.hpp"
#include "foundation/modules/modules.hpp"

namespace firewall::plugin {
namespace {

namespace fs = std::filesystem;
namespace modules = foundation::modules;
using foundation::Error;
using namespace hostdemo;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;
const std::string R = "Reporter is called for connections";
const std::string D = "Decider is called for connections";
const std::string B = "Blocking deciders should be ignored";

TEST(HostTest, RunsTheTestPluginEndToEnd) {
  // Before anything starts a thread: what the plugin inherits.
  Firewall firewall;
  ASSERT_FALSE(firewall.Listen());
  auto dirs = Prepare(TEST_PLUGIN, firewall);
  ASSERT_TRUE(dirs.has_value()) << dirs.error().Message();
  ::setenv("TSAN_OPTIONS", PLUGIN_TSAN_OPTIONS, 0);
  ASSERT_TRUE(fs::exists(dirs->root + "/plugins/test-plugin"));
  const std::string dir = dirs->top, root = dirs->root, tmp = dirs->tmp;

  // A test executable skips the build-stamp check.
  foundation::info::detail::SetProgramNameForTesting("host.test");
  Error started = StartModules(root);
  ASSERT_FALSE(started) << started.Message();
  ASSERT_FALSE(firewall.Run());
  auto db = foundation::database::NewInterface(
      foundation::database::Options{.Local = true, .Internal = true});

  // The plugin asks whether to launch its tests.
  ASSERT_TRUE(WaitUntil([&] { return db->Get(kLaunchKey).has_value(); }, kWait));
  std::vector<pid_t> children = Children();
  ASSERT_EQ(children.size(), 1u);

  // The user answers through the database.
  ASSERT_FALSE(Answer(*db, kLaunchKey, "test-plugin:launch-test", "start"));

  const std::string passed = ":heavy_check_mark: " + R + "  \n:heavy_check_mark: " + D +
                             "  \n:heavy_check_mark: " + B + "  \n";
  EXPECT_TRUE(WaitUntil([&] { return Message(*db, kResultsKey) == passed; }, kWait))
      << Message(*db, kResultsKey);
  EXPECT_GT(firewall.Decided(), 0);
  EXPECT_GT(firewall.Reported(), 0);
  for (const auto& r : firewall.Requests()) EXPECT_EQ(r, "example.com:443");
  ASSERT_EQ(Module()->Deciders().size(), 1u);
  EXPECT_EQ(Module()->Deciders()[0].Name, "test-plugin");
  ASSERT_EQ(Module()->Reporters().size(), 1u);
  EXPECT_EQ(Children(), children);  // still the one process
  EXPECT_TRUE(db->Get("runtime:subsystems/plugins").has_value());
  auto loaded = Module()->Loader->Loaded();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded["test-plugin"], children[0]);

  // Stopping the modules ends the plugin and leaves nothing behind.
  ASSERT_FALSE(modules::Shutdown());
  modules::Default().ShutdownCompleted().Wait();
  firewall.Stop();
  EXPECT_TRUE(Children().empty());
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(Sockets(tmp).empty());
  EXPECT_TRUE(Sockets(root).empty());
  EXPECT_TRUE(Module()->Deciders().empty());

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace firewall::plugin
