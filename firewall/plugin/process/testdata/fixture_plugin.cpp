// Test-only plugin executable built on the facility's plugin end.
//
// FIXTURE_MODE picks a behaviour: "" serves normally; "hang" keeps running
// after serving ended (a plugin that ignores shutdown); "exit" ends before
// the handshake; "silent" never answers; "not-grpc" offers a kind without
// gRPC support; "no-stdio" serves health only, without the facility's
// services; "announce" writes a refused handshake line naming the path in
// FIXTURE_SOCKET; "nobody" writes a good handshake line naming that path,
// where nobody listens; "flood" writes to standard error as fast as it can from
// the start and serves normally meanwhile; "flood-exit" floods and ends
// after a second without a handshake. FIXTURE_BROKER_MS shortens the
// broker's waits.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "firewall/plugin/process/serve.hpp"
#include "firewall/plugin/process/testdata/fixture_kind.hpp"
#include "firewall/plugin/process/text.hpp"
#include "firewall/plugin/shared/handshake.hpp"

namespace process = firewall::plugin::process;

int main() {
  process::PrepareProcess();
  const char* m = std::getenv("FIXTURE_MODE");
  std::string_view mode = m ? m : "";
  if (mode == "exit") return 3;
  if (mode == "flood" || mode == "flood-exit") {
    std::thread([] {
      const std::string line = "flood line " + std::string(100, 'x') + "\n";
      while (true) [[maybe_unused]] auto w = ::write(STDERR_FILENO, line.data(), line.size());
    }).detach();
    if (mode == "flood-exit") {
      ::sleep(1);
      ::_exit(3);
    }
  }
  if (mode == "no-stdio") process::testdata::ServeWithoutStdio();
  if (mode == "silent") {
    while (true) ::pause();
  }
  if (mode == "announce" || mode == "nobody") {
    // A handshake line the host refuses, or one it takes, naming FIXTURE_SOCKET.
    std::string line = std::string(mode == "announce" ? "1|9|unix|" : "1|1|unix|") +
                       std::getenv("FIXTURE_SOCKET") + "|grpc|\n";
    [[maybe_unused]] auto w = ::write(STDOUT_FILENO, line.data(), line.size());
    while (true) ::pause();
  }

  process::ServeConfig config;
  config.handshake = firewall::plugin::shared::Handshake;
  config.plugins["base"] = process::testdata::NewFixtureKind();
  if (mode == "not-grpc") config.plugins["weird"] = process::testdata::NewNonGRPCKind();
  if (const char* ms = std::getenv("FIXTURE_BROKER_MS")) {
    auto d = std::chrono::milliseconds(std::atoi(ms));
    config.broker.dial_wait = d;
    config.broker.pending_ttl = d;
  }
  config.trace = [](std::string_view line) { process::LogLine(line); };
  process::Serve(config);
  if (mode == "hang") {
    while (true) ::pause();
  }
  return 0;
}
