// The system's socket tables as last read, one per protocol and IP version,
// and the UDP connection states that the socket lookup records. The cleaner
// asks Exists whether a connection is still open; the debug API shows
// GetInfo.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "firewall/network/packet/packet.hpp"
#include "firewall/network/proc/proc.hpp"
#include "firewall/network/socket/socket.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/utils/once_again.hpp"

namespace firewall::network::state {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using proc::Binds;
using proc::Connections;
using socket::Address;

// A UDP connection exists while its state was seen within this time.
inline constexpr std::chrono::minutes UDPConnectionTTL{10};
// States not seen for longer are removed.
inline constexpr std::chrono::hours UDPConnStateTTL{72};
// The limit used instead when one socket has more states than the threshold.
inline constexpr std::chrono::hours UDPConnStateShortenedTTL{3};
inline constexpr size_t AggressiveCleaningThreshold = 256;
// At most this many states are kept per bound socket: recording one more
// first drops the oldest eighth, so remote addresses that a peer makes up
// cannot hold memory until the time limits pass.
inline constexpr size_t MaxUDPStatesPerSocket = 4096;

// Hash key of an established socket: both addresses in their 16-byte form.
struct connKey {
  std::array<uint8_t, 16> local{};
  std::array<uint8_t, 16> remote{};
  uint16_t localPort = 0;
  uint16_t remotePort = 0;

  static connKey Of(const Address& local, const Address& remote) {
    return {local.IP.Bytes16(), remote.IP.Bytes16(), local.Port, remote.Port};
  }
  friend bool operator==(const connKey&, const connKey&) = default;
};
struct connKeyHash {
  size_t operator()(const connKey& k) const noexcept;
};

class tcpTable {
 public:
  using FetchFunc = std::function<foundation::Result<proc::TCPTable>()>;
  tcpTable(int version, FetchFunc fetch, tcpTable* dualStack)
      : version(version), dualStack(dualStack), fetchTable_(std::move(fetch)) {}

  // Reads the table again; concurrent callers share one reading. A failed
  // reading keeps the previous lists.
  void updateTables();
  // Whether an established socket with these addresses is listed.
  bool exists(const Address& local, const Address& remote) const;
  // The current lists (shared entries).
  std::pair<Connections, Binds> lists() const;

  const int version;
  // The table of the other IP version (IPv4 → IPv6), for the socket lookup.
  tcpTable* const dualStack;

 private:
  mutable std::shared_mutex lock_;
  Connections connections_;
  Binds listeners_;
  std::unordered_set<connKey, connKeyHash> index_;  // of connections_
  foundation::utils::OnceAgain fetchOnceAgain_;
  FetchFunc fetchTable_;
};

struct udpState {
  bool inbound = false;
  TimePoint lastSeen;
};

// The key of an address among the UDP states: its 16-byte form and the
// port, so that both forms of an IPv4 address give the same key.
struct udpStateKey {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  friend bool operator==(const udpStateKey&, const udpStateKey&) = default;
};
struct udpStateKeyHash {
  size_t operator()(const udpStateKey& k) const noexcept;
};
udpStateKey makeUDPStateKey(const Address& a);

class udpTable {
 public:
  using FetchFunc = std::function<foundation::Result<Binds>()>;
  udpTable(int version, FetchFunc fetch, udpTable* dualStack)
      : version(version), dualStack(dualStack), fetchTable_(std::move(fetch)) {}

  void updateTable();
  // Whether the first bind matching local has a state for remote seen
  // within UDPConnectionTTL before now. Costs the same however many
  // sockets are bound: the binds are indexed by port.
  bool exists(const Address& local, const Address& remote, TimePoint now) const;
  // Whether a bind with exactly this local address is listed.
  bool lists(const Address& bind) const;
  Binds binds() const;

  // Records (or renews) the state of remote on the bound socket bind; at
  // most MaxUDPStatesPerSocket per socket, the oldest go first.
  void setConnState(const Address& bind, const Address& remote, bool inbound, TimePoint seen);
  std::optional<udpState> getConnState(const Address& bind, const Address& remote) const;
  // The number of states recorded on bind.
  size_t countStates(const Address& bind) const;
  // Drops the states of vanished binds and those aged past the limits.
  void cleanStates(TimePoint now);

  const int version;
  udpTable* const dualStack;

 private:
  using stateMap = std::unordered_map<udpStateKey, udpState, udpStateKeyHash>;
  static constexpr uint32_t kNoBind = UINT32_MAX;
  // A bind's address as the index keeps it, and the position of the next
  // bind on the same port (kNoBind ends the chain).
  struct indexEntry {
    std::array<uint8_t, 16> ip;
    uint32_t next;
  };
  // The position of the first bind, in table order, on local's port whose
  // address begins with a zero byte or equals local's; kNoBind when none.
  // REQUIRES: lock_ held.
  uint32_t findBind(const Address& local) const;
  std::optional<udpState> stateOf(const udpStateKey& bind, const udpStateKey& remote) const;

  mutable std::shared_mutex lock_;
  Binds binds_;
  // Per port (all 65536 once the table was read) the first position in
  // binds_, and per position its index entry, so that chains keep table
  // order.
  std::vector<uint32_t> firstByPort_;
  std::vector<indexEntry> index_;
  foundation::utils::OnceAgain fetchOnceAgain_;
  FetchFunc fetchTable_;

  mutable std::mutex statesLock_;
  std::unordered_map<udpStateKey, stateMap, udpStateKeyHash> states_;
};

// The four tables of this process's network namespace.
tcpTable& tcp4Table();
tcpTable& tcp6Table();
udpTable& udp4Table();
udpTable& udp6Table();

// Whether the connection of the packet exists at now, answered from the last
// reading of the tables. TCP and UDP over IPv4 and IPv6 only; else false.
// An IPv4 connection is also looked for in the IPv6 table, where the kernel
// lists the sockets of dual-stack listeners with IPv4-mapped addresses.
bool Exists(const packet::Info& pktInfo, TimePoint now);

// For the socket lookup: records that a UDP packet between the bound socket
// bind and remote was seen at seen. The state goes to the table of the
// packet's version, or to the IPv6 table when only that one lists the bind
// (an IPv4 packet on a dual-stack socket).
void RecordUDPState(packet::IPVersion version, const Address& bind, const Address& remote,
                    bool inbound, TimePoint seen);

// Refreshes both UDP tables and cleans their states.
void CleanUDPStates();
void CleanUDPStates(TimePoint now);

// A snapshot of all four tables: copies of the entries, each taken under the
// entry's lock. No key is set.
struct Info final : foundation::database::record::Typed<Info> {
  Connections TCP4Connections;
  Binds TCP4Listeners;
  Connections TCP6Connections;
  Binds TCP6Listeners;
  Binds UDP4Binds;
  Binds UDP6Binds;

  static foundation::structs::StructType<Info> Describe();
};

// Refreshes the tables and returns a fresh snapshot.
std::shared_ptr<Info> GetInfo();

}  // namespace firewall::network::state
