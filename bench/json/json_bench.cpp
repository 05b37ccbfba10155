// The shared JSON writer against nlohmann's dump() on a record-sized object
// (a connection-like record: texts, counters, flags, a nested object, lists);
// decoding large objects through the field tables, per member, against
// nlohmann's sorted-map parse; and loading update index files of 10,000
// against 80,000 members.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/in_turn.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/json/nlohmann.hpp"
#include "foundation/json/writer.hpp"
#include "foundation/structs/binary.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/updater/registry.hpp"
#include "foundation/utils/dirs.hpp"

namespace {

namespace json = foundation::json;
namespace structs = foundation::structs;
namespace updater = foundation::updater;
using nlohmann::ordered_json;

void WriteRecord(json::Writer& w) {
  w.BeginObject();
  w.Key("ID").String("3f1c9a0e-7b2d-4e61-9d55-0c8f2b7a1e44");
  w.Key("Type").Int64(1);
  w.Key("External").Bool(false);
  w.Key("IPVersion").Int64(4);
  w.Key("Inbound").Bool(false);
  w.Key("IPProtocol").Int64(6);
  w.Key("LocalIP").String("192.0.2.10");
  w.Key("LocalPort").Uint64(53422);
  w.Key("Entity").BeginObject();
  w.Key("Domain").String("updates.example.com.");
  w.Key("IP").String("198.51.100.7");
  w.Key("Port").Uint64(443);
  w.Key("CNAME").BeginArray().String("cdn.example.net.").String("edge-7.example.net.").EndArray();
  w.Key("Country").String("NL");
  w.Key("ASN").Uint64(64512);
  w.Key("ASOrg").String("Example <Transit> & Co");
  w.EndObject();
  w.Key("Verdict").Int64(2);
  w.Key("Reason").BeginObject();
  w.Key("Msg").String("allowed by rule: \"*.example.com\"");
  w.Key("OptionKey").String("filter/endpoints");
  w.Key("Profile").String("local/default");
  w.EndObject();
  w.Key("Started").Int64(1700000000);
  w.Key("Ended").Int64(1700000042);
  w.Key("Tunneled").Bool(false);
  w.Key("Encrypted").Bool(true);
  w.Key("BytesReceived").Uint64(1843921);
  w.Key("BytesSent").Uint64(20811);
  w.Key("Ratio").Float64(0.011286);
  w.Key("ProcessContext").BeginObject();
  w.Key("BinaryPath").String("/usr/lib/firefox/firefox");
  w.Key("ProcessName").String("firefox");
  w.Key("PID").Int64(48213);
  w.EndObject();
  w.Key("Key").Bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10");
  w.EndObject();
}

ordered_json RecordValue() {
  ordered_json v;
  v["ID"] = "3f1c9a0e-7b2d-4e61-9d55-0c8f2b7a1e44";
  v["Type"] = 1;
  v["External"] = false;
  v["IPVersion"] = 4;
  v["Inbound"] = false;
  v["IPProtocol"] = 6;
  v["LocalIP"] = "192.0.2.10";
  v["LocalPort"] = 53422u;
  v["Entity"] = {{"Domain", "updates.example.com."},
                 {"IP", "198.51.100.7"},
                 {"Port", 443u},
                 {"CNAME", {"cdn.example.net.", "edge-7.example.net."}},
                 {"Country", "NL"},
                 {"ASN", 64512u},
                 {"ASOrg", "Example <Transit> & Co"}};
  v["Verdict"] = 2;
  v["Reason"] = {{"Msg", "allowed by rule: \"*.example.com\""},
                 {"OptionKey", "filter/endpoints"},
                 {"Profile", "local/default"}};
  v["Started"] = 1700000000;
  v["Ended"] = 1700000042;
  v["Tunneled"] = false;
  v["Encrypted"] = true;
  v["BytesReceived"] = 1843921u;
  v["BytesSent"] = 20811u;
  v["Ratio"] = 0.011286;
  v["ProcessContext"] = {
      {"BinaryPath", "/usr/lib/firefox/firefox"}, {"ProcessName", "firefox"}, {"PID", 48213}};
  v["Key"] = "AQIDBAUGBwgJCgsMDQ4PEA==";
  return v;
}

void BM_WriterCompact(benchmark::State& state) {
  json::Writer w;
  for (auto _ : state) {
    w.Reset();
    WriteRecord(w);
    benchmark::DoNotOptimize(w.View().data());
  }
  state.counters["bytes"] = static_cast<double>(w.View().size());
}
BENCHMARK(BM_WriterCompact);

void BM_WriterIndented(benchmark::State& state) {
  json::Writer w("  ");
  for (auto _ : state) {
    w.Reset();
    WriteRecord(w);
    benchmark::DoNotOptimize(w.View().data());
  }
}
BENCHMARK(BM_WriterIndented);

// Baseline: building the same object with nlohmann and dumping it.
void BM_NlohmannBuildAndDump(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = RecordValue().dump();
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_NlohmannBuildAndDump);

// Baseline: dumping an object that is already built.
void BM_NlohmannDump(benchmark::State& state) {
  ordered_json v = RecordValue();
  for (auto _ : state) {
    std::string s = v.dump();
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_NlohmannDump);

// The same built object through the shared writer's rules.
void BM_MarshalOrderedJson(benchmark::State& state) {
  ordered_json v = RecordValue();
  for (auto _ : state) {
    auto s = json::Marshal(v);
    benchmark::DoNotOptimize(s->data());
  }
}
BENCHMARK(BM_MarshalOrderedJson);

void BM_ParseOrdered(benchmark::State& state) {
  std::string text = RecordValue().dump();
  for (auto _ : state) {
    auto v = json::ParseOrdered(text);
    benchmark::DoNotOptimize(v->is_object());
  }
}
BENCHMARK(BM_ParseOrdered);

// Baseline for BM_ParseOrdered: nlohmann alone, without our checking pass.
void BM_NlohmannParse(benchmark::State& state) {
  std::string text = RecordValue().dump();
  for (auto _ : state) {
    auto v = ordered_json::parse(text);
    benchmark::DoNotOptimize(v.is_object());
  }
}
BENCHMARK(BM_NlohmannParse);

// An update index of n members: resource identifiers to version texts, as
// the update server serves it.
std::string IndexDocument(int64_t n) {
  std::string doc = "{";
  for (int64_t i = 0; i < n; ++i) {
    if (i) doc += ",";
    doc += fmt::format(R"("all/intel/lists/part-{:07d}.dsdl":"1.{}.{}")", i, i % 97, i % 13);
  }
  doc += "}";
  return doc;
}

// The large decodes build and free hundreds of megabytes per round. glibc
// gives such memory back to the kernel after each round and takes it again
// in the next, so without this the figures at a million members time the
// (virtual) machine's page faults rather than the code.
void KeepFreedMemory() {
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // glibc's largest
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    return true;
  }();
  (void)done;
}

// A thread of its own for one side of a comparison. glibc gives each thread
// its own heap arena, so neither side's decode allocates from the chunks
// the other one left behind: run on one thread, each side's figure at
// 100,000 members rose 1.3-1.8x with the other's leftovers, while ours
// alone stayed flat.
class SideThread {
 public:
  SideThread() : thread_([this] { Loop(); }) {}
  ~SideThread() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  template <class Fn>
  auto Run(Fn&& fn) {
    decltype(fn()) result{};
    std::unique_lock l(mu_);
    task_ = [&] { result = fn(); };
    cv_.notify_all();
    cv_.wait(l, [&] { return !task_; });
    return result;
  }

