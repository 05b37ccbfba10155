// The map of one privacy network: a pin per known hub, the lanes between
// them, the home hub and the state flags that searches select pins by. The
// map follows the hub store (update.cpp), measures links (measure.cpp) and
// takes its intelligence and regions from a trusted source (intel.cpp,
// region.cpp). Pins are exported as records of the read-only database
// "map".
//
// Locking: the map lock (a read-write lock) guards the pin table, the home
// hub, the intelligence, the regions and every pin's State, HopDistance,
// Cost, ConnectedTo, entities and locations. A waiting writer goes ahead of
// readers that come after it, so the lock is not recursive: no path takes
// the read lock while it holds it. A pin's own lock guards its Connection;
// it comes after the map lock. Hub record locks come after the map lock; the
// hub store's update hook never takes the map lock on the writer's thread
// but hands the change to the map's one updater worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>  // std::shared_lock over the map lock
#include <string>
#include <string_view>
#include <vector>

#include "firewall/intel/entity.hpp"
#include "firewall/intel/geoip/location.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/writer_preferring_mutex.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"
#include "privnet/hub/hub.hpp"
#include "privnet/hub/intel.hpp"
#include "privnet/navigator/options.hpp"
#include "privnet/navigator/state.hpp"
#include "privnet/terminal/errors.hpp"

namespace foundation::modules {
class Module;
}

namespace privnet::navigator {

using foundation::Error;
using foundation::Result;
using foundation::concurrency::Context;
using Clock = std::chrono::system_clock;

class Map;
class Pin;
class Region;
struct AnalysisState;
struct MapStats;

// Errors of the map.
const Error& ErrHomeHubUnset();  // "map has no Home Hub set"
const Error& ErrEmptyMap();      // "map is empty"
const Error& ErrHubNotFound();   // "hub not found"

// A terminal the map holds: the crane terminal to the home hub or the
// expansion terminal of a tunnel.
class ActiveTerminal {
 public:
  virtual ~ActiveTerminal() = default;
  // Abandoning has begun: the terminal no longer counts as active.
  virtual bool Abandoning() const = 0;
  // Installs fn as the function called on state changes unless one is
  // installed already.
  virtual void SetChangeNotifyFuncOnce(std::function<void()> fn) = 0;
};

// The route of a connection through the map, as far as the map needs it.
class RouteInfo {
 public:
  virtual ~RouteInfo() = default;
  // Hub IDs of the hops in path order.
  virtual std::vector<std::string> HubIDs() const = 0;
};

// The connection that runs through a pin.
struct PinConnection {
  std::shared_ptr<ActiveTerminal> Terminal;
  std::shared_ptr<const RouteInfo> Route;
};

// Where locations and proximity come from.
class LocationSource {
 public:
  virtual ~LocationSource() = default;
  // The location of the entity's address; null when there is none.
  virtual std::shared_ptr<firewall::intel::geoip::Location> Locate(const Context& ctx,
                                                                   firewall::intel::Entity& e);
  // The location of this device on the internet; null when unknown.
  virtual std::shared_ptr<firewall::intel::geoip::Location> InternetLocation();
  // 0 to 100: how close `to` is to `from` on the network.
  virtual float Proximity(const firewall::intel::geoip::Location& from,
                          const firewall::intel::geoip::Location& to);
};

// An edge of the map, one in each direction: a lane is on the map only
// while both ends announce it, and is made and dropped on both pins at once.
// ConnectedTo holds it under the peer's hub ID.
struct Lane {
  // The peer; valid while the map lock is held: lanes come in pairs, so a
  // removed pin takes every lane to it along.
  navigator::Pin* Pin = nullptr;
  int64_t Capacity = 0;                 // bit/s
  std::chrono::nanoseconds Latency{0};  // 0: unmeasured
  float Cost = 0;
  bool active = false;
};

// Record of the database "map": one pin.
struct LaneExport {
  std::string HubID;
  int64_t Capacity = 0;
  int64_t Latency = 0;  // nanoseconds
  static foundation::structs::StructType<LaneExport> Describe();
};

class PinExport final : public foundation::database::record::Typed<PinExport> {
 public:
  std::string ID;
  std::string Name;
  std::string Map;
  hub::Time FirstSeen;
  std::shared_ptr<firewall::intel::Entity> EntityV4;
  std::shared_ptr<firewall::intel::Entity> EntityV6;
  std::vector<std::string> States;
  std::string VerifiedOwner;
  int64_t HopDistance = 0;
  // Always present: a pin without lanes exports {}.
  std::optional<std::map<std::string, LaneExport>> ConnectedTo;
  std::optional<std::vector<std::string>> Route;
  bool SessionActive = false;

