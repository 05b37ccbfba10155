// The plugin loader: starts plugin executables as child processes through
// the plugin process facility, configures each plugin once through its base
// kind (handing it the host's configuration and notification services) and
// dispenses the plugin kinds the host asks for. One running plugin per name;
// Kill shuts them all down.
//
// Lock: l_ is held for the whole of every Dispense and Kill, Configure
// included (a plugin may wait for the user there).
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "firewall/plugin/process/client.hpp"
#include "firewall/plugin/shared/config/host.hpp"
#include "firewall/plugin/shared/plugin_type.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::modules {
class Module;
}

namespace firewall::plugin::loader {

// "plugin not found in search paths"
const foundation::Error& ErrPluginNotFound();
// "plugin does not implement the requested type"
const foundation::Error& ErrPluginTypeNotImplemented();
// "plugin failed to be configured"
const foundation::Error& ErrPluginConfigFailed();

// Removes from dir the socket files "plugin…" (the names the facility
// reserves) that hosts or plugins killed with -9 left behind: sockets of
// ours that nothing listens on any more (a connection is refused). One that
// a process still listens on stays, and so does one younger than min_age
// (between its bind and its listen a live socket refuses too). Returns how
// many went. A new loader runs it on the temporary folder, so what an
// earlier run left is gone once the host starts again.
size_t RemoveLeftoverSockets(const std::string& dir, std::chrono::seconds min_age);

class PluginLoader {
 public:
  // module: the plugin module (may be null in tests); fanout: handed to
  // every plugin's configuration service; base_directory: the data root's
  // path, told to every plugin.
  PluginLoader(std::vector<std::string> search_directories, foundation::modules::Module* module,
               std::shared_ptr<shared::config::EventFanout> fanout, std::string base_directory);
  ~PluginLoader();  // Kill()
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  // Dispense gives the client of the requested kind of the named plugin (a
  // std::shared_ptr of Base, Decider or Reporter), starting and configuring
  // the plugin first when it does not run yet. static_config is the raw
  // JSON of the plugin's entry, empty for none.
  foundation::Result<std::any> Dispense(const foundation::concurrency::Context& ctx,
                                        const std::string& name, const shared::PluginType& type,
                                        const std::string& static_config);

  // Kill asks every live plugin to shut down, kills it and forgets all plugins.
  void Kill();

  // Process ids of the plugins in the table (dead ones included); does not
  // wait for a Dispense or Kill under way.
  std::map<std::string, pid_t> Loaded() const;

  const std::vector<std::string> SearchDirectories;

  // Adjusts the facility's settings of every new plugin (tests).
  std::function<void(process::ClientConfig&)> adjust_client;
  // How long a plugin may take to answer the shutdown request.
  foundation::concurrency::Duration shutdown_timeout = std::chrono::seconds(5);

  // The absolute path of the plugin's executable, or ErrPluginNotFound.
  foundation::Result<std::string> findPluginBinary(const std::string& name) const;

 private:
  foundation::modules::Module* const module_;
  const std::shared_ptr<shared::config::EventFanout> fanout_;
  const std::string base_directory_;
  mutable std::mutex l_;
  std::map<std::string, std::unique_ptr<process::Client>> loaded_plugins_;  // guarded by l_
  mutable std::mutex pids_mu_;                                              // taken after l_
  std::map<std::string, pid_t> pids_;  // guarded by pids_mu_; mirrors loaded_plugins_
};

}  // namespace firewall::plugin::loader
