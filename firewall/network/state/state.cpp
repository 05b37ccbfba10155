#include "firewall/network/state/state.hpp"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "foundation/log/log.hpp"

namespace firewall::network::state {

namespace log = foundation::log;
namespace structs = foundation::structs;

size_t connKeyHash::operator()(const connKey& k) const noexcept {
  uint64_t w[4];
  std::memcpy(&w[0], k.local.data() + 8, 8);
  std::memcpy(&w[1], k.remote.data() + 8, 8);
  std::memcpy(&w[2], k.local.data(), 8);
  std::memcpy(&w[3], k.remote.data(), 8);
  uint64_t h = (static_cast<uint64_t>(k.localPort) << 16 | k.remotePort) * 0x9E3779B97F4A7C15ull;
  for (uint64_t x : w) {
    h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  }
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<size_t>(h);
}

void tcpTable::updateTables() {
  fetchOnceAgain_.Do([this] {
    auto t = fetchTable_();
    std::unique_lock l(lock_);
    if (!t) {
      log::Warningf("state: failed to get TCP{} socket table: {}", version, t.error().Message());
      return;
    }
    for (const auto& b : t->listeners) {
      b->ListensAny = b->Local.IP.Bytes16() == netutils::IP::V4(0, 0, 0, 0).Bytes16() ||
                      b->Local.IP.Bytes16() == std::array<uint8_t, 16>{};
    }
    std::unordered_set<connKey, connKeyHash> index;
    index.reserve(t->connections.size());
    for (const auto& c : t->connections) index.insert(connKey::Of(c->Local, c->Remote));
    connections_ = std::move(t->connections);
    listeners_ = std::move(t->listeners);
    index_ = std::move(index);
  });
}

bool tcpTable::exists(const Address& local, const Address& remote) const {
  std::shared_lock l(lock_);
  return index_.contains(connKey::Of(local, remote));
}

std::pair<Connections, Binds> tcpTable::lists() const {
  std::shared_lock l(lock_);
  return {connections_, listeners_};
}

void udpTable::updateTable() {
  fetchOnceAgain_.Do([this] {
    auto t = fetchTable_();
    std::unique_lock l(lock_);
    if (!t) {
      log::Warningf("state: failed to get UDP{} socket table: {}", version, t.error().Message());
      return;
    }
    binds_ = std::move(*t);
  });
}

Binds udpTable::binds() const {
  std::shared_lock l(lock_);
  return binds_;
}

std::string makeUDPStateKey(const Address& a) {
  const auto& b = a.IP.Bytes16();
  std::string k(reinterpret_cast<const char*>(b.data()), b.size());
  k += std::to_string(a.Port);
  return k;
}

bool udpTable::exists(const Address& local, const Address& remote, TimePoint now) const {
  std::shared_lock l(lock_);
  for (const auto& b : binds_) {
    if (b->Local.Port != local.Port) continue;
    // Addresses from the tables are in 16-byte form, so every IPv4 bind
    // begins with a zero byte and matches on its port.
    if (b->Local.IP.Bytes16()[0] != 0 && !(b->Local.IP == local.IP)) continue;
    auto s = getConnState(b->Local, remote);
    return s && s->lastSeen > now - UDPConnectionTTL;
  }
  return false;
}

void udpTable::setConnState(const Address& bind, const Address& remote, bool inbound,
                            TimePoint seen) {
  std::lock_guard l(statesLock_);
  states_[makeUDPStateKey(bind)][makeUDPStateKey(remote)] = udpState{inbound, seen};
}

std::optional<udpState> udpTable::getConnState(const Address& bind, const Address& remote) const {
  std::lock_guard l(statesLock_);
  auto b = states_.find(makeUDPStateKey(bind));
  if (b == states_.end()) return std::nullopt;
  auto s = b->second.find(makeUDPStateKey(remote));
  if (s == b->second.end()) return std::nullopt;
  return s->second;
}

void udpTable::cleanStates(TimePoint now) {
  std::unordered_set<std::string> current;
  {
    std::shared_lock l(lock_);
    for (const auto& b : binds_) current.insert(makeUDPStateKey(b->Local));
  }
  std::lock_guard l(statesLock_);
  for (auto it = states_.begin(); it != states_.end();) {
    if (!current.contains(it->first)) {
      it = states_.erase(it);
      continue;
    }
    auto& m = it->second;
    std::erase_if(m, [&](const auto& e) { return e.second.lastSeen < now - UDPConnStateTTL; });
    if (m.size() > AggressiveCleaningThreshold) {
      std::erase_if(m, [&](const auto& e) {
        return e.second.lastSeen < now - UDPConnStateShortenedTTL;
      });
    }
    ++it;
  }
}

// The tables live as long as the process: the socket lookup may still use
// them from detached threads at exit.
namespace {
struct Tables {
  tcpTable tcp6{6, proc::GetTCP6Table, nullptr};
  tcpTable tcp4{4, proc::GetTCP4Table, &tcp6};
  udpTable udp6{6, proc::GetUDP6Table, nullptr};
  udpTable udp4{4, proc::GetUDP4Table, &udp6};
};
Tables& tables() {
  static auto* t = new Tables();
  return *t;
}
}  // namespace

tcpTable& tcp4Table() { return tables().tcp4; }
tcpTable& tcp6Table() { return tables().tcp6; }
udpTable& udp4Table() { return tables().udp4; }
udpTable& udp6Table() { return tables().udp6; }

bool Exists(const packet::Info& pktInfo, TimePoint now) {
  Address local{pktInfo.LocalIP(), pktInfo.LocalPort()};
  Address remote{pktInfo.RemoteIP(), pktInfo.RemotePort()};
  const bool v4 = pktInfo.Version == packet::IPVersion::IPv4;
  const bool v6 = pktInfo.Version == packet::IPVersion::IPv6;
  if (!v4 && !v6) return false;
  switch (pktInfo.Protocol) {
    case packet::IPProtocol::TCP:
      return (v4 ? tcp4Table() : tcp6Table()).exists(local, remote);
    case packet::IPProtocol::UDP:
      return (v4 ? udp4Table() : udp6Table()).exists(local, remote, now);
    default:
      return false;
  }
}

void RecordUDPState(packet::IPVersion version, const Address& bind, const Address& remote,
                    bool inbound, TimePoint seen) {
  switch (version) {
    case packet::IPVersion::IPv4:
      udp4Table().setConnState(bind, remote, inbound, seen);
      break;
    case packet::IPVersion::IPv6:
      udp6Table().setConnState(bind, remote, inbound, seen);
      break;
  }
}

void CleanUDPStates() { CleanUDPStates(Clock::now()); }

void CleanUDPStates(TimePoint now) {
  udp4Table().updateTable();
  udp4Table().cleanStates(now);
  udp6Table().updateTable();
  udp6Table().cleanStates(now);
}

structs::StructType<Info> Info::Describe() {
  using structs::Field;
  return structs::Struct<Info>(
      "state.Info", Field("TCP4Connections", &Info::TCP4Connections),
      Field("TCP4Listeners", &Info::TCP4Listeners),
      Field("TCP6Connections", &Info::TCP6Connections),
      Field("TCP6Listeners", &Info::TCP6Listeners), Field("UDP4Binds", &Info::UDP4Binds),
      Field("UDP6Binds", &Info::UDP6Binds));
}

std::shared_ptr<Info> GetInfo() {
  auto info = std::make_shared<Info>();
  tcp4Table().updateTables();
  std::tie(info->TCP4Connections, info->TCP4Listeners) = tcp4Table().lists();
  tcp6Table().updateTables();
  std::tie(info->TCP6Connections, info->TCP6Listeners) = tcp6Table().lists();
  udp4Table().updateTable();
  info->UDP4Binds = udp4Table().binds();
  udp6Table().updateTable();
  info->UDP6Binds = udp6Table().binds();
  info->UpdateMeta();
  return info;
}

}  // namespace firewall::network::state
