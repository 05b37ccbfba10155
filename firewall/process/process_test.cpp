/*
 * Tests process records against a real module host that is started once and shared by all cases.
 * The fixture puts a fake clock and an empty PID list in place before each test and restores the
 * real ones afterwards, so the cleaner's timing can be driven by hand. The cases cover the choice
 * of profile by PID and path, lookups racing with resets, storage and cleaning, executable
 * digests, and the text and JSON forms of a record.
 */
#include "firewall/process/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "firewall/intel/filterlists/filterlists.hpp"
#include "firewall/profile/layered.hpp"
#include "firewall/profile/module.hpp"
#include "firewall/profile/profile.hpp"
#include "firewall/profile/testhost_test.hpp"
#include "firewall/status/status.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/option.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/dbmodule/dbmodule.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/runtime/module.hpp"
#include "foundation/utils/dirs.hpp"

namespace firewall::process {
namespace {

using namespace std::chrono_literals;
namespace config = foundation::config;
namespace database = foundation::database;
namespace modules = foundation::modules;
namespace runtime = foundation::runtime;

// The profile modules' host with "processes".
struct Host : profile::testing::ModuleHost {
  modules::Module* processes = nullptr;

  // One host serves the whole test binary and is never destroyed, so profiles made by one test are
  // still there for the next.
  static Host& Get() {
    static Host* h = new Host();  // lives for the process
    return *h;
  }
  // The callback adds "processes" to the host's framework through registerModule, which takes the
  // framework as an argument, instead of InitComponent, which uses the default one.
  Host()
      : ModuleHost("process_test", nullptr,
                   [](modules::Framework& fw) { (void)detail::registerModule(fw); }) {
    processes = fw->GetModule("processes");
  }
};

// Atomic because the cleaner's clock is a plain function without captures and has to read its time
// from a global.
std::atomic<int64_t> fakeNow{1700000000};
int64_t fakeClock() { return fakeNow.load(); }

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A host that failed to start fails every test here with the start error, rather than with
    // confusing later ones.
    ASSERT_FALSE(Host::Get().startErr) << Host::Get().startErr.Message();
    detail::resetForTesting();
    detail::setNowForTesting(fakeClock);
    // With an empty list, processes that happen to run on the test machine cannot keep a record
    // alive.
    detail::setListPIDsForTesting([] { return Result<std::vector<int64_t>>(std::vector<int64_t>{}); });
  }
  // Undoes every override a test may have made, since the overrides live in process-wide state and
  // would leak into the next test.
  void TearDown() override {
    detail::setNowForTesting(nullptr);
    detail::setListPIDsForTesting(nullptr);
    detail::setUpdatesPathForTesting("");
    detail::setOwnPIDForTesting(::getpid());
    detail::resetForTesting();
  }

  // Builds a record without saving it, so it is not in the storage until a test calls Save.
  static ProcessPtr make(int64_t pid, std::string path) {
    auto p = std::make_shared<Process>();
    p->Pid = pid;
    p->Path = std::move(path);
    p->UserName = "user";
    return p;
  }

  // The primary profile ID a process at pid/path gets, checking that a
  // second load changes nothing.
  static std::string profileOf(int64_t pid, const std::string& path) {
    auto p = make(pid, path);
    auto [changed, err] = p->GetProfile(foundation::concurrency::Context::Background());
    // A failure comes back as text, so that the caller's comparison fails and prints the reason.
    if (err) return "error: " + err.Message();
    EXPECT_TRUE(changed) << path;
    EXPECT_NE(p->Profile(), nullptr);
    std::string first = p->PrimaryProfileID;
    auto [again, err2] = p->GetProfile(foundation::concurrency::Context::Background());
    EXPECT_FALSE(again) << path;
    EXPECT_FALSE(err2);
    EXPECT_EQ(p->PrimaryProfileID, first);
    return first;
  }

  std::string tmpFile(const std::string& name, const std::string& content) {
    std::string path = Host::Get().dir + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and the file closed before the path is returned.
    std::ofstream(path) << content;
    return path;
  }
};

