#include "foundation/database/interface.hpp"

#include <atomic>
#include <optional>
#include <vector>

#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/concurrency/ticker.hpp"
#include "foundation/log/log.hpp"
#include "foundation/utils/quote.hpp"

namespace foundation::database {

namespace cc = concurrency;

namespace {

std::atomic<int64_t>& putManyIdleNanos() {
  static std::atomic<int64_t> v{std::chrono::nanoseconds(std::chrono::seconds(1)).count()};
  return v;
}

// The interface whose flushLock_ this thread holds: an eviction it causes
// then leaves the waiting record for the next flush.
thread_local const void* flushLockHolder = nullptr;

// Holds an interface's flushLock_ (when asked to) and marks this thread as
// its holder.
class FlushHold {
 public:
  FlushHold(std::mutex& m, const void* owner, bool take = true) {
    if (!take) return;
    lock_ = std::unique_lock<std::mutex>(m);
    prev_ = flushLockHolder;
    flushLockHolder = owner;
  }
  // Holds it only when it is free now.
  FlushHold(std::mutex& m, const void* owner, std::try_to_lock_t) {
    lock_ = std::unique_lock<std::mutex>(m, std::try_to_lock);
    if (!lock_.owns_lock()) return;
    prev_ = flushLockHolder;
    flushLockHolder = owner;
  }
  bool Holds() const { return lock_.owns_lock(); }
  ~FlushHold() {
    if (lock_.owns_lock()) flushLockHolder = prev_;
  }
  FlushHold(const FlushHold&) = delete;
  FlushHold& operator=(const FlushHold&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
  const void* prev_ = nullptr;
};

std::string fullKey(std::string_view dbName, std::string_view dbKey) {
  std::string k;
  k.reserve(dbName.size() + 1 + dbKey.size());
  k.append(dbName);
  k.push_back(':');
  k.append(dbKey);
  return k;
}

// One PutMany batch, shared by the put function and its forwarding thread.
//
// The storage's final result is received once, by whoever gets to it first,
// and published in result (then resultReady closes), so that the put
// function and the forwarder never wait on a storage that stopped reading.
struct BatchState {
  std::string dbName;
  Options opts;
  // Records from the caller to the forwarder; closed to end the batch.
  cc::Channel<RecordPtr> queue{Interface::kBatchQueueCapacity};
  storage::Batch batch;

  std::mutex mu;
  bool finished = false;     // guarded by mu
  Error internalErr;         // guarded by mu
  Error result;              // guarded by mu; valid once resultReady is closed
  bool resultTaken = false;  // guarded by mu; an answer after the end gave it
  cc::Signal resultReady;

  void publish(const Error& err) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (resultReady.IsClosed()) return;
      result = err;
    }
    resultReady.Close();
  }

  Error published() {
    std::lock_guard<std::mutex> g(mu);
    return result;
  }

  // The final result if it arrived, without waiting.
  std::optional<Error> tryResult() {
    if (resultReady.IsClosed()) return published();
    auto got = batch.Result.TryReceive();
    if (!got.ok()) return std::nullopt;
    publish(*got.item);
    return published();
  }

  Error waitResult() {
    std::optional<Error> got;
    cc::Select({cc::SignalCase(resultReady), cc::RecvCase(batch.Result, got)});
    if (got) publish(*got);
    return published();
  }

  // The final result, answered once after the batch ended.
  Error takeResult() {
    Error err = waitResult();
    std::lock_guard<std::mutex> g(mu);
    resultTaken = true;
    return err;
  }

  // The answer of a put after the batch ended: the idle time-out, else the
  // final result if nobody was answered it yet, else "batch is closed".
  Error finishedAnswer() {
    (void)tryResult();
    std::lock_guard<std::mutex> g(mu);
    if (internalErr) return internalErr;
    if (resultReady.IsClosed() && !resultTaken) {
      resultTaken = true;
      return result;
    }
    return errors::New("batch is closed");
  }

