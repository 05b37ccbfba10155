// Error values, domain lists, the "dns/" options and the failing-resolvers
// notification.
#include <fmt/format.h>

#include <mutex>

#include "firewall/netenv/online.hpp"
#include "firewall/resolver/resolver.hpp"
#include "firewall/status/status.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/notifications/notifications.hpp"

namespace firewall::resolver {

namespace errors = foundation::errors;
namespace config = foundation::config;
namespace structs = foundation::structs;
namespace notifications = foundation::notifications;

// Holds the resolver's fixed error values and domain lists, registers the DNS options, gives
// callers typed access to their current values, and raises or withdraws one notification about
// failing resolvers. prepConfig builds and registers the options one after another and, after each
// success, stores a getter in a struct guarded by a mutex. The reader functions further down copy
// a getter under that mutex, release it and then call the copy. Until prepConfig has stored a
// getter, its reader answers with a built-in fallback. The notification has its own lock and
// state, apart from the options.
#define GW_SENTINEL_(Name, Text)                    \
  const Error& Name() {                             \
    static const Error* e = new Error(errors::Sentinel(Text)); \
    return *e;                                      \
  }
// The error is built on the first call and never deleted, so the returned reference stays valid
// for code that still runs while the process exits. The same holds for the wrapped errors further
// down, which take their text from their cause: ErrInvalid reads "record could not be found:
// invalid request".
GW_SENTINEL_(ErrNotFound, "record could not be found")
GW_SENTINEL_(ErrBlocked, "query was blocked")
GW_SENTINEL_(ErrLocalhost, "query for localhost")
GW_SENTINEL_(ErrTimeout, "query timed out")
GW_SENTINEL_(ErrOffline, "device is offine")
GW_SENTINEL_(ErrFailure, "query failed")
GW_SENTINEL_(ErrContinue, "resolver has no answer")
GW_SENTINEL_(ErrShuttingDown, "resolver is shutting down")
GW_SENTINEL_(errInsecureProtocol, "insecure protocols disabled")
GW_SENTINEL_(errAssignedServer, "assigned (dhcp) nameservers disabled")
GW_SENTINEL_(errMulticastDNS, "multicast DNS disabled")
GW_SENTINEL_(errOutOfScope, "query out of scope for resolver")
#undef GW_SENTINEL_

// "%w: <suffix>" of a sentinel, itself a sentinel.
#define GW_WRAPPED_(Name, Cause, Suffix)                                            \
  const Error& Name() {                                                             \
    static const Error* w =                                                         \
        new Error(errors::WithMessage(Cause(), Cause().Message() + ": " + Suffix)); \
    return *w;                                                                      \
  }
GW_WRAPPED_(ErrSpecialDomainsDisabled, ErrBlocked, "special domains disabled")
GW_WRAPPED_(ErrInvalid, ErrNotFound, "invalid request")
GW_WRAPPED_(ErrNoCompliance, ErrBlocked, "no compliant resolvers for this query")
#undef GW_WRAPPED_

std::string BlockedUpstreamError::Message() const {
  // The text is put together on each call. A resolver named Quad9 gives "query was blocked by
  // upstream DNS resolver Quad9".
  return fmt::format("{} by upstream DNS resolver {}", ErrBlocked().Message(), ResolverName);
}

Error NewBlockedUpstreamError(std::string resolverName) {
  return Error(std::make_shared<BlockedUpstreamError>(std::move(resolverName)));
}

// Domain lists.

const std::vector<std::string>& internalSpecialUseDomains() {
  static const auto* v = new std::vector<std::string>{std::string(InternalSpecialUseDomain)};
  return *v;
}

const std::vector<std::string>& multicastDomains() {
  static const auto* v = new std::vector<std::string>{
      ".local.", ".254.169.in-addr.arpa.", ".8.e.f.ip6.arpa.",
      ".9.e.f.ip6.arpa.", ".a.e.f.ip6.arpa.", ".b.e.f.ip6.arpa.",
  };
  return *v;
}

const std::vector<std::string>& specialUseDomains() {
  static const auto* v = [] {
    auto* l = new std::vector<std::string>{".home.arpa.", ".intranet.", ".internal.", ".private.",
                                           ".corp.",      ".home.",     ".lan.",      ".10.in-addr.arpa."};
    for (int i = 16; i <= 31; ++i) l->push_back(fmt::format(".{}.172.in-addr.arpa.", i));
    for (const char* d : {".168.192.in-addr.arpa.", ".d.f.ip6.arpa.", ".c.f.ip6.arpa.", ".example.",
                          ".example.com.", ".example.net.", ".example.org.", ".test."}) {
      l->push_back(d);
    }
    return l;
  }();
  return *v;
}

// prepConfig uses this list twice: as an annotation and, through formatScopeList, in the
// description of the "Block Unofficial TLDs" option. A new entry therefore also changes the text
// of that option, at the place it has in this list.
const std::vector<std::string>& specialServiceDomains() {
  static const auto* v = new std::vector<std::string>{
      ".onion.", ".i2p.",   ".loki.",  ".bit.",   ".eth.",    ".888.",    ".bitcoin.", ".coin.",
      ".crypto.", ".dao.",  ".nft.",   ".wallet.", ".x.",     ".zil.",    ".bazar.",   ".coin.",
      ".emc.",   ".lib.",   ".bbs.",   ".chan.",  ".dyn.",    ".free.",   ".fur.",     ".geek.",
      ".glue.",  ".gopher.", ".indy.", ".libre.", ".neo.",    ".null.",   ".o.",       ".oss.",
      ".oz.",    ".parody.", ".pirate.", ".ku.",  ".te.",     ".ti.",     ".uu.",
  };
  return *v;
}

// Joins the entries with a comma and a space and cuts one trailing dot from each, so {".onion.",
// ".i2p."} becomes ".onion, .i2p". Leading dots stay, and an empty list gives an empty string.
std::string formatScopeList(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& e : list) {
    if (!out.empty()) out += ", ";
    // The test for an empty entry has to come first, since back() on an empty string is undefined.
    out += std::string_view(e).substr(0, e.empty() || e.back() != '.' ? e.size() : e.size() - 1);
  }
  return out;
}

