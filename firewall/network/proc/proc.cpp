/*
 * Turns the kernel's text tables of TCP and UDP sockets into ConnectionInfo and BindInfo entries.
 * The four Get functions choose a stack and a file, tcpTable or udpTable hands them to
 * getTableFromSource, and that splits lines into fields, decodes the addresses and parses the
 * numbers. A bad line costs that line alone, while a file that does not open fails the call. The
 * two errors and the process ID map at the end are single objects shared by the whole process.
 */
#include "firewall/network/proc/proc.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "foundation/log/log.hpp"

namespace firewall::network::proc {

namespace log = foundation::log;
namespace errors = foundation::errors;
using netutils::IP;
using socket::Address;
using socket::BindInfo;
using socket::ConnectionInfo;
using socket::UndefinedProcessID;

namespace {

// The longest line accepted, in bytes, without its newline.
constexpr size_t kMaxLine = 64 * 1024;

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which callers must test
// before shifting.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes two digits per byte, high half first: "7F" gives 7 << 4 | 15, which is 127.
foundation::Result<std::vector<uint8_t>> decodeHex(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    if (hi < 0) return std::unexpected(errors::Errorf("invalid byte: {:?}", s[i]));
    if (lo < 0) return std::unexpected(errors::Errorf("invalid byte: {:?}", s[i + 1]));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // Whole pairs are checked first, so a bad digit is reported ahead of an odd length. "0100007"
  // has three good pairs and a good last digit, and therefore fails for its length.
  if (s.size() % 2 != 0) {
    if (hexValue(s.back()) < 0) return std::unexpected(errors::Errorf("invalid byte: {:?}", s.back()));
    return std::unexpected(errors::New("odd length hex string"));
  }
  return out;
}

// An unsigned number of at most bits bits in the given base.
template <class T>
foundation::Result<T> parseUnsigned(std::string_view s, int base) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops quietly at the first character it cannot use, so the end pointer must be
  // compared too; otherwise "12x" would pass as 12.
  if (s.empty() || ec == std::errc::invalid_argument || (ec == std::errc() && p != s.data() + s.size()))
    return std::unexpected(errors::Errorf("parsing {:?}: invalid syntax", s));
  // The type T sets the limit: "10000" in base 16 is 65536 and does not fit a uint16_t port.
  if (ec == std::errc::result_out_of_range)
    return std::unexpected(errors::Errorf("parsing {:?}: value out of range", s));
  return v;
}

std::string hexBytes(const std::vector<uint8_t>& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Splits at blanks and ":", dropping empty fields.
void splitFields(std::string_view line, std::vector<std::string_view>& out) {
  // The fields are views into the line and own no text, so they hold only until the caller's
  // buffer is read into again. A line starting "0: 0100007F:0277" gives "0", "0100007F" and
  // "0277", which puts the address at index 1 and the port at index 2.
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (std::isspace(static_cast<unsigned char>(line[i])) || line[i] == ':')) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) && line[i] != ':') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::optional<IP> convertIPv4(std::string_view field) {
  auto b = decodeHex(field);
  if (!b) {
    log::Warningf("proc: could not parse IPv4 {}: {}", field, b.error().Message());
    return std::nullopt;
  }
  // Valid hex can still have the wrong size, and the indexing below needs exactly four bytes.
  // "0100007F" decodes to 1, 0, 0, 127 and is turned round to 127.0.0.1.
  if (b->size() != 4) {
    log::Warningf("proc: decoded IPv4 {} has wrong length", hexBytes(*b));
    return std::nullopt;
  }
  // The kernel writes the address as one little-endian word.
  return IP::V4((*b)[3], (*b)[2], (*b)[1], (*b)[0]).To16();
}

std::optional<IP> convertIPv6(std::string_view field) {
  auto b = decodeHex(field);
  if (!b) {
    log::Warningf("proc: could not parse IPv6 {}: {}", field, b.error().Message());
    return std::nullopt;
  }
  if (b->size() != 16) {
    log::Warningf("proc: decoded IPv6 {} has wrong length", hexBytes(*b));
    return std::nullopt;
  }
  // Four little-endian words.
  std::array<uint8_t, 16> a{};
  // Bytes are reversed inside a word while the words keep their order. In the last word, g = 3,
  // the text "01000000" puts its 1 from b[12] into a[15], which gives ::1.
  for (size_t g = 0; g < 4; ++g) {
    for (size_t i = 0; i < 4; ++i) a[g * 4 + i] = (*b)[g * 4 + 3 - i];
  }
  return IP::V6(a);
}

