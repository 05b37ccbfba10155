#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/concurrency/context.hpp"
#include "foundation/updater/fixture_test.hpp"

namespace foundation::updater {
namespace {

using testing::RegistryFixture;
using RegistryTest = RegistryFixture;

mode_t permOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST_F(RegistryTest, InitializeNamesTheRegistryAndResetsResourcesAndTmp) {
  EXPECT_EQ(reg_->Name, "updater");
  EXPECT_EQ(reg_->TmpDir()->Path(), base_ + "/updates/tmp");
  EXPECT_EQ(permOf(base_ + "/updates"), 0755u);
  EXPECT_EQ(permOf(base_ + "/updates/tmp"), 0700u);

  ASSERT_FALSE(reg_->AddResource("all/a.bin", "1.0.0", true, false, false));
  put("tmp/download.part");
  ASSERT_FALSE(reg_->Initialize(root_.get()));
  EXPECT_EQ(resource("all/a.bin"), nullptr);
  EXPECT_FALSE(exists("tmp/download.part"));
  EXPECT_TRUE(exists("tmp"));

  ASSERT_FALSE(reg_->Cleanup());
  EXPECT_FALSE(exists("tmp"));
}

TEST_F(RegistryTest, InitializeKeepsAGivenNameAndFailsWhenTheRootCannotBeMade) {
  put("blocker");
  // A root below a file cannot be made.
  auto bad = utils::NewDirStructure(stored("blocker/updates"), 0755);
  ResourceRegistry r;
  r.Name = "updates";
  EXPECT_TRUE(r.Initialize(bad.get()));
  EXPECT_EQ(r.StorageDir(), nullptr);
  EXPECT_FALSE(r.Cleanup());  // as a host's stop does after a failed start

  ResourceRegistry named;
  named.Name = "updates";
  ASSERT_FALSE(named.Initialize(root_.get()));
  EXPECT_EQ(named.Name, "updates");
}

TEST_F(RegistryTest, VersionsAreKeptAndLookedUpInCanonicalForm) {
  // "1.2" twice, and its other spellings, are one version.
  for (const char* v : {"1.2", "1.2", "1.2.0", "v1.2"}) {
    ASSERT_FALSE(reg_->AddResource("all/a.bin", v, false, true, false)) << v;
  }
  EXPECT_EQ(versions("all/a.bin"), std::vector<std::string>{"1.2.0"});

  ASSERT_FALSE(reg_->AddResource("all/a.bin", "1.2.3beta", false, false, false));
  ASSERT_FALSE(reg_->AddResource("all/a.bin", "0", true, false, false));
  EXPECT_EQ(versions("all/a.bin"), (std::vector<std::string>{"1.2.0", "1.2.3-beta", "0.0.0"}));

  auto exp = resource("all/a.bin")->Export();
  EXPECT_TRUE((*exp.Versions)[0].CurrentRelease);
  EXPECT_FALSE((*exp.Versions)[0].PreRelease);
  EXPECT_TRUE((*exp.Versions)[1].PreRelease);  // from its label
  EXPECT_TRUE((*exp.Versions)[2].Available);
}

TEST_F(RegistryTest, FlagsAreOnlySetAndCurrentReleaseMoves) {
  auto add = [&](const char* v, bool avail, bool cur, bool pre) {
    return reg_->AddResource("all/a.bin", v, avail, cur, pre);
  };
  ASSERT_FALSE(add("1.0.0", true, true, true));
  ASSERT_FALSE(add("1.0.0", false, false, false));  // clears nothing
  ASSERT_FALSE(add("2.0.0", false, true, false));   // takes the current release

  auto vs = *resource("all/a.bin")->Export().Versions;
  ASSERT_EQ(vs.size(), 2u);
  EXPECT_TRUE(vs[0].Available);
  EXPECT_TRUE(vs[0].PreRelease);
  EXPECT_FALSE(vs[0].CurrentRelease);
  EXPECT_TRUE(vs[1].CurrentRelease);

  // The current release is cleared even when the new text does not parse.
  Error e = add("not-a-version", false, true, false);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("malformed version"), std::string::npos) << e.Message();
  vs = *resource("all/a.bin")->Export().Versions;
  ASSERT_EQ(vs.size(), 2u);
  EXPECT_FALSE(vs[0].CurrentRelease);
  EXPECT_FALSE(vs[1].CurrentRelease);
}

TEST_F(RegistryTest, IdentifiersThatLeaveTheStorageAreRefused) {
  for (const char* id : {"../etc/passwd", "/abs/x.bin", "a/../../x", "a\\b", "a//b", ""}) {
    EXPECT_TRUE(reg_->AddResource(id, "1.0.0", true, false, false)) << id;
    EXPECT_EQ(resource(id), nullptr) << id;
  }
}

TEST_F(RegistryTest, AddResourcesReportsAnyFailedEntry) {
  // Entries are visited in key order; the failing one is not the last.
  Error e = reg_->AddResources({{"a/first.bin", "bad version"}, {"z/last.bin", "1.0.0"}}, false,
                               true, false);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("malformed version"), std::string::npos) << e.Message();
  EXPECT_EQ(versions("z/last.bin"), std::vector<std::string>{"1.0.0"});
  // The resource of the failed entry stays, without versions.
  ASSERT_NE(resource("a/first.bin"), nullptr);
  EXPECT_TRUE(versions("a/first.bin").empty());

