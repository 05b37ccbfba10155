// Exists for TCP against a table of 5,000 sockets, timed in turn with a plain
// hash-set lookup of the same address pairs. Each turn asks 256 pairs, half
// of them listed, half not.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "bench/in_turn.hpp"
#include "firewall/network/state/state.hpp"

namespace state = firewall::network::state;
namespace socket_ = firewall::network::socket;
namespace packet = firewall::network::packet;
using firewall::network::netutils::IP;

namespace {

constexpr int kSockets = 5000;
constexpr int kBatch = 256;

socket_::Address local(int i) { return {IP::V4(10, 0, uint8_t(i >> 8), uint8_t(i)).To16(), 443}; }
socket_::Address remote(int i) {
  return {IP::V4(192, 168, uint8_t(i >> 8), uint8_t(i)).To16(), uint16_t(20000 + i)};
}

void BM_ExistsTCP_vs_HashSet(benchmark::State& st) {
  firewall::network::proc::TCPTable t;
  for (int i = 0; i < kSockets; ++i) {
    t.connections.push_back(std::make_shared<socket_::ConnectionInfo>(
        local(i), remote(i), socket_::UndefinedProcessID, 1000, 100000 + i));
  }
  state::tcpTable table(4, [&t]() -> foundation::Result<firewall::network::proc::TCPTable> {
    return t;
  }, nullptr);
  table.updateTables();

  std::unordered_set<state::connKey, state::connKeyHash> set;
  for (int i = 0; i < kSockets; ++i) set.insert(state::connKey::Of(local(i), remote(i)));

  // The packets asked about: every other one is listed (outbound, IPv4).
  std::vector<packet::Info> pkts;
  for (int i = 0; i < kSockets; ++i) {
    packet::Info p;
    p.Protocol = packet::IPProtocol::TCP;
    p.Src = local(i).IP.To4();
    p.SrcPort = local(i).Port;
    p.Dst = remote(i).IP.To4();
    p.DstPort = uint16_t(remote(i).Port + (i % 2));
    pkts.push_back(p);
  }

  size_t next = 0;
  bench::TimeInTurn<std::nano>(
      st, "exists_ns",
      [&]() -> std::string {
        int found = 0;
        for (int k = 0; k < kBatch; ++k) {
          const auto& p = pkts[(next + k) % pkts.size()];
          found += table.exists({p.LocalIP(), p.LocalPort()}, {p.RemoteIP(), p.RemotePort()});
        }
        benchmark::DoNotOptimize(found);
        return found == kBatch / 2 ? "" : "wrong answer";
      },
      "hashset_ns",
      [&]() -> std::string {
        int found = 0;
        for (int k = 0; k < kBatch; ++k) {
          const auto& p = pkts[(next + k) % pkts.size()];
          found += set.contains(state::connKey::Of({p.LocalIP(), p.LocalPort()},
                                                    {p.RemoteIP(), p.RemotePort()}));
        }
        benchmark::DoNotOptimize(found);
        next += kBatch;
        return found == kBatch / 2 ? "" : "wrong answer";
      });
  st.counters["lookups_per_turn"] = kBatch;
}

BENCHMARK(BM_ExistsTCP_vs_HashSet)->UseManualTime();

}  // namespace
