// test-plugin-launcher: starts a plugin and reports its exit status on
// standard error, for hosts that cannot see the status themselves.
#include "firewall/cmds/test-plugin/harness/harness.hpp"

int main(int argc, char** argv) { return firewall::cmds::test_plugin::harness::RunLauncher(argc, argv); }