TEST_F(ProcessTest, SpecialPIDsAndSystemResolvers) {
  // Stands for the firewall's own PID, so the case below does not depend on the number the test
  // process really has.
  detail::setOwnPIDForTesting(4242);
  struct Case {
    int64_t pid;
    std::string path;
    std::string want;
  };
  // The first two cases carry real-looking paths to show that a special PID wins over the path;
  // the second would otherwise be a system resolver.
  for (const auto& c : std::vector<Case>{
           {-3, "/usr/bin/whatever", "local/_unsolicited"},
           {-2, "/usr/sbin/dnsmasq", "local/_unidentified"},
           {0, "", "local/_system"},
           {4242, "/opt/anything", "local/_gatewright"},
           {100, "/usr/sbin/dnsmasq", "local/_system-resolver"},
           {101, "/usr/bin/nscd", "local/_system-resolver"},
           {102, "/lib/systemd/systemd-resolved", "local/_system-resolver"},
           {103, "/usr/lib64/systemd/systemd-resolved", "local/_system-resolver"},
       }) {
    EXPECT_EQ(profileOf(c.pid, c.path), c.want) << c.pid << " " << c.path;
  }

  auto resolver = make(100, "/usr/sbin/dnsmasq");
  ASSERT_FALSE(resolver->GetProfile(foundation::concurrency::Context::Background()).second);
  EXPECT_TRUE(IsSystemResolver(resolver.get()));

  // Not a listed path: the profile is found by the executable's path.
  auto other = make(104, "/usr/local/sbin/dnsmasq");
  ASSERT_FALSE(other->GetProfile(foundation::concurrency::Context::Background()).second);
  EXPECT_FALSE(IsSystemResolver(other.get()));
  EXPECT_NE(other->PrimaryProfileID, "local/_system-resolver");
  EXPECT_TRUE(other->PrimaryProfileID.starts_with("local/")) << other->PrimaryProfileID;
  auto local = other->Profile()->LocalProfile();
  ASSERT_NE(local, nullptr);
  // The linked path shows that the profile came from the lookup by path and not from a fixed ID.
  EXPECT_EQ(local->LinkedPath, "/usr/local/sbin/dnsmasq");
  EXPECT_FALSE(IsSystemResolver(nullptr));
}

// The fixed IDs need both conditions: a path below the updates directory and a known name within
// it. Either one alone falls back to the lookup by path.
TEST_F(ProcessTest, UpdatesDirectoryRule) {
  detail::setUpdatesPathForTesting("/var/lib/gw/updates/");
  EXPECT_EQ(profileOf(200, "/var/lib/gw/updates/linux_amd64/app/gatewright-app_v1-2-3"),
            "local/_gatewright-app");
  EXPECT_EQ(profileOf(201, "/var/lib/gw/updates/linux_amd64/notifier/gatewright-notifier_v1"),
            "local/_gatewright-notifier");
  // Anything else there, or those names elsewhere, is found by its path.
  for (std::string path : {"/var/lib/gw/updates/linux_amd64/tool/other",
                           "/opt/elsewhere/gatewright-app"}) {
    auto p = make(202, path);
    ASSERT_FALSE(p->GetProfile(foundation::concurrency::Context::Background()).second) << path;
    // The fixed profile IDs in these tests begin with an underscore, so this rules them all out at
    // once.
    EXPECT_FALSE(p->PrimaryProfileID.starts_with("local/_")) << path;
    EXPECT_EQ(p->Profile()->LocalProfile()->LinkedPath, path);
  }
}

// With an ordinary PID and no path there is nothing to find a profile by. The failure must leave
// the record untouched, so that the second round starts from the same state.
TEST_F(ProcessTest, EmptyPathFailsAndKeepsNoProfile) {
  auto p = make(300, "");
  for (int i = 0; i < 2; ++i) {  // a later call tries again
    auto [changed, err] = p->GetProfile(foundation::concurrency::Context::Background());
    EXPECT_FALSE(changed);
    EXPECT_TRUE(err);
    EXPECT_EQ(p->Profile(), nullptr);
    EXPECT_EQ(p->PrimaryProfileID, "");
  }
}

