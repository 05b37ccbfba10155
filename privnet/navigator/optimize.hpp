// Network optimization: which hubs the home hub should keep links to. A run
// reads the map and answers with suggested hubs and a reason each.
#pragma once

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "privnet/navigator/map.hpp"

namespace privnet::navigator {

inline constexpr int optimizationLowestCostConnections = 3;
inline constexpr int optimizationHopDistanceTarget = 3;
inline constexpr auto desegrationAttemptBackoff = std::chrono::hours(1);

// Suggested hop distance of a pin no suggested connection reaches. Marking
// only lowers distances, and the regional hop constraint picks pins above
// the region's limit, so unreached pins must start above every limit.
inline constexpr int suggestedHopDistanceUnreached = INT_MAX;

// A pin's part in the running optimization.
struct AnalysisState {
  bool Suggested = false;
  int SuggestedHopDistance = suggestedHopDistanceUnreached;
  int SuggestedHopDistanceInRegion = suggestedHopDistanceUnreached;
  int CrossRegionalConnections = 0;
  float CrossRegionalLowestCostLane = 0;
  std::vector<float> CrossRegionalLaneCosts;
  float CrossRegionalHighestCostInHubLimit = 0;
};

struct SuggestedConnection {
  std::shared_ptr<hub::Hub> Hub;
  PinPtr pin;
  std::string Reason;
  // An earlier suggestion of the same result names the same hub.
  bool Duplicate = false;
};

struct OptimizationResult {
  // "bootstrap", "desegregate", "wait" or "target-structure".
  std::string Purpose;
  std::vector<std::string> Approach;
  std::vector<SuggestedConnection> SuggestedConnections;
  int MaxConnect = 0;
  bool StopOthers = false;

  Options opts;
  PinMatcher matcher;

  // Appends suggestions and marks the hop distances they give. REQUIRES:
  // the map lock and its analysisLock, with the pins' analyses prepared.
  void addSuggested(const std::string& reason, const std::vector<PinPtr>& pins);
};

// A run. It records a desegregation attempt and lapses the traffic periods
// of the assigned cranes. Null options stand for the default options. Takes
// the map's read lock and its analysisLock.
Result<OptimizationResult> Optimize(Map& m, const Options* opts);

// The same analysis without effects: no desegregation attempt is used up
// and no traffic period lapses. For viewing the result.
Result<OptimizationResult> AnalyzeOptimization(Map& m, const Options* opts);

// Lapses the traffic period of every crane assigned to a hub; installed by
// the module that owns the cranes. Null removes it.
void SetLapseCraneTrafficPeriods(std::function<void()> fn);

}  // namespace privnet::navigator
