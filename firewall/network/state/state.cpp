/*
 * Keeps in-memory readings of the system's TCP and UDP sockets and answers from them whether a
 * packet's connection still exists. A refresh fetches before it takes the table's lock, then
 * replaces the lists and their index together, so lookups see one whole reading. UDP states sit in
 * a separate map under their own lock, keyed by address, and so outlive a refresh. Lookups do not
 * refresh: until a first successful reading they find nothing. Where both locks are held, lock_ is
 * taken before statesLock_.
 */
#include "firewall/network/state/state.hpp"

#include <algorithm>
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
  // The ports share the low 32 bits without overlapping: local 1 and remote 2 give 0x10002. Each
  // round then mixes in the previous h, so swapping local and remote generally changes the hash.
  uint64_t h = (static_cast<uint64_t>(k.localPort) << 16 | k.remotePort) * 0x9E3779B97F4A7C15ull;
  for (uint64_t x : w) {
    h ^= x + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  }
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<size_t>(h);
}

namespace {
// Bound to every local address: 0.0.0.0 or ::.
bool listensAny(const Address& a) {
  return a.IP.Bytes16() == netutils::IP::V4(0, 0, 0, 0).Bytes16() ||
         a.IP.Bytes16() == std::array<uint8_t, 16>{};
}
}  // namespace

void tcpTable::updateTables() {
  fetchOnceAgain_.Do([this] {
    // Fetched before locking, so lookups go on with the old lists during a slow reading.
    auto t = fetchTable_();
    std::unique_lock l(lock_);
    if (!t) {
      log::Warningf("state: failed to get TCP{} socket table: {}", version, t.error().Message());
      return;
    }
    for (const auto& b : t->listeners) b->ListensAny = listensAny(b->Local);
    // Must be filled before t->connections is moved from below. Duplicate connections collapse
    // into one key, which is enough since exists asks only for presence.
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
  // Copies the vectors of pointers, so a caller can iterate them after the lock is released even
  // while a refresh replaces the members.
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
    // Chains built backwards, so that each runs in table order.
    std::vector<uint32_t> first(size_t{1} << 16, kNoBind);
    std::vector<indexEntry> index(t->size());
    // The condition tests i before decrementing it, so the body runs from size-1 down to 0, and
    // not at all for an empty table. With ports 53, 54, 53 at positions 0, 1, 2, position 2 ends
    // its chain and becomes first[53]; position 0 then links to 2 and takes its place, giving 0 →
    // 2.
    for (size_t i = t->size(); i-- > 0;) {
      const auto& b = (*t)[i];
      b->ListensAny = listensAny(b->Local);
      // Reads the old head of the chain, so it has to come before first is overwritten.
      index[i] = indexEntry{b->Local.IP.Bytes16(), first[b->Local.Port]};
      first[b->Local.Port] = static_cast<uint32_t>(i);
    }
    binds_ = std::move(*t);
    firstByPort_ = std::move(first);
    index_ = std::move(index);
  });
}

uint32_t udpTable::findBind(const Address& local) const {
  // Empty until a reading succeeds, when indexing by port would run out of bounds.
  if (firstByPort_.empty()) return kNoBind;
  const auto ip = local.IP.Bytes16();
  // The earliest match wins even if a later bind is equal: with :: listed before ::1, a lookup of
  // ::1 returns the position of ::, as both begin with a zero byte.
  for (uint32_t i = firstByPort_[local.Port]; i != kNoBind; i = index_[i].next) {
    // Addresses from the tables are in 16-byte form, so every IPv4 bind
    // begins with a zero byte and matches on its port.
    if (index_[i].ip[0] == 0 || index_[i].ip == ip) return i;
  }
  return kNoBind;
}

// Walks the chain itself because findBind may stop at a bind with another address; here just an
// equal address counts.
bool udpTable::lists(const Address& bind) const {
  std::shared_lock l(lock_);
  if (firstByPort_.empty()) return false;
  const auto ip = bind.IP.Bytes16();
  for (uint32_t i = firstByPort_[bind.Port]; i != kNoBind; i = index_[i].next) {
    if (index_[i].ip == ip) return true;
  }
  return false;
}

Binds udpTable::binds() const {
  std::shared_lock l(lock_);
  return binds_;
}

size_t udpStateKeyHash::operator()(const udpStateKey& k) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, k.ip.data(), 8);
  std::memcpy(&b, k.ip.data() + 8, 8);
  // The multiplication carries differences upward only, so a differing port would stay in the top
  // 16 bits; the right shifts that follow bring it down toward the low ones.
  uint64_t h = (b ^ (static_cast<uint64_t>(k.port) << 48)) * 0x9E3779B97F4A7C15ull;
  h ^= a + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return static_cast<size_t>(h);
}

udpStateKey makeUDPStateKey(const Address& a) { return {a.IP.Bytes16(), a.Port}; }

bool udpTable::exists(const Address& local, const Address& remote, TimePoint now) const {
  std::shared_lock l(lock_);
  const uint32_t i = findBind(local);
  if (i == kNoBind) return false;
  auto s = stateOf({index_[i].ip, local.Port}, makeUDPStateKey(remote));
  // Strict: a state seen exactly ten minutes ago no longer counts.
  return s && s->lastSeen > now - UDPConnectionTTL;
}

