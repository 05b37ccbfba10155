// The network manager's nameservers, read over D-Bus on the system bus.
#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "firewall/netenv/internal.hpp"
#include "foundation/log/log.hpp"
#include "foundation/utils/quote.hpp"

namespace firewall::netenv {

namespace errors = foundation::errors;
namespace log = foundation::log;
using netutils::IP;

namespace {

// Asks the network manager over the system bus which nameservers its active connections use, and
// returns them with their search lists. getNameserversFromDbus keeps one bus connection in
// DbusState and holds its lock while queryLocked works on it. queryLocked lists the connections,
// primary first, and connectionNameservers follows each to its IPv4 and IPv6 configuration
// objects. Properties are fetched by getProperty, which leaves the reply positioned at the value
// for one of the read functions. A failure on the manager object ends the query, while a failure
// on a connection costs just its addresses for one IP version.
constexpr const char* kDestination = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kPrimaryConnection = "org.freedesktop.NetworkManager.PrimaryConnection";
constexpr const char* kActiveConnections = "org.freedesktop.NetworkManager.ActiveConnections";

struct DbusState {
  std::mutex mu;          // held for a whole query; taken after the nameserver lock
  sd_bus* bus = nullptr;  // guarded by mu
};

// Allocated once and never deleted, so the mutex and the bus stay usable for calls made during
// program exit.
DbusState& dbusState() {
  static DbusState* s = new DbusState();
  return *s;
}

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd_bus_message_read_strv hands over the array together with its strings, so both have to be
// freed, the strings first.
struct StrvFree {
  void operator()(char** l) const {
    if (l == nullptr) return;
    for (char** p = l; *p; p++) std::free(*p);
    std::free(l);
  }
};
using StrvPtr = std::unique_ptr<char*, StrvFree>;

// sd-bus calls report failure as a negative errno value while strerror wants the positive one.
// Either sign works: -2 and 2 give the same text.
Error errnoError(int r) { return errors::New(std::strerror(r < 0 ? -r : r)); }

// A property value, positioned inside its variant.
struct Property {
  // Keeps the message alive while the value is read. Reading moves its position forward, so a
  // value is read once.
  MessagePtr reply;
  // Type of the value inside the variant, such as "o" or "aay". The read functions don't look at
  // it, so it is compared before they are called.
  std::string signature;
};

// Reads the property "interface.member" of the object at path.
Result<Property> getProperty(sd_bus* bus, const std::string& path, std::string_view name) {
  // Splits at the last dot because the interface contains dots itself:
  // "org.freedesktop.NetworkManager.PrimaryConnection" becomes "org.freedesktop.NetworkManager"
  // and "PrimaryConnection". The name must hold at least one dot.
  size_t dot = name.rfind('.');
  std::string iface(name.substr(0, dot));
  std::string member(name.substr(dot + 1));
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kDestination, path.c_str(), "org.freedesktop.DBus.Properties",
                             "Get", &err, &reply, "ss", iface.c_str(), member.c_str());
  if (r < 0) {
    // The text sent over the bus says the most, then the error's name; a failure with neither
    // still has its errno. Both are read before sd_bus_error_free releases them.
    Error e = err.message ? errors::New(err.message)
              : err.name  ? errors::New(err.name)
                          : errnoError(r);
    sd_bus_error_free(&err);
    return errors::Unexpected(e);
  }
  // From here on the message has an owner, so the error returns below release it too.
  Property p{MessagePtr(reply), {}};
  char type = 0;
  const char* contents = nullptr;
  r = sd_bus_message_peek_type(reply, &type, &contents);
  // peek_type answers 0 at the end of a message, so a reply without content is refused here as
  // well.
  if (r <= 0 || type != 'v' || contents == nullptr) {
    return errors::Unexpected(errors::New("reply holds no variant"));
  }
  p.signature = contents;
  // Steps into the variant, so that the next read starts at the value and not at its wrapper.
  r = sd_bus_message_enter_container(reply, 'v', contents);
  if (r < 0) return errors::Unexpected(errnoError(r));
  return p;
}

// Expects the signature "o", which both callers compare first. The path is copied because sd-bus
// only lends a pointer into the message.
Result<std::string> readObjectPath(Property& p) {
  const char* s = nullptr;
  int r = sd_bus_message_read(p.reply.get(), "o", &s);
  if (r < 0) return errors::Unexpected(errnoError(r));
  return std::string(s);
}

// Serves string arrays ("as") and object path arrays ("ao") alike. An empty array gives an empty
// vector.
Result<std::vector<std::string>> readStrings(Property& p) {
  char** l = nullptr;
  int r = sd_bus_message_read_strv(p.reply.get(), &l);
  if (r < 0) return errors::Unexpected(errnoError(r));
  StrvPtr owned(l);
  std::vector<std::string> out;
  for (char** s = l; s && *s; s++) out.emplace_back(*s);
  return out;
}

Result<std::vector<uint32_t>> readUint32s(Property& p) {
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(p.reply.get(), 'u', &data, &size);
  if (r < 0) return errors::Unexpected(errnoError(r));
  // size counts bytes, so 8 bytes make two numbers. The data belongs to the message and is copied
  // out of it.
  std::vector<uint32_t> out(size / sizeof(uint32_t));
  if (!out.empty()) std::memcpy(out.data(), data, out.size() * sizeof(uint32_t));
  return out;
}

// Reads an "aay": enters the outer array, takes each inner array whole and leaves the outer one.
// The strings are plain byte containers that may hold zeros, and their lengths are left for the
// caller to check.
Result<std::vector<std::string>> readByteArrays(Property& p) {
  sd_bus_message* m = p.reply.get();
  int r = sd_bus_message_enter_container(m, 'a', "ay");
  if (r < 0) return errors::Unexpected(errnoError(r));
  std::vector<std::string> out;
  // at_end answers 0 while elements remain, a positive number at the end and a negative one on
  // failure. The check after the loop tells the last two apart.
  while ((r = sd_bus_message_at_end(m, 0)) == 0) {
    const void* data = nullptr;
    size_t size = 0;
    r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0) return errors::Unexpected(errnoError(r));
    out.emplace_back(static_cast<const char*>(data), size);
  }
  if (r < 0) return errors::Unexpected(errnoError(r));
  r = sd_bus_message_exit_container(m);
  if (r < 0) return errors::Unexpected(errnoError(r));
  return out;
}