// Options.

const std::vector<std::string>& defaultNameServers() {
  // The list serves as the default value of the option, as the fallback handed to its getter, and
  // as the answer of configuredNameServers while no getter is stored. Keeping it in one place
  // keeps the three the same.
  static const auto* v = new std::vector<std::string>{
      "dot://1.1.1.2:853?verify=security.cloudflare-dns.com&name=Cloudflare&blockedif=zeroip",
      "dot://1.0.0.2:853?verify=security.cloudflare-dns.com&name=Cloudflare&blockedif=zeroip",
  };
  return *v;
}

namespace {

// One line of the settings list in the help text. depth is the number of leading tabs; a keyword
// is put in quotes behind a dash. With an empty keyword the text has to bring its own dash.
struct HelpLine {
  int depth;
  std::string keyword;
  std::string text;
};

}  // namespace

std::string nameserversHelp() {
  std::string help =
      "DNS Servers are used in the order as entered. The first one will be used as the primary "
      "DNS Server. Only if it fails, will the other servers be used as a fallback - in their "
      "respective order. If all fail, or if no DNS Server is configured here, the Gatewright "
      "will use the one configured in your system or network.\n\n"
      "Additionally, if it is more likely that the DNS Server of your system or network has a "
      "(better) answer to a request, they will be asked first. This will be the case for special "
      "local domains and domain spaces announced on the current network.\n\n"
      "DNS Servers are configured in a URL format. This allows you to specify special settings "
      "for a resolver. If you just want to use a resolver at IP 10.2.3.4, please enter: "
      "\"dns://10.2.3.4\"  \n"
      "The format is: \"protocol://ip:port?parameter=value&parameter=value\"  \n\n";
  const HelpLine lines[] = {
      {0, "", "- Protocol"},
      {1, "dot", ": DNS-over-TLS (recommended)  "},
      {1, "dns", ": plain old DNS  "},
      {1, "tcp", ": plain old DNS over TCP"},
      {0, "", "- IP: always use the IP address and _not_ the domain name!"},
      {0, "", "- Port: optionally define a custom port"},
      {0, "", "- Parameters:"},
      {1, "name", ": give your DNS Server a name that is used for messages and logs"},
      {1, "verify",
       ": domain name to verify for \"dot\", required and only valid for protocol \"dot\""},
      {1, "blockedif", ": detect if the name server blocks a query, options:"},
      {2, "empty", ": server replies with NXDomain status, but without any other record in any section"},
      {2, "refused", ": server replies with Refused status"},
      {2, "zeroip", ": server replies with an IP address, but it is zero"},
      {1, "search", ": specify prioritized domains/TLDs for this resolver (delimited by \",\")"},
      {1, "search-only", ": use this resolver for domains in the \"search\" parameter only (no value)"},
  };
  for (const auto& l : lines) {
    // A line of depth 1 with the keyword "tcp" and the text ": plain old DNS over TCP" comes out
    // as a tab, a dash, a space, "tcp" in quotes, and then the text. Depth 0 adds no tab.
    help.append(static_cast<size_t>(l.depth), '\t');
    if (!l.keyword.empty()) help += "- \"" + l.keyword + "\"";
    help += l.text;
    help += "\n";
  }
  return help;
}