foundation::Result<TableContents> getTableFromSource(Stack stack, const std::string& procFile) {
  // The TCP cases set the flag and fall through to the UDP case of the same IP version, so both
  // share one address decoder.
  std::optional<IP> (*convert)(std::string_view) = nullptr;
  bool tcp = false;
  switch (stack) {
    case Stack::TCP4:
      tcp = true;
      [[fallthrough]];
    case Stack::UDP4:
      convert = convertIPv4;
      break;
    case Stack::TCP6:
      tcp = true;
      [[fallthrough]];
    case Stack::UDP6:
      convert = convertIPv6;
      break;
    default:
      return std::unexpected(
          errors::Errorf("unsupported table stack: {}", static_cast<unsigned>(stack)));
  }

  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(procFile.c_str(), "re"));
  if (!f) {
    return std::unexpected(errors::Errorf("open {}: {}", procFile, std::strerror(errno)));
  }

  TableContents out;
  // fgets stores at most one character less than the buffer size, so the two extra bytes leave
  // room for a full-length line, its newline and the terminating zero.
  std::vector<char> buf(kMaxLine + 2);
  std::vector<std::string_view> fields;
  bool header = true;
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), f.get()) != nullptr) {
    std::string_view line(buf.data());
    // A last line without a newline is still parsed, as long as it is not over the limit.
    if (!line.empty() && line.back() == '\n') {
      line.remove_suffix(1);
    } else if (line.size() > kMaxLine) {
      break;  // an overlong line ends the reading
    }
    // The first line holds the column titles and is dropped unparsed.
    if (header) {
      header = false;
      continue;
    }
    splitFields(line, fields);
    // This must come before any indexing, as the inode sits at index 13. Short lines are dropped
    // without a warning.
    if (fields.size() < minFields) continue;

    // The decoder has already logged the failure, so nothing more is logged here. Leaving at the
    // first bad field keeps it to one warning per line.
    auto localIP = convert(fields[fieldIndexLocalIP]);
    if (!localIP) continue;
    auto localPort = parseUnsigned<uint16_t>(fields[fieldIndexLocalPort], 16);
    if (!localPort) {
      log::Warningf("proc: could not parse port: {}", localPort.error().Message());
      continue;
    }
    // Kernel user IDs and inode numbers are unsigned 32-bit values.
    auto uid = parseUnsigned<uint32_t>(fields[fieldIndexUID], 10);
    if (!uid) {
      log::Warningf("proc: could not parse uid {}: {}", fields[fieldIndexUID], uid.error().Message());
      continue;
    }
    auto inode = parseUnsigned<uint32_t>(fields[fieldIndexInode], 10);
    if (!inode) {
      log::Warningf("proc: could not parse inode {}: {}", fields[fieldIndexInode],
                    inode.error().Message());
      continue;
    }
    Address local{*localIP, *localPort};

    // UDP lines all become binds, whatever their state, and their remote address is not looked at.
    if (!tcp) {
      out.binds.push_back(std::make_shared<BindInfo>(local, UndefinedProcessID, *uid, *inode));
      continue;
    }
    // State 0A is a listening TCP socket. It has no peer, so it is stored before the remote fields
    // are decoded, and a bad remote field cannot drop it.
    if (fields[fieldIndexState] == "0A") {
      out.binds.push_back(std::make_shared<BindInfo>(local, UndefinedProcessID, *uid, *inode));
      continue;
    }
    auto remoteIP = convert(fields[fieldIndexRemoteIP]);
    if (!remoteIP) continue;
    auto remotePort = parseUnsigned<uint16_t>(fields[fieldIndexRemotePort], 16);
    if (!remotePort) {
      log::Warningf("proc: could not parse port: {}", remotePort.error().Message());
      continue;
    }
    out.connections.push_back(std::make_shared<ConnectionInfo>(
        local, Address{*remoteIP, *remotePort}, UndefinedProcessID, *uid, *inode));
  }
  // A read error ends the reading with what was read so far.
  return out;
}

namespace {
// Passes an error on unchanged; otherwise moves both lists out, with the binds becoming the
// listeners.
foundation::Result<TCPTable> tcpTable(Stack s, const char* file) {
  auto t = getTableFromSource(s, file);
  if (!t) return std::unexpected(t.error());
  return TCPTable{std::move(t->connections), std::move(t->binds)};
}
// Returns the binds alone, since the reader adds no connections for UDP.
foundation::Result<Binds> udpTable(Stack s, const char* file) {
  auto t = getTableFromSource(s, file);
  if (!t) return std::unexpected(t.error());
  return std::move(t->binds);
}
}  // namespace

// These read the file anew on each call and keep nothing between calls.
foundation::Result<TCPTable> GetTCP4Table() { return tcpTable(Stack::TCP4, "/proc/net/tcp"); }
foundation::Result<TCPTable> GetTCP6Table() { return tcpTable(Stack::TCP6, "/proc/net/tcp6"); }
foundation::Result<Binds> GetUDP4Table() { return udpTable(Stack::UDP4, "/proc/net/udp"); }
foundation::Result<Binds> GetUDP6Table() { return udpTable(Stack::UDP6, "/proc/net/udp6"); }

const Error& ErrConnectionNotFound() {
  // Built on the first call and then returned by reference, so callers all get the same error
  // object.
  static const Error e = errors::Sentinel("could not find connection in system state tables");
  return e;
}

const Error& ErrPIDNotFound() {
  static const Error e = errors::Sentinel("could not find pid for socket inode");
  return e;
}

PIDsByUser& pidsByUser() {
  // The map is never destroyed, so code that runs during process exit can still use it. No lock is
  // taken here: callers must hold the struct's own mutex while they touch pids.
  static auto* p = new PIDsByUser();  // lives as long as the process
  return *p;
}

}  // namespace firewall::network::proc
