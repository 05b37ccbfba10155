#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "firewall/updates/helper/helper.hpp"
#include "firewall/updates/host_test.hpp"
#include "foundation/api/testutil_test.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/json/nlohmann.hpp"

#include <nlohmann/json.hpp>

namespace firewall::updates {
namespace {

namespace config = foundation::config;
namespace fs = std::filesystem;
namespace modules = foundation::modules;
namespace notes = foundation::notifications;
using testing::Host;
using testing::WaitUntil;

// A zip archive of the user interface: one file, "chrome-sandbox".
std::string AppArchive(const std::string& version) {
  std::string path = Host::Get().dir + "/app-" + version + ".zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return "";
  static const std::string content = "sandbox";
  zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
  if (zip_file_add(za, "chrome-sandbox", src, ZIP_FL_ENC_UTF_8) < 0 || zip_close(za) != 0) {
    zip_discard(za);
    return "";
  }
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  fs::remove(path);
  return data;
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = &Host::Get();
    ASSERT_FALSE(host->startErr) << host->startErr.Message();
    // Work left over from an earlier test ends first.
    ASSERT_TRUE(WaitUntil([] { return !detail::S().upgraderActive.load(); }));
  }
  void TearDown() override {
    host->server.ClearFault("stable.json");
    host->server.ClearFault("all/intel/intel.json");
    (void)config::SetConfigOption(CfgAutomaticUpdates, config::Value(true));
    (void)config::SetConfigOption(CfgReleaseChannel, config::Value("stable"));
  }
  size_t Requests(const std::string& path) { return host->server.RequestsFor(path).size(); }
  modules::Module::Failure Failure() { return host->module->FailureStatus(); }
  // Runs a forced check and waits for its outcome notification. A check
  // still running (one a switch of an earlier test started) would post the
  // outcome of the state it read: the forced one starts after it ended.
  void ForcedCheck(std::string_view wantID) {
    ASSERT_TRUE(WaitUntil([] {
      std::lock_guard l(detail::S().mu);
      return detail::S().updateTask && !detail::S().updateTask->Executing();
    }));
    notes::detail::resetForTesting();
    ASSERT_FALSE(TriggerUpdate(true));
    ASSERT_TRUE(WaitUntil([&] { return host->Active(std::string(wantID)) != nullptr; })) << wantID;
  }