  void forward() {
    for (;;) {
      auto got = queue.ReceiveFor(Interface::PutManyIdleTimeout());
      if (got.closed) break;
      if (!got.ok()) {
        std::lock_guard<std::mutex> g(mu);
        if (!finished) {
          internalErr = errors::New("timeout: putmany unused for too long");
          finished = true;
        }
        // Records that slipped in before the close still go to the storage.
        queue.Close();
        continue;
      }
      RecordPtr r = std::move(*got.item);
      r->Lock();
      opts.Apply(*r);
      r->Unlock();
      std::optional<Error> res;
      cc::Selected s = cc::Select({cc::SendCase(batch.Records, r), cc::SignalCase(resultReady),
                                   cc::RecvCase(batch.Result, res)});
      if (res) publish(*res);
      if (s.index == 0 && !s.closed) continue;
      // The storage ended the batch (failure or refusal): stop forwarding.
      if (s.closed) (void)waitResult();
      break;
    }
    batch.Records.Close();
  }
};

PutFunc failingPut(Error err) {
  return [err](const RecordPtr&) { return err; };
}

}  // namespace

// Options

void Options::Apply(record::Record& r) const {
  r.UpdateMeta();
  auto m = r.GetMeta();
  if (AlwaysMakeSecret) m->MakeSecret();
  if (AlwaysMakeCrownjewel) m->MakeCrownJewel();
  // Both expiry setters overwrite the deletion time; a deleted record stays
  // deleted.
  if (m->IsDeleted()) return;
  if (AlwaysSetAbsoluteExpiry > 0) {
    m->SetAbsoluteExpiry(AlwaysSetAbsoluteExpiry);
  } else if (AlwaysSetRelativateExpiry > 0) {
    m->SetRelativateExpiry(AlwaysSetRelativateExpiry);
  }
}

bool Options::hasAccessPermission(record::Record& r) const {
  if (HasAllPermissions()) return true;
  r.Lock();
  auto m = r.GetMeta();
  bool ok = record::CheckPermission(m.get(), Local, Internal);
  r.Unlock();
  return ok;
}

// Interface

Interface::Interface(const Options& opts, cache::arc::Clock clock)
    : options_(opts), delayWrites_(opts.CacheSize > 0 && !opts.DelayCachedWrites.empty()) {
  if (options_.CacheSize > 0) {
    Cache::EvictFunc onEvict;
    if (delayWrites_) {
      onEvict = [this](const std::string& k, const RecordPtr& v) { cacheEvictHandler(k, v); };
      writeCache_.reserve(static_cast<size_t>(options_.CacheSize) / 2);
    }
    cache_ = std::make_unique<Cache>(static_cast<size_t>(options_.CacheSize), std::move(onEvict),
                                     std::move(clock));
    writeCounts_ = std::make_unique<WriteCount[]>(kWriteCountSlots);
  }
}

InterfacePtr NewInterface() { return NewInterface(Options{}); }

InterfacePtr NewInterface(const Options& opts, cache::arc::Clock clock) {
  return std::make_shared<Interface>(opts, std::move(clock));
}

cc::Duration Interface::PutManyIdleTimeout() {
  return std::chrono::nanoseconds(putManyIdleNanos().load(std::memory_order_relaxed));
}

void Interface::SetPutManyIdleTimeoutForTesting(cc::Duration d) {
  putManyIdleNanos().store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                           std::memory_order_relaxed);
}

RecordPtr Interface::checkCache(const std::string& key, bool& deleted) {
  deleted = false;
  if (!cache_) return nullptr;
  if (auto got = cache_->Get(key)) return std::move(*got);
  return checkWaiting(key, deleted);
}

RecordPtr Interface::checkWaiting(const std::string& key, bool& deleted) {
  // A waiting write is the newest state even when the read cache dropped it
  // (ClearCache, or an eviction whose write is still under way).
  RecordPtr r = checkWriteCache(key);
  deleted = r && isDeleted(r);
  return deleted ? nullptr : r;
}

bool Interface::isDeleted(const RecordPtr& r) {
  r->Lock();
  auto m = r->GetMeta();
  const bool deleted = m && m->IsDeleted();
  r->Unlock();
  return deleted;
}

bool Interface::writerTakesDeletions(std::string_view dbName) const {
  return delayWrites_ && writersRunning_.load() > 0 && dbName == options_.DelayCachedWrites;
}

