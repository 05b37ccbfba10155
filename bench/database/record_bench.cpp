// Records and queries on a connection-like record: encoding and decoding the
// stored format, and parsing and matching a typical query, against typed
// records (struct accessor) and raw ones (JSON accessor). The nlohmann
// baselines do the same JSON work without field tables.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "foundation/database/query/query.hpp"
#include "foundation/database/record/record.hpp"

namespace {

namespace record = foundation::database::record;
namespace query = foundation::database::query;
namespace structs = foundation::structs;

// The names given in Describe are the ones queries use in a path, as in Entity.Port. Braced
// initialisation in MakeConnection fills the members by position, so their order here matters.
struct Entity {
  std::string Domain;
  std::string IP;
  uint16_t Port = 0;
  std::vector<std::string> CNAME;
  std::string Country;
  uint32_t ASN = 0;
  static auto Describe() {
    using structs::Field;
    return structs::Struct<Entity>("intel.Entity", Field("Domain", &Entity::Domain),
                                   Field("IP", &Entity::IP), Field("Port", &Entity::Port),
                                   Field("CNAME", &Entity::CNAME),
                                   Field("Country", &Entity::Country), Field("ASN", &Entity::ASN));
  }
};

// The typed record under test. Baseline lists the same fields by hand, in the order Describe gives
// them; a field added here has to be added there too, or the two encoders no longer do the same
// work.
struct Connection final : record::Typed<Connection> {
  std::string ID;
  int8_t Type = 0;
  bool External = false;
  uint8_t IPVersion = 0;
  bool Inbound = false;
  uint8_t IPProtocol = 0;
  std::string LocalIP;
  uint16_t LocalPort = 0;
  Entity Remote;
  int8_t Verdict = 0;
  std::string ProcessName;
  int64_t Started = 0;
  int64_t Ended = 0;
  bool Encrypted = false;
  uint64_t BytesReceived = 0;
  uint64_t BytesSent = 0;
  std::vector<uint8_t> Key;

