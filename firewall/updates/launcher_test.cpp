// Upgrades of a launcher stand-in (a shell script that answers "version
// --short") in a scratch data root: whatever fails or stops an upgrade, a
// whole, runnable launcher stays in place.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "firewall/updates/host_test.hpp"
#include "firewall/updates/internal.hpp"
#include "foundation/utils/eventually_test.hpp"
#include "foundation/utils/renameio/renameio.hpp"
#include "foundation/utils/tempdir_test.hpp"

extern char** environ;

namespace firewall::updates {
namespace {

namespace fs = std::filesystem;
namespace modules = foundation::modules;
namespace updater = foundation::updater;
using foundation::utils::testing::eventually;
using namespace std::chrono_literals;

// Set in a child run of a test: its scratch data root, and what it does.
constexpr const char* kDirEnv = "GW_LAUNCHER_TEST_DIR";
constexpr const char* kModeEnv = "GW_LAUNCHER_TEST_MODE";

constexpr const char* kOld = "1.0.0";
constexpr const char* kNew = "2.0.0";

// A launcher stand-in of that version, padded with a comment to size bytes.
std::string Launcher(const std::string& version, size_t size = 0) {
  std::string s =
      "#!/bin/sh\n[ \"$1 $2\" = \"version --short\" ] && echo " + version + "\nexit 0\n";
  if (s.size() + 2 < size) s += "#" + std::string(size - s.size() - 2, 'x') + "\n";
  return s;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

uint64_t FreeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Starts argv with extra added to the environment, its output into log.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
            const std::string& log) {
  std::vector<std::string> env(extra);
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The current test's filter and this program's path.
std::string ThisTest() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}
std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs the current test again in a child with extra added to its
// environment, its output into log; wrapper (a command line) comes before
// the program when given.
pid_t RunThisTestAgain(const std::vector<std::string>& extra, const std::string& log,
                       std::vector<std::string> wrapper = {}) {
  wrapper.push_back(Self());
  wrapper.push_back("--gtest_filter=" + ThisTest());
  return Spawn(wrapper, extra, log);
}

class LauncherUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Work of a module started by another test of this program ends first.
    ASSERT_TRUE(eventually([] { return !detail::S().upgraderActive.load(); }));
    if (const char* d = std::getenv(kDirEnv)) {
      dir = d;
      mode = std::getenv(kModeEnv) ? std::getenv(kModeEnv) : "";
    } else {
      dir = fs::temp_directory_path().string() + "/launcher-upgrade.XXXXXX";
      ASSERT_NE(::mkdtemp(dir.data()), nullptr);
      owned = true;
    }
    launcher = dir + "/gatewright-start";
    root = foundation::utils::NewDirStructure(dir + "/updates", 0755);
    reg = std::make_unique<updater::ResourceRegistry>();
    ASSERT_FALSE(reg->Initialize(root.get()));
    saved = detail::registry();
    detail::setRegistryForTesting(reg.get());
    savedSeams = detail::seams();
    detail::Seams s = savedSeams;
    s.probeTimeout = 5s;
    s.now = [] { return int64_t{1700000000}; };
    s.copyRetryWait = [this] { ++retries; };
    s.upgradeStep = nullptr;
    detail::setSeams(s);
  }
  void TearDown() override {
    detail::setSeams(savedSeams);
    detail::setRegistryForTesting(saved);
    if (owned) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }

  // Stores content as version of the platform resource "start/<name>" and
  // gives its file.
  updater::File Release(const std::string& name, const std::string& version,
                        const std::string& content) {
    std::string dashed = version;
    std::replace(dashed.begin(), dashed.end(), '.', '-');
    const std::string id = "linux_amd64/start/" + name;
    const std::string stored = dir + "/updates/" + id + "_v" + dashed;
    fs::create_directories(fs::path(stored).parent_path());
    std::ofstream(stored, std::ios::binary) << content;
    ::chmod(stored.c_str(), 0600);
    EXPECT_FALSE(reg->AddResource(id, version, true, true, false));
    reg->SelectVersions();
    auto f = reg->GetFile(id);
    EXPECT_TRUE(f) << id;
    return *f;
  }
  // Puts the old launcher in place.
  void InstallOld() {
    fs::remove_all(launcher);
    std::ofstream(launcher, std::ios::binary) << Launcher(kOld);
    ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
  }
  // What the launcher in place answers to "version --short" when run the
  // way a service starts it; "" when it cannot be run. Read through a pipe:
  // the disk may be full.
  std::string Answer() {
    FILE* p = ::popen(("exec '" + launcher + "' version --short 2>/dev/null").c_str(), "r");
    if (p == nullptr) return "";
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Files the upgrades left in the temporary directory.
  std::vector<std::string> TmpEntries() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(reg->TmpDir()->Path(), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Runs this test again in a child with the scratch data root and mode;
  // wrapper (a command line) comes before the program when given.
  pid_t RunAgain(const std::string& childMode, std::vector<std::string> wrapper = {}) {
    return RunThisTestAgain(
        {std::string(kDirEnv) + "=" + dir, std::string(kModeEnv) + "=" + childMode},
        dir + "/child.log", std::move(wrapper));
  }

  std::string dir, launcher, mode;
  bool owned = false;
  int retries = 0;
  std::unique_ptr<foundation::utils::DirStructure> root;
  std::unique_ptr<updater::ResourceRegistry> reg;
  updater::ResourceRegistry* saved = nullptr;
  detail::Seams savedSeams;
};

// A copy that fails before it is complete leaves the old launcher as it
// was, and the pending copy goes; a normal one installs the new launcher,
// mode 0755.
TEST_F(LauncherUpgradeTest, FailedCopyKeepsTheOldLauncher) {
  const std::string elsewhere = dir + "/elsewhere";
  std::ofstream(elsewhere) << Launcher(kNew);
  ::chmod(elsewhere.c_str(), 0755);
  struct Case {
    std::string name;
    std::function<void(const std::string& stored)> spoil;
    std::string error;  // "" for success
  };
  std::vector<Case> cases = {
      {"group-writable stored version", [](const std::string& p) { ::chmod(p.c_str(), 0620); },
       " is writable by group or others"},
      {"stored version is a link",
       [&](const std::string& p) {
         fs::remove(p);
         fs::create_symlink(elsewhere, p);
       },
       "open "},
      {"stored version missing", [](const std::string& p) { fs::remove(p); }, "open "},
      {"nothing wrong", [](const std::string&) {}, ""},
  };
  if (::geteuid() == 0) {
    cases.insert(cases.begin(),
                 {"stored version of another owner",
                  [](const std::string& p) { (void)::chown(p.c_str(), 65534, 65534); },
                  " is not owned by the running user"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallOld();
    ASSERT_EQ(Answer(), kOld);
    // A new resource each time: a stored version is never written twice.
    auto file = Release("case-" + std::to_string(&c - cases.data()), kNew, Launcher(kNew));
    c.spoil(file.Path());
    retries = 0;
    Error err = detail::upgradeFile(launcher, file);
    EXPECT_EQ(retries, c.error.empty() ? 0 : 1);
    EXPECT_EQ(TmpEntries(), std::vector<std::string>{});
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(Answer(), kNew);
      EXPECT_EQ(Mode(launcher), 0755u);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    EXPECT_EQ(Answer(), kOld);
    EXPECT_EQ(Read(launcher), Launcher(kOld));
    EXPECT_EQ(Mode(launcher), 0755u);
  }
}

// On a disk without room for the new launcher, the old one stays whole and
// runnable, and the pending copy gives its space back. Runs again in a
// private mount namespace with the data root on a small tmpfs.
TEST_F(LauncherUpgradeTest, FullDiskKeepsTheOldLauncher) {
  if (mode.empty()) {
    const std::vector<std::string> wrapper = {
        "unshare", "-m", "--",
        "sh",      "-c", "mount -t tmpfs -o size=8m tmpfs \"$0\" || exit 77; exec \"$@\"",
        dir};
    if (int st = Reap(Spawn({"unshare", "-m", "true"}, {}, dir + "/probe.log"));
        !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      GTEST_SKIP() << "no mount namespace (unshare -m refused): " << Read(dir + "/probe.log");
    }
    // The child's data root is the tmpfs mounted over this one.
    const int status = Reap(RunAgain("small disk", wrapper));
    const std::string out = Read(dir + "/child.log");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs: " << out;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  ASSERT_LT(FreeBytes(dir), 9u << 20) << "not on the small disk";
  InstallOld();
  auto file = Release("big", kNew, Launcher(kNew, 2 << 20));
  // Fill the disk to the last byte.
  const std::string filler = dir + "/filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(64 * 1024, 'f');
    for (size_t chunk = block.size(); chunk > 0;) {
      if (::write(fd, block.data(), chunk) < 0) chunk /= 2;
    }
    ::close(fd);
  }
  const uint64_t full = FreeBytes(dir);
  ASSERT_LT(full, 4096u);

  Error err = detail::upgradeFile(launcher, file);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no space left on device"), std::string::npos) << err.Message();
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(Answer(), kOld);
  EXPECT_EQ(Read(launcher), Launcher(kOld));
  EXPECT_EQ(Mode(launcher), 0755u);
  EXPECT_EQ(TmpEntries(), std::vector<std::string>{});
  EXPECT_EQ(FreeBytes(dir), full) << "the pending copy gave its space back";

  // With room again the upgrade goes through.
  fs::remove(filler);
  EXPECT_FALSE(detail::upgradeFile(launcher, file));
  EXPECT_EQ(Answer(), kNew);
  EXPECT_EQ(Mode(launcher), 0755u);
}

// The process doing the upgrade is killed: at each step, and at random
// points of upgrades running back and forth. The launcher in place exists,
// has the mode 0755 and answers the old or the new version.
TEST_F(LauncherUpgradeTest, KilledUpgradeLeavesARunnableLauncher) {
  // A launcher large enough to be caught while it is copied.
  auto oldFile = Release("old", kOld, Launcher(kOld, 1 << 20));
  auto newFile = Release("new", kNew, Launcher(kNew, 1 << 20));
  const std::string marker = dir + "/looping";

  if (mode == "loop") {
    std::ofstream(marker) << "";
    for (;;) {
      (void)detail::upgradeFile(launcher, newFile);
      (void)detail::upgradeFile(launcher, oldFile);
    }
  }
  if (mode == "renamed") {
    // The replacement's last step, the flush of the directory.
    foundation::utils::renameio::detail::SetSyncDirForTesting(
        [](const std::string&) -> foundation::Error {
          ::raise(SIGKILL);
          return {};
        });
  }
  if (!mode.empty()) {
    detail::Seams s = detail::seams();
    s.upgradeStep = [at = mode](std::string_view step) {
      if (step == at) ::raise(SIGKILL);
    };
    detail::setSeams(s);
    (void)detail::upgradeFile(launcher, newFile);
    std::fprintf(stderr, "not stopped at %s\n", mode.c_str());
    std::_Exit(3);
  }

  auto check = [&](const std::string& want) {
    ASSERT_TRUE(fs::is_regular_file(launcher));
    EXPECT_EQ(Mode(launcher), 0755u);
    const std::string answer = Answer();
    if (want.empty()) {
      EXPECT_TRUE(answer == kOld || answer == kNew) << answer;
    } else {
      EXPECT_EQ(answer, want);
    }
    // Whatever a kill left behind is in the temporary directory only.
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n == "gatewright-start" || n == "updates" || n.ends_with(".log") ||
                  n == "looping")
          << n;
    }
  };

  struct Step {
    std::string name, answer;
  };
  for (const auto& step : std::vector<Step>{{"probed", kOld},
                                            {"pending created", kOld},
                                            {"copying", kOld},
                                            {"copied", kOld},
                                            {"mode set", kOld},
                                            {"renamed", kNew},
                                            {"replaced", kNew}}) {
    SCOPED_TRACE(step.name);
    InstallOld();
    const int status = Reap(RunAgain(step.name));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << Read(dir + "/child.log");
    check(step.answer);
  }

  std::mt19937 rnd(std::random_device{}());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    InstallOld();
    fs::remove(marker);
    const pid_t pid = RunAgain("loop");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 60s)) << Read(dir + "/child.log");
    std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 40000));
    ::kill(pid, SIGKILL);
    const int status = Reap(pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << Read(dir + "/child.log");
    check("");
  }

  // Undisturbed, the upgrade installs the new launcher.
  InstallOld();
  EXPECT_FALSE(detail::upgradeFile(launcher, newFile));
  check(kNew);
}

