/*
 * Registers the firewall profile options with the foundation config system and serves their
 * current global values. registerConfiguration builds each option, registers it, then stores a
 * getter for it in one of four maps by value type, all guarded by one shared mutex. The cfgOption
 * functions look up a getter by key and call it, while the global*Option functions hand out the
 * getter itself. Until an option is registered, both routes answer with a fallback instead of
 * failing, so registration should come before anyone keeps a getter. Defaults are written both at
 * registration and in the readers, and the two must agree.
 */
#include "firewall/profile/config.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "firewall/status/status.hpp"
#include "foundation/config/option.hpp"

namespace firewall::profile {

namespace config = foundation::config;
namespace structs = foundation::structs;

namespace {

// The getters, written by registerConfiguration (at prepare) and read from
// any thread.
struct Getters {
  // Guards the four maps, not the option values. Readers take it shared and copy what they need;
  // registration and the test reset take it exclusively.
  std::shared_mutex mu;
  // Each map is keyed by the option's Key. A missing entry and an empty function are treated
  // alike: the reader uses its fallback.
  StringOptionMap strings;
  StringArrayOptionMap stringArrays;
  IntOptionMap ints;
  BoolOptionMap bools;
};

// The object is allocated once and never deleted, so threads still running during static
// destruction can go on using the mutex and maps. Initialization of a function-local static is
// thread-safe, so the first call may come from any thread.
Getters& G() {
  static auto* g = new Getters();  // lives for the process
  return *g;
}

// A string_view does not convert to std::string implicitly, and the option and annotation fields
// filled below need owned strings.
std::string sv(std::string_view s) { return std::string(s); }

// Calls the registered getter of key, or answers the fallback.
template <class Map, class T>
auto callGetter(Map Getters::*map, std::string_view key, T fallback) {
  // A shared lock lets many readers look up getters at once and keeps out a registration that
  // would change the map during the search.
  std::shared_lock l(G().mu);
  // The member pointer picks the map, so one template serves all four value types. The mapped
  // function must return exactly T, because both return statements have to deduce the same type;
  // this is why callers pass std::string("permit") rather than a bare literal.
  auto& m = G().*map;
  auto it = m.find(key);
  if (it == m.end() || !it->second) return fallback;
  // The getter is copied because the iterator may not be used once the lock is gone: a later
  // registration can replace the entry and a reset can erase it.
  auto fn = it->second;
  // The getter runs unlocked, so a slow one does not hold up registration, and one that reads
  // another option here does not lock the same mutex twice on one thread.
  l.unlock();
  return fn();
}

// All callers share one empty vector, so handing it out costs only a pointer copy. The result is
// an empty list and not a null pointer, so it can be dereferenced without a check.
config::StringList emptyList() {
  static const auto* l = new config::StringList(std::make_shared<const std::vector<std::string>>());
  return *l;
}

// The vector is moved into a shared const object, so the holders of the list can read it but not
// change it through the pointer.
config::StringList listOf(std::vector<std::string> v) {
  return std::make_shared<const std::vector<std::string>>(std::move(v));
}

// Used three times: as the option's DefaultValue, as the fallback of its registered getter and as
// the fallback of cfgOptionServiceEndpoints. Sharing one function keeps these equal. The leading
// plus marks an allow rule, so this default admits the Localhost scope.
std::vector<std::string> defaultServiceEndpoints() { return {"+ Localhost"}; }
// Shared in the same three places for the filter list option. Entries are bare IDs of letters,
// digits and hyphens, as the option's validation regex demands; the "L:MAL" form belongs to rule
// lists and would fail it because of the colon.
std::vector<std::string> defaultFilterLists() { return {"TRAC", "MAL", "BAD"}; }

// Lets the help texts be written with plain double quotes and shown with backticks. The swap is
// one character for one, so the length stays the same, and a help text cannot show a literal
// double quote.
std::string backticked(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '"') c = '`';
  }
  return out;
}

// Source text only; options receive it through rulesHelp, which swaps the quotes. The text starts
// right after the opening parenthesis because a line break there would become part of the raw
// string.
constexpr std::string_view kRulesHelp =
    R"(Rules are checked from top to bottom, stopping after the first match. They can match:

- By address: "192.168.0.1"
- By network: "192.168.0.1/24"
- By network scope: "Localhost", "LAN" or "Internet"
- By domain:
  - Matching a distinct domain: "example.com"
  - Matching a domain with subdomains: ".example.com"
  - Matching with a wildcard prefix: "*xample.com"
  - Matching with a wildcard suffix: "example.*"
  - Matching domains containing text: "*example*"
- By country (based on IP): "US"
- By AS number: "AS123456"
- By filter list - use the filter list ID prefixed with "L:": "L:MAL"
- Match anything: "*"

Additionally, you may supply a protocol and port just behind that using numbers ("6/80") or names ("TCP/HTTP").
In this case, a rule is only matched if the protocol and port also match.
Port ranges may be given with a hyphen: "TCP/1-1024".
Leave the port out to match any port, and use "*" to match any protocol. With any protocol, protocols that have no ports (such as ICMP) do not match a rule that names ports.
Ports are always compared with the destination port, which is the local listening port for incoming connections.
Examples:
- "192.168.0.1 TCP/HTTP"
- "LAN UDP/50000-55000"
- "example.com */HTTPS"
- "1.1.1.1 ICMP"

Important: DNS Requests are only matched against domain and filter list rules, all others require an IP address and are checked only with the following IP connection.
)";

// Maps the sign that starts a rule to the label for it. With "Exclude" and "Allow", a rule such as
// "- CA" is labelled Exclude and "+ LAN" is labelled Allow.
structs::Value verdictNames(std::string_view deny, std::string_view allow) {
  return structs::Value(structs::ValueMap{{"-", structs::Value(deny)}, {"+", structs::Value(allow)}});
}

// The list is taken by value so that the rule vectors can be moved out of it. Order is kept, and
// every entry gets the same QuickMergeTop action; a preset needing another action cannot be built
// here.
structs::Value quickSettings(std::vector<std::pair<std::string, std::vector<std::string>>> list) {
  structs::ValueList out;
  for (auto& [name, value] : list) {
    // One preset may carry several rules: "HTTP/s" becomes a single entry whose value holds both
    // "+ * tcp/80" and "+ * tcp/443".
    out.push_back(config::QuickSetting{.Name = name,
                                       .Value = structs::Value(std::move(value)),
                                       .Action = std::string(config::QuickMergeTop)}
                      .ToValue());
  }
  return structs::Value(std::move(out));
}

// Builds the annotations common to all options here. Callers may add more afterwards, but emplace
// leaves an existing key alone, so the order, category and hint set here cannot be overridden that
// way.
config::Annotations annotations(int order, std::string_view category, std::string_view hint) {
  config::Annotations a{
      {sv(config::DisplayOrderAnnotation), structs::Value::Int(order)},
      {sv(config::CategoryAnnotation), structs::Value(category)},
  };
  // An empty hint leaves the key out altogether instead of storing an empty string. The "Use WYR"
  // option relies on this by passing an empty view.
  if (!hint.empty()) a.emplace(sv(config::DisplayHintAnnotation), structs::Value(hint));
  return a;
}

constexpr std::string_view kEndpointListHint = "endpoint list";
constexpr std::string_view kFilterListHint = "filter list";
// Key under which the four rule list options carry their verdictNames map, so that the labels can
// differ per list.
constexpr std::string_view kVerdictNamesAnnotation =
    "norvel/gatewright:ui:endpoint-list:verdict-names";

// Registers first and stores the getter only on success; after a failure the map has no new entry
// and readers keep getting their own fallback. The option must not be null, and its DefaultValue
// should equal the fallback passed here. The three functions below follow the same steps for their
// types.
Error registerString(std::shared_ptr<config::Option> opt, std::string fallback) {
  if (Error err = config::Register(opt)) return err;
  // Fetched before taking the mutex, so no call into the config system happens while it is held
  // and the two sets of locks cannot nest here. The getter itself must allow concurrent calls,
  // since callGetter runs it without a lock.
  auto getter = config::Concurrent.GetAsString(opt->Key, std::move(fallback));
  std::unique_lock l(G().mu);
  // Indexing overwrites, so a second successful registration under the same key replaces the
  // earlier getter instead of being ignored.
  G().strings[opt->Key] = std::move(getter);
  return Error{};
}

// The fallback is separate from the option's DefaultValue, so callers state the default twice.
// Changing just one makes the option's declared default and the getter's fallback differ.
Error registerList(std::shared_ptr<config::Option> opt, std::vector<std::string> fallback) {
  if (Error err = config::Register(opt)) return err;
  auto getter = config::Concurrent.GetAsStringArray(opt->Key, std::move(fallback));
  std::unique_lock l(G().mu);
  G().stringArrays[opt->Key] = std::move(getter);
  return Error{};
}

