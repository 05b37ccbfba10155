/*
 * Ties process attribution into the module framework. Preparing the module registers the option
 * and keeps a getter for it, which EnableProcessDetection later calls; starting it passes the
 * updates directory to the rules that pick a process's profile. The getter and the module pointer
 * share one mutex-guarded state that is never destroyed. InitComponent registers with the default
 * framework, once per process, after the two modules this one names as dependencies.
 */
#include <memory>
#include <mutex>
#include <string>

#include "firewall/process/process.hpp"
#include "firewall/profile/module.hpp"
#include "firewall/updates/internal.hpp"
#include "firewall/updates/updates.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/dirs.hpp"

namespace firewall::process {

namespace config = foundation::config;
namespace modules = foundation::modules;
namespace structs = foundation::structs;

namespace {

struct ModuleState {
  std::mutex mu;
  config::BoolOption enableProcessDetection;  // guarded by mu
  modules::Module* m = nullptr;               // guarded by mu
};

ModuleState& M() {
  static ModuleState* s = new ModuleState();  // lives for the process
  return *s;
}

Error prep() {
  auto opt = std::make_shared<config::Option>(config::Option{
      .Name = "Process Detection",
      .Key = std::string(CfgOptionEnableProcessDetectionKey),
      .Description = "This option enables the attribution of network traffic to processes. "
                     "Without it, app settings are effectively disabled.",
      .OptType = config::OptTypeBool,
      .ExpertiseLevel = config::ExpertiseLevelDeveloper,
      .ReleaseLevel = config::ReleaseLevelStable,
      .DefaultValue = structs::Value(true),
      .Annotations =
          config::Annotations{
              {std::string(config::DisplayOrderAnnotation), structs::Value::Int(528)},
              {std::string(config::CategoryAnnotation), structs::Value("Development")},
          },
  });
  // The option is registered before its getter is fetched. If that fails, the stored getter stays
  // empty and EnableProcessDetection goes on answering true.
  if (Error err = config::Register(opt)) return err;
  auto getter = config::Concurrent.GetAsBool(CfgOptionEnableProcessDetectionKey, true);
  std::lock_guard l(M().mu);
  M().enableProcessDetection = std::move(getter);
  return Error{};
}

Error start(modules::Module* m) {
  std::string path;
  auto* updates = m ? m->GetFramework().GetModule(updates::kModuleName) : nullptr;
  if (updates && updates->Status() == modules::StatusOnline) {
    if (auto* reg = updates::detail::registry(); reg && reg->StorageDir()) {
      path = reg->StorageDir()->Path();
    }
  }
  // The added slash ends the later prefix test at a directory boundary: "/data/updates/" does not
  // match "/data/updates-old/x". An unknown directory is passed on as an empty string, which turns
  // the rule off, whereas a bare "/" would match every absolute path.
  detail::setUpdatesPathForTesting(path.empty() ? std::string() : path + "/");
  return Error{};
}

}  // namespace

bool EnableProcessDetection() {
  config::BoolOption f;
  {
    // The getter is copied under the lock and called after its release, so option code does not
    // run with mu held.
    std::lock_guard l(M().mu);
    f = M().enableProcessDetection;
  }
  return f ? f() : true;
}

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    profile::InitComponent();
    updates::InitComponent();
    (void)detail::registerModule(modules::Default());
  });
}

namespace detail {

modules::Module* registerModule(modules::Framework& fw) {
  struct Holder {
    modules::Module* m = nullptr;
  };
  // The start function is handed to Register before the module pointer exists, so it captures a
  // holder that is filled in right afterwards.
  auto* holder = new Holder{};  // lives for the process
  modules::Module* m =
      fw.Register("processes", prep, [holder] { return start(holder->m); }, nullptr,
                  {"profiles", "updates"});
  holder->m = m;
  std::lock_guard l(M().mu);
  M().m = m;
  return m;
}

}  // namespace detail

}  // namespace firewall::process