// Checks the whole list by trying to create a resolver from each entry, so a setting is accepted
// by the same parser that reads it elsewhere. It stops at the first entry that fails. A string
// list without entries passes, as there is nothing to parse.
Error validateNameservers(const structs::Value& v) {
  // The kind has to be settled before AsStrings reads the value as a list of strings.
  if (v.kind() != structs::Kind::kSlice || v.elem_kind() != structs::Kind::kString) {
    return errors::New("invalid type");
  }
  const auto& list = v.AsStrings();
  for (size_t i = 0; i < list.size(); ++i) {
    // Just the success or failure matters here; the resolver itself is dropped at the end of the
    // iteration.
    auto r = createResolver(list[i], ServerSourceConfigured);
    if (!r) {
      // The position counts from 1 for the reader, so a bad entry at index 0 is reported as #1.
      // WithMessage is given the parser's error together with the new text, which repeats the
      // parser's message at its end.
      return errors::WithMessage(r.error(), fmt::format("failed to parse DNS server \"{}\" (#{}): {}",
                                                        list[i], i + 1, r.error().Message()));
    }
  }
  return {};
}

namespace {

// The getters of the registered options. mu guards the members themselves, not the calls made
// through them. A member stays empty until prepConfig has registered its option, and readers have
// to test for that.
struct Getters {
  std::mutex mu;
  config::StringArrayOption nameservers;
  config::IntOption retryRate;
  firewall::status::SecurityLevelOptionFunc noAssigned, noMulticast, noInsecure, dontSpecial;
  config::StringOption trustedCAFile;
};

// The struct is created on first use and never deleted, so threads that still ask for an option
// during process exit find a live mutex.
Getters& G() {
  static auto* g = new Getters();
  return *g;
}

structs::Value quickSetting(std::string name, std::vector<std::string> urls) {
  return config::QuickSetting{std::move(name), structs::Value(std::move(urls)),
                              std::string(config::QuickReplace)}
      .ToValue();
}

structs::Value listValue(const std::vector<std::string>& l) { return structs::Value(l); }

// Builds an option whose value is a security level, but does not register it. That leaves the
// caller room to add annotations first. withOff chooses between the two sets of selectable values;
// "Block Unofficial TLDs" is the one option here that passes true.
std::shared_ptr<config::Option> securityOption(std::string name, std::string_view key,
                                               std::string desc, int64_t def, int order,
                                               std::string category, bool withOff) {
  auto opt = std::make_shared<config::Option>(config::Option{
      .Name = std::move(name),
      .Key = std::string(key),
      .Description = std::move(desc),
      .OptType = config::OptTypeInt,
      .ExpertiseLevel = config::ExpertiseLevelExpert,
      .ReleaseLevel = config::ReleaseLevelStable,
      .DefaultValue = structs::Value::Int(def),
      .PossibleValues = withOff ? firewall::status::AllSecurityLevelValues()
                                : firewall::status::SecurityLevelValues(),
      .Annotations =
          config::Annotations{
              {std::string(config::DisplayOrderAnnotation), structs::Value::Int(order)},
              {std::string(config::DisplayHintAnnotation),
               structs::Value(firewall::status::DisplayHintSecurityLevel)},
              {std::string(config::CategoryAnnotation), structs::Value(std::move(category))},
          },
  });
  return opt;
}

}  // namespace

