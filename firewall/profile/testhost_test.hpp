// Test support: the real modules "database", "config", "runtime",
// "filterlists", "status" and "profiles" in a temporary data root, with
// stand-ins for "base" (registers "core" and "cache"), "updates" and
// "netenv". One per process: the option registry takes each option once.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/intel/filterlists/filterlists.hpp"
#include "firewall/profile/module.hpp"
#include "firewall/profile/profile.hpp"
#include "firewall/status/status.hpp"
#include "foundation/config/module.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/dbmodule/dbmodule.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/shutdown_test.hpp"
#include "foundation/runtime/module.hpp"
#include "foundation/utils/dirs.hpp"

namespace firewall::profile::testing {

// fw and profiles are plain pointers that the host does not delete. root is owned here, yet its
// address is given to the database and config modules, so the host must outlive their use of it.
struct ModuleHost {
  std::string dir;
  std::unique_ptr<foundation::utils::DirStructure> root;
  foundation::modules::Framework* fw = nullptr;
  foundation::modules::Module* profiles = nullptr;
  // Outcome of fw->Start(). The constructor does not throw on a failed start, so a test has to
  // check this before it relies on the modules.
  foundation::Error startErr;

  // afterBase runs in the "base" stand-in once "core" and "cache" exist;
  // more registers further modules before the start.
  ModuleHost(const char* name, std::function<foundation::Error()> afterBase,
             std::function<void(foundation::modules::Framework&)> more) {
    namespace database = foundation::database;
    namespace modules = foundation::modules;
    // Logging comes first, so it is running before the other components are set up.
    foundation::log::InitComponent();
    (void)foundation::log::Start();
    modules::InitComponent();
    foundation::config::InitComponent();
    database::storage::bbolt::InitComponent();
    database::ResetForTesting();
    // mkdtemp needs the six trailing X characters and replaces them in place, hence the writable
    // string. A name of "x" gives a directory such as "/tmp/x_aB3dE9".
    std::string tmpl = std::string("/tmp/") + name + "_XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    // atexit takes a plain function, so the lambda can't capture dir and reads a static instead.
    // The string is not freed, which keeps it valid when the handler runs.
    static std::string* removeAtExit = new std::string(dir);
    std::atexit([] { std::filesystem::remove_all(*removeAtExit); });
    root = foundation::utils::NewDirStructure(dir, 0755);
    database::dbmodule::SetDatabaseLocation(root.get());
    foundation::config::SetDataRoot(root.get());

    fw = modules::Framework::New();
    // An empty sink keeps the framework's own messages out of the test output.
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    database::dbmodule::RegisterModule(*fw);
    foundation::config::detail::registerModule(*fw);
    foundation::runtime::detail::registerModule(*fw, foundation::runtime::DefaultRegistryPtr());
    // Depends on "database", so the two databases are registered after that module is up.
    fw->Register(
        "base", nullptr,
        [afterBase] {
          for (const char* db : {"core", "cache"}) {
            auto d = std::make_shared<database::Database>();
            d->Name = db;
            d->Description = "test";
            d->StorageType = "bbolt";
            if (auto r = database::Register(d); !r) return r.error();
          }
          return afterBase ? afterBase() : foundation::Error{};
        },
        nullptr, {"database"});
    // Comes after "base" in the start order, whereas "netenv" below names no dependency.
    auto* updates = fw->Register("updates", nullptr, nullptr, nullptr, {"base"});
    updates->RegisterEvent("resource update", true);
    auto* netenv = fw->Register("netenv", nullptr, nullptr, nullptr);
    netenv->RegisterEvent("online status changed", true);
    // The file lookup fails on every call, so tests get no list files through it. The module
    // pointer is also what the resolver callback below uses.
    auto* lists = intel::filterlists::detail::registerModule(*fw, [](std::string_view) {
      return foundation::Result<foundation::updater::File>(
          foundation::errors::Unexpected(foundation::errors::New("no files in tests")));
    });
    // The real lookup of this framework's filter lists.
    detail::setListResolverForTesting(
        [lists](const std::vector<std::string>& ids) { return lists->ResolveListIDs(ids); });
    status::detail::registerModule(*fw, foundation::runtime::DefaultRegistryPtr());
    profiles = detail::registerModule(*fw);
    // Calling an empty std::function throws, so leaving this argument empty has to be tested for.
    // Extra modules must be added before Start.
    if (more) more(*fw);
    startErr = fw->Start();
    // Arranged even when the start failed, so startErr does not decide whether the shutdown takes
    // place.
    modules::testing::ShutdownAfterLastTest(fw);
  }
};

}  // namespace firewall::profile::testing
