// Resolver identity, resolver URLs, search domains, loading the resolver
// lists and the failure tracking of the transports.
#include <fmt/format.h>
#include <libpsl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "firewall/netenv/netenv.hpp"
#include "firewall/netenv/online.hpp"
#include "firewall/resolver/internal.hpp"
#include "firewall/resolver/https.hpp"
#include "firewall/resolver/resolver.hpp"
#include "firewall/resolver/tcp.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/preview.hpp"
#include "foundation/utils/quote.hpp"

namespace firewall::resolver {

namespace errors = foundation::errors;
namespace structs = foundation::structs;
namespace log = foundation::log;
using foundation::utils::Quote;

// The clock.

namespace {
// The offset lives in a function-local static, so it is ready even when another static initializer
// asks for the time first. Being atomic, it can be changed while other threads read the clock.
std::atomic<int64_t>& clockOffset() {
  static std::atomic<int64_t> o{0};
  return o;
}
}  // namespace

// The offset counts whole seconds, which is zero unless setClockOffsetForTesting moved it. Times
// compared with each other must both come from here, as failingUntil_ does, or a moved clock would
// affect only one side.
std::chrono::system_clock::time_point Now() {
  return std::chrono::system_clock::now() + std::chrono::seconds(clockOffset().load());
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
}

namespace detail {
void setClockOffsetForTesting(std::chrono::seconds offset) { clockOffset().store(offset.count()); }
}  // namespace detail

// ResolverInfo.

ResolverInfo::ResolverInfo(const ResolverInfo& o)
    : Name(o.Name),
      Type(o.Type),
      Source(o.Source),
      IP(o.IP),
      Domain(o.Domain),
      IPScope(o.IPScope),
      Port(o.Port) {
  // ID() fills the cached id_ on a const object, so another thread may be writing it during this
  // copy. The lock covers id_ alone: the public fields are read without it and must not change
  // meanwhile. The new object gets a mutex of its own.
  std::lock_guard l(o.idGen_);
  id_ = o.id_;
}

ResolverInfo& ResolverInfo::operator=(const ResolverInfo& o) {
  if (this == &o) return *this;
  Name = o.Name;
  Type = o.Type;
  Source = o.Source;
  IP = o.IP;
  Domain = o.Domain;
  IPScope = o.IPScope;
  Port = o.Port;
  // The id goes through a local so that the two mutexes are held one after the other and never
  // together. With nested locks, a = b on one thread and b = a on another could each wait for the
  // other.
  std::string id;
  {
    std::lock_guard l(o.idGen_);
    id = o.id_;
  }
  std::lock_guard l(idGen_);
  id_ = std::move(id);
  return *this;
}

// Builds the identity on the first call and caches it under idGen_. Fields changed afterwards no
// longer show in it, so fill in Type, Domain, IP, Port and Source before the first call. The
// result is the key in activeResolvers, so its format matters to whoever looks resolvers up by ID.
std::string ResolverInfo::ID() const {
  std::lock_guard l(idGen_);
  if (id_.empty()) {
    if (Type == ServerTypeDoH) {
      id_ = fmt::format("https://{}:{}#{}", Domain, Port, Source);
    } else if (Type == ServerTypeDoT) {
      id_ = fmt::format("dot://{}:{}#{}", Domain, Port, Source);
    } else if (Type == ServerTypeEnv) {
      id_ = "env";
    } else if (Type == ServerTypeMDNS) {
      id_ = "mdns";
    } else {
      id_ = fmt::format("{}://{}:{}#{}", Type, IP.String(), Port, Source);
    }
  }
  return id_;
}

std::string ResolverInfo::DescriptiveName() const {
  if (Type == ServerTypeMDNS) return "MDNS";
  if (Type == ServerTypeEnv) return "Gatewright Environment";
  // Takes the first of these that is set: the configured name, then the domain, then the IP. The
  // ID follows in brackets, so two resolvers with the same name can still be told apart.
  std::string first = !Name.empty() ? Name : !Domain.empty() ? Domain : IP.String();
  return fmt::format("{} ({})", first, ID());
}

// Calling ID() first fills the cache, so the original and the copy carry the same finished id,
// even if fields of the copy are changed later.
std::shared_ptr<ResolverInfo> ResolverInfo::Copy() const {
  (void)ID();
  return std::make_shared<ResolverInfo>(*this);
}

// Lists the fields by name for the structs library. The cached id_ and its mutex are left out: the
// id can be built again from the fields listed here.
structs::StructType<ResolverInfo> ResolverInfo::Describe() {
  using structs::Field;
  return structs::Struct<ResolverInfo>(
      "resolver.ResolverInfo", Field("Name", &ResolverInfo::Name),
      Field("Type", &ResolverInfo::Type), Field("Source", &ResolverInfo::Source),
      Field("IP", &ResolverInfo::IP), Field("Domain", &ResolverInfo::Domain),
      Field("IPScope", &ResolverInfo::IPScope), Field("Port", &ResolverInfo::Port));
}

structs::StructType<Resolver> Resolver::Describe() {
  using structs::Field;
  return structs::Struct<Resolver>(
      "resolver.Resolver", Field("ConfigURL", &Resolver::ConfigURL), Field("Info", &Resolver::Info),
      Field("ServerAddress", &Resolver::ServerAddress),
      Field("UpstreamBlockDetection", &Resolver::UpstreamBlockDetection),
      Field("Search", &Resolver::Search), Field("SearchOnly", &Resolver::SearchOnly),
      Field("Path", &Resolver::Path));
}

std::string Query::ID() const { return FQDN + TypeString(QType); }

// Resolver URLs.

namespace {

struct ParsedURL {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;  // digits or empty
  bool hasPort = false;
  std::string path;
  // Keys in order of appearance, each with its first value.
  std::vector<std::pair<std::string, std::string>> params;
  // Returns a pointer into params, or null when the key is absent. That lets callers tell a
  // missing parameter from an empty one, which search-only depends on. The pointer is good only
  // while params is unchanged.
  const std::string* Param(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// Gives the value of one hex digit, or -1 for any other character, which unescapeQuery treats as a
// broken escape.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query component ("+" is a blank); nullopt for a
// broken escape.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the string: "%4" fails here, while "%41" passes and becomes 4
      // * 16 + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = unhex(s[i + 1]), l = unhex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Error parseError(std::string_view url, std::string_view what) {
  return errors::Errorf("parse {}: {}", Quote(url), what);
}

// The standard URL syntax, as far as resolver URLs use it.
Result<ParsedURL> parseURL(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return errors::Unexpected(parseError(url, "net/url: invalid control character in URL"));
    }
  }
  ParsedURL u;
  std::string_view rest = url;
  // The order of the cuts matters. The fragment goes first, so a "?" behind "#" starts no query.
  // The query goes next, so a "://" or "/" within a parameter value is not taken for part of the
  // address.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto sep = rest.find("://");
  if (sep != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, sep);
    bool ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') ok = false;
    }
    if (!ok) return errors::Unexpected(parseError(url, "missing protocol scheme"));
    for (char c : scheme) u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    rest = rest.substr(sep + 3);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    // User information before the last "@" is dropped and plays no part in the resolver.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    std::string_view portPart;
    // An IPv6 address must be in brackets, because without them the last colon is taken as the
    // start of the port. "[fd00::1]:853" gives the host "fd00::1" and the port part ":853".
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) {
        return errors::Unexpected(parseError(url, "missing ']' in host"));
      }
      u.host = std::string(authority.substr(1, close - 1));
      portPart = authority.substr(close + 1);
      if (!portPart.empty() && portPart[0] != ':') {
        return errors::Unexpected(parseError(url, "invalid port after host"));
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      u.host = std::string(authority.substr(0, colon));
      portPart = authority.substr(colon);
    } else {
      u.host = std::string(authority);
    }
    // portPart still starts with its colon here, so substr(1) is valid. Only the characters are
    // checked at this point; the range is left to parsePortFromURL.
    if (!portPart.empty()) {
      std::string_view digits = portPart.substr(1);
      for (char c : digits) {
        if (c < '0' || c > '9') {
          return errors::Unexpected(
              parseError(url, fmt::format("invalid port {} after host", Quote(portPart))));
        }
      }
      u.hasPort = !digits.empty();
      u.port = std::string(digits);
    }
  } else {
    // Without "://" the scheme and host stay empty and the whole text becomes the path.
    // createResolver then refuses the URL, as schemeInfo knows no empty scheme.
    u.path = std::string(rest);
  }
  // Pairs are split at "&" and "=" before decoding, so an encoded "%26" or "%3D" stays part of its
  // key or value.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    auto value = unescapeQuery(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) continue;  // a broken pair is left out, as the standard reader does
    // The first value of a repeated key wins: with "name=a&name=b" the name is "a".
    if (u.Param(*key) == nullptr) u.params.emplace_back(std::move(*key), std::move(*value));
  }
  return u;
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its own colons apart
// from the port: "fd00::1" with 853 gives "[fd00::1]:853".
std::string joinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

