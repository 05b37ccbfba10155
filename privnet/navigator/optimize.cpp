/*
 * Works out which hubs the home hub should link to, in one run over the map under its read lock
 * and analysisLock. A run gives every pin a fresh analysis, collects the pins the matcher accepts,
 * then takes the first phase that applies: bootstrap, desegregation, waiting for measurements, or
 * the target structure. Suggestions all pass through addSuggested, which also lowers the hop
 * distances that the later regional constraint step reads, so the order of the steps changes the
 * result. A guard wipes the analysis when the run ends.
 */
#include "privnet/navigator/optimize.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "privnet/navigator/region.hpp"

namespace privnet::navigator {

namespace errors = foundation::errors;

namespace {

std::mutex lapseMu;
std::function<void()> lapseFn;

void lapseCraneTrafficPeriods() {
  // Copied under lapseMu but called after its release, so a callback that calls
  // SetLapseCraneTrafficPeriods does not deadlock.
  std::function<void()> fn;
  {
    std::lock_guard l(lapseMu);
    fn = lapseFn;
  }
  if (fn) fn();
}

// REQUIRES: a prepared analysis; the pointer is not checked.
AnalysisState& analysisOf(const Pin& p) { return *p.analysis; }

// Marks hop distances from pin (at d) over the lanes to peers the matcher
// accepts and, within a region, to peers of the same region. Breadth first
// with a work list, so a long chain of hubs cannot exhaust the stack; the
// distances are the same as those of marking peer by peer.
void markSuggested(const OptimizationResult& r, Pin& pin, int d, bool inRegion) {
  // Picks the one distance field this walk reads and lowers, so global and regional marking share
  // the loop.
  auto field = [inRegion](Pin& p) -> int& {
    return inRegion ? p.analysis->SuggestedHopDistanceInRegion : p.analysis->SuggestedHopDistance;
  };
  std::shared_ptr<Region> region;
  if (inRegion) {
    region = pin.region.lock();
    if (!region) return;
  }
  std::deque<std::pair<Pin*, int>> work{{&pin, d}};
  while (!work.empty()) {
    auto [p, dist] = work.front();
    work.pop_front();
    // Checked again on removal, since a shorter path may have lowered the pin after it was queued.
    // Demanding a strict drop also ends the walk on cycles.
    if (!p->analysis || dist >= field(*p)) continue;
    field(*p) = dist;
    for (const auto& [id, lane] : p->ConnectedTo) {
      if (!lane.Pin || !lane.Pin->analysis || dist + 1 >= field(*lane.Pin)) continue;
      if (inRegion) {
        auto peerRegion = lane.Pin->region.lock();
        if (!peerRegion || peerRegion->ID != region->ID) continue;
      }
      // Only peers are put to the matcher; the starting pin is marked regardless.
      if (r.matcher(*lane.Pin)) work.emplace_back(lane.Pin, dist + 1);
    }
  }
}

std::vector<PinPtr> firstN(std::vector<PinPtr> pins, int n) {
  // Without this, -1 cast to size_t would be huge and keep the whole list.
  if (n < 0) n = 0;
  if (pins.size() > static_cast<size_t>(n)) pins.resize(static_cast<size_t>(n));
  return pins;
}

// Clears the analysis however the run ends.
struct analysisGuard {
  Map& m;
  ~analysisGuard() {
    m.regardedPins.clear();
    for (auto& r : m.regions) r->regardedPins.clear();
    for (auto& [id, p] : m.all) p->analysis.reset();
  }
};

// Every pin gets an analysis, matched or not, while the regarded lists of the map and its regions
// hold matched pins only.
void prepareAnalysis(Map& m, const PinMatcher& matcher) {
  m.regardedPins.clear();
  for (auto& [id, p] : m.all) {
    p->analysis = std::make_shared<AnalysisState>();
    if (matcher(*p)) m.regardedPins.push_back(p);
  }
  for (auto& r : m.regions) {
    r->regardedPins.clear();
    for (auto& p : r->pins) {
      if (matcher(*p)) r->regardedPins.push_back(p);
    }
  }
}

// Swaps the required flags and default masks of base for the given disregard mask, so pins that
// are not regarded can be found too. Cheapest first.
std::vector<PinPtr> pinsMatching(Map& m, const Options& base, PinState disregard) {
  Options o = base.Copy();
  o.NoDefaults = true;
  o.Regard = StateNone;
  o.Disregard = disregard;
  auto matcher = o.Matcher(HubType::TransitHub, m.intel);
  std::vector<PinPtr> out;
  for (auto& [id, p] : m.all) {
    if (matcher(*p)) out.push_back(p);
  }
  sortByLowestMeasuredCost(out);
  return out;
}

// Bootstrap and desegregation; true when one of them applies.
bool optimizeBootstrapOrDesegregate(Map& m, OptimizationResult& r, bool sideEffects) {
  auto connectable = pinsMatching(m, r.opts, StateSummaryDisregard);
  if (m.regardedPins.empty()) {
    r.Purpose = "bootstrap";
    r.Approach.push_back("Connect to a near Hub to connect to the network.");
    r.MaxConnect = 1;
    r.addSuggested("bootstrap", connectable);
    return true;
  }
  const auto now = hub::Now();
  // A default time point means no attempt has been recorded yet.
  const bool due = m.lastDesegrationAttempt == Clock::time_point{} ||
                   now - m.lastDesegrationAttempt >= desegrationAttemptBackoff;
  // Integer division: with 10 or 11 connectable pins, 5 regarded ones still qualify and 6 do not.
  if (connectable.size() / 2 >= m.regardedPins.size() && due) {
    auto unreachable =
        pinsMatching(m, r.opts, static_cast<PinState>(StateSummaryDisregard | StateReachable));
    r.Purpose = "desegregate";
    r.Approach.push_back("Attempt to desegregate network by connection to an unreachable Hub.");
    r.MaxConnect = 1;
    // The list may be empty; the attempt is recorded and the phase applies all the same.
    r.addSuggested("desegregate", unreachable);
    if (sideEffects) m.lastDesegrationAttempt = now;
    return true;
  }
  return false;
}

void optimizeForLowestCost(Map& m, OptimizationResult& r, int max) {
  r.Approach.push_back(fmt::format("Connect to best (lowest cost) {} Hubs globally.", max));
  auto pins = m.regardedPins;
  sortByLowestMeasuredCost(pins);
  r.addSuggested("best globally", firstN(std::move(pins), max));
}

void optimizeForLowestCostInRegion(Region& region, OptimizationResult& r) {
  r.Approach.push_back(fmt::format("Connect to best (lowest cost) {} Hubs within the region.",
                                   region.internalMinLanesOnHub));
  auto pins = region.regardedPins;
  sortByLowestMeasuredCost(pins);
  r.addSuggested("best in region", firstN(std::move(pins), region.internalMinLanesOnHub));
}

void optimizeForDistanceConstraintInRegion(Region& region, OptimizationResult& r, int max) {
  r.Approach.push_back(
      fmt::format("Satisfy max hop constraint of {} within the region.", region.internalMaxHops));
  auto pins = region.regardedPins;
  sortBySuggestedHopDistanceInRegionAndLowestMeasuredCost(
      pins, [](const Pin& p) { return analysisOf(p).SuggestedHopDistanceInRegion; });
  for (int i = 0; i < max; ++i) {
    if (static_cast<size_t>(i) >= pins.size()) return;
    const auto& p = pins[static_cast<size_t>(i)];
    // Read afresh on each pass, as every suggestion can lower the distances of pins further down
    // while the sorted order stays.
    if (analysisOf(*p).SuggestedHopDistanceInRegion <= region.internalMaxHops) return;
    r.addSuggested("satisfy regional hop constraint", {p});
  }
}

// Counts the lanes from the home region into other and fills other's
// cross-regional analysis; gives the count and the lane limit cost.
std::pair<int, float> countConnectionsToRegion(Map& m, Region& home, Region& other,
                                               const OptimizationResult& r) {
  int count = 0;
  for (const auto& p : home.regardedPins) {
    // The home hub's own lanes are left out; only those of its regional neighbours count.
    if (p == m.home) continue;
    for (const auto& [id, lane] : p->ConnectedTo) {
      if (!lane.Pin || !lane.Pin->analysis) continue;
      auto peerRegion = lane.Pin->region.lock();
      if (!peerRegion || peerRegion->ID != other.ID || !r.matcher(*lane.Pin)) continue;
      auto& a = analysisOf(*lane.Pin);
      a.CrossRegionalConnections++;
      a.CrossRegionalLaneCosts.push_back(lane.Cost);
      count++;
    }
  }
  // Stays 0 when no lane is found, and then no non-negative cost can undercut it.
  float limit = 0;
  for (const auto& p : other.regardedPins) {
    auto& a = analysisOf(*p);
    if (a.CrossRegionalLaneCosts.empty()) continue;
    sortCostsByLowest(a.CrossRegionalLaneCosts);
    a.CrossRegionalLowestCostLane = a.CrossRegionalLaneCosts.front();
    // Counted from 1; a region allowing no lanes per hub still looks at the
    // cheapest one instead of reading before the list.
    size_t pos = std::min(a.CrossRegionalLaneCosts.size(),
                          static_cast<size_t>(std::max(other.regionalMaxLanesOnHub, 1)));
    // The dearest lane that still fits the hub's allowance: costs 50 and 60 give 60 with a maximum
    // of 2, and 50 with a maximum of 1.
    a.CrossRegionalHighestCostInHubLimit = a.CrossRegionalLaneCosts[pos - 1];
    limit = std::max(limit, a.CrossRegionalHighestCostInHubLimit);
  }
  return {count, limit};
}

void optimizeForRegionConnectivity(Map& m, Region& home, OptimizationResult& r) {
  r.Approach.push_back("Connect region to other regions.");
  for (auto& other : m.regions) {
    if (other->ID == home.ID) continue;
    auto [lanes, limit] = countConnectionsToRegion(m, home, *other, r);
    auto pins = other->regardedPins;
    sortByLowestMeasuredCost(pins);
    int suggested = 0;
    for (const auto& p : pins) {
      const float c = hub::Measurements::GetCalculatedCost(p->measurements.get());
      // The cap on suggestions is the home region's; the lane minimum and the per-hub maximum
      // below are the other region's.
      if (suggested >= home.regionalMaxLanesOnHub) break;
      // Pins come cheapest first and limit is fixed, so once the minimum is met and this cost does
      // not undercut limit, no later pin can qualify.
      if (lanes >= other->regionalMinLanes && !(c < limit)) break;
      const auto& a = analysisOf(*p);
      const char* reason = nullptr;
      // Filling a missing lane comes first, then undercutting a lane on the same hub, then
      // undercutting the dearest lane counted on another hub.
      if (a.CrossRegionalConnections < other->regionalMaxLanesOnHub &&
          lanes < other->regionalMinLanes) {
        reason = "occupy cross-region lane on pin";
      } else if (a.CrossRegionalHighestCostInHubLimit > c) {
        reason = "replace cross-region lane on pin";
      } else if (limit > c && a.CrossRegionalConnections < other->regionalMaxLanesOnHub) {
        reason = "replace unrelated cross-region lane";
      }
      if (!reason) continue;
      r.addSuggested(reason, {p});
      suggested++;
      // Replacements count as new lanes too, so later pins see the minimum met sooner.
      lanes++;
    }
  }
}

void optimizeForSatelliteConnectivity(Map& m, OptimizationResult& r) {
  r.Approach.push_back("Connect satellite to regions.");
  for (auto& region : m.regions) {
    auto pins = region->regardedPins;
    sortByLowestMeasuredCost(pins);
    r.addSuggested(fmt::format("best to region {}", region->ID),
                   firstN(std::move(pins), region->satelliteMinLanes));
  }
}

Result<OptimizationResult> optimize(Map& m, const Options* opts, bool sideEffects) {
  std::shared_lock l(m.Mutex());
  if (m.isEmpty()) return errors::Unexpected(ErrEmptyMap());
  if (!m.home) return errors::Unexpected(ErrHomeHubUnset());

  OptimizationResult r;
  r.opts = opts ? opts->Copy() : DefaultOptions();
  r.matcher = r.opts.Matcher(HubType::TransitHub, m.intel);

  // The read lock lets several runs in at once, yet each writes the pins' analyses; this lock
  // keeps them apart.
  std::lock_guard al(m.analysisLock);
  // Declared after both locks, so it is destroyed first and clears the analysis while they are
  // still held.
  analysisGuard guard{m};
  prepareAnalysis(m, r.matcher);

  if (optimizeBootstrapOrDesegregate(m, r, sideEffects)) return r;

  if (m.measuringEnabled) {
    size_t valid = 0;
    for (const auto& p : m.regardedPins) {
      if (p->measurements && p->measurements->Valid()) valid++;
    }
    // 80% without fractions: 7 valid of 10 gives 70 < 80 and waits, 8 gives 80 and goes on. An
    // empty list has already gone to bootstrap.
    if (valid * 10 < m.regardedPins.size() * 8) {
      OptimizationResult wait;
      wait.Purpose = "wait";
      wait.Approach.push_back(
          "Wait for measurements of 80% of regarded nodes for better optimization.");
      wait.opts = r.opts;
      wait.matcher = r.matcher;
      return wait;
    }
  }

  r.Purpose = "target-structure";
  r.MaxConnect = 3;
  r.StopOthers = true;
  auto homeRegion = m.home->region.lock();
  // Must precede the hop constraint step, which looks for pins these suggestions leave too far
  // away.
  optimizeForLowestCost(m, r, optimizationLowestCostConnections);
  if (homeRegion) {
    optimizeForLowestCostInRegion(*homeRegion, r);
    optimizeForDistanceConstraintInRegion(*homeRegion, r, optimizationHopDistanceTarget);
    optimizeForRegionConnectivity(m, *homeRegion, r);
  } else {
    optimizeForSatelliteConnectivity(m, r);
  }
  // Runs with the map lock and analysisLock held, so the callback must not take the map's write
  // lock or start another run on it.
  if (sideEffects) lapseCraneTrafficPeriods();
  return r;
}

}  // namespace

void OptimizationResult::addSuggested(const std::string& reason, const std::vector<PinPtr>& pins) {
  for (const auto& p : pins) {
    if (p->analysis) p->analysis->Suggested = true;
    // Repeats stay in the list with the flag set, so each reason is kept.
    bool duplicate = std::any_of(SuggestedConnections.begin(), SuggestedConnections.end(),
                                 [&](const SuggestedConnection& s) { return s.pin->ID() == p->ID(); });
    SuggestedConnections.push_back(SuggestedConnection{p->Hub, p, reason, duplicate});
    // The pin gets distance 2, its accepted peers 3, and so on. This calls the result's matcher,
    // which must be set before the first suggestion.
    markSuggested(*this, *p, 2, false);
    markSuggested(*this, *p, 2, true);
  }
}

Result<OptimizationResult> Optimize(Map& m, const Options* opts) { return optimize(m, opts, true); }

Result<OptimizationResult> AnalyzeOptimization(Map& m, const Options* opts) {
  return optimize(m, opts, false);
}

void SetLapseCraneTrafficPeriods(std::function<void()> fn) {
  std::lock_guard l(lapseMu);
  // A run that has already copied the old callback may still call it after this returns.
  lapseFn = std::move(fn);
}

}  // namespace privnet::navigator
