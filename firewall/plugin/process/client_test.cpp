#include "firewall/plugin/process/client.hpp"

#include "foundation/log/capture_test.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "firewall/plugin/process/child_process.hpp"
#include "firewall/plugin/process/testdata/fixture_kind.hpp"
#include "firewall/plugin/process/testdata/private_tmpdir.hpp"
#include "firewall/plugin/process/tls.hpp"
#include "firewall/plugin/shared/handshake.hpp"

namespace firewall::plugin::process {
namespace {

using namespace std::chrono_literals;
using foundation::Error;
using testdata::PrivateTmpDir;

// Collects lines from the client's callbacks.
class Lines {
 public:
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(s);
      text_ += '\n';
    };
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  bool WaitFor(std::string_view needle, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class ClientTest : public ::testing::Test {
 protected:
  // The host end's own sockets (AcceptAndServe) go to the private directory too.
  void SetUp() override { ::setenv("TMPDIR", tmp_.Path().c_str(), 1); }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  ClientConfig Config(std::vector<std::string> env = {}) {
    ClientConfig c;
    c.handshake = shared::Handshake;
    c.plugins["base"] = testdata::NewFixtureKind();
    c.cmd = FIXTURE_PLUGIN;
    c.env = {"TMPDIR=" + tmp_.Path()};
    for (auto& e : env) c.env.push_back(e);
    c.start_timeout = 20s;
    c.kill_grace = 5s;
    c.output = output_.Sink();
    c.log = log_.Sink();
    c.sync_stdout = sync_out_.Sink();
    c.sync_stderr = sync_err_.Sink();
    return c;
  }

  void ExpectGone(pid_t pid) {
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), -1) << "process " << pid << " still exists";
    auto left = tmp_.Entries();
    EXPECT_TRUE(left.empty()) << left.front();
  }