struct SchemeInfo {
  std::string_view type;
  uint16_t port;
};
// Maps the accepted spellings to one resolver type and its default port, so "tls" and "dot" mean
// the same, as do "https" and "doh". An unknown scheme gives nullopt, which createResolver turns
// into an error.
std::optional<SchemeInfo> schemeInfo(std::string_view scheme) {
  if (scheme == "dns") return SchemeInfo{ServerTypeDNS, 53};
  if (scheme == "tcp") return SchemeInfo{ServerTypeTCP, 53};
  if (scheme == "dot" || scheme == "tls") return SchemeInfo{ServerTypeDoT, 853};
  if (scheme == "doh" || scheme == "https") return SchemeInfo{ServerTypeDoH, 443};
  return std::nullopt;
}

// The mutex and the set below are allocated once and never destroyed, so threads still running at
// process exit can use them.
std::mutex& initDomainsLock() {
  static auto* m = new std::mutex();
  return *m;
}
// Entries are only added, so the host name of a resolver that a later reload drops stays in the
// set. The transparent comparison lets isResolverInitDomain search with a string_view without
// making a string.
std::set<std::string, std::less<>>& initDomains() {
  static auto* s = new std::set<std::string, std::less<>>();
  return *s;
}

void addResolverInitDomain(std::string domain) {
  // Names are stored with a final dot, to match the fully qualified form that isResolverInitDomain
  // is asked about.
  if (domain.empty() || domain.back() != '.') domain += '.';
  std::lock_guard l(initDomainsLock());
  initDomains().insert(std::move(domain));
}

