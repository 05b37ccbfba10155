// The shared JSON writer against nlohmann's dump() on a record-sized object
// (a connection-like record: texts, counters, flags, a nested object, lists).
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "foundation/json/nlohmann.hpp"
#include "foundation/json/writer.hpp"

namespace {

namespace json = foundation::json;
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

}  // namespace
