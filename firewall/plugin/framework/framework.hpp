// The plugin framework: what a plugin executable is written with.
//
// A plugin registers its decider and reporter and its initialisation and
// shutdown hooks on Default() and then calls Serve. The framework answers
// the host's Configure (keeps the request and the clients of the host's
// configuration and notification services, runs the init hooks) and
// Shutdown (runs the shutdown hooks, cancels the plugin's context and ends
// the process with status 0 one second later).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base.pb.h"
#include "firewall/plugin/process/plugin.hpp"
#include "firewall/plugin/process/serve.hpp"
#include "firewall/plugin/shared/base/base.hpp"
#include "firewall/plugin/shared/config/config.hpp"
#include "firewall/plugin/shared/decider/decider.hpp"
#include "firewall/plugin/shared/notification/notification.hpp"
#include "firewall/plugin/shared/reporter/reporter.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"

namespace firewall::plugin::framework {

namespace pb = ::norvel::gatewright::plugin::proto;

// "plugin type already registered"
const foundation::Error& ErrPluginTypeRegistered();
// "no static configuration available"
const foundation::Error& ErrNoStaticConfig();

// A hook run with the context of the host's call.
using Hook = std::function<foundation::Error(const foundation::concurrency::Context&)>;

// BasePlugin answers the base kind for every plugin. Hooks are registered
// before Serve; everything else is safe to call from any thread.
class BasePlugin : public shared::base::Base {
 public:
  BasePlugin() = default;
  BasePlugin(const BasePlugin&) = delete;
  BasePlugin& operator=(const BasePlugin&) = delete;

  // Configure stores the request and the two clients (replacing earlier
  // ones), then runs the init hooks in order; the first failing hook's error
  // is the result.
  foundation::Error Configure(const foundation::concurrency::Context& ctx,
                              std::shared_ptr<pb::ConfigureRequest> req,
                              std::shared_ptr<shared::config::Service> config,
                              std::shared_ptr<shared::notification::Service> notification) override;
  // Shutdown runs the shutdown hooks in order; a failing hook's error is the
  // result and nothing else happens. Otherwise it cancels Context() and ends
  // the process with status 0 after the exit delay, answering at once.
  foundation::Error Shutdown(const foundation::concurrency::Context& ctx) override;

  // The clients of the host's services; null until the first Configure.
  std::shared_ptr<shared::config::Service> Config() const;
  std::shared_ptr<shared::notification::Service> Notification() const;

  // Fields of the latest request; zero values before the first Configure.
  std::string GetBaseDirectory() const;
  std::string GetPluginName() const;
  uint32_t GetBackchannelId() const;
  std::string GetStaticConfig() const;
  std::string BaseDirectory() const { return GetBaseDirectory(); }
  std::string PluginName() const { return GetPluginName(); }

  // The plugin's base context: created by Serve, cancelled by Shutdown.
  foundation::concurrency::Context Context() const;

  // ParseStaticConfig decodes the static configuration (JSON) into obj;
  // ErrNoStaticConfig when there is none, else the decoder's error.
  foundation::Error ParseStaticConfig(void* obj, const foundation::structs::Type& type) const;
  template <class T>
  foundation::Error ParseStaticConfig(T& obj) const {
    return ParseStaticConfig(&obj, foundation::structs::TypeOf<T>());
  }

  // REQUIRES: before Serve.
  void OnInit(Hook hook);
  void OnShutdown(Hook hook);

  // How the process ends after Shutdown (tests replace it): exit(0) runs on
  // its own thread after delay. Default: one second, then flush and _exit.
  void SetExit(std::chrono::nanoseconds delay, std::function<void(int)> exit);

 protected:
  // Creates the base context (Serve).
  void newBaseContext();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<shared::config::Service> config_;              // guarded by mu_
  std::shared_ptr<shared::notification::Service> notification_;  // guarded by mu_
  std::shared_ptr<const pb::ConfigureRequest> request_;           // guarded by mu_
  foundation::concurrency::Context base_ctx_;                     // guarded by mu_
  foundation::concurrency::CancelFunc cancel_;                    // guarded by mu_
  std::chrono::nanoseconds exit_delay_ = std::chrono::seconds(1);  // guarded by mu_
  std::function<void(int)> exit_;                                 // guarded by mu_
  std::vector<Hook> on_init_;      // registered before Serve
  std::vector<Hook> on_shutdown_;  // registered before Serve
};

// Plugin is a BasePlugin with the kinds it serves.
class Plugin : public BasePlugin {
 public:
  // Fail with "decider: plugin type already registered" (or "reporter: ...")
  // when one is registered already, keeping the first.
  // REQUIRES: before Serve.
  foundation::Error RegisterDecider(std::shared_ptr<shared::decider::Decider> decider);
  foundation::Error RegisterReporter(std::shared_ptr<shared::reporter::Reporter> reporter);

  // ServeConfig creates the base context and gives what Serve serves: the
  // shared handshake and the registered kinds plus "base" (this plugin).
  // The plugin must outlive the serving.
  process::ServeConfig ServeConfig();
  // Serve serves the plugin until the host stops it.
  void Serve();

 private:
  process::PluginSet plugins_;  // registered before Serve
};

// Default is the process-wide plugin (never destroyed).
Plugin& Default();

}  // namespace firewall::plugin::framework
