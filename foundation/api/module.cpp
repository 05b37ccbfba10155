// The module "api", its options, flags and built-in endpoints.
#include "foundation/api/module.hpp"

#include <gperftools/profiler.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "foundation/api/api.hpp"
#include "foundation/api/auth.hpp"
#include "foundation/api/bridge.hpp"
#include "foundation/api/config_settings.hpp"
#include "foundation/api/internal.hpp"
#include "foundation/api/server.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/option.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/json/writer.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/tasks.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/utils/debug/debug.hpp"

namespace foundation::api {

namespace {

using config::Value;

// Process-wide state of the module. The flag pointers are set once by initFlags and are read
// without the mutex, so initFlags has to finish before other threads use them. Until then they are
// null, which prep and getDefaultListenAddress check for.
struct ModuleState {
  std::mutex mu;
  std::string defaultListenAddress;  // guarded by mu
  std::string* apiAddressFlag = nullptr;
  bool* exportEndpointsFlag = nullptr;
  modules::Module* module = nullptr;  // guarded by mu
};

// Allocated on the heap and never destroyed, so the mutex stays usable for threads that still run
// while the process exits.
ModuleState& S() {
  static auto* s = new ModuleState();
  return *s;
}

modules::Module* apiModule() {
  std::lock_guard l(S().mu);
  return S().module;
}

// Registers both options, then installs the getters built on them. The default listen address is
// read here and becomes the option's default, so the flag or SetDefaultAPIListenAddress must have
// supplied it before prep runs.
Error registerOptions() {
  auto listen = std::make_shared<config::Option>(config::Option{
      .Name = "API Listen Address",
      .Key = std::string(CfgListenAddress),
      .Description = "Defines the IP address and port on which the internal API listens.",
      .Sensitive = false,
      .OptType = config::OptTypeString,
      .ExpertiseLevel = config::ExpertiseLevelDeveloper,
      .ReleaseLevel = config::ReleaseLevelStable,
      .RequiresRestart = true,
      .DefaultValue = Value(detail::getDefaultListenAddress()),
      .ValidationRegex = std::string(listenAddressValidationRegex),
      .Annotations =
          config::Annotations{
              {std::string(config::DisplayOrderAnnotation), Value(513)},
              {std::string(config::CategoryAnnotation), Value("Development")},
          },
  });
  if (Error err = config::Register(listen)) return err;

  auto keys = std::make_shared<config::Option>(config::Option{
      .Name = "API Keys",
      .Key = std::string(CfgAPIKeys),
      .Description =
          "Define API keys for priviledged access to the API. Every entry is a separate API key "
          "with respective permissions. Format is `<key>?read=<perm>&write=<perm>`. Permissions "
          "are `anyone`, `user` and `admin`, and may be omitted.",
      .Sensitive = true,
      .OptType = config::OptTypeStringArray,
      .ExpertiseLevel = config::ExpertiseLevelDeveloper,
      .ReleaseLevel = config::ReleaseLevelStable,
      .RequiresRestart = false,
      .DefaultValue = Value(std::vector<std::string>{}),
      .Annotations =
          config::Annotations{
              {std::string(config::DisplayOrderAnnotation), Value(514)},
              {std::string(config::CategoryAnnotation), Value("Development")},
          },
  });
  if (Error err = config::Register(keys)) return err;
  // The getters of the listen address, the keys and developer mode.
  SetSettings(ConfigSettings(detail::getDefaultListenAddress()));
  return {};
}

// The option list without current values.
Result<std::string> exportOptionsJSON() {
  json::Writer w;
  w.BeginArray();
  for (const auto& opt : config::ExportOptions()) {
    // Locks one option at a time while its fields are read. An error return releases the lock and
    // drops the partly written text together with the writer.
    std::lock_guard l(opt->mu_.mu);
    w.BeginObject();
    w.Key("Name").String(opt->Name);
    w.Key("Key").String(opt->Key);
    w.Key("Description").String(opt->Description);
    w.Key("Help").String(opt->Help);
    w.Key("Sensitive").Bool(opt->Sensitive);
    w.Key("OptType").Uint64(opt->OptType);
    w.Key("ExpertiseLevel").Uint64(opt->ExpertiseLevel);
    w.Key("ReleaseLevel").Uint64(opt->ReleaseLevel);
    w.Key("RequiresRestart").Bool(opt->RequiresRestart);
    w.Key("DefaultValue");
    if (Error err = structs::WriteValueJSON(w, opt->DefaultValue)) return errors::Unexpected(err);
    w.Key("ValidationRegex").String(opt->ValidationRegex);
    // PossibleValues is left out when unset or empty, whereas Annotations below is written in
    // either case, as null when unset.
    if (opt->PossibleValues && !opt->PossibleValues->empty()) {
      w.Key("PossibleValues").BeginArray();
      for (const auto& pv : *opt->PossibleValues) {
        w.BeginObject();
        w.Key("Name").String(pv.Name);
        w.Key("Description").String(pv.Description);
        w.Key("Value");
        if (Error err = structs::WriteValueJSON(w, pv.Value)) return errors::Unexpected(err);
        w.EndObject();
      }
      w.EndArray();
    }
    w.Key("Annotations");
    if (opt->Annotations) {
      Error err = structs::WriteValueJSON(
          w, Value(structs::ValueMap(opt->Annotations->begin(), opt->Annotations->end())));
      if (err) return errors::Unexpected(err);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Finish();
}

// Profiles. The process has no runtime of its own that keeps heap samples, so
// the heap and allocation endpoints answer the allocator's statistics (glibc
// malloc_info, XML); the CPU profile is gperftools' sampling profile, which
// pprof reads.
Result<std::string> allocatorStatistics() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = ::open_memstream(&buf, &len);
  if (f == nullptr)
    return errors::Unexpected(errors::Errorf("open_memstream: {}", std::strerror(errno)));
  int rc = ::malloc_info(0, f);
  // Closing the stream flushes it and settles buf and len, so neither may be read earlier. The
  // buffer then belongs to this function; rc is checked only after the free, so a failure does not
  // leak it.
  std::fclose(f);
  std::string out(buf != nullptr ? buf : "", len);
  std::free(buf);
  if (rc != 0) return errors::Unexpected(errors::New("malloc_info failed"));
  return out;
}

std::mutex& cpuProfileMu() {
  static auto* m = new std::mutex();
  return *m;
}

// Samples for the requested duration and returns the bytes of the profile file. The caller is
// blocked for that long, 10 seconds by default or 90 for "1m30s", unless the request's context
// ends first.
Result<std::string> cpuProfile(Request& ar) {
  std::chrono::nanoseconds duration = std::chrono::seconds(10);
  std::string text = ar.HTTP->QueryValue("duration");
  if (!text.empty()) {
    auto d = flags::ParseDuration(text);
    if (!d) return errors::Unexpected(errors::Wrap(d.error(), "failed to parse duration"));
    duration = *d;
  }
  // The profiler is shared by the whole process, so a second request is refused at once instead of
  // waiting. The lock is held until return and thus also covers reading the file.
  std::unique_lock lock(cpuProfileMu(), std::try_to_lock);
  if (!lock.owns_lock()) {
    return errors::Unexpected(
        errors::Wrap(errors::New("cpu profiling already in use"), "failed to start cpu profile"));
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/api-cpu-XXXXXX";
  // mkstemp replaces the six X characters in path with a unique suffix and creates the file. The
  // descriptor is not needed further, because ProfilerStart opens the file by its name.
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    return errors::Unexpected(
        errors::Wrap(errors::Errorf("create profile file: {}", std::strerror(errno)),
                     "failed to start cpu profile"));
  }
  ::close(fd);
  // Removes the file on every return below. Being declared after the lock, it is destroyed before
  // it, so the file is gone by the time another profile can start.
  struct Unlink {
    std::string p;
    ~Unlink() { ::unlink(p.c_str()); }
  } unlink{path};
  if (ProfilerStart(path.c_str()) == 0) {
    return errors::Unexpected(
        errors::Wrap(errors::New("cpu profiling already in use"), "failed to start cpu profile"));
  }
  // Waits for the duration or the end of the request's context, whichever comes first. Index 0 is
  // the only case in the list, the context, so it means the request ended early and its samples
  // are discarded.
  auto sel = concurrency::SelectFor(duration, {concurrency::DoneCase(ar.HTTP->Ctx)});
  // Stopping comes before the check for an early end, which would otherwise leave the profiler
  // running, and before the read, since the remaining samples reach the file only now.
  ProfilerStop();
  if (sel.index == 0) return errors::Unexpected(ar.HTTP->Ctx.Err());
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return data;
}

// Collects the built-in endpoints, then registers them in that order. Each sets one handler
// function: ActionFunc for a short message, DataFunc for a body or StructFunc for a structured
// value. Call it through registerBuiltinEndpoints, which limits it to one run per process.
Error declareEndpoints() {
  std::vector<Endpoint> eps;
  {
    Endpoint e;
    e.Path = "ping";
    e.Read = PermitAnyone;
    e.Name = "Ping";
    e.Description = "Pong.";
    e.ActionFunc = [](Request&) -> Result<std::string> { return "Pong."; };
    eps.push_back(std::move(e));
  }
  {
    Endpoint e;
    e.Path = "debug/stack";
    e.Read = PermitAnyone;
    e.Name = "Get Thread Stacks";
    e.Description = "Returns the current stacks of all threads.";
    e.DataFunc = [](Request&) -> Result<std::string> { return utils::debug::ThreadProfile(); };
    eps.push_back(std::move(e));
  }
  {
    Endpoint e;
    e.Path = "debug/stack/print";
    e.Read = PermitAnyone;
    e.Name = "Print Thread Stacks";
    e.Description = "Prints the current stacks of all threads to stdout.";
    e.ActionFunc = [](Request&) -> Result<std::string> {
      auto profile = utils::debug::ThreadProfile();
      if (!profile) return errors::Unexpected(profile.error());
      std::string text = "===== PRINTING STACK =====\n" + *profile + "===== END OF STACK =====\n";
      if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() ||
          std::fflush(stderr) != 0) {
        return errors::Unexpected(
            errors::Errorf("write to standard error: {}", std::strerror(errno)));
      }
      return "stack printed to stdout";
    };
    eps.push_back(std::move(e));
  }
  {
    Endpoint e;
    e.Path = "debug/cpu";
    e.Read = PermitAnyone;
    e.Name = "Get CPU Profile";
    e.Parameters = {{"GET", "duration", "10s",
                     "Specify the duration of the CPU profile, as a duration such as 10s or "
                     "1m30s. The default is 10s."}};
    e.DataFunc = cpuProfile;
    eps.push_back(std::move(e));
  }
  // Both endpoints answer the same allocator statistics; only the path, the name and the error
  // prefix differ. The lambda copies the pointer failed, which refers to a string literal and so
  // outlives the loop.
  for (auto [path, name, failed] : {
           std::tuple{"debug/heap", "Get Heap Profile", "failed to write heap profile"},
           std::tuple{"debug/allocs", "Get Allocs Profile", "failed to write allocs profile"}}) {
    Endpoint e;
    e.Path = path;
    e.Read = PermitAnyone;
    e.Name = name;
    e.DataFunc = [failed](Request&) -> Result<std::string> {
      auto s = allocatorStatistics();
      if (!s) return errors::Unexpected(errors::Wrap(s.error(), failed));
      return s;
    };
    eps.push_back(std::move(e));
  }
  {
    Endpoint e;
    e.Path = "debug/info";
    e.Read = PermitAnyone;
    e.Name = "Get Debug Information";
    e.Description =
        "Returns debugging information, including the version and platform info, errors, logs "
        "and the current thread stacks.";
    e.Parameters = {{"GET", "style", "github",
                     "Specify the formatting style. The default is simple markdown formatting."}};
    e.DataFunc = [](Request& ar) -> Result<std::string> {
      utils::debug::Info di(ar.HTTP->QueryValue("style"));
      di.AddVersionInfo();
      di.AddPlatformInfo(ar.HTTP->Ctx);
      di.AddLastReportedModuleError();
      di.AddLastUnexpectedLogs();
      di.AddGoroutineStack();
      return di.Buffer;
    };
    eps.push_back(std::move(e));
  }
  {
    Endpoint e;
    e.Path = "config/options";
    e.Read = PermitAnyone;
    e.Name = "Export Configuration Options";
    e.Description =
        "Returns a list of all registered configuration options and their metadata. This does "
        "not include the current active or default settings.";
    e.StructFunc = [](Request&) -> Result<StructValue> {
      auto text = exportOptionsJSON();
      if (!text) return errors::Unexpected(text.error());
      return StructValue::JSON(std::move(*text));
    };
    eps.push_back(std::move(e));
  }
  {
    Endpoint e;
    e.Path = "modules/{moduleName:.+}/trigger/{eventName:.+}";
    // This endpoint cannot be read, and writing needs PermitSelf; the others declared here set
    // only a read permission, PermitAnyone.
    e.Read = NotSupported;
    e.Write = PermitSelf;
    e.Name = "Trigger Event";
    e.Description = "Triggers an event of an internal module.";
    e.ActionFunc = [](Request& ar) -> Result<std::string> {
      auto mod = ar.URLVars.find("moduleName");
      auto ev = ar.URLVars.find("eventName");
      if (mod == ar.URLVars.end() || ev == ar.URLVars.end() || mod->second.empty() ||
          ev->second.empty()) {
        return errors::Unexpected(errors::New("invalid parameters"));
      }
      // Looked up on each request rather than captured, because the endpoint is declared once per
      // process while registerModule may store another module later. It is null as long as
      // registerModule has not run.
      modules::Module* m = apiModule();
      if (m == nullptr) {
        return errors::Unexpected(
            errors::Wrap(errors::New("api module is not registered"), "failed to inject event"));
      }
      if (Error err = m->InjectEvent("api event injection", mod->second, ev->second, std::any{})) {
        return errors::Unexpected(errors::Wrap(err, "failed to inject event"));
      }
      return "event successfully injected";
    };
    eps.push_back(std::move(e));
  }
  {
    Endpoint e;
    e.Path = "endpoints";
    e.Read = PermitAnyone;
    e.MimeType = "application/json";
    e.Name = "Export API Endpoints";
    e.Description = "Returns a list of all registered endpoints and their metadata.";
    // The list is built on each request, so endpoints registered after this one appear as well.
    e.DataFunc = [](Request&) -> Result<std::string> { return ExportEndpointsJSON(""); };
    eps.push_back(std::move(e));
  }
  // Stops at the first failure. Endpoints registered before it stay registered, and the
  // authentication endpoints are then not reached.
  for (auto& e : eps) {
    if (Error err = RegisterEndpoint(std::move(e))) return err;
  }
  return RegisterAuthEndpoints();
}

// With the export flag set, the framework is given exportEndpointsCmd as its command-line
// operation. The preparation still continues, so the built-in endpoints are registered in that
// mode too.
Error prep() {
  auto& s = S();
  if (s.exportEndpointsFlag != nullptr && *s.exportEndpointsFlag) {
    if (modules::Module* m = apiModule())
      m->GetFramework().SetCmdLineOperation(detail::exportEndpointsCmd);
  }
  // Checked before registerOptions, which would otherwise register an option with an empty
  // default.
  if (detail::getDefaultListenAddress().empty()) {
    return errors::New("no default listen address for api available");
  }
  if (Error err = registerOptions()) return err;
  return detail::registerBuiltinEndpoints();
}

Error start() {
  modules::Module* m = apiModule();
  // Both calls come before the spawn, so ServeAPI finds the module set and the API marked as
  // started.
  SetModule(m);
  MarkAPIStarted();
  if (Error err = concurrency::TrySpawn([] { ServeAPI(); })) {
    return errors::Wrap(err, "cannot start api server");
  }
  // Loads the keys once now, since the hook below runs only on later configuration changes.
  UpdateAPIKeys();
  // Without a module the server still runs, but there is no hook to refresh the keys and no task
  // to clean sessions.
  if (m != nullptr) {
    if (Error err = m->RegisterEventHook("config", "config change", "update API keys",
                                         [](const modules::Context&, const std::any&) -> Error {
                                           UpdateAPIKeys();
                                           return {};
                                         })) {
      return err;
    }
    // Decided once at start: an authenticator installed later gets no cleaning task. Otherwise
    // sessions are cleaned every five minutes.
    if (AuthenticatorInstalled()) {
      modules::NewTask(m, "clean api sessions",
                       [](const modules::Context&, modules::Task&) -> Error {
                         CleanSessions();
                         return {};
                       })
          ->Repeat(std::chrono::minutes(5));
    }
  }
  return registerEndpointBridgeDB();
}

Error stop() { return ShutdownAPIServer(); }

}  // namespace

// Has to be called before prep, which copies the address into the option's default and fails when
// there is none. A value given by the api-address flag takes precedence.
void SetDefaultAPIListenAddress(std::string address) {
  std::lock_guard l(S().mu);
  S().defaultListenAddress = std::move(address);
}

namespace detail {

// A flag that is set and not empty wins over the address from SetDefaultAPIListenAddress; an empty
// result means that neither was given. The mutex covers only the second, as the flag is read
// through its pointer.
std::string getDefaultListenAddress() {
  auto& s = S();
  if (s.apiAddressFlag != nullptr && !s.apiAddressFlag->empty()) return *s.apiAddressFlag;
  std::lock_guard l(s.mu);
  return s.defaultListenAddress;
}

// Defines the flags once per process, however many callers there are, and keeps the pointers
// through which their values are read later. It has to run before the command line is parsed for
// the flags to be recognised.
void initFlags() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& s = S();
    s.apiAddressFlag = flags::CommandLine().String(
        "api-address", "", "set api listen address; configuration is stronger");
    s.exportEndpointsFlag = flags::CommandLine().Bool("export-api-endpoints", false,
                                                      "export api endpoint registry and exit");
  });
}