  static foundation::structs::StructType<PinExport> Describe();
};

class Pin {
 public:
  // Guarded by the map lock.
  std::shared_ptr<hub::Hub> Hub;
  std::shared_ptr<firewall::intel::Entity> EntityV4, EntityV6;
  std::shared_ptr<firewall::intel::geoip::Location> LocationV4, LocationV6;
  PinState State = StateNone;
  std::string VerifiedOwner;
  int HopDistance = 0;
  float Cost = 0;
  std::map<std::string, Lane> ConnectedTo;
  Clock::time_point FailingUntil{};
  std::shared_ptr<hub::Measurements> measurements;
  // The region the pin belongs to; the map owns the regions.
  std::weak_ptr<Region> region;
  // The hub's first-seen time, kept for the superseded rule.
  hub::Time firstSeen;
  // The addresses of the entities the map indexes the pin under (empty:
  // none), kept for the superseded rule.
  hub::IP indexedIPv4, indexedIPv6;
  // The running optimization's view of the pin; guarded by the map's
  // analysisLock, null outside a run.
  std::shared_ptr<AnalysisState> analysis;
  // Hub ID; never changes.
  const std::string& ID() const { return id_; }

  // The pin lock: guards Connection. After the map lock.
  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }

  // Guarded by the pin lock.
  std::shared_ptr<PinConnection> Connection;

  // "<Pin " + the hub's display name + ">". REQUIRES: the map lock.
  std::string String() const;

  // Takes the pin lock.
  void SetActiveTerminal(std::shared_ptr<PinConnection> conn);
  std::shared_ptr<ActiveTerminal> GetActiveTerminal() const;
  bool HasActiveTerminal() const;
  // Marks the pin changed and pushes it.
  void NotifyTerminalChange();

  // Takes the map's read lock, then the pin lock.
  std::shared_ptr<PinExport> Export() const;
  // REQUIRES: the map lock (read or write); takes the pin lock.
  std::shared_ptr<PinExport> exportLocked() const;

  // Sets the change flag; the first change since the last push also tells
  // the map, so that a push visits only changed pins.
  void markChanged();
  // Clears the change flag; true when it was set.
  bool takeChanged() {
    bool expected = true;
    return pushChanges_.compare_exchange_strong(expected, false, std::memory_order_acq_rel);
  }
  // Pushes this pin alone when it changed.
  void pushChange();
  // REQUIRES: the map's write lock.
  void markReachable(int hopDistance);
  // REQUIRES: the map's write lock and the hub's lock.
  void updateLocationData(const Context& ctx, const hub::Announcement* info);

  // The lanes of the status the pin was last updated with, by peer ID: the
  // map looks up a peer's lane back here. REQUIRES: the map lock (write lock
  // to set).
  void setAnnouncedLanes(std::shared_ptr<const hub::Status> status);
  // The first lane the pin announces to the peer; null when none.
  const hub::Lane* announcedLaneTo(std::string_view peerID) const;

  Pin(std::string id, std::weak_ptr<navigator::Map> m) : id_(std::move(id)), map_(std::move(m)) {}
  std::shared_ptr<navigator::Map> GetMap() const { return map_.lock(); }

 private:
  bool hasActiveTerminalLocked() const;
  // The status of the last update (kept for its lanes) and its lanes sorted
  // by peer ID, in announced order among equal IDs.
  std::shared_ptr<const hub::Status> announced_;
  std::vector<const hub::Lane*> announcedByID_;
  const std::string id_;
  const std::weak_ptr<navigator::Map> map_;
  mutable std::mutex mu_;
  std::atomic<bool> pushChanges_{false};
  std::atomic<bool> pushPending_{false};
};

using PinPtr = std::shared_ptr<Pin>;

// Measures a hub with a time-to-live; the docks provide it.
using MeasureHubFunc = std::function<terminal::Error(const Context& ctx,
                                                     const std::shared_ptr<hub::Hub>& h,
                                                     std::chrono::nanoseconds ttl)>;
// The MeasureHub of maps that were given none (the docks' MeasureHub, set
// once by the process).
void SetDefaultMeasureHubFunc(MeasureHubFunc fn);

class Map : public std::enable_shared_from_this<Map> {
 public:
  // A new map; measuringEnabled binds the hubs' measurements to the pins.
  static std::shared_ptr<Map> New(std::string name, bool measuringEnabled);
  ~Map();

  const std::string Name;

