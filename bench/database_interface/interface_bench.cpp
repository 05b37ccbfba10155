// Get through the database client interface: with a warm read cache (every
// read a hit), with a cold one (every read a miss that goes to the storage
// and enters the record, evicting another), and without a cache; the
// controller's own Get is the baseline of the storage path. And Put into a
// database with 0, 10 and 100 subscribers, timed in turn with Put into one
// without any. The storage lives in /dev/shm (tmpfs) when it exists;
// BENCH_DB_DIR names another parent folder (a disk's, so that every write
// includes its flush).
//
//
// BM_CachedGetBeforeAfter and BM_PutBeforeAfter time the interface's cached
// Get and its Put in turn with a copy of the code path as it was before two
// writers of one key were ordered (the read cache checked after a write, the
// controller's turn of the key) and before a resize stopped waiting for
// queries (the file storage's lock): the copy ("before") runs against a
// cache and an LMDB file of its own, set up alike.
//
//   build/bench/bench_database_interface
//   build/bench/bench_database_interface --benchmark_filter=Subscribers --benchmark_repetitions=5
//   BENCH_DB_DIR=/var/tmp build/bench/bench_database_interface --benchmark_filter=Subscribers
//   build/bench/bench_database_interface --benchmark_filter=BeforeAfter --benchmark_repetitions=5
//   build/bench/bench_database_interface --benchmark_filter=Today --benchmark_repetitions=5
#include <lmdb.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/database_interface/interface_baseline.hpp"
#include "bench/in_turn.hpp"
#include "foundation/cache/arc/arc.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/utils/dirs.hpp"

namespace {

namespace db = foundation::database;
namespace record = foundation::database::record;
namespace structs = foundation::structs;
namespace fs = std::filesystem;

struct Item final : record::Typed<Item> {
  std::string Name;
  int64_t Count = 0;
  bool Active = false;
  static auto Describe() {
    using structs::Field;
    return structs::Struct<Item>("bench.Item", Field("Name", &Item::Name),
                                 Field("Count", &Item::Count), Field("Active", &Item::Active));
  }
};

constexpr int kKeys = 1000;
// Databases written with this many subscribers each.
constexpr int kSubscriberCounts[] = {0, 10, 100};

std::string subsDatabase(int n) { return fmt::format("subs{}", n); }

std::shared_ptr<Item> newItem(const std::string& key, int64_t n) {
  auto it = std::make_shared<Item>();
  (void)it->SetKey(key);
  it->Name = "example.com";
  it->Count = n;
  it->Active = true;
  return it;
}

// A component's subscription: a thread that takes every change from the feed
// and reads the record under its lock.
struct Subscriber {
  std::shared_ptr<db::Subscription> sub;
  std::atomic<int64_t> seen{0};
  std::thread reader;