  Host* host = nullptr;
};

TEST_F(ModuleTest, OptionsAndEndpoint) {
  auto channel = config::GetOption(CfgReleaseChannel);
  ASSERT_TRUE(channel);
  EXPECT_EQ((*channel)->Name, "Release Channel");
  EXPECT_TRUE((*channel)->RequiresRestart);
  EXPECT_EQ((*channel)->ExpertiseLevel, config::ExpertiseLevelExpert);
  ASSERT_TRUE((*channel)->PossibleValues);
  std::vector<std::string> values;
  for (const auto& v : *(*channel)->PossibleValues) values.push_back(v.Name);
  EXPECT_EQ(values, (std::vector<std::string>{"Stable", "Beta", "Support", "Staging"}));
  EXPECT_EQ((*channel)->Annotations->at("norvel/kernwood:ui:order"), config::Value::Int(-4));
  EXPECT_EQ((*channel)->Annotations->at("norvel/kernwood:ui:display-hint"),
            config::Value("one-of"));
  // Only the four channels are accepted.
  EXPECT_TRUE(config::SetConfigOption(CfgReleaseChannel, config::Value("nightly")));

  auto automatic = config::GetOption(CfgAutomaticUpdates);
  ASSERT_TRUE(automatic);
  EXPECT_EQ((*automatic)->Name, "Automatic Updates");
  EXPECT_FALSE((*automatic)->RequiresRestart);
  EXPECT_EQ((*automatic)->Annotations->at("norvel/kernwood:ui:category"), config::Value("Updates"));

  // Reading needs nothing; writing needs a user.
  namespace at = foundation::api::testing;
  auto anon = at::Do(host->apiPort, "POST", "/api/v1/updates/check");
  EXPECT_EQ(anon.status, 401) << anon.body;
  auto read =
      at::Do(host->apiPort, "GET", "/api/v1/updates/check", {"Authorization: Bearer testkey"});
  EXPECT_NE(read.status, 200) << read.body;
}

TEST_F(ModuleTest, StartLoadsIndexesAndWritesRecords) {
  // The index files were fetched by the start and are stored now.
  EXPECT_TRUE(fs::exists(host->dir + "/updates/stable.json"));
  EXPECT_TRUE(fs::exists(host->dir + "/updates/all/intel/intel.json"));
  auto* reg = detail::registry();
  ASSERT_NE(reg, nullptr);
  auto selected = reg->GetSelectedVersions();
  EXPECT_EQ(selected["all/intel/geoip/geoipv4.mmdb.gz"], "1.0.0");
  EXPECT_EQ(selected["all/extra/stored.bin"], "0.9.0");
  EXPECT_EQ(selected["linux_amd64/start/gatewright-start"], "1.2.3");

  // Both records are rewritten after every version update; force one so
  // that the state is that of this test.
  ASSERT_FALSE(detail::exportVersions());
  const std::string build =
      R"({"Name":"Gatewright","Version":"1.0.0","License":"GPLv3","Commit":"tags/v1.0.0-0-g0000000",)"
      R"("BuildOptions":"none","BuildUser":"tester","BuildHost":"builder","BuildDate":"2024-01-01",)"
      R"("BuildSource":"local"})";
  std::string versions = host->RecordJSON(std::string(VersionsKey));
  // The stored file and the launcher may have been taken into use by an
  // earlier check; this test looks at the ones no check changes.
  EXPECT_TRUE(versions.starts_with(
      R"({"Core":)" + build +
      R"(,"Resources":{"all/extra/stored.bin":{"Identifier":"all/extra/stored.bin","Versions":[{"VersionNumber":"0.9.0","Available":true,"CurrentRelease":false,"PreRelease":false,"Blacklisted":false}],"ActiveVersion":null,"SelectedVersion":{"VersionNumber":"0.9.0","Available":true,"CurrentRelease":false,"PreRelease":false,"Blacklisted":false}},)"))
      << versions;
  EXPECT_TRUE(versions.ends_with(R"(},"Channel":"stable","Beta":false,"Staging":false})"))
      << versions;

  std::string simple = host->RecordJSON(std::string(SimpleVersionsKey));
  EXPECT_TRUE(simple.starts_with(
      R"({"Build":)" + build +
      R"(,"Resources":{"all/extra/stored.bin":{"Version":"0.9.0"},"all/intel/geoip/geoipv4.mmdb.gz":{"Version":"1.0.0"},)"))
      << simple;
  EXPECT_TRUE(simple.ends_with(R"(},"Channel":"stable"})")) << simple;
}

TEST_F(ModuleTest, SimpleRecordUsesTheVersionInUse) {
  auto* reg = detail::registry();
  ASSERT_NE(reg, nullptr);
  // A version text that does not parse leaves a resource without versions.
  ASSERT_TRUE(reg->AddResource("all/test/neither.bin", "not a version", false, true, false));
  reg->SelectVersions();
  auto full = GetVersions();
  ASSERT_TRUE(full->Resources->contains("all/test/neither.bin"));
  EXPECT_FALSE((*full->Resources)["all/test/neither.bin"].SelectedVersion);
  auto simple = GetSimpleVersions();
  EXPECT_FALSE(simple->Resources->contains("all/test/neither.bin"));
  EXPECT_EQ((*simple->Resources)["all/extra/stored.bin"].Version, "0.9.0");

  // Once a file is handed out, its version is the active one; the records
  // follow through the event.
  auto f = GetFile("extra/stored.bin");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(WaitUntil([&] {
    return host->RecordJSON(std::string(VersionsKey))
               .find(R"("ActiveVersion":{"VersionNumber":"0.9.0")") != std::string::npos;
  }));
}

TEST_F(ModuleTest, CheckThroughTheAPI) {
  notes::detail::resetForTesting();
  const size_t before = Requests("stable.json");
  namespace at = foundation::api::testing;
  auto r =
      at::Do(host->apiPort, "POST", "/api/v1/updates/check", {"Authorization: Bearer testkey"});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "triggered update check\n");
  ASSERT_TRUE(WaitUntil([&] { return host->Active(std::string(detail::kSuccessID)) != nullptr; }));
  EXPECT_GT(Requests("stable.json"), before);
  // The mandatory resources named by the index were downloaded.
  EXPECT_TRUE(fs::exists(host->dir + "/updates/all/intel/geoip/geoipv4_v1-0-0.mmdb.gz"));
  auto n = host->Active(std::string(detail::kSuccessID));
  ASSERT_NE(n, nullptr);
  n->Lock();
  EXPECT_EQ(n->Title, "Update Check Successful");
  EXPECT_EQ(n->Type, notes::Type::Info);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_GE(n->Expires, now + 55);
  EXPECT_LE(n->Expires, now + 60);
  n->Unlock();
}