Error typeError(const std::string& path, std::string_view prop) {
  return errors::Errorf("could not assert type of {}:{}", path, prop);
}

// Puts the object and property in front of the cause, so the bus's own message ends the log line.
Error accessError(const std::string& path, std::string_view prop, Error cause) {
  return errors::Wrapf(std::move(cause), "failed to access {}:{}", path, prop);
}

// A property of a connection or configuration object, checked for its type.
Result<Property> typedProperty(sd_bus* bus, const std::string& path, const std::string& prop,
                               std::string_view signature) {
  auto p = getProperty(bus, path, prop);
  if (!p) return errors::Unexpected(accessError(path, prop, p.error()));
  // The match is exact: nameservers sent as "as" where "au" is expected are refused before a read
  // function for the wrong type touches them.
  if (p->signature != signature) return errors::Unexpected(typeError(path, prop));
  return p;
}

Result<std::vector<std::string>> stringsProperty(sd_bus* bus, const std::string& path,
                                                 const std::string& prop) {
  auto p = typedProperty(bus, path, prop, "as");
  if (!p) return errors::Unexpected(p.error());
  auto v = readStrings(*p);
  if (!v) return errors::Unexpected(accessError(path, prop, v.error()));
  return v;
}

// The nameservers of one active connection for IP version v.
Result<std::vector<Nameserver>> connectionNameservers(sd_bus* bus, const std::string& conn, int v) {
  // v is 4 or 6 and becomes part of the property names; 4 gives Ip4Config here and IP4Config
  // below.
  std::string cfgProp =
      fmt::format("org.freedesktop.NetworkManager.Connection.Active.Ip{}Config", v);
  // The property holds the path of a configuration object. The nameservers are read from that
  // object in a second step.
  auto cfgP = typedProperty(bus, conn, cfgProp, "o");
  if (!cfgP) return errors::Unexpected(cfgP.error());
  auto cfg = readObjectPath(*cfgP);
  if (!cfg) return errors::Unexpected(accessError(conn, cfgProp, cfg.error()));
  // "/" means the connection has no configuration for this version.
  if (*cfg == "/" || !sd_bus_object_path_is_valid(cfg->c_str())) return std::vector<Nameserver>{};

  std::string prefix = fmt::format("org.freedesktop.NetworkManager.IP{}Config.", v);
  std::vector<IP> addrs;
  std::string nsProp = prefix + "Nameservers";
  if (v == 4) {
    auto p = typedProperty(bus, *cfg, nsProp, "au");
    if (!p) return errors::Unexpected(p.error());
    auto nums = readUint32s(*p);
    if (!nums) return errors::Unexpected(accessError(*cfg, nsProp, nums.error()));
    // For example, 0x0101A8C0 yields 0xC0, 0xA8, 0x01 and 0x01, thus 192.168.1.1. To16 brings it
    // to the form in which mergeNameservers compares addresses.
    for (uint32_t n : *nums) {
      // The lowest byte is the first octet.
      addrs.push_back(IP::V4(n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, n >> 24).To16());
    }
  } else {
    auto p = typedProperty(bus, *cfg, nsProp, "aay");
    if (!p) return errors::Unexpected(p.error());
    auto raw = readByteArrays(*p);
    if (!raw) return errors::Unexpected(accessError(*cfg, nsProp, raw.error()));
    for (const auto& b : *raw) {
      // One address of a wrong length gives up the whole list, well-formed ones included. The
      // result of FromBytes is used untested below, which relies on this check.
      if (b.size() != 16) {
        return errors::Unexpected(errors::Errorf(
            "query returned IPv6 address with invalid length: {}", foundation::utils::Quote(b)));
      }
      addrs.push_back(*IP::FromBytes({reinterpret_cast<const uint8_t*>(b.data()), 16}));
    }
  }

  auto domains = stringsProperty(bus, *cfg, prefix + "Domains");
  if (!domains) return errors::Unexpected(domains.error());
  auto searches = stringsProperty(bus, *cfg, prefix + "Searches");
  if (!searches) return errors::Unexpected(searches.error());
  // Domains come before searches: "lan" and "corp.example" make the list "lan corp.example".
  std::vector<std::string> domainsAndSearches = std::move(*domains);
  domainsAndSearches.insert(domainsAndSearches.end(), searches->begin(), searches->end());
  SearchList search(std::move(domainsAndSearches));  // shared by the addresses

  std::vector<Nameserver> out;
  out.reserve(addrs.size());
  for (const auto& ip : addrs) out.push_back(Nameserver{ip, search});
  return out;
}