  // The map lock.
  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }
  foundation::concurrency::WriterPreferringMutex& Mutex() const { return mu_; }

  // Pins.
  std::pair<PinPtr, bool> GetPin(std::string_view hubID) const;
  // The hub record of a pin, or null; the hub store's look-up of hubs on
  // the map.
  std::shared_ptr<hub::Hub> PinHub(std::string_view hubID) const;
  std::pair<PinPtr, std::shared_ptr<ActiveTerminal>> GetHome() const;
  bool SetHome(std::string_view hubID, std::shared_ptr<ActiveTerminal> terminal);
  // Every pin; under the read lock when lockMap.
  std::vector<PinPtr> pinList(bool lockMap) const;
  // pinList by hub ID.
  std::vector<PinPtr> sortedPins(bool lockMap) const;
  // Has a home hub and fewer than 2 pins, or no home hub and no pins.
  // REQUIRES: the map lock.
  bool isEmpty() const;
  void PushPinChanges();
  // Removes the map from the registry of maps.
  void Close();

  // Pins by state flag and lane count (stats.hpp); takes the write lock.
  MapStats Stats();

  // Hub selection (options.hpp): takes the map lock as the other readers.
  Options DefaultOptions() const;

  // Intelligence.
  Error UpdateIntel(std::shared_ptr<const hub::Intel> intel);
  std::shared_ptr<const hub::Intel> GetIntel() const;
  // REQUIRES: the map's write lock.
  void updateIntelStatuses(Pin& pin) const;
  void updateInfoOverrides(Pin& pin) const;
  // Regions. REQUIRES: the map's write lock.
  void updateRegions(const std::vector<std::shared_ptr<hub::RegionConfig>>& configs);
  void updatePinRegion(const PinPtr& pin);
  std::vector<std::shared_ptr<Region>> Regions() const;

  // Updates from the hub store.
  void InitializeFromDatabase();
  Error RegisterHubUpdateHook();
  void CancelHubUpdateHook();
  void UpdateHub(const std::shared_ptr<hub::Hub>& h);
  void RemoveHub(std::string_view hubID);
  Error AddBootstrapHubs(const std::vector<std::string>& transports);
  Error updateStates(const Context& ctx);
  // REQUIRES: the map's write lock (and the hub's lock, unless lockHub).
  void updateHub(const std::shared_ptr<hub::Hub>& h, bool lockMap, bool lockHub);
  // Hop distances from the home hub over every lane, marking only the pins
  // whose reachability or distance changed. REQUIRES: the map's write lock.
  Error recalculateReachableHubs();
  Error addBootstrapHubs(const std::vector<std::string>& transports);
  // Hands a change from the hub store to the updater worker.
  void enqueueUpdate(foundation::database::RecordPtr r, bool deleted, std::string key);
  // Waits until the updater worker has handled every queued change.
  void WaitForUpdates();

  // Measuring.
  Error measureHubs(const Context& ctx);
  void SaveMeasuredHubs();
  void SetMeasureHubFunc(MeasureHubFunc fn);

  // Where locations come from; the intelligence by default.
  void SetLocationSource(std::shared_ptr<LocationSource> src);
  std::shared_ptr<LocationSource> locationSource() const;

  // Starts a worker of the module "navigator" (or a thread when no module is
  // set); counted so that WaitForWorkers can wait for the map's workers.
  Error startWorker(std::string name, std::function<void(const Context&)> fn);
  void WaitForWorkers();

  // Guarded by the map lock.
  std::map<std::string, PinPtr, std::less<>> all;
  std::shared_ptr<const hub::Intel> intel;
  std::vector<std::shared_ptr<Region>> regions;
  PinPtr home;
  std::shared_ptr<ActiveTerminal> homeTerminal;
  const bool measuringEnabled;

  // Serialises optimizations and guards the two fields below.
  std::mutex analysisLock;
  std::vector<PinPtr> regardedPins;
  Clock::time_point lastDesegrationAttempt{};

 private:
  Map(std::string name, bool measuringEnabled);
  void pushPinChangesWorker();
  void updaterWorker();
  void updateLanes(Pin& pin, const hub::Hub& h, const hub::Status& status);
  // True when a lane went.
  bool updateHubLane(Pin& pin, const hub::Lane& lane, Pin& peer);
  // Drops the lane between a and b on both pins and mends the distances it
  // carried; true when there was one.
  bool dropLane(Pin& a, Pin& b);
  // After lanes went: the seeds may have lost every neighbour one hop
  // closer to home. Moves the pins that depended on them to their new
  // distances (or out of reach) and leaves every other pin as it is.
  // REQUIRES: distances were exact before the lanes went.
  void repairReachability(const std::vector<Pin*>& seeds);
  void updateStateSuperseded(Pin& pin, const hub::Announcement& info, const hub::Hub& h);
  // Keeps the pin in the address indexes under its entities' addresses.
  void indexAddresses(Pin& pin);
  void unindexAddresses(Pin& pin);
  static void unindex(std::map<hub::IP, std::map<std::string, Pin*, std::less<>>>& index,
                      const hub::IP& ip, const Pin& pin);
  Error addBootstrapHub(const std::string& transport);
  MeasureHubFunc measureHubFunc() const;

  mutable foundation::concurrency::WriterPreferringMutex mu_;

  friend class Pin;
  // Notes a pin whose change flag went up, for the next push.
  void noteChanged(const std::string& hubID);
  // Hub IDs of the pins changed since the last push: at most one entry per
  // hub, so it stays as small as the map.
  std::mutex changedMu_;
  std::set<std::string> changed_;
  // Pins by the address of their IPv4 and IPv6 entity, each by hub ID, so
  // that a hub update finds the pins sharing its address without walking
  // the map. Guarded by the map lock.
  std::map<hub::IP, std::map<std::string, Pin*, std::less<>>> pinsByIPv4_, pinsByIPv6_;

  std::mutex hookMu_;
  std::shared_ptr<foundation::database::RegisteredHook> hubUpdateHook_;

  // The updater's queue: the latest change per record key, in arrival order.
  struct pendingChange {
    foundation::database::RecordPtr record;
    bool deleted = false;
  };
  std::mutex updMu_;
  std::condition_variable updCv_;
  std::deque<std::string> updOrder_;
  std::map<std::string, pendingChange> updPending_;
  bool updRunning_ = false;
  bool updBusy_ = false;

  std::atomic<bool> pushPending_{false};

  mutable std::mutex cfgMu_;
  MeasureHubFunc measureHub_;
  std::shared_ptr<LocationSource> locations_;

  std::mutex workersMu_;
  std::condition_variable workersCv_;
  int workers_ = 0;
};

