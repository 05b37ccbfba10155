/*
 * Feeds the crane, lane and expand metrics. Counting functions go through ready(), which drops a
 * count until registerMetrics has stored every metric pointer and set the flag. The number of
 * active expand operations is a plain atomic outside that flag. The crane and lane gauges read one
 * CraneStats snapshot, rebuilt from the registry under a lock once it expires, so reading them in
 * a row normally walks the cranes once.
 */
#include "privnet/docks/metrics.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>

#include "foundation/metrics/metrics.hpp"
#include "privnet/docks/crane.hpp"
#include "privnet/docks/registry.hpp"

namespace privnet::docks {

namespace fm = foundation::metrics;

namespace {

// Process-wide, never destroyed. The metric pointers are published once,
// before `registered` is set; the metrics themselves live in the registry.
struct Metrics {
  // Set when a registration begins, while ready is set when it has succeeded. In between the
  // pointers below are being written and must not be read.
  std::atomic<bool> metricsRegistered{false};
  std::atomic<bool> ready{false};
  std::shared_ptr<fm::Counter> newCranes, newPublicCranes, newAuthenticatedCranes;
  std::shared_ptr<fm::Counter> publicBytes, authenticatedBytes, privateBytes;
  std::shared_ptr<fm::Counter> expandOps;
  std::shared_ptr<fm::Histogram> expandDuration, expandTraffic;
  // Counted even before registration, so an operation that starts before it and ends after it
  // still leaves the gauge balanced.
  std::atomic<int64_t> activeExpandOps{0};

