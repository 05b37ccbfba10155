// Exists against the socket tables, timed in turn with plain hash lookups of
// the same keys: TCP against 5,000 established sockets, UDP against 1,000 to
// 50,000 bound ones.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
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

// Exists for UDP against tables of 1,000, 10,000 and 50,000 bound sockets
// (one port each, IPv4 in the tables' 16-byte form), each with one recorded
// state, timed in turn with one lookup in a plain hash map of all states by
// text keys (the address bytes and the decimal port of both ends). Each
// turn asks 256 lookups about a fixed set of sockets spread over the table
// (the second argument: 256, as a cleaner pass over a few hundred
// connections, or 4096, whose states no longer stay in the caches), half
// of them about a remote that has a state, half about one that has none.
void BM_ExistsUDP_vs_HashMap(benchmark::State& st) {
  const int binds = static_cast<int>(st.range(0));
  const int asked = static_cast<int>(st.range(1));
  const state::TimePoint now = state::Clock::now();
  firewall::network::proc::Binds table;
  for (int i = 0; i < binds; ++i) {
    table.push_back(std::make_shared<socket_::BindInfo>(
        socket_::Address{IP::V4(127, 0, 0, 1).To16(), uint16_t(10000 + i)},
        socket_::UndefinedProcessID, 1000, 100000 + i));
  }
  state::udpTable udp(4, [&table]() -> foundation::Result<firewall::network::proc::Binds> {
    return table;
  }, nullptr);
  udp.updateTable();

  auto bindOf = [](int i) { return socket_::Address{IP::V4(127, 0, 0, 1), uint16_t(10000 + i)}; };
  auto remoteOf = [](int i) {
    return socket_::Address{IP::V4(192, 168, uint8_t(i >> 8), uint8_t(i)), uint16_t(30000 + i % 1000)};
  };
  // The states' keys as text: the 16 address bytes and the decimal port.
  auto textKey = [](const socket_::Address& a) {
    const auto& b = a.IP.Bytes16();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size()) + std::to_string(a.Port);
  };
  std::unordered_map<std::string, state::udpState> plain;
  for (int i = 0; i < binds; ++i) {
    udp.setConnState(bindOf(i), remoteOf(i), false, now);
    plain[textKey(bindOf(i)) + textKey(remoteOf(i))] =
        state::udpState{false, now};
  }

  // Sockets spread over the whole table; every other remote has no state.
  std::vector<std::pair<socket_::Address, socket_::Address>> asks;
  for (int k = 0; k < asked; ++k) {
    int i = static_cast<int>((static_cast<uint64_t>(k) * 2654435761u) % binds);
    auto remote = remoteOf(i);
    if (k % 2 == 1) remote.Port = uint16_t(remote.Port + 1);
    asks.emplace_back(bindOf(i), remote);
  }

  size_t next = 0;
  bench::TimeInTurn<std::nano>(
      st, "exists_ns",
      [&]() -> std::string {
        int found = 0;
        for (int k = 0; k < kBatch; ++k) {
          const auto& [local, remote] = asks[(next + k) % asks.size()];
          found += udp.exists(local, remote, now);
        }
        benchmark::DoNotOptimize(found);
        return found == kBatch / 2 ? "" : "wrong answer";
      },
      "hashmap_ns",
      [&]() -> std::string {
        int found = 0;
        for (int k = 0; k < kBatch; ++k) {
          const auto& [local, remote] = asks[(next + k) % asks.size()];
          auto it = plain.find(textKey(local) + textKey(remote));
          found += it != plain.end() && it->second.lastSeen > now - state::UDPConnectionTTL;
        }
        benchmark::DoNotOptimize(found);
        next += kBatch;
        return found == kBatch / 2 ? "" : "wrong answer";
      });
  st.counters["lookups_per_turn"] = kBatch;
  st.counters["bound_sockets"] = binds;
}

BENCHMARK(BM_ExistsUDP_vs_HashMap)
    ->ArgNames({"bound", "asked"})
    ->ArgsProduct({{1000, 10000, 50000}, {256, 4096}})
    ->UseManualTime();

}  // namespace
