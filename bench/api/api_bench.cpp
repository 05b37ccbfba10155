// Requests per second for a trivial endpoint through the API's full handler
// (server, main handler, routing, authentication, dispatch) against a bare
// Beast server that answers the very same bytes, driven by the same
// keep-alive client in the same run, with one client connection per
// benchmark thread.
//
// BM_BareBeast and BM_FullHandler measure each server on its own, one after
// the other. BM_Interleaved alternates short slices between the two with all
// client threads in step, so that both meet the same load on the machine; its
// "ratio" counter is full/bare.
//
//   build/bench/bench_api --benchmark_min_time=2 --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "foundation/api/api.hpp"
#include "foundation/api/server.hpp"
#include "bench/api/ping_endpoint.hpp"

namespace api = foundation::api;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A keep-alive client: one connection, one request at a time.
class Client {
 public:
  explicit Client(uint16_t port) : sock_(ioc_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    sock_.set_option(tcp::no_delay(true));
    req_ = "GET /api/v1/bench/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\n\r\n";
  }
  // Sends one request and reads the whole answer; returns it.
  const std::string& Get() {
    asio::write(sock_, asio::buffer(req_));
    size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    size_t cl = buf_.find("Content-Length: ");
    size_t len = 0;
    if (cl != std::string::npos && cl < headEnd) len = std::stoul(buf_.substr(cl + 16));
    while (buf_.size() < headEnd + 4 + len) fill();
    last_.assign(buf_, 0, headEnd + 4 + len);
    buf_.erase(0, headEnd + 4 + len);
    return last_;
  }

 private:
  void fill() {
    char tmp[16384];
    size_t n = sock_.read_some(asio::buffer(tmp));
    buf_.append(tmp, n);
  }
  asio::io_context ioc_;
  tcp::socket sock_;
  std::string req_, buf_, last_;
};

// A bare Beast server: parses each request and writes a fixed answer.
class BareServer {
 public:
  explicit BareServer(std::string answer)
      : answer_(std::move(answer)),
        acc_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acc_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }
  ~BareServer() {
    stop_ = true;
    beast::error_code ec;
    // Wake the accept with a connection of our own.
    tcp::socket s(ioc_);
    s.connect(acc_.local_endpoint(), ec);
    thread_.join();
    s.close(ec);
    std::lock_guard l(mu_);
    for (auto* c : conns_) c->shutdown(tcp::socket::shutdown_both, ec);
    while (active_ > 0) {
      mu_.unlock();
      std::this_thread::yield();
      mu_.lock();
    }
  }
  uint16_t Port() const { return port_; }

 private:
  void loop() {
    while (!stop_) {
      asio::io_context* ioc = &ioc_;
      tcp::socket s(*ioc);
      beast::error_code ec;
      acc_.accept(s, ec);
      if (ec || stop_) break;
      {
        std::lock_guard l(mu_);
        active_++;
      }
      std::thread([this, s = std::move(s)]() mutable {
        {
          std::lock_guard l(mu_);
          conns_.insert(&s);
        }
        s.set_option(tcp::no_delay(true));
        beast::flat_buffer buf;
        for (;;) {
          bhttp::request<bhttp::string_body> req;
          beast::error_code ec;
          bhttp::read(s, buf, req, ec);
          if (ec) break;
          asio::write(s, asio::buffer(answer_), ec);
          if (ec) break;
        }
        std::lock_guard l(mu_);
        conns_.erase(&s);
        active_--;
      }).detach();
    }
  }
  std::string answer_;
  asio::io_context ioc_;
  tcp::acceptor acc_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::set<tcp::socket*> conns_;
  int active_ = 0;
};

struct Fixture {
  Fixture() {
    (void)bench::RegisterPingEndpoint();
    (void)full.Listen("127.0.0.1:0");
    serving = std::thread([this] { (void)full.Serve(); });
    // The bare server answers exactly what the full handler answered.
    Client c(full.Port());
    answer = c.Get();
    bare = std::make_unique<BareServer>(answer);
  }
  api::Server full;
  std::thread serving;
  std::string answer;
  std::unique_ptr<BareServer> bare;
};

Fixture& fixture() {
  static auto* f = new Fixture();
  return *f;
}

void run(benchmark::State& state, uint16_t port) {
  Client c(port);
  size_t bytes = 0;
  for (auto _ : state) bytes += c.Get().size();
  // Both servers must have answered the same bytes all along.
  if (c.Get() != fixture().answer)
    state.SkipWithError("the answer differs from the full handler's");
  state.SetItemsProcessed(state.iterations());
  state.counters["req/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_FullHandler(benchmark::State& state) { run(state, fixture().full.Port()); }
void BM_BareBeast(benchmark::State& state) { run(state, fixture().bare->Port()); }

// Requests per slice and client thread in BM_Interleaved.
constexpr int kSlice = 1000;

std::unique_ptr<std::barrier<>>& sliceBarrier() {
  static auto* b = new std::unique_ptr<std::barrier<>>();
  return *b;
}

void BM_Interleaved(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& f = fixture();
  // Set up before the timed loop, which the benchmark starts for all
  // threads at once.
  if (state.thread_index() == 0) sliceBarrier() = std::make_unique<std::barrier<>>(state.threads());
  Client bare(f.bare->Port());
  Client full(f.full.Port());
  Clock::duration bareTime{}, fullTime{};
  auto slice = [&](Client& c, Clock::duration& total) {
    sliceBarrier()->arrive_and_wait();
    auto t0 = Clock::now();
    for (int i = 0; i < kSlice; i++) benchmark::DoNotOptimize(c.Get());
    total += Clock::now() - t0;
  };
  for (auto _ : state) {
    slice(bare, bareTime);
    slice(full, fullTime);
  }
  if (bare.Get() != f.answer || full.Get() != f.answer) {
    state.SkipWithError("the answers of the two servers differ");
  }
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double n = static_cast<double>(state.iterations()) * kSlice;
  // Rates add up over the client threads; the ratio is their average.
  state.counters["bare_req/s"] = n / secs(bareTime);
  state.counters["full_req/s"] = n / secs(fullTime);
  state.counters["ratio"] =
      benchmark::Counter(secs(bareTime) / secs(fullTime), benchmark::Counter::kAvgThreads);
}

// The main handler alone, without connection and HTTP parsing: what the
// full server spends on a request beyond the bare one.
void BM_MainHandlerOnly(benchmark::State& state) {
  (void)fixture();
  // As the server does: one context per connection.
  const auto conn =
      foundation::concurrency::WithCancel(foundation::concurrency::Context::Background());
  for (auto _ : state) {
    api::HTTPRequest r(conn.ctx);
    r.Method = "GET";
    r.Target = "/api/v1/bench/ping";
    r.Path = r.Target;
    r.Host = "127.0.0.1";
    r.RemoteAddr = "127.0.0.1:40000";
    r.Header.Add("Host", "127.0.0.1");
    r.Header.Add("User-Agent", "bench");
    api::ResponseRecorder w;
    api::ServeMain(w, r);
    if (w.Code != 200) state.SkipWithError("the handler did not answer 200");
  }
}

BENCHMARK(BM_MainHandlerOnly)->Threads(1)->Threads(4);
BENCHMARK(BM_BareBeast)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_FullHandler)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_Interleaved)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace
