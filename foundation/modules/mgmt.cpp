/*
 * Decides which modules should run when management is on, and brings the system to that state on
 * request. Enable and Disable only flip a flag and wake waiters; ManageModules then recomputes the
 * dependency marks and stops and starts modules to match.
 */
#include "foundation/modules/internal.hpp"
#include "foundation/modules/modules.hpp"

namespace foundation::modules {

using errors::Error;

void Framework::EnableModuleManagement(std::function<void(Module*)> changeFn) {
  std::lock_guard l(fnMu_);
  if (moduleMgmtEnabled_.load()) return;
  modulesChangeNotifyFn_ = std::move(changeFn);
  // Set last, so code that sees the flag finds the change function already stored.
  moduleMgmtEnabled_.store(true);
}

bool Module::Enable() {
  bool expected = false;
  if (!enabled_.compare_exchange_strong(expected, true)) return false;
  wakeStatusWaiters();
  return true;
}

bool Module::Disable() {
  bool expected = true;
  if (!enabled_.compare_exchange_strong(expected, false)) return false;
  // Hooks waiting for this module to come online give up.
  wakeStatusWaiters();
  return true;
}

void Module::notifyOfChange() {
  if (!fw_->moduleMgmtEnabled_.load()) return;
  std::function<void(Module*)> fn;
  {
    std::lock_guard l(fw_->fnMu_);
    fn = fw_->modulesChangeNotifyFn_;
  }
  if (!fn) return;
  StartWorker("notify of change", [this, fn](const Context&) {
    fn(this);
    return errors::Error();
  });
}

void Module::markDependencies() {
  for (Module* d : Dependencies()) {
    bool expected = false;
    // Recurses only when the mark is newly set, so a loop such as x needs y, y needs x ends.
    if (d->enabledAsDependency_.compare_exchange_strong(expected, true)) d->markDependencies();
  }
}

void Framework::buildEnabledTree() {
  runManaged_ = moduleMgmtEnabled_.load();
  if (!runManaged_) return;
  std::vector<Module*> mods = all();
  for (Module* m : mods) {
    m->enabledAsDependency_.store(false);
    m->enabledAtMarking_ = m->enabled_.load();
  }
  // A separate pass, because clearing in the same loop could erase marks just set.
  for (Module* m : mods) {
    if (m->enabledAtMarking_) m->markDependencies();
  }
}

Error Framework::ManageModules() {
  if (!moduleMgmtEnabled_.load()) return {};
  std::lock_guard l(mgmtLock_);
  log(LogLevel::Info, "modules: managing changes");

  buildEnabledTree();

  errors::Error stopErr = stopModules();
  if (stopErr) log(LogLevel::Warning, stopErr.Message());
  errors::Error startErr = startModules();
  if (startErr) log(LogLevel::Warning, startErr.Message());

  log(LogLevel::Info, "modules: finished managing");
  // A start error hides a stop error, which is then only logged.
  return startErr ? startErr : stopErr;
}

}  // namespace foundation::modules
