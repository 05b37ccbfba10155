/*
 * Connects the API's settings to the configuration through getters that read the current value at
 * each call, and a setter for the key list.
 */
#include "foundation/api/config_settings.hpp"

#include "foundation/config/module.hpp"
#include "foundation/config/values.hpp"

namespace foundation::api {

Settings ConfigSettings(std::string listenFallback) {
  Settings s;
  s.devMode = config::Concurrent.GetAsBool(config::CfgDevModeKey, false);
  s.listenAddress = config::Concurrent.GetAsString(CfgListenAddress, std::move(listenFallback));
  auto keys = config::Concurrent.GetAsStringArray(CfgAPIKeys, {});
  // The lambda keeps its own copy of the getter; a null list is returned as an empty one.
  s.apiKeys = [keys]() -> std::vector<std::string> {
    auto l = keys();
    return l ? *l : std::vector<std::string>{};
  };
  s.setAPIKeys = [](std::vector<std::string> entries) -> Error {
    return config::setConfigOption(CfgAPIKeys, structs::Value(std::move(entries)), true);
  };
  return s;
}

}  // namespace foundation::api
