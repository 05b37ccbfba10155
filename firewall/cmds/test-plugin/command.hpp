// The command line of test-plugin: without arguments it serves as a plugin;
// "install" installs it into a host (flag "data", short "d").
#pragma once

#include <span>
#include <string>

namespace firewall::cmds::test_plugin {

// InitComponents initialises every component that registers something.
void InitComponents();

// Run runs the command line (without the program name) and gives the exit
// status. Parser errors end with "failed to run: %s" and status 1.
int Run(std::span<const std::string> args);

}  // namespace firewall::cmds::test_plugin
