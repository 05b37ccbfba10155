// GetLocation against the bare library: MMDB_lookup_sockaddr plus reading
// the same values (continent, country, coordinates with radius, AS number
// and organisation) with MMDB_aget_value, on the same database file and
// addresses. GetLocation runs through the whole path: the database chosen
// by address, the shared reader taken from its broadcaster, the lookup and
// the country-centre filling.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/in_turn.hpp"
#include "firewall/intel/geoip/geoip.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/updater/filename.hpp"
#include "foundation/updater/registry.hpp"
#include "foundation/utils/dirs.hpp"

namespace geoip = firewall::intel::geoip;
namespace modules = foundation::modules;
namespace updater = foundation::updater;
using firewall::network::netutils::IP;

namespace {

// Both sides start from this file: Setup stores a gzip copy of it for the worker, while the
// baseline opens it directly, so the lookups run over the same records.
const std::string kFixture = std::string(GW_GEOIP_FIXTURES) + "/geoipv4-1.mmdb";
// Addresses with full records, one without coordinates, one not held.
const char* const kAddrs[] = {"1.2.3.4", "8.8.4.4", "5.6.7.8", "1.2.3.200", "10.1.2.3"};

// A registry over a temporary storage holding the fixture, and a worker
// of a started framework that reads from it.
struct Setup {
  std::string dir;
  std::unique_ptr<foundation::utils::DirStructure> root;
  updater::ResourceRegistry reg;
  geoip::updateWorker* worker = nullptr;
  // Empty when the setup is usable. The constructor returns at the first failure, which can leave
  // worker null, so callers must check this before touching worker.
  std::string error;

