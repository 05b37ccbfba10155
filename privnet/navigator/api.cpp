#include "privnet/navigator/api.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "foundation/json/writer.hpp"
#include "foundation/log/log.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/utils/duration.hpp"
#include "privnet/navigator/dot.hpp"
#include "privnet/navigator/module.hpp"
#include "privnet/navigator/region.hpp"
#include "privnet/navigator/tabwriter.hpp"

namespace privnet::navigator {

namespace api = foundation::api;
namespace errors = foundation::errors;
namespace structs = foundation::structs;
namespace log = foundation::log;

namespace {

struct apiState {
  std::mutex apiMapsLock;
  std::map<std::string, MapPtr, std::less<>> apiMaps;  // guarded
  std::mutex cranesMu;
  AssignedCranesFunc cranes;  // guarded by cranesMu
  OptimizationRunner optimizer;  // guarded by cranesMu
};

apiState& A() {
  static auto* s = new apiState();
  return *s;
}

std::map<std::string, CraneUsage> assignedCranes() {
  AssignedCranesFunc fn;
  {
    std::lock_guard l(A().cranesMu);
    fn = A().cranes;
  }
  if (!fn) return {};
  return fn();
}

const Error& errMapNotFound() {
  static const Error e = errors::New("map not found");
  return e;
}

Result<OptimizationView> optimize(Map& m) {
  OptimizationRunner fn;
  {
    std::lock_guard l(A().cranesMu);
    fn = A().optimizer;
  }
  if (!fn) return errors::Unexpected(errors::New("map optimization is not available"));
  return fn(m);
}

Result<MapPtr> mapOfRequest(const api::Request& ar) {
  auto it = ar.URLVars.find("map");
  if (it == ar.URLVars.end()) return errors::Unexpected(errMapNotFound());
  auto [m, ok] = getMapForAPI(it->second);
  if (!ok) return errors::Unexpected(errMapNotFound());
  return m;
}

// A figure divided by a denominator that may be zero (a crane that has
// moved nothing yet): "0.00" instead of a NaN or infinity.
std::string ratio(double num, double den, double factor) {
  if (den <= 0 || !std::isfinite(num / den)) return "0.00";
  return fmt::format("{:.2f}", num / den * factor);
}

std::string usagePeriod(uint64_t in, uint64_t out, hub::Clock::time_point since,
                        hub::Clock::time_point now) {
  double total = static_cast<double>(in) + static_cast<double>(out);
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - since);
  double secs = std::chrono::duration<double>(now - since).count();
  return fmt::format("{:.2f}GB {}Mbit/s {}%out since {}", total / 1e9, ratio(total / 1e6, secs, 8),
                     ratio(static_cast<double>(out), total, 100),
                     foundation::utils::FormatDuration(age));
}

std::string formatMarkTime(hub::Clock::time_point t) {
  auto minute = std::chrono::floor<std::chrono::minutes>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(minute));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

std::string pinCountry(const Pin& p) {
  if (p.LocationV4 && !p.LocationV4->Country.ISOCode.empty()) return p.LocationV4->Country.ISOCode;
  if (p.LocationV6 && !p.LocationV6->Country.ISOCode.empty()) return p.LocationV6->Country.ISOCode;
  auto entityCountry = [](const std::shared_ptr<firewall::intel::Entity>& e) -> std::string {
    if (!e) return "";
    e->Lock();
    std::string c = e->Country;
    e->Unlock();
    return c;
  };
  if (auto c = entityCountry(p.EntityV4); !c.empty()) return c;
  return entityCountry(p.EntityV6);
}

std::string pinRegion(const Pin& p) {
  auto r = p.region.lock();
  if (!r) return "-";
  return r->Name.empty() ? r->ID : r->Name;
}

std::string announcedName(const Pin& p) {
  if (!p.Hub) return "";
  auto info = p.Hub->GetInfo();
  return info ? info->Name : "";
}

// The measurement columns: latency, capacity, cost, geo proximity.
std::string measurementCells(const Pin& p) {
  auto ms = p.measurements;
  std::chrono::nanoseconds latency{0};
  int64_t capacity = 0;
  if (ms) {
    latency = ms->GetLatency().first;
    capacity = ms->GetCapacity().first;
  }
  return fmt::format("{}\t{:.2f}Mbit/s\t{:.2f}c\t{:.2f}%", foundation::utils::FormatDuration(latency),
                     static_cast<double>(capacity) / 1e6,
                     hub::Measurements::GetCalculatedCost(ms.get()),
                     hub::Measurements::GetGeoProximity(ms.get()));
}

std::string pinAddress(const hub::IP& ip, const std::shared_ptr<firewall::intel::geoip::Location>& loc) {
  if (ip.Empty()) return "";
  if (!loc) return ip.String();
  return fmt::format("{} ({} AS{} {})", ip.String(), loc->Country.ISOCode,
                     loc->AutonomousSystemNumber, loc->AutonomousSystemOrganization);
}

// The route's second-to-last hop is `via`: the lane `via`-`p` is the last of
// p's active route.
bool lastLaneOfActiveRoute(const Pin& p, const Pin& via) {
  if (!p.HasActiveTerminal()) return false;
  p.Lock();
  auto conn = p.Connection;
  p.Unlock();
  if (!conn || !conn->Route) return false;
  auto hops = conn->Route->HubIDs();
  return hops.size() >= 2 && hops[hops.size() - 2] == via.ID();
}

std::string fixed6(double v) { return fmt::format("{:f}", v); }

const char* const kGraphFormatParam =
    "Specify the format you want to get the map in. Available values: `dot`, `html`. Please note "
    "that the html format is only available in development mode.";

}  // namespace