  PrivateTmpDir tmp_;
  Lines output_, log_, sync_out_, sync_err_;
};

TEST_F(ClientTest, StartsServesAndShutsDown) {
  Client c(Config());
  ASSERT_FALSE(c.Start()) << output_.Text();
  EXPECT_EQ(c.ProtocolVersion(), 1u);
  EXPECT_FALSE(c.Exited());
  EXPECT_FALSE(c.Ping());

  // The plugin's socket is private.
  auto entries = tmp_.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind("plugin", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.Path() + "/" + entries[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto unknown = c.Dispense("nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unknown plugin type: nope");

  auto base = c.Dispense("base");
  ASSERT_TRUE(base.has_value()) << base.error().Message();

  auto reflected = testdata::ListServicesRaw(*base);
  ASSERT_TRUE(reflected.has_value()) << reflected.error().Message();
  for (std::string_view svc :
       {"plugin.GRPCBroker", "plugin.GRPCController", "plugin.GRPCStdio", "grpc.health.v1.Health",
        "norvel.gatewright.plugin.proto.BaseService"}) {
    EXPECT_NE(reflected->find(svc), std::string::npos) << svc;
  }

  // Back-channels through the broker, ids 1 then 2.
  auto broker = c.Broker();
  ASSERT_NE(broker, nullptr);
  std::vector<std::thread> serving;
  for (std::string tag : {"first", "second"}) {
    uint32_t id = broker->NextId();
    EXPECT_EQ(id, tag == "first" ? 1u : 2u);
    serving.emplace_back([broker, id, tag] {
      EXPECT_FALSE(broker->AcceptAndServe(id, testdata::HostConfigFactory(tag)));
    });
    EXPECT_FALSE(testdata::CallConfigure(*base, id, "fixture", tag));
  }

  // Output of the plugin arrives through the stdio relay.
  EXPECT_FALSE(testdata::CallWriteLines(*base));
  EXPECT_TRUE(sync_err_.WaitFor(testdata::kStderrLine)) << sync_err_.Text();
  EXPECT_TRUE(sync_out_.WaitFor(testdata::kStdoutLine)) << sync_out_.Text();

  // Interrupts are counted and ignored.
  pid_t pid = c.Pid();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_TRUE(sync_err_.WaitFor("plugin received interrupt signal, ignoring")) << sync_err_.Text();
  EXPECT_FALSE(c.Ping());

  // Ends within its grace: no forced kill (the log below says so; a time
  // limit here fails on a loaded machine).
  c.Kill();
  for (auto& t : serving) t.join();
  EXPECT_TRUE(c.Exited());
  EXPECT_EQ(log_.Text().find("plugin failed to exit gracefully"), std::string::npos) << log_.Text();
  EXPECT_TRUE(c.Ping());  // gone
  ExpectGone(pid);
}

// The streams keep flowing while a call is in flight: the output of a second
// call arrives while the first still waits in the plugin for its back-channel.
TEST_F(ClientTest, StreamsFlowDuringACall) {
  Client c(Config());
  ASSERT_FALSE(c.Start()) << output_.Text();
  auto base = c.Dispense("base");
  ASSERT_TRUE(base.has_value()) << base.error().Message();
  auto broker = c.Broker();
  ASSERT_NE(broker, nullptr);
  uint32_t id = broker->NextId();
  Error configured;
  std::thread call([&] { configured = testdata::CallConfigure(*base, id, "fixture", "late"); });
  std::this_thread::sleep_for(100ms);  // lets the call reach the plugin's Dial

  EXPECT_FALSE(testdata::CallWriteLines(*base));
  EXPECT_TRUE(sync_out_.WaitFor(testdata::kStdoutLine, 3s)) << sync_out_.Text();

  std::thread serving([broker, id] {
    EXPECT_FALSE(broker->AcceptAndServe(id, testdata::HostConfigFactory("late")));
  });
  call.join();
  EXPECT_FALSE(configured) << configured.Message();
  c.Kill();
  serving.join();
}

TEST_F(ClientTest, PluginDialWithoutHostTimesOut) {
  Client c(Config({"FIXTURE_BROKER_MS=100"}));
  ASSERT_FALSE(c.Start());
  auto base = c.Dispense("base");
  ASSERT_TRUE(base.has_value());
  Error err = testdata::CallConfigure(*base, 42, "fixture", "none");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("timeout waiting for connection info"), std::string::npos)
      << err.Message();
  pid_t pid = c.Pid();
  c.Kill();
  ExpectGone(pid);
}

TEST_F(ClientTest, PluginIgnoringShutdownIsKilledAfterGrace) {
  ClientConfig cfg = Config({"FIXTURE_MODE=hang"});
  cfg.kill_grace = 200ms;
  Client c(std::move(cfg));
  ASSERT_FALSE(c.Start());
  pid_t pid = c.Pid();
  auto start = std::chrono::steady_clock::now();
  // Timed by the give-up's log line: the connection's teardown after the
  // kill is slow under sanitizers and no part of the grace period.
  std::chrono::steady_clock::duration gave_up = 1h;
  std::thread timer([&] {
    if (log_.WaitFor("plugin failed to exit gracefully", 30s)) {
      gave_up = std::chrono::steady_clock::now() - start;
    }
  });
  c.Kill();
  timer.join();
  EXPECT_LT(gave_up, 3s) << log_.Text();
  EXPECT_TRUE(c.Exited());
  ExpectGone(pid);
}

// One grace period covers both the shutdown request and the wait for the
// exit: a plugin that answers nothing is killed after it, not after twice it.
TEST_F(ClientTest, AFrozenPluginIsKilledWithinOneGracePeriod) {
  ClientConfig cfg = Config();
  cfg.kill_grace = 1500ms;
  Client c(std::move(cfg));
  ASSERT_FALSE(c.Start());
  pid_t pid = c.Pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto start = std::chrono::steady_clock::now();
  // The give-up is timed by its log line: tearing the connection down after
  // the kill is not part of the grace period and is slow under sanitizers.
  std::chrono::steady_clock::duration gave_up{};
  std::thread timer([&] {
    if (log_.WaitFor("plugin failed to exit gracefully", 30s)) {
      gave_up = std::chrono::steady_clock::now() - start;
    }
  });
  c.Kill();
  timer.join();
  EXPECT_GE(gave_up, 1400ms);
  EXPECT_LT(gave_up, 2500ms);
  EXPECT_NE(log_.Text().find("plugin failed to exit gracefully"), std::string::npos) << log_.Text();
  ExpectGone(pid);
}

int BindSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A refused plugin's socket is cleaned up only inside its temporary folder.
TEST_F(ClientTest, ARefusedHandshakeRemovesOnlyTheTemporarySocket) {
  PrivateTmpDir elsewhere;
  struct Case {
    std::string path;
    bool removed;
  };
  const std::vector<Case> cases = {
      {tmp_.Path() + "/pluginABC", true},
      {elsewhere.Path() + "/precious.sock", false},
      {tmp_.Path() + "/../" + std::filesystem::path(elsewhere.Path()).filename().string() +
           "/other.sock",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    int fd = BindSocket(tc.path);
    ASSERT_GE(fd, 0);
    Client c(Config({"FIXTURE_MODE=announce", "FIXTURE_SOCKET=" + tc.path}));
    Error err = c.Start();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("Incompatible API version")) << err.Message();
    EXPECT_EQ(::access(tc.path.c_str(), F_OK) != 0, tc.removed);
    ::close(fd);
    ::unlink(tc.path.c_str());
  }
}

// A handshake line naming a socket nobody listens on fails the start at
// once with the connection's error.
TEST_F(ClientTest, AHandshakeNamingASocketNobodyListensOnFailsTheStart) {
  struct Case {
    std::string path;
    bool bound;  // a socket file without a listener
    std::string reason;
  };
  const std::vector<Case> cases = {
      {tmp_.Path() + "/plugin-none", false, "No such file or directory"},
      {tmp_.Path() + "/plugin-unheard", true, "Connection refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    int fd = tc.bound ? BindSocket(tc.path) : -1;
    if (tc.bound) {
      ASSERT_GE(fd, 0);
    }
    Client c(Config({"FIXTURE_MODE=nobody", "FIXTURE_SOCKET=" + tc.path}));
    const auto t0 = std::chrono::steady_clock::now();
    Error err = c.Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "dial unix " + tc.path + ": connect: " + tc.reason);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_EQ(c.Start(), err);  // started once
    EXPECT_TRUE(c.Exited());
    ExpectGone(c.Pid());
    if (fd >= 0) ::close(fd);
    ::unlink(tc.path.c_str());
  }
}

TEST_F(ClientTest, ToleratesAPluginWithoutStdioRelay) {
  ClientConfig cfg = Config({"FIXTURE_MODE=no-stdio"});
  cfg.kill_grace = 100ms;
  Client c(std::move(cfg));
  ASSERT_FALSE(c.Start());
  EXPECT_TRUE(log_.WaitFor("stdio service not available, stdout/stderr syncing unavailable"))
      << log_.Text();
  EXPECT_FALSE(c.Ping());
  pid_t pid = c.Pid();
  c.Kill();  // it has no controller either: killed after the grace period
  EXPECT_NE(log_.Text().find("plugin failed to exit gracefully"), std::string::npos);
  ExpectGone(pid);
}

// The host of this system never asks for mutual TLS; a host that does gets
// the plugin's certificate in the handshake line and must present its own.
TEST_F(ClientTest, PluginServesMutualTLSOnRequest) {
  auto host_cert = GenerateSelfSigned();
  ASSERT_TRUE(host_cert.has_value()) << host_cert.error().Message();
  Lines out;
  ChildOptions opts;
  opts.path = FIXTURE_PLUGIN;
  const std::vector<uint32_t> versions = {1};
  opts.extra_env = EnvironmentFor(shared::Handshake, versions);
  opts.extra_env.push_back("TMPDIR=" + tmp_.Path());
  opts.extra_env.push_back("PLUGIN_CLIENT_CERT=" + host_cert->cert_pem);
  opts.on_stdout = out.Sink();
  auto child = ChildProcess::Start(std::move(opts));
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(out.WaitFor("\n"));
  const std::vector<std::string> grpc_only = {"grpc"};
  std::string text = out.Text();
  auto hl = ParseHandshakeLine(text.substr(0, text.find('\n')), versions, grpc_only);
  ASSERT_TRUE(hl.has_value()) << hl.error().Message();
  ASSERT_FALSE(hl->server_cert_der.empty());

  TLSConfig tls{host_cert->cert_pem, host_cert->key_pem, DerToPem(hl->server_cert_der)};
  EXPECT_FALSE(testdata::PingAt(hl->address, &tls));
  EXPECT_TRUE(testdata::PingAt(hl->address, nullptr));  // plain is refused
  TLSConfig no_client_cert{.peer_ca_pem = tls.peer_ca_pem};
  EXPECT_TRUE(testdata::PingAt(hl->address, &no_client_cert));

  (void)testdata::ShutdownAt(hl->address, &tls);
  EXPECT_TRUE((*child)->WaitExited(10s));
  ExpectGone((*child)->Pid());
}

TEST_F(ClientTest, StartFailures) {
  struct Case {
    std::vector<std::string> env;
    uint32_t host_version;
    std::string want_err;
    std::string want_output;  // part of what the plugin wrote itself
    std::string want_log = "";  // part of the host's log
  };
  const std::vector<Case> cases = {
      {{"FIXTURE_MODE=exit"},
       1,
       "plugin exited before we could connect",
       "",
       "plugin ended before its handshake: exit status 3"},
      {{"FIXTURE_MODE=silent"}, 1, "timeout while waiting for plugin to start", ""},
      {{"GATEWRIGHT_PLUGIN=wrong"},
       1,
       "plugin exited before we could connect",
       "This binary is a plugin. These are not meant to be executed directly.\n"
       "Please execute the program that consumes these plugins, which will\n"
       "load any plugins automatically\n",
       "plugin ended before its handshake: exit status 1"},
      {{"PLUGIN_PROTOCOL_VERSIONS=2,abc"},
       2,
       "Incompatible API version with plugin. Plugin version: 1, Client versions: [2]",
       "server sent invalid plugin version \"abc\""},
      {{"FIXTURE_MODE=not-grpc"},
       1,
       "plugin exited before we could connect",
       "protocol init: \"weird\" is not a GRPC-compatible plugin"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want_err);
    Lines output, log;
    ClientConfig cfg = Config(tc.env);
    cfg.output = output.Sink();
    cfg.log = log.Sink();
    cfg.handshake.protocol_version = tc.host_version;
    if (tc.want_err == "timeout while waiting for plugin to start") cfg.start_timeout = 300ms;
    Client c(std::move(cfg));
    Error err = c.Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), tc.want_err);
    EXPECT_NE(output.Text().find(tc.want_output), std::string::npos) << output.Text();
    EXPECT_NE(log.Text().find(tc.want_log), std::string::npos) << log.Text();
    EXPECT_EQ(c.Start(), err);  // started once
    EXPECT_TRUE(c.Exited());
    ExpectGone(c.Pid());
  }
}

