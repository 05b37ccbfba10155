#include "foundation/database/storage/bbolt/bbolt.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/concurrency/writer_preferring_mutex.hpp"
#include "foundation/log/log.hpp"

namespace foundation::database::storage::bbolt {

namespace cc = foundation::concurrency;

namespace {

std::mutex& optionsMu() {
  static std::mutex* m = new std::mutex();
  return *m;
}
Options& defaultOptions() {
  static Options* o = new Options();
  return *o;
}

Error lmdbError(int rc, std::string_view what) {
  return errors::Errorf("{}: {}", what, mdb_strerror(rc));
}

// The smallest map an open falls back to when the address space cannot take
// the configured one.
constexpr size_t kLeastMapSize = size_t{64} << 20;

// Under a limit on the address space (RLIMIT_AS) a map starts small and
// grows with the data: at most this, and at most a share of what the limit
// leaves, so that the databases of a process never take the room its
// threads and heap need. What the file holds is mapped whatever the share.
constexpr size_t kLimitedMapSize = size_t{64} << 20;
constexpr size_t kLimitedShare = 16;
constexpr size_t kLeastLimitedMapSize = size_t{1} << 20;
// Read transactions the file's environment holds at once (the pool, walks
// and gets side by side).
constexpr unsigned kMaxReaders = 1024;

std::mutex& mapHookMu() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::function<size_t(size_t, size_t)>& mapHook() {
  static auto* h = new std::function<size_t(size_t, size_t)>();
  return *h;
}

}  // namespace

namespace detail {
void SetMapSizeForTesting(std::function<size_t(size_t, size_t)> hook) {
  std::lock_guard<std::mutex> g(mapHookMu());
  mapHook() = std::move(hook);
}
}  // namespace detail

namespace {

// The size to hand LMDB for a mapping of size bytes, in a growth from a
// map of from bytes or (from 0) to map the file again: size itself but in
// tests.
size_t mapRequest(size_t size, size_t from) {
  std::lock_guard<std::mutex> g(mapHookMu());
  return mapHook() ? mapHook()(size, from) : size;
}

// Whether the address space takes size more bytes now.
bool addressSpaceTakes(size_t size) {
  void* probe =
      ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  ::munmap(probe, size);
  return true;
}

size_t roundUpTo(uint64_t n, size_t unit) {
  return static_cast<size_t>((n + unit - 1) / unit * unit);
}

// What RLIMIT_AS leaves the process to map; none without a limit.
std::optional<uint64_t> freeAddressSpace() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  uint64_t used = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    unsigned long pages = 0;
    if (std::fscanf(f, "%lu", &pages) == 1) used = uint64_t{pages} * ::sysconf(_SC_PAGESIZE);
    std::fclose(f);
  }
  return lim.rlim_cur > used ? lim.rlim_cur - used : 0;
}

// The map an open starts from for a file of fileSize bytes.
size_t startMapSize(size_t configured, uint64_t fileSize) {
  size_t size = configured;
  if (auto free = freeAddressSpace()) {
    const size_t share = std::clamp<uint64_t>(*free / kLimitedShare, kLeastLimitedMapSize,
                                              kLimitedMapSize);
    size = std::min(size, roundUpTo(share, ::sysconf(_SC_PAGESIZE)));
  }
  return std::max(size, roundUpTo(fileSize, kLeastLimitedMapSize));
}

// Creates an environment and opens path with the map size; LMDB itself
// raises it to what the file holds. *env is null after a failure.
int openEnvOnce(MDB_env** env, const std::string& path, size_t mapSize, unsigned maxReaders) {
  int rc = mdb_env_create(env);
  if (rc != 0) {
    *env = nullptr;
    return rc;
  }
  rc = mdb_env_set_mapsize(*env, mapSize);
  if (rc == 0 && maxReaders > 0) rc = mdb_env_set_maxreaders(*env, maxReaders);
  if (rc == 0) rc = mdb_env_open(*env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc == 0) return 0;
  mdb_env_close(*env);
  *env = nullptr;
  return rc;
}

// openEnvOnce with the map size halved while the address space cannot take
// it (a limit on it, RLIMIT_AS).
int openEnv(MDB_env** env, const std::string& path, size_t mapSize, unsigned maxReaders) {
  for (;;) {
    int rc = openEnvOnce(env, path, mapSize, maxReaders);
    if (rc != ENOMEM || mapSize / 2 < kLeastMapSize) return rc;
    mapSize /= 2;
  }
}

// The handle of the one bucket (LMDB's main database).
int openBucket(MDB_env* env, unsigned txnFlags, MDB_dbi* dbi) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env, nullptr, txnFlags, &txn);
  if (rc != 0) return rc;
  rc = mdb_dbi_open(txn, nullptr, 0, dbi);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return rc;
  }
  return mdb_txn_commit(txn);
}

MDB_val val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view view(const MDB_val& v) {
  return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
}
std::span<const uint8_t> bytes(const MDB_val& v) {
  return std::span<const uint8_t>(static_cast<const uint8_t*>(v.mv_data), v.mv_size);
}

// A stored entry that does not decode, named by its full key.
Error undecodable(const Error& err, std::string_view dbName, std::string_view key) {
  return errors::Wrapf(err, "could not decode {}:{}", dbName, key);
}

// A write that map growth may ask to run again from the start.
using WriteFn = std::function<Error(MDB_txn*)>;
// Marks a write that found the map full; it is never returned to callers.
const Error& errMapFull() {
  static const Error* e = new Error(errors::Sentinel("map full"));
  return *e;
}

class QueryWalk;

class BBolt final : public Interface,
                    public Batcher,
                    public MetaHandler,
                    public Purger,
                    public std::enable_shared_from_this<BBolt> {
 public:
  BBolt(std::string name, Options opts) : name_(std::move(name)), opts_(opts) {}
  ~BBolt() override { closeEnv(); }

  Error open(const std::string& path);

  Error Delete(std::string_view key) override;
  Result<RecordPtr> Get(std::string_view key) override;
  bool Injected() override { return false; }
  Error MaintainRecordStates(const Context& ctx, TimePoint purgeDeletedBefore,
                             bool shadowDelete) override;
  Result<RecordPtr> Put(const RecordPtr& r) override;
  Result<IteratorPtr> Query(query::Query& q, bool local, bool internal) override;
  bool ReadOnly() override { return false; }
  Error Shutdown() override;

  Batch PutMany(bool shadowDelete) override;
  Result<std::shared_ptr<record::Meta>> GetMeta(std::string_view key) override;
  std::pair<int, Error> Purge(const Context& ctx, query::Query& q, bool local, bool internal,
                              bool shadowDelete) override;

 private:
  struct Op {
    std::string key;
    std::string value;
    bool del = false;
  };

  Error checkKey(std::string_view key) const;
  // Takes envMu_ shared into l with the file mapped: when a failed growth
  // left it without a map, one attempt to map it again comes first. l is
  // not held after an error.
  Error lockEnv(std::shared_lock<cc::WriterPreferringMutex>& l);
  // Runs fn in a write transaction and commits; grows the map and runs fn
  // again when it is full.
  Error update(const WriteFn& fn);
  // Doubles the map unless it changed from seenSize meanwhile; grows it by
  // less (down to 1 MiB) when the address space cannot take the double
  // and the reserve beside it. The open walks give up their snapshots
  // first: no transaction may stay open over a resize.
  Error grow(size_t seenSize);
  // After a remapping that failed, LMDB holds no map, and no call may reach
  // it again: every transaction ends and the environment closes, to be
  // opened again at size. REQUIRES: envMu_ held exclusively, walksMu_
  // held, the walks released.
  void loseMap(size_t size);
  // One attempt to open the environment again at the size it had.
  // REQUIRES: envMu_ held exclusively, no map.
  Error remap();
  // REQUIRES: envMu_ held, a map.
  size_t mapSize();
  // Ends the pooled transactions and closes the environment, and the
  // file's lock with it unless keepLock.
  void closeEnv(bool keepLock = false);
  void runQuery(query::Query q, bool local, bool internal,
                const std::shared_ptr<iterator::Iterator>& it);
  Error writeOps(const std::vector<Op>& ops);
  void runBatch(Batch b, bool shadowDelete);
  // One purge transaction; sets *count and *reachedEnd.
  Error purgeChunk(const Context& ctx, const query::Query& q, bool local, bool internal,
                   bool shadowDelete, int* count, bool* reachedEnd);

  // A read transaction from the pool (renewed) or a new one; and back.
  // REQUIRES: envMu_ held (shared).
  int beginRead(MDB_txn** txn);
  void endRead(MDB_txn* txn);
  friend class QueryWalk;

  const std::string name_;
  const Options opts_;
  std::mutex poolMu_;
  std::vector<MDB_txn*> readPool_;  // reset read transactions; guarded by poolMu_
  // Shared over every transaction and every step of a query's walk,
  // exclusive for resizing the map and closing. A waiting resize goes ahead
  // of later readers.
  cc::WriterPreferringMutex envMu_;
  // Shared by each query while its walk lives, exclusive for closing: the
  // open walks end before the environment does.
  cc::WriterPreferringMutex lifeMu_;
  // The walks with a read transaction; guarded by walksMu_ (taken after
  // envMu_).
  std::mutex walksMu_;
  std::vector<QueryWalk*> walks_;
  std::string path_;
  // Null once closed, and between a failed remapping and the next open
  // (closed_ false): then lostSize_ is the size to map again.
  MDB_env* env_ = nullptr;  // guarded by envMu_
  MDB_dbi dbi_ = 0;
  bool closed_ = false;   // guarded by envMu_
  size_t lostSize_ = 0;   // guarded by envMu_
  int lockFd_ = -1;
  size_t maxKey_ = 511;
};