  EXPECT_FALSE(reg_->AddResources({{"b.bin", "1"}, {"c.bin", "2"}}, true, false, false));
}

TEST_F(RegistryTest, HandlesDescribeTheSelectedVersion) {
  ASSERT_FALSE(reg_->AddResource("all/ui/assets.zip", "0.2.4", true, true, false));
  auto f = resource("all/ui/assets.zip")->GetFile();
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Identifier(), "all/ui/assets.zip");
  EXPECT_EQ(f->Version(), "0.2.4");
  EXPECT_EQ(f->SemVer().Minor(), 2u);
  EXPECT_EQ(f->Path(), stored("all/ui/assets_v0-2-4.zip"));
  EXPECT_EQ(f->versionedPath(), "all/ui/assets_v0-2-4.zip");
  EXPECT_TRUE(f->EqualsVersion("v0.2.4"));
  EXPECT_FALSE(f->EqualsVersion("0.2.5"));
  EXPECT_FALSE(f->EqualsVersion("junk"));
  EXPECT_FALSE(f->UpgradeAvailable());

  EXPECT_FALSE(resource("all/ui/assets.zip")->Export().ActiveVersion);
  f->markActiveWithLocking();
  EXPECT_EQ(resource("all/ui/assets.zip")->Export().ActiveVersion->VersionNumber, "0.2.4");
}

// Whoever takes a version into use (the registry's GetFile, a handle of
// its own), the registry tells of every change of an active version, once,
// after it is visible; taking the active version again tells nothing.
TEST_F(RegistryTest, ActiveVersionChangesAreTold) {
  std::vector<std::string> told;
  reg_->OnActiveVersionChange = [&](const std::string& id) {
    // Visible when told, and no lock of the registry held.
    auto active = resource(id)->Export().ActiveVersion;
    told.push_back(id + "@" + (active ? active->VersionNumber : "<none>"));
  };
  put("all/a_v1-0-0.bin");
  ASSERT_FALSE(reg_->AddResource("all/a.bin", "1.0.0", true, true, false));
  reg_->SelectVersions();
  ASSERT_TRUE(reg_->GetFile("all/a.bin"));
  ASSERT_TRUE(reg_->GetFile("all/a.bin"));
  EXPECT_EQ(told, std::vector<std::string>{"all/a.bin@1.0.0"});

  put("all/a_v2-0-0.bin");
  ASSERT_FALSE(reg_->AddResource("all/a.bin", "2.0.0", true, true, false));
  reg_->SelectVersions();
  auto f = resource("all/a.bin")->GetFile();
  ASSERT_TRUE(f);
  EXPECT_EQ(told.size(), 1u) << "a handle not taken into use changes nothing";
  f->markActiveWithLocking();
  f->markActiveWithLocking();
  EXPECT_EQ(told, (std::vector<std::string>{"all/a.bin@1.0.0", "all/a.bin@2.0.0"}));
}

TEST_F(RegistryTest, AResourceWithoutVersionsHandsOutNoFile) {
  EXPECT_TRUE(reg_->AddResource("all/a.bin", "bad", true, true, false));
  auto f = resource("all/a.bin")->GetFile();
  ASSERT_FALSE(f);
  EXPECT_TRUE(errors::Is(f.error(), ErrNotFound()));
}

