// Start to handshake line: the time from starting the test-plugin process, with
// the environment a host gives it, until its first line reaches us; against a
// bare gRPC server on the synchronous API that binds a Unix socket and prints
// an equivalent line (this program, started with --bare-server DIR). Both are
// started in turn, so a busy machine weighs on both alike. Every started
// process is killed and reaped before the next one starts, outside the
// figures: a plugin's exit is not part of its start.
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/in_turn.hpp"
#include "bench/plugin_call/start_line.hpp"
#include "decider.grpc.pb.h"

namespace {

namespace pb = ::norvel::gatewright::plugin::proto;
using bench::plugin::PluginEnvironment;
using bench::plugin::StartToLine;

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