// The public suffix list is loaded once, on first use, and kept for the life of the process. If
// psl_latest yields nothing, the list built into the library is used.
const psl_ctx_t* pslContext() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p != nullptr ? p : psl_builtin();
  }();
  return ctx;
}

}  // namespace

// The lookup is exact, so the name must come with its final dot: "dns.example" does not match the
// stored "dns.example.".
bool isResolverInitDomain(std::string_view fqdn) {
  std::lock_guard l(initDomainsLock());
  return initDomains().find(fqdn) != initDomains().end();
}

// A given port wins over the scheme's default, and the scheme is looked up only when the port is
// empty. Without a port, an unknown scheme is therefore an error.
Result<uint16_t> parsePortFromURL(std::string_view scheme, std::string_view port) {
  if (!port.empty()) {
    uint32_t v = 0;
    // At most five digits are accepted, so an accepted value cannot overflow v: the largest,
    // 99999, fits easily and then fails the range check. For longer text v may wrap, but ok is
    // already false and the result is not used.
    bool ok = port.size() <= 5;
    for (char c : port) {
      if (c < '0' || c > '9') ok = false;
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!ok || v > 65535) return errors::Unexpected(errors::Errorf("invalid port {}", Quote(port)));
    return static_cast<uint16_t>(v);
  }
  if (auto si = schemeInfo(scheme)) return si->port;
  return errors::Unexpected(errors::Errorf("cannot determine port for {}", Quote(scheme)));
}

std::string formatIPAndPort(const netutils::IP& ip, uint16_t port) {
  if (ip.Is4()) return fmt::format("{}:{}", ip.String(), port);
  return fmt::format("[{}]:{}", ip.String(), port);
}

// Decides whether a search domain is narrow enough for a resolver to claim. It expects lower case
// without outer dots, as checkSearchDomains prepares it. An empty Error means the domain is
// accepted.
Error checkSearchScope(std::string_view domain) {
  if (domain.empty() || domain.front() == '.' || domain.back() == '.') {
    return errors::Errorf("invalid (1) search domain: {}", domain);
  }
  // With dots on both sides, a special domain matches whole labels only. These domains are
  // accepted before the public suffix check, which could otherwise refuse them.
  std::string dotted = "." + std::string(domain) + ".";
  for (const auto& s : specialServiceDomains()) {
    if (dotted.ends_with(s)) return {};
  }
  // The star labels stand for names below the domain and show whether the domain itself reaches
  // the registrable level. "co.uk" gives the suffix "co.uk" with "*" as the label before it, so
  // "*.co.uk" is refused. "example.co.uk" gives "example.co.uk" without a star and passes.
  std::string probe = "*.*.*.*.*." + std::string(domain);
  const char* suffix = psl_unregistrable_domain(pslContext(), probe.c_str());
  std::string_view sfx = suffix != nullptr ? std::string_view(suffix) : std::string_view();
  if (sfx.empty()) return errors::Errorf("invalid (2) search domain: {}", domain);
  // PSL_TYPE_NO_STAR_RULE keeps the library's implicit "*" rule from making every unknown
  // top-level name a public suffix. A single unlisted label such as "lan" is then neither listed
  // nor dotted, so it skips the check and is accepted.
  bool icann = psl_is_public_suffix2(pslContext(), suffix, PSL_TYPE_ICANN | PSL_TYPE_NO_STAR_RULE) != 0;
  if (icann || sfx.find('.') != std::string_view::npos) {
    // The suffix is the tail of the probe, so its length is enough to cut it off. What remains
    // loses its joining dot, and its last label is the one directly below the suffix.
    std::string_view before(probe.data(), probe.size() - sfx.size());
    if (before.ends_with('.')) before.remove_suffix(1);
    auto dot = before.rfind('.');
    std::string_view label = dot == std::string_view::npos ? before : before.substr(dot + 1);
    std::string registrable = std::string(label) + "." + std::string(sfx);
    if (registrable.find('*') != std::string::npos) {
      return errors::Errorf(
          "search domain \"{}\" is dangerously high up the hierarchy, stay at or below \"{}\"",
          domain, registrable);
    }
  }
  return {};
}

