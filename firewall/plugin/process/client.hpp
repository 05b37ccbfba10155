// The host's end of the plugin process facility.
//
// A Client starts a plugin executable with the facility's environment,
// waits for its handshake line, connects over the announced socket, opens
// the broker stream and the standard output relay, and hands out clients of
// the plugin's kinds (Dispense). Kill asks the plugin to shut down, kills it
// after the grace period and always reaps it.
#pragma once

#include <sys/types.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/plugin/process/broker.hpp"
#include "firewall/plugin/process/handshake.hpp"
#include "firewall/plugin/process/plugin.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::plugin::process {

struct ClientConfig {
  HandshakeConfig handshake;
  PluginSet plugins;
  std::string cmd;                // the plugin executable
  std::vector<std::string> args;  // arguments; a host passes none
  std::vector<std::string> env;   // extra KEY=VALUE entries for the child
  std::vector<std::string> allowed_protocols = {"grpc"};

  std::chrono::nanoseconds start_timeout = std::chrono::minutes(1);  // wait for the handshake line
  std::chrono::nanoseconds kill_grace = std::chrono::seconds(2);     // wait for exit after Shutdown
  BrokerTimeouts broker;

  // Lines the child writes to its real standard output (after the handshake
  // line) and standard error. Default: the host's log at debug level,
  // prefixed with the plugin's name, lines capped and rate limited as the
  // relayed output's (OutputLines).
  std::function<void(std::string_view)> output;
  // What the plugin writes to its standard output and error while served,
  // relayed over GRPCStdio. Default: each line to the host's log at debug
  // level, prefixed with the executable's name, capped in length and rate.
  std::function<void(std::string_view)> sync_stdout;
  std::function<void(std::string_view)> sync_stderr;
  // The client's own log lines. Default: the plain logger.
  std::function<void(std::string_view)> log;
};

class ChildProcess;
class ClientConnection;

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();  // Kill()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Start launches the plugin and connects to it; later calls return the
  // first call's result.
  foundation::Error Start();

  // Dispense returns the client of the named kind ("unknown plugin type: %s").
  // REQUIRES: Start() succeeded.
  foundation::Result<std::any> Dispense(const std::string& name);

  // Ping checks the plugin's health service for "plugin".
  foundation::Error Ping();

  // The connection broker of this plugin; null before Start succeeded.
  std::shared_ptr<GRPCBroker> Broker() const;
  // The negotiated application protocol version; 0 before Start succeeded.
  uint32_t ProtocolVersion() const;

  // Kill stops the plugin: the controller's Shutdown, then SIGKILL when it
  // has not exited after kill_grace ("plugin failed to exit gracefully").
  // Returns when the process is reaped and every stream is closed.
  void Kill();

  // Exited reports whether the plugin process has ended.
  bool Exited() const;
  // The process id; -1 before Start.
  pid_t Pid() const;

 private:
  foundation::Error StartLocked();
  void Log(std::string_view line) const;

  ClientConfig config_;
  std::mutex life_mu_;                      // serializes Start and Kill; taken before mu_
  mutable std::mutex mu_;                   // guards the fields below
  bool started_ = false;                    // guarded by mu_
  foundation::Error start_err_;             // guarded by mu_
  std::unique_ptr<ChildProcess> child_;     // guarded by life_mu_
  std::string socket_path_;                 // guarded by life_mu_
  std::shared_ptr<ClientConnection> conn_;  // guarded by mu_
  uint32_t version_ = 0;                    // guarded by mu_
  std::atomic<bool> exited_{false};
  std::atomic<pid_t> pid_{-1};
};

}  // namespace firewall::plugin::process
