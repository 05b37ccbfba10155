// The map API: the registry of maps the API shows, six read-only endpoints
// under "wyr/map/{map}/", the operator tables and the graph of a map in DOT
// (and, in development mode, as a web page that renders it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/api/api.hpp"
#include "privnet/navigator/map.hpp"

namespace privnet::navigator {

// The registry of maps the API (and the database "map") may show.
void addMapToAPI(const MapPtr& m);
std::pair<MapPtr, bool> getMapForAPI(std::string_view name);
void removeMapFromAPI(std::string_view name);
// Removes the entry only when it is this map.
void removeMapFromAPIIf(std::string_view name, const Map* m);

// Registers the six endpoints once per process; the first registration
// error.
Error registerAPIEndpoints();

// What the tables show of the crane assigned to a hub.
struct CraneUsage {
  uint64_t lifetimeBytesIn = 0, lifetimeBytesOut = 0;
  hub::Clock::time_point lifetimeStarted{};
  uint64_t periodBytesIn = 0, periodBytesOut = 0;
  hub::Clock::time_point periodStarted{};
  std::string protocol;  // of the ship's transport
  bool mine = false;     // this side launched the ship
  bool markedStopping = false;
  bool stoppingRequested = false;
  bool stoppingRequestedByPeer = false;
  hub::Clock::time_point markedStoppingAt{};  // zero: unknown
};
// The cranes assigned to hubs, by hub ID.
using AssignedCranesFunc = std::function<std::map<std::string, CraneUsage>()>;
// Installs where the tables find the assigned cranes; without one, no hub
// has a crane.
void SetAssignedCranesSource(AssignedCranesFunc fn);

// Appends the usage columns of a crane to a table row.
void addUsageStatsToTable(const CraneUsage& c, std::string& row);

// What the optimization endpoints show of an optimization result.
struct OptimizationView {
  std::string Purpose;
  std::vector<std::string> Approach;
  struct Suggestion {
    std::shared_ptr<hub::Hub> Hub;
    PinPtr pin;
    std::string Reason;
    bool Duplicate = false;
  };
  std::vector<Suggestion> SuggestedConnections;
  int MaxConnect = 0;
  bool StopOthers = false;
};
// Runs the map's optimization for the endpoints: a full run, which records
// a desegregation attempt and lapses the cranes' traffic periods.
using OptimizationRunner = std::function<Result<OptimizationView>(Map& m)>;
// Installs the run; without one both optimization endpoints answer "map
// optimization is not available".
void SetOptimizationRunner(OptimizationRunner fn);

// The JSON form of a result: empty lists are null.
Result<std::string> optimizationJSON(const OptimizationView& r);
// The text form with the table of suggested connections.
std::string optimizationTable(const MapPtr& m, const OptimizationView& r);

// The handlers.
Result<foundation::api::StructValue> handleMapPinsRequest(foundation::api::Request& ar);
Result<foundation::api::StructValue> handleMapOptimizationRequest(foundation::api::Request& ar);
Result<std::string> handleMapOptimizationTableRequest(foundation::api::Request& ar);
Result<foundation::api::StructValue> handleMapMeasurementsRequest(foundation::api::Request& ar);
Result<std::string> handleMapMeasurementsTableRequest(foundation::api::Request& ar);
void handleMapGraphRequest(foundation::api::ResponseWriter& w, foundation::api::HTTPRequest& r);

// The measurements table of a map.
std::string measurementsTable(const MapPtr& m);
// The graph of a map in DOT.
std::string mapGraphDOT(const MapPtr& m);
// The web page that renders a DOT text.
std::string graphHTMLPage(std::string_view dotText);
// text as the body of a JavaScript template literal: nothing in it can end
// the literal, start an expression or close the script element.
std::string escapeTemplateLiteral(std::string_view text);

// Graph helpers. REQUIRES: the map lock.
std::string graphNodeLabel(const Pin& pin);
std::string graphNodeTooltip(const Pin& pin);
std::string graphNodeColor(const Pin& pin);
std::string graphEdgeTooltip(const Pin& from, const Pin& to, const Lane& lane);
std::string graphEdgeColor(const Pin& from, const Pin& to, const Lane& lane);

}  // namespace privnet::navigator
