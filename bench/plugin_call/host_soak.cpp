// The demo host for minutes: the host's real modules start the installed
// test-plugin as gatewright-host-demo does (its allocator bound included),
// the user lets it run its self-tests, and then the firewall's calls keep
// coming: rounds of W threads, each started for the round as the host's
// workers are, that show the kept decider and reporter K connections each
// and ask the host's API for its ping once per connection, each time over
// a connection of its own.
// Every minute it prints the calls per second and the host's and the
// plugin's resident memory and threads; at the end each one's growth per
// minute over the second half of the run, where it should have levelled off.
//
//   build/bench/plugin_host_soak [--minutes M] [--threads W] [--calls K]
//                                [--plugin PATH] [--no-trim]
//
// For a run to compare against: --plugin installs another build of the
// test-plugin (an older one, say), --no-trim leaves this host's freed
// memory where glibc keeps it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak.hpp"
#include "firewall/plugin/hostdemo/host.hpp"
#include "firewall/plugin/module.hpp"
#include "firewall/plugin/shared/testing/proxy.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/info/info.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/heap.hpp"

namespace {

namespace db = foundation::database;
namespace host = firewall::plugin::hostdemo;
namespace pb = ::norvel::gatewright::plugin::proto;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One GET of path from 127.0.0.1:port over a connection of its own; true
// for an answer with status 200.
bool get(int port, const char* path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string answer;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
      ok = answer.rfind("HTTP/1.1 200", 0) == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 10, threads = 8, calls = 200;
  std::string pluginPath = TEST_PLUGIN;
  bool trim = true;
  for (int i = 1; i < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--no-trim") {
      trim = false;
      i--;
      continue;
    }
    if (i + 1 >= argc) a.clear();
    if (a == "--plugin") {
      pluginPath = argv[i + 1];
    } else if (a == "--minutes") {
      minutes = std::atoi(argv[i + 1]);
    } else if (a == "--threads") {
      threads = std::atoi(argv[i + 1]);
    } else if (a == "--calls") {
      calls = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--minutes M] [--threads W] [--calls K] [--plugin PATH] [--no-trim]\n",
                   argv[0]);
      return 2;
    }
  }
  foundation::info::SetInfo("gatewright-host-demo", "0.0.0", "demo only", false);

  host::Firewall firewall;
  if (auto err = firewall.Listen()) {
    std::fprintf(stderr, "host: %s\n", err.Message().c_str());
    return 1;
  }
  auto dirs = host::Prepare(pluginPath, firewall);
  if (!dirs) {
    std::fprintf(stderr, "host: %s\n", dirs.error().Message().c_str());
    return 1;
  }
  // As the demo's main does.
  if (trim) foundation::utils::TrimFreedMemoryPeriodically();
  foundation::log::InitComponent();
  foundation::log::SetLogLevel(foundation::log::WarningLevel);
  int rc = 1;
  if (auto err = host::StartModules(dirs->root)) {
    std::fprintf(stderr, "host: starting the modules failed: %s\n", err.Message().c_str());
  } else if (auto err = firewall.Run()) {
    std::fprintf(stderr, "host: the stand-in firewall did not start: %s\n", err.Message().c_str());
  } else {
    db::Options opts;
    opts.Local = true;
    opts.Internal = true;
    auto iface = db::NewInterface(opts);
    auto* m = firewall::plugin::Module();
    bool ready =
        host::WaitUntil([&] { return iface->Get(host::kLaunchKey).has_value(); }, 30s) &&
        !host::Answer(*iface, host::kLaunchKey, "test-plugin:launch-test", "start") &&
        host::WaitUntil(
            [&] {
              std::string msg = host::Message(*iface, host::kResultsKey);
              return !msg.empty() && msg.find(":running:") == std::string::npos &&
                     !m->Deciders().empty() && !m->Reporters().empty();
            },
            60s);
    auto children = host::Children();
    // The API listens on a port of the system's choosing: the one that is
    // not the firewall's.
    int apiPort = 0;
    for (int p : host::ListeningPorts()) {
      if (p != firewall.Port() && get(p, "/api/v1/ping")) apiPort = p;
    }
    if (!ready || children.empty() || apiPort == 0) {
      std::fprintf(stderr, "host: the plugin did not come up\n");
    } else {
      const pid_t plugin = children.front();
      std::printf("host soak: %d min, rounds of %d threads x %d connections, host %s, plugin %s, "
                  "%u cores\n",
                  minutes, threads, calls, trim ? "trimmed" : "untrimmed", pluginPath.c_str(),
                  std::thread::hardware_concurrency());
      std::printf("%4s %10s %9s %9s %9s %9s %9s %9s\n", "min", "conns", "conns/s", "calls/s",
                  "host_MB", "host_thr", "plug_MB", "plug_thr");
      std::fflush(stdout);

      std::atomic<bool> stop{false};
      std::atomic<uint64_t> done{0}, failed{0}, pingsFailed{0};
      std::thread driver([&] {
        int n = 0;
        while (!stop.load()) {
          std::vector<std::thread> round;
          for (int t = 0; t < threads; t++) {
            const int first = n + t * calls;
            round.emplace_back([&, first] {
              const foundation::concurrency::Context bg;
              auto deciders = m->Deciders();
              auto reporters = m->Reporters();
              for (int c = 0; c < calls && !stop.load(); c++) {
                for (auto type : {pb::CONNECTION_TYPE_DNS, pb::CONNECTION_TYPE_IP}) {
                  pb::Connection conn = firewall::plugin::shared::testing::FirewallConnection(
                      first + c, type, "example.com.");
                  for (const auto& d : deciders) (void)d.DecideOnConnection(bg, conn);
                  conn.set_verdict(pb::VERDICT_ACCEPT);
                  for (const auto& r : reporters) {
                    if (r.ReportConnection(bg, conn)) failed.fetch_add(1);
                  }
                }
                if (!get(apiPort, "/api/v1/ping")) pingsFailed.fetch_add(1);
                done.fetch_add(1);
              }
            });
          }
          for (auto& t : round) t.join();
          n += threads * calls;
        }
      });

      std::vector<double> hostMB, pluginMB;
      const auto start = Clock::now();
      auto last = start;
      uint64_t lastDone = 0;
      for (int i = 1; i <= minutes; i++) {
        std::this_thread::sleep_until(start + std::chrono::minutes(i));
        const auto now = Clock::now();
        const uint64_t d = done.load();
        const double rate = static_cast<double>(d - lastDone) / std::chrono::duration<double>(now - last).count();
        hostMB.push_back(bench::ResidentMB(::getpid()));
        pluginMB.push_back(bench::ResidentMB(plugin));
        // Each connection: a decision and a report, for the name look-up and the connection.
        std::printf("%4d %10llu %9.0f %9.0f %9.1f %9ld %9.1f %9ld\n", i,
                    static_cast<unsigned long long>(d), rate, rate * 4, hostMB.back(),
                    bench::StatusField(::getpid(), "Threads"), pluginMB.back(),
                    bench::StatusField(plugin, "Threads"));
        std::fflush(stdout);
        lastDone = d;
        last = now;
      }
      stop.store(true);
      driver.join();
      const double total = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("connections %llu (%.0f/s), failed reports %llu, failed pings %llu; host %.1f -> "
                  "%.1f MB, second half %+.2f MB/min; plugin %.1f -> %.1f MB, second half %+.2f "
                  "MB/min\n",
                  static_cast<unsigned long long>(done.load()),
                  static_cast<double>(done.load()) / total,
                  static_cast<unsigned long long>(failed.load()),
                  static_cast<unsigned long long>(pingsFailed.load()), hostMB.empty() ? 0 : hostMB.front(),
                  hostMB.empty() ? 0 : hostMB.back(), bench::SecondHalfSlope(hostMB),
                  pluginMB.empty() ? 0 : pluginMB.front(), pluginMB.empty() ? 0 : pluginMB.back(),
                  bench::SecondHalfSlope(pluginMB));
      rc = 0;
    }
    if (auto err = foundation::modules::Shutdown()) {
      std::fprintf(stderr, "host: shutdown failed: %s\n", err.Message().c_str());
      rc = 1;
    }
    foundation::modules::Default().ShutdownCompleted().Wait();
  }
  firewall.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dirs->top, ec);
  std::fflush(stdout);
  return rc;
}