  Setup() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer of its own,
    // and tmpl then holds the real directory name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "geoip_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    dir = tmpl;
    root = foundation::utils::NewDirStructure(dir + "/updates", 0755);
    if (reg.Initialize(root.get())) {
      error = "registry";
      return;
    }
    for (auto [id, file] :
         {std::pair{geoip::v4ResourceID, kFixture},
          std::pair{geoip::v6ResourceID, std::string(GW_GEOIP_FIXTURES) + "/geoipv6-1.mmdb"}}) {
      // The "all/" prefix has to match the one the lookup callback given to registerModule puts in
      // front of the identifier, or GetFile would ask for a resource that was not added.
      std::string full = "all/" + std::string(id);
      std::string path = dir + "/updates/" + updater::GetVersionedPath(full, "1.0.0");
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ifstream in(file, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string data = ss.str();
      gzFile f = gzopen(path.c_str(), "wb");
      gzwrite(f, data.data(), static_cast<unsigned>(data.size()));
      gzclose(f);
      (void)reg.AddResource(full, "1.0.0", true, false, false);
    }
    modules::Framework* fw = modules::Framework::New();
    // Registered with null callbacks: the framework gets these module names and the event without
    // the benchmark supplying code for them.
    fw->Register("base", nullptr, nullptr, nullptr);
    modules::Module* updates = fw->Register("updates", nullptr, nullptr, nullptr);
    updates->RegisterEvent("resource update", true);
    // The callback keeps this Setup's address, so the object must neither move nor die while the
    // worker can still ask for files.
    worker = geoip::detail::registerModule(
        *fw, [this](std::string_view id) { return reg.GetFile("all/" + std::string(id)); });
    if (fw->Start()) {
      error = "framework start";
      return;
    }
    // Stop the module's workers before the exit handlers run under them.
    static modules::Framework* started = fw;
    std::atexit([] { (void)started->Shutdown(); });
    if (!worker->IsInitialized(false, true)) error = "database did not open";
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Held by pointer on purpose. A static Setup object would have its destructor registered after the
// constructor's atexit call and so run before it, destroying the registry while the framework's
// workers are still up.
Setup& setup() {
  static Setup* s = new Setup();  // lives for the process
  return *s;
}

// The bare library: lookup and the same values.
std::string direct(const MMDB_s* db, const sockaddr* sa, geoip::Location& out) {
  int err = MMDB_SUCCESS;
  MMDB_lookup_result_s r = MMDB_lookup_sockaddr(db, sa, &err);
  if (err != MMDB_SUCCESS) return MMDB_strerror(err);
  // An address the database does not hold gives empty text, the same as success, because
  // TimeInTurn takes any text as a failure and would end the benchmark there.
  if (!r.found_entry) return "";
  MMDB_entry_data_s d;
  // Each path names one map level per element, and the closing nullptr tells MMDB_aget_value where
  // it ends.
  static const char* const continent[] = {"continent", "code", nullptr};
  static const char* const country[] = {"country", "iso_code", nullptr};
  static const char* const radius[] = {"location", "accuracy_radius", nullptr};
  static const char* const lat[] = {"location", "latitude", nullptr};
  static const char* const lon[] = {"location", "longitude", nullptr};
  static const char* const asn[] = {"autonomous_system_number", nullptr};
  static const char* const org[] = {"autonomous_system_organization", nullptr};
  // A value the record lacks leaves the field at its default. The text is not null-terminated and
  // points into the database's memory, hence the copy by data_size.
  if (MMDB_aget_value(&r.entry, &d, continent) == MMDB_SUCCESS && d.has_data)
    out.Continent.Code.assign(d.utf8_string, d.data_size);
  if (MMDB_aget_value(&r.entry, &d, country) == MMDB_SUCCESS && d.has_data)
    out.Country.ISOCode.assign(d.utf8_string, d.data_size);
  // The numbers sit in a union, so the member read must match the type the database stores: 16
  // bits for the radius, doubles for the coordinates, 32 bits for the AS number.
  if (MMDB_aget_value(&r.entry, &d, radius) == MMDB_SUCCESS && d.has_data)
    out.Coordinates.AccuracyRadius = d.uint16;
  if (MMDB_aget_value(&r.entry, &d, lat) == MMDB_SUCCESS && d.has_data)
    out.Coordinates.Latitude = d.double_value;
  if (MMDB_aget_value(&r.entry, &d, lon) == MMDB_SUCCESS && d.has_data)
    out.Coordinates.Longitude = d.double_value;
  if (MMDB_aget_value(&r.entry, &d, asn) == MMDB_SUCCESS && d.has_data)
    out.AutonomousSystemNumber = d.uint32;
  if (MMDB_aget_value(&r.entry, &d, org) == MMDB_SUCCESS && d.has_data)
    out.AutonomousSystemOrganization.assign(d.utf8_string, d.data_size);
  return "";
}

void BM_GetLocation_vs_MMDB(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  MMDB_s db;
  if (MMDB_open(kFixture.c_str(), MMDB_MODE_MMAP, &db) != MMDB_SUCCESS) {
    state.SkipWithError("MMDB_open");
    return;
  }
  // Filled in the same order from kAddrs, so one index picks the same address in both forms.
  // Parsing happens here, outside the timed calls, and each literal must be a valid IPv4 address.
  std::vector<IP> ips;
  std::vector<sockaddr_in> sas;
  for (const char* a : kAddrs) {
    ips.push_back(*IP::Parse(a));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, a, &sin.sin_addr);
    sas.push_back(sin);
  }
  size_t i = 0;
  bench::TimeInTurn<std::nano>(
      state, "GetLocation_ns",
      [&] {
        // Reads i without advancing it; the baseline callable, which runs second, does that.
        auto loc = s.worker->GetLocation(ips[i % ips.size()]);
        if (!loc) return loc.error().Message();
        benchmark::DoNotOptimize(loc->Coordinates.Latitude);
        return std::string();
      },
      "MMDB_ns",
      [&] {
        // A fresh Location per call, so a value missing from this record cannot be left over from
        // the previous address.
        geoip::Location loc;
        std::string err = direct(&db, reinterpret_cast<const sockaddr*>(&sas[i % sas.size()]), loc);
        benchmark::DoNotOptimize(loc.Coordinates.Latitude);
        // Advanced only here, after both sides have used the same address. With five addresses, i
        // = 4 takes the last one and i = 5 wraps to the first.
        ++i;
        return err;
      });
  MMDB_close(&db);
}
BENCHMARK(BM_GetLocation_vs_MMDB)->UseManualTime();

}  // namespace