// The caller holds DbusState::mu, as the whole series of calls runs on the one kept connection.
Result<std::vector<Nameserver>> queryLocked(sd_bus* bus) {
  const std::string manager = kManagerPath;
  auto primaryP = getProperty(bus, manager, kPrimaryConnection);
  if (!primaryP) {
    return errors::Unexpected(
        errors::Wrap(primaryP.error(), "dbus: failed to access NetworkManager.PrimaryConnection"));
  }
  if (primaryP->signature != "o") {
    return errors::Unexpected(
        errors::Errorf("dbus: could not assert type of {}:{}", manager, kPrimaryConnection));
  }
  auto primary = readObjectPath(*primaryP);
  if (!primary) {
    return errors::Unexpected(
        errors::Wrap(primary.error(), "dbus: failed to access NetworkManager.PrimaryConnection"));
  }

  auto activeP = getProperty(bus, manager, kActiveConnections);
  if (!activeP) {
    return errors::Unexpected(
        errors::Wrap(activeP.error(), "dbus: failed to access NetworkManager.ActiveConnections"));
  }
  if (activeP->signature != "ao") {
    return errors::Unexpected(
        errors::Errorf("dbus: could not assert type of {}:{}", manager, kActiveConnections));
  }
  auto active = readStrings(*activeP);
  if (!active) {
    return errors::Unexpected(
        errors::Wrap(active.error(), "dbus: failed to access NetworkManager.ActiveConnections"));
  }

  // The primary connection first; "/" stands for none.
  std::vector<std::string> conns;
  // With primary 2 and active connections 1 and 2 the order becomes 2, 1. mergeNameservers keeps
  // the first entry of an address, so this order decides whose search list wins.
  if (*primary != "/") conns.push_back(*primary);
  for (const auto& c : *active) {
    if (c == "/") continue;
    bool seen = false;
    for (const auto& have : conns) seen = seen || have == c;
    if (!seen) conns.push_back(c);
  }

  std::vector<Nameserver> out;
  for (const auto& conn : conns) {
    for (int v : {4, 6}) {
      auto ns = connectionNameservers(bus, conn, v);
      // A failed part is logged and skipped. The result is a success even when nothing could be
      // read and the list is empty.
      if (!ns) {
        log::Warningf("failed to get nameserver: {}", ns.error());
        continue;
      }
      out.insert(out.end(), ns->begin(), ns->end());
    }
  }
  return out;
}

}  // namespace

Result<std::vector<Nameserver>> getNameserversFromDbus() {
  DbusState& s = dbusState();
  std::lock_guard lock(s.mu);
  // Runs at most twice. The second round follows only when a kept connection was found closed; it
  // opens a new one and returns whatever comes of it.
  for (int attempt = 0;; attempt++) {
    // A connection the bus closed is replaced rather than kept failing.
    if (s.bus != nullptr && sd_bus_is_open(s.bus) <= 0) s.bus = sd_bus_flush_close_unref(s.bus);
    bool fresh = s.bus == nullptr;
    if (fresh) {
      sd_bus* bus = nullptr;
      int r = sd_bus_open_system(&bus);
      // s.bus is still null on this path, so the next call tries to connect again.
      if (r < 0) {
        sd_bus_unref(bus);
        return errors::Unexpected(
            errors::Errorf("dbus: failed to connect to the system bus: {}", std::strerror(-r)));
      }
      (void)sd_bus_set_method_call_timeout(
          bus, std::chrono::duration_cast<std::chrono::microseconds>(kDbusCallTimeout).count());
      s.bus = bus;
    }
    auto res = queryLocked(s.bus);
    // A kept connection that turns out closed gets one more try on a new one.
    if (res || fresh || attempt > 0 || sd_bus_is_open(s.bus) > 0) return res;
  }
}

}  // namespace firewall::netenv