void addMapToAPI(const MapPtr& m) {
  if (!m) return;
  std::lock_guard l(A().apiMapsLock);
  A().apiMaps[m->Name] = m;
}

std::pair<MapPtr, bool> getMapForAPI(std::string_view name) {
  std::lock_guard l(A().apiMapsLock);
  auto it = A().apiMaps.find(name);
  if (it == A().apiMaps.end()) return {nullptr, false};
  return {it->second, true};
}

void removeMapFromAPI(std::string_view name) {
  std::lock_guard l(A().apiMapsLock);
  auto it = A().apiMaps.find(name);
  if (it != A().apiMaps.end()) A().apiMaps.erase(it);
}

void removeMapFromAPIIf(std::string_view name, const Map* m) {
  MapPtr drop;  // released after the lock
  std::lock_guard l(A().apiMapsLock);
  auto it = A().apiMaps.find(name);
  if (it != A().apiMaps.end() && it->second.get() == m) {
    drop = std::move(it->second);
    A().apiMaps.erase(it);
  }
}

void SetAssignedCranesSource(AssignedCranesFunc fn) {
  std::lock_guard l(A().cranesMu);
  A().cranes = std::move(fn);
}

void addUsageStatsToTable(const CraneUsage& c, std::string& row) {
  auto now = hub::Now();
  std::string status = c.mine ? "mine" : "";
  if (c.markedStopping || c.stoppingRequested || c.stoppingRequestedByPeer) {
    if (!status.empty()) status += " - ";
    status += "stopping ";
    if (c.stoppingRequested) status += "<r";
    if (c.markedStopping) status += "!";
    if (c.stoppingRequestedByPeer) status += "r>";
    if (c.markedStopping && c.markedStoppingAt != hub::Clock::time_point{}) {
      status += " since " + formatMarkTime(c.markedStoppingAt);
    }
  }
  row += "\t" + usagePeriod(c.lifetimeBytesIn, c.lifetimeBytesOut, c.lifetimeStarted, now);
  row += "\t" + usagePeriod(c.periodBytesIn, c.periodBytesOut, c.periodStarted, now);
  row += "\t" + c.protocol + "\t" + status;
}