TEST_F(RegistryTest, IndexSwitchesAndLocks) {
  reg_->AddIndex({"stable.json", false});
  reg_->AddIndex({"beta.json", true});
  auto idx = reg_->getIndexes();
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[1].Path, "beta.json");
  EXPECT_TRUE(idx[1].PreRelease);
  reg_->ResetIndexes();
  EXPECT_TRUE(reg_->getIndexes().empty());

  reg_->SetDevMode(true);
  reg_->SetUsePreReleases(true);
  EXPECT_TRUE(reg_->DevMode.load());
  EXPECT_TRUE(reg_->UsePreReleases.load());

  reg_->RLock();
  EXPECT_FALSE(reg_->TryLock());
  EXPECT_TRUE(reg_->TryRLock());
  reg_->RUnlock();
  reg_->RUnlock();
  {
    auto rl = reg_->RLocker();
    std::lock_guard<ResourceRegistry::ReadLocker> g(rl);
    EXPECT_FALSE(reg_->TryLock());
  }
  EXPECT_TRUE(reg_->TryLock());
  reg_->Unlock();
}

// Makes 'version' stored and the current release, selects, and returns a
// handle on the selection that is marked active (as handing it out does).
File takeInUse(ResourceRegistry& reg, const std::string& id, const std::string& version) {
  EXPECT_FALSE(reg.AddResource(id, version, true, true, false));
  reg.SelectVersions();
  auto f = reg.getResource(id)->GetFile();
  EXPECT_TRUE(f);
  f->markActiveWithLocking();
  return *f;
}

TEST_F(RegistryTest, TheUpgradeSignalFiresOncePerNotifier) {
  File h1 = takeInUse(*reg_, "all/a.bin", "1.0.0");
  File h1b = *resource("all/a.bin")->GetFile();  // shares h1's notifier

  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, s = h1.WaitForAvailableUpgrade()] {
      s.Wait();
      woke.fetch_add(1);
    });
  }
  EXPECT_FALSE(h1.UpgradeAvailable());
  reg_->SelectVersions();  // nothing new: no signal
  EXPECT_FALSE(h1.WaitForAvailableUpgrade().IsClosed());

  ASSERT_FALSE(reg_->AddResource("all/a.bin", "2.0.0", true, true, false));
  reg_->SelectVersions();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_TRUE(h1.UpgradeAvailable());
  EXPECT_TRUE(h1b.UpgradeAvailable());

  // A handle made after the signal has a notifier of its own. Until it is
  // taken into use the resource is still in use with 1.0.0, so the next
  // selection signals it at once.
  auto h2 = resource("all/a.bin")->GetFile();
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->Version(), "2.0.0");
  EXPECT_FALSE(h2->UpgradeAvailable());
  h2->markActiveWithLocking();
  reg_->SelectVersions();
  EXPECT_FALSE(h2->UpgradeAvailable());
  EXPECT_FALSE(h2->WaitForAvailableUpgrade().IsClosed());

  ASSERT_FALSE(reg_->AddResource("all/a.bin", "3.0.0", true, true, false));
  reg_->SelectVersions();
  EXPECT_TRUE(h2->WaitForAvailableUpgrade().WaitFor(std::chrono::seconds(5)));
  EXPECT_TRUE(h2->UpgradeAvailable());
}

// Selections, handles and additions from several threads; run under
// ThreadSanitizer. Every handle's notifier is signalled at most once, and
// each waiter wakes when a newer version than its own was selected.
TEST_F(RegistryTest, ConcurrentSelectionsHandlesAndAdditions) {
  takeInUse(*reg_, "all/a.bin", "1.0.0");
  constexpr int kVersions = 40;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  std::atomic<int> signalled{0};

  threads.emplace_back([&] {
    for (int v = 2; v <= kVersions; ++v) {
      EXPECT_FALSE(reg_->AddResource("all/a.bin", std::to_string(v) + ".0.0", true, true, false));
      reg_->SelectVersions();
    }
    done = true;
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!done) {
        auto f = resource("all/a.bin")->GetFile();
        if (!f) continue;
        f->markActiveWithLocking();
        if (f->WaitForAvailableUpgrade().WaitFor(std::chrono::milliseconds(1))) {
          EXPECT_TRUE(f->UpgradeAvailable());
          signalled.fetch_add(1);
        }
        (void)reg_->GetSelectedVersions();
        (void)reg_->Export();
        (void)resource("all/a.bin")->AnyVersionAvailable();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(reg_->GetSelectedVersions().at("all/a.bin"), std::to_string(kVersions) + ".0.0");
  EXPECT_EQ(versions("all/a.bin").size(), static_cast<size_t>(kVersions));
}

TEST_F(RegistryTest, LoadIndexesWithoutIndexesSucceeds) {
  EXPECT_FALSE(reg_->LoadIndexes(concurrency::Context::Background()));
}

}  // namespace
}  // namespace foundation::updater
