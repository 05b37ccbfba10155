// The real test-plugin (and the fixture plugin for watches) driven by a host
// on another gRPC stack: Debian's python3-grpcio, which ends a stream it has
// nothing for at once, without headers (testdata/python_host.py).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "firewall/plugin/process/child_process.hpp"
#include "firewall/plugin/process/testdata/private_tmpdir.hpp"
#include "firewall/plugin/shared/handshake.hpp"

namespace firewall::plugin::process {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kResultsDone =
    ":heavy_check_mark: Reporter is called for connections  \n"
    ":heavy_check_mark: Decider is called for connections  \n"
    ":heavy_check_mark: Blocking deciders should be ignored  \n";

struct HostRun {
  int exit = -1;
  json report;
  std::string log;  // the host's and the plugin's standard error
};

class PythonHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import grpc' 2>/dev/null") != 0) {
      FAIL() << "python3-grpcio is not installed (scripts/bootstrap installs it)";
    }
  }

  HostRun RunHost(const std::string& plugin, std::vector<std::string> args) {
    HostRun run;
    std::mutex mu;
    std::string out;
    ChildOptions opts;
    opts.path = kPython;
    opts.args = {PYTHON_HOST, "--plugin", plugin, "--proto-dir", PROTO_DIR, "--cookie",
                 std::string(shared::Handshake.cookie_value), "--work", tmp_.Path()};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    opts.extra_env = {"TSAN_OPTIONS=" PLUGIN_TSAN_OPTIONS, "PYTHONDONTWRITEBYTECODE=1"};
    opts.on_stdout = [&](std::string_view l) {
      std::lock_guard lock(mu);
      out.append(l).append("\n");
    };
    opts.on_stderr = [&](std::string_view l) {
      std::lock_guard lock(mu);
      run.log.append(l).append("\n");
    };
    auto c = ChildProcess::Start(std::move(opts));
    if (!c) {
      run.log = c.error().Message();
      return run;
    }
    // The host bounds every wait of its own; this only guards against a hang.
    if (!(*c)->WaitExited(280s)) return run;
    (*c)->WaitReaders();
    int st = (*c)->WaitStatus();
    std::lock_guard lock(mu);
    run.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    run.report = json::parse(out, nullptr, false);
    if (run.exit != 0) run.log.append("host report: ").append(out);  // its errors say why
    return run;
  }

  testdata::PrivateTmpDir tmp_;
};

TEST_F(PythonHostTest, SelfTestsPassAndThePluginExitsCleanly) {
  HostRun run = RunHost(TEST_PLUGIN, {"--scenario", "selftests"});
  ASSERT_EQ(run.exit, 0) << run.log;
  const json& r = run.report;
  ASSERT_TRUE(r.is_object()) << run.log;
  EXPECT_EQ(r["errors"], json::array()) << run.log;
  EXPECT_EQ(r["configure_error"], nullptr) << run.log;
  // The launch question with its two plain answers, then the results: each
  // posting's stream ended at once with OK, and each was taken.
  ASSERT_GE(r["notifications"].size(), 1u);
  EXPECT_EQ(r["notifications"][0][0], "test-plugin:launch-test");
  EXPECT_EQ(r["notifications"][0][2], json::array({"start", "not-now"}));
  ASSERT_EQ(r["results"].size(), 6u) << r.dump(1);
  EXPECT_EQ(r["results"][0], ":running: Reporter is called for connections  \n");
  EXPECT_EQ(r["results"][5], kResultsDone) << r.dump(1);
  // The firewall saw the tests' traffic and called the plugin for it, and
  // the other connections kept being answered from start to shutdown.
  EXPECT_GE(r["decide_calls"].get<int>(), 4);
  EXPECT_GE(r["report_calls"].get<int>(), 4);
  EXPECT_GT(r["traffic_calls"].get<int>(), 0);
  EXPECT_EQ(r["traffic_failures"], json::array()) << run.log;
  EXPECT_EQ(r["shutdown_error"], nullptr);
  EXPECT_EQ(r["exit_status"], 0) << run.log;
  // Its socket went with it.
  for (const auto& e : tmp_.Entries()) EXPECT_FALSE(e.starts_with("plugin")) << e;
}

TEST_F(PythonHostTest, ARefusedLaunchQuestionFailsConfigureWithTheHostsText) {
  HostRun run = RunHost(TEST_PLUGIN, {"--scenario", "refuse-launch"});
  ASSERT_EQ(run.exit, 0) << run.log;
  const json& r = run.report;
  ASSERT_TRUE(r.is_object()) << run.log;
  EXPECT_EQ(r["errors"], json::array()) << run.log;
  EXPECT_EQ(r["configure_error"],
            "the host refuses: notifications are switched off for this plugin");
  EXPECT_EQ(r["results"], json::array());
  EXPECT_EQ(r["traffic_failures"], json::array()) << run.log;
  EXPECT_EQ(r["exit_status"], 0) << run.log;
}

