// Filter lists: which sources list a domain, IP address, AS number or
// country.
//
// The lists come as three list files ("intel/lists/base.dsdl",
// "intel/lists/intermediate.dsdl", "intel/lists/urgent.dsdl") and an index
// ("intel/lists/index.dsd") through the updates module. An update applies
// the newer files in version order to the cache database: one record per
// entity below "cache:intel/filterlists/lists/", Bloom filters per entity
// type (so that entities on no list never reach the database) and the cache
// version. A base list starts the filters afresh and is followed by a purge
// of the entries it no longer names.
//
// Threads: lookups run on the callers' threads; an update runs on the event
// hook's thread of the module "filterlists" with three threads per list file
// (decoder, processor, writer) and the worker "filterlists:cleanup".
//
// Locks: filterListLock (lookups shared, start exclusive), then the filter
// set's rw. listIndexUpdateLock and filesMu are leaves apart from the
// database.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/intel/filterlists/bloom.hpp"
#include "firewall/intel/filterlists/decode.hpp"
#include "firewall/intel/filterlists/records.hpp"
#include "firewall/network/netutils/ip.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/updater/registry.hpp"

namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules

namespace firewall::intel::filterlists {

inline constexpr std::string_view indexResourceID = "intel/lists/index.dsd";
inline constexpr std::string_view baseListResourceID = "intel/lists/base.dsdl";
inline constexpr std::string_view intermediateListResourceID = "intel/lists/intermediate.dsdl";
inline constexpr std::string_view urgentListResourceID = "intel/lists/urgent.dsdl";

// Where the files come from: the updates module's GetFile.
using FileSource =
    std::function<Result<foundation::updater::File>(std::string_view identifier)>;

using RecordChannel = foundation::concurrency::Channel<std::shared_ptr<entityRecord>>;

// Lowers a domain entry and gives it its final dot.
void normalizeEntry(listEntry& e);

class filterLists {
 public:
  // module runs the cleanup worker and carries the failure status (may be
  // null in tests of the processing alone); source gives the files.
  filterLists(foundation::modules::Module* module, FileSource source);
  filterLists(const filterLists&) = delete;
  filterLists& operator=(const filterLists&) = delete;

  // Module functions.
  Error prep();
  Error start();
  Error stop();

  // Lookups; no sources and no error while the lists are not loaded.
  Result<std::vector<std::string>> lookupBlockLists(std::string_view entityType,
                                                    std::string_view value);
  Result<std::vector<std::string>> LookupDomain(std::string_view domain);
  Result<std::vector<std::string>> LookupIP(const network::netutils::IP& ip);
  Result<std::vector<std::string>> LookupIPv4(const network::netutils::IP& ip);
  Result<std::vector<std::string>> LookupIPv6(const network::netutils::IP& ip);
  Result<std::vector<std::string>> LookupIPv4String(std::string_view ip);
  Result<std::vector<std::string>> LookupIPv6String(std::string_view ip);
  Result<std::vector<std::string>> LookupCountry(std::string_view country);
  Result<std::vector<std::string>> LookupASNString(std::string_view asn);

  // The sources that list identifiers name (sources or categories), sorted
  // and distinct.
  Result<std::vector<std::string>> ResolveListIDs(const std::vector<std::string>& ids);
  Error updateListIndex();

  // The update.
  Result<std::vector<foundation::updater::File>> getUpgradableFiles();
  std::vector<foundation::updater::File> resolveUpdateOrder(
      std::vector<foundation::updater::File> candidates);
  Error performUpdate(const foundation::concurrency::Context& ctx);
  Error tryListUpdate(const foundation::concurrency::Context& ctx);
  Error removeAllObsoleteFilterEntries(const foundation::concurrency::Context& ctx);