// Used for the security levels, whose 8-bit default widens to int64_t, the type all integer
// getters here return.
Error registerInt(std::shared_ptr<config::Option> opt, int64_t fallback) {
  if (Error err = config::Register(opt)) return err;
  auto getter = config::Concurrent.GetAsInt(opt->Key, fallback);
  std::unique_lock l(G().mu);
  G().ints[opt->Key] = std::move(getter);
  return Error{};
}

// The fallback repeats the option's DefaultValue, as in the other register functions.
Error registerBool(std::shared_ptr<config::Option> opt, bool fallback) {
  if (Error err = config::Register(opt)) return err;
  auto getter = config::Concurrent.GetAsBool(opt->Key, fallback);
  std::unique_lock l(G().mu);
  G().bools[opt->Key] = std::move(getter);
  return Error{};
}

// A security-level option.
Error registerLevel(std::string_view key, std::string_view name, std::string_view description,
                    uint8_t def, config::ExpertiseLevel expertise, config::ReleaseLevel release,
                    int order, std::string_view category) {
  // The same def feeds both DefaultValue here and the getter's fallback below, so those two cannot
  // drift apart. The selectable values come from the status module and are the same for every
  // level option.
  auto opt = std::make_shared<config::Option>(config::Option{
      .Name = sv(name),
      .Key = sv(key),
      .Description = sv(description),
      .OptType = config::OptTypeInt,
      .ExpertiseLevel = expertise,
      .ReleaseLevel = release,
      .DefaultValue = structs::Value(static_cast<unsigned char>(def)),
      .PossibleValues = status::AllSecurityLevelValues(),
      .Annotations = annotations(order, category, status::DisplayHintSecurityLevel),
  });
  // The option is given away here, so anything that has to be changed on it must be changed
  // earlier.
  return registerInt(std::move(opt), def);
}

// A rule list option.
std::shared_ptr<config::Option> ruleList(std::string_view key, std::string_view name,
                                         std::string_view description,
                                         config::ExpertiseLevel expertise, int order,
                                         std::string_view category, std::string help,
                                         std::vector<std::string> def) {
  // This only builds the option and does not register it, which gives the caller the chance to add
  // verdict names and quick settings first. The default must be passed again to registerList as
  // the getter's fallback.
  auto a = annotations(order, category, kEndpointListHint);
  a.emplace(sv(config::StackableAnnotation), structs::Value(true));
  return std::make_shared<config::Option>(config::Option{
      .Name = sv(name),
      .Key = sv(key),
      .Description = sv(description),
      .Help = std::move(help),
      .Sensitive = true,
      .OptType = config::OptTypeStringArray,
      .ExpertiseLevel = expertise,
      .ReleaseLevel = config::ReleaseLevelStable,
      .DefaultValue = structs::Value(std::move(def)),
      .ValidationRegex = sv(endpoints::ListEntryValidationRegex),
      .ValidationFunc = endpoints::ValidateEndpointListConfigOption,
      .Annotations = std::move(a),
  });
}

}  // namespace

// Holds plain double quotes; wyrRulesHelp returns the form with backticks that the exit node
// option uses.
const std::string_view WYRRulesHelp =
    "Rules are checked from top to bottom, stopping after the first match. They can match the "
    "following attributes of WYR Nodes:\n\n- Country (based on IPs): \"US\"\n- AS number: "
    "\"AS123456\"\n- Address: \"192.168.0.1\"\n- Network: \"192.168.0.1/24\"\n- Anything: \"*\"\n";

// Converted once on first use and then kept for the process, so the returned reference stays
// valid. Options take their own copy of it.
const std::string& rulesHelp() {
  static const auto* s = new std::string(backticked(kRulesHelp));
  return *s;
}

const std::string& wyrRulesHelp() {
  static const auto* s = new std::string(backticked(WYRRulesHelp));
  return *s;
}