TEST_F(PythonHostTest, WatchesEndedAtOnceAreTakenAndRefusalsKeepTheHostsText) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* secret;
  } cases[] = {
      {"the secret refused",
       {"--refuse-key", "core/secret"},
       "refused: the host refuses: plugins may not watch this option"},
      {"the secret ended at once", {}, "ended without a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--scenario", "watch", "--static-config",
                                     R"({"secret": "core/secret"})"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    HostRun run = RunHost(FIXTURE_PLUGIN, args);
    ASSERT_EQ(run.exit, 0) << run.log;
    const json& r = run.report;
    ASSERT_TRUE(r.is_object()) << run.log;
    EXPECT_EQ(r["errors"], json::array()) << run.log;
    // The level watch ended at once with OK: Configure went through.
    EXPECT_EQ(r["configure_error"], nullptr) << run.log;
    EXPECT_EQ(r["reason"], std::string("level=low;secret=") + c.secret);
    EXPECT_EQ(r["traffic_failures"], json::array()) << run.log;
    EXPECT_EQ(r["exit_status"], 0) << run.log;
  }
}

// The host never reads the plugin's output relay while thousands of calls
// make the plugin write to standard error: every call is answered, and the
// plugin still ends when asked.
TEST_F(PythonHostTest, OutputNobodyReadsNeitherWedgesCallsNorShutdown) {
  HostRun run = RunHost(TEST_PLUGIN, {"--scenario", "flood", "--calls", "1000"});
  ASSERT_EQ(run.exit, 0) << run.log;
  const json& r = run.report;
  ASSERT_TRUE(r.is_object()) << run.log;
  EXPECT_EQ(r["errors"], json::array()) << run.log;
  EXPECT_EQ(r["flood_failures"], json::array());
  EXPECT_EQ(r["flood_answered"], 2000);
  EXPECT_EQ(r["traffic_failures"], json::array());
  EXPECT_EQ(r["shutdown_error"], nullptr);
  EXPECT_EQ(r["exit_status"], 0) << run.log;
}

// Bursts of 256 concurrent quick decider calls, with health checks beside
// them, all in flight at once: every call is answered, none refused.
TEST_F(PythonHostTest, BurstsOfConcurrentQuickCallsAreAllAnswered) {
  HostRun run = RunHost(TEST_PLUGIN, {"--scenario", "burst", "--calls", "256"});
  ASSERT_EQ(run.exit, 0) << run.log;
  const json& r = run.report;
  ASSERT_TRUE(r.is_object()) << run.log;
  EXPECT_EQ(r["errors"], json::array()) << run.log;
  EXPECT_EQ(r["burst_failures"], json::array());
  EXPECT_EQ(r["burst_answered"], 4 * (256 + 64));
  EXPECT_EQ(r["traffic_failures"], json::array());
  EXPECT_EQ(r["shutdown_error"], nullptr);
  EXPECT_EQ(r["exit_status"], 0) << run.log;
}

// Whether a process still runs: gone, or a zombie nobody reaped yet.
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A host killed with SIGKILL leaves no plugin behind: the plugin sees its
// standard output hang up, stops within 2 s and removes its socket.
TEST_F(PythonHostTest, APluginWhoseHostWasKilledEndsAndLeavesNoSocket) {
  std::mutex mu;
  std::string first;
  std::string log;
  ChildOptions opts;
  opts.path = kPython;
  opts.args = {PYTHON_HOST, "--plugin", TEST_PLUGIN, "--proto-dir", PROTO_DIR, "--cookie",
               std::string(shared::Handshake.cookie_value), "--work", tmp_.Path(), "--scenario",
               "killed", "--timeout", "30"};
  opts.extra_env = {"TSAN_OPTIONS=" PLUGIN_TSAN_OPTIONS, "PYTHONDONTWRITEBYTECODE=1"};
  opts.on_stdout = [&](std::string_view l) {
    std::lock_guard lock(mu);
    if (first.empty()) first = l;
  };
  opts.on_stderr = [&](std::string_view l) {
    std::lock_guard lock(mu);
    log.append(l).append("\n");
  };
  auto c = ChildProcess::Start(std::move(opts));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  json started;
  for (int i = 0; i < 6000 && !started.is_object(); ++i) {
    {
      std::lock_guard lock(mu);
      if (!first.empty()) started = json::parse(first, nullptr, false);
    }
    if (!started.is_object()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(started.is_object()) << log;
  const pid_t plugin = started["plugin_pid"].get<pid_t>();
  const std::string socket = started["socket"].get<std::string>();
  ASSERT_TRUE(Running(plugin));
  ASSERT_EQ(::access(socket.c_str(), F_OK), 0);

  (*c)->Kill();
  ASSERT_TRUE((*c)->WaitExited(10s));
  const auto killed = std::chrono::steady_clock::now();
  while (Running(plugin) && std::chrono::steady_clock::now() - killed < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(Running(plugin));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
  std::lock_guard lock(mu);
  EXPECT_NE(::access(socket.c_str(), F_OK), 0) << "the socket is still there\n" << log;
  if (Running(plugin)) ::kill(plugin, SIGKILL);
}

}  // namespace
}  // namespace firewall::plugin::process