// Registers the options in a fixed sequence and returns the first error. Options that were
// registered before the failure stay registered with their getters stored, while the getters of
// the failed and the following ones stay empty, so their readers keep using the fallbacks.
Error prepConfig() {
  std::string help = nameserversHelp();
  // The help text is written with plain double quotes to keep the literals readable, and they are
  // all turned into backticks here. A double quote meant to be shown as such would be changed too.
  for (char& c : help) {
    if (c == '"') c = '`';
  }
  // These entries name the server by its host name and give the address in the ip parameter,
  // whereas the default list has the address as host and the name in verify. Both forms go through
  // createResolver when they are validated.
  structs::ValueList quick{
      quickSetting("Cloudflare (with Malware Filter)",
                   {"dot://security.cloudflare-dns.com?ip=1.1.1.2&name=Cloudflare&blockedif=zeroip",
                    "dot://security.cloudflare-dns.com?ip=1.0.0.2&name=Cloudflare&blockedif=zeroip"}),
      quickSetting("Quad9", {"dot://dns.quad9.net?ip=9.9.9.9&name=Quad9&blockedif=empty",
                             "dot://dns.quad9.net?ip=149.112.112.112&name=Quad9&blockedif=empty"}),
      quickSetting("AdGuard",
                   {"dot://dns.adguard-dns.com?ip=94.140.14.14&name=AdGuard&blockedif=zeroip",
                    "dot://dns.adguard-dns.com?ip=94.140.15.15&name=AdGuard&blockedif=zeroip"}),
      quickSetting("Foundation for Applied Privacy",
                   {"dot://dot1.applied-privacy.net?ip=146.255.56.98&name=AppliedPrivacy"}),
  };
  auto ns = std::make_shared<config::Option>(config::Option{
      .Name = "DNS Servers",
      .Key = std::string(CfgOptionNameServersKey),
      .Description = "DNS Servers to use for resolving DNS requests.",
      .Help = help,
      .Sensitive = true,
      .OptType = config::OptTypeStringArray,
      .ExpertiseLevel = config::ExpertiseLevelUser,
      .ReleaseLevel = config::ReleaseLevelStable,
      .DefaultValue = structs::Value(defaultNameServers()),
      .ValidationRegex = fmt::format("^({}|{}|{}|{}|{}|{})://.*", "dot", "doh", "dns", "tcp",
                                     "https", "tls"),
      .ValidationFunc = validateNameservers,
      .Annotations =
          config::Annotations{
              {std::string(config::DisplayOrderAnnotation), structs::Value::Int(0)},
              {std::string(config::DisplayHintAnnotation),
               structs::Value(config::DisplayHintOrdered)},
              {std::string(config::CategoryAnnotation), structs::Value("Servers")},
              {std::string(config::QuickSettingsAnnotation), structs::Value(std::move(quick))},
              {"self:detail:internalSpecialUseDomains", listValue(internalSpecialUseDomains())},
              {"self:detail:connectivityDomains", listValue(netenv::ConnectivityDomains())},
          },
  });
  if (Error err = config::Register(ns)) return err;
  {
    // Readers may copy the getter from other threads at the same time, so the assignment needs the
    // lock. The block ends right after it, which keeps the lock from being held while the next
    // option is built and registered.
    std::lock_guard l(G().mu);
    G().nameservers = config::Concurrent.GetAsStringArray(CfgOptionNameServersKey, defaultNameServers());
  }

  // The expression wants a first digit from 1 to 9 and one to five more, so it accepts 10 to
  // 999999 seconds and refuses 5, 0 and 030. The default of 300 is five minutes.
  auto retry = std::make_shared<config::Option>(config::Option{
      .Name = "Retry Timeout",
      .Key = std::string(CfgOptionNameserverRetryRateKey),
      .Description = "Timeout between retries when a DNS server fails.",
      .OptType = config::OptTypeInt,
      .ExpertiseLevel = config::ExpertiseLevelExpert,
      .ReleaseLevel = config::ReleaseLevelStable,
      .DefaultValue = structs::Value::Int(300),
      .ValidationRegex = "^[1-9][0-9]{1,5}$",
      .Annotations =
          config::Annotations{
              {std::string(config::DisplayOrderAnnotation), structs::Value::Int(32)},
              {std::string(config::UnitAnnotation), structs::Value("seconds")},
              {std::string(config::CategoryAnnotation), structs::Value("Servers")},
          },
  });
  if (Error err = config::Register(retry)) return err;
  {
    std::lock_guard l(G().mu);
    // The 300 here, the default value above and the fallback in nameserverRetryRate are separate
    // literals and have to be changed together.
    G().retryRate = config::Concurrent.GetAsInt(CfgOptionNameserverRetryRateKey, 300);
  }

  auto noAssigned = securityOption(
      "Ignore System/Network Servers", CfgOptionNoAssignedNameserversKey,
      "Ignore DNS servers configured in your system or network. This may break domains from your "
      "local network.",
      firewall::status::SecurityLevelsHighAndExtreme, 1, "Servers", false);
  // The annotation is added before the option is handed to Register, so the registered option
  // carries the domain list from the start.
  noAssigned->AddAnnotation("self:detail:specialUseDomains", listValue(specialUseDomains()));
  if (Error err = config::Register(noAssigned)) return err;
  {
    std::lock_guard l(G().mu);
    G().noAssigned = firewall::status::SecurityLevelOption(CfgOptionNoAssignedNameserversKey);
  }

  auto noMDNS = securityOption(
      "Ignore Multicast DNS", CfgOptionNoMulticastDNSKey,
      "Do not resolve using Multicast DNS. This may break certain Plug and Play devices and "
      "services.",
      firewall::status::SecurityLevelsHighAndExtreme, 2, "Resolving", false);
  noMDNS->AddAnnotation("self:detail:multicastDomains", listValue(multicastDomains()));
  if (Error err = config::Register(noMDNS)) return err;
  {
    std::lock_guard l(G().mu);
    G().noMulticast = firewall::status::SecurityLevelOption(CfgOptionNoMulticastDNSKey);
  }

  auto noInsecure = securityOption(
      "Use Secure Protocols Only", CfgOptionNoInsecureProtocolsKey,
      "Never resolve using insecure protocols, ie. plain DNS. This may break certain local DNS "
      "services, which always use plain DNS.",
      firewall::status::SecurityLevelsHighAndExtreme, 3, "Resolving", false);
  if (Error err = config::Register(noInsecure)) return err;
  {
    std::lock_guard l(G().mu);
    G().noInsecure = firewall::status::SecurityLevelOption(CfgOptionNoInsecureProtocolsKey);
  }

  // Unlike the three security options before it, this one defaults to SecurityLevelsAll and also
  // offers the values of AllSecurityLevelValues. Its description is put together once, when
  // prepConfig runs, from the list of special service domains.
  auto dontSpecial = securityOption(
      "Block Unofficial TLDs", CfgOptionDontResolveSpecialDomainsKey,
      fmt::format("Block {}. Unofficial domains may pose a security risk. This setting does not "
                  "affect .onion domains in the Tor Browser.",
                  formatScopeList(specialServiceDomains())),
      firewall::status::SecurityLevelsAll, 16, "Resolving", true);
  dontSpecial->AddAnnotation("self:detail:specialServiceDomains",
                             listValue(specialServiceDomains()));
  if (Error err = config::Register(dontSpecial)) return err;
  {
    std::lock_guard l(G().mu);
    G().dontSpecial = firewall::status::SecurityLevelOption(CfgOptionDontResolveSpecialDomainsKey);
  }

  // Whom the TLS and HTTPS transports trust; empty means the system's store.
  auto caFile = std::make_shared<config::Option>(config::Option{
      .Name = "Trusted Certificate Authorities",
      .Key = std::string(CfgOptionTrustedCAFileKey),
      .Description = "PEM file with the certificate authorities that DNS-over-TLS and "
                     "DNS-over-HTTPS servers are verified against. Empty: the system's.",
      .OptType = config::OptTypeString,
      .ExpertiseLevel = config::ExpertiseLevelDeveloper,
      .ReleaseLevel = config::ReleaseLevelStable,
      .DefaultValue = structs::Value(std::string()),
      .Annotations =
          config::Annotations{
              {std::string(config::DisplayOrderAnnotation), structs::Value::Int(33)},
              {std::string(config::CategoryAnnotation), structs::Value("Servers")},
          },
  });
  if (Error err = config::Register(caFile)) return err;
  {
    std::lock_guard l(G().mu);
    // The empty fallback equals the option's default value, so an unset option and an empty one
    // read the same.
    G().trustedCAFile = config::Concurrent.GetAsString(CfgOptionTrustedCAFileKey, "");
  }
  return {};
}

