/*
 * Plays the host around a real plugin process: it prepares a temporary data root, installs the
 * plugin there, starts the modules and acts as the firewall. Prepare takes a Firewall whose port
 * is already known, because it writes that port into the proxy variables; StartModules then works
 * on the root that Prepare returns. Requests reaching the proxy become calls to the plugin's
 * decider and reporter. Notifications are read and answered through the database, and the
 * remaining helpers inspect /proc and directories for processes, ports and sockets.
 */
#include "firewall/plugin/hostdemo/host.hpp"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "firewall/core/base/base.hpp"
#include "firewall/plugin/module.hpp"
#include "foundation/api/api.hpp"
#include "foundation/config/module.hpp"
#include "foundation/database/dbmodule/dbmodule.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/dataroot/dataroot.hpp"
#include "foundation/log/log.hpp"
#include "foundation/metrics/module.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/subsystems/subsystems.hpp"
#include "foundation/notifications/database.hpp"
#include "foundation/notifications/module.hpp"
#include "foundation/notifications/notifications.hpp"
#include "foundation/rng/rng.hpp"
#include "foundation/runtime/module.hpp"

namespace firewall::plugin::hostdemo {

namespace cc = foundation::concurrency;
namespace fs = std::filesystem;
namespace modules = foundation::modules;
namespace notes = foundation::notifications;
namespace pb = ::norvel::gatewright::plugin::proto;
using foundation::Error;
using namespace std::chrono_literals;

// Finds child processes by reading the parent ID of each process in /proc. The state is not
// checked, so a child that has ended but was not waited for still counts.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat;
    std::getline(f, stat);
    // The process name stands in parentheses and may itself contain spaces or parentheses, so
    // parsing starts after the last one: "42 (a) b) S 7" leaves " S 7", which gives state S and
    // parent 7.
    auto close = stat.rfind(')');
    // A process that ended since the directory was listed leaves an empty line and is skipped
    // here.
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// Joins two sources: the inodes of the sockets this process has open, and the kernel's TCP table,
// which also lists sockets of other processes. Only the IPv4 table is read, so a port listening on
// IPv6 alone does not appear.
std::set<int> ListeningPorts() {
  std::set<std::string> inodes;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[64] = {};
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      // readlink adds no terminator; reading one byte less than the zeroed buffer holds keeps a
      // zero at the end.
      if (::readlink(link.c_str(), target, sizeof target - 1) > 0) {
        std::string t(target);
        // For "socket:[12345]", 14 characters long, this takes 14 - 9 = 5 characters from position
        // 8, which is "12345".
        if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
      }
    }
    ::closedir(d);
  }
  std::set<int> ports;
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  // Drops the line of column headings.
  std::getline(in, line);
  while (std::getline(in, line)) {
    char local[64], remote[64], state[8];
    unsigned long inode = 0;
    // The starred fields are skipped and not counted, so a complete line yields 4: both addresses,
    // the state and the inode. State 0A marks a listening socket.
    if (std::sscanf(line.c_str(), "%*d: %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote,
                    state, &inode) == 4 &&
        std::string(state) == "0A" && inodes.contains(std::to_string(inode))) {
      // The port is the hexadecimal part after the colon: "0100007F:1F90" gives 8080.
      ports.insert(static_cast<int>(std::strtol(std::strchr(local, ':') + 1, nullptr, 16)));
    }
  }
  return ports;
}

// A directory that does not exist gives an empty list, because the iterator then starts out at its
// end.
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

bool WaitUntil(const std::function<bool()>& pred, std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts. It also means that pred runs at least once, even with a zero timeout.
  return pred();
}

Error Firewall::Run() {
  return proxy_.Run([this](const std::string& target, int n) {
    // Requests for other targets are not shown to the plugin and leave the counters alone.
    if (target == "example.com:443") seeConnection(n);
  });
}