TEST_F(ModuleTest, AFailedCheckAndTheNextSuccess) {
  // Every index fails: the check fails at its first step.
  host->server.SetFault("stable.json", foundation::updater::testserver::Fault::WithStatus(500));
  host->server.SetFault("all/intel/intel.json",
                        foundation::updater::testserver::Fault::WithStatus(500));
  ForcedCheck(detail::kFailedID);
  auto n = host->Active(std::string(detail::kFailedID));
  ASSERT_NE(n, nullptr);
  n->Lock();
  EXPECT_EQ(n->Type, notes::Type::Warning);
  EXPECT_TRUE(n->ShowOnSystem);
  EXPECT_EQ(n->Title, "Update Check Failed");
  ASSERT_EQ(n->AvailableActions.size(), 1u);
  EXPECT_EQ(n->AvailableActions[0]->ID, "retry");
  EXPECT_EQ(n->AvailableActions[0]->Text, "Try Again Now");
  EXPECT_EQ(n->AvailableActions[0]->Type, "call-webhook");
  auto payload = foundation::structs::MarshalJSON(n->AvailableActions[0]->Payload);
  n->Unlock();
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload,
            R"({"Method":"","Payload":null,"ResultAction":"display","URL":"updates/check"})");
  // The notification is shown first, then attached to the module.
  EXPECT_TRUE(WaitUntil([&] { return Failure().level == modules::FailureWarning; }));
  EXPECT_EQ(Failure().id, "updates:failed");

  // The direct form says what failed.
  Error err = detail::checkForUpdates(foundation::concurrency::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to update indexes: ")) << err.Message();

  host->server.ClearFault("stable.json");
  host->server.ClearFault("all/intel/intel.json");
  ForcedCheck(detail::kSuccessID);
  EXPECT_EQ(Failure().level, modules::FailureNone) << Failure().id;
  EXPECT_EQ(host->Active(std::string(detail::kFailedID)), nullptr);
}

TEST_F(ModuleTest, AutomaticUpdatesOff) {
  notes::detail::resetForTesting();
  ASSERT_FALSE(config::SetConfigOption(CfgAutomaticUpdates, config::Value(false)));
  ASSERT_TRUE(WaitUntil([&] { return host->Active(std::string(detail::kDisabledID)) != nullptr; }));
  EXPECT_TRUE(WaitUntil([&] { return Failure().level == modules::FailureWarning; }));
  EXPECT_EQ(Failure().id, "updates:disabled");
  auto n = host->Active(std::string(detail::kDisabledID));
  n->Lock();
  ASSERT_EQ(n->AvailableActions.size(), 1u);
  EXPECT_EQ(n->AvailableActions[0]->ID, "");
  EXPECT_EQ(n->AvailableActions[0]->Text, "Change");
  EXPECT_EQ(n->AvailableActions[0]->Type, "open-setting");
  n->Unlock();

  EXPECT_EQ(TriggerUpdate(false).Message(), "automatic updating is disabled");
  // The scheduled check is skipped without asking the server.
  const size_t before = Requests("stable.json");
  EXPECT_FALSE(detail::checkForUpdates(foundation::concurrency::Context::Background()));
  EXPECT_EQ(Requests("stable.json"), before);
  // A forced one runs, and the next scheduled one is skipped again.
  ForcedCheck(detail::kSuccessID);
  EXPECT_GT(Requests("stable.json"), before);
  const size_t afterForced = Requests("stable.json");
  EXPECT_FALSE(detail::checkForUpdates(foundation::concurrency::Context::Background()));
  EXPECT_EQ(Requests("stable.json"), afterForced);

  // On again: the status is resolved and a check runs.
  notes::detail::resetForTesting();
  ASSERT_FALSE(config::SetConfigOption(CfgAutomaticUpdates, config::Value(true)));
  ASSERT_TRUE(WaitUntil([&] { return host->Active(std::string(detail::kSuccessID)) != nullptr; }));
  EXPECT_EQ(Failure().level, modules::FailureNone);
  EXPECT_GT(Requests("stable.json"), afterForced);
}

