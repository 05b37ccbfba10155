// Random bytes per second: our Bytes (lock, reseed check, Fortuna on AES)
// against OpenSSL's RAND_bytes, for the same request sizes in one run.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "foundation/rng/rng.hpp"

namespace modules = foundation::modules;
namespace rng = foundation::rng;

namespace {

// Built on the first call and shared by each benchmark that asks for it. Initialising a
// function-local static is thread-safe, so the four-thread run also gets a single started source.
// If the framework fails to start, the process aborts, since there would be nothing to measure.
rng::Source& source() {
  static rng::Source* src = [] {
    modules::Framework* fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    auto* s = new rng::Source(rng::Source::Options{});
    s->Register(*fw);
    if (foundation::Error err = fw->Start()) {
      std::fprintf(stderr, "rng start: %s\n", err.Message().c_str());
      std::abort();
    }
    // Stop the feeders before the exit handlers tear down OpenSSL under them.
    static modules::Framework* started = fw;
    // atexit takes a plain function pointer, so the lambda can't capture; it reaches the framework
    // through the static. Handlers run in reverse order of registration, so this one runs before
    // any registered during Start.
    std::atexit([] { (void)started->Shutdown(); });
    return s;
  }();
  return *src;
}

void BM_Bytes(benchmark::State& state) {
  rng::Source& src = source();
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto b = src.Bytes(n);
    if (!b) state.SkipWithError(b.error().Message().c_str());
    benchmark::DoNotOptimize(b->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The buffer is allocated once, outside the loop, so unlike BM_Bytes no new result buffer is timed
// per request.
void BM_Read(benchmark::State& state) {
  rng::Source& src = source();
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = src.Read(buf);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_OpenSSL_RAND_bytes(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // Allocated inside the loop on purpose: Bytes also hands back a new buffer per call, so both
    // sides pay for one.
    std::vector<uint8_t> b(n);
    if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) state.SkipWithError("RAND_bytes");
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_Generator(benchmark::State& state) {
  auto g = rng::Generator::New("aes");
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    (*g)->Read(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

// Starts with an arrow so that it chains onto BENCHMARK(...). Requests run from 8 bytes to 1 << 20
// = 1,048,576.
#define SIZES ->Arg(8)->Arg(32)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_Bytes) SIZES;
BENCHMARK(BM_OpenSSL_RAND_bytes) SIZES;
BENCHMARK(BM_Read) SIZES;
BENCHMARK(BM_Generator) SIZES;
// All four threads draw from the one shared source, so waiting for its lock shows up here.
BENCHMARK(BM_Bytes)->Arg(32)->Threads(4);
BENCHMARK(BM_OpenSSL_RAND_bytes)->Arg(32)->Threads(4);

}  // namespace