// Lists the twelve keys that registerConfiguration registers through registerLevel. A new level
// option needs an entry here, a registration and an integer getter with the same default.
const std::vector<std::string>& securityLevelSettings() {
  static const auto* v = new std::vector<std::string>{
      sv(CfgOptionBlockScopeInternetKey),  sv(CfgOptionBlockScopeLANKey),
      sv(CfgOptionBlockScopeLocalKey),     sv(CfgOptionBlockP2PKey),
      sv(CfgOptionBlockInboundKey),        sv(CfgOptionFilterSubDomainsKey),
      sv(CfgOptionFilterCNAMEKey),         sv(CfgOptionRemoveOutOfScopeDNSKey),
      sv(CfgOptionRemoveBlockedDNSKey),    sv(CfgOptionDomainHeuristicsKey),
      sv(CfgOptionPreventBypassingKey),    sv(CfgOptionDisableAutoPermitKey),
  };
  return *v;
}

// Registers twenty options in sequence and stops at the first error. Nothing is rolled back: if
// number 5 fails, numbers 1 to 4 stay registered with working getters, and the rest answer with
// fallbacks.
Error registerConfiguration() {
  using config::ExpertiseLevelDeveloper;
  using config::ExpertiseLevelExpert;
  using config::ExpertiseLevelUser;
  using config::ReleaseLevelBeta;
  using config::ReleaseLevelStable;

  // 1
  if (Error err = registerString(
          std::make_shared<config::Option>(config::Option{
              .Name = "Default Network Action",
              .Key = sv(CfgOptionDefaultActionKey),
              .Description = "The default network action is applied when nothing else allows or "
                             "blocks an outgoing connection. Incoming connections are always "
                             "blocked by default.",
              .OptType = config::OptTypeString,
              .ExpertiseLevel = ExpertiseLevelUser,
              .ReleaseLevel = ReleaseLevelStable,
              .DefaultValue = structs::Value("permit"),
              .PossibleValues =
                  std::vector<config::PossibleValue>{
                      {"Allow", "Allow all connections", structs::Value("permit")},
                      {"Block", "Block all connections", structs::Value("block")},
                      {"Prompt", "Prompt for decisions", structs::Value("ask")},
                  },
              .Annotations = annotations(cfgOptionDefaultActionOrder, "General",
                                         config::DisplayHintOneOf),
          }),
          "permit")) {
    return err;
  }
  // 2
  if (Error err = registerLevel(
          CfgOptionDisableAutoPermitKey, "Disable Auto Allow",
          "Auto Allow searches for a relation between an app and the destination of a connection "
          "- if there is a correlation, the connection will be allowed.",
          status::SecurityLevelsAll, ExpertiseLevelUser, ReleaseLevelBeta,
          cfgOptionDisableAutoPermitOrder, "Advanced")) {
    return err;
  }
  // 3
  {
    auto opt = ruleList(CfgOptionEndpointsKey, "Outgoing Rules",
                        "Rules that apply to outgoing network connections. Cannot overrule "
                        "Network Scopes and Connection Types (see above).",
                        ExpertiseLevelUser, cfgOptionEndpointsOrder, "Rules", rulesHelp(), {});
    // Must come before registerList, because the move leaves opt null and the registered option
    // should already be complete.
    opt->Annotations->emplace(sv(kVerdictNamesAnnotation), verdictNames("Block", "Allow"));
    if (Error err = registerList(std::move(opt), {})) return err;
  }
  // 4
  {
    auto opt = ruleList(
        CfgOptionServiceEndpointsKey, "Incoming Rules",
        "Rules that apply to incoming network connections. Cannot overrule Network Scopes and "
        "Connection Types (see above). Also note that the default action for incoming "
        "connections is to always block.",
        ExpertiseLevelExpert, cfgOptionServiceEndpointsOrder, "Rules", rulesHelp(),
        defaultServiceEndpoints());
    // The signs have the same labels as for outgoing rules, though the default list differs: this
    // one starts with the Localhost rule instead of being empty.
    opt->Annotations->emplace(sv(kVerdictNamesAnnotation), verdictNames("Block", "Allow"));
    opt->Annotations->emplace(sv(config::QuickSettingsAnnotation),
                              quickSettings({
                                  {"SSH", {"+ * tcp/22"}},
                                  {"HTTP/s", {"+ * tcp/80", "+ * tcp/443"}},
                                  {"RDP", {"+ * */3389"}},
                                  {"Allow all from LAN", {"+ LAN"}},
                                  {"Allow all from Internet", {"+ Internet"}},
                              }));
    // The same default list that went into the option is passed again as the getter's fallback.
    if (Error err = registerList(std::move(opt), defaultServiceEndpoints())) return err;
  }
  // 5
  if (Error err = registerList(
          std::make_shared<config::Option>(config::Option{
              .Name = "Filter Lists",
              .Key = sv(CfgOptionFilterListsKey),
              .Description = "Block connections that match enabled filter lists.",
              .OptType = config::OptTypeStringArray,
              .ExpertiseLevel = ExpertiseLevelUser,
              .ReleaseLevel = ReleaseLevelStable,
              .DefaultValue = structs::Value(defaultFilterLists()),
              .ValidationRegex = R"(^[a-zA-Z0-9\-]+$)",
              .Annotations = annotations(cfgOptionFilterListsOrder, "Filter Lists",
                                         kFilterListHint),
          }),
          defaultFilterLists())) {
    return err;
  }
  // 6 to 16
  struct Level {
    // The views own nothing. They point at string literals and key constants, which outlive the
    // table.
    std::string_view key, name, description;
    // Becomes the registered default. The matching integer getter near the end of the code has its
    // own literal, which must be changed along with it.
    uint8_t def;
    config::ExpertiseLevel expertise;
    // Sets the display position only; registration follows the order of the rows.
    int order;
    std::string_view category;
  };
  // Rows are initialized by position, so they must follow the field order of Level. "Disable Auto
  // Allow" is registered separately because it is a beta option, while the loop below passes the
  // stable release level for every row.
  const Level levels[] = {
      {CfgOptionFilterCNAMEKey, "Block Domain Aliases",
       "Block a domain if a resolved CNAME (alias) is blocked by a rule or filter list.",
       status::SecurityLevelsAll, ExpertiseLevelExpert, cfgOptionFilterCNAMEOrder,
       "DNS Filtering"},
      {CfgOptionFilterSubDomainsKey, "Block Subdomains of Filter List Entries",
       "Additionally block all subdomains of entries in selected filter lists.",
       status::SecurityLevelsAll, ExpertiseLevelUser, cfgOptionFilterSubDomainsOrder,
       "Filter Lists"},
      {CfgOptionBlockScopeLocalKey, "Force Block Device-Local Connections",
       "Force Block all internal connections on your own device, ie. localhost. Is stronger than "
       "Rules (see below).",
       status::SecurityLevelOff, ExpertiseLevelExpert, cfgOptionBlockScopeLocalOrder,
       "Network Scope"},
      {CfgOptionBlockScopeLANKey, "Force Block LAN",
       "Force Block all connections from and to the Local Area Network. Is stronger than Rules "
       "(see below).",
       status::SecurityLevelOff, ExpertiseLevelUser, cfgOptionBlockScopeLANOrder, "Network Scope"},
      {CfgOptionBlockScopeInternetKey, "Force Block Internet Access",
       "Force Block connections from and to the Internet. Is stronger than Rules (see below).",
       status::SecurityLevelOff, ExpertiseLevelUser, cfgOptionBlockScopeInternetOrder,
       "Network Scope"},
      {CfgOptionBlockP2PKey, "Force Block P2P/Direct Connections",
       "These are connections that are established directly to an IP address or peer on the "
       "Internet without resolving a domain name via DNS first. Is stronger than Rules (see "
       "below).",
       status::SecurityLevelOff, ExpertiseLevelUser, cfgOptionBlockP2POrder, "Connection Types"},
      {CfgOptionBlockInboundKey, "Force Block Incoming Connections",
       "Connections initiated towards your device from the LAN or Internet. This will usually "
       "only be the case if you are running a network service or are using peer to peer "
       "software. Is stronger than Rules (see below).",
       status::SecurityLevelOff, ExpertiseLevelUser, cfgOptionBlockInboundOrder,
       "Connection Types"},
      {CfgOptionRemoveOutOfScopeDNSKey, "Enforce Global/Private Split-View",
       "Reject private IP addresses (RFC1918 et al.) from public DNS responses. If the system "
       "resolver is in use, the resulting connection will be blocked instead of the DNS "
       "request.",
       status::SecurityLevelsAll, ExpertiseLevelDeveloper, cfgOptionRemoveOutOfScopeDNSOrder,
       "DNS Filtering"},
      {CfgOptionRemoveBlockedDNSKey, "Reject Blocked IPs",
       "Reject blocked IP addresses directly from the DNS response instead of handing them over "
       "to the app and blocking a resulting connection. This settings does not affect privacy "
       "and only takes effect when the system resolver is not in use.",
       status::SecurityLevelsAll, ExpertiseLevelDeveloper, cfgOptionRemoveBlockedDNSOrder,
       "DNS Filtering"},
      {CfgOptionDomainHeuristicsKey, "Enable Domain Heuristics",
       "Checks for suspicious domain names and blocks them. This option currently targets "
       "domain names generated by malware and DNS data exfiltration channels.",
       status::SecurityLevelsAll, ExpertiseLevelExpert, cfgOptionDomainHeuristicsOrder,
       "DNS Filtering"},
      {CfgOptionPreventBypassingKey, "Block Bypassing",
       "Prevent apps from bypassing Gatewright's privacy protections.  \nIf Block Bypassing is "
       "disabled, Gatewright can no longer protect you or filter connections from the affected "
       "applications.\n\nCurrent Features:  \n- Disable Firefox' internal DNS-over-HTTPs "
       "resolver\n- Block direct access to public DNS resolvers\n\nPlease note that if you are "
       "using the system resolver, bypass attempts might be additionally blocked there too.",
       status::SecurityLevelsAll, ExpertiseLevelUser, cfgOptionPreventBypassingOrder,
       "Advanced"},
  };
  for (const auto& l : levels) {
    if (Error err = registerLevel(l.key, l.name, l.description, l.def, l.expertise,
                                  ReleaseLevelStable, l.order, l.category)) {
      // Rows already handled stay registered; those after the failing one are not tried.
      return err;
    }
  }
  // 17
  if (Error err = registerBool(
          std::make_shared<config::Option>(config::Option{
              .Name = "Use WYR",
              .Key = sv(CfgOptionUseWYRKey),
              .Description = "Protect network traffic with the Norvel Privacy Network. If the "
                             "WYR is not available or the connection is interrupted, network "
                             "traffic will be blocked.",
              .OptType = config::OptTypeBool,
              .ExpertiseLevel = ExpertiseLevelUser,
              .ReleaseLevel = ReleaseLevelStable,
              .DefaultValue = structs::Value(true),
              .Annotations = annotations(cfgOptionUseWYROrder, "General", {}),
          }),
          true)) {
    return err;
  }
  // 18
  {
    auto opt = ruleList(CfgOptionWYRUsagePolicyKey, "WYR Rules",
                        "Customize which websites should or should not be routed through the "
                        "WYR. Only active if \"Use WYR\" is enabled.",
                        ExpertiseLevelUser, cfgOptionWYRUsagePolicyOrder, "General", rulesHelp(),
                        {});
    // Same rule syntax and help as the connection rules, but a minus here is labelled Exclude,
    // since the list decides about routing through the WYR and not about blocking.
    opt->Annotations->emplace(sv(kVerdictNamesAnnotation), verdictNames("Exclude", "Allow"));
    if (Error err = registerList(std::move(opt), {})) return err;
  }
  // 19
  {
    // Uses the shorter help text, since these rules are matched against nodes: it offers country,
    // AS number, address, network and anything, but no domains, scopes or ports.
    auto opt = ruleList(
        CfgOptionExitHubPolicyKey, "Exit Node Rules",
        "Customize which countries should or should not be used for your Exit Nodes. Exit Nodes "
        "are used to exit the WYR and establish a connection to your destination.\n\nBy "
        "default, the Gatewright tries to choose the node closest to the destination as the "
        "Exit Node. This reduces your exposure to the open Internet. Exit Nodes are chosen for "
        "every destination separately.",
        ExpertiseLevelUser, cfgOptionExitHubPolicyOrder, "Routing", wyrRulesHelp(), {});
    opt->Annotations->emplace(sv(kVerdictNamesAnnotation), verdictNames("Exclude", "Allow"));
    // Each preset is one deny rule on a two-letter country code, such as "- CA", which the labels
    // above show as Exclude.
    opt->Annotations->emplace(
        sv(config::QuickSettingsAnnotation),
        quickSettings({
            {"Exclude Canada (CA)", {"- CA"}},
            {"Exclude Finland (FI)", {"- FI"}},
            {"Exclude France (FR)", {"- FR"}},
            {"Exclude Germany (DE)", {"- DE"}},
            {"Exclude Israel (IL)", {"- IL"}},
            {"Exclude Poland (PL)", {"- PL"}},
            {"Exclude United Kingdom (GB)", {"- GB"}},
            {"Exclude United States of America (US)", {"- US"}},
        }));
    if (Error err = registerList(std::move(opt), {})) return err;
  }
  // 20
  return registerString(
      std::make_shared<config::Option>(config::Option{
          .Name = "Select WYR Routing Algorithm",
          .Key = sv(CfgOptionRoutingAlgorithmKey),
          .Description = "Select the routing algorithm for your connections through the WYR. "
                         "Configure your preferred balance between speed and privacy.",
          .OptType = config::OptTypeString,
          .ExpertiseLevel = ExpertiseLevelUser,
          .ReleaseLevel = ReleaseLevelStable,
          .DefaultValue = structs::Value("double-hop"),
          .PossibleValues =
              std::vector<config::PossibleValue>{
                  {"Plain VPN Mode",
                   "Always connect to the destination directly from the Home Hub. Only provides "
                   "very basic privacy, as the Home Hub both knows where you are coming from and "
                   "where you are connecting to.",
                   structs::Value("home")},
                  {"Speed Focused",
                   "Optimize routes with a minimum of one hop. Provides good speeds. This will "
                   "often use the Home Hub to connect to destinations near you, but will use more "
                   "hops to far away destinations for better privacy over long distances.",
                   structs::Value("single-hop")},
                  {"Balanced",
                   "Optimize routes with a minimum of two hops. Provides good privacy as well as "
                   "good speeds. No single node knows where you are coming from *and* where you "
                   "are connecting to.",
                   structs::Value("double-hop")},
                  {"Privacy Focused",
                   "Optimize routes with a minimum of three hops. Provides very good privacy. No "
                   "single node knows where you are coming from *and* where you are connecting "
                   "to - with an additional hop just to be sure.",
                   structs::Value("triple-hop")},
              },
          .Annotations = annotations(cfgOptionRoutingAlgorithmOrder, "Routing",
                                     config::DisplayHintOneOf),
      }),
      "double-hop");
}

