// Names of plugin types.
#pragma once

#include <string>
#include <string_view>

namespace firewall::plugin::shared {

// PluginType names a plugin type in the host's plugin list and in the plugin
// set. "base", "decider" and "reporter" are kinds with a service; "resolver"
// is a known type without a kind, which the host answers as not supported.
using PluginType = std::string;

inline constexpr std::string_view kPluginTypeBase = "base";
inline constexpr std::string_view kPluginTypeDecider = "decider";
inline constexpr std::string_view kPluginTypeReporter = "reporter";
inline constexpr std::string_view kPluginTypeResolver = "resolver";

}  // namespace firewall::plugin::shared
