/*
 * Runs the navigator's main map as a module of the framework. start() creates the map, publishes
 * it, connects it to the optimization endpoints, the databases and the hub store, and then
 * schedules its recurring tasks; stop() cancels the tasks, disconnects the map and saves its
 * measurements. Both share one process-wide state with the accessors, whose mutex is held just
 * long enough to copy or replace a field, so that callbacks run outside it. registerModule() has
 * to store the module pointer before start() runs, because the tasks are created with it.
 */
#include "privnet/navigator/module.hpp"

#include <atomic>
#include <mutex>

#include "firewall/intel/geoip/geoip.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/tasks.hpp"
#include "privnet/conf/conf.hpp"
#include "privnet/navigator/api.hpp"
#include "privnet/navigator/optimize.hpp"
#include "privnet/navigator/stats.hpp"

namespace privnet::navigator {

namespace modules = foundation::modules;
namespace database = foundation::database;
using namespace std::chrono_literals;

namespace {

struct moduleState {
  // Atomic instead of guarded, so reading the module pointer needs no lock.
  std::atomic<modules::Module*> module{nullptr};
  std::mutex mu;
  MapPtr Main;                                      // guarded
  std::function<bool()> devMode;                    // guarded
  detail::ModuleHooks hooks;                        // guarded
  std::vector<std::shared_ptr<modules::Task>> tasks;  // guarded
};

// Allocated once and never freed, so the state stays usable for threads and destructors that still
// run at process exit.
moduleState& M() {
  static auto* s = new moduleState();
  return *s;
}

bool geoReady(bool v6) {
  std::function<bool(bool)> fn;
  {
    // The hook is copied under the lock and called after it: an ask may block for about a second,
    // which would hold up MainMap() and devMode().
    std::lock_guard l(M().mu);
    fn = M().hooks.geoReady;
  }
  if (fn) return fn(v6);
  // Waits up to the worker's reader wait (one second) for the database.
  return firewall::intel::geoip::worker() != nullptr &&
         firewall::intel::geoip::IsInitialized(v6, true);
}

// Up to 30 attempts: IPv4 first, IPv6 only when IPv4 is there.
void waitForGeoIP() {
  // There is no sleep here; the pause comes from geoReady(). Without a geoip worker it returns at
  // once, and the 30 attempts pass without waiting.
  for (int i = 0; i < 30; ++i) {
    if (geoReady(false) && geoReady(true)) return;
  }
  foundation::log::Warning("wyr/navigator: starting without the geolocation databases");
}

Error start() {
  modules::Module* module = M().module.load();
  auto m = Map::New(conf::MainMapName(), true);
  addMapToAPI(m);
  std::function<bool()> dev;
  {
    std::lock_guard l(M().mu);
    M().Main = m;
    dev = M().hooks.devMode;
    // Drops the tasks of an earlier start, so a start that returns early doesn't leave their names
    // behind.
    M().tasks.clear();
  }
  // The configuration is asked for its getter between the two locked sections, not while holding
  // the mutex.
  if (!dev) dev = foundation::config::GetAsBool("core/devMode", false);
  {
    std::lock_guard l(M().mu);
    M().devMode = dev;
  }

  // Every request to the optimization endpoints is a full run: it records a
  // desegregation attempt and lapses the assigned cranes' traffic periods.
  SetOptimizationRunner([](Map& mm) -> Result<OptimizationView> {
    auto r = Optimize(mm, nullptr);
    if (!r) return foundation::errors::Unexpected(r.error());
    OptimizationView v;
    v.Purpose = r->Purpose;
    v.Approach = r->Approach;
    v.MaxConnect = r->MaxConnect;
    v.StopOthers = r->StopOthers;
    for (const auto& c : r->SuggestedConnections) {
      v.SuggestedConnections.push_back({c.Hub, c.pin, c.Reason, c.Duplicate});
    }
    return v;
  });

  if (Error err = RegisterMapDatabase()) return err;
  // Comes before the hubs are loaded, so that the location databases are in place by then if they
  // turn up within the attempts.
  waitForGeoIP();

  m->InitializeFromDatabase();
  if (Error err = m->RegisterHubUpdateHook()) return err;
  // Hub lookups of the main map are answered from its pins.
  hub::SetNavigatorLookup([name = m->Name](std::string_view mapName,
                                           std::string_view hubID) -> std::shared_ptr<hub::Hub> {
    if (mapName != name) return nullptr;
    // Asks for the main map on each lookup instead of capturing m, so the callback neither keeps a
    // stopped map alive nor answers from it.
    auto mm = MainMap();
    if (!mm) return nullptr;
    return mm->PinHub(hubID);
  });

  std::vector<std::shared_ptr<modules::Task>> tasks;
  auto upkeep = modules::NewTask(module, "update states",
                                 [m](const Context& ctx, modules::Task&) { return m->updateStates(ctx); });
  upkeep->Repeat(1h).Schedule(modules::WallClock::now() + 3min);
  tasks.push_back(upkeep);

  Error metricsErr;
  if (conf::PublicHub()) {
    auto measure = modules::NewTask(module, "measure hubs", [m](const Context& ctx, modules::Task&) {
      return m->measureHubs(ctx);
    });
    measure->Repeat(5min).Schedule(modules::WallClock::now() + 1min);
    tasks.push_back(measure);
    // The error is kept until the end, because the tasks must first be stored for stop() to find
    // and cancel them.
    metricsErr = registerMetrics();
  }
  {
    std::lock_guard l(M().mu);
    M().tasks = std::move(tasks);
  }
  return metricsErr;
}

Error stop() {
  MapPtr m;
  std::vector<std::shared_ptr<modules::Task>> tasks;
  {
    std::lock_guard l(M().mu);
    m = M().Main;
    tasks = M().tasks;
  }
  // Cancelled outside the lock, on copies that keep the tasks alive meanwhile.
  for (const auto& t : tasks) t->Cancel();
  SetOptimizationRunner(nullptr);
  if (auto c = database::getController("map")) (*c)->Withdraw();
  if (!m) return {};
  // Precedes the save below: saving writes hub records, which the hook would otherwise feed back
  // into the map.
  m->CancelHubUpdateHook();
  hub::SetNavigatorLookup(nullptr);
  m->SaveMeasuredHubs();
  removeMapFromAPI(m->Name);
  std::lock_guard l(M().mu);
  // The lock was released in between, so Main is cleared only if it is still the map stopped here.
  if (M().Main == m) M().Main = nullptr;
  return {};
}

}  // namespace

modules::Module* navigatorModule() { return M().module.load(); }

MapPtr MainMap() {
  std::lock_guard l(M().mu);
  return M().Main;
}

bool devMode() {
  std::function<bool()> fn;
  {
    std::lock_guard l(M().mu);
    fn = M().devMode;
  }
  // An unset getter, as before the first start, counts as false.
  return fn && fn();
}

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] { (void)detail::registerModule(modules::Default()); });
}

namespace detail {

modules::Module* registerModule(modules::Framework& fw) {
  modules::Module* m =
      fw.Register("navigator", [] { return registerAPIEndpoints(); }, start, stop,
                  {"terminal", "geoip", "netenv"});
  // A refused registration leaves the stored pointer as it was.
  if (m != nullptr) {
    M().module.store(m);
    SetModule(m);
  }
  return m;
}

void setModuleHooksForTesting(ModuleHooks h) {
  std::lock_guard l(M().mu);
  M().hooks = std::move(h);
}

std::vector<std::string> taskNamesForTesting() {
  std::lock_guard l(M().mu);
  std::vector<std::string> out;
  for (const auto& t : M().tasks) out.push_back(t->Name());
  return out;
}

void setDevModeForTesting(std::function<bool()> fn) {
  std::lock_guard l(M().mu);
  // Holds until the next start, which sets the getter anew.
  M().devMode = std::move(fn);
}

void setMainMapForTesting(MapPtr m) {
  std::lock_guard l(M().mu);
  M().Main = std::move(m);
}

}  // namespace detail

}  // namespace privnet::navigator