 private:
  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || task_; });
      if (stop_) return;
      task_();
      task_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> task_;
  bool stop_ = false;
  std::thread thread_;
};

// Runs ours and the baseline in turn, each on its own thread, after one
// untimed round of each that grows the heap to the working set; per-member
// counters from the means. Each side returns its error's text (empty when
// none) and what it decoded, which must hold n members. Each side times
// only its decode: the result is freed after the clock stops, as freeing it
// is not part of reading it.
template <class Ours, class Base>
void TimePerMember(benchmark::State& state, int64_t n, Ours ours, Base base) {
  KeepFreedMemory();
  SideThread oursThread, baseThread;
  auto timed = [n](SideThread& on, auto& decode) {
    return [n, &on, &decode](std::chrono::steady_clock::duration& took) {
      return on.Run([&] {
        auto t0 = std::chrono::steady_clock::now();
        auto result = decode();
        took = std::chrono::steady_clock::now() - t0;
        if (result.first.empty() && result.second.size() != static_cast<size_t>(n)) {
          return std::string("lost members");
        }
        return std::move(result.first);
      });
    };
  };
  std::chrono::steady_clock::duration ignored;
  if (std::string e = timed(oursThread, ours)(ignored); !e.empty()) {
    state.SkipWithError(e.c_str());
  }
  if (std::string e = timed(baseThread, base)(ignored); !e.empty()) {
    state.SkipWithError(e.c_str());
  }
  bench::TimeInTurnSelfTimed<std::nano>(state, "ours_ns", timed(oursThread, ours),
                                        "nlohmann_sorted_ns", timed(baseThread, base));
  if (state.counters.count("ours_ns")) {
    state.counters["ours_ns_per_member"] = state.counters["ours_ns"] / static_cast<double>(n);
    state.counters["nlohmann_sorted_ns_per_member"] =
        state.counters["nlohmann_sorted_ns"] / static_cast<double>(n);
    state.counters.erase("ours_ns");
    state.counters.erase("nlohmann_sorted_ns");
  }
}

