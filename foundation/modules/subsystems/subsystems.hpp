// Subsystem groups: user-facing units of a host, each one main module with
// everything it depends on, a name and description, and usually a bool
// toggle option that switches the group on and off.
//
// Module management is turned on when this component initialises, so only
// enabled modules (and what they need) run. The Manager switches a group's
// main module when its toggle changes and mirrors the state and failures of
// the group's modules into the runtime record
// "runtime:subsystems/<group ID>":
//
//   {"ID":"plugins","Name":"Plugins","Description":"...",
//    "Modules":[{"Name":"plugin","Enabled":true,"Status":5,"FailureStatus":0,
//                "FailureID":"","FailureMsg":""}, ...],
//    "FailureStatus":0,"ToggleOptionKey":"plugins/enablePlugins",
//    "ExpertiseLevel":0,"ReleaseLevel":0,"ConfigKeySpace":"config:plugins/"}
//
// Groups are registered before the module "subsystems" starts; from then on
// the groups and their module lists are fixed.
//
// Lock order: the manager's lock, then a group's lock, then the runtime
// registry's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/concurrency/context.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/runtime/runtime.hpp"
#include "foundation/structs/structs.hpp"

namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules

namespace foundation::modules::subsystems {

// "subsystem manager already started"
const Error& ErrManagerStarted();
// "subsystem is already registered"
const Error& ErrDuplicateSubsystem();

inline constexpr std::string_view kModuleName = "subsystems";
inline constexpr std::string_view kFailureID = "modulemgmt-failed";

// The mirrored state of one module of a group.
struct ModuleStatus {
  std::string Name;
  Module* module = nullptr;
  bool Enabled = false;  // enabled, or enabled as a dependency
  uint8_t Status = 0;
  uint8_t FailureStatus = 0;
  std::string FailureID;
  std::string FailureMsg;

  static auto Describe() {
    using structs::Field;
    return structs::Struct<ModuleStatus>(
        "subsystems.ModuleStatus", Field("Name", &ModuleStatus::Name),
        Field("Enabled", &ModuleStatus::Enabled), Field("Status", &ModuleStatus::Status),
        Field("FailureStatus", &ModuleStatus::FailureStatus),
        Field("FailureID", &ModuleStatus::FailureID),
        Field("FailureMsg", &ModuleStatus::FailureMsg));
  }
};

// A group and its record; the record's own lock guards its fields.
class Subsystem final : public database::record::Typed<Subsystem> {
 public:
  std::string ID;
  std::string Name;
  std::string Description;
  // The main module first, then every module it pulls in.
  std::vector<ModuleStatus> Modules;
  uint8_t FailureStatus = 0;  // highest of Modules
  std::string ToggleOptionKey;
  uint8_t ExpertiseLevel = 0;
  uint8_t ReleaseLevel = 0;
  std::string ConfigKeySpace;

  Module* module = nullptr;
  std::shared_ptr<config::Option> toggleOption;
  config::BoolOption toggleValue;

  // The record's lock, for std::lock_guard.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

  static auto Describe() {
    using structs::Field;
    return structs::Struct<Subsystem>(
        "subsystems.Subsystem", Field("ID", &Subsystem::ID), Field("Name", &Subsystem::Name),
        Field("Description", &Subsystem::Description), Field("Modules", &Subsystem::Modules),
        Field("FailureStatus", &Subsystem::FailureStatus),
        Field("ToggleOptionKey", &Subsystem::ToggleOptionKey),
        Field("ExpertiseLevel", &Subsystem::ExpertiseLevel),
        Field("ReleaseLevel", &Subsystem::ReleaseLevel),
        Field("ConfigKeySpace", &Subsystem::ConfigKeySpace));
  }
};

using SubsystemPtr = std::shared_ptr<Subsystem>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Makes an empty manager that switches modules of fw and registers the
  // read-only provider "subsystems/" with reg.
  static Result<std::shared_ptr<Manager>> New(runtime::RegistryPtr reg, Framework& fw);

  // Adds a group; option may be null (the group is then always on).
  Error Register(const std::string& id, const std::string& name, const std::string& description,
                 Module* module, const std::string& configKeySpace,
                 std::shared_ptr<config::Option> option);
  // Closes registration and fills the groups' module lists.
  Error Start();
  // The records of the groups whose key begins with keyOrPrefix, by ID.
  Result<runtime::RecordList> Get(std::string_view keyOrPrefix);
  // Evaluates the toggles (debounced) and runs module management when a
  // main module was switched.
  Error CheckConfig(const concurrency::Context& ctx);
  // Writes the module graph of all groups to out.
  void PrintGraph(std::FILE* out = stdout);

  // The module "subsystems" whose failure status reports toggle failures and
  // that is switched off while printing the graph; may stay unset.
  void setModule(Module* m) { module_.store(m); }
  // The wait that gathers toggle changes into one evaluation (100ms); tests
  // replace the sleep with a gate of their own.
  void setDebounce(std::function<void()> sleep) { debounceSleep_ = std::move(sleep); }

  // Mirrors a changed module into its group's record.
  void handleModuleUpdate(Module* m);
  Error handleConfigChanges(const concurrency::Context& ctx);

 private:
  Manager(runtime::RegistryPtr reg, Framework& fw) : runtime_(std::move(reg)), fw_(&fw) {}

  mutable std::shared_mutex l_;
  std::map<std::string, SubsystemPtr> subsys_;  // guarded by l_
  runtime::PushFunc pushUpdate_;
  std::atomic<bool> immutable_{false};
  std::atomic<bool> debounceUpdate_{false};
  runtime::RegistryPtr runtime_;
  Framework* const fw_;
  std::atomic<Module*> module_{nullptr};
  std::function<void()> debounceSleep_;
};

using ManagerPtr = std::shared_ptr<Manager>;

// The process-wide manager (null before InitComponent).
Manager* DefaultManager();
// Registers a group with DefaultManager().
Error Register(const std::string& id, const std::string& name, const std::string& description,
               Module* module, const std::string& configKeySpace,
               std::shared_ptr<config::Option> option);

// Turns module management on, registers and enables the module
// "subsystems", creates DefaultManager() and registers the flag
// "print-subsystem-graph"; idempotent.
void InitComponent();

namespace detail {
// Registers the module "subsystems" for mgr with fw (dependencies "config",
// "database", "runtime", "base"); printGraph is the flag's value.
Module* registerModule(Framework& fw, const ManagerPtr& mgr, const bool* printGraph);
}  // namespace detail

}  // namespace foundation::modules::subsystems
