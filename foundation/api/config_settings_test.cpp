/*
 * Checks that the settings read the key option, fall back where no option exists, and see their
 * own rewrite.
 */
#include "foundation/api/config_settings.hpp"

#include <gtest/gtest.h>

#include "foundation/api/auth.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"

namespace foundation::api {
namespace {

TEST(ConfigSettingsTest, ReadsAndRewritesTheKeyOption) {
  // The option has to exist before ConfigSettings takes its getters.
  auto opt = std::make_shared<config::Option>();
  opt->Name = "API Keys";
  opt->Description = "Keys.";
  opt->Key = std::string(CfgAPIKeys);
  opt->OptType = config::OptTypeStringArray;
  opt->ExpertiseLevel = config::ExpertiseLevelDeveloper;
  opt->Sensitive = true;
  opt->DefaultValue = structs::Value(std::vector<std::string>{});
  Error regErr = config::Register(opt);
  ASSERT_FALSE(regErr) << regErr.Message();
  ASSERT_FALSE(config::SetConfigOption(
      CfgAPIKeys, structs::Value(std::vector<std::string>{"a?read=user", "b?read=admin"})));
  Settings s = ConfigSettings("127.0.0.1:817");
  EXPECT_EQ(s.apiKeys(), (std::vector<std::string>{"a?read=user", "b?read=admin"}));
  // This test registers no listen address, so the fallback comes back.
  EXPECT_EQ(s.listenAddress(), "127.0.0.1:817");
  EXPECT_FALSE(s.devMode());
  (void)s.setAPIKeys({"b?read=admin"});  // saving may fail without a data root
  // The getter was taken before the rewrite and still has to return the new list.
  EXPECT_EQ(s.apiKeys(), (std::vector<std::string>{"b?read=admin"}));
}

}  // namespace
}  // namespace foundation::api
