// The plugin's end of the plugin process facility.
//
// Serve checks the cookie, negotiates the protocol version, listens on a
// private Unix socket, captures standard output and error for the host,
// serves the plugin's kinds next to the facility's own services (broker,
// controller, stdio relay, health, reflection), announces itself with the
// handshake line and serves until the host calls the controller's Shutdown,
// or until the host is gone: its end of our standard output (which only the
// host holds) hangs up. SIGTERM and SIGHUP still end the process, after the
// socket file is removed.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "firewall/plugin/process/broker.hpp"
#include "firewall/plugin/process/call_pool.hpp"
#include "firewall/plugin/process/handshake.hpp"
#include "firewall/plugin/process/plugin.hpp"

namespace firewall::plugin::process {

struct ServeConfig {
  HandshakeConfig handshake;
  PluginSet plugins;
  BrokerTimeouts broker;
  // Where the unary calls run and how many wait.
  CallPoolLimits calls = CallPoolLimits::Default();
  // Receives trace-level lines; none are written when unset.
  std::function<void(std::string_view)> trace;
};

// PrepareProcess ignores SIGPIPE and blocks SIGINT, SIGTERM and SIGHUP in
// the calling thread, so that every thread started later (gRPC's included)
// inherits the block and Serve's watcher alone receives them. Call it first
// thing in main, before anything starts a thread. Idempotent.
void PrepareProcess();

// Serve runs the plugin end until the host stops it. With a missing or wrong
// cookie it writes the refusal to standard error and ends the process with
// status 1. Start-up failures are logged and make Serve return at once.
void Serve(const ServeConfig& config);

// InterruptCount is the number of interrupt signals received while serving.
uint64_t InterruptCount();

// ExitProcess ends the process with status after removing the socket file
// that Serve listens on (nothing else runs: no exit handlers). For ends that
// do not go through the host's controller, such as the delayed exit after
// the base kind's Shutdown.
[[noreturn]] void ExitProcess(int status);

}  // namespace firewall::plugin::process
