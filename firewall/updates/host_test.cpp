/*
 * Builds one process-wide host on which tests run the real modules against a loopback update
 * server. The constructor does the whole setup in order: build values and offered files, component
 * initialisation, seams, data root, then module registration and start. It reports a failure
 * through startErr instead of throwing, so a test has to check that field before it uses the host.
 * The remaining methods look up records and notifications and place files in the update storage.
 */
#include "firewall/updates/host_test.hpp"
#include "foundation/modules/shutdown_test.hpp"
#include "foundation/utils/freeport_test.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "firewall/core/base/base.hpp"
#include "foundation/api/api.hpp"
#include "foundation/api/auth.hpp"
#include "foundation/api/module.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/dbmodule/dbmodule.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/dataroot/dataroot.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/info/info.hpp"
#include "foundation/log/log.hpp"
#include "foundation/notifications/module.hpp"
#include "foundation/notifications/notifications.hpp"
#include "foundation/utils/tempdir_test.hpp"

namespace firewall::updates::testing {

namespace fs = std::filesystem;
namespace modules = foundation::modules;
namespace notes = foundation::notifications;

// The predicate runs on the calling thread and is tried once more after the deadline. It therefore
// runs at least once even with a zero timeout, and a condition met during the last sleep still
// counts.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

using foundation::utils::testing::freePort;

// Concurrent first callers wait until the constructor has finished, so the constructor itself must
// not call Get.
Host& Host::Get() {
  // Lives for the whole process: module threads may outlive any test.
  static auto* h = new Host();
  return *h;
}

Host::Host() {
  dir = foundation::utils::testing::makeTempDir("updates-host");

  auto values = foundation::info::detail::GetBuildValues();
  values.name = "Gatewright";
  values.version = kTestVersion;
  values.license = "GPLv3";
  values.commit = "tags/v1.0.0-0-g0000000";
  values.buildOptions = "none";
  values.buildUser = "tester";
  values.buildHost = "builder";
  values.buildDate = "2024-01-01";
  values.buildSource = "local";
  values.compareVersion = false;
  foundation::info::detail::SetBuildValuesForTesting(values);

  // What the update server offers; "stable.json" at the root may name any
  // resource.
  server.Put("stable.json", kStableIndex);
  server.Put("all/intel/intel.json", R"({"all/intel/geoip/geoipv4.mmdb.gz":"1.0.0"})");
  server.Put("linux_amd64/start/gatewright-start_v1-2-3", "#!/bin/sh\necho 1.2.3\n");
  server.Put("all/intel/geoip/geoipv4_v1-0-0.mmdb.gz", "geo");
  // Placed on disk but not offered by the server; Store creates the directories it needs.
  Store("all/extra/stored_v0-9-0.bin", "stored");

  foundation::log::InitComponent();
  modules::InitComponent();
  foundation::database::storage::bbolt::InitComponent();
  foundation::config::InitComponent();
  foundation::api::InitComponent();
  foundation::notifications::InitComponent();
  updates::InitComponent();

  UpdateURL() = server.URL(0);
  // Edits a copy of the current seams, so those not replaced here keep their behaviour.
  auto seams = detail::seams();
  seams.programPath = [] { return std::string("/opt/host/test-host"); };
  seams.parent = []() -> Result<pid_t> {
    return foundation::errors::Unexpected(foundation::errors::New("none"));
  };
  // Reports success without stopping anything, so a restart under test leaves the shared host
  // running.
  seams.shutdown = [](modules::Framework&) { return foundation::errors::Error(); };
  seams.configureRegistry = [](foundation::updater::ResourceRegistry& r) {
    r.RetryWaitUnit = std::chrono::milliseconds(1);
  };
  detail::setSeams(seams);

  if (Error err = foundation::dataroot::Initialize(dir, 0755)) {
    // From here fw and module stay null and apiPort stays 0.
    startErr = err;
    return;
  }
  apiPort = freePort();
  foundation::api::detail::setFlagsForTesting(fmt::format("127.0.0.1:{}", apiPort), false);

  fw = modules::Framework::New();
  fw->SetLogSink([](modules::LogLevel, const std::string&) {});
  fw->SetFailureUpdateNotifyFunc(&notes::detail::mirrorModuleStatus);
  foundation::database::dbmodule::RegisterModule(*fw);
  foundation::config::detail::registerModule(*fw);
  fw->Register("base", nullptr, [] { return firewall::core::base::detail::registerDatabases(); },
               nullptr, {"database", "config"});
  notes::detail::registerModule(*fw);
  foundation::api::detail::registerModule(*fw);
  // The null root selects the process-wide data root, which is why dataroot::Initialize has to
  // come before Start.
  module = detail::registerModule(*fw, nullptr);
  startErr = fw->Start();
  // Registered even when Start failed, so modules that did come up are still shut down.
  modules::testing::ShutdownAfterLastTest(fw);
  // Skipped after a failed start, which keeps the first error instead of hiding it behind a
  // connection failure.
  if (!startErr && !foundation::utils::testing::waitAccepting(apiPort)) {
    startErr = foundation::errors::New("the API server does not accept connections");
  }
  if (!startErr) {
    startErr = foundation::config::SetConfigOption(
        "core/apiKeys",
        foundation::structs::Value(std::vector<std::string>{"testkey?read=user&write=user"}));
    // The key import normally follows the change event on another thread;
    // import now so that the first request already sees the key.
    if (!startErr) foundation::api::UpdateAPIKeys();
  }
}

// A failed lookup and a failed marshal both give "", so callers cannot tell them apart.
std::string Host::RecordJSON(const std::string& key) {
  foundation::database::Options opts;
  opts.Local = true;
  opts.Internal = true;
  auto db = foundation::database::NewInterface(opts);
  auto r = db->Get(key);
  if (!r) return "";
  (*r)->Lock();
  auto body = (*r)->Marshal(foundation::formats::dsd::JSON);
  (*r)->Unlock();
  if (!body || body->empty()) return "";
  // Drops the leading format byte that precedes the JSON text; the check for an empty body above
  // keeps begin() + 1 valid.
  return std::string(body->begin() + 1, body->end());
}

notes::NotificationPtr Host::Active(const std::string& eventID) {
  auto [n, ok] = notes::getNotification(eventID);
  if (!ok) return nullptr;
  n->Lock();
  // A notification without metadata counts as not deleted. State and deletion are read under one
  // lock, but the result may be outdated once it is released.
  bool active = n->State == notes::Active && !(n->GetMeta() && n->GetMeta()->IsDeleted());
  n->Unlock();
  return active ? n : nullptr;
}

// Writes below the "updates" directory of the data root, replacing an existing file. The registry
// is not told, so a test that needs the version selectable has to add the resource itself.
void Host::Store(const std::string& rel, const std::string& content) const {
  fs::path p = dir + "/updates/" + rel;
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // Store returns.
  std::ofstream(p) << content;
}

}  // namespace firewall::updates::testing