// The pending copy vanishes before its rename (the module's stop removed
// the temporary directory): the rename fails, and the launcher in place is
// not moved anywhere. A kill at the failed rename leaves it whole; undisturbed,
// the second try installs the new one.
TEST_F(LauncherUpgradeTest, VanishedPendingCopyLeavesTheLauncherInPlace) {
  auto newFile = Release("vanishing", kNew, Launcher(kNew, 1 << 20));
  const std::string tmp = reg->TmpDir()->Path();
  if (!mode.empty()) {
    detail::Seams s = detail::seams();
    // The seams are copied for every use: the flag lives outside.
    auto removed = std::make_shared<bool>(false);
    s.upgradeStep = [tmp, removed, at = mode](std::string_view step) {
      if (step == "mode set" && !std::exchange(*removed, true)) fs::remove_all(tmp);
      if (step == at) ::raise(SIGKILL);
    };
    detail::setSeams(s);
    (void)detail::upgradeFile(launcher, newFile);
    std::_Exit(0);
  }

  for (const std::string at : {"rename failed", "moved aside"}) {
    SCOPED_TRACE(at);
    InstallOld();
    const int status = Reap(RunAgain(at));
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << Read(dir + "/child.log");
    // The next start empties the temporary directory.
    fs::remove_all(tmp);
    ASSERT_TRUE(fs::is_regular_file(launcher));
    EXPECT_EQ(Mode(launcher), 0755u);
    const std::string answer = Answer();
    EXPECT_TRUE(answer == kOld || answer == kNew) << answer;
  }

  // In this process: nothing is moved aside, and the second try installs
  // the new launcher.
  InstallOld();
  detail::Seams s = detail::seams();
  std::vector<std::string> steps;
  bool removed = false;
  s.upgradeStep = [&](std::string_view step) {
    steps.emplace_back(step);
    if (step == "mode set" && !std::exchange(removed, true)) fs::remove_all(tmp);
  };
  detail::setSeams(s);
  retries = 0;
  EXPECT_FALSE(detail::upgradeFile(launcher, newFile));
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "rename failed"), 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "moved aside"), 0);
  EXPECT_EQ(Answer(), kNew);
  EXPECT_EQ(Mode(launcher), 0755u);
  EXPECT_EQ(TmpEntries(), std::vector<std::string>{});
}

