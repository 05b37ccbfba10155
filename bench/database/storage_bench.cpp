// The bbolt storage against raw LMDB on the same bytes, in the same run:
// Put and Get of a small record, and a prefix query over 100,000 records
// (also timed in turn with the raw scan, for their ratio under one load).
// Filling a database from a 1 MiB map, through every growth of the map,
// against the same fill into a map large enough from the start.
// Both sides use files in /dev/shm (tmpfs) when it exists, so the figures
// show the storage's own cost rather than the disk's flush time.
//
//   build/bench/bench_database_storage
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/in_turn.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"

namespace {

namespace record = foundation::database::record;
namespace query = foundation::database::query;
namespace storage = foundation::database::storage;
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

std::shared_ptr<Item> makeItem(const std::string& key, int64_t n) {
  auto it = std::make_shared<Item>();
  (void)it->SetKey("bench:" + key);
  it->Name = "example.com";
  it->Count = n;
  it->Active = true;
  it->UpdateMeta();
  return it;
}

std::string tempDir() {
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / "storage-bench-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

constexpr int kKeys = 1000;
constexpr int kQueryRecords = 100000;

std::string key(int i) { return fmt::format("items/{:06}", i); }

// Our storage, opened on a fresh file per benchmark.
struct Ours {
  std::string dir = tempDir();
  storage::InterfacePtr s = *storage::bbolt::Open("bench", dir, {});
  ~Ours() {
    (void)s->Shutdown();
    fs::remove_all(dir);
  }
  void put(const std::shared_ptr<Item>& r) {
    r->Lock();
    (void)s->Put(r);
    r->Unlock();
  }
};

// Raw LMDB with the same flags.
struct Raw {
  std::string dir = tempDir();
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  Raw() {
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, size_t{1} << 30);
    mdb_env_open(env, (dir + "/raw.mdb").c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_txn_commit(txn);
  }
  ~Raw() {
    mdb_env_close(env);
    fs::remove_all(dir);
  }
  void put(const std::string& k, const std::vector<uint8_t>& v) {
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, 0, &txn);
    MDB_val mk{k.size(), const_cast<char*>(k.data())};
    MDB_val mv{v.size(), const_cast<uint8_t*>(v.data())};
    mdb_put(txn, dbi, &mk, &mv, 0);
    mdb_txn_commit(txn);
  }
  std::string get(const std::string& k) {
    MDB_txn* txn;
    mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    MDB_val mk{k.size(), const_cast<char*>(k.data())}, mv{};
    std::string out;
    if (mdb_get(txn, dbi, &mk, &mv) == 0) out.assign(static_cast<char*>(mv.mv_data), mv.mv_size);
    mdb_txn_abort(txn);
    return out;
  }
};

void BM_StoragePut(benchmark::State& state) {
  Ours o;
  std::vector<std::shared_ptr<Item>> items;
  for (int i = 0; i < kKeys; i++) items.push_back(makeItem(key(i), i));
  int i = 0;
  for (auto _ : state) o.put(items[i++ % kKeys]);
}
BENCHMARK(BM_StoragePut);

void BM_RawLMDBPut(benchmark::State& state) {
  Raw r;
  std::vector<std::vector<uint8_t>> values;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; i++) {
    values.push_back(*makeItem(key(i), i)->MarshalRecord());
    keys.push_back(key(i));
  }
  int i = 0;
  for (auto _ : state) {
    r.put(keys[i % kKeys], values[i % kKeys]);
    i++;
  }
}
BENCHMARK(BM_RawLMDBPut);

