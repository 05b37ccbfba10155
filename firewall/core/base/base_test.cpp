/*
 * Exercises the base module's helpers directly and through private module frameworks, from flag
 * values to restarts on bbolt files. The flags, the data root, the database registry and the
 * default strings belong to the process, not to a test, so a test that changes flags or defaults
 * puts them back before it ends. The restart tests share a pattern: a lambda clears the in-memory
 * state, starts a new framework on the same directory, reads what the last run left, adds to it
 * and shuts down, which saves the counters.
 */
#include "firewall/core/base/base.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/api/module.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/dataroot/dataroot.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/info/info.hpp"
#include "foundation/metrics/builtin.hpp"
#include "foundation/metrics/metrics.hpp"
#include "foundation/metrics/module.hpp"
#include "foundation/metrics/persist.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/tempdir_test.hpp"

namespace firewall::core::base {
namespace {

namespace flags = foundation::flags;
namespace modules = foundation::modules;
namespace database = foundation::database;
namespace info = foundation::info;

std::string tempDir() { return foundation::utils::testing::makeTempDir("basetest"); }

// Sets all three flags at once, so no value from an earlier case lingers. Set returns an Error,
// false on success; a failed ASSERT here leaves only this helper, not the calling test.
void setFlags(const std::string& data, const std::string& db, bool version) {
  detail::initFlags();
  ASSERT_FALSE(flags::CommandLine().Set("data", data));
  ASSERT_FALSE(flags::CommandLine().Set("db", db));
  ASSERT_FALSE(flags::CommandLine().Set("version", version ? "true" : "false"));
}

TEST(Base, DataDirFromFlags) {
  struct Case {
    std::string data, db, want;
  };
  // The third case sets both flags and expects "/a", since "data" wins. In the last one want holds
  // the error text, as the comparison below takes either the value or the message.
  for (const auto& c :
       {Case{"/a", "", "/a"}, Case{"", "/b", "/b"}, Case{"/a", "/b", "/a"},
        Case{"", "", "please set the data directory using --data=/path/to/data/dir"}}) {
    setFlags(c.data, c.db, false);
    auto r = detail::dataDirFromFlags();
    EXPECT_EQ(r ? *r : r.error().Message(), c.want) << c.data << "|" << c.db;
  }
  setFlags("", "", false);
}

// One process-wide data root: these steps run in order in one test.
TEST(Base, GlobalPrep) {
  // The build check is skipped for a test program's name such as "host.test", so this name turns
  // it on and the emptied build name makes it fail. Switching the name below lets the later steps
  // pass with the same emptied values.
  info::detail::SetProgramNameForTesting("host");
  auto saved = info::detail::GetBuildValues();
  info::detail::BuildValues unset = saved;
  unset.name = "";
  info::detail::SetBuildValuesForTesting(unset);
  EXPECT_EQ(detail::globalPrep().Message(),
            "compile error: please compile using the provided build script");
  info::detail::SetProgramNameForTesting("host.test");

  // --version ends cleanly even without --data.
  setFlags("", "", true);
  EXPECT_TRUE(foundation::errors::Is(detail::globalPrep(), modules::ErrCleanExit()));
  setFlags("", "", false);

  // Skipped if something earlier in the process already set the data root, as globalPrep would
  // then not ask for a directory.
  if (foundation::dataroot::Root() == nullptr) {
    EXPECT_EQ(detail::globalPrep().Message(),
              "please set the data directory using --data=/path/to/data/dir");
    std::string dir = tempDir() + "/data";
    setFlags("", dir, false);  // "db" alone
    EXPECT_FALSE(detail::globalPrep());
    ASSERT_NE(foundation::dataroot::Root(), nullptr);
    EXPECT_EQ(foundation::dataroot::Root()->Path(), dir);
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits: a directory's 040755 becomes 0755, the mode globalPrep
    // passes on.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  // A data root set up before stays; the flags are not consulted.
  std::string before = foundation::dataroot::Root()->Path();
  setFlags("/nonexistent/other", "", false);
  EXPECT_FALSE(detail::globalPrep());
  EXPECT_EQ(foundation::dataroot::Root()->Path(), before);
  // The API gets its default listen address, which a host may change first.
  EXPECT_EQ(foundation::api::detail::getDefaultListenAddress(), "127.0.0.1:817");
  // Writing through the reference changes only the string; the API sees it once globalPrep runs
  // again and passes it on.
  DefaultAPIListenAddress() = "127.0.0.1:9817";
  EXPECT_FALSE(detail::globalPrep());
  EXPECT_EQ(foundation::api::detail::getDefaultListenAddress(), "127.0.0.1:9817");
  DefaultAPIListenAddress() = "127.0.0.1:817";
  setFlags("", "", false);
  info::detail::SetBuildValuesForTesting(saved);
  info::detail::SetProgramNameForTesting("");
}

TEST(Base, StartRegistersDatabases) {
  database::ResetForTesting();
  std::string dir = tempDir();
  // Outlives the registry's use of it (reset at the end).
  auto tree = foundation::utils::NewDirStructure(dir, 0755);
  ASSERT_FALSE(database::Initialize(tree.get()));
  // Differs from both the usual default and the probes' "other", so the entries checked below must
  // come from registerDatabases reading this string during Start.
  DefaultDatabaseStorageType() = "injected";

  modules::Framework* fw = modules::Framework::New();
  fw->SetLogSink([](modules::LogLevel, const std::string&) {});
  for (const char* dep : {"database", "config", "rng", "metrics"}) {
    fw->Register(dep, nullptr, nullptr, nullptr);
  }
  ASSERT_NE(detail::registerModule(*fw), nullptr);
  ASSERT_FALSE(fw->Start());  // metrics persistence without a database only warns

  // Registering a known name again answers the registered entry.
  for (const char* name : {"core", "cache"}) {
    auto probe = std::make_shared<database::Database>();
    probe->Name = name;
    probe->StorageType = "other";
    auto r = database::Register(probe);
    ASSERT_TRUE(r);
    ASSERT_NE(*r, nullptr) << name;
    EXPECT_EQ((*r)->StorageType, "injected");
  }
  (void)fw->Shutdown();
  DefaultDatabaseStorageType() = "bbolt";
  database::ResetForTesting();
}

// Each run is a fresh host on the same data root: persistent counters come
// back from "core" after the metrics module saved them at stop.
TEST(Base, PersistedCountersSurviveARestart) {
  namespace metrics = foundation::metrics;
  database::storage::bbolt::InitComponent();
  metrics::detail::initFlags();
  const std::string dir = tempDir();
  metrics::Options persist;
  persist.Persist = true;
  auto tree = foundation::utils::NewDirStructure(dir, 0755);

  // Returns the counter's value before add is applied, that is, what the previous run saved.
  auto run = [&](uint64_t add) -> uint64_t {
    // Clears what this process remembers, so a value can only come back through the files under
    // dir. The database registry is initialized anew before the modules start, as base registers
    // its databases there.
    metrics::detail::ResetForTesting();
    metrics::detail::ResetPersistenceForTesting();
    database::ResetForTesting();
    EXPECT_FALSE(database::Initialize(tree.get()));
    modules::Framework* fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    for (const char* dep : {"database", "config", "rng", "api"}) {
      fw->Register(dep, nullptr, nullptr, nullptr);
    }
    EXPECT_NE(metrics::detail::registerModule(*fw), nullptr);
    EXPECT_NE(detail::registerModule(*fw), nullptr);
    Error err = fw->Start();
    EXPECT_FALSE(err) << err.Message();
    // Created after Start, when base has turned persistence on, so that Get can already answer the
    // saved value.
    auto c = metrics::NewCounter("test/persisted", {}, &persist);
    EXPECT_TRUE(c.has_value());
    uint64_t got = c ? (*c)->Get() : 0;
    if (c) (*c)->Add(add);
    (void)fw->Shutdown();
    return got;
  };
  // The first run finds nothing and leaves 0 + 5 = 5, the second reads 5 and leaves 5 + 2 = 7, and
  // the third reads 7 while adding nothing.
  EXPECT_EQ(run(5), 0u);
  EXPECT_EQ(run(2), 5u);
  EXPECT_EQ(run(0), 7u);

  metrics::detail::ResetForTesting();
  metrics::detail::ResetPersistenceForTesting();
  database::ResetForTesting();
  std::filesystem::remove_all(dir);
}

// A data root and a databases folder kept elsewhere through symbolic links:
// the links stay, and what a run stored is there at the next start.
TEST(Base, LinkedDataRootAndDatabasesFolderAreKept) {
  namespace metrics = foundation::metrics;
  namespace config = foundation::config;
  namespace fs = std::filesystem;
  database::storage::bbolt::InitComponent();
  metrics::detail::initFlags();
  config::InitComponent();
  const std::string base = tempDir();
  const std::string disk1 = base + "/disk1", disk2 = base + "/disk2", link = base + "/data";
  fs::create_directories(disk1);
  fs::create_directories(disk2);
  // With data pointing to disk1 and disk1/databases to disk2, a write to data/databases/core
  // passes two links and must land in disk2/core.
  fs::create_directory_symlink(disk1, link);
  fs::create_directory_symlink(disk2, disk1 + "/databases");
  auto tree = foundation::utils::NewDirStructure(link, 0755);
  config::SetDataRoot(tree.get());
  metrics::Options persist;
  persist.Persist = true;

  struct Got {
    uint64_t counter = 0;
    std::string level;
  };
  // A null level leaves the option alone, so the second run shows purely what the first one
  // stored.
  auto run = [&](uint64_t add, const char* level) {
    metrics::detail::ResetForTesting();
    metrics::detail::ResetPersistenceForTesting();
    database::ResetForTesting();
    Got got;
    Error err = database::Initialize(tree.get());
    EXPECT_FALSE(err) << err.Message();
    modules::Framework* fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    for (const char* dep : {"database", "rng", "api"}) {
      fw->Register(dep, nullptr, nullptr, nullptr);
    }
    EXPECT_NE(config::detail::registerModule(*fw), nullptr);
    EXPECT_NE(metrics::detail::registerModule(*fw), nullptr);
    EXPECT_NE(detail::registerModule(*fw), nullptr);
    err = fw->Start();
    EXPECT_FALSE(err) << err.Message();
    // Read before the option is set below, so this is the earlier run's level.
    got.level = config::GetAsString(config::CfgLogLevel, "")();
    if (level) {
      EXPECT_FALSE(config::SetConfigOption(config::CfgLogLevel, config::Value(level)));
    }
    auto c = metrics::NewCounter("test/linked", {}, &persist);
    EXPECT_TRUE(c.has_value());
    if (c) {
      got.counter = (*c)->Get();
      (*c)->Add(add);
    }
    (void)fw->Shutdown();
    return got;
  };
  Got first = run(5, "error");
  EXPECT_EQ(first.counter, 0u);
  Got second = run(0, nullptr);
  EXPECT_EQ(second.counter, 5u);
  EXPECT_EQ(second.level, "error");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(disk1 + "/databases"));
  // The files sit behind the links, which shows that the links were followed: settings on disk1,
  // databases on disk2.
  EXPECT_TRUE(fs::exists(disk1 + "/config.json"));
  EXPECT_TRUE(fs::is_directory(disk2 + "/core"));

  // A databases link to a file is refused and kept.
  metrics::detail::ResetForTesting();
  metrics::detail::ResetPersistenceForTesting();
  database::ResetForTesting();
  fs::remove(disk1 + "/databases");
  std::ofstream(base + "/file") << "x";
  fs::create_symlink(base + "/file", disk1 + "/databases");
  Error err = database::Initialize(tree.get());
  ASSERT_TRUE(err);
  // The message names the path as reached through the outer link, not the resolved disk1 path.
  EXPECT_NE(err.Message().find(link + "/databases is a symbolic link, not a directory"),
            std::string::npos)
      << err.Message();
  EXPECT_TRUE(fs::is_symlink(disk1 + "/databases"));
  database::ResetForTesting();
  fs::remove_all(base);
}

TEST(Base, CPUProfileUntilStop) {
  detail::initFlags();
  std::string path = tempDir() + "/cpu.prof";
  ASSERT_FALSE(flags::CommandLine().Set("cpuprofile", path));
  auto [ctx, cancel] = foundation::concurrency::WithCancel(foundation::concurrency::Context());
  Error result;
  // cpuProfiler blocks until cancel, hence a thread of its own. It writes result without a lock,
  // so result may be read only after join.
  std::thread t([&, c = ctx] { result = detail::cpuProfiler(c); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  t.join();
  EXPECT_FALSE(result) << result.Message();
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);

  ASSERT_FALSE(flags::CommandLine().Set("cpuprofile", "/nonexistent/dir/cpu.prof"));
  // Nothing cancels this context; the call returns because open fails in the missing directory
  // before the wait is reached.
  Error bad = detail::cpuProfiler(foundation::concurrency::Context());
  EXPECT_TRUE(bad.Message().starts_with("could not create CPU profile: ")) << bad.Message();
  // Left set, the flag would make base's start function launch a profiler in a later test of this
  // process.
  ASSERT_FALSE(flags::CommandLine().Set("cpuprofile", ""));
}

}  // namespace
}  // namespace firewall::core::base
