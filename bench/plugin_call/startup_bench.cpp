// Start to handshake line: the time from starting the test-plugin process, with
// the environment a host gives it, until its first line reaches us; against a
// bare gRPC server on the synchronous API that binds a Unix socket and prints
// an equivalent line (this program, started with --bare-server DIR). Both are
// started in turn, so a busy machine weighs on both alike. Every started
// process is killed and reaped before the next one starts, outside the
// figures: a plugin's exit is not part of its start.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/in_turn.hpp"
#include "decider.grpc.pb.h"
#include "firewall/plugin/process/handshake.hpp"
#include "firewall/plugin/shared/handshake.hpp"

extern char** environ;

namespace {

namespace pb = ::norvel::gatewright::plugin::proto;
namespace process = firewall::plugin::process;

// The plugin executable; --plugin=PATH times another build of it.
std::string pluginPath = TEST_PLUGIN;

// The baseline: a synchronous service answering every decision at once.
class BareDecider final : public pb::DeciderService::Service {
  grpc::Status DecideOnConnection(grpc::ServerContext*, const pb::DecideOnConnectionRequest*,
                                  pb::DecideOnConnectionResponse* resp) override {
    resp->set_verdict(pb::VERDICT_UNDECIDED);
    return grpc::Status::OK;
  }
};

int RunBareServer(const std::string& dir) {
  const std::string path = dir + "/bare.sock";
  ::unlink(path.c_str());
  BareDecider service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  std::string line = "1|1|unix|" + path + "|grpc|\n";
  if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 1;
  server->Wait();
  return 0;
}

std::string TempDir() {
  char tmpl[] = "/tmp/plugin-startupXXXXXX";
  return ::mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

// The host's environment for a plugin, its temporary directory set to dir.
std::vector<std::string> PluginEnvironment(const std::string& dir) {
  const auto& hs = firewall::plugin::shared::Handshake;
  std::vector<std::string> extra = {
      std::string(hs.cookie_key) + "=" + std::string(hs.cookie_value),
      std::string(process::kEnvMinPort) + "=" + std::string(process::kMinPort),
      std::string(process::kEnvMaxPort) + "=" + std::string(process::kMaxPort),
      std::string(process::kEnvProtocolVersions) + "=" + std::to_string(hs.protocol_version),
      "TMPDIR=" + dir,
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || std::string_view(x).starts_with(std::string(key) + "=");
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts path with args and env, reads its first stdout line, then kills and
// reaps it and removes the socket it announced. Returns an error text, empty
// on success; took is the time from the start until the line was read.
std::string StartToLine(const std::string& path, const std::vector<std::string>& args,
                        std::vector<std::string> env, std::string* line,
                        std::chrono::steady_clock::duration* took) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return "spawn " + path + ": " + std::strerror(rc);
  }
  line->clear();
  char c;
  for (;;) {
    ssize_t n = ::read(out[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line->push_back(c);
  }
  *took = std::chrono::steady_clock::now() - start;
  ::close(out[0]);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // "1|1|unix|<path>|grpc|": a killed server leaves its socket behind.
  size_t a = line->find("|unix|");
  if (a == std::string::npos) return path + " wrote no handshake line";
  size_t b = line->find('|', a + 6);
  ::unlink(line->substr(a + 6, b == std::string::npos ? b : b - a - 6).c_str());
  return {};
}

void BM_StartToHandshake(benchmark::State& state) {
  const std::string dir = TempDir();
  if (dir.empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::vector<std::string> env = PluginEnvironment(dir);
  std::string line;
  using Duration = std::chrono::steady_clock::duration;
  bench::TimeInTurnSelfTimed<std::milli>(
      state, "plugin_ms",
      [&](Duration& took) { return StartToLine(pluginPath, {}, env, &line, &took); },
      "bare_ms", [&](Duration& took) {
        return StartToLine("/proc/self/exe", {"--bare-server", dir}, env, &line, &took);
      });
  ::rmdir(dir.c_str());
}
BENCHMARK(BM_StartToHandshake)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--bare-server") == 0) return RunBareServer(argv[2]);
  if (argc > 1 && std::strncmp(argv[1], "--plugin=", 9) == 0) {
    pluginPath = argv[1] + 9;
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