// Getters of the global values.
std::string cfgOptionDefaultAction() {
  // The fallback repeats the "permit" given at registration. It is used only while no getter is
  // stored, so after registration a change made here alone has no effect.
  return callGetter(&Getters::strings, CfgOptionDefaultActionKey, std::string("permit"));
}
std::string cfgOptionRoutingAlgorithm() {
  // The same "double-hop" is also the option's DefaultValue and its registered fallback; change
  // the three together.
  return callGetter(&Getters::strings, CfgOptionRoutingAlgorithmKey, std::string("double-hop"));
}
config::StringList cfgOptionEndpoints() {
  return callGetter(&Getters::stringArrays, CfgOptionEndpointsKey, emptyList());
}
config::StringList cfgOptionServiceEndpoints() {
  // Arguments are evaluated before the call, so the default list is built on each call even when a
  // registered getter supplies the result. The same holds for the filter lists below.
  return callGetter(&Getters::stringArrays, CfgOptionServiceEndpointsKey,
                    listOf(defaultServiceEndpoints()));
}
config::StringList cfgOptionFilterLists() {
  return callGetter(&Getters::stringArrays, CfgOptionFilterListsKey, listOf(defaultFilterLists()));
}
config::StringList cfgOptionWYRUsagePolicy() {
  return callGetter(&Getters::stringArrays, CfgOptionWYRUsagePolicyKey, emptyList());
}
config::StringList cfgOptionExitHubPolicy() {
  return callGetter(&Getters::stringArrays, CfgOptionExitHubPolicyKey, emptyList());
}
// The braces make the fallback an int64_t, which callGetter needs to match the return type of the
// stored getters; a plain int would not compile.
#define GW_INT_GETTER_(fn, key, def) \
  int64_t fn() { return callGetter(&Getters::ints, key, int64_t{def}); }