// With automatic updates off, a forced check that fails takes the module's
// status for its failure, and one that succeeds resolves that: the
// "updates:disabled" warning is shown all the while, and takes the module's
// status again after the success.
TEST_F(ModuleTest, WarningOfDisabledUpdatesOutlastsForcedChecks) {
  const std::string disabled(detail::kDisabledID), failed(detail::kFailedID);
  ASSERT_FALSE(config::SetConfigOption(CfgAutomaticUpdates, config::Value(false)));
  ASSERT_TRUE(
      WaitUntil([&] { return host->Active(disabled) != nullptr && Failure().id == disabled; }));
  // Forced checks without the reset of ForcedCheck, which would drop the
  // warning from the registry.
  auto check = [&](std::string_view outcome) {
    ASSERT_TRUE(WaitUntil([] {
      std::lock_guard l(detail::S().mu);
      return detail::S().updateTask && !detail::S().updateTask->Executing();
    }));
    if (auto n = host->Active(std::string(outcome))) n->Delete();
    ASSERT_FALSE(TriggerUpdate(true));
    ASSERT_TRUE(WaitUntil([&] { return host->Active(std::string(outcome)) != nullptr; }))
        << outcome;
  };

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    host->server.SetFault("stable.json", foundation::updater::testserver::Fault::WithStatus(500));
    host->server.SetFault("all/intel/intel.json",
                          foundation::updater::testserver::Fault::WithStatus(500));
    check(failed);
    // Both are shown; the failure holds the module's status.
    EXPECT_TRUE(WaitUntil([&] {
      return host->Active(disabled) != nullptr && host->Active(failed) != nullptr &&
             Failure().id == failed;
    })) << Failure().id;

    host->server.ClearFault("stable.json");
    host->server.ClearFault("all/intel/intel.json");
    check(detail::kSuccessID);
    EXPECT_TRUE(WaitUntil([&] {
      return host->Active(disabled) != nullptr && host->Active(failed) == nullptr &&
             Failure().id == disabled && Failure().level == modules::FailureWarning;
    })) << Failure().id;
  }

  // On again: the warning goes.
  ASSERT_FALSE(config::SetConfigOption(CfgAutomaticUpdates, config::Value(true)));
  EXPECT_TRUE(
      WaitUntil([&] { return host->Active(disabled) == nullptr && Failure().id != disabled; }));
}

TEST_F(ModuleTest, ChannelChangeSetsIndexesAtOnce) {
  auto* reg = detail::registry();
  ASSERT_FALSE(config::SetConfigOption(CfgReleaseChannel, config::Value("beta")));
  auto has = [&](const std::string& path) {
    for (const auto& i : reg->getIndexes()) {
      if (i.Path == path) return i.PreRelease;
    }
    return false;
  };
  // The flag is set last, after unused indexes are deleted: wait for the whole change.
  ASSERT_TRUE(WaitUntil([&] { return has("beta.json") && reg->UsePreReleases.load(); }));
  // The records keep the channel read at start.
  ASSERT_FALSE(detail::exportVersions());
  EXPECT_TRUE(host->RecordJSON(std::string(VersionsKey))
                  .ends_with(R"("Channel":"stable","Beta":false,"Staging":false})"));
  ASSERT_FALSE(config::SetConfigOption(CfgReleaseChannel, config::Value("stable")));
  ASSERT_TRUE(WaitUntil([&] { return !has("beta.json") && !reg->UsePreReleases.load(); }));
}

