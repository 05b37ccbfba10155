// A layered profile's security-level getter is read for every connection
// and DNS request. It caches per revision, so an unchanged stack should cost
// about what the configuration's concurrent getter of the same key costs:
// both are timed in turn, 1000 calls at a time (the counters are
// nanoseconds per call).
#include <string>

#include <benchmark/benchmark.h>

#include "bench/in_turn.hpp"
#include "firewall/profile/config.hpp"
#include "firewall/profile/layered.hpp"
#include "firewall/profile/profile.hpp"
#include "firewall/status/status.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/values.hpp"

namespace config = foundation::config;
namespace profile = firewall::profile;

namespace {

constexpr int kCalls = 1000;

profile::LayeredProfilePtr setup() {
  static profile::LayeredProfilePtr* lp = [] {
    config::InitComponent();
    (void)profile::registerConfiguration();
    auto p = profile::New(profile::SourceLocal, "bench", "/usr/bin/bench");
    auto* out = new profile::LayeredProfilePtr(profile::NewLayeredProfile(p));
    (*out)->Update();
    return out;
  }();
  return *lp;
}

template <class F>
std::string repeat(F&& f) {
  for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(f());
  return {};
}

void BM_LayeredVersusConcurrentGetter(benchmark::State& state) {
  auto lp = setup();
  auto concurrent = config::Concurrent.GetAsInt(profile::CfgOptionBlockScopeLANKey, 0);
  bench::TimeInTurn<std::micro>(
      state, "layered_ns", [&] { return repeat([&] { return lp->BlockScopeLAN(); }); },
      "concurrent_ns", [&] { return repeat([&] { return concurrent(); }); });
}
BENCHMARK(BM_LayeredVersusConcurrentGetter)->UseManualTime();

// The same against the status component's security-level option, which adds
// the level test to the concurrent getter.
void BM_LayeredVersusSecurityLevelOption(benchmark::State& state) {
  auto lp = setup();
  auto option = firewall::status::SecurityLevelOption(profile::CfgOptionBlockScopeLANKey);
  bench::TimeInTurn<std::micro>(
      state, "layered_ns", [&] { return repeat([&] { return lp->BlockScopeLAN(); }); },
      "level_option_ns", [&] { return repeat([&] { return option(0); }); });
}
BENCHMARK(BM_LayeredVersusSecurityLevelOption)->UseManualTime();

}  // namespace
