// test-plugin: serves the host's plugin protocol when a host starts it.
#include "firewall/plugin/process/serve.hpp"
#include "firewall/plugin/shared/handshake.hpp"

namespace process = firewall::plugin::process;

int main() {
  // Before anything can start a thread.
  process::PrepareProcess();

  process::ServeConfig config;
  config.handshake = firewall::plugin::shared::Handshake;
  process::Serve(config);
  return 0;
}