// The records are written again once the check has unpacked and purged: a
// check whose unpacking outlasts the export of its selection leaves them
// listing exactly the versions that are stored.
TEST_F(ModuleTest, RecordsListTheStoredVersionsAfterASlowUnpack) {
  auto* reg = detail::registry();
  ASSERT_NE(reg, nullptr);
  // A first check stores the mandatory files, and the upgrader then holds a
  // current launcher: after the next check nothing hands out a file, which
  // would write the records anew.
  ForcedCheck(detail::kSuccessID);
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard l(detail::S().upgradeMu);
    return detail::S().launcherFile.has_value() && !detail::S().upgraderActive.load();
  }));

  // Five stored versions; the check brings a sixth, and the purge keeps
  // three besides it.
  const std::string id = "all/slow/purged.bin";
  for (int v = 1; v <= 5; ++v) {
    host->Store(fmt::format("all/slow/purged_v{}-0-0.bin", v), "old");
    ASSERT_FALSE(reg->AddResource(id, fmt::format("{}.0.0", v), true, false, false));
  }
  host->server.Put("all/slow/purged_v6-0-0.bin", "new");
  host->server.Put(
      "stable.json",
      std::string(testing::kStableIndex).insert(1, R"("all/slow/purged.bin":"6.0.0",)"));
  struct Restore {
    Host* host;
    detail::Seams seams = detail::seams();
    ~Restore() {
      detail::setSeams(seams);
      host->server.Put("stable.json", testing::kStableIndex);
    }
  } restore{host};
  // The unpacking ends only after the records of the selection are written.
  std::atomic<bool> waited{false};
  detail::Seams slow = restore.seams;
  slow.beforeUnpack = [&] {
    waited = WaitUntil([&] {
      return host->RecordJSON(std::string(VersionsKey))
                 .find(R"("SelectedVersion":{"VersionNumber":"6.0.0")") != std::string::npos;
    });
  };
  detail::setSeams(slow);
  ForcedCheck(detail::kSuccessID);
  EXPECT_TRUE(waited.load());

  std::vector<std::string> stored;
  for (const auto& e : fs::directory_iterator(host->dir + "/updates/all/slow")) {
    stored.push_back(e.path().filename().string());
  }
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"purged_v3-0-0.bin", "purged_v4-0-0.bin",
                                              "purged_v5-0-0.bin", "purged_v6-0-0.bin"}));
  auto versions = foundation::json::Parse(host->RecordJSON(std::string(VersionsKey)));
  ASSERT_TRUE(versions);
  std::vector<std::string> listed;
  for (const auto& v : (*versions)["Resources"][id]["Versions"]) {
    listed.push_back(v["VersionNumber"].get<std::string>());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"6.0.0", "5.0.0", "4.0.0", "3.0.0"}));
  auto simple = foundation::json::Parse(host->RecordJSON(std::string(SimpleVersionsKey)));
  ASSERT_TRUE(simple);
  EXPECT_EQ((*simple)["Resources"][id]["Version"], "6.0.0");
}

