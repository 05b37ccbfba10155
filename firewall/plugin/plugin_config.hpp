// The host's plugin list "plugins.json".
//
// A JSON array of entries, in the order the host starts them:
//   [
//       {
//           "name": "test-plugin",
//           "types": [
//               "decider",
//               "reporter"
//           ],
//           "config": {"any": "JSON value"}
//       }
//   ]
// Written with four spaces per level, members in the order name, types,
// config ("config" left out when empty), texts escaped by the shared JSON
// writer's rules and no final line feed. Read with member names matched
// without regard to case (the last of several wins) and unknown members
// ignored; "config" keeps the raw text of its value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/plugin/shared/plugin_type.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::plugin {

// PluginConfig is one entry of the plugin list.
struct PluginConfig {
  // The file name of the plugin's executable in the plugin directory.
  std::string Name;
  // The plugin types the host takes from it; nullopt is written as null.
  std::optional<std::vector<shared::PluginType>> Types;
  // The plugin's static configuration as raw JSON text; empty for none.
  std::string Config;

  friend bool operator==(const PluginConfig&, const PluginConfig&) = default;
};

// ParsePluginConfigs decodes a plugin list. null gives an empty list.
// Errors name what was wrong, for example
// "json: cannot unmarshal object into Go value of type []plugin.PluginConfig".
foundation::Result<std::vector<PluginConfig>> ParsePluginConfigs(std::string_view json);

// MarshalPluginConfigs encodes a plugin list as described above. Fails only
// for a "config" that is not one valid JSON value.
foundation::Result<std::string> MarshalPluginConfigs(const std::vector<PluginConfig>& list);

}  // namespace firewall::plugin
