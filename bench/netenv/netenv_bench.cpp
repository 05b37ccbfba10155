// Online and ReportSuccessfulConnection are asked on every connection:
// both should cost about one atomic read while online.
//
// Nameservers reads "/etc/resolv.conf" (here a file of n nameserver and n
// search lines) after every network change: its cost and the memory its
// list holds should grow with the file, no faster.
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/resolv_conf.hpp"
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

// Reads the nameservers afresh, as after a network change.
size_t readNameservers() {
  firewall::netenv::networkChangedBroadcast().NotifyAndReset();
  return firewall::netenv::Nameservers().size();
}

// The same file read line by line and dropped: what reading it costs at
// least.
size_t readLines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) n += l.size();
  return n;
}

void BM_NameserversFromResolvConf(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // No network manager: a bus that is not there fails at once.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/netenv-bench-bus", 1);
  bench::ResolvConf empty(0), file(n, " other.example");
  firewall::netenv::SystemFiles files;
  files.resolvConf = empty.Path();
  auto old = firewall::netenv::setSystemFilesForTesting(files);

  // What the list of the file holds: the cache and one caller's copy.
  (void)readNameservers();
  const size_t before = ::mallinfo2().uordblks;
  files.resolvConf = file.Path();
  firewall::netenv::setSystemFilesForTesting(files);
  firewall::netenv::networkChangedBroadcast().NotifyAndReset();
  auto held = firewall::netenv::Nameservers();
  const double heldBytes = static_cast<double>(::mallinfo2().uordblks) - before;
  if (held.size() != static_cast<size_t>(n)) {
    state.SkipWithError("the file's nameservers were not all read");
    return;
  }

  bench::TimeInTurn<std::micro>(
      state, "nameservers_us",
      [&] {
        return readNameservers() == static_cast<size_t>(n) ? std::string() : "lost nameservers";
      },
      "read_lines_us",
      [&] {
        benchmark::DoNotOptimize(readLines(file.Path()));
        return std::string();
      });
  state.counters["lines"] = 2.0 * n;
  state.counters["held_bytes"] = heldBytes;
  state.counters["held_bytes_per_line"] = heldBytes / (2.0 * n);
  firewall::netenv::setSystemFilesForTesting(old);
}
BENCHMARK(BM_NameserversFromResolvConf)->Arg(50)->Arg(500)->Arg(5000)->Arg(50000)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
