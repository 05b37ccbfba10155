// Default gateways from the kernel's routing tables and system nameservers
// from the network manager and resolv.conf, each cached until the network
// changes.
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_set>

#include "firewall/netenv/internal.hpp"
#include "firewall/network/netutils/netutils.hpp"
#include "foundation/log/log.hpp"
#include "foundation/structs/structs.hpp"

namespace firewall::netenv {

namespace errors = foundation::errors;
namespace log = foundation::log;
namespace utils = foundation::utils;
using netutils::IP;

// Reads default gateways from two routing tables, and system nameservers from D-Bus and
// resolv.conf. Gateways and Nameservers each guard a cached list with a mutex and a flag from
// networkChangedBroadcast; while the flag is unset they return a copy of the list, otherwise they
// refresh the flag and read again. Lines are cut by splitN and turned into addresses by the line
// parsers, which the functions taking whole texts use too. mergeNameservers joins the two
// nameserver sources without repeating an address. Nameservers from one source object share a
// SearchList, whose copies point to the same strings.
SearchList::SearchList(std::vector<std::string> domains)
    : list_(std::make_shared<std::vector<std::string>>(std::move(domains))) {}

const std::vector<std::string>& SearchList::get() const {
  static const auto* none = new std::vector<std::string>();
  return list_ ? *list_ : *none;
}

// The slice operations of a []string over the shared list. Decoding writes
// into a list of its own (reset makes one), never into a shared one.
struct SearchList::Ops {
  // The slice operations receive untyped pointers, and each must point to a SearchList.
  static const SearchList& of(const void* p) { return *static_cast<const SearchList*>(p); }
  static SearchList& of(void* p) { return *static_cast<SearchList*>(p); }
  static size_t len(const void* p) { return of(p).size(); }
  static const void* at(const void* p, size_t i) { return &of(p)[i]; }
  // Copies before writing: a list that another SearchList holds as well (use_count above 1) is
  // cloned, so a change through one nameserver doesn't show in the others.
  static void* mutAt(void* p, size_t i) {
    auto& l = of(p).list_;
    if (!l || l.use_count() > 1) {
      l = std::make_shared<std::vector<std::string>>(l ? *l : std::vector<std::string>());
    }
    return &(*l)[i];
  }
  // Points to a new list of n empty strings instead of resizing the old one, which other holders
  // may still read.
  static void reset(void* p, size_t n) {
    of(p).list_ = std::make_shared<std::vector<std::string>>(n);
  }
  // Goes by emptiness, so a list that exists but has no entries counts as nil too.
  static bool isNil(const void* p) { return of(p).empty(); }
  // Drops this holder's reference only; the strings live on while others share them.
  static void setNil(void* p) { of(p).list_.reset(); }
  static constexpr foundation::structs::SliceOps ops{&len, &at, &mutAt, &reset, &isNil, &setNil};
};

// Presents the type to the structs package as a plain []string, so the sharing behind it doesn't
// show there.
foundation::structs::StructType<SearchList> SearchList::Describe() {
  namespace structs = foundation::structs;
  structs::StructType<SearchList> st;
  st.type.kind = structs::Kind::kSlice;
  st.type.name = "[]string";
  st.type.assign = &structs::detail::Assign<SearchList>;
  st.type.elem = &structs::TypeOf<std::string>;
  st.type.slice = &Ops::ops;
  return st;
}

foundation::structs::StructType<Nameserver> Nameserver::Describe() {
  using foundation::structs::Field;
  return foundation::structs::Struct<Nameserver>("netenv.Nameserver", Field("IP", &Nameserver::IP),
                                                 Field("Search", &Nameserver::Search));
}

// One broadcaster for the process, never deleted. Both caches take their flags from it, so one
// notification makes both outdated.
const utils::BroadcastFlag& networkChangedBroadcast() {
  static const utils::BroadcastFlag* b = new utils::BroadcastFlag();
  return *b;
}

utils::Flag GetNetworkChangedFlag() { return networkChangedBroadcast().NewFlag(); }

namespace {

struct Files {
  std::mutex mu;
  SystemFiles files;  // guarded by mu
};

Files& files() {
  static Files* f = new Files();
  return *f;
}

// Returns a copy, so the lock isn't held while the files are read.
SystemFiles currentFiles() {
  std::lock_guard lock(files().mu);
  return files().files;
}

// The fields of a line: at most six, without allocating for each line.
struct Fields {
  // The views point into the split line and are valid only as long as its text is.
  std::array<std::string_view, 6> f;
  size_t n = 0;
  size_t size() const { return n; }
  // Doesn't check i against n, so callers look at size() first.
  std::string_view operator[](size_t i) const { return f[i]; }
};

// Splits at every occurrence of sep into at most n (up to 6) fields, the
// last holding the rest of the text.
Fields splitN(std::string_view s, char sep, size_t n) {
  Fields out;
  // Stops one field short of n to leave room for the rest: "a b c d" with n = 3 gives "a", "b" and
  // "c d". Two separators in a row give an empty field, and an empty text gives one empty field.
  while (out.n + 1 < n) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.f[out.n++] = s.substr(0, i);
    s.remove_prefix(i + 1);
  }
  out.f[out.n++] = s;
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shows the character itself only if it is printable ASCII: 'g' gives U+0067 'g', a tab just
// U+0009.
Error invalidHexByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f)
    return errors::Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", u, c);
  return errors::Errorf("encoding/hex: invalid byte: U+{:04X}", u);
}

