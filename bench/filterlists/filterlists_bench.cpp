// Filter-list lookups against their baselines, timed in turn:
//   - names on no list: LookupDomain (answered by the Bloom filter) against
//     a std::unordered_set lookup of the same names (goal: at most 3x);
//   - listed names: LookupDomain against a direct Get of their cache record
//     (goal: at most 1.3x).
// The lists live in the real cache database (LMDB) in a temporary data root.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/in_turn.hpp"
#include "firewall/intel/filterlists/filterlists.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/updater/filename.hpp"
#include "foundation/updater/registry.hpp"
#include "foundation/utils/dirs.hpp"

namespace {

namespace fl = firewall::intel::filterlists;
namespace database = foundation::database;
namespace updater = foundation::updater;
constexpr int kListed = 20000;

struct Env {
  std::string base;
  std::unique_ptr<foundation::utils::DirStructure> dbRoot, root;
  updater::ResourceRegistry reg;
  fl::filterLists* lists = nullptr;
  database::InterfacePtr direct;
  std::vector<std::string> listed, unlisted;
  std::unordered_set<std::string> set;
};

void removeBase();

Env& env() {
  static Env* e = [] {
    auto* e = new Env;
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/filterlists_bench_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    e->base = tmpl;
    std::atexit(removeBase);
    database::storage::bbolt::InitComponent();
    e->dbRoot = foundation::utils::NewDirStructure(e->base + "/data", 0755);
    if (database::Initialize(e->dbRoot.get())) std::abort();
    auto db = std::make_shared<database::Database>();
    db->Name = "cache";
    db->StorageType = "bbolt";
    if (!database::Register(db)) std::abort();
    e->root = foundation::utils::NewDirStructure(e->base + "/updates", 0755);
    if (e->reg.Initialize(e->root.get())) std::abort();

    std::string file = "LJ";
    for (int i = 0; i < kListed; ++i) {
      fl::listEntry entry;
      entry.Type = "domain";
      entry.Entity = "host" + std::to_string(i) + ".tracker.example.";
      entry.Resources.push_back({"src-" + std::to_string(i % 7), ""});
      std::string body = *foundation::structs::MarshalJSON(entry);
      auto len = foundation::formats::varint::Pack64(body.size());
      file.append(len.begin(), len.end());
      file += body;
      e->listed.push_back(entry.Entity);
      e->set.insert(entry.Entity);
      e->unlisted.push_back("host" + std::to_string(i) + ".clean.example.org.");
    }
    const std::string id = "all/intel/lists/base.dsdl";
    std::string path = e->base + "/updates/" + updater::GetVersionedPath(id, "1.0.0");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << file;
    if (e->reg.AddResource(id, "1.0.0", true, false, false)) std::abort();
    e->reg.SelectVersions();
    e->lists = new fl::filterLists(
        nullptr, [e](std::string_view rid) { return e->reg.GetFile("all/" + std::string(rid)); });
    if (e->lists->performUpdate(foundation::concurrency::Context::Background())) std::abort();
    if (!e->lists->isLoaded()) std::abort();
    database::Options o;
    o.Local = o.Internal = true;
    o.CacheSize = 10;
    e->direct = database::NewInterface(o);
    return e;
  }();
  return *e;
}

void removeBase() {
  std::error_code ec;
  std::filesystem::remove_all(env().base, ec);
}

void BM_LookupDomainUnlisted(benchmark::State& state) {
  Env& e = env();
  // The baseline takes other names than the lookup just touched, so that
  // neither finds the other's data in the CPU caches.
  size_t i = 0, j = kListed / 2;
  bench::TimeInTurn<std::nano>(
      state, "lookup_ns",
      [&]() -> std::string {
        auto r = e.lists->LookupDomain(e.unlisted[i++ % e.unlisted.size()]);
        if (!r || !r->empty()) return "unexpected sources";
        return {};
      },
      "unordered_set_ns",
      [&]() -> std::string {
        bool found = e.set.find(e.unlisted[j++ % e.unlisted.size()]) != e.set.end();
        benchmark::DoNotOptimize(found);
        return found ? "unexpected hit" : "";
      });
}
BENCHMARK(BM_LookupDomainUnlisted)->UseManualTime();

void BM_LookupDomainListed(benchmark::State& state) {
  Env& e = env();
  // The baseline takes other names than the lookup just touched, so that
  // neither finds the other's data in the CPU caches.
  size_t i = 0, j = kListed / 2;
  bench::TimeInTurn<std::nano>(
      state, "lookup_ns",
      [&]() -> std::string {
        auto r = e.lists->LookupDomain(e.listed[i++ % e.listed.size()]);
        if (!r || r->size() != 1) return "missing sources";
        return {};
      },
      "get_ns",
      [&]() -> std::string {
        auto r = e.direct->Get(fl::makeListCacheKey("domain", e.listed[j++ % e.listed.size()]));
        if (!r) return r.error().Message();
        benchmark::DoNotOptimize(r->get());
        return {};
      });
}
BENCHMARK(BM_LookupDomainListed)->UseManualTime();

}  // namespace