  static auto Describe() {
    using structs::Field;
    // The member Remote goes by the name "Entity", so that is what kQueryNested and Baseline use.
    return structs::Struct<Connection>(
        "network.Connection", Field("ID", &Connection::ID), Field("Type", &Connection::Type),
        Field("External", &Connection::External), Field("IPVersion", &Connection::IPVersion),
        Field("Inbound", &Connection::Inbound), Field("IPProtocol", &Connection::IPProtocol),
        Field("LocalIP", &Connection::LocalIP), Field("LocalPort", &Connection::LocalPort),
        Field("Entity", &Connection::Remote), Field("Verdict", &Connection::Verdict),
        Field("ProcessName", &Connection::ProcessName), Field("Started", &Connection::Started),
        Field("Ended", &Connection::Ended), Field("Encrypted", &Connection::Encrypted),
        Field("BytesReceived", &Connection::BytesReceived),
        Field("BytesSent", &Connection::BytesSent), Field("Key", &Connection::Key));
  }
};

// Gives every benchmark the same record, with values chosen to satisfy both queries below.
// External and Inbound keep their default, false; changing a value that a query tests can turn a
// match into a miss and so change what the match benchmarks measure.
Connection MakeConnection() {
  Connection c;
  (void)c.SetKey("network:tree/48213/3f1c9a0e");
  c.ID = "3f1c9a0e-7b2d-4e61-9d55-0c8f2b7a1e44";
  c.Type = 1;
  c.IPVersion = 4;
  c.IPProtocol = 6;
  c.LocalIP = "192.0.2.10";
  c.LocalPort = 53422;
  c.Remote = Entity{"updates.example.com.", "198.51.100.7", 443, {"cdn.example.net."}, "NL", 64512};
  c.Verdict = 2;
  c.ProcessName = "firefox";
  c.Started = 1700000000;
  c.Ended = 1700000042;
  c.Encrypted = true;
  c.BytesReceived = 1843921;
  c.BytesSent = 20811;
  // A 16-byte data field, separate from the record's database key given to SetKey above.
  c.Key = std::vector<uint8_t>(16, 7);
  c.UpdateMeta();
  return c;
}

// Every clause holds for MakeConnection's record: the process is firefox, verdict 2 meets the
// bound of 2, and Encrypted is true. Inbound is false and port 53422 is not below 1024, so the
// "or" is false and its negation true. As the clauses are joined by "and", none of them can settle
// the result early, and both sides of the "or" are needed.
constexpr const char* kQuery =
    "query network:tree/ where ProcessName sameas firefox and Verdict >= 2 and "
    "Encrypted is true and not (Inbound is true or LocalPort < 1024)";
// The raw record's body has the nested entity as an object; the JSON
// accessor reaches it by path.
constexpr const char* kQueryNested =
    "query network:tree/ where Entity.Domain endswith example.com. and Entity.Port == 443";

void BM_MarshalRecord(benchmark::State& state) {
  Connection c = MakeConnection();
  for (auto _ : state) {
    auto b = c.MarshalRecord();
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarshalRecord);

void BM_NewRawWrapper(benchmark::State& state) {
  auto b = MakeConnection().MarshalRecord().value();
  for (auto _ : state) {
    // The record key "network:tree/48213/3f1c9a0e" is passed in two parts, split at the colon: the
    // database name, then the rest.
    auto w = record::NewRawWrapper("network", "tree/48213/3f1c9a0e", b);
    benchmark::DoNotOptimize(w);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewRawWrapper);

void BM_DecodeRecord(benchmark::State& state) {
  auto b = MakeConnection().MarshalRecord().value();
  for (auto _ : state) {
    auto w = record::NewRawWrapper("network", "tree/48213/3f1c9a0e", b).value();
    // A new struct for each round, so that no string or vector memory is reused from the round
    // before. The time includes wrapping the bytes; set against BM_NewRawWrapper, the difference
    // is about what Unwrap and the struct itself cost.
    Connection c;
    auto err = record::Unwrap(*w, c);
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRecord);

// Uses ordered_json because it keeps insertion order, where plain nlohmann::json would sort the
// names. The object is built anew on every call, so BM_BaselineNlohmannDump times building and
// dumping together.
nlohmann::ordered_json Baseline(const Connection& c) {
  nlohmann::ordered_json j;
  j["ID"] = c.ID;
  j["Type"] = c.Type;
  j["External"] = c.External;
  j["IPVersion"] = c.IPVersion;
  j["Inbound"] = c.Inbound;
  j["IPProtocol"] = c.IPProtocol;
  j["LocalIP"] = c.LocalIP;
  j["LocalPort"] = c.LocalPort;
  // Each inner pair starts with a string, so nlohmann reads the list as an object with six members
  // and not as an array of arrays; CNAME becomes a nested array.
  j["Entity"] = {{"Domain", c.Remote.Domain},   {"IP", c.Remote.IP},
                 {"Port", c.Remote.Port},       {"CNAME", c.Remote.CNAME},
                 {"Country", c.Remote.Country}, {"ASN", c.Remote.ASN}};
  j["Verdict"] = c.Verdict;
  j["ProcessName"] = c.ProcessName;
  j["Started"] = c.Started;
  j["Ended"] = c.Ended;
  j["Encrypted"] = c.Encrypted;
  j["BytesReceived"] = c.BytesReceived;
  j["BytesSent"] = c.BytesSent;
  j["Key"] = nlohmann::ordered_json::binary(c.Key);
  return j;
}

// Baseline: building and dumping the same object by hand with nlohmann.
void BM_BaselineNlohmannDump(benchmark::State& state) {
  Connection c = MakeConnection();
  for (auto _ : state) {
    auto s = Baseline(c).dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineNlohmannDump);

// Baseline: parsing the same body with nlohmann, without filling a struct.
void BM_BaselineNlohmannParse(benchmark::State& state) {
  auto body = MakeConnection().Marshal(record::dsd::JSON).value();
  // Marshal puts one byte in front of the JSON text. It has to be dropped, as the nlohmann parser
  // takes JSON text only.
  std::string text(body.begin() + 1, body.end());
  for (auto _ : state) {
    auto j = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineNlohmannParse);

void BM_ParseQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto q = query::ParseQuery(kQuery);
    benchmark::DoNotOptimize(q);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseQuery);

void BM_MatchTyped(benchmark::State& state) {
  Connection c = MakeConnection();
  // Parsed once, outside the timed loop, so that only the match is measured; BM_ParseAndMatchTyped
  // adds the parsing.
  auto q = query::ParseQuery(kQuery).value();
  for (auto _ : state) {
    bool m = q.Matches(c);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchTyped);

void BM_ParseAndMatchTyped(benchmark::State& state) {
  Connection c = MakeConnection();
  for (auto _ : state) {
    auto q = query::ParseQuery(kQuery).value();
    bool m = q.Matches(c);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndMatchTyped);

// A raw record as a storage hands it out: the JSON accessor parses its body.
void BM_MatchRaw(benchmark::State& state) {
  auto b = MakeConnection().MarshalRecord().value();
  auto w = record::NewRawWrapper("network", "tree/48213/3f1c9a0e", b).value();
  // Argument 0 selects the query on top-level fields, the same one BM_MatchTyped uses, so the two
  // accessors can be compared; argument 1 selects the query that reaches into the nested entity.
  auto q = query::ParseQuery(state.range(0) ? kQueryNested : kQuery).value();
  for (auto _ : state) {
    bool m = q.Matches(*w);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchRaw)->Arg(0)->Arg(1);

void BM_ParseAndMatchRaw(benchmark::State& state) {
  auto b = MakeConnection().MarshalRecord().value();
  // The wrapper is built once and matched in every round, while the query is parsed anew each
  // time. Wrapping is therefore not part of the figure, and the counterpart without parsing is
  // BM_MatchRaw with argument 0.
  auto w = record::NewRawWrapper("network", "tree/48213/3f1c9a0e", b).value();
  for (auto _ : state) {
    auto q = query::ParseQuery(kQuery).value();
    bool m = q.Matches(*w);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndMatchRaw);

}  // namespace