bool Interface::delayDeletion(const std::string& key, const RecordPtr& r) {
  if (!writerTakesDeletions(r->DatabaseName())) return false;
  bool full = false;
  {
    // Waiting first: it replaces a waiting write of the key, and a write
    // under way lands before the next flush writes the deletion.
    std::lock_guard g(writeCacheLock_);
    writeCache_.insert_or_assign(key, r);
    full = writeCache_.size() >= 2 * static_cast<size_t>(options_.CacheSize);
  }
  if (cache_) cache_->Remove(key);
  if (full) {
    relieveWriteCache();
  } else {
    (void)triggerCacheWrite_.TrySend(true);
  }
  return true;
}

void Interface::relieveWriteCache() {
  const size_t full = 2 * static_cast<size_t>(options_.CacheSize);
  auto waiting = [this] {
    std::lock_guard g(writeCacheLock_);
    return writeCache_.size();
  };
  {
    FlushHold hold(flushLock_, this, std::try_to_lock);
    if (hold.Holds()) {
      flushWriteCacheLocked(0);
      return;
    }
  }
  // A flush is under way. Callers that each wrote what came in meanwhile
  // would queue up for one small write after another; the writer takes it
  // all with its next flush, unless it falls far behind. The bound rides out
  // a slow sync of the storage without holding the callers up.
  if (writersRunning_.load() > 0 && waiting() < kFarBehind * full) {
    (void)triggerCacheWrite_.TrySend(true);
    return;
  }
  FlushHold hold(flushLock_, this);
  if (waiting() >= full) flushWriteCacheLocked(0);
}

bool Interface::lookUpCached(std::string_view dbName, std::string_view dbKey, bool mustBeWriteable,
                             Got& out) {
  auto c = getController(dbName);
  if (!c) {
    out.err = c.error();
    return true;
  }
  out.ctrl = std::move(*c);
  if (mustBeWriteable && out.ctrl->ReadOnly()) {
    out.err = ErrReadOnly();
    return true;
  }
  bool deleted = false;
  RecordPtr r = checkCache(fullKey(dbName, dbKey), deleted);
  return answerCached(std::move(r), deleted, out);
}

bool Interface::answerCached(RecordPtr r, bool deleted, Got& out) {
  if (deleted) {
    // The deletion waits to be written.
    out.err = ErrNotFound();
    return true;
  }
  if (!r) return false;
  if (!options_.hasAccessPermission(*r)) {
    out.err = ErrPermissionDenied();
  } else {
    out.r = std::move(r);
  }
  return true;
}

Interface::Got Interface::getRecord(std::string_view dbName, std::string_view dbKey,
                                    bool mustBeWriteable) {
  Got out;
  if (lookUpCached(dbName, dbKey, mustBeWriteable, out)) return out;
  const uint64_t generation = cacheGeneration_.load();
  std::string key;
  std::optional<uint64_t> seen;
  if (cache_) {
    key = fullKey(dbName, dbKey);
    // Ended first: equal counts then mean that no write was under way when
    // the begun one was taken.
    WriteCount& wc = writeCountOf(key);
    const uint64_t ended = wc.ended.load();
    const uint64_t begun = wc.begun.load();
    if (begun == ended) seen = begun;
    // A write that ended before the count was taken may wait still, or be
    // on its way to the storage: it is newer than what the storage holds.
    bool deleted = false;
    RecordPtr waiting = checkWaiting(key, deleted);
    if (answerCached(std::move(waiting), deleted, out)) return out;
  }
  auto got = out.ctrl->Get(dbKey);
  if (!got) {
    out.err = got.error();
    return out;
  }
  RecordPtr r = std::move(*got);
  if (!options_.hasAccessPermission(*r)) {
    out.err = ErrPermissionDenied();
    return out;
  }
  if (cache_) enterRead(key, r, seen, generation);
  out.r = std::move(r);
  return out;
}

