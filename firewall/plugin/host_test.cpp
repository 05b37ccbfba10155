// End to end: a host running the real modules starts the real test-plugin
// from its plugin list, answers its question through the database, plays
// the firewall for its tests and shuts it down again.
//
// The plugin's HTTPS requests go through https_proxy to a loopback port of
// this test, which reads the proxy request, hangs up and then handles the
// connection as the firewall would: it asks the kept decider and tells the
// kept reporter. Nothing leaves the machine.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "firewall/core/base/base.hpp"
#include "firewall/plugin/module.hpp"
#include "foundation/api/api.hpp"
#include "foundation/config/module.hpp"
#include "foundation/database/dbmodule/dbmodule.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/dataroot/dataroot.hpp"
#include "foundation/info/info.hpp"
#include "foundation/log/log.hpp"
#include "foundation/metrics/module.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/subsystems/subsystems.hpp"
#include "foundation/notifications/database.hpp"
#include "foundation/notifications/module.hpp"
#include "foundation/notifications/notifications.hpp"
#include "foundation/rng/rng.hpp"
#include "foundation/runtime/module.hpp"

namespace firewall::plugin {
namespace {

namespace cc = foundation::concurrency;
namespace fs = std::filesystem;
namespace modules = foundation::modules;
namespace notes = foundation::notifications;
namespace pb = ::norvel::gatewright::plugin::proto;
using foundation::Error;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;
const std::string kLaunchKey = "notifications:all/test-plugin:launch-test";
const std::string kResultsKey = "notifications:all/test-plugin:tests-launched";
const std::string R = "Reporter is called for connections";
const std::string D = "Decider is called for connections";
const std::string B = "Blocking deciders should be ignored";

// The process's children, from /proc.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

std::vector<std::string> Sockets(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_socket(ec)) out.push_back(it->path());
  }
  return out;
}

