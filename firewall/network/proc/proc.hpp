// Reading the kernel's socket tables ("/proc/net/tcp", "/proc/net/tcp6",
// "/proc/net/udp", "/proc/net/udp6"), and what the socket lookup keeps
// to find a socket's process: the process IDs per user and its two errors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/network/netutils/ip.hpp"
#include "firewall/network/socket/socket.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::network::proc {

using foundation::Error;

// The kind of a socket table. The reader knows the first four.
enum class Stack : uint8_t { TCP4 = 0, UDP4 = 1, TCP6 = 2, UDP6 = 3, ICMP4 = 4, ICMP6 = 5 };

// Positions in a table line split at blanks and ":".
inline constexpr size_t fieldIndexLocalIP = 1;
inline constexpr size_t fieldIndexLocalPort = 2;
inline constexpr size_t fieldIndexRemoteIP = 3;
inline constexpr size_t fieldIndexRemotePort = 4;
inline constexpr size_t fieldIndexState = 5;
inline constexpr size_t fieldIndexUID = 11;
inline constexpr size_t fieldIndexInode = 13;
inline constexpr size_t minFields = 14;

using Connections = std::vector<std::shared_ptr<socket::ConnectionInfo>>;
using Binds = std::vector<std::shared_ptr<socket::BindInfo>>;

struct TCPTable {
  Connections connections;
  Binds listeners;
};

// The tables of this process's network namespace.
foundation::Result<TCPTable> GetTCP4Table();
foundation::Result<TCPTable> GetTCP6Table();
foundation::Result<Binds> GetUDP4Table();
foundation::Result<Binds> GetUDP6Table();

// What a table file holds: connections and listeners for TCP, binds (in
// binds) for UDP. Malformed lines are skipped; a file that cannot be opened
// and a kind other than the first four are errors ("unsupported table
// stack: %d").
struct TableContents {
  Connections connections;
  Binds binds;
};
foundation::Result<TableContents> getTableFromSource(Stack stack, const std::string& procFile);

// The hexadecimal address fields of the tables, as 16-byte addresses;
// nullopt (with a warning) for a field that does not decode.
std::optional<netutils::IP> convertIPv4(std::string_view field);
std::optional<netutils::IP> convertIPv6(std::string_view field);

// "could not find connection in system state tables"
const Error& ErrConnectionNotFound();
// "could not find pid for socket inode"
const Error& ErrPIDNotFound();

// The process IDs of each user ID, kept by the socket lookup; starts empty.
struct PIDsByUser {
  std::mutex lock;
  std::map<int64_t, std::vector<int64_t>> pids;
};
PIDsByUser& pidsByUser();

}  // namespace firewall::network::proc
