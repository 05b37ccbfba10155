// One DecideOnConnection round trip from the host's decider client through
// the real test-plugin process, against a bare gRPC unary call with the same
// request over a Unix socket to a server in another process (this program,
// started with --bare-server PATH) that answers at once.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "decider.grpc.pb.h"
#include "firewall/plugin/process/child_process.hpp"
#include "firewall/plugin/process/client.hpp"
#include "firewall/plugin/shared/decider/decider.hpp"
#include "firewall/plugin/shared/handshake.hpp"
#include "foundation/concurrency/context.hpp"

namespace {

namespace pb = ::norvel::gatewright::plugin::proto;
namespace process = firewall::plugin::process;
namespace shared = firewall::plugin::shared;

pb::Connection BenchConnection() {
  pb::Connection c;
  c.set_id("bench-connection-1");
  c.set_type(pb::CONNECTION_TYPE_IP);
  c.set_ip_version(pb::IP_VERSION_4);
  c.set_ip_protocol(6);
  c.set_local_ip("192.168.1.20");
  c.set_local_port(51234);
  auto* e = c.mutable_entity();
  e->set_domain("bench.example.org.");  // no test handler: undecided
  e->set_ip("192.0.2.10");
  e->set_port(443);
  e->set_protocol(6);
  e->set_country("DE");
  e->set_asn(64500);
  auto* p = c.mutable_process();
  p->set_name("browser");
  p->set_binary_path("/usr/bin/browser");
  p->set_process_id(4242);
  return c;
}

std::string TempDir() {
  char tmpl[] = "/tmp/plugin-benchXXXXXX";
  return ::mkdtemp(tmpl) ? std::string(tmpl) : std::string("/tmp");
}

void BM_PluginDecideOnConnection(benchmark::State& state) {
  std::string dir = TempDir();
  process::ClientConfig cfg;
  cfg.handshake = shared::Handshake;
  cfg.plugins["decider"] = std::make_shared<shared::decider::Plugin>();
  cfg.cmd = TEST_PLUGIN;
  cfg.env = {"TMPDIR=" + dir};
  process::Client client(std::move(cfg));
  if (auto err = client.Start()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  auto any = client.Dispense("decider");
  if (!any) {
    state.SkipWithError(any.error().Message().c_str());
    return;
  }
  auto decider = std::any_cast<std::shared_ptr<shared::decider::Decider>>(*any);
  const pb::Connection conn = BenchConnection();
  const foundation::concurrency::Context ctx;
  // Both sides start timing on a connected channel.
  if (auto d = decider->DecideOnConnection(ctx, conn); d.err) {
    state.SkipWithError(d.err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto d = decider->DecideOnConnection(ctx, conn);
    if (d.err) {
      state.SkipWithError(d.err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(d);
  }
  pb::DecideOnConnectionRequest req;
  *req.mutable_connection() = conn;
  state.SetLabel(std::to_string(req.ByteSizeLong()) + "-byte request");
  client.Kill();
  ::rmdir(dir.c_str());
}
BENCHMARK(BM_PluginDecideOnConnection)->UseRealTime();

class BareDecider final : public pb::DeciderService::CallbackService {
  grpc::ServerUnaryReactor* DecideOnConnection(grpc::CallbackServerContext* ctx,
                                               const pb::DecideOnConnectionRequest*,
                                               pb::DecideOnConnectionResponse* resp) override {
    resp->set_verdict(pb::VERDICT_UNDECIDED);
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// The baseline's server: serves BareDecider on path until it is killed.
class UndecidedDecider final : public shared::decider::Decider {
  shared::decider::Decision DecideOnConnection(const foundation::concurrency::Context&,
                                               const pb::Connection&) override {
    return {};
  }
};

class Collector final : public process::ServerSetup {
 public:
  void RegisterService(std::shared_ptr<grpc::Service> service) override {
    services.push_back(service);
  }
  std::vector<std::shared_ptr<grpc::Service>> services;
};

int RunBareServer(const std::string& path, bool adapter) {
  BareDecider service;
  Collector collector;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  if (adapter) {
    shared::decider::Plugin kind(std::make_shared<UndecidedDecider>());
    (void)kind.GRPCServer(nullptr, collector);
    for (auto& s : collector.services) builder.RegisterService(s.get());
  } else {
    builder.RegisterService(&service);
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  server->Wait();
  return 0;
}

void BM_BareGRPCUnaryCall(benchmark::State& state) {
  const bool adapter = state.range(0) != 0;
  std::string dir = TempDir();
  const std::string path = dir + "/bare.sock";
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  process::ChildOptions opts;
  opts.path = "/proc/self/exe";
  opts.args = {adapter ? "--adapter-server" : "--bare-server", path};
  opts.on_stdout = [&](std::string_view line) {
    std::lock_guard lock(mu);
    ready = ready || line == "ready";
    cv.notify_all();
  };
  auto child = process::ChildProcess::Start(std::move(opts));
  if (!child) {
    state.SkipWithError(child.error().Message().c_str());
    return;
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return ready; })) {
      state.SkipWithError("server did not start");
      return;
    }
  }
  auto stub = pb::DeciderService::NewStub(
      grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
  pb::DecideOnConnectionRequest req;
  *req.mutable_connection() = BenchConnection();
  {
    grpc::ClientContext ctx;
    pb::DecideOnConnectionResponse resp;
    if (grpc::Status st = stub->DecideOnConnection(&ctx, req, &resp); !st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      return;
    }
  }
  for (auto _ : state) {
    grpc::ClientContext ctx;
    pb::DecideOnConnectionResponse resp;
    grpc::Status st = stub->DecideOnConnection(&ctx, req, &resp);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
    benchmark::DoNotOptimize(resp);
  }
  state.SetLabel(std::to_string(req.ByteSizeLong()) + "-byte request");
  (*child)->Kill();
  (*child)->WaitExited(std::chrono::seconds(10));
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}
// adapter:1 serves the decider adapter of the plugin kinds instead: what the
// adapter adds on its own, without the plugin process facility.
BENCHMARK(BM_BareGRPCUnaryCall)->ArgName("adapter")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--bare-server") == 0) return RunBareServer(argv[2], false);
  if (argc == 3 && std::strcmp(argv[1], "--adapter-server") == 0)
    return RunBareServer(argv[2], true);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