Error errNotOpen() { return errors::New("database not open"); }

Error errNoMap(size_t size, int rc) {
  return errors::Errorf(
      "the database file lost its map in a failed growth and could not be mapped again ({} "
      "bytes): {}",
      size, mdb_strerror(rc));
}

Error BBolt::checkKey(std::string_view key) const {
  if (key.empty()) return errors::New("bbolt: empty keys cannot be stored");
  if (key.size() > maxKey_) {
    return errors::Errorf("bbolt: key of {} bytes is longer than the {} bytes the storage accepts",
                          key.size(), maxKey_);
  }
  return Error{};
}

Error lockFile(int fd, std::chrono::milliseconds timeout, const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return Error{};
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return errors::Errorf("could not lock {}: {}", path, std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return errors::Errorf("timeout: {} is locked by another user", path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A new file is made complete under a temporary name and then moved into
// place, so that "db.bbolt" is never a file that LMDB has not written yet:
// an empty one is damage, not a fresh start. The temporary file's lock
// keeps two creators apart.
Error createIfMissing(const std::string& path, const Options& opts) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Error{};
  if (errno != ENOENT) return errors::Errorf("could not open {}: {}", path, std::strerror(errno));
  const std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Errorf("could not create {}: {}", tmp, std::strerror(errno));
  Error err = lockFile(fd, opts.OpenTimeout, tmp);
  // Another creator may have finished while this one waited.
  if (!err && ::stat(path.c_str(), &st) == 0) {
    ::close(fd);
    return Error{};
  }
  // What an earlier creation left half done starts again from nothing.
  if (!err && ::ftruncate(fd, 0) != 0) {
    err = errors::Errorf("could not create {}: {}", tmp, std::strerror(errno));
  }
  if (!err) {
    MDB_env* env = nullptr;
    int rc = openEnv(&env, tmp, startMapSize(opts.InitialMapSize, 0), 0);
    if (env != nullptr) mdb_env_close(env);
    if (rc != 0) err = lmdbError(rc, "could not create " + tmp);
  }
  if (!err && ::fsync(fd) != 0) {
    err = errors::Errorf("could not create {}: {}", tmp, std::strerror(errno));
  }
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errors::Errorf("could not create {}: {}", path, std::strerror(errno));
  }
  if (!err) {
    std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
  }
  ::unlink((tmp + "-lock").c_str());
  ::close(fd);
  return err;
}

// A file shorter than the pages its meta page names would end the process
// with a bus error on the first read of a missing page.
Error checkSize(MDB_env* env, int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return errors::Errorf("could not open {}: {}", path, std::strerror(errno));
  MDB_envinfo info{};
  MDB_stat ms{};
  int rc = mdb_env_info(env, &info);
  if (rc == 0) rc = mdb_env_stat(env, &ms);
  if (rc != 0) return lmdbError(rc, "could not open " + path);
  const uint64_t need = (static_cast<uint64_t>(info.me_last_pgno) + 1) * ms.ms_psize;
  if (static_cast<uint64_t>(st.st_size) < need) {
    return errors::Errorf(
        "database file {} is damaged: it holds {} bytes, but its pages reach to byte {}", path,
        st.st_size, need);
  }
  return Error{};
}

Error BBolt::open(const std::string& path) {
  path_ = path;
  Error last;
  for (int attempt = 0; attempt < std::max(1, opts_.OpenAttempts); attempt++) {
    closeEnv();
    if ((last = createIfMissing(path, opts_))) continue;
    lockFd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (lockFd_ < 0) {
      last = errors::Errorf("could not open {}: {}", path, std::strerror(errno));
      continue;
    }
    if ((last = lockFile(lockFd_, opts_.OpenTimeout, path))) continue;
    // Damage is final: trying again would not change the file. It is left
    // as it is.
    struct stat st {};
    if (::fstat(lockFd_, &st) == 0 && st.st_size == 0) {
      closeEnv();
      return errors::Errorf(
          "database file {} is damaged: it is empty (0 bytes); move it away to start a new, empty "
          "database",
          path);
    }
    // Leftovers of a creation that was cut short after its move.
    ::unlink((path + ".new-lock").c_str());
    int rc = openEnv(&env_, path, startMapSize(opts_.InitialMapSize, st.st_size), kMaxReaders);
    if (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED) {
      last = lmdbError(rc, "database file " + path + " is damaged");
      closeEnv();
      return last;
    }
    if (rc != 0) {
      last = lmdbError(rc, "could not open " + path);
      continue;
    }
    if ((last = checkSize(env_, lockFd_, path))) {
      closeEnv();
      return last;
    }
    // Readers of a process that died keep their slots until cleared.
    int dead = 0;
    mdb_reader_check(env_, &dead);
    maxKey_ = static_cast<size_t>(mdb_env_get_maxkeysize(env_));
    rc = openBucket(env_, 0, &dbi_);
    if (rc != 0) {
      last = lmdbError(rc, "could not open bucket");
      continue;
    }
    return Error{};
  }
  closeEnv();
  return last;
}

int BBolt::beginRead(MDB_txn** txn) {
  {
    std::lock_guard<std::mutex> g(poolMu_);
    if (!readPool_.empty()) {
      *txn = readPool_.back();
      readPool_.pop_back();
    }
  }
  if (*txn != nullptr) {
    int rc = mdb_txn_renew(*txn);
    if (rc == 0) return 0;
    mdb_txn_abort(*txn);
    *txn = nullptr;
  }
  return mdb_txn_begin(env_, nullptr, MDB_RDONLY, txn);
}

// Reset read transactions kept for reuse. A fresh one takes a slot in the
// reader table under the environment's lock, which hundreds of concurrent
// readers queued on; a kept one holds its slot but no snapshot.
constexpr size_t kReadPool = 256;

void BBolt::endRead(MDB_txn* txn) {
  mdb_txn_reset(txn);
  std::lock_guard<std::mutex> g(poolMu_);
  if (readPool_.size() < kReadPool) {
    readPool_.push_back(txn);
    return;
  }
  mdb_txn_abort(txn);
}

void BBolt::closeEnv(bool keepLock) {
  {
    std::lock_guard<std::mutex> g(poolMu_);
    for (MDB_txn* t : readPool_) mdb_txn_abort(t);
    readPool_.clear();
  }
  if (env_ != nullptr) {
    mdb_env_close(env_);
    env_ = nullptr;
  }
  if (!keepLock && lockFd_ >= 0) {
    ::close(lockFd_);  // releases the flock
    lockFd_ = -1;
  }
}

size_t BBolt::mapSize() {
  MDB_envinfo info{};
  mdb_env_info(env_, &info);
  return info.me_mapsize;
}

Error BBolt::lockEnv(std::shared_lock<cc::WriterPreferringMutex>& l) {
  l = std::shared_lock<cc::WriterPreferringMutex>(envMu_);
  if (closed_) {
    l.unlock();
    return errNotOpen();
  }
  if (env_ != nullptr) return Error{};
  l.unlock();
  {
    std::unique_lock<cc::WriterPreferringMutex> x(envMu_);
    if (closed_) return errNotOpen();
    if (env_ == nullptr) {
      if (Error err = remap()) return err;
    }
  }
  l.lock();
  if (closed_ || env_ == nullptr) {
    // Closed, or lost again, in between.
    Error err = closed_ ? errNotOpen() : errNoMap(lostSize_, ENOMEM);
    l.unlock();
    return err;
  }
  return Error{};
}

Error BBolt::update(const WriteFn& fn) {
  for (;;) {
    size_t seen = 0;
    {
      std::shared_lock<cc::WriterPreferringMutex> l;
      if (Error err = lockEnv(l)) return err;
      seen = mapSize();
      MDB_txn* txn = nullptr;
      int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
      if (rc != 0) return lmdbError(rc, "could not begin transaction");
      Error err = fn(txn);
      if (err) {
        mdb_txn_abort(txn);
        if (err != errMapFull()) return err;
      } else {
        rc = mdb_txn_commit(txn);
        if (rc == 0) return Error{};
        if (rc != MDB_MAP_FULL) return lmdbError(rc, "could not commit");
      }
    }
    if (Error err = grow(seen)) return err;
  }
}

// Maps an LMDB result inside a write function.
Error writeResult(int rc, std::string_view what) {
  if (rc == 0) return Error{};
  if (rc == MDB_MAP_FULL) return errMapFull();
  return lmdbError(rc, what);
}

// Writes w over the entry under the cursor (key is the entry's key).
Error rewriteCurrent(MDB_cursor* cur, const std::string& key, record::Wrapper& w) {
  auto data = w.MarshalRecord();
  if (!data) return data.error();
  MDB_val nk = val(key);
  MDB_val nv{data->size(), data->data()};
  return writeResult(mdb_cursor_put(cur, &nk, &nv, MDB_CURRENT), "could not write");
}

Result<RecordPtr> BBolt::Get(std::string_view key) {
  if (key.empty() || key.size() > maxKey_) return errors::Unexpected(ErrNotFound());
  std::shared_lock<cc::WriterPreferringMutex> l;
  if (Error err = lockEnv(l)) return errors::Unexpected(err);
  MDB_txn* txn = nullptr;
  int rc = beginRead(&txn);
  if (rc != 0) return errors::Unexpected(lmdbError(rc, "could not begin transaction"));
  MDB_val k = val(key), v{};
  rc = mdb_get(txn, dbi_, &k, &v);
  if (rc != 0) {
    endRead(txn);
    if (rc == MDB_NOTFOUND) return errors::Unexpected(ErrNotFound());
    return errors::Unexpected(lmdbError(rc, "could not read"));
  }
  // NewRawWrapper copies the body out of the map.
  auto w = record::NewRawWrapper(name_, key, bytes(v));
  endRead(txn);
  if (!w) return errors::Unexpected(undecodable(w.error(), name_, key));
  return RecordPtr(std::move(*w));
}

Result<std::shared_ptr<record::Meta>> BBolt::GetMeta(std::string_view key) {
  auto r = Get(key);
  if (!r) return errors::Unexpected(r.error());
  return (*r)->GetMeta();
}

Result<RecordPtr> BBolt::Put(const RecordPtr& r) {
  std::string key = r->DatabaseKey();
  if (Error err = checkKey(key)) return errors::Unexpected(err);
  auto data = r->MarshalRecord();
  if (!data) return errors::Unexpected(data.error());
  std::string_view value(reinterpret_cast<const char*>(data->data()), data->size());
  Error err = update([&](MDB_txn* txn) {
    MDB_val k = val(key), v = val(value);
    return writeResult(mdb_put(txn, dbi_, &k, &v, 0), "could not write");
  });
  if (err) return errors::Unexpected(err);
  return r;
}

Error BBolt::Delete(std::string_view key) {
  if (key.empty() || key.size() > maxKey_) return Error{};  // cannot exist
  return update([&](MDB_txn* txn) {
    MDB_val k = val(key);
    int rc = mdb_del(txn, dbi_, &k, nullptr);
    if (rc == MDB_NOTFOUND) return Error{};
    return writeResult(rc, "could not delete");
  });
}

Result<IteratorPtr> BBolt::Query(query::Query& q, bool local, bool internal) {
  if (Error err = q.Check()) return errors::Unexpected(errors::Wrap(err, "invalid query"));
  auto it = iterator::New();
  auto self = shared_from_this();
  if (Error err = cc::TrySpawn(
          [self, q, local, internal, it] { self->runQuery(q, local, internal, it); })) {
    return errors::Unexpected(errors::Wrap(err, "cannot start query"));
  }
  return it;
}

// A query's walk through a read transaction, driven by its readers. The
// transaction stays with the walk, which the storage lists while it lives;
// the producer keeps the environment open until the walk is gone. Each step
// holds the environment shared, so that a resize of the map waits for a
// step but never for the reader between steps: the resize resets the
// walk's transaction, and its next step takes a new snapshot and goes on
// after the last key it looked at. When the map is lost in a growth the
// walk's transaction ends with the environment, and its next step goes on
// in the environment opened again, or ends with the error while there is
// none.
class QueryWalk final : public iterator::Walk {
 public:
  // REQUIRES: db.envMu_ held (shared).
  QueryWalk(BBolt& db, MDB_txn* txn, MDB_cursor* cur, query::Query q, bool local, bool internal)
      : db_(db),
        txn_(txn),
        cur_(cur),
        q_(std::move(q)),
        local_(local),
        internal_(internal) {
    std::lock_guard<std::mutex> g(db_.walksMu_);
    db_.walks_.push_back(this);
  }
  ~QueryWalk() override {
    std::shared_lock<cc::WriterPreferringMutex> l(db_.envMu_);
    {
      std::lock_guard<std::mutex> g(db_.walksMu_);
      std::erase(db_.walks_, this);
    }
    if (cur_ != nullptr) mdb_cursor_close(cur_);
    if (txn_ != nullptr) db_.endRead(txn_);  // a released one is reset already; no harm
  }

  // Gives up the snapshot, noting where the walk stands. REQUIRES:
  // db.envMu_ held exclusively (no step runs).
  void release() {
    if (released_) return;
    if (started_) {
      MDB_val k{}, v{};
      if (mdb_cursor_get(cur_, &k, &v, MDB_GET_CURRENT) == 0) {
        resumeAfter_.assign(view(k));
      } else {
        ended_ = true;  // past the last entry
      }
    }
    mdb_txn_reset(txn_);
    released_ = true;
  }

  // Ends the transaction with the environment it belongs to. REQUIRES:
  // db.envMu_ held exclusively, released.
  void detach() {
    if (cur_ != nullptr) mdb_cursor_close(cur_);
    if (txn_ != nullptr) mdb_txn_abort(txn_);
    cur_ = nullptr;
    txn_ = nullptr;
  }

  bool Next(iterator::Batch& out, size_t n, Error& err) override {
    std::shared_lock<cc::WriterPreferringMutex> l(db_.envMu_);
    if (released_ && ended_) return false;
    if (db_.env_ == nullptr) {
      l.unlock();
      if ((err = db_.lockEnv(l))) return false;
    }
    const std::string& prefix = q_.DatabaseKeyPrefix();
    MDB_val k = val(prefix), v{};
    int rc;
    if (released_) {
      if (txn_ == nullptr) {
        rc = db_.beginRead(&txn_);
        if (rc == 0) {
          rc = mdb_cursor_open(txn_, db_.dbi_, &cur_);
          if (rc != 0) {
            db_.endRead(txn_);
            txn_ = nullptr;
          }
        }
      } else {
        rc = mdb_txn_renew(txn_);
        if (rc == 0) rc = mdb_cursor_renew(txn_, cur_);
      }
      if (rc != 0) {
        err = lmdbError(rc, "could not read");
        return false;
      }
      released_ = false;
    }
    if (!started_) {
      rc = mdb_cursor_get(cur_, &k, &v, prefix.empty() ? MDB_FIRST : MDB_SET_RANGE);
    } else if (!resumeAfter_.empty()) {
      // After a resize: the first key past the last one looked at.
      k = val(resumeAfter_);
      rc = mdb_cursor_get(cur_, &k, &v, MDB_SET_RANGE);
      if (rc == 0 && view(k) == resumeAfter_) rc = mdb_cursor_get(cur_, &k, &v, MDB_NEXT);
      resumeAfter_.clear();
    } else {
      rc = mdb_cursor_get(cur_, &k, &v, MDB_NEXT);
    }
    started_ = true;
    size_t made = 0;
    // A step ends after kStepEntries entries even when none matched, so that
    // the reader's deadline and a cancel are noticed.
    for (size_t looked = 1; rc == 0; ++looked, rc = mdb_cursor_get(cur_, &k, &v, MDB_NEXT)) {
      std::string_view key = view(k);
      if (!key.starts_with(prefix)) return false;
      if (!record::ParseCommonStored(bytes(v), parsed_)) {
        auto parsed = record::ParseStored(bytes(v));
        if (!parsed) {
          err = undecodable(parsed.error(), db_.name_, key);
          return false;
        }
        parsed_ = *parsed;
      }
      if (matches()) {
        out.push_back(arena_.NewStored(db_.name_, key, parsed_));
        if (++made == n) return true;
      }
      if (looked == kStepEntries) return true;
    }
    if (rc != MDB_NOTFOUND) err = lmdbError(rc, "could not read");
    return false;
  }

 private:
  // Whether the entry in parsed_ is a result.
  bool matches() {
    const record::Meta& m = parsed_.meta;
    if (!m.CheckValidity() || !m.CheckPermission(local_, internal_)) return false;
    if (!q_.GetWhere()) return true;
    // Conditions look into the body only; one scratch wrapper serves all.
    scratch_.Format = parsed_.format;
    scratch_.Data.assign(reinterpret_cast<const char*>(parsed_.data.data()), parsed_.data.size());
    return q_.MatchesRecord(scratch_);
  }

  BBolt& db_;
  // Null once detached, until the next step.
  MDB_txn* txn_;
  MDB_cursor* cur_;
  const query::Query q_;
  const bool local_, internal_;
  bool started_ = false;
  // Set by release, with the key to go on after (empty before the first
  // entry), or ended_ when the walk had looked at its last entry.
  bool released_ = false;
  bool ended_ = false;
  std::string resumeAfter_;
  record::StoredView parsed_;  // the entry at hand
  record::Wrapper scratch_;
  // Many records to one allocation; freed with the last record made in it.
  record::WrapperArena arena_;
};

Error BBolt::grow(size_t seenSize) {
  std::unique_lock<cc::WriterPreferringMutex> l(envMu_);
  if (closed_) return errNotOpen();
  if (env_ == nullptr) return Error{};  // lost meanwhile: the next try maps it again
  size_t cur = mapSize();
  if (cur != seenSize) return Error{};  // someone else grew it meanwhile
  // LMDB unmaps the map and then maps the new size, which takes the step
  // more of the address space; try that first, and the reserve beside it,
  // which the process's threads and heap keep (no write takes the last of
  // the room). When a limit on it cannot take the double, a smaller step
  // that fits still lets the write through.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t step = cur;
  while (!addressSpaceTakes(step + kAddressReserve)) {
    if (step <= kLeastLimitedMapSize) {
      return errors::Errorf("could not grow the map to {} bytes: {}", cur + step,
                            std::strerror(errno));
    }
    step = std::max(step / 2 / page * page, kLeastLimitedMapSize);
  }
  const size_t next = cur + step;
  std::lock_guard<std::mutex> g(walksMu_);
  for (QueryWalk* w : walks_) w->release();
  // Others may take the room between the trial and the remapping.
  int rc = mdb_env_set_mapsize(env_, mapRequest(next, cur));
  if (rc == 0) return Error{};
  loseMap(cur);
  Error err = lmdbError(rc, fmt::format("could not grow the map to {} bytes", next));
  // Mapped again at once when the room is back; the next caller tries
  // otherwise.
  (void)remap();
  return err;
}

void BBolt::loseMap(size_t size) {
  for (QueryWalk* w : walks_) w->detach();
  closeEnv(true);
  lostSize_ = size;
  log::Warningf("database: {}: the file lost its map in a failed growth; it is mapped again ({} "
                "bytes) as soon as the address space takes it",
                name_, size);
}

Error BBolt::remap() {
  const size_t size = mapRequest(lostSize_, 0);
  if (!addressSpaceTakes(size)) return errNoMap(lostSize_, ENOMEM);
  MDB_env* env = nullptr;
  int rc = openEnvOnce(&env, path_, size, kMaxReaders);
  if (rc == 0) rc = openBucket(env, MDB_RDONLY, &dbi_);
  if (rc != 0) {
    if (env != nullptr) mdb_env_close(env);
    return errNoMap(lostSize_, rc);
  }
  env_ = env;
  log::Infof("database: {}: the file is mapped again", name_);
  return Error{};
}

void BBolt::runQuery(query::Query q, bool local, bool internal,
                     const std::shared_ptr<iterator::Iterator>& it) {
  if (q.DatabaseKeyPrefix().size() > maxKey_) {
    it->Finish(Error{});  // no key can start with it
    return;
  }
  std::shared_lock<cc::WriterPreferringMutex> life(lifeMu_);
  std::unique_ptr<QueryWalk> walk;
  {
    std::shared_lock<cc::WriterPreferringMutex> l;
    if (Error err = lockEnv(l)) {
      it->Finish(err);
      return;
    }
    MDB_txn* txn = nullptr;
    int rc = beginRead(&txn);
    if (rc != 0) {
      it->Finish(lmdbError(rc, "could not begin transaction"));
      return;
    }
    MDB_cursor* cur = nullptr;
    rc = mdb_cursor_open(txn, dbi_, &cur);
    if (rc != 0) {
      endRead(txn);
      it->Finish(lmdbError(rc, "could not open cursor"));
      return;
    }
    // Listed before the environment is let go, so that a resize finds it.
    walk = std::make_unique<QueryWalk>(*this, txn, cur, std::move(q), local, internal);
  }
  // The readers make the records in the transaction; this thread keeps the
  // environment open meanwhile and ends a walk that was cancelled or whose
  // reader stalls.
  it->Drive(std::move(walk), opts_.QueryTimeout, errors::New("query timeout"));
}

Error BBolt::writeOps(const std::vector<Op>& ops) {
  return update([&](MDB_txn* txn) {
    for (const Op& op : ops) {
      MDB_val k = val(op.key);
      int rc;
      if (op.del) {
        rc = mdb_del(txn, dbi_, &k, nullptr);
        if (rc == MDB_NOTFOUND) rc = 0;
      } else {
        MDB_val v = val(op.value);
        rc = mdb_put(txn, dbi_, &k, &v, 0);
      }
      if (Error err = writeResult(rc, "could not write")) return err;
    }
    return Error{};
  });
}

Batch BBolt::PutMany(bool shadowDelete) {
  Batch b{cc::Channel<RecordPtr>(opts_.BatchSize), cc::Channel<Error>(1)};
  auto self = shared_from_this();
  if (Error err = cc::TrySpawn([self, b, shadowDelete] { self->runBatch(b, shadowDelete); })) {
    // The batch fails as a whole: its writer sees the result at once.
    b.Result.TrySend(errors::Wrap(err, "cannot start batch"));
  }
  return b;
}

void BBolt::runBatch(Batch b, bool shadowDelete) {
  std::vector<Op> ops;
  ops.reserve(opts_.BatchSize);
  Error err;
  for (;;) {
    auto got = b.Records.Receive();
    if (!got.ok()) break;  // closed: the batch is complete
    const RecordPtr& r = *got.item;
    Op op;
    // Encoded under the record's lock, outside of any transaction.
    r->Lock();
    op.key = r->DatabaseKey();
    auto m = r->GetMeta();
    if (!shadowDelete && m && m->IsDeleted()) {
      op.del = true;
    } else {
      auto data = r->MarshalRecord();
      if (data) {
        op.value.assign(reinterpret_cast<const char*>(data->data()), data->size());
      } else {
        err = data.error();
      }
    }
    r->Unlock();
    if (!err) err = checkKey(op.key);
    if (err) break;
    ops.push_back(std::move(op));
    if (ops.size() >= opts_.BatchSize) {
      if ((err = writeOps(ops))) break;
      ops.clear();
    }
  }
  if (!err && !ops.empty()) err = writeOps(ops);
  b.Result.TrySend(err);
}

Error BBolt::MaintainRecordStates(const Context& ctx, TimePoint purgeDeletedBefore,
                                  bool shadowDelete) {
  int64_t now = record::Now();
  int64_t threshold =
      std::chrono::duration_cast<std::chrono::seconds>(purgeDeletedBefore.time_since_epoch())
          .count();
  return update([&](MDB_txn* txn) {
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, dbi_, &cur);
    if (rc != 0) return lmdbError(rc, "could not open cursor");
    Error err;
    MDB_val k{}, v{};
    for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      if (ctx.Err()) break;
      std::string key(view(k));
      auto w = record::NewRawWrapper(name_, key, bytes(v));
      if (!w) {
        // One broken entry must not stop the housekeeping of all others.
        log::Warningf("database: skipping undecodable entry {}:{} in maintenance: {}", name_, key,
                      w.error().Message());
        continue;
      }
      record::Meta& m = *(*w)->GetMeta();
      if (m.Deleted == 0 && m.Expires > 0 && m.Expires < now) {
        if (shadowDelete) {
          m.Deleted = m.Expires;
          if ((err = rewriteCurrent(cur, key, **w))) break;
        } else if ((err = writeResult(mdb_cursor_del(cur, 0), "could not delete"))) {
          break;
        }
      } else if (m.Deleted > 0 && (!shadowDelete || m.Deleted < threshold)) {
        if ((err = writeResult(mdb_cursor_del(cur, 0), "could not delete"))) break;
      }
    }
    if (!err && rc != 0 && rc != MDB_NOTFOUND) err = lmdbError(rc, "could not read");
    mdb_cursor_close(cur);
    return err;
  });
}