namespace {

// The checked form of a search list: each entry as "." + domain + "." in
// lower case, at most maxSearchDomains of them. With hardfail the first bad
// entry, or one too many, fails the list. Without, bad entries are left out
// with a warning each naming warnFor, and entries past the limit are checked
// only for that warning: one check per entry, and the list is never built
// past the limit.
Result<std::vector<std::string>> checkSearchDomains(const std::vector<std::string>& domains,
                                                    bool hardfail, const Resolver& warnFor) {
  std::vector<std::string> list;
  bool limited = false;
  std::string lower;
  for (size_t i = 0; i < domains.size(); ++i) {
    std::string_view d = domains[i];
    while (!d.empty() && d.front() == '.') d.remove_prefix(1);
    while (!d.empty() && d.back() == '.') d.remove_suffix(1);
    lower.clear();
    lower.reserve(d.size());
    for (char c : d) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // The scope check comes before the limit, so bad entries do not use up places in the list. The
    // position in the message counts from 1.
    if (Error err = checkSearchScope(lower)) {
      if (hardfail) {
        return errors::Unexpected(errors::WithMessage(
            err, fmt::format("failed to validate search domain #{}: {}", i + 1, err.Message())));
      }
      log::Warningf("resolver: skipping invalid search domain for resolver {}: {}",
                    warnFor.String(), foundation::utils::SafeFirst16Chars(domains[i]));
      continue;
    }
    if (list.size() == maxSearchDomains && !hardfail) {
      limited = true;
      continue;
    }
    list.push_back("." + lower + ".");
  }
  if (limited) {
    log::Warningf("resolver: limiting search domains for resolver {} to {} for security reasons",
                  warnFor.String(), maxSearchDomains);
  }
  // Only a hardfail list can be this long, because the loop stops adding at the limit otherwise.
  if (list.size() > maxSearchDomains) {
    return errors::Unexpected(errors::Errorf(
        "too many search domains, for security reasons only {} search domains are supported",
        maxSearchDomains));
  }
  return list;
}

}  // namespace

// On failure the resolver is left with an empty search list, not with its earlier one or a part of
// the new one. With hardfail off, bad entries cause only warnings and the call succeeds.
Error configureSearchDomains(Resolver& r, const std::vector<std::string>& domains, bool hardfail) {
  auto list = checkSearchDomains(domains, hardfail, r);
  if (!list) {
    r.Search = netenv::SearchList();
    return list.error();
  }
  r.Search = netenv::SearchList(std::move(*list));
  return {};
}

namespace {

// Checks host and parameters and sets address, port and domain.
Error checkAndSetResolverParamters(const ParsedURL& u, Resolver& r) {
  auto hostIP = netutils::IP::Parse(u.host);
  const std::string& type = r.Info->Type;
  bool secure = type == ServerTypeDoT || type == ServerTypeDoH;
  // Plain DNS and TCP need an IP address as host. Only DoT and DoH accept a host name, so past
  // this point a missing hostIP implies a secure type.
  if (!hostIP && !secure) return errors::Errorf("resolver IP {} is invalid", Quote(u.host));
  auto port = parsePortFromURL(u.scheme, u.hasPort ? std::string_view(u.port) : "");
  if (!port) return port.error();
  r.Info->Port = *port;
  if (hostIP) r.Info->IP = *hostIP;
  // Kept for the life of the process: reloads may run while it ends.
  static const auto* known = new std::set<std::string, std::less<>>{
      "ip", "name", "path", "search", "verify", "blockedif", "search-only"};
  for (const auto& [k, v] : u.params) {
    if (!known->contains(k)) return errors::Errorf("unknown parameter \"{}\"", Quote(k));
  }
  const std::string* verify = u.Param("verify");
  const std::string* ipParam = u.Param("ip");
  r.Info->Domain = verify != nullptr ? *verify : "";
  // A secure resolver needs an address to connect to and a domain to verify. An IP host takes its
  // domain from verify; a name host is the domain itself and may take its address from ip. Giving
  // either one twice is refused, as is an IP host without verify.
  if (secure) {
    bool hasVerify = verify != nullptr && !verify->empty();
    bool hasIP = ipParam != nullptr && !ipParam->empty();
    if (!hostIP && hasVerify) {
      return errors::New(
          "cannot set the domain name via both the hostname in the URL and the verify parameter");
    }
    if (hostIP && !hasVerify) return errors::New("verify parameter must be set when using ip as domain");
    if (hostIP && hasIP) {
      return errors::New(
          "cannot set the IP address via both the hostname in the URL and the ip parameter");
    }
    if (hostIP) {
      r.ServerAddress = joinHostPort(hostIP->String(), *port);
    } else if (hasIP) {
      if (auto ip = netutils::IP::Parse(*ipParam)) r.Info->IP = *ip;
      r.ServerAddress = joinHostPort(*ipParam, *port);
      r.Info->Domain = u.host;
    } else {
      r.Info->Domain = u.host;
      // With no IP known, the address keeps the host name, so it must be looked up before a
      // connection can be made. Info->IP stays empty, and createResolver keeps the global scope
      // for it.
      r.ServerAddress = joinHostPort(u.host, *port);
    }
    // Records the host name so that isResolverInitDomain can recognise queries for a resolver's
    // own name.
    if (!hostIP) addResolverInitDomain(u.host);
  } else {
    if (verify != nullptr && !verify->empty()) {
      return errors::New("domain verification is only supported by DoT and DoH servers");
    }
    r.ServerAddress = joinHostPort(hostIP->String(), *port);
  }
  return {};
}

}  // namespace

