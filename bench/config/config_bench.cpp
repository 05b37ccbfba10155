// Getters sit on hot paths: an unchanged configuration must cost one atomic
// read (plus the getter's lock for the concurrent kind). The baseline is a
// plain atomic load; the registry lookup shows what the getters avoid.
#include <atomic>
#include <memory>

#include <benchmark/benchmark.h>

#include "foundation/config/module.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"

namespace config = foundation::config;

namespace {

// Registers the three options the getters below read. The function-local static runs the lambda
// once per process, however many benchmarks call this, and threads that arrive during that first
// run wait for it to end, so each caller finds the options registered.
void setup() {
  static bool once = [] {
    config::InitComponent();
    for (auto [key, type, def] :
         {std::tuple{"bench/s", config::OptTypeString, config::Value("a value of some length")},
          std::tuple{"bench/n", config::OptTypeInt, config::Value::Int(42)},
          std::tuple{"bench/b", config::OptTypeBool, config::Value(true)}}) {
      auto opt = std::make_shared<config::Option>(config::Option{
          .Name = "Bench", .Key = key, .Description = "d", .OptType = type, .DefaultValue = def});
      (void)config::Register(opt);
    }
    return true;
  }();
  (void)once;
}

void BM_AtomicLoadBaseline(benchmark::State& state) {
  // Static, so that with ThreadRange(1, 4), which runs 1, 2 and 4 threads, they all read the same
  // flag.
  static std::atomic<bool> flag{true};
  for (auto _ : state) benchmark::DoNotOptimize(flag.load());
}
BENCHMARK(BM_AtomicLoadBaseline)->ThreadRange(1, 4);

void BM_BoolGetter(benchmark::State& state) {
  setup();
  auto get = config::GetAsBool("bench/b", false);
  for (auto _ : state) benchmark::DoNotOptimize(get());
}
BENCHMARK(BM_BoolGetter);

void BM_StringGetter(benchmark::State& state) {
  setup();
  auto get = config::GetAsString("bench/s", "");
  for (auto _ : state) benchmark::DoNotOptimize(get());
}
BENCHMARK(BM_StringGetter);

void BM_ConcurrentIntGetter(benchmark::State& state) {
  setup();
  // One getter shared by all the benchmark threads, so that they meet on its lock. It is
  // initialised once and not deleted.
  static auto* get = new config::IntOption(config::Concurrent.GetAsInt("bench/n", 0));
  for (auto _ : state) benchmark::DoNotOptimize((*get)());
}
BENCHMARK(BM_ConcurrentIntGetter)->ThreadRange(1, 4);

void BM_RegistryLookupAndRead(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    // The lookup by key sits inside the timed loop, while the getter benchmarks fetch their getter
    // once before it.
    auto [opt, slot] = config::getValueCache("bench/n", nullptr, config::OptTypeInt);
    benchmark::DoNotOptimize(slot->intVal);
  }
}
BENCHMARK(BM_RegistryLookupAndRead);

void BM_GetterAfterEveryChange(benchmark::State& state) {
  setup();
  auto get = config::Concurrent.GetAsInt("bench/n", 0);
  for (auto _ : state) {
    // The signal is timed too: the result is the cost of one signal plus the read that follows it.
    config::signalChanges();
    benchmark::DoNotOptimize(get());
  }
}
BENCHMARK(BM_GetterAfterEveryChange);

}  // namespace
