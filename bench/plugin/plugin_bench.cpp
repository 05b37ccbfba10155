// One unary call through the plugin process facility's connection against a
// bare gRPC call over a Unix socket. Both servers run in a child process (this
// program started again), so both calls cross the same process boundary.
//
//   build/bench/bench_plugin
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <string>
#include <thread>

#include "config.grpc.pb.h"
#include "firewall/plugin/process/child_process.hpp"
#include "firewall/plugin/process/client.hpp"
#include "firewall/plugin/process/serve.hpp"
#include "firewall/plugin/shared/handshake.hpp"

namespace process = firewall::plugin::process;
namespace pb = ::norvel::gatewright::plugin::proto;

namespace {

constexpr const char* kModeEnv = "BENCH_PLUGIN_MODE";  // "plugin" or "bare:<socket path>"

class Echo final : public pb::ConfigService::Service {
 public:
  grpc::Status GetValue(grpc::ServerContext*, const pb::GetValueRequest* req,
                        pb::GetValueResponse* resp) override {
    // Echoes the key, so the reply's size follows the request's.
    resp->mutable_value()->set_string(req->key());
    return grpc::Status::OK;
  }
};

// Used on both sides of the process boundary: the child registers Echo through GRPCServer, while
// the parent gets the raw channel from GRPCClient and builds its own stub on it.
class EchoKind final : public process::GRPCKind {
 public:
  foundation::Error GRPCServer(std::shared_ptr<process::GRPCBroker>,
                               process::ServerSetup& s) override {
    s.RegisterService(std::make_shared<Echo>());
    return {};
  }
  foundation::Result<std::any> GRPCClient(std::shared_ptr<process::GRPCBroker>,
                                          std::shared_ptr<grpc::Channel> conn) override {
    // The any holds exactly a std::shared_ptr<grpc::Channel>; the any_cast in BM_FacilityUnaryCall
    // must name that same type or it throws.
    return std::any(conn);
  }
};

int RunChild(std::string_view mode) {
  if (mode == "plugin") {
    process::ServeConfig cfg;
    cfg.handshake = firewall::plugin::shared::Handshake;
    // The key must equal the name the parent registers and passes to Dispense.
    cfg.plugins["echo"] = std::make_shared<EchoKind>();
    process::Serve(cfg);
    return 0;
  }
  // Drops the five characters of "bare:", so "bare:/tmp/d/s" gives "/tmp/d/s".
  std::string path(mode.substr(5));
  // Declared before the server because RegisterService takes a raw pointer, so the service must
  // outlive it.
  Echo echo;
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  b.RegisterService(&echo);
  auto server = b.BuildAndStart();
  server->Wait();  // killed by the parent
  return 0;
}

void Call(benchmark::State& state, pb::ConfigService::Stub& stub) {
  pb::GetValueRequest req;
  req.set_key("key");
  pb::GetValueResponse resp;
  for (auto _ : state) {
    // A ClientContext serves one call only, so a new one is made per iteration; the request and
    // response are reused.
    grpc::ClientContext ctx;
    grpc::Status st = stub.GetValue(&ctx, req, &resp);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      return;
    }
  }
}

std::string SelfPath() {
  char buf[4096];
  // readlink adds no terminating null, so the string is built from the returned length. A failure
  // gives an empty path.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void BM_FacilityUnaryCall(benchmark::State& state) {
  process::ClientConfig cfg;
  cfg.handshake = firewall::plugin::shared::Handshake;
  cfg.plugins["echo"] = std::make_shared<EchoKind>();
  cfg.cmd = SelfPath();
  cfg.env = {std::string(kModeEnv) + "=plugin"};
  process::Client client(std::move(cfg));
  if (foundation::Error err = client.Start()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  auto conn = client.Dispense("echo");
  auto stub = pb::ConfigService::NewStub(std::any_cast<std::shared_ptr<grpc::Channel>>(*conn));
  Call(state, *stub);
  client.Kill();
}
// Wall time is what counts here: the calling thread's CPU time would leave out the wait for the
// other process.
BENCHMARK(BM_FacilityUnaryCall)->UseRealTime();

void BM_BareUnixUnaryCall(benchmark::State& state) {
  // A writable array, because mkdtemp replaces the six X's in place.
  char dir[] = "/tmp/gwbenchXXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string path = std::string(dir) + "/s";
  process::ChildOptions opts;
  opts.path = SelfPath();
  opts.extra_env = {std::string(kModeEnv) + "=bare:" + path};
  auto child = process::ChildProcess::Start(std::move(opts));
  if (!child) {
    state.SkipWithError(child.error().Message().c_str());
    return;
  }
  struct stat st {};
  // Waits for the child to create its socket file, at most 1000 sleeps of 5 ms, about 5 seconds.
  // On running out it goes on, and a failing call then ends the benchmark through SkipWithError.
  for (int i = 0; i < 1000 && ::stat(path.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto channel = grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
  auto stub = pb::ConfigService::NewStub(channel);
  Call(state, *stub);
  child->reset();  // kills and reaps the server
  ::unlink(path.c_str());
  ::rmdir(dir);
}
BENCHMARK(BM_BareUnixUnaryCall)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  process::PrepareProcess();
  // Checked before the benchmark library starts, so a child started by either benchmark becomes a
  // server instead of running the benchmarks and starting children itself.
  if (const char* mode = std::getenv(kModeEnv)) return RunChild(mode);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
