// Hot paths of the metrics registry: counter increments and histogram
// updates, against a bare atomic and a mutex-guarded baseline.
#include <atomic>
#include <cmath>
#include <mutex>

#include <benchmark/benchmark.h>

#include "foundation/metrics/metrics.hpp"

namespace m = foundation::metrics;

namespace {

// The static keeps the handle, so the metric is created once and the benchmark's threads all
// update the same counter.
m::Counter& counter() {
  static auto c = *m::NewCounter("bench/counter");
  return *c;
}
m::Histogram& histogram() {
  static auto h = *m::NewHistogram("bench/histogram");
  return *h;
}

// The value is static so that the threads contend for one atomic, as they do for the shared
// counter.
void BM_BareAtomicInc(benchmark::State& state) {
  static std::atomic<uint64_t> v{0};
  for (auto _ : state) v.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BM_BareAtomicInc)->ThreadRange(1, 4);

void BM_MutexInc(benchmark::State& state) {
  static std::mutex mu;
  static uint64_t v = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    // Keeps the compiler from folding the increments into one addition.
    benchmark::DoNotOptimize(++v);
  }
}
BENCHMARK(BM_MutexInc)->ThreadRange(1, 4);

void BM_CounterInc(benchmark::State& state) {
  m::Counter& c = counter();
  for (auto _ : state) c.Inc();
}
BENCHMARK(BM_CounterInc)->ThreadRange(1, 4);

void BM_HistogramUpdate(benchmark::State& state) {
  m::Histogram& h = histogram();
  double v = 0.001;
  for (auto _ : state) {
    h.Update(v);
    // Multiplying by 1.37 spreads updates over many buckets: from 0.001, the 66th step passes 1e6
    // and v starts again. Each thread has its own v.
    v = v * 1.37;
    if (v > 1e6) v = 0.001;
  }
}
BENCHMARK(BM_HistogramUpdate)->ThreadRange(1, 4);

// Baseline: the same bucket and sum bookkeeping under one mutex.
void BM_MutexHistogramUpdate(benchmark::State& state) {
  static std::mutex mu;
  // Must be longer than the highest index BucketIndex returns for values from 0.001 to 1e6.
  static uint64_t buckets[488];
  static double sum = 0;
  double v = 0.001;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    buckets[m::Histogram::BucketIndex(v)]++;
    sum += v;
    v = v * 1.37;
    if (v > 1e6) v = 0.001;
  }
}
BENCHMARK(BM_MutexHistogramUpdate)->ThreadRange(1, 4);

void BM_WriteMetrics100(benchmark::State& state) {
  // The library may call this function several times while settling the iteration count; the
  // static registers the 100 counters only once.
  static bool once = [] {
    for (int i = 0; i < 100; ++i) {
      auto c = m::NewCounter("bench/export/c" + std::to_string(i), {{"k", "v"}});
      (*c)->Add(i);
    }
    return true;
  }();
  (void)once;
  std::string out;
  for (auto _ : state) {
    out.clear();
    m::WriteMetrics(out, m::PermitSelf, m::ExpertiseLevelDeveloper);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteMetrics100);

}  // namespace