std::string measurementsTable(const MapPtr& m) {
  auto matcher = m->DefaultOptions().Matcher(HubType::TransitHub, m->GetIntel());
  auto pins = m->pinList(true);
  auto cranes = assignedCranes();
  std::shared_lock l(m->Mutex());
  sortByLowestMeasuredCost(pins);
  TabWriter tw;
  tw.Write(
      "Hub Name\tCountry\tRegion\tLatency\tCapacity\tCost\tGeo Prox.\tHub ID\tLifetime Usage\tPeriod "
      "Usage\tProt\tStatus\n");
  for (const auto& p : pins) {
    // A pin removed since the list was taken is gone from the table too.
    if (m->all.find(p->ID()) == m->all.end()) continue;
    if (!matcher(*p)) continue;
    std::string row = fmt::format("{}\t{}\t{}\t{}\t{}", announcedName(*p), pinCountry(*p),
                                  pinRegion(*p), measurementCells(*p), p->ID());
    if (auto it = cranes.find(p->ID()); it != cranes.end()) addUsageStatsToTable(it->second, row);
    tw.Write(row + "\n");
  }
  return tw.String();
}

std::string graphNodeLabel(const Pin& pin) {
  std::string name = pin.Hub ? pin.Hub->Name() : pin.ID();
  for (auto& c : name) {
    if (c == ' ') c = '\n';
  }
  std::string comment;
  if (pin.State == StateNone) {
    comment = "dead";
  } else if (HasAnyOf(pin.State, StateIsHomeHub)) {
    comment = "Home";
  } else if (HasAnyOf(pin.State, StateSummaryDisregard)) {
    comment = "disregarded";
  } else if (!Has(pin.State, StateSummaryRegard)) {
    comment = "not regarded";
  } else if (HasAnyOf(pin.State, StateTrusted)) {
    comment = "trusted";
  }
  std::string text = name;
  if (!comment.empty()) text += "\n(" + comment + ")";
  auto st = pin.Hub ? pin.Hub->GetStatus() : nullptr;
  if (st && st->Load >= 80) text += fmt::format("\nHIGH LOAD: {}", st->Load);
  return dot::Quote(text);
}

std::string graphNodeTooltip(const Pin& pin) {
  auto info = pin.Hub ? pin.Hub->GetInfo() : nullptr;
  auto st = pin.Hub ? pin.Hub->GetStatus() : nullptr;
  std::string text = fmt::format(
      "ID: {}\nStates: {}\nVersion: {}\nIPv4: {}\nIPv6: {}\nLoad: {}\nCost: {:.2f}", pin.ID(),
      String(pin.State), st ? st->Version : "", info ? pinAddress(info->IPv4, pin.LocationV4) : "",
      info ? pinAddress(info->IPv6, pin.LocationV6) : "", st ? st->Load : 0, pin.Cost);
  return dot::Quote(text);
}

std::string graphNodeColor(const Pin& pin) {
  auto st = pin.Hub ? pin.Hub->GetStatus() : nullptr;
  int64_t load = st ? st->Load : 0;
  if (pin.State == StateNone) return "transparent";
  if (load >= 95) return "red2";
  if (load >= 80) return "orange2";
  if (HasAnyOf(pin.State, StateIsHomeHub)) return "steelblue2";
  if (HasAnyOf(pin.State, StateSummaryDisregard)) return "tomato2";
  if (!Has(pin.State, StateSummaryRegard)) return "tan2";
  if (HasAnyOf(pin.State, StateTrusted)) return "seagreen2";
  return "seashell2";
}

std::string graphEdgeTooltip(const Pin& from, const Pin& to, const Lane& lane) {
  return dot::Quote(fmt::format("{} <> {}\nLatency: {}\nCapacity: {:.2f} Mbit/s\nCost: {:.2f}",
                                announcedName(from), announcedName(to),
                                foundation::utils::FormatDuration(lane.Latency),
                                static_cast<double>(lane.Capacity) / 1e6, lane.Cost));
}

std::string graphEdgeColor(const Pin& from, const Pin& to, const Lane& lane) {
  if (lane.Capacity == 0 || lane.Latency.count() == 0) return "orange2";
  if (lane.Capacity < 10000000 || lane.Latency > std::chrono::milliseconds(100)) return "red2";
  if (lastLaneOfActiveRoute(to, from)) return "steelblue2";
  if (lastLaneOfActiveRoute(from, to)) return "steelblue2";
  return "black";
}

