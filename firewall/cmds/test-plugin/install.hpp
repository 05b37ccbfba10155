// The "install" command: copies the running executable into a host's plugin
// directory and enters it, first, in the host's plugin list "plugins.json".
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace firewall::cmds::test_plugin {

inline constexpr std::string_view kDefaultDataDir = "/opt/norvel/gatewright";

struct InstallOptions {
  // The host's installation directory (flag "data").
  std::string data = std::string(kDefaultDataDir);
  // The executable to install; empty: the running one.
  std::string executable;
};

// Install installs the plugin and gives the name it was installed under.
// A failure's text is the whole message to end the process with, for
// example "failed to create plugin directory: mkdir /x/plugins: no such file
// or directory"; what earlier steps did stays done.
foundation::Result<std::string> Install(const InstallOptions& opts);

// The line written after a successful install.
std::string InstalledMessage(std::string_view name);

// JoinPath joins path elements with "/" and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace firewall::cmds::test_plugin