void Interface::enterRead(const std::string& key, const RecordPtr& r, std::optional<uint64_t> seen,
                          uint64_t generation) {
  if (!seen) return;
  WriteCount& wc = writeCountOf(key);
  // A clear that ran since the storage read may have been meant to drop this
  // very record (a purge of the storage follows it).
  auto unchanged = [&] {
    return wc.begun.load() == *seen && cacheGeneration_.load() == generation;
  };
  if (!unchanged()) return;
  r->Lock();
  auto m = r->GetMeta();
  const int64_t ttl = m ? m->GetRelativeExpiry() : -1;
  r->Unlock();
  // A read never replaces what a write entered meanwhile.
  if (!cache_->Add(key, r,
                   ttl < 0 ? std::nullopt
                           : std::optional(std::chrono::nanoseconds(std::chrono::seconds(ttl))))) {
    return;
  }
  if (unchanged()) return;
  // A write began before the entry and may have stored after the read, and
  // found the key empty after its store (another writer dropped it): this
  // record may be older than the storage's. The write's own record, if it
  // replaced this one, stays.
  if (auto cur = cache_->Get(key); cur && *cur == r) cache_->Remove(key);
}

Interface::WriteCount& Interface::writeCountOf(const std::string& key) {
  return writeCounts_[std::hash<std::string>{}(key) % kWriteCountSlots];
}

// One write of a key, counted from before it enters the caches until after
// its last look at the read cache.
class Interface::WriteScope {
 public:
  WriteScope(Interface& i, const std::string& key)
      : wc_(i.cache_ ? &i.writeCountOf(key) : nullptr) {
    if (wc_) wc_->begun.fetch_add(1);
  }
  ~WriteScope() {
    if (wc_) wc_->ended.fetch_add(1);
  }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

 private:
  WriteCount* const wc_;
};

Interface::Got Interface::getMeta(std::string_view dbName, std::string_view dbKey,
                                  bool mustBeWriteable) {
  Got out;
  if (lookUpCached(dbName, dbKey, mustBeWriteable, out)) {
    if (out.r) {
      out.r->Lock();
      out.meta = out.r->GetMeta();
      out.r->Unlock();
      out.r.reset();
    }
    return out;
  }
  auto m = out.ctrl->GetMeta(dbKey);
  if (!m) {
    out.err = m.error();
    return out;
  }
  if (!options_.HasAllPermissions() &&
      !record::CheckPermission(m->get(), options_.Local, options_.Internal)) {
    out.err = ErrPermissionDenied();
    return out;
  }
  out.meta = std::move(*m);
  return out;
}

Result<RecordPtr> Interface::Get(std::string_view key) {
  auto [dbName, dbKey] = record::ParseKey(key);
  Got g = getRecord(dbName, dbKey, false);
  if (g.err) return errors::Unexpected(g.err);
  return std::move(g.r);
}

Result<bool> Interface::Exists(std::string_view key) {
  auto [dbName, dbKey] = record::ParseKey(key);
  Got g = getRecord(dbName, dbKey, false);
  if (g.err) {
    if (errors::Is(g.err, ErrNotFound())) return false;
    return errors::Unexpected(g.err);
  }
  return true;
}

Error Interface::Put(const RecordPtr& r) { return put(r, false); }

Error Interface::PutNew(const RecordPtr& r) { return put(r, true); }

Error Interface::put(const RecordPtr& r, bool asNew) {
  const std::string dbName = r->DatabaseName();
  ControllerPtr ctrl;
  if (options_.HasAllPermissions()) {
    auto c = getController(dbName);
    if (!c) return c.error();
    ctrl = std::move(*c);
  } else {
    Got g = getMeta(dbName, r->DatabaseKey(), true);
    if (g.err && !errors::Is(g.err, ErrNotFound())) return g.err;
    if (!g.ctrl) return g.err;
    ctrl = std::move(g.ctrl);
  }
  if (ctrl->ReadOnly()) return ErrReadOnly();

  r->Lock();
  if (asNew) {
    if (auto m = r->GetMeta()) m->Reset();
  }
  options_.Apply(*r);
  auto m = r->GetMeta();
  bool deleted = m->IsDeleted();
  int64_t ttl = m->GetRelativeExpiry();
  r->Unlock();

  const std::string key = cache_ ? r->Key() : std::string();
  WriteScope scope(*this, key);
  if (deleted && delayDeletion(key, r)) return Error{};
  if (updateCache(key, r, true, deleted, ttl)) {
    bool full = false;
    {
      std::lock_guard g(writeCacheLock_);
      full = writeCache_.size() >= 2 * static_cast<size_t>(options_.CacheSize);
    }
    if (full) relieveWriteCache();
    return Error{};
  }

  Error err;
  {
    // A deletion lands after any write of its key under way.
    FlushHold hold(flushLock_, this,
                   deleted && delayWrites_ && dbName == options_.DelayCachedWrites);
    r->Lock();
    err = ctrl->Put(r);
    r->Unlock();
  }
  if (cache_) {
    if (err || deleted) {
      // The read cache took the record before the write: a write that
      // failed must not be answered from it, and a write of the key that
      // entered it meanwhile may have been stored before this deletion. The
      // next read goes to the storage.
      cache_->Remove(key);
    } else if (auto cached = cache_->Get(key); cached && *cached != r) {
      // Another writer of the key entered its record between this one's
      // entry and store; which of the two the storage holds is not known
      // here, so neither is answered from the cache.
      cache_->Remove(key);
    }
  }
  return err;
}