std::string mapGraphDOT(const MapPtr& m) {
  dot::Graph g;
  g.SetAttr("overlap", "scale");
  g.SetAttr("center", "true");
  g.SetAttr("ratio", "fill");
  std::shared_lock l(m->Mutex());
  for (const auto& [id, pin] : m->all) {  // hub ID order
    g.AddNode(id, {
                      {"shape", "circle"},
                      {"style", "filled"},
                      {"fontsize", "20"},
                      {"penwidth", "4"},
                      {"margin", "0"},
                      {"label", graphNodeLabel(*pin)},
                      {"tooltip", graphNodeTooltip(*pin)},
                      {"color", pin->HasActiveTerminal() ? "steelblue2" : "transparent"},
                      {"fillcolor", graphNodeColor(*pin)},
                  });
    if (pin->State == StateNone) continue;
    for (const auto& [peerID, lane] : pin->ConnectedTo) {
      if (!lane.Pin || !g.HasNode(peerID)) continue;
      g.AddEdge(lane.Pin->ID(), id,
                {
                    {"tooltip", graphEdgeTooltip(*pin, *lane.Pin, lane)},
                    {"color", graphEdgeColor(*pin, *lane.Pin, lane)},
                    {"len", fixed6(std::chrono::duration<double>(lane.Latency).count() * 200)},
                    {"penwidth", fixed6(std::sqrt(static_cast<double>(lane.Capacity) / 1e6) * 2)},
                });
    }
  }
  return g.String();
}

std::string escapeTemplateLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '`': out += "\\`"; break;
      case '$': out += "\\$"; break;
      // No "</script>" or "<!--" can appear in the page's script element.
      case '<': out += "\\u003c"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string graphHTMLPage(std::string_view dotText) {
  return "<!DOCTYPE html>\n"
         "<html>\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<style>\n"
         "body { margin: 0; padding: 0; }\n"
         "#graph > svg { height: 99.5vh; width: 99.5vw; }\n"
         "</style>\n"
         "</head>\n"
         "<body>\n"
         "<div id=\"graph\"></div>\n"
         "<script src=\"/assets/vendor/js/hpcc-js-wasm-1.13.0/index.min.js\"></script>\n"
         "<script src=\"/assets/vendor/js/d3-7.3.0/d3.min.js\"></script>\n"
         "<script src=\"/assets/vendor/js/d3-graphviz-4.1.0/d3-graphviz.min.js\"></script>\n"
         "<script>\n"
         "d3.select(\"#graph\").graphviz({useWorker: false}).engine(\"neato\").renderDot(`" +
         escapeTemplateLiteral(dotText) +
         "`);\n"
         "</script>\n"
         "</body>\n"
         "</html>\n";
}

Result<api::StructValue> handleMapPinsRequest(api::Request& ar) {
  auto m = mapOfRequest(ar);
  if (!m) return errors::Unexpected(m.error());
  std::string out = "[";
  bool first = true;
  for (const auto& pin : (*m)->sortedPins(true)) {
    auto e = pin->Export();
    e->Lock();
    auto j = structs::MarshalJSON(*e);
    e->Unlock();
    if (!j) return errors::Unexpected(j.error());
    if (!first) out += ",";
    first = false;
    out += *j;
  }
  out += "]";
  return api::StructValue::JSON(std::move(out));
}

void SetOptimizationRunner(OptimizationRunner fn) {
  std::lock_guard l(A().cranesMu);
  A().optimizer = std::move(fn);
}

