// Interface: the handle through which components read, write, delete,
// query, purge and subscribe to records by full key ("db:key") or query.
//
// Each component makes its own interface with options that fix what it may
// see (Local: crown jewels, Internal: secrets), the metadata forced onto
// every record it writes, and two optional caches:
//   - a read cache of CacheSize whole records (adaptive replacement, with the
//     record's expiry as the entry's time to live), keyed by full key and
//     holding the very record objects callers pass in and get back;
//   - a write cache for the one database named by DelayCachedWrites: writes
//     to it wait in memory and go to the storage in batches, run by
//     DelayedCacheWriter: every 5 s when a quarter of CacheSize waits, every
//     300 s in any case, soon after the read cache drops a waiting record,
//     and when the writer's context ends. Queries do not see waiting writes.
//
// No look-up waits on the storage: writeCacheLock_ is never held over a
// write. A flush takes the waiting records out and writes them unlocked;
// until it is over, look-ups find them among the records being written. A
// waiting record the read cache drops stays waiting for the delayed
// writer; only while no delayed writer runs does the dropping thread write
// it itself. A flush whose write failed drops its keys from the read cache,
// so that reads answer what the storage holds. When 2 x CacheSize writes
// wait (the writer is behind, or none runs), a Put flushes them itself,
// unless a flush is under way: then it leaves them to the running writer's
// next flush, up to 32 x CacheSize (a burst of new names), and beyond waits
// for that flush.
//
// Two writers of one key at once: each writer enters its record into the
// read cache before it writes, so after its write it drops the key when the
// cache holds another record than its own (or it deleted); a delayed write
// drops it when another record of the key waits already. The cache then
// never answers the record that lost in the storage.
//
// A reader beside them: writes are counted as they begin and end, per slot
// of a fixed table that keys share by hash. A reader that missed enters the
// record it read from the storage only when no write of its slot was under
// way before the read and none began until after its entry; otherwise it
// takes its entry out again. A writer's drop above may leave the key out of
// the cache while a reader holds what it read before the last store; the
// counts keep the reader from entering that. Keys that share a slot only
// cost each other a cache entry.
//
// While a delayed writer runs, deletions of the delayed database wait like
// writes, the writer asked to write them at once: look-ups answer them as
// gone at once, queries once they are written.
//
// Lock order: flushLock_, then writeCacheLock_, then a record's lock. Put,
// PutNew and Delete take the record's lock themselves; callers must not hold
// it. Hooks of the delayed database must not use the same interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "foundation/cache/arc/arc.hpp"
#include "foundation/concurrency/adaptive_mutex.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/waitable.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/iterator/iterator.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::database {

struct Options {
  // May read and write records flagged crown jewel.
  bool Local = false;
  // May read and write records flagged secret.
  bool Internal = false;
  bool AlwaysMakeSecret = false;
  bool AlwaysMakeCrownjewel = false;
  // Seconds; > 0 gives every written record this relative expiry, unless
  // AlwaysSetAbsoluteExpiry is set.
  int64_t AlwaysSetRelativateExpiry = 0;
  // Unix seconds; > 0 gives every written record this expiry time.
  int64_t AlwaysSetAbsoluteExpiry = 0;
  // > 0: keep a read cache of this many records.
  int CacheSize = 0;
  // The database whose writes are delayed; needs CacheSize > 0.
  std::string DelayCachedWrites;

  bool HasAllPermissions() const { return Local && Internal; }
  // Forces the options onto r: UpdateMeta, flags, expiry.
  // REQUIRES: the caller holds r's lock.
  void Apply(record::Record& r) const;
  // Locks r to read its metadata unless both permissions are held.
  bool hasAccessPermission(record::Record& r) const;
};

// A batch put function: a record to write, or nullptr to end the batch (the
// answer is then the batch's final result).
using PutFunc = std::function<Error(const RecordPtr&)>;

// The tick sources of the delayed writer: flush when a quarter of the cache
// waits, and flush everything.
struct DelayedWriterTicks {
  concurrency::Channel<concurrency::TimePoint> Threshold;
  concurrency::Channel<concurrency::TimePoint> Forced;
};

class Interface {
 public:
  static constexpr concurrency::Duration kThresholdFlushPeriod = std::chrono::seconds(5);
  static constexpr concurrency::Duration kForcedFlushPeriod = std::chrono::seconds(300);
  static constexpr int kThresholdPercent = 25;
  static constexpr size_t kBatchQueueCapacity = 100;

  // Use NewInterface.
  Interface(const Options& opts, cache::arc::Clock clock);
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  const Options& GetOptions() const { return options_; }

  // The record under a full key, if this interface may see it. ErrNotFound,
  // ErrPermissionDenied or the controller's error otherwise.
  Result<RecordPtr> Get(std::string_view key);
  // Whether a valid record is stored under key; false for ErrNotFound.
  Result<bool> Exists(std::string_view key);
  // Stores r, or holds it in the write cache.
  Error Put(const RecordPtr& r);
  // Put with the four metadata times reset first, so r is stored as new.
  Error PutNew(const RecordPtr& r);
  // A batch writer into database dbName; needs both permissions. Idle for
  // PutManyIdleTimeout, the batch ends itself and later puts fail.
  PutFunc PutMany(std::string_view dbName);
  // Marks the record deleted and writes it at once; the read cache forgets it.
  Error Delete(std::string_view key);
  // Flag the stored record and write it at once.
  Error MakeSecret(std::string_view key);
  Error MakeCrownJewel(std::string_view key);