// Two digits make one byte, so "0101A8C0" gives the four bytes 01 01 A8 C0. Upper and lower case
// are both accepted.
Result<std::string> decodeHex(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = hexValue(s[i]);
    if (hi < 0) return errors::Unexpected(invalidHexByte(s[i]));
    int lo = hexValue(s[i + 1]);
    if (lo < 0) return errors::Unexpected(invalidHexByte(s[i + 1]));
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (i < s.size()) {
    // A bad last character is reported before the odd length: "01g" complains about 'g', "010"
    // about the length.
    if (hexValue(s[i]) < 0) return errors::Unexpected(invalidHexByte(s[i]));
    return errors::Unexpected(errors::New("encoding/hex: odd length hex string"));
  }
  return out;
}

// An all-zero destination in /proc/net/route, eight hex digits for four bytes; it marks a default
// route.
const std::string_view kZeros8 = "00000000";
// The same for /proc/net/ipv6_route, where an address has 32 digits. There it also stands for a
// missing next hop.
const std::string_view kZeros32 = "00000000000000000000000000000000";

Error openError(const std::string& path, int err) {
  return errors::Errorf("open {}: {}", path, std::strerror(err));
}

// Calls fn for each line of the file, without its line break.
template <class Fn>
Error forEachLine(const std::string& path, Fn&& fn) {
  std::ifstream in(path);
  // A file that can't be opened is the one case that returns an error; an empty file succeeds
  // without calling fn.
  if (!in) return openError(path, errno);
  // The buffer is reused for each line, so fn must copy whatever it wants to keep.
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    fn(std::string_view(line));
  }
  return {};
}

// Does the same for a text in memory. "a\nb\n" gives "a" and "b" with no empty line at the end,
// and an empty text gives no call.
template <class Fn>
void forEachTextLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Collects the lines of a resolv.conf.
struct ResolvConf {
  // In file order. Repeated addresses stay in until mergeNameservers drops them.
  std::vector<IP> addrs;
  // Collects the domains of all search lines, one from each.
  std::vector<std::string> search;