Result<std::string> optimizationJSON(const OptimizationView& r) {
  foundation::json::Writer w;
  w.BeginObject();
  w.Key("Purpose").String(r.Purpose);
  w.Key("Approach");
  if (r.Approach.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : r.Approach) w.String(a);
    w.EndArray();
  }
  w.Key("SuggestedConnections");
  if (r.SuggestedConnections.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : r.SuggestedConnections) {
      w.BeginObject();
      w.Key("Hub");
      if (!s.Hub) {
        w.Null();
      } else {
        s.Hub->Lock();
        auto j = structs::MarshalJSON(*s.Hub);
        s.Hub->Unlock();
        if (!j) return errors::Unexpected(j.error());
        w.Raw(*j);
      }
      w.Key("Reason").String(s.Reason);
      w.Key("Duplicate").Bool(s.Duplicate);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("MaxConnect").Int64(r.MaxConnect);
  w.Key("StopOthers").Bool(r.StopOthers);
  w.EndObject();
  return w.Finish();
}

std::string optimizationTable(const MapPtr& m, const OptimizationView& r) {
  auto cranes = assignedCranes();
  std::shared_lock l(m->Mutex());
  TabWriter tw;
  tw.Write("Optimization:\n");
  tw.Write(fmt::format("Purpose: {}\n", r.Purpose));
  if (r.Approach.size() == 1) {
    tw.Write(fmt::format("Approach: {}\n", r.Approach[0]));
  } else if (r.Approach.size() > 1) {
    tw.Write("Approach:\n");
    for (const auto& a : r.Approach) tw.Write(fmt::format("  - {}\n", a));
  }
  tw.Write(fmt::format("MaxConnect: {}\n", r.MaxConnect));
  tw.Write(fmt::format("StopOthers: {}\n", r.StopOthers ? "true" : "false"));
  tw.Write("\nSuggested Connections:\n");
  tw.Write(
      "Hub Name\tReason\tDuplicate\tCountry\tRegion\tLatency\tCapacity\tCost\tGeo Prox.\tHub "
      "ID\tLifetime Usage\tPeriod Usage\tProt\tStatus\n");
  for (const auto& s : r.SuggestedConnections) {
    if (!s.pin) continue;
    std::string row = fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}", announcedName(*s.pin), s.Reason,
                                  s.Duplicate ? "yes" : "", pinCountry(*s.pin), pinRegion(*s.pin),
                                  measurementCells(*s.pin), s.pin->ID());
    if (auto it = cranes.find(s.pin->ID()); it != cranes.end()) addUsageStatsToTable(it->second, row);
    tw.Write(row + "\n");
  }
  return tw.String();
}

Result<api::StructValue> handleMapOptimizationRequest(api::Request& ar) {
  auto m = mapOfRequest(ar);
  if (!m) return errors::Unexpected(m.error());
  auto r = optimize(**m);
  if (!r) return errors::Unexpected(r.error());
  auto j = optimizationJSON(*r);
  if (!j) return errors::Unexpected(j.error());
  return api::StructValue::JSON(std::move(*j));
}

Result<std::string> handleMapOptimizationTableRequest(api::Request& ar) {
  auto m = mapOfRequest(ar);
  if (!m) return errors::Unexpected(m.error());
  auto r = optimize(**m);
  if (!r) return errors::Unexpected(r.error());
  return optimizationTable(*m, *r);
}

Result<api::StructValue> handleMapMeasurementsRequest(api::Request& ar) {
  auto m = mapOfRequest(ar);
  if (!m) return errors::Unexpected(m.error());
  auto pins = (*m)->pinList(true);
  std::vector<std::shared_ptr<hub::Measurements>> copies;
  {
    std::shared_lock l((*m)->Mutex());
    sortByLowestMeasuredCost(pins);
    for (const auto& p : pins) copies.push_back(p->measurements ? p->measurements->Copy() : nullptr);
  }
  std::string out = "[";
  bool first = true;
  for (const auto& c : copies) {
    if (!first) out += ",";
    first = false;
    if (!c) {
      out += "null";
      continue;
    }
    auto j = structs::MarshalJSON(c->Values());
    if (!j) return errors::Unexpected(j.error());
    out += *j;
  }
  out += "]";
  return api::StructValue::JSON(std::move(out));
}

Result<std::string> handleMapMeasurementsTableRequest(api::Request& ar) {
  auto m = mapOfRequest(ar);
  if (!m) return errors::Unexpected(m.error());
  return measurementsTable(*m);
}