// Three threads keep loading the same stored profile while the main thread resets it and runs the
// profile cleaner. Every successful load must come with its layered profile, whatever happens in
// between.
TEST_F(ProcessTest, LookupsBesideResetsAlwaysCarryALayeredProfile) {
  // A stored profile, so that a lookup by path finds the same one again
  // after the cleaner dropped it.
  const std::string path = "/usr/bin/churn";
  auto first = profile::GetProfile(profile::SourceLocal, "", path, false);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_FALSE((*first)->Save());
  const std::string id = (*first)->ID;

  std::atomic<bool> stop{false};
  std::atomic<int64_t> loads{0}, withoutLayered{0}, failed{0};
  std::vector<std::thread> lookups;
  for (int t = 0; t < 3; ++t) {
    lookups.emplace_back([&, t] {
      // Each thread counts up from its own start (100000, 10100000, 20100000), so the threads work
      // with different PIDs.
      int64_t pid = 100000 + t * 10000000;
      while (!stop.load()) {
        auto p = make(pid++, path);
        auto [changed, err] = p->GetProfile(foundation::concurrency::Context::Background());
        if (err) {
          failed.fetch_add(1);
          continue;
        }
        loads.fetch_add(1);
        // Every record is new, so a load without an error must also report a change.
        if (!changed || !p->Profile()) withoutLayered.fetch_add(1);
      }
    });
  }
  // Resets replace the active object; the idle cleaner drops it. They go on
  // until the look-ups too had their thousands of turns.
  constexpr int kResets = 3000;
  // A minimum for the look-ups as well: with the resets counted alone, slow threads might hardly
  // overlap with them and the test would prove little.
  constexpr int64_t kLoads = 3000;
  int resetErrors = 0;
  // Runs at least 3000 rounds and goes on until 3000 loads are done, but stops at 300000 so that
  // stuck look-ups fail the test instead of hanging it.
  for (int i = 0; (i < kResets || loads.load() < kLoads) && i < 100 * kResets; ++i) {
    if (!profile::GetProfile(profile::SourceLocal, id, path, true)) ++resetErrors;
    // Every third round cleans as if two hours had passed, which makes the profile count as idle.
    if (i % 3 == 0) profile::cleanActiveProfilesAt(profile::now() + 2 * 3600);
  }
  stop = true;
  // Joined before the counters are checked, so no thread still changes them or uses this
  // function's locals.
  for (auto& t : lookups) t.join();
  EXPECT_EQ(resetErrors, 0);
  EXPECT_GE(loads.load(), kLoads);
  EXPECT_EQ(withoutLayered.load(), 0) << "of " << loads.load() << " loads";
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(ProcessTest, StorageSaveAndDelete) {
  auto p = make(1234, "/usr/bin/a");
  EXPECT_FALSE(GetProcessFromStorage(1234).second);
  p->Save();
  EXPECT_EQ(p->Key(), "network:tree/1234");
  auto [got, ok] = GetProcessFromStorage(1234);
  ASSERT_TRUE(ok);
  // The storage must hand back the very same object, not a copy.
  EXPECT_EQ(got, p);
  EXPECT_EQ(All().size(), 1u);
  p->Save();  // again: same key, still one entry
  EXPECT_EQ(All().size(), 1u);
  p->Delete();
  EXPECT_FALSE(GetProcessFromStorage(1234).second);
  EXPECT_TRUE(p->GetMeta()->IsDeleted());
}

// Five records are followed through passes at chosen times. Only a PID that is neither special,
// listed nor the owner of a connection is stamped, and it is removed exactly 420 seconds later.
TEST_F(ProcessTest, CleanerSevenMinutes) {
  const int64_t t0 = 1700000000;
  fakeNow = t0;
  for (int64_t pid : {-2, 0, 10, 20, 30}) {
    auto p = make(pid, pid > 0 ? "/usr/bin/p" + std::to_string(pid) : "");
    // The special records have no path and get their profiles by PID; they need one loaded here
    // because the test later checks that the cleaner marks it active.
    if (pid <= 0) {
      ASSERT_FALSE(p->GetProfile(foundation::concurrency::Context::Background()).second);
    }
    p->Save();
  }
  // 10 owns a connection, 20 is still running, 30 has vanished.
  detail::setListPIDsForTesting([] { return Result<std::vector<int64_t>>(std::vector<int64_t>{20}); });
  // One cleaner pass at a given time, with PID 10 as the only owner of a connection.
  auto pass = [](int64_t at) {
    fakeNow = at;
    CleanProcessStorage({{10, true}});
  };
  pass(t0);
  // The first pass only stamps the vanished process; the zeros below show that kept ones are not
  // stamped.
  EXPECT_EQ(GetProcessFromStorage(30).first->GetLastSeen(), t0);
  EXPECT_EQ(GetProcessFromStorage(20).first->GetLastSeen(), 0);
  EXPECT_EQ(GetProcessFromStorage(10).first->GetLastSeen(), 0);
  // The special profiles count as active again.
  auto sys = GetProcessFromStorage(0).first->Profile()->LocalProfile();
  // Cleared by hand, so that a value other than zero after the next pass can only come from the
  // cleaner marking the profile.
  sys->lastActive = 0;
  // At 419 seconds the stamp is still one second newer than the limit, so PID 30 stays; at 420 it
  // equals the limit and the record goes.
  pass(t0 + 7 * 60 - 1);
  EXPECT_TRUE(GetProcessFromStorage(30).second);
  EXPECT_NE(sys->LastActive(), 0);
  pass(t0 + 7 * 60);
  EXPECT_FALSE(GetProcessFromStorage(30).second);
  for (int64_t pid : {-2, 0, 10, 20}) EXPECT_TRUE(GetProcessFromStorage(pid).second) << pid;

  // Without the system's list only the connection owners are kept.
  detail::setListPIDsForTesting([] {
    return Result<std::vector<int64_t>>(
        foundation::errors::Unexpected(foundation::errors::New("no /proc")));
  });
  // PID 20 was kept by the list until now, so this is its first miss: it gets a fresh stamp and
  // its seven minutes start here.
  pass(t0 + 1000);
  EXPECT_EQ(GetProcessFromStorage(20).first->GetLastSeen(), t0 + 1000);
  EXPECT_EQ(GetProcessFromStorage(10).first->GetLastSeen(), 0);
  pass(t0 + 1000 + 7 * 60);
  EXPECT_FALSE(GetProcessFromStorage(20).second);
  for (int64_t pid : {-2, 0, 10}) EXPECT_TRUE(GetProcessFromStorage(pid).second) << pid;
}

// The test's own process is the one PID sure to be running, whatever else the machine does.
TEST_F(ProcessTest, SystemPIDListHasOurs) {
  auto pids = detail::listSystemPIDs();
  ASSERT_TRUE(pids.has_value());
  EXPECT_NE(std::find(pids->begin(), pids->end(), ::getpid()), pids->end());
}

// Checks the digests of the five bytes "hello", then takes the file away to tell answers from the
// cache apart from fresh reads.
TEST_F(ProcessTest, ExecHashes) {
  auto p = make(400, tmpFile("exec", "hello"));
  struct Case {
    const char* alg;
    const char* want;
  };
  for (auto c : std::vector<Case>{
           {"md5", "5d41402abc4b2a76b9719d911017c592"},
           {"sha1", "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d"},
           {"sha256", "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},
       }) {
    auto h = p->GetExecHash(c.alg);
    ASSERT_TRUE(h.has_value()) << c.alg << ": " << h.error().Message();
    EXPECT_EQ(*h, c.want);
  }
  // Cached: the file is no longer needed.
  std::filesystem::remove(p->Path);
  auto again = p->GetExecHash("sha256");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // Not cached and gone: the open error.
  p->ExecHashes.erase("sha1");
  EXPECT_FALSE(p->GetExecHash("sha1").has_value());
  EXPECT_FALSE(p->ExecHashes.contains("sha1"));

  // An unknown algorithm fails before the (missing) file is opened.
  auto bad = p->GetExecHash("sha512");
  ASSERT_FALSE(bad.has_value());
  // The errors from opening and reading carry the path, so its absence shows that the file was not
  // touched.
  EXPECT_EQ(bad.error().Message().find(p->Path), std::string::npos) << bad.error().Message();
  EXPECT_FALSE(p->ExecHashes.contains("sha512"));

  // A directory is no executable.
  auto dir = make(401, Host::Get().dir);
  // A directory can be opened for reading, so it is the check for a regular file that turns it
  // away.
  EXPECT_FALSE(dir->GetExecHash("sha256").has_value());
}

TEST_F(ProcessTest, FIFOFailsAtOnce) {
  std::string fifo = Host::Get().dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto p = make(402, fifo);
  // Hashing runs on another thread, so that a blocking open shows up as a timeout here instead of
  // hanging the test.
  auto fut = std::async(std::launch::async, [&] { return p->GetExecHash("sha256"); });
  if (fut.wait_for(5s) != std::future_status::ready) {
    // Unblock the reader so that the test ends.
    int fd = ::open(fifo.c_str(), O_WRONLY);
    // Opening the write end releases a reader stuck in open, and closing it gives that reader end
    // of file. This has to happen before returning, because the destructor of a future from
    // std::async waits for its thread.
    if (fd >= 0) ::close(fd);
    FAIL() << "hashing a FIFO blocked";
  }
  auto h = fut.get();
  ASSERT_FALSE(h.has_value());
  EXPECT_NE(h.error().Message().find("not a regular file"), std::string::npos)
      << h.error().Message();
}

// Equal ignores everything but the PID, and an unidentified PID equals nothing, not even itself.
// The PIDs 0 and -255 check that not every special number counts as unidentified.
TEST_F(ProcessTest, IdentityAndText) {
  auto a = make(-2, "/x");
  auto b = make(-2, "/x");
  EXPECT_FALSE(Equal(a.get(), b.get()));
  EXPECT_FALSE(IsIdentified(a.get()));
  EXPECT_FALSE(IsIdentified(nullptr));
  for (int64_t pid : {-3, -1}) EXPECT_FALSE(IsIdentified(make(pid, "").get())) << pid;
  for (int64_t pid : {0, 7, -255}) EXPECT_TRUE(IsIdentified(make(pid, "").get())) << pid;
  EXPECT_TRUE(Equal(make(7, "/a").get(), make(7, "/b").get()));
  EXPECT_FALSE(Equal(make(7, "/a").get(), make(8, "/a").get()));
  EXPECT_FALSE(Equal(make(7, "/a").get(), nullptr));
  EXPECT_EQ(String(nullptr), "?");
  EXPECT_EQ(String(make(7, "/usr/bin/a").get()), "user:/usr/bin/a:7");
}

TEST_F(ProcessTest, OptionAndRecordBody) {
  EXPECT_TRUE(EnableProcessDetection());
  auto opt = config::GetOption(CfgOptionEnableProcessDetectionKey);
  ASSERT_TRUE(opt.has_value());
  EXPECT_EQ((*opt)->Name, "Process Detection");
  EXPECT_EQ((*opt)->ExpertiseLevel, config::ExpertiseLevelDeveloper);
  EXPECT_EQ((*opt)->Annotations->at(std::string(config::DisplayOrderAnnotation)).AsInt(), 528);

  auto p = make(9, "/usr/bin/a");
  p->ExecHashes["md5"] = "ab";
  p->SetLastSeen(5);
  p->Save();
  auto body = p->Marshal(foundation::formats::dsd::JSON);
  ASSERT_TRUE(body.has_value());
  // The JSON text starts after the first byte of the marshalled body, so that byte is skipped.
  std::string json(body->begin() + 1, body->end());
  EXPECT_NE(json.find(R"("Pid":9)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("ExecHashes":{"md5":"ab"})"), std::string::npos) << json;
  // Pins the field order given in Describe at the start and near the end of the record.
  EXPECT_LT(json.find("\"Name\""), json.find("\"UserID\"")) << json;
  EXPECT_LT(json.find("\"LastSeen\""), json.find("\"Error\"")) << json;
}

}  // namespace
}  // namespace firewall::process
