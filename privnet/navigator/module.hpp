// The module "navigator": owns the main map, registers the database "map"
// and the map API, follows the hub store and schedules the map's upkeep and,
// on a public hub, measuring and the map metrics.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "foundation/errors/errors.hpp"
#include "privnet/navigator/map.hpp"

namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules

namespace privnet::navigator {

// The registered module, or null.
foundation::modules::Module* navigatorModule();

// The main map while the module runs, else null.
MapPtr MainMap();
// The module's getter of "core/devMode"; false until the module started.
bool devMode();

// Registers the module with the default framework; idempotent.
void InitComponent();

namespace detail {
// Registers the module "navigator" with fw.
foundation::modules::Module* registerModule(foundation::modules::Framework& fw);

struct ModuleHooks {
  // Waits up to about a second for the geolocation database of one IP
  // version; true when it is loaded.
  std::function<bool(bool v6)> geoReady;
  // Returns "core/devMode"; empty reads the configuration option.
  std::function<bool()> devMode;
};
// Replaces what the module's start uses (empty members restore defaults).
void setModuleHooksForTesting(ModuleHooks h);
// Names of the tasks the last start created.
std::vector<std::string> taskNamesForTesting();
// Sets the getter of "core/devMode" without a running module.
void setDevModeForTesting(std::function<bool()> fn);
// Sets the main map without a running module.
void setMainMapForTesting(MapPtr m);
}  // namespace detail

}  // namespace privnet::navigator
