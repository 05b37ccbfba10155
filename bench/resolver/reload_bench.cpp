// A network change reloads the resolver lists, reading the system's
// nameservers again. With a resolv.conf of n nameserver and n search lines
// (the first domain of each counts; all nameservers share the list) the
// reload should cost what reading the file costs, times a constant: the
// ratio to the read must not grow with n. Queries keep reading the lists
// meanwhile; the longest wait of one read while reloads run is given too.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/resolv_conf.hpp"
#include "bench/in_turn.hpp"
#include "firewall/netenv/internal.hpp"
#include "firewall/resolver/resolver.hpp"

namespace {

namespace netenv = firewall::netenv;
namespace resolver = firewall::resolver;
using Clock = std::chrono::steady_clock;

void BM_ReloadFromResolvConf(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // No network manager: a bus that is not there fails at once.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/resolver-bench-bus", 1);
  bench::ResolvConf file(n);
  netenv::SystemFiles files;
  files.resolvConf = file.Path();
  auto old = netenv::setSystemFilesForTesting(files);

  netenv::networkChangedBroadcast().NotifyAndReset();
  resolver::loadResolvers();
  auto lists = resolver::resolverListsForTesting();
  if (lists.system.size() != static_cast<size_t>(n) ||
      lists.scopes.size() != std::min<size_t>(n, resolver::maxSearchDomains)) {
    state.SkipWithError("the file's nameservers and search domains were not all loaded");
    return;
  }
  const std::string someID = lists.system.back()->Info->ID();
  lists = {};

  // A query's read of the lists, timed while the reloads run.
  std::atomic<bool> done{false};
  std::atomic<int64_t> longestRead{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(resolver::getActiveResolverByIDWithLocking(someID));
      int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
      if (took > longestRead.load()) longestRead.store(took);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  bench::TimeInTurn<std::milli>(
      state, "reload_ms",
      [&] {
        netenv::networkChangedBroadcast().NotifyAndReset();
        resolver::loadResolvers();
        return std::string();
      },
      "read_nameservers_ms",
      [&] {
        netenv::networkChangedBroadcast().NotifyAndReset();
        return netenv::Nameservers().size() == static_cast<size_t>(n) ? std::string()
                                                                      : "lost nameservers";
      });
  done.store(true);
  reader.join();
  state.counters["lines"] = 2.0 * n;
  state.counters["longest_read_us"] = static_cast<double>(longestRead.load()) / 1000.0;
  netenv::setSystemFilesForTesting(old);
}
BENCHMARK(BM_ReloadFromResolvConf)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