// Returns a copy that the caller may keep or change. With no getter stored it is the default list.
// A getter that yields no list gives an empty result, not the defaults, and a list without entries
// is passed on as it is.
std::vector<std::string> configuredNameServers() {
  config::StringArrayOption get;
  {
    // The lock covers copying the getter and not calling it, so a call that takes long or comes
    // back to these functions cannot block on mu. The other readers work the same way.
    std::lock_guard l(G().mu);
    get = G().nameservers;
  }
  if (!get) return defaultNameServers();
  auto v = get();
  return v ? *v : std::vector<std::string>{};
}

// Gives the retry rate in seconds, or 300 while the option is not registered yet.
int64_t nameserverRetryRate() {
  config::IntOption get;
  {
    std::lock_guard l(G().mu);
    get = G().retryRate;
  }
  return get ? get() : 300;
}

std::string trustedCAFile() {
  config::StringOption get;
  {
    std::lock_guard l(G().mu);
    get = G().trustedCAFile;
  }
  return get ? get() : std::string();
}

namespace {
// Shared body of the four security checks below; which is a pointer to the member of Getters to
// read. While that member is empty the answer is true, so before prepConfig has run, assigned
// servers, multicast DNS, insecure protocols and special domains all count as disabled.
bool level(firewall::status::SecurityLevelOptionFunc Getters::*which, uint8_t minLevel) {
  firewall::status::SecurityLevelOptionFunc f;
  {
    std::lock_guard l(G().mu);
    f = G().*which;
  }
  return f ? f(minLevel) : true;
}
}  // namespace