// Fallbacks must follow the registered defaults: the options with 7 are those registered with
// SecurityLevelsAll, and those with 0 are registered with SecurityLevelOff.
GW_INT_GETTER_(cfgOptionDisableAutoPermit, CfgOptionDisableAutoPermitKey, 7)
GW_INT_GETTER_(cfgOptionFilterCNAME, CfgOptionFilterCNAMEKey, 7)
GW_INT_GETTER_(cfgOptionFilterSubDomains, CfgOptionFilterSubDomainsKey, 7)
GW_INT_GETTER_(cfgOptionBlockScopeLocal, CfgOptionBlockScopeLocalKey, 0)
GW_INT_GETTER_(cfgOptionBlockScopeLAN, CfgOptionBlockScopeLANKey, 0)
GW_INT_GETTER_(cfgOptionBlockScopeInternet, CfgOptionBlockScopeInternetKey, 0)
GW_INT_GETTER_(cfgOptionBlockP2P, CfgOptionBlockP2PKey, 0)
GW_INT_GETTER_(cfgOptionBlockInbound, CfgOptionBlockInboundKey, 0)
GW_INT_GETTER_(cfgOptionRemoveOutOfScopeDNS, CfgOptionRemoveOutOfScopeDNSKey, 7)
GW_INT_GETTER_(cfgOptionRemoveBlockedDNS, CfgOptionRemoveBlockedDNSKey, 7)
GW_INT_GETTER_(cfgOptionDomainHeuristics, CfgOptionDomainHeuristicsKey, 7)
GW_INT_GETTER_(cfgOptionPreventBypassing, CfgOptionPreventBypassingKey, 7)
#undef GW_INT_GETTER_
bool cfgOptionUseWYR() { return callGetter(&Getters::bools, CfgOptionUseWYRKey, true); }