  std::mutex craneStatsLock;
  std::optional<CraneStats> craneStats;                   // guarded
  std::chrono::steady_clock::time_point craneStatsExpires;  // guarded
  detail::StatsClock clock;                                 // guarded
};

Metrics& m() {
  // Left on the heap without a delete, so a thread that still counts during static destruction
  // finds it intact.
  static auto* v = new Metrics();
  return *v;
}

// The metric, or nullptr before the metrics are registered.
template <class T>
T* ready(const std::shared_ptr<T>& p) {
  // The acquire load pairs with the release store in registerMetrics: whoever sees true also sees
  // the pointers. The parameter is a reference because copying the shared_ptr at the call would
  // read it before the flag is checked.
  return m().ready.load(std::memory_order_acquire) ? p.get() : nullptr;
}

void inc(const std::shared_ptr<fm::Counter>& c) {
  if (auto* p = ready(c)) p->Inc();
}

}  // namespace

void countNewCrane() { inc(m().newCranes); }
void countAuthenticatedCrane() { inc(m().newAuthenticatedCranes); }
void countPublicCrane() { inc(m().newPublicCranes); }

void countExpandOpStarted() {
  m().activeExpandOps.fetch_add(1);
  inc(m().expandOps);
}

// Together with countExpandRelayStarted this makes up countExpandOpStarted, split for callers that
// count a request before a relay runs. Call countExpandOpEnded only after a start that raised the
// gauge; after a bare request it would push the gauge below zero.
void countExpandOpRequest() { inc(m().expandOps); }
void countExpandRelayStarted() { m().activeExpandOps.fetch_add(1); }

void countExpandOpEnded(double seconds, uint64_t relayedBytes) {
  // Samples first: whoever sees the gauge drop finds the operation counted.
  if (auto* h = ready(m().expandDuration)) h->Update(seconds);
  if (auto* h = ready(m().expandTraffic)) h->Update(static_cast<double>(relayedBytes));
  m().activeExpandOps.fetch_sub(1);
}

void Crane::submitCraneTrafficStats(size_t bytes) {
  if (Stopped()) return;
  Metrics& v = m();
  // Holds the address of the member, not a copy, so the pointer itself is read only behind the
  // flag in ready(). Public is tested first: a crane that is both public and authenticated counts
  // as public, as in getCraneStats.
  std::shared_ptr<fm::Counter>* c = &v.privateBytes;
  if (Public()) {
    c = &v.publicBytes;
  } else if (Authenticated()) {
    c = &v.authenticatedBytes;
  }
  if (auto* p = ready(*c)) p->Add(static_cast<int64_t>(bytes));
}

CraneStats getCraneStats() {
  Metrics& v = m();
  // Held through the whole rebuild, so callers arriving meanwhile wait and then take the cached
  // result instead of walking the cranes too. It also guards the clock read next.
  std::lock_guard g(v.craneStatsLock);
  auto now = v.clock ? v.clock() : std::chrono::steady_clock::now();
  if (v.craneStats && now < v.craneStatsExpires) return *v.craneStats;

  CraneStats s;
  int samples = 0;
  for (const auto& [id, c] : getAllCranes()) {
    if (c->Stopped()) continue;
    // Tested before the other classes, so a stopping crane is counted once, as stopping, and adds
    // nothing to the lane figures.
    if (c->IsStopping()) {
      s.stopping++;
      continue;
    }
    if (!c->Public()) {
      if (c->Authenticated()) {
        s.authenticated++;
      } else {
        s.privateCranes++;
      }
      continue;
    }
    s.publicCranes++;
    const auto h = c->ConnectedHub();
    if (!h) continue;
    auto ms = h->GetMeasurements();
    if (!ms) continue;
    auto latency = ms->GetLatency().first;
    auto capacity = ms->GetCapacity().first;
    // A zero stands for a value not measured yet. Such a crane stays in publicCranes but out of
    // the averages, which is why they divide by samples and not by publicCranes.
    if (latency.count() == 0 || capacity == 0) continue;
    double seconds = std::chrono::duration<double>(latency).count();
    // Capacity is kept in bits per second: 8000000 becomes 1000000 bytes per second.
    double bytesPerSecond = static_cast<double>(capacity) / 8;
    s.laneLatencyAvg += seconds;
    // The minimum starts at 0, which no positive latency can undercut, so the first sample has to
    // set it. The maximum can start at 0 without such a case.
    if (samples == 0 || seconds < s.laneLatencyMin) s.laneLatencyMin = seconds;
    s.laneCapacityAvg += bytesPerSecond;
    if (bytesPerSecond > s.laneCapacityMax) s.laneCapacityMax = bytesPerSecond;
    samples++;
  }
  // With latencies of 20ms and 40ms the sum 0.06 becomes an average of 0.03 and the minimum is
  // 0.02. Without samples all four figures stay 0 and no division by zero takes place.
  if (samples > 0) {
    s.laneLatencyAvg /= samples;
    s.laneCapacityAvg /= samples;
  }
  v.craneStats = s;
  v.craneStatsExpires = now + craneStatsTTL;
  return s;
}

foundation::Error registerMetrics() {
  Metrics& v = m();
  // The exchange lets a single caller through, even when several arrive at once. The others return
  // immediately, possibly before the metrics are ready.
  if (v.metricsRegistered.exchange(true)) return {};

  auto opts = [](const char* name) {
    fm::Options o;
    o.Name = name;
    o.Permission = fm::PermitUser;
    return o;
  };
  auto counter = [&](const char* id, fm::Labels labels, const char* name,
                     std::shared_ptr<fm::Counter>& out) -> foundation::Error {
    fm::Options o = opts(name);
    auto c = fm::NewCounter(id, std::move(labels), &o);
    if (!c) return c.error();
    out = *c;
    return {};
  };
  auto gauge = [&](const char* id, fm::Labels labels, const char* name,
                   std::function<double()> fn) -> foundation::Error {
    fm::Options o = opts(name);
    // The handle is dropped because nothing here updates a gauge: its value comes from fn whenever
    // it is read.
    auto g = fm::NewGauge(id, std::move(labels), std::move(fn), &o);
    if (!g) return g.error();
    return {};
  };
  auto histogram = [&](const char* id, const char* name,
                       std::shared_ptr<fm::Histogram>& out) -> foundation::Error {
    fm::Options o = opts(name);
    auto h = fm::NewHistogram(id, {}, &o);
    if (!h) return h.error();
    out = *h;
    return {};
  };
  // Binds a field of CraneStats to a gauge. Each read goes through getCraneStats and so through
  // its cache; count does the same for the integer fields and converts them to double.
  auto stat = [](double CraneStats::* f) {
    return [f] { return getCraneStats().*f; };
  };
  auto count = [](int64_t CraneStats::* f) {
    return [f] { return static_cast<double>(getCraneStats().*f); };
  };
  const fm::Labels none;
  auto status = [](const char* s) { return fm::Labels{{"status", s}}; };

  // Registration stops at the first failure.
  foundation::Error err;
  auto run = [&](foundation::Error e) {
    if (!err && e) err = e;
    return !err;
  };
  // The chain depends on short-circuiting: once run returns false, the next counter, gauge or
  // histogram call, being an argument of run, is not evaluated at all.
  run(counter("wyr/cranes/total", none, "WYR New Cranes", v.newCranes)) &&
      run(counter("wyr/cranes/public/total", none, "WYR New Public Cranes", v.newPublicCranes)) &&
      run(counter("wyr/cranes/authenticated/total", none, "WYR New Authenticated Cranes",
                  v.newAuthenticatedCranes)) &&
      run(gauge("wyr/cranes/active", status("public"), "WYR Active Public Cranes",
                count(&CraneStats::publicCranes))) &&
      run(gauge("wyr/cranes/active", status("authenticated"), "WYR Active Authenticated Cranes",
                count(&CraneStats::authenticated))) &&
      run(gauge("wyr/cranes/active", status("private"), "WYR Active Private Cranes",
                count(&CraneStats::privateCranes))) &&
      run(gauge("wyr/cranes/active", status("stopping"), "WYR Active Stopping Cranes",
                count(&CraneStats::stopping))) &&
      run(counter("wyr/cranes/bytes", status("public"), "WYR Public Crane Traffic", v.publicBytes)) &&
      run(counter("wyr/cranes/bytes", status("authenticated"), "WYR Authenticated Crane Traffic",
                  v.authenticatedBytes)) &&
      run(counter("wyr/cranes/bytes", status("private"), "WYR Private Crane Traffic", v.privateBytes)) &&
      run(gauge("wyr/lanes/latency/avg/seconds", none, "WYR Avg Lane Latency",
                stat(&CraneStats::laneLatencyAvg))) &&
      run(gauge("wyr/lanes/latency/min/seconds", none, "WYR Min Lane Latency",
                stat(&CraneStats::laneLatencyMin))) &&
      run(gauge("wyr/lanes/capacity/avg/bytes", none, "WYR Avg Lane Capacity",
                stat(&CraneStats::laneCapacityAvg))) &&
      run(gauge("wyr/lanes/capacity/max/bytes", none, "WYR Max Lane Capacity",
                stat(&CraneStats::laneCapacityMax))) &&
      run(counter("wyr/op/expand/total", none, "WYR Total Expand Operations", v.expandOps)) &&
      run(gauge("wyr/op/expand/active", none, "WYR Active Expand Operations",
                [] { return static_cast<double>(m().activeExpandOps.load()); })) &&
      run(histogram("wyr/op/expand/histogram/duration/seconds", "WYR Expand Operation Duration Histogram",
                    v.expandDuration)) &&
      run(histogram("wyr/op/expand/histogram/traffic/bytes", "WYR Expand Operation Relayed Data Histogram",
                    v.expandTraffic));
  if (err) return err;
  // Must follow the last write to a metric pointer. After a failure the flag stays false, so
  // counting remains off even for the metrics that were registered.
  v.ready.store(true, std::memory_order_release);
  return {};
}

namespace detail {

void setStatsClockForTesting(StatsClock clock) {
  Metrics& v = m();
  std::lock_guard g(v.craneStatsLock);
  v.clock = std::move(clock);
  // The cached expiry was computed with the previous clock and means nothing to the new one.
  v.craneStats.reset();
}

void resetMetricsForTesting() {
  Metrics& v = m();
  {
    std::lock_guard g(v.craneStatsLock);
    v.craneStats.reset();
  }
  // Cleared before metricsRegistered, so that counting is off by the time a new registration can
  // start replacing the pointers.
  v.ready.store(false);
  v.metricsRegistered.store(false);
}

}  // namespace detail

}  // namespace privnet::docks
