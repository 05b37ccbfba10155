/*
 * Groups modules under a main module that a config toggle switches on or off, and publishes each
 * group's state as a runtime record. Groups are added until Start closes registration and spreads
 * the modules over them. From then on a config change leads through a debounced toggle check to
 * the framework's module management, and a module change is copied into its group's record and
 * pushed to subscribers. The manager's lock guards the map of groups and each record's own lock
 * guards its fields. InitComponent wires one process-wide manager to the default framework,
 * runtime registry and command line.
 */
#include "foundation/modules/subsystems/subsystems.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/config/module.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/runtime/module.hpp"

namespace foundation::modules::subsystems {

const Error& ErrManagerStarted() {
  static const Error e = errors::Sentinel("subsystem manager already started");
  return e;
}
const Error& ErrDuplicateSubsystem() {
  static const Error e = errors::Sentinel("subsystem is already registered");
  return e;
}

namespace {

constexpr auto kDebounce = std::chrono::milliseconds(100);

// Takes a full snapshot of m; later changes are merged into it by compareAndUpdateStatus. A module
// that runs because another one needs it counts as enabled too.
ModuleStatus statusFromModule(Module* m) {
  Module::Failure f = m->FailureStatus();
  return ModuleStatus{
      .Name = m->Name(),
      .module = m,
      .Enabled = m->Enabled() || m->EnabledAsDependency(),
      .Status = m->Status(),
      .FailureStatus = f.level,
      .FailureID = f.id,
      .FailureMsg = f.message,
  };
}

// Updates stored from m; true when anything changed. A new message alone
// is not copied.
bool compareAndUpdateStatus(ModuleStatus& stored, Module* m) {
  bool changed = false;
  bool enabled = m->Enabled() || m->EnabledAsDependency();
  if (stored.Enabled != enabled) {
    stored.Enabled = enabled;
    changed = true;
  }
  uint8_t status = m->Status();
  if (stored.Status != status) {
    stored.Status = status;
    changed = true;
  }
  Module::Failure f = m->FailureStatus();
  // Level and identifier decide whether a failure is new. Going from level 2 "b:odd" to level 2
  // "b:odd" with another text leaves the stored message as it was, so no push follows.
  if (f.level != stored.FailureStatus || f.id != stored.FailureID) {
    stored.FailureStatus = f.level;
    stored.FailureID = f.id;
    stored.FailureMsg = f.message;
    changed = true;
  }
  return changed;
}

// REQUIRES: s's lock held.
void makeSummaryLocked(Subsystem& s) {
  // Zero is the level without a failure, so a group whose modules have levels 0, 2 and 0 shows 2,
  // and falls back to 0 once that failure is resolved.
  uint8_t highest = 0;
  for (const auto& ms : s.Modules) highest = std::max(highest, ms.FailureStatus);
  s.FailureStatus = highest;
}

// Gives s its record key once the runtime database's name is known.
// REQUIRES: s's lock held.
void ensureKeyLocked(Subsystem& s, const std::string& dbName) {
  // A key is set once and then kept. While the database has no name the record stays without a
  // key, and the next Get or module update tries again. Name "runtime" and ID "plugins" give
  // "runtime:subsystems/plugins".
  if (s.KeyIsSet() || dbName.empty()) return;
  (void)s.SetKey(fmt::format("{}:subsystems/{}", dbName, s.ID));
}

// Prints m and below it, one level deeper, its dependencies. Below the root, an enabled module is
// printed without its own dependencies; PrintGraph enables the main modules first, so a group's
// tree stops where another group's main module begins.
void printModuleGraph(std::FILE* out, const std::string& prefix, Module* m, bool root) {
  fmt::print(out, "{}├── {}\n", prefix, m->Name());
  if (!root && m->Enabled()) return;
  for (Module* dep : m->Dependencies()) printModuleGraph(out, "│   " + prefix, dep, false);
}

}  // namespace

// The getter handed to the registry holds the manager weakly: the manager owns a reference to the
// registry, so a strong one back would keep both alive for good. Once the manager is gone, reads
// yield an empty list instead of an error.
Result<ManagerPtr> Manager::New(runtime::RegistryPtr reg, Framework& fw) {
  ManagerPtr mgr(new Manager(reg, fw));
  std::weak_ptr<Manager> weak = mgr;
  auto push = reg->Register(
      "subsystems/", std::make_shared<runtime::SimpleValueGetterFunc>(
                         [weak](std::string_view keyOrPrefix) -> Result<runtime::RecordList> {
                           auto m = weak.lock();
                           if (!m) return runtime::RecordList{};
                           return m->Get(keyOrPrefix);
                         }));
  if (!push) return errors::Unexpected(push.error());
  // handleModuleUpdate calls this function without testing it, so it has to be in place before the
  // manager is handed out.
  mgr->pushUpdate_ = std::move(*push);
  return mgr;
}

// Adds the group to the map as the last step, so that a failure on the way, such as an option that
// config refuses, leaves the ID free for another try.
Error Manager::Register(const std::string& id, const std::string& name,
                        const std::string& description, Module* module,
                        const std::string& configKeySpace, std::shared_ptr<config::Option> option) {
  // Checked before the lock too, so that nothing waits for the write lock
  // once evaluations hold the read lock.
  if (immutable_.load()) return ErrManagerStarted();
  if (module == nullptr) return errors::New("subsystem has no module");
  std::unique_lock l(l_);
  // Checked again under the lock, because Start may have closed registration while this call
  // waited for it.
  if (immutable_.load()) return ErrManagerStarted();
  if (subsys_.contains(id)) return ErrDuplicateSubsystem();

  auto s = std::make_shared<Subsystem>();
  s->ID = id;
  s->Name = name;
  s->Description = description;
  s->ConfigKeySpace = configKeySpace;
  s->module = module;
  s->toggleOption = option;
  s->CreateMeta();

  if (option) {
    s->ToggleOptionKey = option->Key;
    s->ExpertiseLevel = option->ExpertiseLevel;
    s->ReleaseLevel = option->ReleaseLevel;
    if (Error err = config::Register(option)) {
      return errors::Wrap(err, "failed to register subsystem option");
    }
    // Evaluations may overlap on module threads; use the thread-safe getter.
    s->toggleValue = config::Concurrent.GetAsBool(option->Key, false);
  } else {
    // A constant toggle lets handleConfigChanges treat groups with and without an option alike.
    s->toggleValue = [] { return true; };
  }
  subsys_.emplace(id, std::move(s));
  return {};
}

// Registration is closed before the lock is taken, so a Register that gets the lock later sees the
// flag and gives up. The module lists are rebuilt from scratch, which lets PrintGraph call this as
// well.
Error Manager::Start() {
  immutable_.store(true);
  std::shared_lock l(l_);
  // Holds the names of modules that already belong to a group. Main modules go in first, so none
  // of them is listed under another group that depends on it.
  std::set<std::string, std::less<>> taken;
  std::map<std::string, SubsystemPtr, std::less<>> bySpace;
  for (const auto& [id, s] : subsys_) {
    taken.insert(s->module->Name());
    // When two groups name the same key space, emplace keeps the first, which is the one with the
    // lower ID.
    if (!s->ConfigKeySpace.empty()) bySpace.emplace(s->ConfigKeySpace, s);
  }

  for (const auto& [id, s] : subsys_) {
    std::lock_guard g(*s);
    s->Modules.clear();
    s->Modules.push_back(statusFromModule(s->module));
    // Walks the dependencies depth first and lists a module ahead of what it needs in turn. A
    // module shared by several groups goes to the first group in ID order: if "alpha" and "xray"
    // both need c, only "alpha" lists it. The insert into taken also ends the walk at modules seen
    // before.
    std::function<void(Module*)> addDeps = [&](Module* m) {
      for (Module* dep : m->Dependencies()) {
        if (!taken.insert(dep->Name()).second) continue;
        s->Modules.push_back(statusFromModule(dep));
        addDeps(dep);
      }
    };
    addDeps(s->module);
    makeSummaryLocked(*s);
  }

  (void)config::ForEachOption([&](const std::shared_ptr<config::Option>& opt) -> Error {
    // The option's key must equal the group's key space in full; a shared prefix is not enough.
    auto it = bySpace.find(opt->Key);
    if (it == bySpace.end()) return {};
    opt->AddAnnotation(config::SubsystemAnnotation, structs::Value(it->second->ID));
    return {};
  });
  return {};
}

// Returns the shared records themselves, not copies, so a caller has to lock a record before it
// reads the fields. As long as the database has no name the keys are empty and match only an empty
// prefix.
Result<runtime::RecordList> Manager::Get(std::string_view keyOrPrefix) {
  std::string dbName = runtime_->DatabaseName();
  std::shared_lock l(l_);
  runtime::RecordList out;
  for (const auto& [id, s] : subsys_) {  // ordered by ID
    std::lock_guard g(*s);
    ensureKeyLocked(*s, dbName);
    if (std::string_view(s->DatabaseKey()).starts_with(keyOrPrefix)) out.push_back(s);
  }
  return out;
}

// Finds the group first and updates it after the manager's lock is released; the shared pointer
// keeps the group alive in between. Start puts a module into at most one group, so the search can
// end at the first match.
void Manager::handleModuleUpdate(Module* m) {
  if (!immutable_.load() || fw_->IsShuttingDown() || m == nullptr) return;
  SubsystemPtr found;
  {
    std::shared_lock l(l_);
    for (const auto& [id, s] : subsys_) {
      std::lock_guard g(*s);
      for (const auto& ms : s->Modules) {
        if (ms.Name == m->Name()) {
          found = s;
          break;
        }
      }
      if (found) break;
    }
  }
  if (!found) return;

  std::string dbName = runtime_->DatabaseName();
  std::lock_guard g(*found);
  bool changed = false;
  for (auto& ms : found->Modules) {
    // The comparison stands on the left of || so that it runs, and copies the new state, even when
    // changed is already true.
    if (ms.Name == m->Name()) changed = compareAndUpdateStatus(ms, m) || changed;
  }
  if (!changed) return;
  makeSummaryLocked(*found);
  // A change pushed without a key would reach no subscriber.
  ensureKeyLocked(*found, dbName);
  // Subscribers test the record while it is locked.
  pushUpdate_({found});
}

// The first caller waits out the debounce time and then evaluates for all who came meanwhile;
// those return at once without an error, whatever the evaluation later yields.
Error Manager::handleConfigChanges(const concurrency::Context&) {
  if (!immutable_.load() || fw_->IsShuttingDown()) return {};
  if (debounceUpdate_.exchange(true)) return {};
  if (debounceSleep_) {
    debounceSleep_();
  } else {
    std::this_thread::sleep_for(kDebounce);
  }
  // Cleared before the toggles are read. A change that arrives during the reading then starts an
  // evaluation of its own; cleared afterwards, the flag would swallow that change.
  debounceUpdate_.store(false);

  std::shared_lock l(l_);
  bool changed = false;
  for (const auto& [id, s] : subsys_) {
    bool want = s->toggleValue ? s->toggleValue() : true;
    // SetEnabled tells whether the switch moved. If none did, module management is not run at all.
    if (s->module->SetEnabled(want)) changed = true;
  }
  if (!changed) return {};
  return fw_->ManageModules();
}

Error Manager::CheckConfig(const concurrency::Context& ctx) { return handleConfigChanges(ctx); }

void Manager::PrintGraph(std::FILE* out) {
  {
    // Held for this block only: Start locks l_ itself, and a thread must not lock a
    // std::shared_mutex it already holds.
    std::shared_lock l(l_);
    fmt::print(out, "subsystems dependency graph:\n");
    if (Module* own = module_.load()) own->Disable();
    // All main modules are enabled before the first tree is printed, since printModuleGraph
    // decides by that where to stop.
    for (const auto& [id, s] : subsys_) s->module->Enable();
    for (const auto& [id, s] : subsys_) printModuleGraph(out, "", s->module, true);
    fmt::print(out, "\nsubsystem module groups:\n");
  }

  // Fills the module lists, as the start of the module "subsystems" does.
  (void)Start();
  if (Module* own = module_.load()) {
    own->StartWorker("initial subsystem configuration",
                     [weak = weak_from_this()](const concurrency::Context& ctx) -> Error {
                       auto mgr = weak.lock();
                       return mgr ? mgr->CheckConfig(ctx) : Error();
                     });
  }

  std::shared_lock l(l_);
  for (const auto& [id, s] : subsys_) {
    std::lock_guard g(*s);
    fmt::print(out, "├── {}\n", s->Name);
    // Entry 0 is the main module, for which the group's name was just printed.
    for (size_t i = 1; i < s->Modules.size(); ++i) {
      fmt::print(out, "│   ├── {}\n", s->Modules[i].Name);
    }
  }
  std::fflush(out);
}

namespace {

struct State {
  std::mutex mu;
  ManagerPtr manager;  // guarded by mu
  bool* printGraphFlag = nullptr;
};

// Allocated once and not destroyed, so module callbacks that run late in the process still find a
// valid mutex.
State& S() {
  static State* s = new State();
  return *s;
}

}  // namespace

Manager* DefaultManager() {
  std::lock_guard l(S().mu);
  return S().manager.get();
}

Error Register(const std::string& id, const std::string& name, const std::string& description,
               Module* module, const std::string& configKeySpace,
               std::shared_ptr<config::Option> option) {
  Manager* m = DefaultManager();
  if (m == nullptr) return errors::New("subsystems: not initialised");
  return m->Register(id, name, description, module, configKeySpace, std::move(option));
}

// Ties the manager to the life of a module: prepare hooks config changes or prints the graph,
// start closes registration and evaluates the toggles on a worker. The callbacks need the module's
// pointer, which exists only after fw.Register returns, so they read it from holder, filled below.
// They hold the manager weakly and do nothing once it is gone.
Module* detail::registerModule(Framework& fw, const ManagerPtr& mgr, const bool* printGraph) {
  std::weak_ptr<Manager> weak = mgr;
  auto holder = std::make_shared<Module*>(nullptr);
  Module* m = fw.Register(
      std::string(kModuleName),
      [weak, printGraph, holder]() -> Error {
        auto mgr = weak.lock();
        if (!mgr) return {};
        // Read through the pointer here and not at registration, because the flag gets its value
        // when the command line is parsed.
        if (printGraph != nullptr && *printGraph) {
          mgr->PrintGraph(stdout);
          return ErrCleanExit();
        }
        Module* self = *holder;
        std::weak_ptr<Manager> w = mgr;
        // The hook reports a failed evaluation through the module's failure status and returns no
        // error to the event. The next evaluation that succeeds clears it under the same
        // identifier.
        Error err = self->RegisterEventHook(
            "config", "config change", "control subsystems",
            [w, self](const Context& ctx, const std::any&) -> Error {
              auto mgr = w.lock();
              if (!mgr) return {};
              if (Error err = mgr->handleConfigChanges(ctx)) {
                self->Error(std::string(kFailureID), "A Module failed to start",
                            fmt::format("The subsystem framework failed to start or stop one or "
                                        "more modules.\nError: {}\nCheck logs for more "
                                        "information or try to restart.",
                                        err.Message()));
              } else {
                self->Resolve(std::string(kFailureID));
              }
              return {};
            });
        if (err) return errors::Wrap(err, "register event hook");
        return {};
      },
      [weak, holder]() -> Error {
        auto mgr = weak.lock();
        if (!mgr) return {};
        if (Error err = mgr->Start()) return err;
        (*holder)->StartWorker("initial subsystem configuration",
                               [weak](const Context& ctx) -> Error {
                                 auto mgr = weak.lock();
                                 return mgr ? mgr->CheckConfig(ctx) : Error();
                               });
        return {};
      },
      nullptr, {"config", "database", "runtime", "base"});
  *holder = m;
  if (m) mgr->setModule(m);
  return m;
}

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::InitComponent();
    modules::InitComponent();
    config::InitComponent();
    runtime::InitComponent();

    Framework& fw = Default();
    // The manager is looked up on each call because it is created further down; until then module
    // changes are dropped.
    fw.EnableModuleManagement([](Module* m) {
      if (Manager* mgr = DefaultManager()) mgr->handleModuleUpdate(m);
    });

    auto mgr = Manager::New(runtime::DefaultRegistryPtr(), fw);
    if (!mgr) {
      std::fprintf(stderr, "Failed to create default registry: %s\n",
                   mgr.error().Message().c_str());
      std::abort();
    }
    {
      std::lock_guard l(S().mu);
      S().manager = *mgr;
    }
    S().printGraphFlag = flags::CommandLine().Bool("print-subsystem-graph", false,
                                                   "print the subsystem module dependency graph");
    if (Module* m = detail::registerModule(fw, *mgr, S().printGraphFlag)) m->Enable();
  });
}

}  // namespace foundation::modules::subsystems