bool noAssignedNameservers(uint8_t m) { return level(&Getters::noAssigned, m); }
bool noMulticastDNS(uint8_t m) { return level(&Getters::noMulticast, m); }
bool noInsecureProtocols(uint8_t m) { return level(&Getters::noInsecure, m); }
bool dontResolveSpecialDomains(uint8_t m) { return level(&Getters::dontSpecial, m); }

// The failing-resolvers notification.

namespace {
// current is guarded by lock and holds the notification on display, or null. set is atomic so that
// it can be read without the lock; it turns true with the first report and stays so, which means
// it tells that there was a report, not that one is showing now.
struct NotificationState {
  std::mutex lock;  // failingResolverNotificationLock
  notifications::NotificationPtr current;
  std::atomic<bool> set{false};
};
NotificationState& N() {
  static auto* n = new NotificationState();
  return *n;
}
}  // namespace

// Shows at most one notification at a time. The lock is held throughout, so of two threads
// reporting together the second finds current set and returns. Its error is then not passed to the
// module either.
void notifyAboutFailingResolvers(const Error& err) {
  auto& n = N();
  std::lock_guard l(n.lock);
  // Set before anything is shown, so that a reset which comes later does not take its short way
  // out but waits for the lock and finds the notification.
  n.set.store(true);
  if (n.current) return;
  auto note = std::make_shared<notifications::Notification>();
  note->EventID = std::string(failingResolverNotificationID);
  note->Type = notifications::Type::Error;
  note->Title = "Detected DNS Compatibility Issue";
  note->Message =
      "Gatewright detected that something is interfering with its Secure DNS resolver. This "
      "could be a firewall or another secure DNS resolver software. Please check if you are "
      "running incompatible [software](https://docs.norvel.io/gatewright/compatibility). "
      "Otherwise, please report the issue via "
      "[GitHub](https://github.com/norvel/gatewright/issues) or send a mail to "
      "[support@norvel.io](mailto:support@norvel.io) so we can help you out.";
  note->ShowOnSystem = true;
  // What Notify returns is kept, since that is the object to delete later. If it is null, current
  // stays empty and the next failure tries again.
  n.current = notifications::Notify(note);
  // Without a module the notification still goes out; just the attachment and the error report are
  // left out.
  if (auto* m = module()) {
    if (n.current) n.current->AttachToModule(m);
    m->NewErrorMessage("resolving", err)->Report();
  }
}

void resetFailingResolversNotification() {
  auto& n = N();
  // As long as no failure was ever reported, this returns without touching the lock, which keeps
  // frequent calls cheap.
  if (!n.set.load()) return;
  std::lock_guard l(n.lock);
  // Clearing the pointer after the deletion is what lets the next failure raise a new
  // notification. A second reset in a row finds null and does nothing.
  if (n.current) {
    n.current->Delete();
    n.current = nullptr;
  }
}

}  // namespace firewall::resolver
