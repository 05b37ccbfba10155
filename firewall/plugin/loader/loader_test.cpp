#include "firewall/plugin/loader/loader.hpp"

#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "firewall/plugin/process/unix_listener.hpp"
#include "firewall/plugin/shared/decider/decider.hpp"
#include "firewall/plugin/shared/reporter/reporter.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"

namespace firewall::plugin::loader {
namespace {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
namespace fs = std::filesystem;
namespace pb = ::norvel::gatewright::plugin::proto;
namespace hostcfg = foundation::config;
using foundation::Error;
using namespace std::chrono_literals;

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path() / "plugin-loader.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    plugins = root + "/plugins";
    fs::create_directory(plugins);
    fs::copy_file(FIXTURE_PLUGIN, plugins + "/fixture");
    loader =
        std::make_unique<PluginLoader>(std::vector<std::string>{plugins}, nullptr, fanout, root);
  }
  void TearDown() override {
    loader.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::vector<std::string> Configured() { return ReadLines(root + "/configured.log"); }
  std::shared_ptr<shared::decider::Decider> Decider(const std::string& static_config = "") {
    auto got = loader->Dispense(bg, "fixture", "decider", static_config);
    EXPECT_TRUE(got) << got.error().Message();
    if (!got) return nullptr;
    return std::any_cast<std::shared_ptr<shared::decider::Decider>>(*got);
  }

  std::string root, plugins;
  std::shared_ptr<shared::config::EventFanout> fanout =
      std::make_shared<shared::config::EventFanout>(nullptr);
  std::unique_ptr<PluginLoader> loader;
  cc::Context bg = cc::Context::Background();
};

TEST_F(LoaderTest, FindsExecutablesInTheSearchDirectories) {
  fs::create_directories(root + "/first/fixture");  // a directory is passed over
  fs::create_directories(root + "/second");
  fs::copy_file(FIXTURE_PLUGIN, root + "/second/fixture");
  PluginLoader l({root + "/first", root + "/second"}, nullptr, fanout, root);
  auto found = l.findPluginBinary("fixture");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, root + "/second/fixture");

  for (std::string name : {"", ".", "..", "../plugins/fixture", "sub/fixture", "missing"}) {
    SCOPED_TRACE(name);
    auto got = loader->findPluginBinary(name);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrPluginNotFound()));
  }
  auto got = loader->Dispense(bg, "missing", "decider", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "plugin not found in search paths");
}

TEST_F(LoaderTest, OneProcessConfiguredOnceServesEveryKind) {
  auto decider = loader->Dispense(bg, "fixture", "decider", "");
  ASSERT_TRUE(decider) << decider.error().Message();
  auto reporter = loader->Dispense(bg, "fixture", "reporter", "");
  ASSERT_TRUE(reporter) << reporter.error().Message();
  auto d = std::any_cast<std::shared_ptr<shared::decider::Decider>>(*decider);
  auto r = std::any_cast<std::shared_ptr<shared::reporter::Reporter>>(*reporter);
  EXPECT_EQ(d->DecideOnConnection(bg, pb::Connection()).verdict, pb::VERDICT_ACCEPT);
  EXPECT_FALSE(r->ReportConnection(bg, pb::Connection()));

  auto lines = Configured();
  ASSERT_EQ(lines.size(), 1u);
  auto loaded = loader->Loaded();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(lines[0], "configure " + std::to_string(loaded["fixture"]));
}

TEST_F(LoaderTest, AFailedConfigureIsNotKept) {
  auto got = loader->Dispense(bg, "fixture", "decider", R"({"fail":true})");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrPluginConfigFailed()));
  EXPECT_EQ(got.error().Message(), "plugin failed to be configured");
  EXPECT_TRUE(loader->Loaded().empty());
  auto lines = Configured();
  ASSERT_EQ(lines.size(), 1u);
  pid_t first = std::stoi(lines[0].substr(10));
  EXPECT_FALSE(Alive(first));

  // The next try starts a new process and configures it again.
  ASSERT_TRUE(Decider());
  lines = Configured();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0], lines[1]);
}

TEST_F(LoaderTest, AnUnknownKindKillsThePluginButKeepsItsEntry) {
  ASSERT_TRUE(Decider());
  pid_t pid = loader->Loaded()["fixture"];
  ASSERT_TRUE(Alive(pid));

  auto got = loader->Dispense(bg, "fixture", "resolver", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "failed to get requested plugin type: unknown plugin type: resolver");
  EXPECT_FALSE(Alive(pid));
  EXPECT_EQ(loader->Loaded().size(), 1u);

  // The dead entry is reused: nothing starts again until Kill.
  got = loader->Dispense(bg, "fixture", "decider", "");
  EXPECT_FALSE(got);
  EXPECT_EQ(Configured().size(), 1u);

  loader->Kill();
  EXPECT_TRUE(loader->Loaded().empty());
  ASSERT_TRUE(Decider());
  EXPECT_EQ(Configured().size(), 2u);
}

TEST_F(LoaderTest, KillShutsDownEveryPlugin) {
  loader->Kill();  // an empty table
  ASSERT_TRUE(Decider());
  pid_t pid = loader->Loaded()["fixture"];
  ASSERT_TRUE(Alive(pid));
  // How long the host waits for a plugin that ignores its shutdown is the
  // client's test; timing the whole teardown here measured the machine.
  loader->Kill();
  EXPECT_FALSE(Alive(pid));  // ended and reaped
  EXPECT_TRUE(loader->Loaded().empty());
}