// Returns a copy made while the shared lock is held, so callers can iterate without locking.
// Options registered later do not appear in a copy already taken. The three functions below work
// alike.
StringOptionMap cfgStringOptions() {
  std::shared_lock l(G().mu);
  return G().strings;
}
StringArrayOptionMap cfgStringArrayOptions() {
  std::shared_lock l(G().mu);
  return G().stringArrays;
}
IntOptionMap cfgIntOptions() {
  std::shared_lock l(G().mu);
  return G().ints;
}
BoolOptionMap cfgBoolOptions() {
  std::shared_lock l(G().mu);
  return G().bools;
}

// Returns the getter and not its value, for callers that read an option repeatedly without a new
// lookup. The choice is made once: a getter obtained before registration keeps returning the
// fallback even after the option is registered. For a registered key the fallback passed here is
// ignored.
config::StringOption globalStringOption(std::string_view key, std::string fallback) {
  std::shared_lock l(G().mu);
  auto it = G().strings.find(key);
  if (it != G().strings.end() && it->second) return it->second;
  // The lambda owns its copy of the string, so it stays valid after this call and returns a fresh
  // copy each time.
  return [fallback = std::move(fallback)] { return fallback; };
}
// Takes no fallback, so an unregistered key yields an empty list. This differs from
// cfgOptionServiceEndpoints and cfgOptionFilterLists, which answer with their default entries in
// that case.
config::StringArrayOption globalStringArrayOption(std::string_view key) {
  std::shared_lock l(G().mu);
  auto it = G().stringArrays.find(key);
  if (it != G().stringArrays.end() && it->second) return it->second;
  return [] { return emptyList(); };
}
// The fallback is captured by value and, as with strings, matters only if the key has no getter at
// the time of this call.
config::IntOption globalIntOption(std::string_view key, int64_t fallback) {
  std::shared_lock l(G().mu);
  auto it = G().ints.find(key);
  if (it != G().ints.end() && it->second) return it->second;
  return [fallback] { return fallback; };
}
config::BoolOption globalBoolOption(std::string_view key, bool fallback) {
  std::shared_lock l(G().mu);
  auto it = G().bools.find(key);
  if (it != G().bools.end() && it->second) return it->second;
  return [fallback] { return fallback; };
}

// Separate from the mutex in Getters: holding this one does not protect the option maps, and the
// readers above do not take it.
std::shared_mutex& cfgLock() {
  static auto* m = new std::shared_mutex();  // lives for the process
  return *m;
}

// Hands out the one mutable instance, created on first use and never destroyed. No lock is taken
// here, so callers must coordinate their own access to it.
GlobalConfig& globalConfig() {
  static auto* g = new GlobalConfig();
  return *g;
}

namespace detail {
// Drops the stored getters, after which the readers answer with their fallbacks again. Options
// stay registered in the config system, getters already handed out keep working because they are
// copies, and globalConfig is left as it is.
void resetConfigForTesting() {
  std::unique_lock l(G().mu);
  G().strings.clear();
  G().stringArrays.clear();
  G().ints.clear();
  G().bools.clear();
}
}  // namespace detail

}  // namespace firewall::profile
