// Get through the database client interface: with a warm read cache (every
// read a hit), with a cold one (every read a miss that goes to the storage
// and enters the record, evicting another), and without a cache; the
// controller's own Get is the baseline of the storage path. The storage
// lives in /dev/shm (tmpfs) when it exists.
//
//   build/bench/bench_database_interface
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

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

  Fixture() {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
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
  }
  ~Fixture() {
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