// The module "updates" stops (a graceful shutdown of the host) while a
// large launcher is being upgraded, at each step: the stop ends the upgrade
// without its second try, removes the temporary directory after the
// upgrade's end, and a whole launcher stays, old or new, mode 0755. Each
// step runs in a child with a host of its own.
TEST(LauncherUpgradeStop, StopDuringAnUpgradeKeepsTheLauncher) {
  const char* step = std::getenv(kModeEnv);
  if (step == nullptr) {
    const std::string dir = foundation::utils::testing::makeTempDir("launcher-stop");
    for (const std::string at :
         {"probed", "pending created", "copying", "copied", "mode set", "replaced"}) {
      SCOPED_TRACE(at);
      const std::string log = dir + "/child.log";
      const int status = Reap(RunThisTestAgain({std::string(kModeEnv) + "=" + at}, log));
      const std::string out = Read(log);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
      EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    }
    return;
  }

  auto& host = testing::Host::Get();
  ASSERT_FALSE(host.startErr) << host.startErr.Message();
  updater::ResourceRegistry* reg = detail::registry();
  ASSERT_NE(reg, nullptr);
  const std::string id = "linux_amd64/start/gatewright-start";
  const std::string stored = "linux_amd64/start/gatewright-start_v9-0-0";
  host.Store(stored, Launcher("9.0.0", 8 << 20));
  ASSERT_EQ(::chmod((host.dir + "/updates/" + stored).c_str(), 0600), 0);
  ASSERT_FALSE(reg->AddResource(id, "9.0.0", true, true, false));
  reg->SelectVersions();
  const std::string launcher = host.dir + "/gatewright-start";
  std::ofstream(launcher, std::ios::binary) << Launcher(kOld);
  ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);

  std::atomic<int> retries{0};
  std::atomic<bool> reached{false};
  detail::Seams s = detail::seams();
  s.copyRetryWait = [&] { ++retries; };
  s.upgradeStep = [&, at = std::string(step)](std::string_view name) {
    if (name != at || reached.exchange(true)) return;
    modules::Framework* fw = testing::Host::Get().fw;
    std::thread([fw] { (void)fw->Shutdown(); }).detach();
    // The stop has begun: the module's context ended.
    EXPECT_TRUE(testing::Host::Get().module->Ctx().Done().WaitFor(60s));
  };
  detail::setSeams(s);
  host.module->TriggerEvent(std::string(ResourceUpdateEvent), std::any());
  ASSERT_TRUE(host.fw->ShutdownCompleted().WaitFor(120s));

  EXPECT_TRUE(reached.load());
  EXPECT_EQ(retries.load(), 0) << "no second try once the module stops";
  EXPECT_FALSE(fs::exists(reg->TmpDir()->Path())) << "made again after the stop removed it";
  ASSERT_TRUE(fs::is_regular_file(launcher));
  EXPECT_EQ(Mode(launcher), 0755u);
  FILE* p = ::popen(("exec '" + launcher + "' version --short 2>/dev/null").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  const std::string answer(buf, n);
  EXPECT_TRUE(answer == std::string(kOld) + "\n" || answer == "9.0.0\n") << answer;
}

}  // namespace
}  // namespace firewall::updates
