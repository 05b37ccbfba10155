// Exists against the socket tables, timed in turn with plain hash lookups of
// the same keys: TCP against 5,000 established sockets, UDP against 500 to
// 50,000 bound ones, also in turn with the walk over the binds it replaced.
#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>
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

// A UDP table of `binds` bound sockets (one port each, IPv4 in the tables'
// 16-byte form), each with one recorded state, and the lookups a cleaner
// pass makes: `asked` of them about a fixed set of sockets spread over the
// table, half about a remote that has a state, half about one that has none.
struct UDPFixture {
  UDPFixture(int binds, int asked)
      : udp(4, [this]() -> foundation::Result<firewall::network::proc::Binds> { return table; },
            nullptr) {
    for (int i = 0; i < binds; ++i) {
      table.push_back(std::make_shared<socket_::BindInfo>(
          socket_::Address{IP::V4(127, 0, 0, 1).To16(), uint16_t(10000 + i)},
          socket_::UndefinedProcessID, 1000, 100000 + i));
    }
    udp.updateTable();
    for (int i = 0; i < binds; ++i) udp.setConnState(bindOf(i), remoteOf(i), false, now);
    for (int k = 0; k < asked; ++k) {
      int i = static_cast<int>((static_cast<uint64_t>(k) * 2654435761u) % binds);
      auto remote = remoteOf(i);
      if (k % 2 == 1) remote.Port = uint16_t(remote.Port + 1);
      asks.emplace_back(bindOf(i), remote);
    }
  }
  static socket_::Address bindOf(int i) { return {IP::V4(127, 0, 0, 1), uint16_t(10000 + i)}; }
  static socket_::Address remoteOf(int i) {
    return {IP::V4(192, 168, uint8_t(i >> 8), uint8_t(i)), uint16_t(30000 + i % 1000)};
  }
  // The states' keys as text: the 16 address bytes and the decimal port.
  static std::string textKey(const socket_::Address& a) {
    const auto& b = a.IP.Bytes16();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size()) + std::to_string(a.Port);
  }
  // Asks `kBatch` lookups with ask(local, remote), starting at next.
  template <class Ask>
  std::string turn(size_t next, Ask ask) const {
    int found = 0;
    for (int k = 0; k < kBatch; ++k) {
      const auto& [local, remote] = asks[(next + k) % asks.size()];
      found += ask(local, remote);
    }
    benchmark::DoNotOptimize(found);
    return found == kBatch / 2 ? "" : "wrong answer";
  }

  const state::TimePoint now = state::Clock::now();
  firewall::network::proc::Binds table;
  state::udpTable udp;
  std::vector<std::pair<socket_::Address, socket_::Address>> asks;
};

// Exists for UDP, timed in turn with one lookup in a plain hash map of all
// states by text keys (the address bytes and the decimal port of both
// ends). The second argument: 256 sockets asked, as a cleaner pass over a
// few hundred connections, or 4096, whose states no longer stay in the
// caches.
void BM_ExistsUDP_vs_HashMap(benchmark::State& st) {
  UDPFixture f(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
  std::unordered_map<std::string, state::udpState> plain;
  for (int i = 0; i < st.range(0); ++i) {
    plain[UDPFixture::textKey(UDPFixture::bindOf(i)) + UDPFixture::textKey(UDPFixture::remoteOf(i))] =
        state::udpState{false, f.now};
  }
  size_t next = 0;
  bench::TimeInTurn<std::nano>(
      st, "exists_ns",
      [&] {
        return f.turn(next, [&](const auto& l, const auto& r) { return f.udp.exists(l, r, f.now); });
      },
      "hashmap_ns",
      [&] {
        auto err = f.turn(next, [&](const auto& l, const auto& r) {
          auto it = plain.find(UDPFixture::textKey(l) + UDPFixture::textKey(r));
          return it != plain.end() && it->second.lastSeen > f.now - state::UDPConnectionTTL;
        });
        next += kBatch;
        return err;
      });
  st.counters["lookups_per_turn"] = kBatch;
  st.counters["bound_sockets"] = static_cast<double>(st.range(0));
}

BENCHMARK(BM_ExistsUDP_vs_HashMap)
    ->ArgNames({"bound", "asked"})
    ->ArgsProduct({{500, 1000, 5000, 10000, 50000}, {256, 4096}})
    ->UseManualTime();

// Exists for UDP, timed in turn with the lookup it replaced: a walk over the
// bound sockets to the first one on the port, then the states by text keys,
// under the same two locks.
void BM_ExistsUDP_vs_Scan(benchmark::State& st) {
  UDPFixture f(static_cast<int>(st.range(0)), 256);
  std::shared_mutex tableLock;
  std::mutex statesLock;
  std::unordered_map<std::string, std::unordered_map<std::string, state::udpState>> states;
  for (int i = 0; i < st.range(0); ++i) {
    states[UDPFixture::textKey(f.table[i]->Local)][UDPFixture::textKey(UDPFixture::remoteOf(i))] =
        state::udpState{false, f.now};
  }
  auto scan = [&](const socket_::Address& local, const socket_::Address& remote) {
    std::shared_lock l(tableLock);
    for (const auto& b : f.table) {
      if (b->Local.Port != local.Port) continue;
      if (b->Local.IP.Bytes16()[0] != 0 && !(b->Local.IP == local.IP)) continue;
      std::lock_guard sl(statesLock);
      auto bs = states.find(UDPFixture::textKey(b->Local));
      if (bs == states.end()) return false;
      auto s = bs->second.find(UDPFixture::textKey(remote));
      return s != bs->second.end() && s->second.lastSeen > f.now - state::UDPConnectionTTL;
    }
    return false;
  };
  size_t next = 0;
  bench::TimeInTurn<std::nano>(
      st, "exists_ns",
      [&] {
        return f.turn(next, [&](const auto& l, const auto& r) { return f.udp.exists(l, r, f.now); });
      },
      "scan_ns",
      [&] {
        auto err = f.turn(next, scan);
        next += kBatch;
        return err;
      });
  st.counters["lookups_per_turn"] = kBatch;
  st.counters["bound_sockets"] = static_cast<double>(st.range(0));
}

BENCHMARK(BM_ExistsUDP_vs_Scan)
    ->ArgName("bound")
    ->Arg(500)->Arg(1000)->Arg(5000)->Arg(10000)->Arg(50000)
    ->UseManualTime();

}  // namespace