// A plugin that floods its standard error, before its handshake and while
// served: with the default output the host's log takes a bounded number of
// lines (a burst of 200, then 100 a second, each at most 2048 bytes, and a
// count of those dropped; the relayed output has the same limit), and the
// start still ends as it would.
TEST_F(ClientTest, AFloodOfRawOutputReachesTheLogBounded) {
  foundation::log::testing::LogCapture logged;
  const auto level = foundation::log::GetLogLevel();
  foundation::log::SetLogLevel(foundation::log::DebugLevel);
  struct Case {
    std::string mode;
    std::string want_err;  // empty: started
  } cases[] = {
      {"flood-exit", "plugin exited before we could connect"},
      {"flood", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode);
    ClientConfig cfg = Config({"FIXTURE_MODE=" + tc.mode});
    cfg.output = nullptr;  // the defaults, for the raw and the relayed output
    cfg.sync_stderr = nullptr;
    const auto start = std::chrono::steady_clock::now();
    Client c(std::move(cfg));
    Error err = c.Start();
    if (tc.want_err.empty()) {
      ASSERT_FALSE(err) << err.Message();
      std::this_thread::sleep_for(1s);  // served while flooding
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), tc.want_err);
    }
    c.Kill();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t lines = logged.Count("flood line");
    EXPECT_GT(lines, 0u);
    // Each of the two ways (raw, relayed) under its own limit.
    EXPECT_LE(static_cast<double>(lines), 2 * (200 + 100 * secs) + 10) << secs << " s";
    EXPECT_GT(logged.Count("lines of plugin output dropped"), 0u);
    ExpectGone(c.Pid());
  }
  foundation::log::SetLogLevel(level);
}

}  // namespace
}  // namespace firewall::plugin::process
