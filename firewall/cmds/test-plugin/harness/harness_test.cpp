// End to end: the real test-plugin executable under a stand-in host.
#include "firewall/cmds/test-plugin/harness/harness.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/log/log.hpp"

namespace firewall::cmds::test_plugin::harness {
namespace {

using foundation::Error;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;
const std::string R = "Reporter is called for connections";
const std::string D = "Decider is called for connections";
const std::string B = "Blocking deciders should be ignored";

class Log {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu_);
      text_.append(l).append("\n");
    };
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

Options Opts(Log& log, Firewall firewall = Firewall::kBehaves) {
  Options o;
  o.plugin = TEST_PLUGIN;
  o.launcher = LAUNCHER;
  o.firewall = firewall;
  o.env = {"TSAN_OPTIONS=" PLUGIN_TSAN_OPTIONS};
  o.plugin_log = log.Sink();
  return o;
}

// Configures the plugin, answers the question and gives Configure's result.
Error ConfigureAnswering(Harness& h, const std::string& answer) {
  Error configured;
  std::thread host([&] { configured = h.Configure(); });
  Error answered = h.Answer(answer, kWait);
  host.join();
  EXPECT_FALSE(answered) << answered.Message();
  return configured;
}

TEST(EndToEndTest, TestsRunAgainstTheFirewall) {
  struct Case {
    std::string name;
    Firewall firewall;
    std::string final;
  };
  for (const auto& c : std::vector<Case>{
           {"a host that behaves", Firewall::kBehaves,
            ":heavy_check_mark: " + R + "  \n:heavy_check_mark: " + D + "  \n:heavy_check_mark: " +
                B + "  \n"},
           {"a host that never reports", Firewall::kNeverReports,
            ":x: " + R + ": reporter not called for connection  \n:heavy_check_mark: " + D +
                "  \n:x: " + B + ": test timeout  \n"},
           {"a host that reports the drop", Firewall::kReportsDrop,
            ":heavy_check_mark: " + R + "  \n:heavy_check_mark: " + D + "  \n:x: " + B +
                ": blocking decider should have been ingored  \n"},
       }) {
    SCOPED_TRACE(c.name);
    Log log;
    Harness h(Opts(log, c.firewall));
    ASSERT_FALSE(h.Start()) << log.Text();
    Error err = ConfigureAnswering(h, "start");
    ASSERT_FALSE(err) << err.Message() << "\n" << log.Text();
    ASSERT_TRUE(h.WaitResults(6, kWait)) << log.Text();
    auto results = h.Results();
    ASSERT_EQ(results.size(), 6u);
    EXPECT_EQ(results[0], ":running: " + R + "  \n");
    EXPECT_EQ(results[5], c.final);
    // The tests' requests reached the stand-in proxy, and only those.
    auto requests = h.ProxyRequests();
    EXPECT_FALSE(requests.empty());
    EXPECT_LE(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r, "example.com:443");
    EXPECT_GT(h.DecideCalls(), 0);
    EXPECT_NE(log.Text().find("received configuration request"), std::string::npos) << log.Text();
  }
}

// Voluntary context switches of each thread of a process, by thread id.
struct ThreadSwitches {
  std::string name;
  long switches = 0;
};
std::map<std::string, ThreadSwitches> ContextSwitches(pid_t pid) {
  std::map<std::string, ThreadSwitches> out;
  std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(task_dir)) {
    ThreadSwitches& ts = out[t.path().filename().string()];
    std::ifstream comm(t.path() / "comm");
    std::getline(comm, ts.name);
    std::ifstream status(t.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) ts.switches = std::stol(line.substr(24));
    }
  }
  return out;
}

// gRPC's own threads. A thread takes the name of the thread that started it,
// so the plugin names the long-lived threads it starts from these.
bool IsGRPCThread(const std::string& name) {
  for (const char* g : {"grpc_global_tim", "timer_manager", "nexting_thread", "event_engine",
                        "default-executo", "resolver-execut", "grpcpp_sync_ser"}) {
    if (name == g) return true;
  }
  return false;
}

struct WakeUps {
  long total = 0;
  long own = 0;  // of threads other than gRPC's
  std::string detail;
};

// The wake-ups between two readings, in total and per thread.
WakeUps Between(const std::map<std::string, ThreadSwitches>& before,
                const std::map<std::string, ThreadSwitches>& after) {
  WakeUps w;
  for (const auto& [tid, ts] : after) {
    auto it = before.find(tid);
    const long woke = ts.switches - (it == before.end() ? 0 : it->second.switches);
    w.total += woke;
    if (!IsGRPCThread(ts.name)) w.own += woke;
    if (woke > 0) w.detail += fmt::format("  {} {}: {}\n", tid, ts.name, woke);
  }
  return w;
}