Error BBolt::purgeChunk(const Context& ctx, const query::Query& q, bool local, bool internal,
                        bool shadowDelete, int* count, bool* reachedEnd) {
  const std::string& prefix = q.DatabaseKeyPrefix();
  return update([&](MDB_txn* txn) {
    *count = 0;
    *reachedEnd = true;
    if (prefix.size() > maxKey_) return Error{};
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, dbi_, &cur);
    if (rc != 0) return lmdbError(rc, "could not open cursor");
    Error err;
    MDB_val k = val(prefix), v{};
    for (rc = mdb_cursor_get(cur, &k, &v, prefix.empty() ? MDB_FIRST : MDB_SET_RANGE); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      std::string key(view(k));
      if (!std::string_view(key).starts_with(prefix) || ctx.Err()) break;
      auto w = record::NewRawWrapper(name_, key, bytes(v));
      if (!w) {
        log::Warningf("database: skipping undecodable entry {}:{} in purge: {}", name_, key,
                      w.error().Message());
        continue;
      }
      // The wrapper is fresh and ours alone; it needs no lock.
      auto& wr = **w;
      auto m = wr.GetMeta();
      if (!m || !m->CheckPermission(local, internal) || m->Deleted > 0) continue;
      if (!q.MatchesRecord(wr)) continue;
      if (shadowDelete) {
        m->Delete();
        if ((err = rewriteCurrent(cur, key, wr))) break;
      } else if ((err = writeResult(mdb_cursor_del(cur, 0), "could not delete"))) {
        break;
      }
      ++*count;
      if (*count >= opts_.PurgeCommitEvery) {
        *reachedEnd = false;
        break;
      }
    }
    if (!err && rc != 0 && rc != MDB_NOTFOUND) err = lmdbError(rc, "could not read");
    mdb_cursor_close(cur);
    return err;
  });
}

