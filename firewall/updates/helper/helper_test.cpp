/*
 * These tests check the update policy against a real registry over a temporary directory: the
 * index list for each channel, the mandatory and unpacked resources, and the mode repair of the
 * sandbox program. The fixture's helpers create files below the storage directory and read back
 * indexes and modes. The repair keeps its archive handle in process-wide state, so the fixture
 * clears it around each test, and a test that needs a fresh attempt clears it in between. Cases
 * that need files owned by root adapt or are skipped when run as another user.
 */
#include "firewall/updates/helper/helper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "foundation/utils/dirs.hpp"

namespace firewall::updates::helper {
namespace {

namespace fs = std::filesystem;
namespace updater = foundation::updater;

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path().string() + "/updates-helper.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    root = foundation::utils::NewDirStructure(dir + "/updates", 0755);
    reg = std::make_unique<updater::ResourceRegistry>();
    ASSERT_FALSE(reg->Initialize(root.get()));
    // A handle left by an earlier test would belong to that test's registry and could make the
    // repair return early. It is dropped again in TearDown, before reg is freed.
    detail::resetForTesting();
  }
  void TearDown() override {
    detail::resetForTesting();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Path(const std::string& rel) const { return dir + "/updates/" + rel; }
  void Store(const std::string& rel, const std::string& content = "x") const {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel)) << content;
  }
  bool Exists(const std::string& rel) const { return fs::exists(Path(rel)); }
  // Flattens the index list into one string, such as "stable.json beta.json(pre)", so a single
  // comparison covers paths, order and pre-release marks.
  std::string Indexes() {
    std::string out;
    for (const auto& i : reg->getIndexes()) {
      out += (out.empty() ? "" : " ") + i.Path + (i.PreRelease ? "(pre)" : "");
    }
    return out;
  }
  // Uses lstat so that a link would show its own mode and not its target's. The mask keeps the
  // set-ID and sticky bits along with the permissions.
  mode_t Mode(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat(Path(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }

  std::string dir;
  std::unique_ptr<foundation::utils::DirStructure> root;
  std::unique_ptr<updater::ResourceRegistry> reg;
};

// Each case fixes which optional index files exist, calls SetIndexes, and compares the list, the
// pre-release switch and the files left on disk.
TEST_F(HelperTest, IndexesByChannel) {
  const std::string base = "all/intel/intel.json stable.json";
  struct Case {
    std::string channel;
    std::vector<std::string> stored;  // optional index files present before
    bool remove;
    std::string want;
    bool pre;
    std::vector<std::string> left;  // optional index files present after
  };
  const std::vector<std::string> all = {"beta.json", "staging.json", "support.json"};
  std::vector<Case> cases = {
      {"stable", all, true, base, false, {}},
      {"stable", all, false, base, false, all},
      {"stable", {}, true, base, false, {}},  // nothing to delete is no error
      {"beta", all, true, base + " beta.json(pre)", true, {"beta.json"}},
      {"staging",
       all,
       true,
       base + " beta.json(pre) staging.json(pre)",
       true,
       {"beta.json", "staging.json"}},
      {"support", all, true, base + " support.json", false, {"support.json"}},
      {"bogus", all, true, base, false, {}},
      // The empty channel takes what is stored and deletes nothing else.
      {"", all, true, base + " beta.json(pre) staging.json(pre) support.json", true, all},
      {"", {"support.json"}, true, base + " support.json", false, {"support.json"}},
      {"", {"staging.json"}, true, base + " staging.json(pre)", true, {"staging.json"}},
      {"", {}, true, base, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("channel \"" + c.channel + "\" stored " + std::to_string(c.stored.size()));
    // Clears what the previous case left, so the files present are exactly those the case names.
    for (const auto& f : all) fs::remove(Path(f));
    for (const auto& f : c.stored) Store(f, "{}");
    // Starts from the opposite of the expected value, so the check passes only if SetIndexes
    // really sets the switch.
    reg->SetUsePreReleases(!c.pre);
    EXPECT_FALSE(SetIndexes(*reg, c.channel, c.remove));
    EXPECT_EQ(Indexes(), c.want);
    EXPECT_EQ(reg->UsePreReleases.load(), c.pre);
    for (const auto& f : all) {
      // Checks each optional file both ways: one listed in left must survive, and one not listed
      // must be gone.
      bool want = std::find(c.left.begin(), c.left.end(), f) != c.left.end();
      EXPECT_EQ(Exists(f), want) << f;
    }
  }
}

TEST_F(HelperTest, AFailedDeletionStillSetsTheList) {
  // Directories in the place of index files cannot be removed as files.
  fs::create_directories(Path("beta.json/x"));
  // Two deletions have to fail, or the test could not tell the last error from the first. The
  // child entry makes each directory non-empty, so a plain remove fails.
  fs::create_directories(Path("support.json/x"));
  Error err = SetIndexes(*reg, "stable", true);
  ASSERT_TRUE(err);
  // The last failure is the one returned.
  EXPECT_TRUE(err.Message().starts_with("failed to delete unused index support.json: remove " +
                                        Path("support.json")))
      << err.Message();
  // Both failures leave the list the same as for a clean switch to stable.
  EXPECT_EQ(Indexes(), "all/intel/intel.json stable.json");
}

TEST_F(HelperTest, MandatoryAndUnpacked) {
  std::vector<std::string> full = {
      "all/intel/lists/index.dsd",
      "all/intel/lists/base.dsdl",
      "all/intel/lists/intermediate.dsdl",
      "all/intel/lists/urgent.dsdl",
      "all/intel/geoip/geoipv4.mmdb.gz",
      "all/intel/geoip/geoipv6.mmdb.gz",
      "linux_amd64/core/gatewright-core",
      "linux_amd64/start/gatewright-start",
      "linux_amd64/notifier/gatewright-notifier",
      "linux_amd64/app/gatewright-app.zip",
      "all/ui/modules/gatewright.zip",
      "all/ui/modules/assets.zip",
  };
  // Compares whole vectors, so the order counts as well as the content.
  EXPECT_EQ(MandatoryUpdates(), full);
  EXPECT_EQ(AutoUnpackUpdates(), std::vector<std::string>{"linux_amd64/app/gatewright-app.zip"});
  // The flag is process-wide, so it is set back below for the tests that follow.
  IntelOnly() = true;
  // The first six entries are the ones below "all/intel/"; the programs and user interface
  // archives drop out.
  EXPECT_EQ(MandatoryUpdates(), std::vector<std::string>(full.begin(), full.begin() + 6));
  EXPECT_TRUE(AutoUnpackUpdates().empty());
  IntelOnly() = false;
}

// The identifier that EnsureChromeSandboxPermissions builds with PlatformIdentifier on x86-64
// Linux.
constexpr const char* kApp = "linux_amd64/app/gatewright-app.zip";

TEST_F(HelperTest, SandboxPermissionOncePerArchive) {
  // Files made here belong to the effective user, and setSandboxMode accepts only those owned by
  // root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the sandbox program";
  // Not stored and offline: nothing to do.
  ASSERT_FALSE(reg->AddResource(kApp, "1.0.0", false, true, false));
  reg->SelectVersions();
  // The lookup fails as not available locally, which counts as success and leaves no handle held,
  // so the later call with a stored archive does the work.
  EXPECT_FALSE(EnsureChromeSandboxPermissions(*reg));

  const std::string v1 = "linux_amd64/app/gatewright-app_v1-0-0";
  Store(v1 + ".zip");
  Store(v1 + "/chrome-sandbox");
  // Set explicitly so that the umask plays no part: 0755 has no write bit for group or others and
  // passes the check.
  fs::permissions(Path(v1 + "/chrome-sandbox"), fs::perms(0755));
  ASSERT_FALSE(reg->ScanStorage(""));
  reg->SelectVersions();
  EXPECT_FALSE(EnsureChromeSandboxPermissions(*reg));
  EXPECT_EQ(Mode(v1 + "/chrome-sandbox"), 04755u);

  // Same archive, no upgrade: left alone.
  fs::permissions(Path(v1 + "/chrome-sandbox"), fs::perms(0755));
  // The held handle reports no upgrade, so the call returns before it reaches the file. The mode
  // reset by hand is what makes this visible.
  EXPECT_FALSE(EnsureChromeSandboxPermissions(*reg));
  EXPECT_EQ(Mode(v1 + "/chrome-sandbox"), 0755u);

  // A newer archive is repaired again.
  const std::string v2 = "linux_amd64/app/gatewright-app_v2-0-0";
  Store(v2 + ".zip");
  Store(v2 + "/chrome-sandbox");
  fs::permissions(Path(v2 + "/chrome-sandbox"), fs::perms(0755));
  ASSERT_FALSE(reg->ScanStorage(""));
  // Marks the stored 2.0.0 as available and the current release. Once it is selected, the held
  // 1.0.0 handle reports an upgrade and the repair runs for the new directory.
  ASSERT_FALSE(reg->AddResource(kApp, "2.0.0", true, true, false));  // the new release
  reg->SelectVersions();
  EXPECT_FALSE(EnsureChromeSandboxPermissions(*reg));
  EXPECT_EQ(Mode(v2 + "/chrome-sandbox"), 04755u);
}

// Puts a different unsuitable object in the sandbox program's place for each case, and checks both
// the error and that files outside the storage keep their modes.
TEST_F(HelperTest, SandboxPermissionOnlyForARootOwnedRegularFile) {
  const std::string v1 = "linux_amd64/app/gatewright-app_v1-0-0";
  Store(v1 + ".zip");
  // Lies beside the temporary directory, not in it, and serves as the target of the "link" case.
  std::ofstream(dir + "-outside") << "x";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;  // makes the sandbox program at the path
    std::string want;                              // error suffix
  };
  std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, "No such file or directory"},
      {"link", [&](const std::string& p) { fs::create_symlink(dir + "-outside", p); },
       "Too many levels of symbolic links"},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, "is not a regular file"},
      {"group-writable",
       [](const std::string& p) {
         std::ofstream(p) << "x";
         // 0775 is the accepted 0755 plus the group write bit, so only that check can refuse it
         // when root runs the test.
         fs::permissions(p, fs::perms(0775));
       },
       "is writable by group or others"},
      {"not root's",
       [](const std::string& p) {
         std::ofstream(p) << "x";
         if (::chown(p.c_str(), 65534, 65534) != 0) {
           // FAIL returns from the lambda only; the failure is recorded and the loop goes on.
           FAIL();
         }
       },
       "is not owned by root"},
  };
  if (::geteuid() != 0) {
    // Files a test makes are not root's: that is the refusal seen then.
    for (auto& c : cases) {
      // setSandboxMode checks the owner before the write bits, so for another user the owner error
      // comes first.
      if (c.name == "group-writable") c.want = "is not owned by root";
    }
    // Giving a file to another user needs root, so this case cannot be set up otherwise.
    std::erase_if(cases, [](const Case& c) { return c.name == "not root's"; });
  }
  ASSERT_FALSE(reg->ScanStorage(""));
  reg->SelectVersions();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left its handle held; without this reset the call would return success at
    // once and test nothing.
    detail::resetForTesting();
    fs::remove_all(Path(v1));
    // Rebuilds only the unpacked directory. The archive beside it stays stored, so the registry's
    // lookup goes on succeeding.
    fs::create_directories(Path(v1));
    c.make(Path(v1 + "/chrome-sandbox"));
    Error err = EnsureChromeSandboxPermissions(*reg);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("failed to chmod: ")) << err.Message();
    // Only the ending is compared, because the middle of the message holds the temporary path.
    EXPECT_TRUE(err.Message().ends_with(c.want)) << err.Message();
    struct stat st {};
    // Uses stat on the link's target: 07000 covers the set-user-ID, set-group-ID and sticky bits,
    // none of which may have appeared.
    ASSERT_EQ(::stat((dir + "-outside").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
  }
  // A link in the place of the unpacked directory is refused too.
  detail::resetForTesting();
  fs::remove_all(Path(v1));
  fs::create_directories(dir + "-elsewhere");
  std::ofstream(dir + "-elsewhere/chrome-sandbox") << "x";
  fs::permissions(dir + "-elsewhere/chrome-sandbox", fs::perms(0755));
  // The program behind this link would pass the mode check, so the refusal has to come from
  // opening the directory without following links.
  fs::create_directory_symlink(dir + "-elsewhere", Path(v1));
  Error err = EnsureChromeSandboxPermissions(*reg);
  ASSERT_TRUE(err);
  // Opening a link with both O_DIRECTORY and O_NOFOLLOW can report either error, so both are
  // accepted.
  EXPECT_TRUE(err.Message().ends_with("Not a directory") ||
              err.Message().ends_with("Too many levels of symbolic links"))
      << err.Message();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "-elsewhere/chrome-sandbox").c_str(), &st), 0);
  // The mode is still the 0755 set above, so nothing was changed through the link.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Other names are never touched.
  EXPECT_TRUE(detail::setSandboxMode(dir + "-outside", 04755));
  // These are siblings of the temporary directory, so TearDown would not remove them.
  for (const char* p : {"-outside", "-elsewhere"}) fs::remove_all(dir + p);
}

TEST_F(HelperTest, SandboxArchiveFetchFailure) {
  // Online with no reachable server: the fetch fails with its own error.
  reg->Online = true;
  // An empty URL list makes the fetch fail without touching the network.
  reg->UpdateURLs = {};
  reg->RetryWaitUnit = std::chrono::milliseconds(0);
  // Known but not available, so the online registry has to try a download.
  ASSERT_FALSE(reg->AddResource(kApp, "1.0.0", false, true, false));
  reg->SelectVersions();
  Error err = EnsureChromeSandboxPermissions(*reg);
  ASSERT_TRUE(err);
  // Unlike the offline case, this is not the "not available locally" error, so it is wrapped and
  // returned and not taken as success.
  EXPECT_EQ(err.Message(), "failed to get file: no update URLs configured");
}

}  // namespace
}  // namespace firewall::updates::helper
