// Timing two operations in turn within one benchmark, each on its own, so
// that a busy or uneven machine weighs on both alike. The counters give each
// one's mean time and their ratio; the benchmark must use manual time.
#pragma once

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

namespace bench {

// Runs ours() then base() once per iteration. Each returns an error text,
// empty when it went well; the first error ends the benchmark. Counters
// "<oursName>" and "<baseName>" hold the mean times in Unit, "ratio" ours
// over base.
template <class Unit, class Ours, class Base>
void TimeInTurn(benchmark::State& state, const char* oursName, Ours ours, const char* baseName,
                Base base) {
  using Clock = std::chrono::steady_clock;
  Clock::duration oursTotal{}, baseTotal{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string oursErr = ours();
    auto t1 = Clock::now();
    std::string baseErr = base();
    auto t2 = Clock::now();
    if (!oursErr.empty() || !baseErr.empty()) {
      state.SkipWithError((oursErr.empty() ? baseErr : oursErr).c_str());
      break;
    }
    oursTotal += t1 - t0;
    baseTotal += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || baseTotal.count() == 0) return;
  state.counters[oursName] = std::chrono::duration<double, Unit>(oursTotal).count() / n;
  state.counters[baseName] = std::chrono::duration<double, Unit>(baseTotal).count() / n;
  state.counters["ratio"] = static_cast<double>(oursTotal.count()) / baseTotal.count();
}

// As TimeInTurn, for operations that time themselves, so that their set-up
// or clean-up stays out of the figures: each callable fills in the duration
// to count through its std::chrono::steady_clock::duration& argument.
template <class Unit, class Ours, class Base>
void TimeInTurnSelfTimed(benchmark::State& state, const char* oursName, Ours ours,
                         const char* baseName, Base base) {
  using Clock = std::chrono::steady_clock;
  Clock::duration oursTotal{}, baseTotal{};
  for (auto _ : state) {
    Clock::duration oursTime{}, baseTime{};
    std::string oursErr = ours(oursTime);
    std::string baseErr = base(baseTime);
    if (!oursErr.empty() || !baseErr.empty()) {
      state.SkipWithError((oursErr.empty() ? baseErr : oursErr).c_str());
      break;
    }
    oursTotal += oursTime;
    baseTotal += baseTime;
    state.SetIterationTime(std::chrono::duration<double>(oursTime + baseTime).count());
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0 || baseTotal.count() == 0) return;
  state.counters[oursName] = std::chrono::duration<double, Unit>(oursTotal).count() / n;
  state.counters[baseName] = std::chrono::duration<double, Unit>(baseTotal).count() / n;
  state.counters["ratio"] = static_cast<double>(oursTotal.count()) / baseTotal.count();
}

}  // namespace bench