  // Lines with fewer than two fields or another first word are ignored without a warning.
  void Line(std::string_view line) {
    auto f = splitN(line, ' ', 3);
    if (f.size() < 2) return;
    if (f[0] == "search") {
      // Only the first domain of a search line counts.
      std::string fqdn(f[1]);
      // The dot is added for the check only. "corp.example" is tested as "corp.example." but
      // stored as written, and "lan." keeps the dot it came with.
      if (!fqdn.ends_with('.')) fqdn.push_back('.');
      if (netutils::IsValidFqdn(fqdn)) search.emplace_back(f[1]);
    } else if (f[0] == "nameserver") {
      // An address that doesn't parse is skipped and the remaining lines still count.
      if (auto ip = IP::Parse(f[1])) addrs.push_back(*ip);
    }
  }
  // One search list for the whole file, shared by its nameservers.
  std::vector<Nameserver> Result() const {
    SearchList shared(search);
    std::vector<Nameserver> out;
    out.reserve(addrs.size());
    for (const auto& ip : addrs) out.push_back(Nameserver{ip, shared});
    return out;
  }
};

foundation::Result<std::vector<Nameserver>> getNameserversFromResolvconf() {
  ResolvConf rc;
  if (Error err = forEachLine(currentFiles().resolvConf, [&](std::string_view l) { rc.Line(l); })) {
    log::Warningf("environment: could not read /etc/resolv.conf: {}", err);
    return errors::Unexpected(err);
  }
  return rc.Result();
}

struct GatewayCache {
  std::mutex mu;
  std::vector<IP> list;  // guarded by mu
  utils::Flag changed;   // guarded by mu
};

GatewayCache& gatewayCache() {
  static GatewayCache* c = new GatewayCache{{}, {}, networkChangedBroadcast().NewFlag()};
  return *c;
}

struct NameserverCache {
  std::mutex mu;                 // taken before the D-Bus lock
  std::vector<Nameserver> list;  // guarded by mu
  utils::Flag changed;           // guarded by mu
};

NameserverCache& nameserverCache() {
  static NameserverCache* c = new NameserverCache{{}, {}, networkChangedBroadcast().NewFlag()};
  return *c;
}

}  // namespace

// Returns the paths used so far, so that a test can restore them.
SystemFiles setSystemFilesForTesting(SystemFiles f) {
  std::lock_guard lock(files().mu);
  return std::exchange(files().files, std::move(f));
}

// Returns a gateway only for a default route; the header line drops out silently, as its second
// column isn't all zeros. The fields are interface, destination, gateway and the rest.
std::optional<IP> parseRouteLine(std::string_view line) {
  auto f = splitN(line, '\t', 4);
  if (f.size() < 4 || f[1] != kZeros8) return std::nullopt;
  auto gw = decodeHex(f[2]);
  if (!gw) {
    log::Warningf("environment: could not parse gateway {} from /proc/net/route: {}", f[2],
                  gw.error());
    return std::nullopt;
  }
  if (gw->size() != 4) {
    log::Warningf("environment: decoded gateway {} from /proc/net/route has wrong length", *gw);
    return std::nullopt;
  }
  // The kernel writes the address in host order (little-endian here).
  auto b = reinterpret_cast<const uint8_t*>(gw->data());
  // The digits "0101A8C0" were decoded to 01 01 A8 C0. Read backwards they are 192, 168, 1 and 1,
  // so the gateway is 192.168.1.1.
  return IP::V4(b[3], b[2], b[1], b[0]).To16();
}

// Field 0 is the destination and field 4 the next hop. Default routes with an all-zero next hop
// name no gateway and are left out.
std::optional<IP> parseIPv6RouteLine(std::string_view line) {
  auto f = splitN(line, ' ', 6);
  if (f.size() < 6 || f[0] != kZeros32 || f[4] == kZeros32) return std::nullopt;
  auto gw = decodeHex(f[4]);
  if (!gw) {
    log::Warningf("environment: could not parse gateway {} from /proc/net/ipv6_route: {}", f[4],
                  gw.error());
    return std::nullopt;
  }
  if (gw->size() != 16) {
    log::Warningf("environment: decoded gateway {} from /proc/net/ipv6_route has wrong length",
                  *gw);
    return std::nullopt;
  }
  // These bytes are already in address order, so nothing is reversed as it is for IPv4.
  return IP::FromBytes({reinterpret_cast<const uint8_t*>(gw->data()), 16});
}