void BM_StorageGet(benchmark::State& state) {
  Ours o;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; i++) {
    o.put(makeItem(key(i), i));
    keys.push_back(key(i));
  }
  int i = 0;
  for (auto _ : state) {
    auto r = o.s->Get(keys[i++ % kKeys]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StorageGet);

void BM_RawLMDBGet(benchmark::State& state) {
  Raw r;
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; i++) {
    r.put(key(i), *makeItem(key(i), i)->MarshalRecord());
    keys.push_back(key(i));
  }
  int i = 0;
  for (auto _ : state) {
    auto v = r.get(keys[i++ % kKeys]);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RawLMDBGet);

void fillOurs(Ours& o) {
  auto b = dynamic_cast<storage::Batcher*>(o.s.get())->PutMany(false);
  for (int i = 0; i < kQueryRecords; i++) (void)b.Records.Send(makeItem(key(i), i));
  (void)b.Records.Send(makeItem("other/1", 1));
  b.Records.Close();
  (void)b.Result.Receive();
}

// The records a prefix query over everything fillOurs wrote returns.
int64_t queryOurs(Ours& o) {
  auto q = query::New("bench:items/");
  auto it = *o.s->Query(q, true, true);
  int64_t n = 0;
  while (auto r = it->Next.Receive()) n++;
  return n;
}

void BM_StoragePrefixQuery100k(benchmark::State& state) {
  Ours o;
  fillOurs(o);
  for (auto _ : state) {
    if (queryOurs(o) != kQueryRecords) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kQueryRecords);
}
BENCHMARK(BM_StoragePrefixQuery100k)->Unit(benchmark::kMillisecond);

void fillRaw(Raw& r) {
  // The same records in transactions of 100, as our batch writes them, so
  // that both files have the same layout.
  MDB_txn* txn = nullptr;
  for (int i = 0; i < kQueryRecords; i++) {
    if (i % 100 == 0) mdb_txn_begin(r.env, nullptr, 0, &txn);
    std::string k = key(i);
    auto v = *makeItem(k, i)->MarshalRecord();
    MDB_val mk{k.size(), k.data()}, mv{v.size(), v.data()};
    mdb_put(txn, r.dbi, &mk, &mv, 0);
    if (i % 100 == 99 || i == kQueryRecords - 1) mdb_txn_commit(txn);
  }
}

// Calls fn(key, value) for each entry under "items/", in key order, in one
// read transaction; the number of entries.
template <class Fn>
int64_t forEachRaw(Raw& r, Fn fn) {
  const std::string prefix = "items/";
  MDB_txn* txn;
  mdb_txn_begin(r.env, nullptr, MDB_RDONLY, &txn);
  MDB_cursor* cur;
  mdb_cursor_open(txn, r.dbi, &cur);
  MDB_val mk{prefix.size(), const_cast<char*>(prefix.data())}, mv{};
  int64_t n = 0;
  for (int rc = mdb_cursor_get(cur, &mk, &mv, MDB_SET_RANGE); rc == 0;
       rc = mdb_cursor_get(cur, &mk, &mv, MDB_NEXT)) {
    std::string_view k(static_cast<char*>(mk.mv_data), mk.mv_size);
    if (!k.starts_with(prefix)) break;
    fn(k, std::span<const uint8_t>(static_cast<uint8_t*>(mv.mv_data), mv.mv_size));
    n++;
  }
  mdb_cursor_close(cur);
  mdb_txn_abort(txn);
  return n;
}

// The entries under "items/", each key and value copied out, as a record
// carries both.
int64_t scanRaw(Raw& r) {
  return forEachRaw(r, [](std::string_view k, std::span<const uint8_t> value) {
    std::string kc(k), v(reinterpret_cast<const char*>(value.data()), value.size());
    benchmark::DoNotOptimize(kc);
    benchmark::DoNotOptimize(v);
  });
}

void BM_RawLMDBPrefixScan100k(benchmark::State& state) {
  Raw r;
  fillRaw(r);
  for (auto _ : state) {
    if (scanRaw(r) != kQueryRecords) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kQueryRecords);
}
BENCHMARK(BM_RawLMDBPrefixScan100k)->Unit(benchmark::kMillisecond);

// The query and the raw scan in turn, each timed on its own, so that a busy
// machine weighs on both alike: the counters give each one's mean time and
// their ratio.
void BM_PrefixQueryVersusRawScan100k(benchmark::State& state) {
  Ours o;
  fillOurs(o);
  Raw r;
  fillRaw(r);
  auto count = [](int64_t n) { return n == kQueryRecords ? std::string() : "wrong count"; };
  bench::TimeInTurn<std::milli>(
      state, "query_ms", [&] { return count(queryOurs(o)); }, "raw_ms",
      [&] { return count(scanRaw(r)); });
}
BENCHMARK(BM_PrefixQueryVersusRawScan100k)->UseManualTime()->Unit(benchmark::kMillisecond);

// The least any storage returning records pays: the raw scan, plus making
// each stored value into a Wrapper record as queries do and dropping it, on
// one thread.
void BM_RawLMDBPrefixScanToWrappers100k(benchmark::State& state) {
  Raw r;
  fillRaw(r);
  for (auto _ : state) {
    record::WrapperArena arena;
    int64_t n = forEachRaw(r, [&](std::string_view k, std::span<const uint8_t> value) {
      record::StoredView v;
      if (!record::ParseCommonStored(value, v)) v = *record::ParseStored(value);
      std::shared_ptr<record::Record> rec = arena.NewStored("bench", k, v);
      benchmark::DoNotOptimize(rec);
    });
    if (n != kQueryRecords) state.SkipWithError("wrong count");
  }
  state.SetItemsProcessed(state.iterations() * kQueryRecords);
}
BENCHMARK(BM_RawLMDBPrefixScanToWrappers100k)->Unit(benchmark::kMillisecond);

// Records of about 2 KiB written in batches (by the storage's own thread, so
// timed in real time) into a fresh database whose map
// starts at the given size: from 1 MiB every doubling of the map up to the
// file's size (file_MiB) is part of the fill.
void fillFrom(benchmark::State& state, size_t initialMap) {
  const int n = int(state.range(0));
  std::vector<std::shared_ptr<Item>> items;
  for (int i = 0; i < n; i++) {
    items.push_back(makeItem(key(i), i));
    items.back()->Name.assign(2048, 'x');
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = tempDir();
    storage::bbolt::Options opts = storage::bbolt::DefaultOptions();
    opts.InitialMapSize = initialMap;
    auto s = *storage::bbolt::Open("bench", dir, opts);
    state.ResumeTiming();
    auto b = dynamic_cast<storage::Batcher*>(s.get())->PutMany(false);
    for (auto& it : items) (void)b.Records.Send(it);
    b.Records.Close();
    auto done = b.Result.Receive();
    if (!done || *done.item) state.SkipWithError("fill failed");
    state.PauseTiming();
    state.counters["file_MiB"] = double(fs::file_size(fs::path(dir) / storage::bbolt::kFileName)) / (1 << 20);
    (void)s->Shutdown();
    s.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_FillThroughGrowths(benchmark::State& state) { fillFrom(state, size_t{1} << 20); }
BENCHMARK(BM_FillThroughGrowths)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FillALargeMap(benchmark::State& state) { fillFrom(state, size_t{16} << 30); }
BENCHMARK(BM_FillALargeMap)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