// While the launch question waits for the user, the plugin sleeps.
TEST(EndToEndTest, AWaitingPluginIsIdle) {
  Log log;
  Harness h(Opts(log));
  ASSERT_FALSE(h.Start()) << log.Text();
  std::ifstream children("/proc/" + std::to_string(h.LauncherPid()) + "/task/" +
                         std::to_string(h.LauncherPid()) + "/children");
  pid_t plugin = -1;
  children >> plugin;
  ASSERT_GT(plugin, 0);
  Error configured;
  std::thread host([&] { configured = h.Configure(); });
  ASSERT_TRUE(h.WaitPosted([](const auto& p) { return p.size() == 1; }, kWait));
  // The exchange that posted the question may still be ending on a busy
  // machine, and the call watcher backs off from one look every few
  // milliseconds to one every 2 s within about 2 s of the last call: the
  // count starts after that, at a quiet moment of the plugin's own threads
  // (a thread that keeps waking never gives one, and is counted).
  std::this_thread::sleep_for(2s);
  auto before = ContextSwitches(plugin);
  for (int i = 0; i < 10; i++) {
    std::this_thread::sleep_for(300ms);
    auto now = ContextSwitches(plugin);
    const bool quiet = Between(before, now).own == 0;
    before = std::move(now);
    if (quiet) break;
  }
  std::this_thread::sleep_for(5s);
  const WakeUps woke = Between(before, ContextSwitches(plugin));
  EXPECT_FALSE(h.Answer("not-now", kWait));
  host.join();
  EXPECT_FALSE(configured);
  // The plugin's own threads sleep until something happens. What remains
  // are gRPC's pollers and timers, which look around every second or so
  // each: about 50 to 80 in 5 s.
  std::printf("wake-ups in 5s: %ld, of the plugin's own threads %ld\n%s", woke.total, woke.own,
              woke.detail.c_str());
#ifdef __SANITIZE_THREAD__
  // The sanitizer's own thread, named like the plugin's main thread, wakes
  // every 100 ms.
  GTEST_SKIP() << "wake-ups are not bounded under ThreadSanitizer";
#endif
  EXPECT_LE(woke.own, 5) << "wake-ups in 5s:\n" << woke.detail;
  EXPECT_LT(woke.total, 150) << "wake-ups in 5s:\n" << woke.detail;
}

// By default the host's log carries what the plugin writes while served.
TEST(EndToEndTest, ThePluginsOutputReachesTheHostLog) {
  char path[] = "/tmp/gwhostlogXXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  const int saved = ::dup(STDERR_FILENO);
  foundation::log::InitComponent();
  foundation::log::SetLogLevel(foundation::log::DebugLevel);
  ASSERT_FALSE(foundation::log::Start());
  ::dup2(file, STDERR_FILENO);
  {
    Log log;
    Options o = Opts(log);
    o.output_to_host_log = true;
    Harness h(o);
    EXPECT_FALSE(h.Start());
    EXPECT_FALSE(ConfigureAnswering(h, "not-now"));
  }
  foundation::log::Shutdown();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text(1 << 20, '\0');
  ssize_t n = ::pread(file, text.data(), text.size(), 0);
  ::close(file);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_NE(text.find("test-plugin-launcher: "), std::string::npos) << text;
  EXPECT_NE(text.find("received configuration request"), std::string::npos) << text;
}

TEST(EndToEndTest, NotNowRunsNoTests) {
  Log log;
  Harness h(Opts(log));
  ASSERT_FALSE(h.Start()) << log.Text();
  EXPECT_FALSE(ConfigureAnswering(h, "not-now"));
  EXPECT_FALSE(h.WaitResults(1, 1500ms));
  EXPECT_EQ(h.Posted().size(), 1u);
}

TEST(EndToEndTest, ConfigureFailsWhenTheAnswerStreamEnds) {
  Log log;
  Options o = Opts(log);
  o.end_launch_answers = true;
  Harness h(o);
  ASSERT_FALSE(h.Start()) << log.Text();
  Error err = h.Configure();
  EXPECT_EQ(err.Message(), "user did not respond to notification");
  ASSERT_EQ(h.Posted().size(), 1u);
  EXPECT_EQ(h.Posted()[0].event_id(), "test-plugin:launch-test");
}

TEST(EndToEndTest, ShutdownEndsTheProcessASecondLater) {
  Log log;
  Harness h(Opts(log));
  ASSERT_FALSE(h.Start()) << log.Text();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(h.Shutdown());
  EXPECT_FALSE(h.Exited());  // answered while the process runs
  auto status = h.WaitExitStatus(kWait);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(status.has_value()) << log.Text();
  EXPECT_EQ(*status, 0);
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_NE(log.Text().find("received shutdown request"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace firewall::cmds::test_plugin::harness
