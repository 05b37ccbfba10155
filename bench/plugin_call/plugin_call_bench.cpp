// One DecideOnConnection round trip from the host's decider client through
// the real test-plugin process, against a bare gRPC unary call with the same
// request over a Unix socket to a server in another process that answers at
// once (this program, started with --bare-server PATH on gRPC's callback
// API; plugin_call_sync_server, a default-settings synchronous server that
// only registers the service, the baseline); and both in turn, for their
// ratio under the same load: one caller at a time (median call time) and 8
// callers sharing one channel (calls per second); and latency, throughput
// and refusals at 1, 8, 64 and 256 concurrent callers.
//
// The Lean benchmarks leave the host's client out: each server program is
// started as a host starts a plugin and called through a plain generated
// stub, so that the servers' own costs decide the ratios. Together
// (--benchmark_filter=Lean) they give the call path's figures against the
// synchronous server: sequential median and 99th percentile, each server's
// CPU time per sequential call, calls per second with 8 callers and the
// time from start to handshake line.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/in_turn.hpp"
#include "bench/plugin_call/start_line.hpp"
#include "decider.grpc.pb.h"
#include "firewall/plugin/process/call_loop.hpp"
#include "firewall/plugin/process/child_process.hpp"
#include "firewall/plugin/process/client.hpp"
#include "firewall/plugin/shared/decider/decider.hpp"
#include "firewall/plugin/shared/handshake.hpp"
#include "firewall/plugin/shared/rpc.hpp"
#include "foundation/concurrency/context.hpp"

namespace {

namespace pb = ::norvel::gatewright::plugin::proto;
namespace process = firewall::plugin::process;
namespace shared = firewall::plugin::shared;

// The plugin executable; --plugin=PATH times another build of it.
std::string pluginPath = TEST_PLUGIN;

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

// The host's decider client of a started test-plugin, warmed by one call.
struct PluginEnd {
  std::string dir = TempDir();
  std::unique_ptr<process::Client> client;
  std::shared_ptr<shared::decider::Decider> decider;
  foundation::Error err;

  PluginEnd() {
    process::ClientConfig cfg;
    cfg.handshake = shared::Handshake;
    cfg.plugins["decider"] = std::make_shared<shared::decider::Plugin>();
    cfg.cmd = pluginPath;
    cfg.env = {"TMPDIR=" + dir};
    client = std::make_unique<process::Client>(std::move(cfg));
    if ((err = client->Start())) return;
    auto any = client->Dispense("decider");
    if (!any) {
      err = any.error();
      return;
    }
    decider = std::any_cast<std::shared_ptr<shared::decider::Decider>>(*any);
    err = Call();
  }
  ~PluginEnd() {
    client->Kill();
    ::rmdir(dir.c_str());
  }
  foundation::Error Call() {
    static const pb::Connection conn = BenchConnection();
    auto d = decider->DecideOnConnection(foundation::concurrency::Context(), conn);
    benchmark::DoNotOptimize(d);
    return d.err;
  }
  grpc::StatusCode CallCode() { return shared::StatusCodeOf(Call()); }
};

std::string RequestLabel() {
  pb::DecideOnConnectionRequest req;
  *req.mutable_connection() = BenchConnection();
  return std::to_string(req.ByteSizeLong()) + "-byte request";
}

void BM_PluginDecideOnConnection(benchmark::State& state) {
  PluginEnd plugin;
  if (plugin.err) {
    state.SkipWithError(plugin.err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    if (auto err = plugin.Call()) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetLabel(RequestLabel());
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

// The adapter server's decider: every connection stays undecided.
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

enum class Bare { kCallback, kSync, kAdapter };

int RunBareServer(const std::string& path, Bare kind) {
  BareDecider service;
  Collector collector;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  if (kind == Bare::kAdapter) {
    shared::decider::Plugin plugin(std::make_shared<UndecidedDecider>());
    (void)plugin.GRPCServer(nullptr, collector);
    for (auto& s : collector.services) builder.RegisterService(s.get());
  } else {
    builder.RegisterService(&service);
  }
  std::unique_ptr<process::CallLoop> loop = process::CallLoop::For(builder, collector.services);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || (loop && loop->Start())) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  server->Wait();
  return 0;
}

// A bare gRPC client of this program's --bare-server (or --adapter-server,
// or of plugin_call_sync_server) in a child process, warmed by one call.
struct BareEnd {
  std::string dir = TempDir();
  std::string path = dir + "/bare.sock";
  std::unique_ptr<process::ChildProcess> child;
  std::unique_ptr<pb::DeciderService::Stub> stub;
  pb::DecideOnConnectionRequest req;
  std::string err;

  explicit BareEnd(Bare kind) {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    process::ChildOptions opts;
    opts.path = "/proc/self/exe";
    opts.args = {kind == Bare::kAdapter ? "--adapter-server" : "--bare-server", path};
    if (kind == Bare::kSync) {
      // A default-settings synchronous server in a program of its own.
      opts.path = SYNC_SERVER;
      opts.args = {path};
    }
    opts.on_stdout = [&](std::string_view line) {
      std::lock_guard lock(mu);
      ready = true;  // "ready", or the synchronous server's handshake line
      cv.notify_all();
    };
    auto started = process::ChildProcess::Start(std::move(opts));
    if (!started) {
      err = started.error().Message();
      return;
    }
    child = std::move(*started);
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return ready; })) {
        err = "server did not start";
        return;
      }
    }
    stub = pb::DeciderService::NewStub(
        grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials()));
    *req.mutable_connection() = BenchConnection();
    err = Call();
  }
  ~BareEnd() {
    if (child) {
      child->Kill();
      child->WaitExited(std::chrono::seconds(10));
    }
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  std::string Call() {
    grpc::ClientContext ctx;
    pb::DecideOnConnectionResponse resp;
    grpc::Status st = stub->DecideOnConnection(&ctx, req, &resp);
    benchmark::DoNotOptimize(resp);
    return st.ok() ? std::string() : st.error_message();
  }
  grpc::StatusCode CallCode() {
    grpc::ClientContext ctx;
    pb::DecideOnConnectionResponse resp;
    grpc::Status st = stub->DecideOnConnection(&ctx, req, &resp);
    benchmark::DoNotOptimize(resp);
    return st.error_code();
  }
};