  // Processing of one list file into the cache and filter.
  Error processListFile(const foundation::concurrency::Context& ctx, scopedBloom& filter,
                        const foundation::updater::File& file);
  Error processEntry(const foundation::concurrency::Context& ctx, scopedBloom& filter,
                     listEntry& entry, const RecordChannel& records);
  Error persistRecords(const foundation::concurrency::Context& ctx, const RecordChannel& records);

  bool isLoaded() const { return loaded_.load(std::memory_order_acquire); }
  // The current loaded signal: closed once the lists are usable.
  foundation::concurrency::Signal loadedSignal() const;

  scopedBloom& defaultFilter() { return *defaultFilter_; }
  foundation::database::Interface& cache() { return *cache_; }

  // Settings; set before use.
  // Unix seconds of "now" for UpdatedAt and the cleanup.
  std::function<int64_t()> now;
  size_t maxEntrySize = kMaxEntrySize;
  // Told the size of every batch written (tests).
  std::function<void(size_t)> onBatchWritten;
  static constexpr size_t kBatchSize = 1000;
  static constexpr size_t kProgressEvery = 10000;
  static constexpr size_t kChannelSize = 100;
  // Largest index file read.
  static constexpr size_t kMaxIndexFileSize = 64 << 20;

  // Silence the two update triggers.
  std::atomic<bool> ignoreUpdateEvents{false};
  std::atomic<bool> ignoreNetEnvEvents{true};

 private:
  void markLoaded();
  void setHandle(std::optional<foundation::updater::File>& slot,
                 std::optional<foundation::updater::File> value);
  void dropListHandles();

  foundation::modules::Module* const module_;
  const FileSource source_;
  foundation::database::InterfacePtr cache_;   // record cache of 10
  foundation::database::InterfacePtr writer_;  // no record cache
  std::unique_ptr<scopedBloom> defaultFilter_;

  mutable std::mutex loadedMu_;
  foundation::concurrency::Signal loadedSig_;  // guarded by loadedMu_
  std::atomic<bool> loaded_{false};            // written under loadedMu_

  std::shared_mutex filterListLock_;
  std::atomic<bool> updateInProgress_{false};

  std::mutex listIndexUpdateLock_;
  std::optional<foundation::updater::File> listIndexUpdate_;  // guarded by listIndexUpdateLock_

  // The category cycles last logged, with the index version they were in:
  // each is logged once, not at every resolution.
  std::mutex cyclesMu_;
  std::string loggedCycles_;  // guarded by cyclesMu_

  std::mutex filesMu_;
  std::optional<foundation::updater::File> baseFile_;          // guarded by filesMu_
  std::optional<foundation::updater::File> intermediateFile_;  // guarded by filesMu_
  std::optional<foundation::updater::File> urgentFile_;        // guarded by filesMu_
};

// Package level, on the instance of the module "filterlists".
Result<std::vector<std::string>> ResolveListIDs(const std::vector<std::string>& ids);
Result<std::vector<std::string>> LookupDomain(std::string_view domain);
Result<std::vector<std::string>> LookupIP(const network::netutils::IP& ip);
Result<std::vector<std::string>> LookupIPv4(const network::netutils::IP& ip);
Result<std::vector<std::string>> LookupIPv6(const network::netutils::IP& ip);
Result<std::vector<std::string>> LookupIPv4String(std::string_view ip);
Result<std::vector<std::string>> LookupIPv6String(std::string_view ip);
Result<std::vector<std::string>> LookupCountry(std::string_view country);
Result<std::vector<std::string>> LookupASNString(std::string_view asn);

// Registers the module "filterlists" (depends on "base" and "updates");
// idempotent.
void InitComponent();

// The package-level instance after InitComponent, else null.
filterLists* instance();

namespace detail {
// Registers a module "filterlists" with fw whose files come from source
// (tests use their own framework and registry). Lives for the process.
filterLists* registerModule(foundation::modules::Framework& fw, FileSource source);
}  // namespace detail

}  // namespace firewall::intel::filterlists