void udpTable::setConnState(const Address& bind, const Address& remote, bool inbound,
                            TimePoint seen) {
  const udpStateKey key = makeUDPStateKey(remote);
  std::lock_guard l(statesLock_);
  auto& m = states_[makeUDPStateKey(bind)];
  // Checked before the cap, so renewing a known remote in a full map drops nothing. The new
  // direction replaces the old one.
  if (auto it = m.find(key); it != m.end()) {
    it->second = udpState{inbound, seen};
    return;
  }
  if (m.size() >= MaxUDPStatesPerSocket) {
    // Drop the oldest eighth at once, so that a flood of new remotes costs
    // a constant amount per state on average.
    std::vector<stateMap::iterator> all;
    all.reserve(m.size());
    for (auto it = m.begin(); it != m.end(); ++it) all.push_back(it);
    // A full map of 4096 drops 512 and holds 3585 after the insertion below, so the next drop
    // comes 512 new remotes later. The minimum of 1 keeps drop - 1 from wrapping.
    const size_t drop = std::max<size_t>(1, m.size() / 8);
    // Puts the oldest entries in the first drop places, in no particular order, in linear time on
    // average instead of a full sort.
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(drop - 1), all.end(),
                     [](const auto& a, const auto& b) {
                       return a->second.lastSeen < b->second.lastSeen;
                     });
    // Erasing from an unordered_map invalidates just the erased element's iterator, so the
    // remaining ones in all stay usable.
    for (size_t i = 0; i < drop; ++i) m.erase(all[i]);
  }
  m.emplace(key, udpState{inbound, seen});
}

// Unlike exists, takes the bind address as given and ignores age, so an expired state is returned
// until it is cleaned.
std::optional<udpState> udpTable::getConnState(const Address& bind, const Address& remote) const {
  return stateOf(makeUDPStateKey(bind), makeUDPStateKey(remote));
}

std::optional<udpState> udpTable::stateOf(const udpStateKey& bind,
                                          const udpStateKey& remote) const {
  std::lock_guard l(statesLock_);
  auto b = states_.find(bind);
  if (b == states_.end()) return std::nullopt;
  auto s = b->second.find(remote);
  if (s == b->second.end()) return std::nullopt;
  return s->second;
}

size_t udpTable::countStates(const Address& bind) const {
  std::lock_guard l(statesLock_);
  auto b = states_.find(makeUDPStateKey(bind));
  return b == states_.end() ? 0 : b->second.size();
}

void udpTable::cleanStates(TimePoint now) {
  // Collected under lock_ and released before statesLock_ is taken. With no reading yet this set
  // is empty and all states would go, so refresh first.
  std::unordered_set<udpStateKey, udpStateKeyHash> current;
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
    // Counted after the first pass, so states past 72 hours do not help to trigger the shorter
    // limit; exactly 256 do not trigger it either.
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
  // Without this, the choices below would treat an unknown version as IPv6.
  if (!v4 && !v6) return false;
  switch (pktInfo.Protocol) {
    case packet::IPProtocol::TCP: {
      const tcpTable& t = v4 ? tcp4Table() : tcp6Table();
      // The IPv6 tables have no dualStack, so an IPv6 packet is looked up in one table only.
      return t.exists(local, remote) || (t.dualStack && t.dualStack->exists(local, remote));
    }
    case packet::IPProtocol::UDP: {
      const udpTable& t = v4 ? udp4Table() : udp6Table();
      return t.exists(local, remote, now) ||
             (t.dualStack && t.dualStack->exists(local, remote, now));
    }
    default:
      return false;
  }
}

void RecordUDPState(packet::IPVersion version, const Address& bind, const Address& remote,
                    bool inbound, TimePoint seen) {
  switch (version) {
    case packet::IPVersion::IPv4: {
      udpTable& t = udp4Table();
      // When neither table lists the bind, the state goes to the IPv4 table and stays there until
      // a cleaning finds the bind still unlisted.
      if (!t.lists(bind) && t.dualStack && t.dualStack->lists(bind)) {
        t.dualStack->setConnState(bind, remote, inbound, seen);
      } else {
        t.setConnState(bind, remote, inbound, seen);
      }
      break;
    }
    case packet::IPVersion::IPv6:
      udp6Table().setConnState(bind, remote, inbound, seen);
      break;
  }
}

void CleanUDPStates() { CleanUDPStates(Clock::now()); }

void CleanUDPStates(TimePoint now) {
  // Each refresh precedes its cleaning, since a stale list would drop the states of sockets opened
  // since the last reading.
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

namespace {
// Copies of the entries: the socket lookup may set their PIDs while the
// snapshot is being written out.
template <class List>
List copies(const List& entries) {
  List out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e->Copy());
  return out;
}
}  // namespace

// The tables are read one after another, so the snapshot is not of a single instant. A failed
// reading contributes that table's previous lists.
std::shared_ptr<Info> GetInfo() {
  auto info = std::make_shared<Info>();
  tcp4Table().updateTables();
  auto [c4, l4] = tcp4Table().lists();
  info->TCP4Connections = copies(c4);
  info->TCP4Listeners = copies(l4);
  tcp6Table().updateTables();
  auto [c6, l6] = tcp6Table().lists();
  info->TCP6Connections = copies(c6);
  info->TCP6Listeners = copies(l6);
  udp4Table().updateTable();
  info->UDP4Binds = copies(udp4Table().binds());
  udp6Table().updateTable();
  info->UDP6Binds = copies(udp6Table().binds());
  info->UpdateMeta();
  return info;
}

}  // namespace firewall::network::state