// Skips the benchmark when either end did not start; true when both did.
bool BothStarted(benchmark::State& state, const PluginEnd& plugin, const BareEnd& bare) {
  if (!plugin.err && bare.err.empty()) return true;
  state.SkipWithError(plugin.err ? plugin.err.Message().c_str() : bare.err.c_str());
  return false;
}

void BM_BareGRPCUnaryCall(benchmark::State& state) {
  BareEnd bare(state.range(0) != 0 ? Bare::kAdapter : Bare::kCallback);
  if (!bare.err.empty()) {
    state.SkipWithError(bare.err.c_str());
    return;
  }
  for (auto _ : state) {
    if (auto err = bare.Call(); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  state.SetLabel(RequestLabel());
}
// adapter:1 serves the decider adapter of the plugin kinds instead: what the
// adapter adds on its own, without the plugin process facility.
BENCHMARK(BM_BareGRPCUnaryCall)->ArgName("adapter")->Arg(0)->Arg(1)->UseRealTime();

// The bare server on gRPC's synchronous API.
void BM_SyncBareGRPCUnaryCall(benchmark::State& state) {
  BareEnd bare(Bare::kSync);
  if (!bare.err.empty()) {
    state.SkipWithError(bare.err.c_str());
    return;
  }
  for (auto _ : state) {
    if (auto err = bare.Call(); !err.empty()) {
      state.SkipWithError(err.c_str());
      break;
    }
  }
  state.SetLabel(RequestLabel());
}
BENCHMARK(BM_SyncBareGRPCUnaryCall)->UseRealTime();

// Both calls in turn, each timed on its own, so that a busy machine weighs on
// both alike: the counters give each call's mean time and their ratio.
void BM_PluginVersusBare(benchmark::State& state) {
  PluginEnd plugin;
  BareEnd bare(Bare::kCallback);
  if (!BothStarted(state, plugin, bare)) return;
  bench::TimeInTurn<std::micro>(
      state, "plugin_us",
      [&] {
        foundation::Error err = plugin.Call();
        return err ? err.Message() : std::string();
      },
      "bare_us", [&] { return bare.Call(); });
  state.SetLabel(RequestLabel());
}
BENCHMARK(BM_PluginVersusBare)->UseManualTime();

// CPU time (user and system, every thread, ended ones included) that
// process pid has used so far, in microseconds; 0 when unknown.
double CPUMicros(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The fields after the command's closing parenthesis: utime is the 12th.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
      2) {
    return 0;
  }
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Counters "<prefix>_cpu_us" for each server's CPU time per call.
struct ServerCPU {
  pid_t plugin, base;
  double plugin0 = CPUMicros(plugin), base0 = CPUMicros(base);
  void Report(benchmark::State& state, double calls) const {
    if (calls <= 0) return;
    const double ours = (CPUMicros(plugin) - plugin0) / calls;
    const double theirs = (CPUMicros(base) - base0) / calls;
    state.counters["plugin_cpu_us"] = ours;
    state.counters["sync_cpu_us"] = theirs;
    if (theirs > 0) state.counters["cpu_ratio"] = ours / theirs;
  }
};

double Median(std::vector<double>& v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// The plugin call and a call of the bare server on the synchronous API in
// turn, one caller: the counters give each one's median call time and their
// ratio (plugin over bare).
void BM_PluginVersusSyncBare(benchmark::State& state) {
  PluginEnd plugin;
  BareEnd bare(Bare::kSync);
  if (!BothStarted(state, plugin, bare)) return;
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours, base;
  ServerCPU cpu{plugin.client->Pid(), bare.child->Pid()};
  for (auto _ : state) {
    auto t0 = Clock::now();
    foundation::Error err = plugin.Call();
    auto t1 = Clock::now();
    std::string base_err = bare.Call();
    auto t2 = Clock::now();
    if (err || !base_err.empty()) {
      state.SkipWithError(err ? err.Message().c_str() : base_err.c_str());
      return;
    }
    ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    base.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  cpu.Report(state, static_cast<double>(ours.size()));
  const double ours_median = Median(ours), base_median = Median(base);
  state.counters["plugin_median_us"] = ours_median;
  state.counters["sync_median_us"] = base_median;
  if (base_median > 0) state.counters["ratio"] = ours_median / base_median;
  state.SetLabel(RequestLabel());
}
BENCHMARK(BM_PluginVersusSyncBare)->UseManualTime()->MinTime(3);

// Calls per second of kCallers threads calling through one channel for d.
// total counts the calls made.
template <class Call>
double Throughput(int callers, std::chrono::milliseconds d, Call call, std::string* err,
                  long* total) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::mutex mu;
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        std::string e = call();
        if (!e.empty()) {
          std::lock_guard lock(mu);
          *err = e;
          break;
        }
        ++n;
      }
      calls.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(d);
  stop = true;
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  *total += calls.load();
  return static_cast<double>(calls.load()) / secs;
}

// kCallers callers through each side's one channel for kPhase, in turn
// (which goes first alternates), per iteration: each side's calls per
// second and its server's CPU time per call, and the ratios ours over the
// synchronous server's (a calls ratio above 1: ours serves more).
template <class OursCall, class BaseCall>
void ThroughputInTurn(benchmark::State& state, OursCall ours_call, pid_t ours_pid,
                      BaseCall base_call, pid_t base_pid) {
  constexpr int kCallers = 8;
  constexpr auto kPhase = std::chrono::milliseconds(250);
  double ours = 0, base = 0;
  long ours_calls = 0, base_calls = 0;
  bool ours_first = true;
  const double ours_cpu0 = CPUMicros(ours_pid), base_cpu0 = CPUMicros(base_pid);
  for (auto _ : state) {
    std::string err;
    const auto t0 = std::chrono::steady_clock::now();
    if (ours_first) {
      ours += Throughput(kCallers, kPhase, ours_call, &err, &ours_calls);
      base += Throughput(kCallers, kPhase, base_call, &err, &base_calls);
    } else {
      base += Throughput(kCallers, kPhase, base_call, &err, &base_calls);
      ours += Throughput(kCallers, kPhase, ours_call, &err, &ours_calls);
    }
    ours_first = !ours_first;
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  if (ours_calls > 0 && base_calls > 0) {
    const double ours_cpu = (CPUMicros(ours_pid) - ours_cpu0) / static_cast<double>(ours_calls);
    const double base_cpu = (CPUMicros(base_pid) - base_cpu0) / static_cast<double>(base_calls);
    state.counters["plugin_cpu_us"] = ours_cpu;
    state.counters["sync_cpu_us"] = base_cpu;
    if (base_cpu > 0) state.counters["cpu_ratio"] = ours_cpu / base_cpu;
  }
  state.counters["plugin_calls_per_s"] = ours / n;
  state.counters["sync_calls_per_s"] = base / n;
  if (base > 0) state.counters["ratio"] = ours / base;
  state.SetLabel(RequestLabel());
}

// The same pair with 8 callers sharing each end's one channel, in turn (which
// goes first alternates): the counters give each one's calls per second and
// their ratio (plugin over bare; above 1 the plugin serves more).
void BM_PluginVersusSyncBare8Callers(benchmark::State& state) {
  PluginEnd plugin;
  BareEnd bare(Bare::kSync);
  if (!BothStarted(state, plugin, bare)) return;
  auto plugin_call = [&] {
    foundation::Error err = plugin.Call();
    return err ? err.Message() : std::string();
  };
  auto bare_call = [&] { return bare.Call(); };
  ThroughputInTurn(state, plugin_call, plugin.client->Pid(), bare_call, bare.child->Pid());
}
BENCHMARK(BM_PluginVersusSyncBare8Callers)->UseManualTime()->Iterations(16);

// What one side's callers saw in one phase.
struct Phase {
  std::vector<double> us;  // time of every answered call
  long refused = 0;        // RESOURCE_EXHAUSTED
  long failed = 0;         // any other failure
  double secs = 0;
};

// callers threads call through one channel for d; each call's time or
// failure goes into out.
template <class Call>
void RunPhase(int callers, std::chrono::milliseconds d, Call call, Phase* out) {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(callers));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      Phase mine;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto c0 = std::chrono::steady_clock::now();
        const grpc::StatusCode code = call();
        const auto c1 = std::chrono::steady_clock::now();
        if (code == grpc::StatusCode::OK) {
          mine.us.push_back(std::chrono::duration<double, std::micro>(c1 - c0).count());
        } else if (code == grpc::StatusCode::RESOURCE_EXHAUSTED) {
          ++mine.refused;
        } else {
          ++mine.failed;
        }
      }
      std::lock_guard lock(mu);
      out->us.insert(out->us.end(), mine.us.begin(), mine.us.end());
      out->refused += mine.refused;
      out->failed += mine.failed;
    });
  }
  std::this_thread::sleep_for(d);
  stop = true;
  for (auto& t : threads) t.join();
  out->secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto at = v.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