  explicit Subscriber(std::shared_ptr<db::Subscription> s) : sub(std::move(s)) {
    reader = std::thread([this] {
      for (;;) {
        auto got = sub->Feed.Receive();
        if (!got.ok()) return;
        auto& r = static_cast<Item&>(**got.item);
        r.Lock();
        benchmark::DoNotOptimize(r.Count);
        r.Unlock();
        seen.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  ~Subscriber() {
    (void)sub->Cancel();
    reader.join();
  }
};

db::InterfacePtr newInterface(int cacheSize) {
  db::Options o;
  o.Local = true;
  o.Internal = true;
  o.CacheSize = cacheSize;
  return db::NewInterface(o);
}

// One database "bench" with kKeys records, set up once for the program.
struct Fixture {
  std::string dir;
  std::unique_ptr<foundation::utils::DirStructure> root;
  std::vector<std::string> keys;
  // Made before the benchmarks run: threads of one benchmark share them.
  db::InterfacePtr warm, cold, uncached;
  // Per subscriber count: the records written over and over, the subscribers.
  std::map<int, std::vector<std::shared_ptr<Item>>> subsItems;
  std::map<int, std::vector<std::unique_ptr<Subscriber>>> subscribers;
  db::InterfacePtr writer;

  Fixture() {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    if (const char* d = std::getenv("BENCH_DB_DIR"); d != nullptr && *d != '\0') base = d;
    std::string tmpl = (base / "interface-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    root = foundation::utils::NewDirStructure(dir, 0755);
    db::storage::bbolt::InitComponent();
    if (db::Initialize(root.get())) std::abort();
    auto d = std::make_shared<db::Database>();
    d->Name = "bench";
    d->StorageType = db::storage::bbolt::kStorageType;
    if (!db::Register(d)) std::abort();
    db::Options o;
    o.Local = true;
    o.Internal = true;
    auto w = db::NewInterface(o);
    for (int i = 0; i < kKeys; ++i) {
      auto it = std::make_shared<Item>();
      keys.push_back(fmt::format("bench:items/{:06}", i));
      (void)it->SetKey(keys.back());
      it->Name = "example.com";
      it->Count = i;
      it->Active = true;
      if (w->Put(it)) std::abort();
    }
    warm = newInterface(2 * kKeys);
    for (auto& k : keys) (void)warm->Get(k);
    cold = newInterface(kKeys / 10);
    uncached = newInterface(0);

    writer = newInterface(0);
    for (int n : kSubscriberCounts) {
      auto sd = std::make_shared<db::Database>();
      sd->Name = subsDatabase(n);
      sd->StorageType = db::storage::bbolt::kStorageType;
      if (!db::Register(sd)) std::abort();
      for (int i = 0; i < kKeys; ++i) {
        subsItems[n].push_back(newItem(fmt::format("{}:items/{:06}", sd->Name, i), i));
        if (writer->Put(subsItems[n].back())) std::abort();
      }
      for (int i = 0; i < n; ++i) {
        auto sub = writer->Subscribe(
            std::make_shared<db::query::Query>(db::query::New(sd->Name + ":items/")));
        if (!sub) std::abort();
        subscribers[n].push_back(std::make_unique<Subscriber>(std::move(*sub)));
      }
    }
  }
  ~Fixture() {
    subscribers.clear();
    (void)db::Shutdown();
    fs::remove_all(dir);
  }
};

Fixture* theFixture = nullptr;  // made by main before any benchmark runs

Fixture& fixture() { return *theFixture; }

void getLoop(benchmark::State& state, db::Interface& iface) {
  auto& keys = fixture().keys;
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    auto r = iface.Get(keys[i % keys.size()]);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
    ++i;
  }
}

void BM_GetWarmCache(benchmark::State& state) { getLoop(state, *fixture().warm); }
BENCHMARK(BM_GetWarmCache)->ThreadRange(1, 4)->UseRealTime();

// Reading the keys in turn through a cache of a tenth of them misses every
// time: each read goes to the storage and enters the record.
void BM_GetColdCache(benchmark::State& state) { getLoop(state, *fixture().cold); }
BENCHMARK(BM_GetColdCache)->ThreadRange(1, 4)->UseRealTime();

void BM_GetNoCache(benchmark::State& state) { getLoop(state, *fixture().uncached); }
BENCHMARK(BM_GetNoCache)->ThreadRange(1, 4)->UseRealTime();

// Baseline: the controller's Get (hooks, storage, validity), no interface.
void BM_ControllerGet(benchmark::State& state) {
  auto& keys = fixture().keys;
  auto c = db::getController("bench");
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    auto r = (*c)->Get(keys[i % keys.size()].substr(6));
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
    ++i;
  }
}
BENCHMARK(BM_ControllerGet)->ThreadRange(1, 4)->UseRealTime();

// Put into the database with range(0) subscribers, in turn with Put into the
// one without; every subscriber matches every write. Each side writes a
// block of kBlock records from one thread. After a block with subscribers
// (untimed) every subscriber has taken all of it, so that their work does
// not spill into the other side's block; that wait is "subs_drain_us". The
// write rates are "subs_rate" and "none_rate" (writes per second; their
// ratio is 1/"ratio"). Processor time per write: the writer's own
// ("subs_cpu_us", "none_cpu_us") and the whole process's, readers and any
// notifier included, over the block and its drain ("subs_all_cpu_us",
// "none_all_cpu_us"), and the process's context switches per write
// ("subs_switches", "none_switches").
constexpr int kBlock = 1000;

// Context switches of the whole process so far.
int64_t contextSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

std::chrono::nanoseconds cpuTime(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void BM_PutSubscribers(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto& f = fixture();
  const int n = static_cast<int>(state.range(0));
  auto& withSubs = f.subsItems.at(n);
  auto& without = f.subsItems.at(0);
  auto& subs = f.subscribers[n];
  size_t i = 0, j = 0;
  auto seen = [&] {
    int64_t total = 0;
    for (auto& s : subs) total += s->seen.load();
    return total;
  };
  int64_t expected = seen();
  std::chrono::nanoseconds subsCPU{}, noneCPU{}, subsAll{}, noneAll{};
  Clock::duration drain{};
  int64_t subsSwitches = 0, noneSwitches = 0;
  auto block = [&](std::vector<std::shared_ptr<Item>>& items, size_t& k, Clock::duration& took,
                   std::chrono::nanoseconds& cpu) {
    auto c0 = cpuTime(CLOCK_THREAD_CPUTIME_ID);
    auto t0 = Clock::now();
    for (int b = 0; b < kBlock; ++b) {
      auto& it = items[k++ % items.size()];
      it->Lock();
      it->Count++;
      it->Unlock();
      if (auto err = f.writer->Put(it)) return err.Message();
    }
    took = Clock::now() - t0;
    cpu += cpuTime(CLOCK_THREAD_CPUTIME_ID) - c0;
    return std::string();
  };
  bench::TimeInTurnSelfTimed<std::micro>(
      state, "subs_us",
      [&](Clock::duration& took) {
        auto all0 = cpuTime(CLOCK_PROCESS_CPUTIME_ID);
        auto cs0 = contextSwitches();
        std::string err = block(withSubs, i, took, subsCPU);
        // Everything written reaches every subscriber before the next block.
        expected += static_cast<int64_t>(kBlock) * n;
        auto d0 = Clock::now();
        auto deadline = d0 + std::chrono::seconds(10);
        while (seen() < expected && Clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        drain += Clock::now() - d0;
        subsAll += cpuTime(CLOCK_PROCESS_CPUTIME_ID) - all0;
        subsSwitches += contextSwitches() - cs0;
        if (err.empty() && seen() < expected) err = "subscribers did not get every change";
        return err;
      },
      "none_us",
      [&](Clock::duration& took) {
        auto all0 = cpuTime(CLOCK_PROCESS_CPUTIME_ID);
        auto cs0 = contextSwitches();
        std::string err = block(without, j, took, noneCPU);
        noneAll += cpuTime(CLOCK_PROCESS_CPUTIME_ID) - all0;
        noneSwitches += contextSwitches() - cs0;
        return err;
      });
  if (state.counters.contains("ratio")) {
    state.counters["subs_rate"] = 1e6 * kBlock / state.counters["subs_us"];
    state.counters["none_rate"] = 1e6 * kBlock / state.counters["none_us"];
    const double iters = static_cast<double>(state.iterations());
    const double writes = iters * kBlock;
    auto perWrite = [&](std::chrono::nanoseconds d) {
      return std::chrono::duration<double, std::micro>(d).count() / writes;
    };
    state.counters["subs_cpu_us"] = perWrite(subsCPU);
    state.counters["none_cpu_us"] = perWrite(noneCPU);
    state.counters["subs_all_cpu_us"] = perWrite(subsAll);
    state.counters["none_all_cpu_us"] = perWrite(noneAll);
    state.counters["subs_switches"] = static_cast<double>(subsSwitches) / writes;
    state.counters["none_switches"] = static_cast<double>(noneSwitches) / writes;
    state.counters["subs_drain_us"] = std::chrono::duration<double, std::micro>(drain).count() / iters;
  }
}
BENCHMARK(BM_PutSubscribers)->Arg(0)->Arg(10)->Arg(100)->UseManualTime();

// The code path before: Interface::Get's cache hit, Interface::Put,
// Controller::Put (no hooks, no subscribers) and BBolt::Put as they were,
// over a read cache and an LMDB file of their own.
struct Before {
  using Cache = foundation::cache::arc::Cache<std::string, db::RecordPtr>;
  db::Options opts;
  Cache cache;
  // The controller's hook and subscription locks and lists (empty).
  std::shared_mutex hooksLock, subscriptionLock;
  std::vector<int> hooks;
  std::shared_ptr<const std::vector<int>> subscriptions = std::make_shared<std::vector<int>>();
  // The file storage's environment lock and file.
  std::shared_mutex envMu;
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;

  Before(const std::string& dir, int cacheSize) : cache(static_cast<size_t>(cacheSize)) {
    opts.Local = true;
    opts.Internal = true;
    opts.CacheSize = cacheSize;
    fs::create_directories(dir);
    MDB_txn* txn = nullptr;
    if (mdb_env_create(&env) != 0 || mdb_env_set_mapsize(env, size_t{64} << 20) != 0 ||
        mdb_env_set_maxreaders(env, 1024) != 0 ||
        mdb_env_open(env, (dir + "/db.bbolt").c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600) != 0 ||
        mdb_txn_begin(env, nullptr, 0, &txn) != 0 || mdb_dbi_open(txn, nullptr, 0, &dbi) != 0 ||
        mdb_txn_commit(txn) != 0) {
      std::abort();
    }
  }
  ~Before() { mdb_env_close(env); }

  // Interface::Get, with its steps as separate calls as they were (the
  // interface's own translation unit): getRecord, lookUpCached, checkCache.
  struct Got {
    db::RecordPtr r;
    std::shared_ptr<record::Meta> meta;
    db::ControllerPtr ctrl;
    foundation::Error err;
  };
  static std::string fullKey(std::string_view dbName, std::string_view dbKey) {
    std::string k;
    k.reserve(dbName.size() + 1 + dbKey.size());
    k.append(dbName);
    k.push_back(':');
    k.append(dbKey);
    return k;
  }
  [[gnu::noinline]] db::RecordPtr checkCache(const std::string& key, bool& deleted) {
    deleted = false;
    if (auto got = cache.Get(key)) return std::move(*got);
    return nullptr;
  }
  [[gnu::noinline]] bool lookUpCached(std::string_view dbName, std::string_view dbKey, Got& out) {
    auto c = db::getController(dbName);
    if (!c) {
      out.err = c.error();
      return true;
    }
    out.ctrl = std::move(*c);
    bool deleted = false;
    db::RecordPtr r = checkCache(fullKey(dbName, dbKey), deleted);
    if (deleted) {
      out.err = db::ErrNotFound();
      return true;
    }
    if (!r) return false;
    if (!opts.hasAccessPermission(*r)) {
      out.err = db::ErrPermissionDenied();
    } else {
      out.r = std::move(r);
    }
    return true;
  }
  [[gnu::noinline]] Got getRecord(std::string_view dbName, std::string_view dbKey) {
    Got out;
    if (lookUpCached(dbName, dbKey, out)) return out;
    out.err = db::ErrNotFound();  // the benchmark reads hits only
    return out;
  }
  [[gnu::noinline]] foundation::Result<db::RecordPtr> get(std::string_view key) {
    auto [dbName, dbKey] = record::ParseKey(key);
    Got g = getRecord(dbName, dbKey);
    if (g.err) return foundation::errors::Unexpected(g.err);
    return std::move(g.r);
  }

  // BBolt::Put.
  foundation::Error storagePut(const db::RecordPtr& r) {
    std::string key = r->DatabaseKey();
    auto data = r->MarshalRecord();
    if (!data) return data.error();
    std::shared_lock<std::shared_mutex> l(envMu);
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env, nullptr, 0, &txn) != 0) return foundation::errors::New("begin");
    MDB_val k{key.size(), key.data()}, v{data->size(), data->data()};
    if (mdb_put(txn, dbi, &k, &v, 0) != 0) {
      mdb_txn_abort(txn);
      return foundation::errors::New("put");
    }
    if (mdb_txn_commit(txn) != 0) return foundation::errors::New("commit");
    return {};
  }

  // Controller::Put. REQUIRES: r's lock held.
  foundation::Error controllerPut(const db::ControllerPtr& c, const db::RecordPtr& r) {
    {
      std::shared_lock<std::shared_mutex> l(hooksLock);
      for (int h : hooks) benchmark::DoNotOptimize(h);
    }
    if (db::IsShuttingDown()) return db::ErrShuttingDown();
    if (c->ReadOnly()) return db::ErrReadOnly();
    auto m = r->GetMeta();
    if (!c->ShadowDelete() && m && m->IsDeleted()) std::abort();
    if (auto err = storagePut(r)) return err;
    std::shared_ptr<const std::vector<int>> subs;
    {
      std::shared_lock<std::shared_mutex> l(subscriptionLock);
      subs = subscriptions;
    }
    benchmark::DoNotOptimize(subs->empty());
    return {};
  }

  // Interface::Put into a database without delayed writes.
  foundation::Error put(const db::RecordPtr& r) {
    const std::string dbName = r->DatabaseName();
    auto c = db::getController(dbName);
    if (!c) return c.error();
    if ((*c)->ReadOnly()) return db::ErrReadOnly();
    r->Lock();
    opts.Apply(*r);
    auto m = r->GetMeta();
    bool deleted = m->IsDeleted();
    int64_t ttl = m->GetRelativeExpiry();
    r->Unlock();
    std::string key = r->Key();
    if (deleted) {
      cache.Remove(key);
    } else if (ttl < 0) {
      cache.Set(key, r);
    } else {
      cache.SetWithExpiry(key, r, std::chrono::seconds(ttl));
    }
    r->Lock();
    foundation::Error err = controllerPut(*c, r);
    r->Unlock();
    if (err) cache.Remove(key);
    return err;
  }
};

// A warm cache hit through the interface, in turn with the copy of the hit
// path before.
void BM_CachedGetBeforeAfter(benchmark::State& state) {
  auto& f = fixture();
  // Each side has records and keys of its own, so that neither finds the
  // other's in the processor's caches.
  auto after = newInterface(2 * kKeys);
  Before before(f.dir + "/before-get", 2 * kKeys);
  std::vector<std::string> afterKeys, beforeKeys;
  for (auto& k : f.keys) {
    afterKeys.push_back(k);
    beforeKeys.push_back(k);
    if (!after->Get(afterKeys.back())) std::abort();
    auto r = f.uncached->Get(k);
    if (!r) std::abort();
    before.cache.Set(beforeKeys.back(), *r);
  }
  size_t i = 0, j = 0;
  bench::TimeInTurn<std::nano>(
      state, "after_ns",
      [&] {
        auto r = after->Get(afterKeys[i++ % afterKeys.size()]);
        benchmark::DoNotOptimize(r);
        return r ? std::string() : r.error().Message();
      },
      "before_ns",
      [&] {
        auto r = before.get(beforeKeys[j++ % beforeKeys.size()]);
        benchmark::DoNotOptimize(r);
        return r ? std::string() : r.error().Message();
      });
}
BENCHMARK(BM_CachedGetBeforeAfter)->UseManualTime();

// A Put through an interface with a read cache into a file database, in
// turn with the copy of the path before; each side writes its own records
// over and over.
void BM_PutBeforeAfter(benchmark::State& state) {
  auto& f = fixture();
  auto after = newInterface(2 * kKeys);
  Before before(f.dir + "/before-put", 2 * kKeys);
  std::vector<std::shared_ptr<Item>> ours, theirs;
  for (int i = 0; i < kKeys; ++i) {
    ours.push_back(newItem(fmt::format("bench:put/{:06}", i), i));
    theirs.push_back(newItem(fmt::format("bench:put/{:06}", i), i));
  }
  size_t i = 0, j = 0;
  auto write = [](auto& items, size_t& k, auto&& put) {
    auto& it = items[k++ % items.size()];
    it->Lock();
    it->Count++;
    it->Unlock();
    auto err = put(it);
    return err ? err.Message() : std::string();
  };
  bench::TimeInTurn<std::micro>(
      state, "after_us", [&] { return write(ours, i, [&](auto& r) { return after->Put(r); }); },
      "before_us", [&] { return write(theirs, j, [&](auto& r) { return before.put(r); }); });
}
BENCHMARK(BM_PutBeforeAfter)->UseManualTime();

// The benchmarks "...Today" time the interface in turn with its copy from
// before a read that missed looked at the writes of its key
// (interface_baseline.hpp): a cached Get (a warm hit), a Get that misses (a
// cache of a tenth of the keys read in turn), a Put into the file database
// and a Put into a delayed database (the write cache, no storage write).
// Both run over the same database, each with interfaces, keys and records
// of its own. Each turn is kTodayTurn operations, so that what the turns
// themselves cost (the clock, the switch between the two) weighs little;
// the counters are per operation.
namespace baseline = foundation::database::baseline;

constexpr int kTodayTurn = 64;

template <class Iface, class Options>
std::shared_ptr<Iface> todayInterface(int cacheSize, bool delayed) {
  Options o;
  o.Local = true;
  o.Internal = true;
  o.CacheSize = cacheSize;
  if (delayed) o.DelayCachedWrites = "bench";
  return std::make_shared<Iface>(o, foundation::cache::arc::SystemClock());
}

struct TodayPair {
  std::shared_ptr<db::Interface> ours;
  std::shared_ptr<baseline::Interface> base;
  TodayPair(int cacheSize, bool delayed)
      : ours(todayInterface<db::Interface, db::Options>(cacheSize, delayed)),
        base(todayInterface<baseline::Interface, baseline::Options>(cacheSize, delayed)) {}
};

// Runs one turn of each side, the two in alternating order (whichever runs
// first is slower by a few percent on its own), through the self-timed
// harness; counters per operation.
template <class Ours, class Base>
void todayInTurn(benchmark::State& state, Ours ours, Base base) {
  using Clock = std::chrono::steady_clock;
  auto turn = [](auto& op, Clock::duration& took) {
    auto t0 = Clock::now();
    for (int n = 0; n < kTodayTurn; ++n) {
      if (std::string err = op(); !err.empty()) return err;
    }
    took = Clock::now() - t0;
    return std::string();
  };
  bool baseFirst = false;
  Clock::duration baseTook{};
  std::string baseErr;
  bench::TimeInTurnSelfTimed<std::nano>(
      state, "after_ns",
      [&](Clock::duration& took) {
        baseFirst = !baseFirst;
        if (baseFirst) baseErr = turn(base, baseTook);
        std::string err = turn(ours, took);
        if (!baseFirst) baseErr = turn(base, baseTook);
        return err;
      },
      "before_ns",
      [&](Clock::duration& took) {
        took = baseTook;
        return baseErr;
      });
  for (const char* c : {"after_ns", "before_ns"}) {
    if (state.counters.contains(c)) state.counters[c] = state.counters[c] / kTodayTurn;
  }
}

template <class Iface>
std::string getOne(Iface& iface, const std::vector<std::string>& keys, size_t& i) {
  auto r = iface.Get(keys[i++ % keys.size()]);
  benchmark::DoNotOptimize(r);
  return r ? std::string() : r.error().Message();
}

void getToday(benchmark::State& state, int cacheSize) {
  auto& f = fixture();
  TodayPair p(cacheSize, false);
  std::vector<std::string> oursKeys(f.keys), baseKeys(f.keys);
  size_t i = 0, j = 0;
  // Warm: every key read once.
  for (size_t k = 0; k < f.keys.size(); ++k) {
    if (!getOne(*p.ours, oursKeys, i).empty() || !getOne(*p.base, baseKeys, j).empty()) {
      state.SkipWithError("warm-up read failed");
      return;
    }
  }
  todayInTurn(
      state, [&] { return getOne(*p.ours, oursKeys, i); },
      [&] { return getOne(*p.base, baseKeys, j); });
}

void BM_CachedGetToday(benchmark::State& state) { getToday(state, 2 * kKeys); }
BENCHMARK(BM_CachedGetToday)->UseManualTime();

void BM_MissedGetToday(benchmark::State& state) { getToday(state, kKeys / 10); }
BENCHMARK(BM_MissedGetToday)->UseManualTime();

void putToday(benchmark::State& state, bool delayed) {
  TodayPair p(2 * kKeys, delayed);
  std::vector<std::shared_ptr<Item>> ours, base;
  for (int i = 0; i < kKeys; ++i) {
    ours.push_back(newItem(fmt::format("bench:today-a/{:06}", i), i));
    base.push_back(newItem(fmt::format("bench:today-b/{:06}", i), i));
  }
  size_t i = 0, j = 0;
  auto write = [](auto& iface, auto& items, size_t& k) {
    auto& it = items[k++ % items.size()];
    it->Lock();
    it->Count++;
    it->Unlock();
    auto err = iface.Put(it);
    return err ? err.Message() : std::string();
  };
  todayInTurn(
      state, [&] { return write(*p.ours, ours, i); }, [&] { return write(*p.base, base, j); });
  // The waiting writes go to the storage outside the timing.
  p.ours->FlushCache();
  p.base->FlushCache();
}

void BM_PutToday(benchmark::State& state) { putToday(state, false); }
BENCHMARK(BM_PutToday)->UseManualTime();

void BM_DelayedPutToday(benchmark::State& state) { putToday(state, true); }
BENCHMARK(BM_DelayedPutToday)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  theFixture = new Fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete theFixture;
  return 0;
}