std::vector<IP> parseRouteTable(std::string_view text) {
  std::vector<IP> out;
  forEachTextLine(text, [&](std::string_view l) {
    if (auto ip = parseRouteLine(l)) out.push_back(*ip);
  });
  return out;
}

std::vector<IP> parseIPv6RouteTable(std::string_view text) {
  std::vector<IP> out;
  forEachTextLine(text, [&](std::string_view l) {
    if (auto ip = parseIPv6RouteLine(l)) out.push_back(*ip);
  });
  return out;
}

std::vector<Nameserver> parseResolvConf(std::string_view text) {
  ResolvConf rc;
  forEachTextLine(text, [&](std::string_view l) { rc.Line(l); });
  return rc.Result();
}

void mergeNameservers(std::vector<Nameserver>& list, std::vector<Nameserver> more) {
  // Addresses meet in their 16-byte form, an IPv4 address and its mapped
  // form alike.
  std::unordered_set<IP> known;
  known.reserve(list.size() + more.size());
  for (const auto& have : list) known.insert(have.IP);
  list.reserve(list.size() + more.size());
  for (auto& ns : more) {
    // insert reports false for a known address. New ones are recorded at once, so repeats within
    // more are dropped too.
    if (known.insert(ns.IP).second) list.push_back(std::move(ns));
  }
}

// The lock is held during the read, so callers arriving meanwhile wait and then get the new list
// instead of reading the tables themselves.
std::vector<IP> Gateways() {
  GatewayCache& c = gatewayCache();
  std::lock_guard lock(c.mu);
  if (!c.changed.IsSet()) return c.list;
  // Refreshed before reading, so a change during the read is not lost; a
  // failed read waits for the next change.
  c.changed.Refresh();
  c.list.clear();

  // One snapshot for both tables, so a change of the paths in between can't mix two sets.
  SystemFiles paths = currentFiles();
  std::vector<IP> list;
  if (Error err = forEachLine(paths.route, [&](std::string_view l) {
        if (auto ip = parseRouteLine(l)) list.push_back(*ip);
      })) {
    log::Warningf("environment: could not read /proc/net/route: {}", err);
    // Without the IPv4 table the IPv6 one isn't read either, and the cached list stays empty.
    c.list = std::move(list);
    return c.list;
  }
  if (Error err = forEachLine(paths.ipv6Route, [&](std::string_view l) {
        if (auto ip = parseIPv6RouteLine(l)) list.push_back(*ip);
      })) {
    // The IPv4 gateways found so far are kept and cached in spite of this failure.
    log::Warningf("environment: could not read /proc/net/ipv6_route: {}", err);
  }
  c.list = std::move(list);
  return c.list;
}

// Works like Gateways, but a failure of one source never keeps the other from being read.
std::vector<Nameserver> Nameservers() {
  NameserverCache& c = nameserverCache();
  std::lock_guard lock(c.mu);
  if (!c.changed.IsSet()) return c.list;
  c.changed.Refresh();
  c.list.clear();

  std::vector<Nameserver> list;
  // The network manager goes first, so its search lists win over those of resolv.conf. The call
  // takes the D-Bus lock while c.mu is held, and code that took them the other way round could
  // deadlock.
  if (auto ns = getNameserversFromDbus(); !ns) {
    log::Warningf("environment: could not get nameservers from dbus: {}", ns.error());
  } else {
    // list is still empty, yet merging matters: it removes addresses that several connections have
    // in common.
    mergeNameservers(list, std::move(*ns));
  }
  if (auto ns = getNameserversFromResolvconf(); !ns) {
    log::Warningf("environment: could not get nameservers from resolvconf: {}", ns.error());
  } else {
    mergeNameservers(list, std::move(*ns));
  }
  c.list = std::move(list);
  return c.list;
}

}  // namespace firewall::netenv
