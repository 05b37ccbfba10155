/*
 * Counts a map's pins by state flag and by number of lanes, renders the counts as text, and feeds
 * four latency and capacity gauges from the main map. Each gauge function reads one field of a
 * snapshot that getMapStats keeps in process-wide state under a mutex. An expired snapshot is
 * rebuilt by sorting the pins and taking the best one overall and the best one in a foreign
 * autonomous system.
 */
#include "privnet/navigator/stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "foundation/metrics/metrics.hpp"
#include "privnet/navigator/module.hpp"

namespace privnet::navigator {

namespace fm = foundation::metrics;

MapStats Map::Stats() {
  std::unique_lock l(mu_);
  MapStats s;
  s.Name = Name;
  // Seeds each flag with 0 so that a flag no pin carries still gets its line in the text.
  for (PinState f : allStates) s.States[f] = 0;
  for (const auto& [id, pin] : all) {
    if (pin->HasActiveTerminal()) s.ActiveTerminals++;
    for (PinState f : allStates) {
      if (Has(pin->State, f)) s.States[f]++;
    }
    s.Lanes[static_cast<int>(pin->ConnectedTo.size())]++;
  }
  return s;
}

std::string MapStats::String() const {
  std::string out = fmt::format("Stats for Map {}:\n", Name);
  std::vector<std::string> lines;
  // The member Name hides the function of that name, hence the qualifier.
  for (const auto& [state, n] : States) lines.push_back(fmt::format("State {}: {} Hubs", navigator::Name(state), n));
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out += l + "\n";
  lines.clear();
  for (const auto& [lanes, n] : Lanes) lines.push_back(fmt::format("{} Lanes: {} Hubs", lanes, n));
  // Sorted as text, not by number: 10 Lanes comes before 2 Lanes.
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) out += l + "\n";
  return out;
}

bool inForeignAS(const Pin& pin, const Pin& home) {
  if (&pin == &home) return false;
  bool comparable = false;
  auto check = [&](const auto& a, const auto& b) {
    // A family missing on either side has no say. With v4 AS 2 against 1 and v6 AS 5 against 5 the
    // checks give true and false, so one shared AS makes the pin not foreign.
    if (!a || !b) return true;
    comparable = true;
    return a->AutonomousSystemNumber != b->AutonomousSystemNumber;
  };
  bool v4 = check(pin.LocationV4, home.LocationV4);
  bool v6 = check(pin.LocationV6, home.LocationV6);
  // Without comparable, two pins with no common family would count as foreign, since both checks
  // return true.
  return comparable && v4 && v6;
}

namespace {

struct statsState {
  std::mutex mapStatsLock;
  std::optional<mapMetrics> mapStats;                  // guarded
  std::chrono::steady_clock::time_point mapStatsExpires;  // guarded
  detail::StatsClock clock;                            // guarded
  std::atomic<bool> metricsRegistered{false};
};

statsState& st() {
  // Never freed, so a gauge read during process exit still finds it.
  static auto* s = new statsState();
  return *s;
}

mapMetrics compute(const MapPtr& m) {
  mapMetrics r;
  if (!m) return r;
  auto home = m->GetHome().first;
  std::shared_lock l(m->Mutex());
  // Past this check pins cannot be empty, so front() below is valid.
  if (!home || m->all.size() <= 1) return r;
  std::vector<PinPtr> pins;
  pins.reserve(m->all.size());
  for (const auto& [id, p] : m->all) pins.push_back(p);

  auto latency = [](const Pin& p) {
    if (!p.measurements) return 0.0;
    return std::chrono::duration<double>(p.measurements->GetLatency().first).count();
  };
  auto capacity = [](const Pin& p) {
    if (!p.measurements) return 0.0;
    // Bits to bytes: 100000000 becomes 12500000.
    return static_cast<double>(p.measurements->GetCapacity().first) / 8;
  };
  // Relies on a list sorted best first, so the first match is the best foreign pin. Without a
  // match the gauge value stays 0.
  auto firstForeign = [&](const std::vector<PinPtr>& list) -> const Pin* {
    for (const auto& p : list) {
      if (inForeignAS(*p, *home)) return p.get();
    }
    return nullptr;
  };

  sortByLowestMeasuredLatency(pins);
  r.lowestLatency = latency(*pins.front());
  if (const Pin* p = firstForeign(pins)) r.lowestForeignASLatency = latency(*p);
  sortByHighestMeasuredCapacity(pins);
  r.highestCapacity = capacity(*pins.front());
  if (const Pin* p = firstForeign(pins)) r.highestForeignASCapacity = capacity(*p);
  return r;
}

}  // namespace

mapMetrics getMapStats() {
  auto& s = st();
  // Held through compute, so concurrent gauge reads wait for one rebuild instead of each starting
  // their own. The clock runs under it too and must not call back into this function.
  std::lock_guard g(s.mapStatsLock);
  auto now = s.clock ? s.clock() : std::chrono::steady_clock::now();
  // A snapshot taken at 0 s is served at 54 s and rebuilt at 55 s. Zeros from a missing main map
  // are cached just as long.
  if (s.mapStats && now < s.mapStatsExpires) return *s.mapStats;
  mapMetrics r = compute(MainMap());
  s.mapStats = r;
  s.mapStatsExpires = now + mapStatsTTL;
  return r;
}

double getLowestLatency() { return getMapStats().lowestLatency; }
double getLowestLatencyFromFas() { return getMapStats().lowestForeignASLatency; }
double getHighestCapacity() { return getMapStats().highestCapacity; }
double getHighestCapacityFromFas() { return getMapStats().highestForeignASCapacity; }

Error registerMetrics() {
  // The exchange lets just one of several concurrent callers through.
  if (st().metricsRegistered.exchange(true)) return {};
  struct gauge {
    const char* id;
    const char* name;
    double (*fn)();
  };
  // The capacity gauges' display names follow those of the latency gauges.
  const gauge gauges[] = {
      {"wyr/map/main/latency/all/lowest/seconds", "WYR Map Lowest Latency", getLowestLatency},
      {"wyr/map/main/latency/fas/lowest/seconds", "WYR Map Lowest Latency",
       getLowestLatencyFromFas},
      {"wyr/map/main/capacity/all/highest/bytes", "WYR Map Highest Capacity", getHighestCapacity},
      {"wyr/map/main/capacity/fas/highest/bytes", "WYR Map Highest Capacity",
       getHighestCapacityFromFas},
  };
  for (const auto& g : gauges) {
    fm::Options o;
    o.Name = g.name;
    o.Permission = fm::PermitUser;
    auto r = fm::NewGauge(g.id, {}, g.fn, &o);
    if (!r) return r.error();
  }
  return {};
}

namespace detail {

void setMapStatsClockForTesting(StatsClock clock) {
  std::lock_guard g(st().mapStatsLock);
  st().clock = std::move(clock);
}

// Keeps the clock. The old expiry may stay too, as it is not looked at while mapStats is empty.
void resetMapStatsForTesting() {
  std::lock_guard g(st().mapStatsLock);
  st().mapStats.reset();
  st().metricsRegistered.store(false);
}

}  // namespace detail

}  // namespace privnet::navigator