void handleMapGraphRequest(api::ResponseWriter& w, api::HTTPRequest& r) {
  api::Request* ar = api::GetAPIRequest(r);
  if (ar == nullptr) {
    api::PlainError(w, "API request invalid.", 500);
    return;
  }
  auto mit = ar->URLVars.find("map");
  auto [m, ok] = getMapForAPI(mit == ar->URLVars.end() ? "" : mit->second);
  if (!ok) {
    api::PlainError(w, "Map not found.", 404);
    return;
  }
  auto fit = ar->URLVars.find("format");
  std::string format = fit == ar->URLVars.end() ? "" : fit->second;
  std::string mime;
  if (format == ".dot") {
    mime = "text/x-dot";
  } else if (format == ".html") {
    if (!devMode()) {
      api::PlainError(w, "Graph html formatting (js rendering) is only available in dev mode.",
                      412);
      return;
    }
    mime = "text/html";
  } else {
    api::PlainError(w, "Unsupported format.", 400);
    return;
  }
  std::string body = mapGraphDOT(m);
  if (format == ".html") body = graphHTMLPage(body);
  w.Header().Set("Content-Type", mime + "; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (Error err = w.Write(body)) {
    log::Tracer(r.Ctx).Warningf("api: failed to write response: {}", err);
  }
}

namespace {

Error registerAPIEndpointsOnce() {
  const std::string base = "wyr/map/{map:[A-Za-z0-9]{1,255}}/";
  auto endpoint = [&](std::string path, std::string name, std::string description) {
    api::Endpoint e;
    e.Path = base + path;
    e.Read = api::PermitUser;
    e.BelongsTo = navigatorModule();
    e.Name = std::move(name);
    e.Description = std::move(description);
    return e;
  };
  std::vector<api::Endpoint> list;
  {
    auto e = endpoint("pins", "Get WYR map pins", "Returns a list of pins on the map.");
    e.StructFunc = handleMapPinsRequest;
    list.push_back(std::move(e));
  }
  {
    auto e = endpoint("optimization", "Get WYR map optimization",
                      "Returns the calculated optimization for the map.");
    e.StructFunc = handleMapOptimizationRequest;
    list.push_back(std::move(e));
  }
  {
    auto e = endpoint("optimization/table", "Get WYR map optimization as a table",
                      "Returns the calculated optimization for the map as a table.");
    e.DataFunc = handleMapOptimizationTableRequest;
    list.push_back(std::move(e));
  }
  {
    auto e = endpoint("measurements", "Get WYR map measurements",
                      "Returns the measurements of the map.");
    e.StructFunc = handleMapMeasurementsRequest;
    list.push_back(std::move(e));
  }
  {
    auto e = endpoint("measurements/table", "Get WYR map measurements as a table",
                      "Returns the measurements of the map as a table.");
    e.MimeType = "text/plain";
    e.DataFunc = handleMapMeasurementsTableRequest;
    list.push_back(std::move(e));
  }
  {
    auto e = endpoint(R"(graph{format:\.[a-z]{2,4}})", "Get WYR map graph",
                      "Returns a graph of the given WYR map.");
    e.HandlerFunc = handleMapGraphRequest;
    e.Parameters = {
        api::Parameter{.Method = "GET",
                       .Field = "map (in path)",
                       .Value = "name of map",
                       .Description = "Specify the map you want to get the map for. The main map "
                                      "is called `main`."},
        api::Parameter{.Method = "GET",
                       .Field = "format (in path)",
                       .Value = "file type",
                       .Description = kGraphFormatParam},
    };
    list.push_back(std::move(e));
  }
  for (auto& e : list) {
    if (Error err = api::RegisterEndpoint(std::move(e))) return err;
  }
  return {};
}

}  // namespace

// Endpoints stay registered for the process: a module prepared again (a
// restarted framework) gets the first registration's result.
Error registerAPIEndpoints() {
  static const Error result = registerAPIEndpointsOnce();
  return result;
}

}  // namespace privnet::navigator
