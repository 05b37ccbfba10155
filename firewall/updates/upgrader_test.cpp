/*
 * Exercises the upgrade step of the updates module: probing and replacing a launcher, planning a
 * restart, offering an update to the user and warning about a launcher in the wrong place. The
 * fixture works on one shared Host and swaps parts of the environment, such as clock, program
 * path, random numbers and shutdown, through detail::Seams. Release stores a version and selects
 * it; a test then calls detail::upgrader or detail::upgradeFile and checks files, the restart task
 * or notifications. Because seams and module state are shared, SetUp waits for a running upgrader
 * before it changes them, and TearDown puts them back.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "firewall/updates/host_test.hpp"
#include "foundation/modules/tasks.hpp"

namespace firewall::updates {
namespace {

namespace fs = std::filesystem;
namespace modules = foundation::modules;
namespace notes = foundation::notifications;
using testing::Host;
using testing::WaitUntil;
using namespace std::chrono_literals;

// Returns the bytes unchanged. A file that cannot be opened yields an empty string, so a missing
// file shows up as a content mismatch.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Removing the path first means a directory or symbolic link there is replaced, not written into
// or through. The explicit chmod makes the mode independent of the umask. A failed ASSERT leaves
// only this helper, not the calling test.
void Write(const std::string& path, const std::string& content, mode_t mode) {
  fs::remove_all(path);
  // The temporary stream closes at the end of this statement, so the content is on file before a
  // script is run; Linux refuses to execute a file still open for writing.
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

mode_t Mode(const std::string& path) {
  // lstat describes a link itself, not its target. The mask keeps the permission, setuid, setgid
  // and sticky bits and drops the file type.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Changes the seams in force.
template <class F>
void With(F f) {
  // The whole set is copied, changed and installed again, so successive calls add up: a test can
  // set programPath in one call and randomNumber in the next.
  detail::Seams s = detail::seams();
  f(s);
  detail::setSeams(std::move(s));
}

class UpgraderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = &Host::Get();
    // An Error is true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE on one mean
    // success throughout.
    ASSERT_FALSE(host->startErr) << host->startErr.Message();
    // An upgrader still at work would see the seams change under it, so it has to finish before
    // they are saved and replaced.
    ASSERT_TRUE(WaitUntil([] { return !detail::S().upgraderActive.load(); }));
    saved = detail::seams();
    // The 2 s time-out keeps hanging launchers well below the 5 s limit checked later, the fixed
    // clock makes time-stamped file names predictable, and the empty wait lets a retry follow at
    // once.
    With([](detail::Seams& s) {
      s.probeTimeout = 2s;
      s.now = [] { return int64_t{1700000000}; };
      s.version = [] { return std::string(testing::kTestVersion); };
      s.copyRetryWait = [] {};
    });
    detail::resetForTesting();
    reg = detail::registry();
    ASSERT_NE(reg, nullptr);
  }
  void TearDown() override {
    // Seams set by a test may hold references to its local variables, so they must be gone before
    // the next test starts.
    detail::setSeams(saved);
    detail::resetForTesting();
  }
  // Stores version of identifier (below "linux_amd64/") as the current
  // release, selects and returns its file.
  foundation::updater::File Release(const std::string& id, const std::string& version,
                                    const std::string& content) {
    // File names carry the version with dashes: 1.2.3 becomes 1-2-3.
    std::string dashed = version;
    std::replace(dashed.begin(), dashed.end(), '.', '-');
    const std::string rel = "linux_amd64/" + id;
    // The version goes before an extension, if there is one: start/a.zip at 1.2.3 is stored as
    // start/a_v1-2-3.zip, start/a as start/a_v1-2-3. A dot counts only after the last slash, so
    // one in a directory name does not split the path.
    size_t dot = rel.rfind('.');
    std::string stored = dot != std::string::npos && dot > rel.rfind('/')
                             ? rel.substr(0, dot) + "_v" + dashed + rel.substr(dot)
                             : rel + "_v" + dashed;
    host->Store(stored, content);
    ::chmod((host->dir + "/updates/" + stored).c_str(), 0600);
    EXPECT_FALSE(reg->AddResource(rel, version, true, true, false));
    // Selection follows the add, so that the new version can be the one GetFile returns.
    reg->SelectVersions();
    auto f = reg->GetFile(rel);
    EXPECT_TRUE(f) << rel;
    return *f;
  }

  Host* host = nullptr;
  foundation::updater::ResourceRegistry* reg = nullptr;
  // The seams as they were before SetUp changed them.
  detail::Seams saved;
};

// The name is the last path component without its version suffix. The /a_b/test row shows that an
// underscore in a directory is left alone.
TEST(UpgraderNames, ProgramName) {
  struct Case {
    std::string path, want;
  };
  for (const auto& c : std::vector<Case>{
           {"/opt/x/gatewright-core_v1-2-3", "gatewright-core"},
           {"gatewright-core", "gatewright-core"},
           {"/a/b/wyr-hub_v0-1-0", "wyr-hub"},
           {"/a_b/test", "test"},
           {"", ""},
       }) {
    EXPECT_EQ(detail::programName(c.path), c.want) << c.path;
  }
}

// Each launcher that runs leaves a marker file, which separates "run and rejected" from "rejected
// without being run". A launcher stays in place only if it exits cleanly and prints the release's
// version, give or take white space and a trailing star.
TEST_F(UpgraderTest, LauncherProbeTable) {
  const std::string script = "#!/bin/sh\necho 1.2.3\n";
  auto file = Release("start/probe-launcher", "1.2.3", script);
  const std::string dest = host->dir + "/probe-dest";
  const std::string marker = host->dir + "/probe-ran";
  // Ends in an unfinished printf command; a case appends the argument, so adding '1.2.3*' gives a
  // script that prints 1.2.3*.
  const std::string print = "#!/bin/sh\ntouch " + marker + "\nprintf '%s' ";
  struct Case {
    std::string name;
    std::string content;  // the launcher in place
    mode_t mode;
    // False means that content and mode must both be untouched: a launcher at 0700 stays at 0700.
    bool replaced;
    // Whether the probe may execute the launcher at all.
    bool runs;
  };
  // The failing case prints the right version but exits with 3, so output alone is not enough. The
  // one that closes its output keeps running, so end of output must not be taken for end of
  // process. Mode 0757 lets others write, which rules the file out before it is run.
  std::vector<Case> cases = {
      {"same version, development build", print + "'1.2.3*'\n", 0700, false, true},
      {"same version with white space", print + "' 1.2.3 \n'\n", 0755, false, true},
      {"older version", print + "1.2.2\n", 0755, true, true},
      {"garbage", print + "'not a version'\n", 0700, true, true},
      {"failing", "#!/bin/sh\ntouch " + marker + "\necho 1.2.3\nexit 3\n", 0755, true, true},
      {"hanging", "#!/bin/sh\ntouch " + marker + "\nexec sleep 30\n", 0755, true, true},
      {"hanging after closing its output",
       "#!/bin/sh\ntouch " + marker + "\nexec >/dev/null\nsleep 30\n", 0755, true, true},
      {"endless output", "#!/bin/sh\ntouch " + marker + "\nexec yes 1.2.3\n", 0755, true, true},
      {"writable by others", print + "1.2.3\n", 0757, true, false},
  };
  // Giving a file to another owner needs root, so this case is left out for ordinary users.
  if (::geteuid() == 0) {
    cases.push_back({"another owner", print + "1.2.3\n", 0755, true, false});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker left by the previous case would count as a run of this one.
    fs::remove(marker);
    Write(dest, c.content, c.mode);
    if (c.name == "another owner") {
      // Write creates the file anew under the current user, so the owner can be changed only
      // afterwards.
      ASSERT_EQ(::chown(dest.c_str(), 65534, 65534), 0);
    }
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(detail::upgradeFile(dest, file));
    // A hanging launcher is cut off after the time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(fs::exists(marker), c.runs);
    if (c.replaced) {
      EXPECT_EQ(Read(dest), script);
      // The stored release has mode 0600, so 0755 shows that the upgrade sets the mode itself and
      // does not carry it over.
      EXPECT_EQ(Mode(dest), 0755u);
    } else {
      EXPECT_EQ(Read(dest), c.content);
      EXPECT_EQ(Mode(dest), c.mode);
    }
  }
  // A link in the place of the launcher is never run; a file replaces it.
  Write(host->dir + "/probe-target", print + "1.2.3\n", 0755);
  // create_symlink fails if the name is taken, so the file of the last case has to go first.
  fs::remove(dest);
  fs::remove(marker);
  fs::create_symlink(host->dir + "/probe-target", dest);
  EXPECT_FALSE(detail::upgradeFile(dest, file));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::is_symlink(dest));
  EXPECT_EQ(Read(dest), script);
  // The unchanged target shows that the link was replaced and not written through.
  EXPECT_EQ(Read(host->dir + "/probe-target"), print + "1.2.3\n");

  // A missing launcher is simply copied.
  fs::remove(dest);
  EXPECT_FALSE(detail::upgradeFile(dest, file));
  EXPECT_EQ(Read(dest), script);
  EXPECT_EQ(Mode(dest), 0755u);
}

TEST_F(UpgraderTest, BusyDestinationMovedAside) {
  auto file = Release("start/busy-launcher", "2.0.0", "new");
  // A directory cannot be removed like a file: it stands for a launcher in use.
  const std::string dest = host->dir + "/busy-dest";
  fs::remove_all(dest);
  fs::create_directories(dest + "/inside");
  EXPECT_FALSE(detail::upgradeFile(dest, file));
  EXPECT_EQ(Read(dest), "new");
  // The name is made of the old file name, the fixed clock's seconds and a suffix. Finding
  // "inside" below it shows that the old entry was moved whole, not deleted.
  EXPECT_TRUE(fs::exists(reg->TmpDir()->Path() + "/busy-dest-1700000000-upgraded/inside"));
}

TEST_F(UpgraderTest, CopyRetriedOnce) {
  auto file = Release("start/retry-launcher", "2.0.0", "new");
  const std::string dest = host->dir + "/retry-dest";
  fs::remove_all(dest);
  // A source that others may have changed is refused; it is mended while
  // the upgrade waits for its second try.
  ASSERT_EQ(::chmod(file.Path().c_str(), 0666), 0);
  int waits = 0;
  // The hook runs between the two tries: the first copy fails on mode 0666, the hook sets 0600,
  // and the second copy succeeds.
  With([&](detail::Seams& s_) {
    s_.copyRetryWait = [&] {
      ++waits;
      ::chmod(file.Path().c_str(), 0600);
    };
  });
  EXPECT_FALSE(detail::upgradeFile(dest, file));
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(Read(dest), "new");

  // Failing twice: the second error is the step's.
  fs::remove_all(dest);
  ASSERT_EQ(::chmod(file.Path().c_str(), 0666), 0);
  waits = 0;
  // This hook only counts and mends nothing, so the second try fails as well. One wait still means
  // there is no third try.
  With([&](detail::Seams& s_) { s_.copyRetryWait = [&] { ++waits; }; });
  Error err = detail::upgradeFile(dest, file);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(err.Message(), file.Path() + " is writable by group or others");
  EXPECT_FALSE(fs::exists(dest));
  ::chmod(file.Path().c_str(), 0600);

  // Only files of the update storage are copied.
  EXPECT_EQ(detail::CopyFile("/etc/hostname", dest).Message(),
            "/etc/hostname is not in the update storage");
}

TEST_F(UpgraderTest, LauncherInTheDataRoot) {
  // Neither of the program names that the restart tests below use, so that this test concerns the
  // launcher alone.
  With([&](detail::Seams& s_) { s_.programPath = [] { return std::string("/opt/host/other"); }; });
  Release("start/gatewright-start", "1.2.3", "#!/bin/sh\necho 1.2.3\n");
  EXPECT_FALSE(detail::upgrader());
  const std::string launcher = host->dir + "/gatewright-start";
  EXPECT_EQ(Read(launcher), "#!/bin/sh\necho 1.2.3\n");
  EXPECT_EQ(Mode(launcher), 0755u);
  // The held handle is current: nothing to do until a newer one is selected.
  Write(launcher, "changed", 0755);
  // The text "changed" is no launcher that reports 1.2.3, so a probe would have led to a
  // replacement. Its survival shows that the file was not looked at again.
  EXPECT_FALSE(detail::upgrader());
  EXPECT_EQ(Read(launcher), "changed");
}

TEST_F(UpgraderTest, HubRestartScheduledOnce) {
  With([&](detail::Seams& s_) {
    s_.programPath = [] { return std::string("/opt/hub/wyr-hub_v1-0-0"); };
  });
  std::atomic<int> draws{0};
  uint64_t maxAsked = 0;
  With([&](detail::Seams& s_) {
    // A fixed draw makes the planned time predictable: 42 is taken as minutes, and the recorded
    // maximum shows the range asked for.
    s_.randomNumber = [&](uint64_t max) -> Result<uint64_t> {
      ++draws;
      maxAsked = max;
      return 42;
    };
  });
  std::shared_ptr<modules::Task> task;
  {
    // The pointer is copied under the state's mutex; the shared copy is then used without it.
    std::lock_guard l(detail::S().mu);
    task = detail::S().restartTask;
  }
  ASSERT_NE(task, nullptr);
  // The zero time stands for "not scheduled", so any later value of ExecuteAt comes from the
  // upgrader.
  task->Schedule(modules::WallTime{});

  // The same version as the running one: nothing.
  Release("hub/wyr-hub", testing::kTestVersion, "hub");
  EXPECT_FALSE(detail::upgrader());
  EXPECT_EQ(draws, 0);
  EXPECT_EQ(task->ExecuteAt(), modules::WallTime{});

  // A newer one: a restart within 0 to 180 minutes, once.
  Release("hub/wyr-hub", "2.0.0", "hub2");
  // Clock readings before and after the call bracket the planned time: it must lie 42 minutes
  // after some moment between them, with 5 s to spare on both sides.
  auto before = std::chrono::system_clock::now();
  EXPECT_FALSE(detail::upgrader());
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(maxAsked, 180u);
  auto at = task->ExecuteAt();
  EXPECT_GE(at, before + 42min - 5s);
  EXPECT_LE(at, std::chrono::system_clock::now() + 42min + 5s);
  Release("hub/wyr-hub", "3.0.0", "hub3");
  EXPECT_FALSE(detail::upgrader());
  // A still newer release must neither draw again nor move the time, or frequent releases could
  // keep pushing the restart back.
  EXPECT_EQ(draws, 1);
  EXPECT_EQ(task->ExecuteAt(), at);
  // The task belongs to the shared module state, so the planned restart is cleared before other
  // tests run.
  task->Schedule(modules::WallTime{});
}

TEST_F(UpgraderTest, CoreUpdateOfferedOncePerVersion) {
  With([&](detail::Seams& s_) {
    s_.programPath = [] { return std::string("/opt/core/gatewright-core_v1-0-0"); };
  });
  std::atomic<int> shutdowns{0};
  // Counting in place of a real shutdown keeps the shared framework running for the remaining
  // checks.
  With([&](detail::Seams& s_) { s_.shutdown = [&](modules::Framework&) {
      ++shutdowns;
      return foundation::errors::Error();
    }; });
  const std::string id(detail::kCoreUpdateID);
  // Clears notifications left by earlier tests, which could otherwise be found under the same ID.
  notes::detail::resetForTesting();

  Release("core/gatewright-core", "2.0.0", "core");
  EXPECT_FALSE(detail::upgrader());
  auto n = host->Active(id);
  ASSERT_NE(n, nullptr);
  // The fields are read under the notification's lock, which is released before an action is
  // selected on the same object.
  n->Lock();
  EXPECT_EQ(n->Title, "Gatewright Update v2.0.0");
  EXPECT_EQ(n->Message,
            "A new Gatewright version is available! Restart the Gatewright to upgrade to 2.0.0.");
  EXPECT_EQ(n->Category, "Core");
  EXPECT_TRUE(n->ShowOnSystem);
  ASSERT_EQ(n->AvailableActions.size(), 2u);
  EXPECT_EQ(n->AvailableActions[0]->ID, "restart");
  EXPECT_EQ(n->AvailableActions[1]->Text, "Not now");
  n->Unlock();
  // "later" deletes it; the same version is not offered again.
  n->selectAndExecuteAction("later");
  ASSERT_TRUE(WaitUntil([&] { return host->Active(id) == nullptr; }));
  // Only the notifications are reset, not the state of the updates module, so the version already
  // offered must be remembered there and not by the old notification.
  notes::detail::resetForTesting();
  EXPECT_FALSE(detail::upgrader());
  EXPECT_EQ(host->Active(id), nullptr);

  // A newer version is offered; "restart" twice restarts once.
  Release("core/gatewright-core", "3.0.0", "core3");
  EXPECT_FALSE(detail::upgrader());
  n = host->Active(id);
  ASSERT_NE(n, nullptr);
  n->selectAndExecuteAction("restart");
  ASSERT_TRUE(WaitUntil([&] { return shutdowns.load() == 1; }));
  EXPECT_EQ(host->fw->ExitStatusCode(), detail::kRestartExitCode);
  // Set back to 0 so that a second restart would be noticed: the last check fails if either call
  // below sets the code again.
  host->fw->SetExitStatusCode(0);
  EXPECT_FALSE(detail::automaticRestart());
  DelayedRestart(0s);  // a scheduled restart after the user's does nothing either
  // There is no condition to wait for when nothing should happen, so a wrongly started restart
  // gets a short time to show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(shutdowns.load(), 1);
  EXPECT_EQ(host->fw->ExitStatusCode(), 0);
}

TEST_F(UpgraderTest, ParentPathCheck) {
  const std::string id(detail::kUnsupportedParentID);
  std::string name, path;
  // The lambdas refer to name and path, so assigning those two in the loop changes the reported
  // parent without new seams. The process number is arbitrary, as the lookups ignore it.
  With([&](detail::Seams& s) {
    s.parent = []() -> Result<pid_t> { return 4242; };
    s.processName = [&](pid_t) -> Result<std::string> { return name; };
    s.processPath = [&](pid_t) -> Result<std::string> { return path; };
  });
  struct Case {
    std::string name, path;
    bool warned;
  };
  // The sub/.. row needs the path normalised before it is compared. The last row shows that a
  // parent with another name causes no warning wherever it lies.
  for (const auto& c : std::vector<Case>{
           {"gatewright-start", host->dir + "/gatewright-start", false},
           {"gatewright-start", host->dir + "/sub/../gatewright-start", false},
           {"gatewright-start", "/usr/bin/gatewright-start", true},
           // A text prefix of the data root is not inside it.
           {"gatewright-start", host->dir + "-other/gatewright-start", true},
           {"systemd", "/usr/lib/systemd/systemd", false},
       }) {
    SCOPED_TRACE(c.path);
    notes::detail::resetForTesting();
    name = c.name;
    path = c.path;
    detail::warnOnIncorrectParentPath();
    auto n = host->Active(id);
    // Checks both directions: a missing warning fails the row just as an unwanted one does.
    ASSERT_EQ(n != nullptr, c.warned);
    if (!n) continue;
    n->Lock();
    EXPECT_EQ(n->Title, "Unsupported Launcher");
    EXPECT_EQ(n->Type, notes::Type::Warning);
    EXPECT_EQ(n->Message,
              "The Gatewright has been launched by an unexpected gatewright-start "
              "binary at " +
                  c.path +
                  ". Please configure your system to use the "
                  "binary at " +
                  host->dir +
                  "/gatewright-start as this version will be "
                  "kept up to date automatically.");
    n->Unlock();
  }
  notes::detail::resetForTesting();
}

// A data root reached through a symbolic link: the kernel names the
// launcher by its resolved path, which is the data root's all the same.
TEST_F(UpgraderTest, ParentPathCheckThroughALink) {
  const std::string id(detail::kUnsupportedParentID);
  const std::string real = host->dir + "/link-target";
  const std::string link = host->dir + "/link-root";
  fs::remove_all(real);
  fs::remove_all(link);
  fs::create_directories(real);
  fs::create_directory_symlink(real, link);
  // Built from the link, not from its target, so that the data root's own path is the unresolved
  // one.
  auto root = foundation::utils::NewDirStructure(link, 0755);
  foundation::updater::ResourceRegistry linked;
  ASSERT_FALSE(linked.Initialize(root->ChildDir("updates", 0755)));
  // Puts the fixture's registry back even when an ASSERT returns early. It is declared after
  // linked and so destroyed before it, which keeps the module from pointing at a dead registry.
  struct Restore {
    foundation::updater::ResourceRegistry* reg;
    ~Restore() { detail::setRegistryForTesting(reg); }
  } restore{reg};
  detail::setRegistryForTesting(&linked);
  ASSERT_EQ(detail::dataRootPath(), link);

  std::string path;
  With([&](detail::Seams& s) {
    s.parent = []() -> Result<pid_t> { return 4242; };
    s.processName = [](pid_t) -> Result<std::string> { return std::string("gatewright-start"); };
    s.processPath = [&](pid_t) -> Result<std::string> { return path; };
  });
  struct Case {
    std::string path;
    bool warned;
  };
  // The first two rows spell the same place, resolved and through the link. The third is the
  // host's usual data root, which lies outside the linked one and so is warned about.
  for (const auto& c : std::vector<Case>{
           {fs::canonical(real).string() + "/gatewright-start", false},
           {link + "/gatewright-start", false},
           {host->dir + "/gatewright-start", true},
       }) {
    SCOPED_TRACE(c.path);
    notes::detail::resetForTesting();
    path = c.path;
    detail::warnOnIncorrectParentPath();
    auto n = host->Active(id);
    ASSERT_EQ(n != nullptr, c.warned);
    if (!n) continue;
    n->Lock();
    // The message names the data root as it was given.
    EXPECT_NE(n->Message.find("use the binary at " + link + "/gatewright-start as"),
              std::string::npos)
        << n->Message;
    n->Unlock();
  }
  notes::detail::resetForTesting();
}

TEST(UpgraderProcess, OwnNameAndPath) {
  // The kernel keeps 15 characters of the name; the rest comes from the
  // command line.
  const detail::Seams saved = detail::seams();
  // The real lookups are wanted here, so the defaults are installed just long enough to copy them.
  detail::resetSeams();
  const detail::Seams s = detail::seams();
  detail::setSeams(saved);
  auto name = s.processName(::getpid());
  ASSERT_TRUE(name) << name.error().Message();
  // The name has 21 characters; the kernel's 15 alone would give "firewall_update".
  EXPECT_EQ(*name, "firewall_updates_test");
  auto path = s.processPath(::getpid());
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->ends_with("/firewall_updates_test")) << *path;
  EXPECT_FALSE(s.processName(-1));
}

TEST(UpgraderRestart, ExitsWith23Once) {
  // In this style the child process starts the test binary afresh and does not carry on from a
  // fork, which matters because the process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child asks for a restart twice, waits for the shutdown to complete and exits with the
  // framework's code; a failed start exits with 1 instead. The parent checks for code 23 and for a
  // single stop of the module in the error output.
  EXPECT_EXIT(
      {
        auto* fw = modules::Framework::New();
        fw->SetLogSink([](modules::LogLevel, const std::string&) {});
        std::atomic<int> stops{0};
        modules::Module* m = fw->Register("updates", nullptr, nullptr, [&] {
          ++stops;
          return Error();
        });
        {
          std::lock_guard l(detail::S().mu);
          detail::S().module = m;
        }
        if (fw->Start()) std::_Exit(1);
        (void)detail::automaticRestart();
        (void)detail::automaticRestart();
        fw->ShutdownCompleted().Wait();
        std::fprintf(stderr, "stops=%d\n", stops.load());
        std::fflush(stderr);
        std::_Exit(fw->ExitStatusCode());
      },
      ::testing::ExitedWithCode(23), "stops=1\n");
}

}  // namespace
}  // namespace firewall::updates