// The plugin and the default-settings synchronous server, each called by
// the same number of concurrent callers through one channel, in turn (which
// goes first alternates): per side the median and 99th percentile call
// time, calls per second, and the calls refused (RESOURCE_EXHAUSTED) or
// failed otherwise. "ratio" is the plugin's calls per second over the
// synchronous server's.
void BM_CallersVersusSyncBare(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  constexpr auto kPhase = std::chrono::milliseconds(250);
  PluginEnd plugin;
  BareEnd bare(Bare::kSync);
  if (!BothStarted(state, plugin, bare)) return;
  auto plugin_call = [&] { return plugin.CallCode(); };
  auto bare_call = [&] { return bare.CallCode(); };
  Phase ours, base;
  bool plugin_first = true;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (plugin_first) {
      RunPhase(callers, kPhase, plugin_call, &ours);
      RunPhase(callers, kPhase, bare_call, &base);
    } else {
      RunPhase(callers, kPhase, bare_call, &base);
      RunPhase(callers, kPhase, plugin_call, &ours);
    }
    plugin_first = !plugin_first;
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  auto report = [&](const char* side, Phase& p) {
    const std::string s(side);
    state.counters[s + "_median_us"] = Percentile(p.us, 0.5);
    state.counters[s + "_p99_us"] = Percentile(p.us, 0.99);
    state.counters[s + "_calls_per_s"] = p.secs > 0 ? static_cast<double>(p.us.size()) / p.secs : 0;
    state.counters[s + "_refused"] = static_cast<double>(p.refused);
    state.counters[s + "_failed"] = static_cast<double>(p.failed);
  };
  report("plugin", ours);
  report("sync", base);
  if (!base.us.empty() && base.secs > 0 && ours.secs > 0) {
    state.counters["ratio"] = (static_cast<double>(ours.us.size()) / ours.secs) /
                              (static_cast<double>(base.us.size()) / base.secs);
  }
  state.SetLabel(RequestLabel());
}
BENCHMARK(BM_CallersVersusSyncBare)
    ->ArgName("callers")
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Arg(256)
    ->UseManualTime()
    ->Iterations(8);

