// Get through the database client interface: with a warm read cache (every
// read a hit), with a cold one (every read a miss that goes to the storage
// and enters the record, evicting another), and without a cache; the
// controller's own Get is the baseline of the storage path. Put through an
// interface with a read cache, into the file database and into a delayed
// one. And Put into a database with 0, 10 and 100 subscribers, timed in turn
// with Put into one without any. The storage lives in /dev/shm (tmpfs) when
// it exists; BENCH_DB_DIR names another parent folder (a disk's, so that
// every write includes its flush).
//
//   build/bench/bench_database_interface
//   build/bench/bench_database_interface --benchmark_filter=Subscribers --benchmark_repetitions=5
//   BENCH_DB_DIR=/var/tmp build/bench/bench_database_interface --benchmark_filter=Subscribers
//
// Against the interface of an older commit (built from that commit, this
// folder's benchmark code over its libraries; see bench/against.sh):
//
//   export BENCH_SOURCE=bench/database_interface
//   bench/against.sh <commit> bench_database_interface --benchmark_filter='Cache|Put$'
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/in_turn.hpp"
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

// A Put through an interface with a read cache, into the file database and
// into a database whose writes wait in the write cache (no storage write;
// the waiting ones go to the storage after the timing).
void putLoop(benchmark::State& state, bool delayed) {
  db::Options o;
  o.Local = true;
  o.Internal = true;
  o.CacheSize = 2 * kKeys;
  if (delayed) o.DelayCachedWrites = "bench";
  auto iface = db::NewInterface(o);
  std::vector<std::shared_ptr<Item>> items;
  for (int i = 0; i < kKeys; ++i) items.push_back(newItem(fmt::format("bench:put/{:06}", i), i));
  size_t k = 0;
  for (auto _ : state) {
    auto& it = items[k++ % items.size()];
    it->Lock();
    it->Count++;
    it->Unlock();
    if (auto err = iface->Put(it)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  iface->FlushCache();
}

void BM_Put(benchmark::State& state) { putLoop(state, false); }
BENCHMARK(BM_Put);

void BM_DelayedPut(benchmark::State& state) { putLoop(state, true); }
BENCHMARK(BM_DelayedPut);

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
