// The module "plugin": the host's entry into the plugin system.
//
// With the switch "plugins/enablePlugins" on, its start reads the plugin
// list "plugins.json" from the data root, has the loader start, configure
// and dispense every listed plugin type, and keeps the deciders and
// reporters it got under their plugins' names for the firewall's connection
// handling. Its stop kills every plugin and forgets their deciders and
// reporters. The module depends on "core", which the host supplies.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/plugin/loader/loader.hpp"
#include "firewall/plugin/plugin_config.hpp"
#include "firewall/plugin/shared/config/host.hpp"
#include "firewall/plugin/shared/decider/decider.hpp"
#include "firewall/plugin/shared/reporter/reporter.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules

namespace firewall::plugin {

inline constexpr std::string_view CfgKeyEnablePlugins = "plugins/enablePlugins";
// Failure identifier of plugin types that could not be dispensed.
inline constexpr std::string_view kDispenseErrorID = "plugin-dispense-error";

class ModuleImpl;
namespace detail {
ModuleImpl* registerModule(foundation::modules::Framework& fw,
                           foundation::utils::DirStructure* root);
}  // namespace detail

struct DeciderPlugin {
  std::shared_ptr<shared::decider::Decider> Decider;
  std::string Name;
  shared::decider::Decision DecideOnConnection(
      const foundation::concurrency::Context& ctx,
      const ::norvel::gatewright::plugin::proto::Connection& conn) const;
};

struct ReporterPlugin {
  std::shared_ptr<shared::reporter::Reporter> Reporter;
  std::string Name;
  foundation::Error ReportConnection(
      const foundation::concurrency::Context& ctx,
      const ::norvel::gatewright::plugin::proto::Connection& conn) const;
};

// MultiError joins errors in the form
//   "1 error occurred:\n\t* <error>\n\n"
//   "<n> errors occurred:\n\t* <error>\n\t* <error>\n\n"
class MultiError final : public foundation::errors::Detail {
 public:
  explicit MultiError(std::vector<foundation::Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  std::vector<foundation::Error> Causes() const override { return errs_; }

 private:
  std::vector<foundation::Error> errs_;
};
// Nil for no errors.
foundation::Error CombineErrors(std::vector<foundation::Error> errs);

class ModuleImpl {
 public:
  // root: the data root; null takes the process's data root at prepare.
  ModuleImpl(foundation::modules::Module* m, foundation::utils::DirStructure* root)
      : module_(m), root_(root) {}

  foundation::Error prepare();
  foundation::Error start();
  foundation::Error stop();
  // Dispenses every listed type and keeps the deciders and reporters.
  foundation::Error loadPlugins(const std::vector<PluginConfig>& list);

  // The kept deciders and reporters, in the order they were dispensed.
  std::vector<DeciderPlugin> Deciders() const;
  std::vector<ReporterPlugin> Reporters() const;

  foundation::modules::Module* GetModule() const { return module_; }
  // Created by prepare.
  std::shared_ptr<loader::PluginLoader> Loader;
  foundation::config::BoolOption PluginSystemEnabled;

  // Adjusts the facility's settings of every plugin (tests).
  std::function<void(process::ClientConfig&)> adjust_client;

 private:
  friend ModuleImpl* detail::registerModule(foundation::modules::Framework&,
                                            foundation::utils::DirStructure*);
  foundation::modules::Module* module_;  // set once, before the framework calls in
  foundation::utils::DirStructure* root_;
  std::shared_ptr<shared::config::EventFanout> fanout_;
  mutable std::mutex mu_;
  std::vector<DeciderPlugin> deciders_;    // guarded by mu_
  std::vector<ReporterPlugin> reporters_;  // guarded by mu_
};

// The switch option "plugins/enablePlugins" (a new object per call).
std::shared_ptr<foundation::config::Option> EnablePluginsOption();

// Registers the module "plugin" and the subsystem group "plugins" with its
// switch; idempotent. Aborts the process when the group cannot be registered.
void InitComponent();

// The module after InitComponent, else null.
ModuleImpl* Module();

namespace detail {
// Registers the module "plugin" with fw (tests use their own framework and
// data root) and gives its implementation, which lives for the process.
ModuleImpl* registerModule(foundation::modules::Framework& fw,
                           foundation::utils::DirStructure* root);
}  // namespace detail

}  // namespace firewall::plugin