using MapPtr = std::shared_ptr<Map>;

// The own cost of a hub by its load.
float loadCost(int64_t load);

// Lane cost from latency and capacity, in 32-bit floats.
float CalculateLaneCost(std::chrono::nanoseconds latency, int64_t capacity);

// Time-to-live of a link's measurements by its cost: for direct neighbours
// of the home hub (hop distance 2) and for the others.
std::chrono::nanoseconds measurementTTL(float cost, bool directNeighbour);

inline constexpr std::chrono::nanoseconds CraneMeasurementTTLByCostBase = std::chrono::minutes(1);
inline constexpr std::chrono::nanoseconds CraneMeasurementTTLByCostMin = std::chrono::minutes(30);
inline constexpr std::chrono::nanoseconds CraneMeasurementTTLByCostMax = std::chrono::hours(3);
inline constexpr std::chrono::nanoseconds NavigatorMeasurementTTLByCostBase =
    std::chrono::minutes(3);
inline constexpr std::chrono::nanoseconds NavigatorMeasurementTTLByCostMin = std::chrono::hours(2);
inline constexpr std::chrono::nanoseconds NavigatorMeasurementTTLByCostMax = std::chrono::hours(30);

inline constexpr std::chrono::nanoseconds minUnconfirmedLatency = std::chrono::milliseconds(10);
inline constexpr int64_t maxUnconfirmedCapacity = 100000000;

// Orderings; each ends with the hub ID. REQUIRES: the map lock for the pin
// orderings that read measurements of pins (they take no lock).
void sortByPinID(std::vector<PinPtr>& pins);
void sortByLowestMeasuredCost(std::vector<PinPtr>& pins);
void sortByLowestMeasuredLatency(std::vector<PinPtr>& pins);
void sortByHighestMeasuredCapacity(std::vector<PinPtr>& pins);
// By a suggested hop distance per pin (descending), then lowest measured cost.
void sortBySuggestedHopDistanceInRegionAndLowestMeasuredCost(
    std::vector<PinPtr>& pins, const std::function<int(const Pin&)>& suggestedHopDistance);
void sortCostsByLowest(std::vector<float>& costs);

// The maps by name (the main map and test maps), for the database "map".
void RegisterMap(const MapPtr& m);
MapPtr GetMapByName(std::string_view name);

// Registers the database "map" (injected, read-only) and hands in its
// storage; idempotent.
Error RegisterMapDatabase();

// Workers run in this module; null runs them on threads of their own.
void SetModule(foundation::modules::Module* m);

// Whether the database "map" is registered and not shutting down: pin
// exports have receivers.
bool pushesWanted();
// Announces a pin export to the subscribers of "map" when pushesWanted.
void pushToSubscribers(const std::shared_ptr<PinExport>& e);

}  // namespace privnet::navigator