template <class F>
bool WaitUntil(F pred, std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// The firewall: a proxy port on loopback that turns every CONNECT to the
// test domain into calls of the kept decider and reporter.
class Firewall {
 public:
  Error Listen() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return foundation::errors::Errorf("proxy port: {}", std::strerror(errno));
    }
    port_ = ntohs(addr.sin_port);
    return {};
  }
  int Port() const { return port_; }
  void Run() {
    thread_ = std::thread([this] { serve(); });
  }
  void Stop() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Decided() const { return decided_; }
  int Reported() const { return reported_; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (int n = 1;; ++n) {
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      timeval tv{.tv_sec = 2, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string head;
      char buf[512];
      while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) break;
        head.append(buf, static_cast<size_t>(got));
      }
      ::close(fd);
      std::string target = head.substr(0, head.find("\r\n"));
      if (target.starts_with("CONNECT ")) target = target.substr(8, target.find(' ', 8) - 8);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(target);
      }
      if (target == "example.com:443") seeConnection(n);
    }
  }

  void seeConnection(int n) {
    ModuleImpl* m = Module();
    // The module keeps the clients once the plugin's configuration is over.
    WaitUntil([m] { return !m->Deciders().empty() && !m->Reporters().empty(); }, 5s);
    auto deciders = m->Deciders();
    auto reporters = m->Reporters();
    const cc::Context bg;
    for (auto type : {pb::CONNECTION_TYPE_DNS, pb::CONNECTION_TYPE_IP}) {
      pb::Connection conn;
      conn.set_id(fmt::format("conn-{}-{}", n, static_cast<int>(type)));
      conn.set_type(type);
      conn.set_ip_version(pb::IP_VERSION_4);
      conn.set_ip_protocol(type == pb::CONNECTION_TYPE_IP ? 6 : 17);
      conn.set_local_ip("127.0.0.1");
      conn.set_local_port(40000 + n);
      auto* entity = conn.mutable_entity();
      entity->set_domain("example.com.");
      entity->set_ip("192.0.2.10");
      entity->set_port(type == pb::CONNECTION_TYPE_IP ? 443 : 53);
      entity->set_protocol(conn.ip_protocol());
      for (const auto& d : deciders) {
        (void)d.DecideOnConnection(bg, conn);
        ++decided_;
      }
      // A host ignores a plugin decider that wants the connection dropped.
      conn.set_verdict(pb::VERDICT_ACCEPT);
      for (const auto& r : reporters) {
        (void)r.ReportConnection(bg, conn);
        ++reported_;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> decided_{0}, reported_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::string Message(foundation::database::Interface& db, const std::string& key) {
  auto rec = db.Get(key);
  if (!rec) return "";
  auto n = notes::EnsureNotification(*rec);
  if (!n) return "";
  (*n)->Lock();
  std::string msg = (*n)->Message;
  (*n)->Unlock();
  return msg;
}

TEST(HostTest, RunsTheTestPluginEndToEnd) {
  // Before anything starts a thread: what the plugin inherits.
  std::string tmpl = fs::temp_directory_path() / "plugin-host.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  const std::string root = dir + "/data", tmp = dir + "/tmp";
  fs::create_directories(tmp);
  fs::create_directories(root);
  Firewall firewall;
  ASSERT_FALSE(firewall.Listen());
  const std::string proxy = fmt::format("http://127.0.0.1:{}", firewall.Port());
  for (const char* k : {"https_proxy", "HTTPS_PROXY"}) ::setenv(k, proxy.c_str(), 1);
  for (const char* k : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(k);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ::setenv("TSAN_OPTIONS", "suppressions=" TSAN_SUPP, 0);

  // The plugin installs itself; the user switches plugins on.
  const std::string install = fmt::format("'{}' install --data '{}'", TEST_PLUGIN, root);
  ASSERT_EQ(std::system(install.c_str()), 0);
  ASSERT_TRUE(fs::exists(root + "/plugins/test-plugin"));
  {
    std::ofstream cfg(root + "/config.json");
    // The switch is an experimental option: it counts from that release level on.
    cfg << R"({"core":{"releaseLevel":"experimental"},"plugins":{"enablePlugins":true}})";
  }

  foundation::log::InitComponent();
  modules::InitComponent();
  foundation::rng::InitComponent();
  foundation::database::storage::bbolt::InitComponent();
  foundation::database::dbmodule::InitComponent();
  foundation::runtime::InitComponent();
  foundation::config::InitComponent();
  foundation::api::InitComponent();
  foundation::metrics::InitComponent();
  foundation::notifications::InitComponent();
  firewall::core::base::InitComponent();
  modules::subsystems::InitComponent();
  InitComponent();
  firewall::core::base::DefaultAPIListenAddress() = "127.0.0.1:0";
  // A test executable skips the build-stamp check.
  foundation::info::detail::SetProgramNameForTesting("host.test");
  // The host's own core: here a stand-in that needs the notifications.
  ASSERT_NE(modules::Register("core", nullptr, nullptr, nullptr, {"notifications"}), nullptr);
  ASSERT_FALSE(foundation::dataroot::Initialize(root, 0755));
  Error started = modules::Start();
  ASSERT_FALSE(started) << started.Message();
  firewall.Run();
  auto db = foundation::database::NewInterface(
      foundation::database::Options{.Local = true, .Internal = true});

  struct StopFirewall {
    Firewall& f;
    ~StopFirewall() { f.Stop(); }
  } stop_firewall{firewall};

  // The plugin asks whether to launch its tests.
  ASSERT_TRUE(WaitUntil([&] { return db->Get(kLaunchKey).has_value(); }, kWait));
  std::vector<pid_t> children = Children();
  ASSERT_EQ(children.size(), 1u);

  // The user answers through the database.
  auto answer = std::make_shared<notes::Notification>();
  answer->EventID = "test-plugin:launch-test";
  answer->SelectedActionID = "start";
  (void)answer->SetKey(kLaunchKey);
  ASSERT_FALSE(db->Put(answer));

  const std::string passed = ":heavy_check_mark: " + R + "  \n:heavy_check_mark: " + D +
                             "  \n:heavy_check_mark: " + B + "  \n";
  EXPECT_TRUE(WaitUntil([&] { return Message(*db, kResultsKey) == passed; }, kWait))
      << Message(*db, kResultsKey);
  EXPECT_GT(firewall.Decided(), 0);
  EXPECT_GT(firewall.Reported(), 0);
  for (const auto& r : firewall.Requests()) EXPECT_EQ(r, "example.com:443");
  ASSERT_EQ(Module()->Deciders().size(), 1u);
  EXPECT_EQ(Module()->Deciders()[0].Name, "test-plugin");
  ASSERT_EQ(Module()->Reporters().size(), 1u);
  EXPECT_EQ(Children(), children);  // still the one process
  EXPECT_TRUE(db->Get("runtime:subsystems/plugins").has_value());
  auto loaded = Module()->Loader->Loaded();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded["test-plugin"], children[0]);

  // Stopping the modules ends the plugin and leaves nothing behind.
  ASSERT_FALSE(modules::Shutdown());
  modules::Default().ShutdownCompleted().Wait();
  firewall.Stop();
  EXPECT_TRUE(Children().empty());
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(Sockets(tmp).empty());
  EXPECT_TRUE(Sockets(root).empty());
  EXPECT_TRUE(Module()->Deciders().empty());

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace firewall::plugin
