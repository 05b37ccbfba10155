// Online and ReportSuccessfulConnection are asked on every connection:
// both should cost about one atomic read while online.
#include <atomic>
#include <optional>

#include <benchmark/benchmark.h>

#include "bench/in_turn.hpp"
#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/online.hpp"

namespace {

using firewall::netenv::Online;
using firewall::netenv::ReportSuccessfulConnection;

// Calls per timed run, so that reading the clock does not dominate.
constexpr int kBatch = 1000;

std::atomic<bool> baseline{true};

void goOnline() {
  firewall::netenv::setUpdateCheckForTesting([] {});
  firewall::netenv::updateOnlineStatus(firewall::netenv::StatusOnline, std::nullopt, "bench");
}

void BM_Online(benchmark::State& state) {
  goOnline();
  bench::TimeInTurn<std::nano>(
      state, "online_ns",
      [] {
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(Online());
        return std::string();
      },
      "atomic_load_ns",
      [] {
        for (int i = 0; i < kBatch; ++i) {
          benchmark::DoNotOptimize(baseline.load(std::memory_order_acquire));
        }
        return std::string();
      });
}
BENCHMARK(BM_Online)->UseManualTime();

void BM_ReportSuccessfulConnection(benchmark::State& state) {
  goOnline();
  bench::TimeInTurn<std::nano>(
      state, "report_ns",
      [] {
        for (int i = 0; i < kBatch; ++i) {
          ReportSuccessfulConnection();
          benchmark::ClobberMemory();
        }
        return std::string();
      },
      "atomic_load_ns",
      [] {
        for (int i = 0; i < kBatch; ++i) {
          if (!baseline.load(std::memory_order_acquire)) benchmark::DoNotOptimize(i);
          benchmark::ClobberMemory();
        }
        return std::string();
      });
}
BENCHMARK(BM_ReportSuccessfulConnection)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