// On the core host the upgrader repairs the new app archive after each
// check that brought one, which takes it into use: the records name the
// archive in use afterwards, in both forms.
TEST_F(ModuleTest, RecordsNameTheAppArchiveTheUpgraderTookIntoUse) {
  const std::string app = "linux_amd64/app/gatewright-app.zip";
  struct Restore {
    Host* host;
    detail::Seams seams = detail::seams();
    ~Restore() {
      detail::setSeams(seams);
      host->server.Put("stable.json", testing::kStableIndex);
      helper::detail::resetForTesting();
    }
  } restore{host};
  detail::Seams core = restore.seams;
  core.programPath = [] { return std::string("/opt/core/gatewright-core_v1-0-0"); };
  detail::setSeams(core);
  helper::detail::resetForTesting();

  auto named = [&](const std::string& version) {
    auto versions = foundation::json::Parse(host->RecordJSON(std::string(VersionsKey)));
    auto simple = foundation::json::Parse(host->RecordJSON(std::string(SimpleVersionsKey)));
    if (!versions || !simple) return false;
    const auto& active = (*versions)["Resources"][app]["ActiveVersion"];
    return active.is_object() && active["VersionNumber"] == version &&
           (*simple)["Resources"][app]["Version"] == version;
  };
  for (const std::string version : {"2.0.0", "3.0.0", "4.0.0"}) {
    SCOPED_TRACE(version);
    std::string dashed = version;
    std::replace(dashed.begin(), dashed.end(), '.', '-');
    const std::string archive = AppArchive(version);
    ASSERT_FALSE(archive.empty());
    host->server.Put("linux_amd64/app/gatewright-app_v" + dashed + ".zip", archive);
    host->server.Put(
        "stable.json",
        std::string(testing::kStableIndex).insert(1, "\"" + app + "\":\"" + version + "\","));
    ForcedCheck(detail::kSuccessID);
    // Unpacked by the check (an earlier check may have posted the success
    // seen), taken into use by the upgrader after it.
    ASSERT_TRUE(WaitUntil([&] {
      if (!fs::is_directory(host->dir + "/updates/linux_amd64/app/gatewright-app_v" + dashed)) {
        return false;
      }
      auto r = detail::registry()->getResource(app);
      if (!r) return false;
      auto active = r->Export().ActiveVersion;
      return active && active->VersionNumber == version;
    })) << "the upgrader did not take the archive into use";
    EXPECT_TRUE(WaitUntil([&] { return named(version); }))
        << host->RecordJSON(std::string(VersionsKey));
  }
}

// Two writes of the switch back to back, in both orders and many times:
// the module ends in the state of the last one, the warning shown exactly
// while updates are off.
TEST_F(ModuleTest, BackToBackSwitchesEndInTheLastState) {
  const std::string disabled(detail::kDisabledID);
  auto settled = [&](bool on) {
    // The switch acts while it holds this lock.
    std::lock_guard l(detail::S().cfgMu);
    if (detail::S().updatesCurrentlyEnabled != on) return false;
    const bool shown = host->Active(disabled) != nullptr;
    const auto f = Failure();
    return on ? !shown && f.id != disabled
              : shown && f.id == disabled && f.level == modules::FailureWarning;
  };
  ASSERT_TRUE(WaitUntil([&] { return settled(true); }));
  std::mt19937 rnd(std::random_device{}());
  bool last = true;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // The state the last round ended in has held since.
    ASSERT_TRUE(settled(last));
    const bool first = round % 2 == 0 ? !last : last;
    ASSERT_FALSE(config::SetConfigOption(CfgAutomaticUpdates, config::Value(first)));
    // Now and then the first change is being handled when the second comes.
    std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 2000));
    ASSERT_FALSE(config::SetConfigOption(CfgAutomaticUpdates, config::Value(!first)));
    last = !first;
    ASSERT_TRUE(WaitUntil([&] { return settled(last); }));
  }
  ASSERT_FALSE(config::SetConfigOption(CfgAutomaticUpdates, config::Value(true)));
  ASSERT_TRUE(WaitUntil([&] { return settled(true); }));
}

TEST_F(ModuleTest, TriggerBeforeOnlineWaitsForStart) {
  // A stand-in framework whose module is not online: the trigger is noted.
  auto& s = detail::S();
  s.updateASAP = false;
  modules::Module* saved = detail::module();
  {
    std::lock_guard l(s.mu);
    s.module = nullptr;
  }
  EXPECT_FALSE(TriggerUpdate(false));
  EXPECT_TRUE(s.updateASAP.load());
  {
    std::lock_guard l(s.mu);
    s.module = saved;
  }
  s.updateASAP = false;
}

}  // namespace
}  // namespace firewall::updates
