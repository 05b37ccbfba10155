/*
 * Ties the host's start to the module framework. InitComponent defines the flags, hands globalPrep
 * to the framework and registers the module whose start function launches the optional profiler,
 * registers the databases and loads persisted metrics. Both functions read their settings through
 * one process-wide State, whose flag pointers are filled by initFlags, so that must run before
 * anything dereferences them. Failures travel back as Error values, and the clean exit after
 * --version takes the same path.
 */
#include "firewall/core/base/base.hpp"

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "foundation/api/module.hpp"
#include "foundation/database/database.hpp"
#include "foundation/dataroot/dataroot.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/info/info.hpp"
#include "foundation/log/log.hpp"
#include "foundation/metrics/persist.hpp"
#include "foundation/modules/modules.hpp"

namespace firewall::core::base {

namespace errors = foundation::errors;
namespace flags = foundation::flags;
namespace modules = foundation::modules;
namespace database = foundation::database;

namespace {

// The flag pointers stay null until initFlags has run; start and cpuProfiler dereference them
// without calling it and rely on registerModule, or a test, having done so.
struct State {
  std::string* dataDir = nullptr;
  std::string* databaseDir = nullptr;
  bool* showVersion = nullptr;
  std::string* cpuProfile = nullptr;
  std::mutex mu;
  modules::Module* module = nullptr;  // guarded by mu
};

// Allocated once and never freed, so a worker still running while static destructors run finds it
// intact.
State& S() {
  static auto* s = new State();
  return *s;
}

Error start() {
  auto& s = S();
  modules::Module* m;
  {
    // The lock covers only the copy of the pointer, so StartWorker runs without it. The pointer is
    // null if start runs before registerModule has stored it, and then no profile is taken.
    std::lock_guard lock(s.mu);
    m = s.module;
  }
  if (!s.cpuProfile->empty() && m != nullptr) m->StartWorker("cpu profiler", detail::cpuProfiler);
  if (Error err = detail::registerDatabases(); err) return err;
  // Needs the database "core", so it follows registerDatabases. A failure is only logged and the
  // module still starts, whereas a failed registration above stops it.
  if (Error err = foundation::metrics::EnableMetricPersistence("core:metrics/storage"); err) {
    foundation::log::Warningf("core: failed to load persisted metrics from db: {}", err);
  }
  return {};
}

}  // namespace

std::string& DefaultDatabaseStorageType() {
  static auto* v = new std::string("bbolt");
  return *v;
}

std::string& DefaultAPIListenAddress() {
  static auto* v = new std::string("127.0.0.1:817");
  return *v;
}

namespace detail {

void initFlags() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& s = S();
    s.dataDir = flags::String("data", "", "set data directory");
    s.databaseDir = flags::String("db", "", "alias to --data (deprecated)");
    s.showVersion = flags::Bool("version", false, "show version and exit");
    s.cpuProfile = flags::String("cpuprofile", "", "write cpu profile to `file`");
  });
}

foundation::Result<std::string> dataDirFromFlags() {
  initFlags();
  auto& s = S();
  if (!s.dataDir->empty()) return *s.dataDir;
  if (!s.databaseDir->empty()) return *s.databaseDir;
  return errors::Unexpected(
      errors::New("please set the data directory using --data=/path/to/data/dir"));
}

Error globalPrep() {
  initFlags();
  if (Error err = foundation::info::CheckVersion(); err) {
    return errors::New("compile error: please compile using the provided build script");
  }
  // Comes before the data root is looked at, so --version works without --data. The returned error
  // is what ends the start.
  if (*S().showVersion) {
    std::string text = foundation::info::FullVersion() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return modules::ErrCleanExit();
  }
  if (foundation::dataroot::Root() == nullptr) {
    auto dir = dataDirFromFlags();
    if (!dir) return dir.error();
    if (Error err = foundation::dataroot::Initialize(*dir, 0755); err) return err;
  }
  foundation::api::SetDefaultAPIListenAddress(DefaultAPIListenAddress());
  return {};
}

Error registerDatabases() {
  struct Def {
    const char* name;
    const char* description;
  };
  // Stops at the first failure, so "core" stays registered when "cache" fails.
  for (auto d : {Def{"core", "Holds core data, such as settings and profiles"},
                 Def{"cache", "Cached data, such as Intelligence and DNS Records"}}) {
    auto db = std::make_shared<database::Database>();
    db->Name = d.name;
    db->Description = d.description;
    db->StorageType = DefaultDatabaseStorageType();
    if (auto r = database::Register(db); !r) return r.error();
  }
  return {};
}

Error cpuProfiler(const foundation::concurrency::Context& ctx) {
  const std::string path = *S().cpuProfile;
  // ProfilerStart reports failure only as 0, so opening the path first yields the errno text. It
  // also creates or empties the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return errors::Wrap(errors::New(fmt::format("open {}: {}", path, std::strerror(errno))),
                        "could not create CPU profile");
  }
  ::close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    return errors::Wrap(errors::New("profiler failed to start"), "could not start CPU profile");
  }
  ctx.Done().Wait();
  ProfilerStop();  // flushes and closes the file
  return {};
}

modules::Module* registerModule(modules::Framework& fw) {
  initFlags();
  modules::Module* m =
      fw.Register("base", nullptr, start, nullptr, {"database", "config", "rng", "metrics"});
  std::lock_guard lock(S().mu);
  S().module = m;
  return m;
}

}  // namespace detail

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::initFlags();
    modules::InitComponent();
    modules::SetGlobalPrepFn(detail::globalPrep);
    detail::registerModule(modules::Default());
  });
}

}  // namespace firewall::core::base