Error Interface::Delete(std::string_view key) {
  auto [dbName, dbKey] = record::ParseKey(key);
  Got g = getRecord(dbName, dbKey, true);
  if (g.err) return g.err;
  if (g.ctrl->ReadOnly()) return ErrReadOnly();
  RecordPtr r = g.r;
  const std::string full = fullKey(dbName, dbKey);
  WriteScope scope(*this, full);
  if (writerTakesDeletions(dbName)) {
    // The delayed writer writes the deletion with its next batch, asked for
    // at once; nobody waits for the storage.
    r->Lock();
    options_.Apply(*r);
    r->GetMeta()->Delete();
    r->Unlock();
    if (delayDeletion(full, r)) return Error{};
  }
  // A write of this key still waiting is dropped (or, without a delayed
  // writer, written first by the eviction), and one under way finishes
  // before the deletion is written, so that none lands after it.
  updateCache(full, g.r, false, true, -1);

  Error err;
  {
    FlushHold hold(flushLock_, this, delayWrites_ && dbName == options_.DelayCachedWrites);
    r->Lock();
    options_.Apply(*r);
    r->GetMeta()->Delete();
    err = g.ctrl->Put(r);
    r->Unlock();
  }

  // A read that raced with the deletion may have cached the record again.
  if (cache_) cache_->Remove(full);
  return err;
}

Error Interface::MakeSecret(std::string_view key) { return setFlag(key, true); }

Error Interface::MakeCrownJewel(std::string_view key) { return setFlag(key, false); }

Error Interface::setFlag(std::string_view key, bool secret) {
  auto [dbName, dbKey] = record::ParseKey(key);
  Got g = getRecord(dbName, dbKey, true);
  if (g.err) return g.err;
  if (g.ctrl->ReadOnly()) return ErrReadOnly();
  RecordPtr r = g.r;
  const std::string full = fullKey(dbName, dbKey);
  WriteScope scope(*this, full);
  r->Lock();
  options_.Apply(*r);
  if (secret) {
    r->GetMeta()->MakeSecret();
  } else {
    r->GetMeta()->MakeCrownJewel();
  }
  Error err = g.ctrl->Put(r);
  r->Unlock();
  // The flag went into the record the read cache holds; it was not stored.
  if (err && cache_) cache_->Remove(full);
  return err;
}

Result<storage::IteratorPtr> Interface::Query(const QueryPtr& q) {
  if (Error err = q->Check()) return errors::Unexpected(err);
  auto c = getController(q->DatabaseName());
  if (!c) return errors::Unexpected(c.error());
  return (*c)->Query(*q, options_.Local, options_.Internal);
}

std::pair<int, Error> Interface::Purge(const Context& ctx, const QueryPtr& q) {
  if (Error err = q->Check()) return {0, err};
  auto c = getController(q->DatabaseName());
  if (!c) return {0, c.error()};
  if ((*c)->ReadOnly()) return {0, ErrReadOnly()};
  return (*c)->Purge(ctx, *q, options_.Local, options_.Internal);
}

Result<std::shared_ptr<Subscription>> Interface::Subscribe(const QueryPtr& q) {
  if (Error err = q->Check()) return errors::Unexpected(err);
  auto c = getController(q->DatabaseName());
  if (!c) return errors::Unexpected(c.error());
  auto sub = std::make_shared<Subscription>(q, options_.Local, options_.Internal);
  (*c)->addSubscription(sub);
  return sub;
}