TEST_F(LoaderTest, TheConfigurationServiceWorksAcrossProcesses) {
  static std::atomic<int> n{0};
  const std::string secret = "test/loader/apiKeys" + std::to_string(n++);
  ASSERT_FALSE(hostcfg::Register(std::make_shared<hostcfg::Option>(hostcfg::Option{
      .Name = "Keys",
      .Key = secret,
      .Description = "Secret keys.",
      .Sensitive = true,
      .OptType = hostcfg::OptTypeStringArray,
      .DefaultValue = foundation::structs::Value(std::vector<std::string>{"s3cr3t"}),
  })));
  auto d = Decider(R"({"secret":")" + secret + R"("})");
  ASSERT_TRUE(d);
  // The refused watch of the sensitive option gives the plugin the host's reason.
  const std::string refused =
      "secret=refused: option \"" + secret + "\" is sensitive and not readable by plugins";
  EXPECT_EQ(d->DecideOnConnection(bg, pb::Connection()).reason, "level=low;" + refused);

  // The plugin registered its option with the host.
  auto opt = hostcfg::GetOption("plugins/fixture/level");
  ASSERT_TRUE(opt) << opt.error().Message();
  EXPECT_EQ((*opt)->Description, "How loud the fixture is.");
  // The plugin's watch call can return before the host's side of the
  // stream has joined the fan-out.
  auto joined = std::chrono::steady_clock::now() + 10s;
  while (fanout->Listeners() == 0 && std::chrono::steady_clock::now() < joined) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(fanout->Listeners(), 1u);

  // A change reaches the plugin through its watch.
  ASSERT_FALSE(
      hostcfg::SetDefaultConfigOption("plugins/fixture/level", foundation::structs::Value("high")));
  ASSERT_FALSE(fanout->HandleConfigChange());
  std::string reason;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    reason = d->DecideOnConnection(bg, pb::Connection()).reason;
    if (reason.starts_with("level=high")) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(reason, "level=high;" + refused);

  // Ending the plugin ends its watch.
  loader->Kill();
  deadline = std::chrono::steady_clock::now() + 10s;
  while (fanout->Listeners() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(fanout->Listeners(), 0u);
}

// Leaves a Unix socket at path as a host killed with -9 does: a child
// listens on it and is killed.
bool leaveKilledListener(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    // System calls only: the test process has threads.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 1) != 0) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  const bool listened = pid > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return listened;
}

// Makes path look a minute old.
void age(const std::string& path) {
  timespec t[2];
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= 60;
  t[1] = t[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool accepts(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A loader made in a process of its own with TMPDIR set, as a host starts
// again after a kill; run by the test below.
TEST(LoaderChild, Start) {
  if (std::getenv("GW_LOADER_CHILD") == nullptr) GTEST_SKIP() << "run by the leftover test";
  PluginLoader loader({}, nullptr, std::make_shared<shared::config::EventFanout>(nullptr), "/");
}

// A host starting again removes the socket a host killed with -9 left in
// the temporary folder, and nothing else: not a live host's socket, not one
// that may be between its bind and its listen, not a file, link or socket
// of another name, or of another program's naming.
TEST(LeftoverSocketsTest, ANewHostRemovesWhatAKilledOneLeft) {
  std::string tmpl = "/tmp/gwlXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  struct Entry {
    std::string name;
    enum { kKilled, kFile, kLink } kind;
    bool aged;
    bool goes;
  };
  const std::vector<Entry> entries = {
      {"pluginKi11ed", Entry::kKilled, true, true},
      {"pluginYoung1", Entry::kKilled, false, false},
      {"pluginFile01", Entry::kFile, true, false},
      {"pluginLink01", Entry::kLink, true, false},
      {"otherSocket1", Entry::kKilled, true, false},
      {"plugin1234567890", Entry::kKilled, true, false},
  };
  // The target of the link: a dead socket elsewhere.
  const std::string target = dir + "/target";
  ASSERT_TRUE(leaveKilledListener(target));
  age(target);
  for (const auto& e : entries) {
    const std::string path = dir + "/" + e.name;
    if (e.kind == Entry::kKilled) {
      ASSERT_TRUE(leaveKilledListener(path)) << path;
    } else if (e.kind == Entry::kFile) {
      std::ofstream(path) << "x";
    } else {
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    if (e.aged) age(path);
  }
  // A live host's socket, just as old.
  auto live = process::UnixListener::Listen(dir);
  ASSERT_TRUE(live) << live.error().Message();
  age((*live)->Path());

  // The host starts again.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
  }
  env.push_back("TMPDIR=" + dir);
  env.push_back("GW_LOADER_CHILD=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=LoaderChild.Start";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  for (const auto& e : entries) EXPECT_EQ(exists(dir + "/" + e.name), !e.goes) << e.name;
  EXPECT_TRUE(exists(target));
  EXPECT_TRUE(exists((*live)->Path()));
  EXPECT_TRUE(accepts((*live)->Path()));
  // Nothing more of the kind is left to remove.
  EXPECT_EQ(RemoveLeftoverSockets(dir, 10s), 0u);
  EXPECT_EQ(RemoveLeftoverSockets(dir, 0s), 1u) << "the young one, once its age no longer counts";

  (*live)->Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace firewall::plugin::loader