// Turns one URL into a ready resolver or an error. A third outcome is skip with a null resolver,
// so callers must test skip before they use the pointer.
Result<CreateResult> createResolver(std::string_view resolverURL, std::string_view source) {
  auto u = parseURL(resolverURL);
  if (!u) return errors::Unexpected(u.error());
  auto si = schemeInfo(u->scheme);
  if (!si) return errors::Unexpected(errors::Errorf("DNS resolver scheme {} invalid", Quote(u->scheme)));
  // From here on the scheme is the canonical type name. parsePortFromURL looks the default port up
  // under it, so each type name must itself be a scheme that schemeInfo accepts.
  u->scheme = std::string(si->type);

  auto r = std::make_shared<Resolver>();
  r->ConfigURL = std::string(resolverURL);
  r->Path = u->path;
  if (const std::string* name = u->Param("name")) r->Info->Name = *name;
  r->Info->Type = std::string(si->type);
  r->Info->Source = std::string(source);
  r->Info->IPScope = static_cast<int8_t>(netutils::IPScope::Global);

  if (Error err = checkAndSetResolverParamters(*u, *r)) return errors::Unexpected(err);

  const std::string* blockedIf = u->Param("blockedif");
  std::string mode = blockedIf != nullptr ? *blockedIf : "";
  // A missing and an empty blockedif both select the zero IP detection; any value outside the four
  // modes is an error.
  if (mode.empty()) mode = BlockDetectionZeroIP;
  if (mode != BlockDetectionZeroIP && mode != BlockDetectionEmptyAnswer &&
      mode != BlockDetectionRefused && mode != BlockDetectionDisabled) {
    return errors::Unexpected(errors::New("invalid value for upstream block detection (blockedif=)"));
  }
  r->UpstreamBlockDetection = mode;

  // Runs after the parameters are checked, since the IP may come from the host or from the ip
  // parameter. Without an IP the global scope set above remains, and the resolver does not count
  // as local.
  if (!r->Info->IP.Empty()) {
    auto scope = netutils::GetIPScope(r->Info->IP);
    r->Info->IPScope = static_cast<int8_t>(scope);
    if (scope == netutils::IPScope::HostLocal && source == ServerSourceOperatingSystem) {
      return CreateResult{nullptr, true};
    }
  }

  if (const std::string* search = u->Param("search"); search != nullptr && !search->empty()) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits at commas in the decoded value, so "%2C" separates entries too. Two commas in a row
    // give an empty entry, which checkSearchScope refuses, and with hardfail on that fails the
    // whole resolver.
    for (;;) {
      auto comma = search->find(',', start);
      parts.push_back(search->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (Error err = configureSearchDomains(*r, parts, true)) return errors::Unexpected(err);
  }

  // Must follow the search parameter, because it tests the list filled there. "search-only" and
  // "search-only=" are both accepted, but "search-only=true" is an error.
  if (const std::string* so = u->Param("search-only")) {
    r->SearchOnly = true;
    if (!so->empty()) {
      return errors::Unexpected(errors::Errorf("{} may only be used as an empty parameter", "search-only"));
    }
    if (r->Search.empty()) {
      return errors::Unexpected(errors::Errorf("cannot use {} without search scopes", "search-only"));
    }
  }

  // The transport is made last because the factory chooses it by Info->Type and is handed the
  // finished resolver. It gets a plain pointer, while the resolver owns the transport through
  // Conn.
  r->Conn = resolverConnFactory(r.get());
  return CreateResult{std::move(r), false};
}

std::shared_ptr<ResolverConn> resolverConnFactory(const Resolver* r) {
  // Only the plain transport is built here; the others come with their
  // own transports.
  if (r->Info->Type == ServerTypeDNS) return std::make_shared<PlainResolver>(r);
  if (r->Info->Type == ServerTypeDoH) return NewHTTPSResolver(r);
  if (r->Info->Type == ServerTypeTCP) return std::make_shared<TCPResolver>(r);
  if (r->Info->Type == ServerTypeDoT) {
    // DoT uses the same transport class as TCP. TLS is switched on before the object is handed
    // out, so no caller sees it without.
    auto t = std::make_shared<TCPResolver>(r);
    t->UseTLS();
    return t;
  }
  return nullptr;
}

// Failure tracking.

BasicResolverConn::BasicResolverConn(const Resolver* r)
    : resolver_(r), networkChangedFlag_(netenv::GetNetworkChangedFlag()) {}

bool BasicResolverConn::IsFailing() {
  // The common case of a working resolver is answered without the lock. The fields below are
  // guarded by failLock_.
  if (!failing_.load()) return false;
  std::lock_guard l(failLock_);
  // A changed network ends the failing state at once, without waiting for the retry time.
  // Refreshing the flag makes the next check look for changes after this one.
  if (networkChangedFlag_.IsSet()) {
    networkChangedFlag_.Refresh();
    fails_ = 0;
    failing_.store(false);
    return false;
  }
  // Once the time is over the resolver may be tried again, though failing_ stays set until
  // ResetFailure or a network change clears it.
  return Now() < failingUntil_;
}

void BasicResolverConn::ReportFailure() {
  // Failures while the device is offline say nothing about the resolver, so they are not counted.
  if (!netenv::Online()) return;
  {
    std::lock_guard l(failLock_);
    ++fails_;
    // The count has to exceed the threshold: a threshold of 5 would trip on the sixth failure. The
    // count then restarts, so after the retry time a full run of failures is needed to extend the
    // block. Refreshing the flag means only later network changes lift it early.
    if (fails_ > FailThreshold) {
      failing_.store(true);
      failingUntil_ = Now() + std::chrono::seconds(nameserverRetryRate());
      fails_ = 0;
      networkChangedFlag_.Refresh();
    }
  }
  // Each counted failure of a configured resolver clears this shared flag, even below the
  // threshold. Resolvers from other sources leave it alone.
  if (resolver_ != nullptr && resolver_->Info->Source == ServerSourceConfigured) {
    netenv::ConnectedToDNS().store(false);
  }
}

void BasicResolverConn::ResetFailure() {
  bool expected = true;
  // Only the call that changes failing_ from true to false clears the count, and when the resolver
  // was not failing the lock is not taken.
  if (failing_.compare_exchange_strong(expected, false)) {
    std::lock_guard l(failLock_);
    fails_ = 0;
  }
  if (resolver_ != nullptr && resolver_->Info->Source == ServerSourceConfigured) {
    netenv::ConnectedToDNS().store(true);
  }
}

int BasicResolverConn::failsForTesting() {
  std::lock_guard l(failLock_);
  return fails_;
}

// The built-in resolvers and the loaded lists.

namespace {

// What one load makes; replaced as a whole.
struct Loaded {
  std::vector<ResolverPtr> globalResolvers;
  std::vector<ResolverPtr> localResolvers;
  std::vector<ResolverPtr> systemResolvers;
  std::vector<Scope> localScopes;
  std::map<std::string, ResolverPtr, std::less<>> activeResolvers;
};

struct Lists {
  std::shared_mutex lock;  // resolversLock
  std::vector<std::string> currentResolverConfig;  // written under loadMu and lock
  Loaded loaded;

  // One load at a time, so that loads land in the order they read; taken
  // before lock.
  std::mutex loadMu;
  std::atomic<uint64_t> loads{0};
  // Both counters include requests that were merged into a reload already running, so they can be
  // higher than loads.
  std::atomic<uint64_t> reloadRequests{0};
  std::atomic<uint64_t> recheckRequests{0};
  std::mutex pauseMu;
  std::function<void()> pause;  // guarded by pauseMu

  // The reloads of the event hooks.
  std::mutex reloadMu;
  bool reloading = false;      // guarded by reloadMu
  bool reloadPending = false;  // guarded by reloadMu
  // A change of the setting came while a load ran: once it is done, the
  // setting is compared with what the last load read.
  bool recheckPending = false;  // guarded by reloadMu
};

Lists& L() {
  static auto* l = new Lists();
  return *l;
}

}  // namespace

std::vector<ResolverPtr> getConfiguredResolvers(const std::vector<std::string>& list) {
  std::vector<ResolverPtr> out;
  for (const auto& url : list) {
    auto r = createResolver(url, ServerSourceConfigured);
    if (!r) {
      // One unusable URL is logged and left out, and the rest of the list still loads. An empty
      // result is left for loadLocked to handle.
      log::Errorf("cannot use resolver {}: {}", url, r.error().Message());
      continue;
    }
    if (r->skip) continue;
    out.push_back(std::move(r->resolver));
  }
  return out;
}

std::vector<ResolverPtr> getSystemResolvers() {
  std::vector<ResolverPtr> out;
  auto nameservers = netenv::Nameservers();
  out.reserve(nameservers.size());
  // The nameservers of one source share its search list: it is checked
  // once, for the first of them (whose name the warnings carry), and the
  // others share the result.
  std::unordered_map<const std::vector<std::string>*, netenv::SearchList> checked;
  for (const auto& ns : nameservers) {
    std::string url = "dns://" + formatIPAndPort(ns.IP, 53);
    auto r = createResolver(url, ServerSourceOperatingSystem);
    if (!r) {
      log::Errorf("cannot use system resolver {}: {}", url, r.error().Message());
      continue;
    }
    if (r->skip) continue;
    auto& res = r->resolver;
    // Only resolvers on a LAN address receive the search domains of the system. Others are still
    // added, but claim no scope.
    if (netutils::IsLAN(static_cast<netutils::IPScope>(res->Info->IPScope))) {
      const std::vector<std::string>* source = &ns.Search.get();
      if (auto it = checked.find(source); it != checked.end()) {
        res->Search = it->second;
      } else {
        (void)configureSearchDomains(*res, ns.Search, false);
        checked.emplace(source, res->Search);
      }
    }
    out.push_back(std::move(res));
  }
  return out;
}

namespace {

void setScopedResolvers(Loaded& l, const std::vector<ResolverPtr>& all) {
  l.localResolvers.clear();
  l.systemResolvers.clear();
  l.localScopes.clear();
  // Scopes by domain, so that finding one costs the same however many
  // there are.
  std::unordered_map<std::string_view, size_t> scopeIndex;
  // The index keys are views into the Search lists of the resolvers, which stay alive through this
  // call. They must not refer to the strings in localScopes, because those move when the vector
  // grows.
  for (const auto& r : all) {
    if (netutils::IsLAN(static_cast<netutils::IPScope>(r->Info->IPScope))) {
      l.localResolvers.push_back(r);
    }
    if (r->Info->Source == ServerSourceOperatingSystem) l.systemResolvers.push_back(r);
    for (const auto& d : r->Search) {
      if (d == ".") continue;
      // try_emplace either finds the existing scope or reserves the next position, and a new scope
      // is then appended at exactly that index. The indexes are valid only until the sort below.
      auto [it, added] = scopeIndex.try_emplace(d, l.localScopes.size());
      if (added) l.localScopes.push_back(Scope{d, {}});
      l.localScopes[it->second].Resolvers.push_back(r);
    }
  }
  // Longer domains come first, so a search from the front meets ".corp.example.com." before
  // ".example.com.". The sort is stable, so scopes of equal length keep the order in which they
  // were loaded.
  std::stable_sort(l.localScopes.begin(), l.localScopes.end(),
                   [](const Scope& a, const Scope& b) { return a.Domain.size() > b.Domain.size(); });
}

// With a module the clearing runs as a worker and the load does not wait for it; without one it
// runs here before the call returns. The function captures nothing, so it can outlive this call.
void clearCacheForNewConfig() {
  auto run = [](const Context& ctx) -> Error {
    log::Info("resolver: clearing dns cache due to changed resolver config");
    auto r = clearNameCache(ctx);
    return r ? Error{} : r.error();
  };
  if (auto* m = module()) {
    m->StartWorker("clear dns cache", run);
  } else {
    (void)run(Context::Background());
  }
}

void logLoaded(const Loaded& l) {
  // The lists are long where the system's are: nothing is formatted for
  // lines that are not written.
  const bool trace = log::detail::enabled(log::TraceLevel, __FILE__);
  auto logList = [trace](std::string_view title, const std::vector<ResolverPtr>& list) {
    if (!trace) return;
    log::Tracef("resolver: loaded {}:", title);
    for (const auto& r : list) log::Tracef("resolver: {}", r->String());
  };
  if (l.globalResolvers.empty()) {
    log::Warning("resolver: no global resolvers loaded");
  } else {
    logList("global resolvers", l.globalResolvers);
  }
  if (l.localResolvers.empty()) {
    log::Info("resolver: no local resolvers loaded");
  } else {
    logList("local resolvers", l.localResolvers);
  }
  if (l.systemResolvers.empty()) {
    log::Info("resolver: no system/network-assigned resolvers loaded");
  } else {
    logList("system/network-assigned resolvers", l.systemResolvers);
  }
  if (l.localScopes.empty()) {
    log::Info("resolver: no scopes loaded");
  } else if (trace) {
    log::Trace("resolver: loaded scopes:");
    for (const auto& s : l.localScopes) {
      std::string urls;
      for (const auto& r : s.Resolvers) {
        if (!urls.empty()) urls += ", ";
        urls += r->ConfigURL;
      }
      log::Tracef("resolver: {}: {}", s.Domain, urls);
    }
  }
  if (l.globalResolvers.empty() && l.localResolvers.empty()) {
    log::Critical("resolver: no resolvers loaded!");
  }
}

}  // namespace

namespace {

// One load of the setting's value `configured`. REQUIRES: loadMu held.
void loadLocked(Lists& l, std::vector<std::string> configured) {
  l.loads.fetch_add(1);
  auto* m = module();

  // The new lists are made aside and replace the old ones at once under
  // the write lock: queries go on with the old ones meanwhile, and see
  // either, never a mix. Only loads write the configuration seen last.
  const bool configChanged =
      !l.currentResolverConfig.empty() && l.currentResolverConfig != configured;
  if (configChanged) clearCacheForNewConfig();

  auto all = getConfiguredResolvers(configured);
  auto system = getSystemResolvers();
  // Configured resolvers come first and keep that place in the global list and within each scope.
  // The factory defaults are used only when both sources together yield nothing.
  all.insert(all.end(), std::make_move_iterator(system.begin()), std::make_move_iterator(system.end()));

  bool fallback = false, noneAtAll = false;
  if (all.empty()) {
    log::Warning("resolver: no (valid) dns server found in config or system, falling back to global defaults");
    fallback = true;
    all = getConfiguredResolvers(defaultNameServers());
    if (all.empty()) {
      log::Critical("resolver: no (valid) dns server found in config, system or global defaults");
      noneAtAll = true;
    }
  }

  Loaded next;
  setScopedResolvers(next, all);
  // When two resolvers have the same ID, the later one takes the map entry while both stay in the
  // lists. The two built-in resolvers are set afterwards under fixed keys and appear in the map
  // only.
  for (const auto& r : all) next.activeResolvers[r->Info->ID()] = r;
  next.activeResolvers["mdns"] = mDNSResolver();
  next.activeResolvers["env"] = envResolver();
  // The global list takes every resolver, local and system ones included. all is moved from here
  // and must not be used below.
  next.globalResolvers = std::move(all);

  std::function<void()> pause;
  {
    std::lock_guard p(l.pauseMu);
    // The hook is copied out so that it runs without pauseMu, and a test can replace it while a
    // load is paused in it.
    pause = l.pause;
  }
  if (pause) pause();

  {
    std::unique_lock lock(l.lock);
    l.currentResolverConfig = std::move(configured);
    // Swapping leaves the old lists in next, so the write lock is held only for the exchange and
    // not while the old resolvers are destroyed.
    std::swap(l.loaded, next);
  }
  // The module's failure tells of the lists in place.
  if (m != nullptr) {
    // The earlier failure is cleared first and raised again only if this load also fell back. If
    // the defaults fail too, the error is raised after the warning under the same ID.
    m->Resolve("missing-resolvers");
    if (fallback) {
      m->Warning("missing-resolvers", "Using Factory Default DNS Servers",
                 "The Gatewright could not find any (valid) DNS servers in the settings or system. "
                 "In order to prevent being disconnected, the factory defaults are being used "
                 "instead.");
    }
    if (noneAtAll) {
      m->Error("missing-resolvers", "No DNS Server Configured",
               "The Gatewright could not find any (valid) DNS servers in the settings or system. "
               "You will experience severe connectivity problems until resolved.");
    }
  }
  // The old lists go outside the lock. Only loads change the lists, and
  // this one still holds loadMu.
  next = Loaded();
  logLoaded(l.loaded);
}

// Loads only when the setting differs from what the last load read. Under
// loadMu no load runs, so that is what the lists hold, and a load after
// this reads the setting later.
bool loadIfConfigChanged(Lists& l) {
  std::lock_guard loading(l.loadMu);
  auto configured = configuredNameServers();
  // The count tells a first load from a repeated one: before any load the stored configuration is
  // empty and would equal an empty setting, so nothing would ever be loaded.
  if (l.loads.load() > 0 && configured == l.currentResolverConfig) return false;
  loadLocked(l, std::move(configured));
  return true;
}

enum class Reload { kAlways, kIfConfigChanged };

// Merges reload requests so that one thread does the work. If a reload is running, the request
// only sets a pending flag and returns false, and the running thread goes round again. So false
// can mean that the load is done by another thread, not that none follows.
bool reload(Reload want) {
  auto& l = L();
  {
    (want == Reload::kAlways ? l.reloadRequests : l.recheckRequests).fetch_add(1);
    std::lock_guard g(l.reloadMu);
    if (l.reloading) {
      (want == Reload::kAlways ? l.reloadPending : l.recheckPending) = true;
      return false;
    }
    l.reloading = true;
  }
  // A load that throws leaves none running, so the next reload runs.
  bool finished = false;
  struct Done {
    Lists& l;
    const bool& finished;
    // Clears reloading only when an exception leaves the loop. On the normal path it was already
    // cleared under reloadMu, and by now another thread may have set it again for its own reload.
    ~Done() {
      if (finished) return;
      std::lock_guard g(l.reloadMu);
      l.reloading = false;
    }
  } done{l, finished};
  bool loaded = false;
  for (;;) {
    if (want == Reload::kAlways) {
      loadResolvers();
      loaded = true;
    } else if (loadIfConfigChanged(l)) {
      loaded = true;
    }
    std::lock_guard g(l.reloadMu);
    // A pending full reload comes before a recheck, because it reads the setting anyway. That is
    // why both flags can be cleared for the one pass that follows.
    if (l.reloadPending) {
      want = Reload::kAlways;
    } else if (l.recheckPending) {
      want = Reload::kIfConfigChanged;
    } else {
      // Decided under the same lock that a request takes, so none is lost.
      l.reloading = false;
      finished = true;
      return loaded;
    }
    l.reloadPending = false;
    l.recheckPending = false;
  }
}

}  // namespace

// Always loads, and waits for a running load instead of merging with it, so the lists are in place
// on return. It must not be called with loadMu held.
void loadResolvers() {
  auto& l = L();
  std::lock_guard loading(l.loadMu);
  loadLocked(l, configuredNameServers());
}

bool reloadResolvers() { return reload(Reload::kAlways); }

bool reloadResolversIfConfigChanged() { return reload(Reload::kIfConfigChanged); }

namespace detail {
uint64_t resolverLoadsForTesting() { return L().loads.load(); }
uint64_t resolverReloadRequestsForTesting() { return L().reloadRequests.load(); }
uint64_t resolverRecheckRequestsForTesting() { return L().recheckRequests.load(); }
void setLoadPauseForTesting(std::function<void()> fn) {
  std::lock_guard p(L().pauseMu);
  L().pause = std::move(fn);
}
}  // namespace detail

// Takes the text made by ResolverInfo::ID(), or "mdns" or "env" for the built-in ones, and gives
// null for an unknown ID. The returned pointer shares ownership, so the resolver stays usable
// after a reload has replaced the lists.
ResolverPtr getActiveResolverByIDWithLocking(std::string_view id) {
  auto& l = L();
  std::shared_lock lock(l.lock);
  auto it = l.loaded.activeResolvers.find(id);
  return it == l.loaded.activeResolvers.end() ? nullptr : it->second;
}

ResolverLists resolverListsForTesting() {
  auto& l = L();
  std::shared_lock lock(l.lock);
  const Loaded& d = l.loaded;
  // Copies everything under one shared lock, so the parts belong to the same load. The last number
  // includes the "mdns" and "env" entries.
  return ResolverLists{d.globalResolvers, d.localResolvers, d.systemResolvers,
                       d.localScopes,     l.currentResolverConfig, d.activeResolvers.size()};
}

// Runs fn while the list lock is held, so the list cannot be replaced under it. fn must not load
// resolvers or look one up by ID, because the lock is not recursive and the thread would wait for
// itself. The reference is valid only during the call; copy the pointers to keep them.
void withGlobalResolvers(bool exclusive,
                         const std::function<void(const std::vector<ResolverPtr>&)>& fn) {
  auto& l = L();
  if (exclusive) {
    std::unique_lock lock(l.lock);
    fn(l.loaded.globalResolvers);
  } else {
    std::shared_lock lock(l.lock);
    fn(l.loaded.globalResolvers);
  }
}

}  // namespace firewall::resolver
