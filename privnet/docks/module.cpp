/*
 * Hooks the docks component into a module framework and publishes the resulting module pointer
 * through an atomic that module() reads. InitComponent first initializes the components docks
 * builds on, then registers its operations and the module with the default framework.
 */
#include "privnet/docks/module.hpp"

#include <atomic>
#include <mutex>

#include "privnet/cabin/identity.hpp"
#include "privnet/docks/metrics.hpp"
#include "privnet/docks/op_expand.hpp"
#include "privnet/docks/registry.hpp"
#include "privnet/docks/sync_state.hpp"
#include "privnet/ships/ships.hpp"
#include "privnet/terminal/errors.hpp"
#include "privnet/terminal/module.hpp"

namespace privnet::docks {

namespace modules = foundation::modules;

namespace {
std::atomic<modules::Module*> docksModule{nullptr};
}  // namespace

modules::Module* module() { return docksModule.load(); }

namespace detail {

modules::Module* registerModule(modules::Framework& fw) {
  modules::Module* m = fw.Register(
      "docks", nullptr, [] { return registerMetrics(); }, [] { return stopAllCranes(); },
      {"terminal", "cabin"});
  // A failed registration leaves the earlier pointer in place; a later successful one replaces it.
  if (m != nullptr) docksModule.store(m);
  return m;
}

}  // namespace detail

void InitComponent() {
  static std::once_flag once;
  // Concurrent callers block until the first has finished, so all return with everything
  // registered.
  std::call_once(once, [] {
    terminal::InitComponent();
    cabin::InitComponent();
    ships::InitComponent();
    registerExpandOp();
    (void)detail::registerModule(modules::Default());
    RegisterSyncStateOp();
  });
}

}  // namespace privnet::docks
