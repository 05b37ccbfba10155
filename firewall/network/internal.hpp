// Shared inside the connection records: the module, the database's
// controller, the clock, and the pieces the module wires together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "firewall/network/connection.hpp"
#include "foundation/database/iterator/iterator.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/database/storage/storage.hpp"
#include "foundation/utils/debug/debug.hpp"

namespace foundation::database {
class Controller;
}
namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules

namespace firewall::network {

inline constexpr int64_t cleanerTickSeconds = 5;
inline constexpr int64_t DeleteConnsAfterEndedThresholdSeconds = 10 * 60;
inline constexpr int64_t writeOpenDNSRequestsTickSeconds = 5;
inline constexpr int64_t openDNSRequestLimitSeconds = 3;

// The module "network", or nullptr before it is registered.
foundation::modules::Module* module();
// The controller of "network", or nullptr before the database is registered.
std::shared_ptr<foundation::database::Controller> dbController();
// Unix seconds of the injectable clock.
int64_t nowUnix();

// The record's key without "network:": pid (-1 for all), scope ("", "ip" or
// "dns"), id, ok.
struct DBKey {
  int64_t pid = 0;
  std::string scope;
  std::string id;
  bool ok = false;
};
DBKey parseDBKey(std::string_view key);

// The injected storage of "network": the live records of the stores.
class StorageInterface final : public foundation::database::storage::InjectBase {
 public:
  Result<foundation::database::storage::RecordPtr> Get(std::string_view key) override;
  Result<foundation::database::storage::IteratorPtr> Query(foundation::database::query::Query& q,
                                                           bool local, bool internal) override;
};

Error registerAsDatabase();
Error registerAPIEndpoints();
Error registerMetrics();

// The cleaner: one pass, returning the owners of active IP connections.
std::map<int64_t, bool> cleanConnections();
Error connectionCleaner(const Context& ctx);
Error openDNSRequestWriter(const Context& ctx);
void writeOpenDNSRequestsToDB();

void AddNetworkDebugData(foundation::utils::debug::Info& di, std::string_view profile,
                         std::string_view where);
std::string buildNetworkDebugInfoData(const std::vector<ConnectionPtr>& debugConns);

namespace detail {
// Registers the module "network" with fw (tests use a framework of their own).
foundation::modules::Module* registerModule(foundation::modules::Framework& fw);
// The clock in Unix seconds (nullptr restores the real one).
void setNowForTesting(int64_t (*now)());
// Runs at the top of every round of the packet handler workers, outside
// any lock (tests stall the workers with it); empty removes it.
void setPacketWorkerHookForTesting(std::function<void()> hook);
void packetWorkerHook();
// The most packet handler workers at a time and how long an idle one waits
// for work before it ends (0 restores the defaults: 32 and 5 s).
void setPacketWorkersForTesting(int maxWorkers, std::chrono::nanoseconds linger);
// The packet handler workers running now, and their limit.
int packetWorkers();
int maxPacketWorkers();
// How long a query of "network" waits for a reader that takes nothing
// before it ends with "query timeout" (0 restores the default, 1 s).
void setQueryTimeoutForTesting(std::chrono::nanoseconds timeout);
std::chrono::nanoseconds queryTimeout();
// The periods of the cleaner and of the open-request writer, read when
// their workers start (tests that drive the passes themselves lengthen them).
void setWorkerTicksForTesting(std::chrono::nanoseconds cleaner, std::chrono::nanoseconds writer);
std::chrono::nanoseconds cleanerTick();
std::chrono::nanoseconds writerTick();
// Empties both stores and the open DNS requests.
void resetForTesting();
}  // namespace detail

}  // namespace firewall::network