  // Neither cache takes part: waiting writes are not seen.
  Result<storage::IteratorPtr> Query(const QueryPtr& q);
  std::pair<int, Error> Purge(const Context& ctx, const QueryPtr& q);
  Result<std::shared_ptr<Subscription>> Subscribe(const QueryPtr& q);

  // Runs the delayed writer until ctx ends, then flushes everything.
  Error DelayedCacheWriter(const Context& ctx);
  // As DelayedCacheWriter, driven by the given tick sources.
  Error DelayedCacheWriter(const Context& ctx, const DelayedWriterTicks& ticks);
  // Writes everything waiting in the write cache.
  void FlushCache();
  // Full write caches (2 x CacheSize writes each) that may wait while a
  // flush is under way and the delayed writer runs; past them a write waits
  // for the flush.
  static constexpr size_t kFarBehind = 64;
  // Empties the read cache; waiting writes stay. A read that fetched from the
  // storage before the clear does not put its record back afterwards.
  void ClearCache();

  // How long a batch waits for its next record; tests shorten it.
  static concurrency::Duration PutManyIdleTimeout();
  static void SetPutManyIdleTimeoutForTesting(concurrency::Duration d);

 private:
  struct Got {
    RecordPtr r;
    std::shared_ptr<record::Meta> meta;
    ControllerPtr ctrl;
    Error err;
  };
  using Cache = cache::arc::Cache<std::string, RecordPtr>;

  // The steps both look-ups share: the controller, the read-only check and
  // a permitted cache hit. True when out is final (an error or a hit).
  bool lookUpCached(std::string_view dbName, std::string_view dbKey, bool mustBeWriteable,
                    Got& out);
  // The answer for what the caches hold (r, or deleted for a deletion that
  // waits): true when out is final.
  bool answerCached(RecordPtr r, bool deleted, Got& out);
  Got getRecord(std::string_view dbName, std::string_view dbKey, bool mustBeWriteable);
  Got getMeta(std::string_view dbName, std::string_view dbKey, bool mustBeWriteable);
  // The read cache, then the records waiting to be written; deleted tells
  // a deletion waiting to be written.
  RecordPtr checkCache(const std::string& fullKey, bool& deleted);
  // The records waiting to be written alone, the same way.
  RecordPtr checkWaiting(const std::string& fullKey, bool& deleted);
  static bool isDeleted(const RecordPtr& r);
  // Whether a delayed writer runs that takes deletions of dbName.
  bool writerTakesDeletions(std::string_view dbName) const;
  // Hands the deleted record r to the delayed writer (when
  // writerTakesDeletions); false when it was not taken.
  bool delayDeletion(const std::string& fullKey, const RecordPtr& r);
  // 2 x CacheSize writes wait: flushes them, unless a flush is under way
  // and the delayed writer runs and is not kFarBehind full caches behind.
  void relieveWriteCache();
  RecordPtr checkWriteCache(const std::string& fullKey);
  // A write's entry (or, with remove, drop) of r under its full key;
  // answers whether r went into the write cache.
  bool updateCache(const std::string& fullKey, const RecordPtr& r, bool write, bool remove,
                   int64_t ttl);
  Error put(const RecordPtr& r, bool asNew);
  Error setFlag(std::string_view key, bool secret);
  // REQUIRES: flushLock_ held, writeCacheLock_ not.
  void flushWriteCacheLocked(int thresholdPercent);
  void flushWriteCache(int thresholdPercent);
  // Writes the waiting record of key at once (no delayed writer runs).
  void writeEvicted(const std::string& key);
  void cacheEvictHandler(const std::string& key, const RecordPtr& value);

  // Writes begun and ended in one slot of the table, never going back.
  struct alignas(64) WriteCount {
    std::atomic<uint64_t> begun{0};
    std::atomic<uint64_t> ended{0};
  };
  static constexpr size_t kWriteCountSlots = 64;
  class WriteScope;
  WriteCount& writeCountOf(const std::string& fullKey);
  // Enters r, read from the storage, into the read cache when no write of
  // its key may have stored another record since the read. seen: the
  // write count of the key's slot before the read, none when a write was
  // under way.
  void enterRead(const std::string& fullKey, const RecordPtr& r, std::optional<uint64_t> seen,
                 uint64_t generation);

  const Options options_;
  std::unique_ptr<Cache> cache_;  // null without CacheSize
  // With the read cache: writes per slot (kWriteCountSlots).
  std::unique_ptr<WriteCount[]> writeCounts_;
  std::atomic<uint64_t> cacheGeneration_{0};  // raised by every ClearCache
  const bool delayWrites_;        // the write cache exists
  foundation::concurrency::AdaptiveMutex writeCacheLock_;
  std::unordered_map<std::string, RecordPtr> writeCache_;  // guarded by writeCacheLock_
  // Records taken out of writeCache_ whose write is under way; guarded by
  // writeCacheLock_, changed only by the holder of flushLock_.
  std::unordered_map<std::string, RecordPtr> writing_;
  // Held over every write of waiting records (a flush, an eviction without
  // delayed writer) and by a deletion of the delayed database, so that a
  // waiting write never lands after a deletion of its key.
  std::mutex flushLock_;
  // Delayed writers running now.
  std::atomic<int> writersRunning_{0};
  // Asks the delayed writer for a full flush; one request is kept while it
  // is busy.
  concurrency::Channel<bool> triggerCacheWrite_{1};
};

using InterfacePtr = std::shared_ptr<Interface>;

// NewInterface makes an interface with opts (none: all defaults). clock
// drives the read cache's expiry; tests inject their own.
InterfacePtr NewInterface();
InterfacePtr NewInterface(const Options& opts, cache::arc::Clock clock = cache::arc::SystemClock());

}  // namespace foundation::database