// Our decode into a map through the field tables, as TimePerMember takes it.
template <class Unmarshal>
std::pair<std::string, std::map<std::string, std::string>> IntoMap(Unmarshal unmarshal) {
  std::pair<std::string, std::map<std::string, std::string>> r;
  if (auto e = unmarshal(r.second)) r.first = e.Message();
  return r;
}

// Decoding one object of n members into a map through the field tables,
// against nlohmann's parse into its sorted map (no order kept, no
// duplicate search). "ours_ns_per_member" must stay flat as n grows.
void BM_DecodeObjectMembers(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::string doc = IndexDocument(n);
  TimePerMember(
      state, n,
      [&] { return IntoMap([&](auto& m) { return structs::UnmarshalJSON(doc, m); }); },
      [&] { return std::pair{std::string(), nlohmann::json::parse(doc)}; });
}
BENCHMARK(BM_DecodeObjectMembers)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same through CBOR.
void BM_DecodeObjectMembersCBOR(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<uint8_t> doc = nlohmann::json::to_cbor(nlohmann::json::parse(IndexDocument(n)));
  TimePerMember(
      state, n,
      [&] { return IntoMap([&](auto& m) { return structs::UnmarshalCBOR(doc, m); }); },
      [&] { return std::pair{std::string(), nlohmann::json::from_cbor(doc)}; });
}
BENCHMARK(BM_DecodeObjectMembersCBOR)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A registry over a temporary storage holding one stored index of n members.
struct IndexStore {
  explicit IndexStore(int64_t n) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/bench_index_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = tmpl;
    root = foundation::utils::NewDirStructure(base + "/updates", 0755);
    if (reg.Initialize(root.get())) std::abort();
    std::filesystem::create_directories(base + "/updates/all");
    std::ofstream(base + "/updates/all/index.json") << IndexDocument(n);
    reg.AddIndex({"all/index.json", false});
  }
  ~IndexStore() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  // Loads the index into an empty registry; only the load is timed.
  std::string Load(std::chrono::steady_clock::duration& took) {
    reg.ResetResources();
    auto t0 = std::chrono::steady_clock::now();
    auto e = reg.LoadIndexes(foundation::concurrency::Context::Background());
    took = std::chrono::steady_clock::now() - t0;
    return e ? e.Message() : std::string();
  }
  std::string base;
  std::unique_ptr<foundation::utils::DirStructure> root;
  updater::ResourceRegistry reg;
};

// Loading a stored index of 80,000 members against one of 10,000, in turn:
// "ratio" is what the larger one costs in units of the smaller (8 for
// linear growth).
void BM_LoadIndex80kVs10k(benchmark::State& state) {
  IndexStore large(80000), small(10000);
  bench::TimeInTurnSelfTimed<std::milli>(
      state, "load_80k_ms", [&](auto& took) { return large.Load(took); }, "load_10k_ms",
      [&](auto& took) { return small.Load(took); });
}
BENCHMARK(BM_LoadIndex80kVs10k)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
