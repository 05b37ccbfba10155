// Geolocation of IP addresses.
//
// Two MaxMind DB files, one for IPv4 and one for IPv6, come as the resources
// "intel/geoip/geoipv4.mmdb.gz" and "intel/geoip/geoipv6.mmdb.gz" of the
// updates module. A service worker of the module "geoip" ("geoip-updater")
// opens them on first use and swaps in a newer version after each
// "resource update"; lookups never wait for the worker longer than
// readerWait (one second). A stored version that cannot be unpacked or
// opened is tried once (and logged once) until another version is
// selected.
//
// Readers are shared: a lookup holds the reader it took for as long as it
// uses it, so a replaced database is closed by its last user.
//
// Locks: each broadcaster's rw guards its db and waiter, its failedMu the
// handle of a version that failed. Nothing else is called while they are
// held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "firewall/intel/geoip/location.hpp"
#include "firewall/intel/geoip/reader.hpp"
#include "firewall/network/netutils/ip.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/updater/registry.hpp"

namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules

namespace firewall::intel::geoip {

inline constexpr std::string_view v4ResourceID = "intel/geoip/geoipv4.mmdb.gz";
inline constexpr std::string_view v6ResourceID = "intel/geoip/geoipv6.mmdb.gz";

// Where the database files come from: a file handle of the resource by its
// platform-neutral identifier (the updates module's GetFile).
using FileSource =
    std::function<foundation::Result<foundation::updater::File>(std::string_view identifier)>;

// "geoip database not available"
const foundation::Error& ErrNotAvailable();

// An open database with the handle of the file it was opened from.
struct geoIPDB {
  std::shared_ptr<DatabaseReader> Reader;
  foundation::updater::File File;
};

// The open database of one IP version and the callers waiting for one.
class updateBroadcaster {
 public:
  // No database is open, or a newer version of the open one was selected.
  bool NeedsUpdate() const;
  // Installs db; the one it replaces is closed when its last user lets go.
  // Wakes every caller waiting for a database.
  void ReplaceDatabase(std::shared_ptr<const geoIPDB> db);

 private:
  friend class updateWorker;
  // Whether the file that failed to load last is still the selected version.
  bool failedStillSelected() const;
  void setFailed(std::optional<foundation::updater::File> file);

  mutable std::shared_mutex rw;
  std::shared_ptr<const geoIPDB> db;                      // guarded by rw
  std::optional<foundation::concurrency::Signal> waiter;  // guarded by rw
  // The handle of a stored version that could not be unpacked or opened:
  // it is not tried again until another version is selected, so that a
  // file that unpacks past the cap is not unpacked on every pass. Only the
  // worker uses it; lookups never wait for its lock.
  mutable std::mutex failedMu;
  std::optional<foundation::updater::File> failed;  // guarded by failedMu
};

class updateWorker {
 public:
  // module runs the worker; source gives the database files.
  updateWorker(foundation::modules::Module* module, FileSource source);
  updateWorker(const updateWorker&) = delete;
  updateWorker& operator=(const updateWorker&) = delete;

  // GetReader gives the open reader of that IP version. With wait and no
  // open database it asks the worker to load one and waits up to readerWait.
  // Null when there is none.
  std::shared_ptr<DatabaseReader> GetReader(bool v6, bool wait);

  // Starts the worker when it is not running and signals it to look for
  // newer databases. Never blocks; a signal that arrives while the worker is
  // busy is kept (one at most) for its next pass.
  void triggerUpdate();

  // The worker's loop. When ctx ends because the module started anew (a
  // lookup before the module's start ran the worker on the context that the
  // start replaces), it asks to be restarted at once on the new context;
  // when the module stops, it ends, and the next trigger starts it again.
  foundation::Error run(const foundation::concurrency::Context& ctx);

  // Loads and opens one database resource. With file, the handle is kept
  // there once it was got, also when unpacking or opening then fails.
  foundation::Result<std::shared_ptr<const geoIPDB>> getGeoIPDB(
      std::string_view resourceID, std::optional<foundation::updater::File>* file = nullptr) const;

  foundation::Result<Location> GetLocation(const network::netutils::IP& ip);
  bool IsInitialized(bool v6, bool wait) { return GetReader(v6, wait) != nullptr; }

  // Replaces the file source (the worker reads it at every load).
  void SetFileSource(FileSource source);

  // How long a lookup waits for a database; set before use.
  std::chrono::milliseconds readerWait{std::chrono::seconds(1)};
  // Restart back-off of the service worker.
  static constexpr std::chrono::seconds restartBackoff{10};

  updateBroadcaster v4, v6;

 private:
  FileSource fileSource() const;

  foundation::modules::Module* const module_;
  mutable std::mutex sourceMu_;
  FileSource source_;  // guarded by sourceMu_
  // Ends the run of generation gen (a later run is left alone).
  void workerEnded(uint64_t gen);

  // One pending signal at most.
  foundation::concurrency::Channel<bool> trigger_{1};
  // Whether a worker runs, and the generation of the last one started.
  std::mutex runMu_;
  bool running_ = false;  // guarded by runMu_
  uint64_t gen_ = 0;      // guarded by runMu_
};

// Package-level forms, on the worker of the module "geoip" (InitComponent).
// GetLocation looks the address up: an empty Location when the database
// holds nothing for it, ErrNotAvailable when no database could be opened
// within the wait, a lookup error unchanged.
foundation::Result<Location> GetLocation(const network::netutils::IP& ip);
// Whether the database of that IP version is open; with wait, loading is
// triggered and awaited as in GetLocation.
bool IsInitialized(bool v6, bool wait);

// Registers the module "geoip" (depends on "base" and "updates") and makes
// the package-level worker; idempotent.
void InitComponent();

// The package-level worker after InitComponent, else null.
updateWorker* worker();

namespace detail {
// Registers a module "geoip" with fw, whose worker reads from source (tests
// use their own framework and registry). The worker lives for the process.
updateWorker* registerModule(foundation::modules::Framework& fw, FileSource source);
}  // namespace detail

}  // namespace firewall::intel::geoip