// Writes through the same pointers that prep and getDefaultListenAddress read, so no command line
// has to be parsed. Nothing is locked, so call it before other threads read the flags.
void setFlagsForTesting(std::string apiAddress, bool exportEndpoints) {
  initFlags();
  *S().apiAddressFlag = std::move(apiAddress);
  *S().exportEndpointsFlag = exportEndpoints;
}

// The module depends on "config", whose options and change event it uses, and on "database", which
// the bridge set up in start serves. A second call replaces the stored module, and apiModule then
// returns the newer one.
modules::Module* registerModule(modules::Framework& fw) {
  initFlags();
  modules::Module* m = fw.Register("api", prep, start, stop, {"database", "config"});
  // Taken only after Register has returned, so a call to apiModule during registration could not
  // deadlock on this mutex.
  std::lock_guard l(S().mu);
  S().module = m;
  return m;
}

Error exportEndpointsCmd() {
  auto text = ExportEndpointsJSON("  ");
  if (!text) return text.error();
  // fwrite may leave text in the stdio buffer, so the flush is needed to notice a failed write
  // before success is reported.
  if (std::fwrite(text->data(), 1, text->size(), stdout) != text->size() ||
      std::fflush(stdout) != 0) {
    return errors::Errorf("write to standard output: {}", std::strerror(errno));
  }
  return {};
}

// The outcome of the first call is kept, an error included: later calls return the same result and
// do not try again. This lets prep run more than once without registering the endpoints twice.
Error registerBuiltinEndpoints() {
  static std::once_flag once;
  static Error* result = new Error();
  std::call_once(once, [] { *result = declareEndpoints(); });
  return *result;
}

}  // namespace detail

void internal::initModule() {
  static std::once_flag once;
  // The modules and config components are set up first, since the module is then registered with
  // modules::Default() and depends on config. Later calls do nothing.
  std::call_once(once, [] {
    modules::InitComponent();
    config::InitComponent();
    registerDatabaseAPI();
    detail::registerModule(modules::Default());
  });
}

}  // namespace foundation::api