// A decider server program started as a host starts a plugin (the host's
// environment; the handshake line on its standard output names the socket)
// and called through a plain generated stub over one default channel: no
// per-call work beyond the stub's own.
struct LeanEnd {
  struct Line {
    std::mutex mu;
    std::condition_variable cv;
    std::string text;
    bool got = false;
  };
  std::string dir = TempDir();
  std::string socket;
  std::unique_ptr<process::ChildProcess> child;
  std::unique_ptr<pb::DeciderService::Stub> stub;
  pb::DecideOnConnectionRequest req;
  std::string err;

  // The test-plugin, or with sync the synchronous server.
  explicit LeanEnd(bool sync = false) {
    const std::string path = sync ? SYNC_SERVER : pluginPath;
    auto line = std::make_shared<Line>();
    process::ChildOptions opts;
    opts.path = path;
    if (sync) opts.args = {dir + "/sync.sock"};
    const uint32_t versions[] = {shared::Handshake.protocol_version};
    opts.extra_env = process::EnvironmentFor(shared::Handshake, versions);
    opts.extra_env.push_back("TMPDIR=" + dir);
    opts.on_stdout = [line](std::string_view l) {
      std::lock_guard lock(line->mu);
      if (line->got) return;
      line->text = std::string(l);
      line->got = true;
      line->cv.notify_all();
    };
    auto started = process::ChildProcess::Start(std::move(opts));
    if (!started) {
      err = started.error().Message();
      return;
    }
    child = std::move(*started);
    {
      std::unique_lock lock(line->mu);
      if (!line->cv.wait_for(lock, std::chrono::seconds(20), [&] { return line->got; })) {
        err = path + " wrote no handshake line";
        return;
      }
      socket = bench::plugin::SocketOf(line->text);
    }
    if (socket.empty()) {
      err = path + " announced no Unix socket";
      return;
    }
    stub = pb::DeciderService::NewStub(
        grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials()));
    *req.mutable_connection() = BenchConnection();
    err = Call();
  }
  ~LeanEnd() {
    stub.reset();
    if (child) {
      child->Kill();
      child->WaitExited(std::chrono::seconds(10));
    }
    if (!socket.empty()) ::unlink(socket.c_str());
    ::rmdir(dir.c_str());
  }
  pid_t Pid() const { return child->Pid(); }
  std::string Call() {
    grpc::ClientContext ctx;
    pb::DecideOnConnectionResponse resp;
    grpc::Status st = stub->DecideOnConnection(&ctx, req, &resp);
    benchmark::DoNotOptimize(resp);
    return st.ok() ? std::string() : st.error_message();
  }
};

