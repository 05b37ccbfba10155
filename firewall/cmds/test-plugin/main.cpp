// test-plugin: serves the host's plugin protocol when a host starts it;
// "test-plugin install" installs it into a host.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firewall/cmds/test-plugin/command.hpp"
#include "firewall/plugin/process/serve.hpp"
#include "foundation/utils/heap.hpp"

int main(int argc, char** argv) {
  // Before anything can start a thread.
  firewall::plugin::process::PrepareProcess();
  // Calls come on threads that come and go; freed memory goes back to the
  // system now and then.
  foundation::utils::TrimFreedMemoryPeriodically();
  firewall::cmds::test_plugin::InitComponents();

  std::vector<std::string> args(argv + 1, argv + argc);
  int code = firewall::cmds::test_plugin::Run(args);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}