std::pair<int, Error> BBolt::Purge(const Context& ctx, query::Query& q, bool local, bool internal,
                                   bool shadowDelete) {
  if (Error err = q.Check()) return {0, errors::Wrap(err, "invalid query")};
  int total = 0;
  for (;;) {
    int n = 0;
    bool end = true;
    Error err = purgeChunk(ctx, q, local, internal, shadowDelete, &n, &end);
    if (err) return {total, err};
    total += n;
    if (end || ctx.Err()) return {total, Error{}};
  }
}

Error BBolt::Shutdown() {
  // The open walks end first: their readers finish, cancel or stall.
  std::unique_lock<cc::WriterPreferringMutex> life(lifeMu_);
  std::unique_lock<cc::WriterPreferringMutex> l(envMu_);
  if (closed_) return Error{};
  closed_ = true;
  closeEnv();
  return Error{};
}

}  // namespace

Options DefaultOptions() {
  std::lock_guard<std::mutex> g(optionsMu());
  return defaultOptions();
}

void SetDefaultOptions(const Options& o) {
  std::lock_guard<std::mutex> g(optionsMu());
  defaultOptions() = o;
}

Result<InterfacePtr> Open(const std::string& name, const std::string& location,
                          const Options& opts) {
  auto b = std::make_shared<BBolt>(name, opts);
  std::string path = location;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kFileName;
  if (Error err = b->open(path)) return errors::Unexpected(err);
  return InterfacePtr(b);
}

Result<InterfacePtr> NewBBolt(const std::string& name, const std::string& location) {
  return Open(name, location, DefaultOptions());
}

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] { (void)Register(kStorageType, &NewBBolt); });
}

}  // namespace foundation::database::storage::bbolt