// Sequential calls, one caller: blocks of calls to the plugin and to the
// synchronous server in turn (which goes first alternates). Counters: each
// side's median and 99th percentile call time, its CPU time per call (all
// of the server process's CPU during the benchmark, over its calls), and
// the ratios plugin over synchronous server.
void BM_LeanSequential(benchmark::State& state) {
  constexpr int kBlock = 500;
  LeanEnd plugin, sync(true);
  if (!plugin.err.empty() || !sync.err.empty()) {
    state.SkipWithError(!plugin.err.empty() ? plugin.err.c_str() : sync.err.c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours, base;
  std::string err;
  auto block = [&](LeanEnd& end, std::vector<double>* out) {
    for (int i = 0; i < kBlock && err.empty(); ++i) {
      const auto t0 = Clock::now();
      err = end.Call();
      const auto t1 = Clock::now();
      if (out) out->push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  };
  block(plugin, nullptr);  // warm both up
  block(sync, nullptr);
  const double plugin_cpu0 = CPUMicros(plugin.Pid()), sync_cpu0 = CPUMicros(sync.Pid());
  bool plugin_first = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (plugin_first) {
      block(plugin, &ours);
      block(sync, &base);
    } else {
      block(sync, &base);
      block(plugin, &ours);
    }
    plugin_first = !plugin_first;
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double ours_cpu = (CPUMicros(plugin.Pid()) - plugin_cpu0) / static_cast<double>(ours.size());
  const double base_cpu = (CPUMicros(sync.Pid()) - sync_cpu0) / static_cast<double>(base.size());
  const double ours_median = Percentile(ours, 0.5), base_median = Percentile(base, 0.5);
  const double ours_p99 = Percentile(ours, 0.99), base_p99 = Percentile(base, 0.99);
  state.counters["plugin_median_us"] = ours_median;
  state.counters["sync_median_us"] = base_median;
  state.counters["median_ratio"] = ours_median / base_median;
  state.counters["plugin_p99_us"] = ours_p99;
  state.counters["sync_p99_us"] = base_p99;
  state.counters["p99_ratio"] = ours_p99 / base_p99;
  state.counters["plugin_cpu_us"] = ours_cpu;
  state.counters["sync_cpu_us"] = base_cpu;
  if (base_cpu > 0) state.counters["cpu_ratio"] = ours_cpu / base_cpu;
  state.SetLabel(RequestLabel());
}
BENCHMARK(BM_LeanSequential)->UseManualTime()->Iterations(40);

// 8 callers sharing each side's one channel, in turn (which goes first
// alternates): each side's calls per second and CPU time per call, and the
// ratios plugin over synchronous server (a calls ratio above 1: the plugin
// serves more).
void BM_Lean8Callers(benchmark::State& state) {
  LeanEnd plugin, sync(true);
  if (!plugin.err.empty() || !sync.err.empty()) {
    state.SkipWithError(!plugin.err.empty() ? plugin.err.c_str() : sync.err.c_str());
    return;
  }
  auto plugin_call = [&] { return plugin.Call(); };
  auto sync_call = [&] { return sync.Call(); };
  ThroughputInTurn(state, plugin_call, plugin.Pid(), sync_call, sync.Pid());
}
BENCHMARK(BM_Lean8Callers)->UseManualTime()->Iterations(16);

// From starting each program as a host starts a plugin to its handshake
// line, in turn (which goes first alternates); every process is killed and
// reaped outside the figures. Medians, so that a start the shared machine
// held up does not count for many.
void BM_LeanStartToHandshake(benchmark::State& state) {
  const std::string dir = TempDir();
  const std::vector<std::string> env = bench::plugin::PluginEnvironment(dir);
  std::string line;
  using Duration = std::chrono::steady_clock::duration;
  std::vector<double> ours, base;
  auto start = [&](bool plugin) {
    Duration took{};
    std::string err =
        plugin ? bench::plugin::StartToLine(pluginPath, {}, env, &line, &took)
               : bench::plugin::StartToLine(SYNC_SERVER, {dir + "/sync.sock"}, env, &line, &took);
    (plugin ? ours : base).push_back(std::chrono::duration<double, std::milli>(took).count());
    return std::make_pair(err, took);
  };
  bool plugin_first = true;
  for (auto _ : state) {
    auto [err1, took1] = start(plugin_first);
    auto [err2, took2] = start(!plugin_first);
    plugin_first = !plugin_first;
    if (!err1.empty() || !err2.empty()) {
      state.SkipWithError((err1.empty() ? err2 : err1).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(took1 + took2).count());
  }
  ::rmdir(dir.c_str());
  const double ours_median = Percentile(ours, 0.5), base_median = Percentile(base, 0.5);
  state.counters["plugin_median_ms"] = ours_median;
  state.counters["sync_median_ms"] = base_median;
  if (base_median > 0) state.counters["ratio"] = ours_median / base_median;
}
BENCHMARK(BM_LeanStartToHandshake)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--bare-server") == 0)
    return RunBareServer(argv[2], Bare::kCallback);
  if (argc == 3 && std::strcmp(argv[1], "--adapter-server") == 0)
    return RunBareServer(argv[2], Bare::kAdapter);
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