PutFunc Interface::PutMany(std::string_view dbName) {
  if (!options_.HasAllPermissions()) return failingPut(ErrPermissionDenied());
  auto c = getController(dbName);
  if (!c) return failingPut(c.error());
  if ((*c)->ReadOnly()) return failingPut(ErrReadOnly());

  auto st = std::make_shared<BatchState>();
  st->dbName = std::string(dbName);
  st->opts = options_;
  st->batch = (*c)->PutMany();
  if (Error err = cc::TrySpawn([st] { st->forward(); })) {
    // Ends the storage's side of the batch; nothing was written.
    st->batch.Records.Close();
    return failingPut(errors::Wrap(err, "cannot start batch"));
  }

  return [st](const RecordPtr& r) -> Error {
    {
      std::unique_lock<std::mutex> g(st->mu);
      if (st->finished) {
        g.unlock();
        return st->finishedAnswer();
      }
      if (!r) {
        st->finished = true;
        g.unlock();
        st->queue.Close();
        return st->takeResult();
      }
    }
    if (r->DatabaseName() != st->dbName) return errors::New("record out of database scope");
    // A storage that gave up answers at once instead of taking more records.
    if (auto res = st->tryResult()) return *res;
    RecordPtr item = r;
    std::optional<Error> res;
    cc::Selected s = cc::Select({cc::SendCase(st->queue, item), cc::SignalCase(st->resultReady),
                                 cc::RecvCase(st->batch.Result, res)});
    if (res) st->publish(*res);
    if (s.index == 0 && !s.closed) return Error{};
    if (s.index == 0) return st->finishedAnswer();  // ended meanwhile
    return st->published();
  };
}

// Caches

bool Interface::updateCache(const std::string& key, const RecordPtr& r, bool write, bool remove,
                            int64_t ttl) {
  if (!cache_) return false;
  if (remove) {
    cache_->Remove(key);
    if (delayWrites_) {
      // Waiting writes outlive ClearCache; none may land after a deletion.
      std::lock_guard g(writeCacheLock_);
      writeCache_.erase(key);
    }
    return false;
  }
  // Reads enter their records through enterRead.
  if (!write) return false;
  // Waiting first, cached second: an eviction of this key at any moment
  // then finds the waiting record and writes it.
  bool delayed = delayWrites_ && r->DatabaseName() == options_.DelayCachedWrites;
  if (delayed) {
    std::lock_guard g(writeCacheLock_);
    writeCache_.insert_or_assign(key, r);
  }
  if (ttl < 0) {
    cache_->Set(key, r);
  } else {
    cache_->SetWithExpiry(key, r, std::chrono::seconds(ttl));
  }
  // Another write of the key that came between the two steps waits now; the
  // cache must not answer this older record instead. Look-ups then find the
  // waiting one.
  if (delayed && checkWriteCache(key) != r) cache_->Remove(key);
  return delayed;
}

RecordPtr Interface::checkWriteCache(const std::string& key) {
  if (!delayWrites_) return nullptr;
  std::lock_guard g(writeCacheLock_);
  if (auto it = writeCache_.find(key); it != writeCache_.end()) return it->second;
  if (auto it = writing_.find(key); it != writing_.end()) return it->second;
  return nullptr;
}

void Interface::cacheEvictHandler(const std::string& key, const RecordPtr&) {
  {
    std::lock_guard g(writeCacheLock_);
    if (!writeCache_.contains(key)) return;
  }
  // The delayed writer writes it with its next flush. Without one, this
  // thread writes it, outside writeCacheLock_; a thread that is writing
  // waiting records already leaves it for the next flush.
  if (writersRunning_.load() == 0 && flushLockHolder != this) writeEvicted(key);
  (void)triggerCacheWrite_.TrySend(true);
}