// Shows the plugin one request as two connections, first DNS and then IP. With one decider and one
// reporter, a call raises each counter by 2. If none appear within five seconds, the loops have
// nothing to visit and the counters stay as they are.
void Firewall::seeConnection(int n) {
  ModuleImpl* m = Module();
  // The module keeps the clients once the plugin's configuration is over.
  WaitUntil([m] { return !m->Deciders().empty() && !m->Reporters().empty(); }, 5s);
  // Fetched once, so both connections go to the same deciders and reporters.
  auto deciders = m->Deciders();
  auto reporters = m->Reporters();
  const cc::Context bg;
  for (auto type : {pb::CONNECTION_TYPE_DNS, pb::CONNECTION_TYPE_IP}) {
    pb::Connection conn = plugin::shared::testing::FirewallConnection(n, type, "example.com.");
    for (const auto& d : deciders) {
      (void)d.DecideOnConnection(bg, conn);
      // Counts calls made, not calls that succeeded, since the result is dropped.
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

// Must run before other threads exist: it changes the environment, which must not happen while
// another thread reads it, and it forks. Processes started later inherit the proxy and TMPDIR
// settings made here.
foundation::Result<Dirs> Prepare(const std::string& testPlugin, const Firewall& firewall) {
  std::string tmpl = fs::temp_directory_path() / "plugin-host.XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so from here on tmpl holds the name of the directory
  // really created.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return foundation::errors::Unexpected(
        foundation::errors::Errorf("temporary directory: {}", std::strerror(errno)));
  }
  Dirs d{.top = tmpl, .root = tmpl + "/data", .tmp = tmpl + "/tmp"};
  std::error_code ec;
  fs::create_directories(d.tmp, ec);
  fs::create_directories(d.root, ec);
  if (ec) {
    return foundation::errors::Unexpected(
        foundation::errors::Errorf("data root: {}", ec.message()));
  }
  const std::string proxy = fmt::format("http://127.0.0.1:{}", firewall.Port());
  // Both spellings are set because programs differ in which one they read.
  for (const char* k : {"https_proxy", "HTTPS_PROXY"}) ::setenv(k, proxy.c_str(), 1);
  // An inherited exception list could steer requests past the proxy, and then the firewall would
  // never see them.
  for (const char* k : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(k);
  ::setenv("TMPDIR", d.tmp.c_str(), 1);

  // The plugin installs itself; the user switches plugins on.
  pid_t pid = 0;
  // execv takes pointers to writable characters, hence the local copies. They are made before the
  // fork, leaving the child nothing to do but exec or exit.
  std::string data = d.root;
  std::string prog = testPlugin;
  char install[] = "install", flag[] = "--data";
  char* argv[] = {prog.data(), install, flag, data.data(), nullptr};
  pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  // Covers a failed fork, a failed wait, death by a signal and a non-zero status, which includes
  // the 127 the child returns when execv fails.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return foundation::errors::Unexpected(
        foundation::errors::Errorf("{} install --data {} failed", testPlugin, d.root));
  }
  std::ofstream cfg(d.root + "/config.json");
  // The switch is an experimental option: it counts from that release level on.
  cfg << R"({"core":{"releaseLevel":"experimental"},"plugins":{"enablePlugins":true}})";
  // Closing flushes the buffer, so a write error has reached the stream state before the check
  // below.
  cfg.close();
  if (!cfg) {
    return foundation::errors::Unexpected(foundation::errors::New("cannot write config.json"));
  }
  return d;
}

Error StartModules(const std::string& root) {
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
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide. It has to be set
  // before Start.
  firewall::core::base::DefaultAPIListenAddress() = "127.0.0.1:0";
  // The host's own core: here a stand-in that needs the notifications.
  if (modules::Register("core", nullptr, nullptr, nullptr, {"notifications"}) == nullptr) {
    return foundation::errors::New("cannot register the stand-in core module");
  }
  if (Error err = foundation::dataroot::Initialize(root, 0755)) return err;
  return modules::Start();
}

// Gives "" for a missing record as well as for one that is no notification, so callers can simply
// poll until the expected text appears.
std::string Message(foundation::database::Interface& db, const std::string& key) {
  auto rec = db.Get(key);
  if (!rec) return "";
  auto n = notes::EnsureNotification(*rec);
  if (!n) return "";
  (*n)->Lock();
  // Copied while the notification is locked, so the text cannot change halfway through.
  std::string msg = (*n)->Message;
  (*n)->Unlock();
  return msg;
}

// Puts a fresh notification, holding just the event ID and the chosen action, under the key of the
// question instead of editing the stored one. The result tells only whether the put worked; the
// plugin's reaction has to be observed separately.
Error Answer(foundation::database::Interface& db, const std::string& key,
             const std::string& eventID, const std::string& actionID) {
  auto answer = std::make_shared<notes::Notification>();
  answer->EventID = eventID;
  answer->SelectedActionID = actionID;
  (void)answer->SetKey(key);
  return db.Put(answer);
}

}  // namespace firewall::plugin::hostdemo
