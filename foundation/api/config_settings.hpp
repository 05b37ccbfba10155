// Settings of the API read from the configuration: "core/devMode",
// "core/listenAddress" and "core/apiKeys" through concurrent getters, and the
// rewrite of "core/apiKeys" by the expired-key cleanup (which announces the
// change and saves "config.json").
#pragma once

#include <string>

#include "foundation/api/api.hpp"

namespace foundation::api {

// Take the getters after the options are registered.
Settings ConfigSettings(std::string listenFallback);

inline constexpr std::string_view CfgAPIKeys = "core/apiKeys";
inline constexpr std::string_view CfgListenAddress = "core/listenAddress";

}  // namespace foundation::api