void Interface::writeEvicted(const std::string& key) {
  FlushHold hold(flushLock_, this);
  RecordPtr r;
  {
    std::lock_guard g(writeCacheLock_);
    auto it = writeCache_.find(key);
    if (it == writeCache_.end()) return;  // flushed or deleted meanwhile
    r = it->second;
    writing_.insert_or_assign(key, r);
    writeCache_.erase(it);
  }
  std::string dbName = r->DatabaseName();
  if (auto c = getController(dbName); !c) {
    log::Warningf("database: failed to write evicted cache entry {}: database {} does not exist",
                  utils::Quote(key), utils::Quote(dbName));
  } else {
    r->Lock();
    Error err = (*c)->Put(r);
    r->Unlock();
    if (err) {
      log::Warningf("database: failed to write evicted cache entry {} to database: {}",
                    utils::Quote(key), err.Message());
    }
  }
  std::lock_guard g(writeCacheLock_);
  writing_.erase(key);
}

void Interface::flushWriteCacheLocked(int thresholdPercent) {
  std::unordered_map<std::string, RecordPtr> batch;
  {
    std::lock_guard g(writeCacheLock_);
    if (writeCache_.empty()) return;
    int64_t fill = static_cast<int64_t>(writeCache_.size()) * 100 / options_.CacheSize;
    if (fill < thresholdPercent) return;
    batch.swap(writeCache_);
    writing_ = batch;
  }
  bool failed = false;
  PutFunc put = PutMany(options_.DelayCachedWrites);
  for (auto& [key, r] : batch) {
    if (Error err = put(r)) {
      failed = true;
      log::Warningf("database: failed to write write-cached entry to {} database: {}",
                    utils::Quote(options_.DelayCachedWrites), err.Message());
    }
  }
  if (Error err = put(nullptr)) {
    failed = true;
    log::Warningf("database: failed to finish flushing write cache to {} database: {}",
                  utils::Quote(options_.DelayCachedWrites), err.Message());
  }
  // The read cache holds these records; what may not have reached the
  // storage must not be answered from it. Reads then go to the storage (or
  // find a newer waiting write). A read that raced with a deletion may have
  // cached the stored record again; it goes too.
  if (cache_) {
    for (auto& [key, r] : batch) {
      if (failed || isDeleted(r)) cache_->Remove(key);
    }
  }
  std::lock_guard g(writeCacheLock_);
  writing_.clear();
}

void Interface::flushWriteCache(int thresholdPercent) {
  FlushHold hold(flushLock_, this);
  flushWriteCacheLocked(thresholdPercent);
}

void Interface::FlushCache() {
  if (delayWrites_) flushWriteCache(0);
}

void Interface::ClearCache() {
  if (!cache_) return;
  cacheGeneration_.fetch_add(1);
  cache_->Purge();
}

Error Interface::DelayedCacheWriter(const Context& ctx) {
  cc::Ticker threshold(kThresholdFlushPeriod);
  cc::Ticker forced(kForcedFlushPeriod);
  Error err = DelayedCacheWriter(ctx, DelayedWriterTicks{threshold.C(), forced.C()});
  threshold.Stop();
  forced.Stop();
  return err;
}

Error Interface::DelayedCacheWriter(const Context& ctx, const DelayedWriterTicks& ticks) {
  if (!delayWrites_) {
    return errors::New("delayed cache writer is not applicable to this database interface");
  }
  if (Error err = PutMany(options_.DelayCachedWrites)(nullptr)) return err;
  writersRunning_.fetch_add(1);
  struct Running {
    std::atomic<int>& n;
    ~Running() { n.fetch_sub(1); }
  } running{writersRunning_};
  auto forced = ticks.Forced;
  auto threshold = ticks.Threshold;
  for (;;) {
    std::optional<cc::TimePoint> forcedTick, thresholdTick;
    std::optional<bool> trigger;
    cc::Selected s =
        cc::Select({cc::RecvCase(forced, forcedTick), cc::RecvCase(threshold, thresholdTick),
                    cc::RecvCase(triggerCacheWrite_, trigger), cc::DoneCase(ctx)});
    if (s.closed) {
      // A tick source that went away never ticks again.
      if (s.index == 0) forced = cc::Channel<cc::TimePoint>();
      if (s.index == 1) threshold = cc::Channel<cc::TimePoint>();
      continue;
    }
    switch (s.index) {
      case 1:
        flushWriteCache(kThresholdPercent);
        break;
      case 3:
        flushWriteCache(0);
        return Error{};
      default:
        flushWriteCache(0);
        break;
    }
  }
}

}  // namespace foundation::database
