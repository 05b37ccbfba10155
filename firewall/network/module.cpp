// The module "network": the database "network", the metrics, the debug
// endpoints, the cleaner and the writer of open DNS requests.
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "firewall/intel/entity.hpp"
#include "firewall/network/connection.hpp"
#include "firewall/network/internal.hpp"
#include "firewall/network/module.hpp"
#include "firewall/network/state/state.hpp"
#include "firewall/process/process.hpp"
#include "foundation/concurrency/ticker.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/microtasks.hpp"
#include "foundation/modules/modules.hpp"

namespace firewall::network {

namespace database = foundation::database;
namespace modules = foundation::modules;
namespace log = foundation::log;

namespace {

// As long as the file-backed storage waits for a reader.
constexpr auto kQueryTimeout = std::chrono::seconds(1);

// The mutex covers the two pointers that are set up once. The clock and the durations are atomics,
// so that workers can read them without a lock while a test changes them.
struct ModuleState {
  std::mutex mu;
  modules::Module* m = nullptr;                                // guarded by mu
  std::shared_ptr<database::Controller> controller;            // guarded by mu
  std::atomic<int64_t (*)()> now{nullptr};
  std::atomic<int64_t> cleanerTickNs{std::chrono::nanoseconds(std::chrono::seconds(cleanerTickSeconds)).count()};
  std::atomic<int64_t> writerTickNs{
      std::chrono::nanoseconds(std::chrono::seconds(writeOpenDNSRequestsTickSeconds)).count()};
  std::atomic<int64_t> queryTimeoutNs{std::chrono::nanoseconds(kQueryTimeout).count()};
};

ModuleState& M() {
  static ModuleState* s = new ModuleState();  // lives for the process
  return *s;
}

Error prep() { return registerAPIEndpoints(); }

// The workers start last: a failed database or metrics registration ends the start before any of
// them runs.
Error start() {
  if (Error err = registerAsDatabase()) return err;
  if (Error err = registerMetrics()) return err;
  auto* m = module();
  m->StartServiceWorker("clean connections", modules::Duration::zero(), connectionCleaner);
  m->StartServiceWorker("write open dns requests", modules::Duration::zero(),
                        openDNSRequestWriter);
  return {};
}

// The end time as the trace shows it: "2006-01-02 15:04:05 -0700 MST".
std::string endTime(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(buf, n);
}

}  // namespace

modules::Module* module() {
  std::lock_guard l(M().mu);
  return M().m;
}

std::shared_ptr<database::Controller> dbController() {
  std::lock_guard l(M().mu);
  return M().controller;
}

// All comparisons with Ended in the cleaner use this clock, so a test that replaces it controls
// both when connections end and when they expire.
int64_t nowUnix() {
  if (auto f = M().now.load()) return f();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The name is registered first with the injected storage type, and then the storage itself is
// attached to that name.
Error registerAsDatabase() {
  auto db = std::make_shared<database::Database>();
  db->Name = "network";
  db->Description = "Network and Firewall Data";
  db->StorageType = database::kStorageTypeInjected;
  if (auto reg = database::Register(db); !reg) return reg.error();
  auto ctrl = database::InjectDatabase("network", std::make_shared<StorageInterface>());
  if (!ctrl) return ctrl.error();
  {
    std::lock_guard l(M().mu);
    M().controller = *ctrl;
  }
  // Processes get the same controller, so their records appear in this database next to the
  // connections.
  process::SetDBController(*ctrl);
  return {};
}

// Returns the PIDs of the connections that were open when the pass reached them, those that the
// pass itself ends included. The caller uses them to decide which processes to keep.
std::map<int64_t, bool> cleanConnections() {
  std::map<int64_t, bool> activePIDs;
  Error err = modules::RunMicroTask(
      module(), "clean connections", modules::Duration::zero(), [&](const Context&) -> Error {
        int64_t now = nowUnix();
        auto nowTP = std::chrono::system_clock::time_point(std::chrono::seconds(now));
        // The comparison below is strict. With a threshold of 600 seconds, a connection that ended
        // 600 seconds ago stays and one that ended 601 seconds ago is deleted.
        int64_t deleteOlderThan = now - DeleteConnsAfterEndedThresholdSeconds;
        // The loop runs over a clone, so that Delete can take connections out of the store
        // meanwhile.
        for (const auto& [id, conn] : conns().clone()) {
          conn->Lock();
          if (conn->Ended == 0) {
            // The lookup describes the connection as seen from its local end, as an outbound
            // packet, whatever its own direction is. Without an entity the remote address and port
            // keep their defaults.
            packet::Info pkt;
            pkt.Inbound = false;
            pkt.Version = conn->IPVersion;
            pkt.Protocol = conn->IPProtocol;
            pkt.Src = conn->LocalIP;
            pkt.SrcPort = conn->LocalPort;
            if (conn->Entity) {
              pkt.Dst = conn->Entity->IP;
              pkt.DstPort = conn->Entity->Port;
            }
            auto p = conn->Process();
            // The PID is noted before the socket check, so a process is still reported in the pass
            // that ends its last connection.
            activePIDs[p ? p->Pid : process::UndefinedProcessID] = true;
            // A connection ended here is kept for now; the deletion is the other branch and needs
            // a later pass.
            if (!state::Exists(pkt, nowTP)) {
              conn->Ended = now;
              conn->Save();
            }
          } else if (conn->Ended < deleteOlderThan) {
            log::Tracef("network.clean: deleted {} (ended at {})", conn->DatabaseKey(),
                        endTime(conn->Ended));
            conn->Delete();
          }
          conn->Unlock();
        }
        for (const auto& [id, conn] : dnsConns().clone()) {
          conn->Lock();
          // There is no test for 0 here: a stored DNS request without an end time compares as
          // older than the threshold and is deleted.
          if (conn->Ended < deleteOlderThan) {
            log::Tracef("network.clean: deleted {} (ended at {})", conn->DatabaseKey(),
                        endTime(conn->Ended));
            conn->Delete();
          }
          conn->Unlock();
        }
        return {};
      });
  // The map is returned even after a failure, with the PIDs noted up to then.
  if (err) log::Warningf("network.clean: failed to clean connections: {}", err.Message());
  return activePIDs;
}

// Runs one pass per tick until the context ends. The tick is read once, so a running cleaner keeps
// its interval when the setting changes.
Error connectionCleaner(const Context& ctx) {
  foundation::concurrency::Ticker ticker{detail::cleanerTick()};
  for (;;) {
    if (!ticker.C().Receive(ctx).ok()) {
      ticker.Stop();
      return {};
    }
    // The connections are cleaned first, because the PIDs found there are the input for the
    // cleaning of the processes.
    auto pids = cleanConnections();
    process::CleanProcessStorage(std::move(pids));
    state::CleanUDPStates(
        std::chrono::system_clock::time_point(std::chrono::seconds(nowUnix())));
  }
}

void InitComponent() {
  static std::once_flag once;
  // The processes come first, since this module names "processes" as a dependency.
  std::call_once(once, [] {
    process::InitComponent();
    (void)detail::registerModule(modules::Default());
  });
}

namespace detail {

modules::Module* registerModule(modules::Framework& fw) {
  modules::Module* m = fw.Register("network", prep, start, nullptr, {"base", "processes"});
  std::lock_guard l(M().mu);
  M().m = m;
  return m;
}

void setNowForTesting(int64_t (*now)()) { M().now.store(now); }

void setWorkerTicksForTesting(std::chrono::nanoseconds cleaner, std::chrono::nanoseconds writer) {
  M().cleanerTickNs.store(cleaner.count());
  M().writerTickNs.store(writer.count());
}

std::chrono::nanoseconds cleanerTick() { return std::chrono::nanoseconds(M().cleanerTickNs.load()); }
std::chrono::nanoseconds writerTick() { return std::chrono::nanoseconds(M().writerTickNs.load()); }

void setQueryTimeoutForTesting(std::chrono::nanoseconds timeout) {
  // Zero or a negative value brings back the default of one second, which is how the tests undo
  // their change.
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kQueryTimeout;
  M().queryTimeoutNs.store(timeout.count());
}

std::chrono::nanoseconds queryTimeout() { return std::chrono::nanoseconds(M().queryTimeoutNs.load()); }

}  // namespace detail

}  // namespace firewall::network
