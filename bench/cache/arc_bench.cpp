// The adaptive replacement cache against a plain map under a mutex, the
// least a thread-safe cache can cost.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/cache/arc/arc.hpp"

namespace {

namespace arc = foundation::cache::arc;

constexpr int kSize = 1024;

std::vector<std::string> makeKeys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back("cache:tree/record/" + std::to_string(i));
  return keys;
}

void BM_ArcGetHit(benchmark::State& state) {
  static arc::Cache<std::string, int> c(kSize);
  static const auto keys = makeKeys(kSize);
  if (state.thread_index() == 0)
    for (int i = 0; i < kSize; ++i) c.Set(keys[i], i);
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) benchmark::DoNotOptimize(c.Get(keys[i++ % kSize]));
}
BENCHMARK(BM_ArcGetHit)->Threads(1)->Threads(4);

void BM_MutexMapGet(benchmark::State& state) {
  static std::mutex mu;
  static std::unordered_map<std::string, int> m;
  static const auto keys = makeKeys(kSize);
  if (state.thread_index() == 0) {
    std::lock_guard lock(mu);
    for (int i = 0; i < kSize; ++i) m[keys[i]] = i;
  }
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    auto it = m.find(keys[i++ % kSize]);
    benchmark::DoNotOptimize(it->second);
  }
}
BENCHMARK(BM_MutexMapGet)->Threads(1)->Threads(4);

// Every set is a new key: each one replaces an entry and calls the handler.
void BM_ArcSetEvicting(benchmark::State& state) {
  int64_t evicted = 0;
  arc::Cache<std::string, int> c(kSize, [&](const std::string&, const int&) { ++evicted; });
  const auto keys = makeKeys(kSize * 8);
  size_t i = 0;
  for (auto _ : state) c.Set(keys[i++ % keys.size()], 1);
  state.counters["evicted"] = static_cast<double>(evicted);
}
BENCHMARK(BM_ArcSetEvicting);

void BM_MutexMapSet(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<std::string, int> m;
  const auto keys = makeKeys(kSize * 8);
  size_t i = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    m[keys[i++ % keys.size()]] = 1;
  }
}
BENCHMARK(BM_MutexMapSet);

// A mixed load over twice as many keys as fit: half the reads miss and set.
void BM_ArcGetOrSet(benchmark::State& state) {
  arc::Cache<std::string, int> c(kSize);
  const auto keys = makeKeys(kSize * 2);
  uint32_t x = 12345;
  int64_t hits = 0, ops = 0;
  for (auto _ : state) {
    x = x * 1664525u + 1013904223u;
    // Skewed: three draws in four come from the first quarter of the keys.
    size_t k = (x >> 8) % keys.size();
    if ((x >> 4) % 4 != 0) k /= 4;
    ++ops;
    if (c.Get(keys[k])) {
      ++hits;
    } else {
      c.Set(keys[k], 1);
    }
  }
  state.counters["hit_ratio"] = ops ? static_cast<double>(hits) / static_cast<double>(ops) : 0;
}
BENCHMARK(BM_ArcGetOrSet);

}  // namespace
