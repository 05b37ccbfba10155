/*
 * Sets up the configuration system as a framework module. InitComponent creates the flags,
 * registers the level options and hands prep and start to the framework; prep settles the data
 * root and registers the log level and development mode options, and start loads config.json from
 * below that root. The stages share one ModuleState, and start relies on the root that prep
 * stored. Afterwards the event "config change" makes setLogLevel copy the option's value into the
 * logger.
 */
#include "foundation/config/module.hpp"

#include <mutex>

#include "foundation/config/database.hpp"
#include "foundation/config/file.hpp"
#include "foundation/config/internal.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/database.hpp"
#include "foundation/dataroot/dataroot.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"

namespace foundation::config {

namespace {

struct ModuleState {
  std::mutex mu;
  utils::DirStructure* dataRoot = nullptr;  // guarded by mu
  bool* defaultDevMode = nullptr;           // flag "devmode"
  bool* exportConfig = nullptr;             // flag "export-config-options"
  std::string defaultLogLevel;              // guarded by mu
  StringOption logLevel;                    // guarded by mu
};

ModuleState& S() {
  static ModuleState* s = new ModuleState();
  return *s;
}

// Copies the getter under mu but calls it after giving up the lock, so mu is not held while the
// option is read. Until registerBasicOptions has stored a getter, the logger keeps its level.
Error setLogLevel() {
  StringOption getter;
  {
    std::lock_guard l(S().mu);
    getter = S().logLevel;
  }
  if (getter) log::SetLogLevel(log::ParseLevel(getter()));
  return {};
}

Error registerBasicOptions() {
  auto& s = S();
  // The logger's present level becomes the default: a logger at warning gives "warning", which has
  // to be among the values listed below.
  std::string defaultLogLevel(log::Name(log::GetLogLevel()));
  {
    std::lock_guard l(s.mu);
    s.defaultLogLevel = defaultLogLevel;
  }

  auto logOpt = std::make_shared<Option>(Option{
      .Name = "Log Level",
      .Key = std::string(CfgLogLevel),
      .Description = "Configure the logging level.",
      .OptType = OptTypeString,
      .ExpertiseLevel = ExpertiseLevelDeveloper,
      .ReleaseLevel = ReleaseLevelStable,
      .DefaultValue = Value(defaultLogLevel),
      .PossibleValues =
          std::vector<PossibleValue>{
              {"Critical",
               "The critical level only logs errors that lead to a partial, but "
               "imminent failure.",
               Value("critical")},
              {"Error",
               "The error level logs errors that potentially break functionality. "
               "Everything logged by the critical level is included here too.",
               Value("error")},
              {"Warning",
               "The warning level logs minor errors and worse. Everything logged by "
               "the error level is included here too.",
               Value("warning")},
              {"Info",
               "The info level logs the main events that are going on and are "
               "interesting to the user. Everything logged by the warning level is "
               "included here too.",
               Value("info")},
              {"Debug",
               "The debug level logs some additional debugging details. Everything "
               "logged by the info level is included here too.",
               Value("debug")},
              {"Trace",
               "The trace level logs loads of detailed information as well as "
               "operation and request traces. Everything logged by the debug level is "
               "included here too.",
               Value("trace")},
          },
      .Annotations =
          config::Annotations{
              {std::string(DisplayOrderAnnotation), Value::Int(513)},
              {std::string(DisplayHintAnnotation), Value(DisplayHintOneOf)},
              {std::string(CategoryAnnotation), Value("Development")},
          },
  });
  if (Error err = Register(logOpt)) return err;

  {
    auto getter = Concurrent.GetAsString(CfgLogLevel, defaultLogLevel);
    std::lock_guard l(s.mu);
    s.logLevel = std::move(getter);
  }

  auto* m = detail::R().module.load();
  if (!m) return errors::New("module config is not registered");
  // The hook ignores the event's data and reads the option afresh, so it need not know which
  // option changed.
  if (Error err = m->RegisterEventHook(
          m->Name(), "config change", "update log level",
          [](const modules::Context&, const std::any&) { return setLogLevel(); })) {
    return err;
  }

  // The flag only changes the default, so a value set in the configuration still takes its place.
  auto devOpt = std::make_shared<Option>(Option{
      .Name = "Development Mode",
      .Key = std::string(CfgDevModeKey),
      .Description = "In Development Mode, security restrictions are lifted/softened to enable "
                     "unrestricted access for debugging and testing purposes.",
      .OptType = OptTypeBool,
      .ExpertiseLevel = ExpertiseLevelDeveloper,
      .ReleaseLevel = ReleaseLevelStable,
      .DefaultValue = Value(s.defaultDevMode != nullptr && *s.defaultDevMode),
      .Annotations =
          config::Annotations{
              {std::string(DisplayOrderAnnotation), Value::Int(512)},
              {std::string(CategoryAnnotation), Value("Development")},
          },
  });
  return Register(devOpt);
}

Error prep() {
  auto& s = S();
  utils::DirStructure* root;
  {
    std::lock_guard l(s.mu);
    if (!s.dataRoot) s.dataRoot = dataroot::Root();
    root = s.dataRoot;
  }
  // Failing here lets start use the stored pointer without a check.
  if (!root) return errors::New("data root is not set");
  // The options are still registered below, so the export lists them too.
  if (s.exportConfig && *s.exportConfig) {
    if (auto* m = detail::R().module.load()) {
      m->GetFramework().SetCmdLineOperation(detail::exportConfigCmd);
    }
  }
  return registerBasicOptions();
}

Error start() {
  auto& s = S();
  std::string rootPath;
  {
    std::lock_guard l(s.mu);
    rootPath = s.dataRoot->Path();
  }
  setConfigFilePath(rootPath + "/config.json");
  // The logger's level may have changed since prep read it, so it is taken again as the run-time
  // default.
  if (Error err =
          setDefaultConfigOption(CfgLogLevel, Value(log::Name(log::GetLogLevel())), false)) {
    return err;
  }
  // The module "database" initialises the database system first; hosts
  // (and tests) that run without it still get their configuration.
  if (database::IsInitialized()) {
    if (Error err = registerAsDatabase(); err && !IsConfigFileMissing(err)) return err;
  } else {
    log::Warning("config: database system is not initialized, database config is not available");
  }
  // A missing file leaves the defaults in force. Damaged JSON fails the start, while a value that
  // fails validation is only listed among the load errors.
  if (Error err = loadConfig(false); err && !IsConfigFileMissing(err)) return err;
  return {};
}

}  // namespace

// Works only before prep, which stores the process-wide root when none is set. The pointer is
// kept, so the structure must outlive the module.
void SetDataRoot(utils::DirStructure* root) {
  std::lock_guard l(S().mu);
  if (!S().dataRoot) S().dataRoot = root;
}

// The dependency makes "database" start before this module. With several frameworks the latest
// successful registration receives the events; a null result leaves the earlier module in place.
modules::Module* detail::registerModule(modules::Framework& fw) {
  modules::Module* m = fw.Register("config", prep, start, nullptr, {"database"});
  if (m) {
    m->RegisterEvent("config change", true);
    R().module.store(m);
  }
  return m;
}

// Concurrent callers wait until the first has finished. The level options are registered here and
// not in prep, so they do not depend on a framework being started.
void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::InitComponent();
    modules::InitComponent();
    auto& s = S();
    s.defaultDevMode = flags::CommandLine().Bool(
        "devmode", false, "enable development mode; configuration is stronger");
    detail::initExpertiseLevelOption();
    detail::registerModule(modules::Default());
    s.exportConfig = flags::CommandLine().Bool("export-config-options", false,
                                               "export configuration registry and exit");
    detail::initReleaseLevelOption();
  });
}

}  // namespace foundation::config
