/*
 * Checks that the command's component set-up registers its modules by name and tolerates a second
 * call, and that argument lists the parser rejects make Run return 1.
 */
#include "firewall/cmds/test-plugin/command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/modules/modules.hpp"

namespace firewall::cmds::test_plugin {
namespace {

TEST(CommandTest, RegistersTheModulesOfItsComponents) {
  InitComponents();
  InitComponents();  // idempotent
  // The name is streamed into the failure message, and EXPECT lets the loop go on, so one run
  // names every missing module.
  for (const char* name : {"base", "database", "runtime", "config", "api", "notifications",
                           "subsystems", "metrics", "rng", "plugin", "updates", "geoip",
                           "netenv", "status", "filterlists", "intel",
                           "customlists", "cabin", "profiles", "terminal",
                           "processes",
                           "docks",
                           "network"}) {
    EXPECT_NE(foundation::modules::Default().GetModule(name), nullptr) << name;
  }
}

TEST(CommandTest, ParserErrorsFail) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--bogus"}, {"nope"}, {"install", "--bogus"}, {"install", "-data"}}) {
    EXPECT_EQ(test_plugin::Run(args), 1) << args.back();
  }
}

}  // namespace
}  // namespace firewall::cmds::test_plugin
