/*
 * Registers the configuration options of a public hub and turns their current values into an
 * announcement. At preparation, prepPublicHubConfig registers the options one by one, publishes
 * their getters under mu, and then lets setDynamicPublicDefaults replace the defaults of name,
 * IPv4 and IPv6 with what the machine reports. Later, getPublicHubInfo copies the getters and
 * calls them, so each announcement follows the configuration of that moment. The getters and the
 * two replaceable sources are shared state, and mu is released before they are called.
 */
#include "privnet/cabin/publichub.hpp"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/log/log.hpp"
#include "privnet/conf/conf.hpp"

namespace privnet::cabin {

namespace config = foundation::config;
namespace errors = foundation::errors;
namespace log = foundation::log;
using foundation::Error;

namespace {

// Published as one complete set, so a non-null name getter means that the others are set too.
struct Getters {
  config::StringOption name, group, contactAddress, contactService, datacenter, ip4, ip6;
  config::StringArrayOption hosters, transports, entry, exit;
};

std::mutex mu;
Getters getters;           // guarded by mu; set once by prepPublicHubConfig
HostNameFunc hostNameFn;   // guarded by mu
AddressesFunc addressesFn;  // guarded by mu

// The zeroed buffer is one byte longer than the length passed, so a name cut at 255 bytes still
// ends in a null byte. On nullopt the caller keeps the existing default.
std::optional<std::string> machineHostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

struct Spec {
  std::string_view key, name;
  config::OptionType type;
  config::Value def;
  int order;
  std::string_view description;
  bool endpointList = false;
};

}  // namespace

void SetDefaultSourcesForTesting(HostNameFunc hostName, AddressesFunc addresses) {
  std::lock_guard<std::mutex> g(mu);
  hostNameFn = std::move(hostName);
  addressesFn = std::move(addresses);
}

// Without the public hub switch this succeeds with nothing registered, and getPublicHubInfo then
// returns a blank announcement.
Error prep() {
  if (!conf::PublicHub()) return Error{};
  return prepPublicHubConfig();
}

Error prepPublicHubConfig() {
  using V = std::vector<std::string>;
  const Spec specs[] = {
      {publicCfgOptionNameKey, "Name", config::OptTypeString, config::Value(""), 512,
       "Human readable name of the Hub."},
      {publicCfgOptionGroupKey, "Group", config::OptTypeString, config::Value(""), 513,
       "Name of the hub group this Hub belongs to."},
      {publicCfgOptionContactAddressKey, "Contact Address", config::OptTypeString,
       config::Value(""), 514, "Contact address where the Hub operator can be reached."},
      {publicCfgOptionContactServiceKey, "Contact Service", config::OptTypeString,
       config::Value(""), 515,
       "Name of the service the contact address corresponds to, if not email."},
      {publicCfgOptionHostersKey, "Hosters", config::OptTypeStringArray, config::Value(V{}), 516,
       "List of all involved entities and organisations that are involved in hosting this Hub."},
      {publicCfgOptionDatacenterKey, "Datacenter", config::OptTypeString, config::Value(""), 517,
       "Identifier of the datacenter this Hub is hosted in."},
      {publicCfgOptionIPv4Key, "IPv4", config::OptTypeString, config::Value(""), 518,
       "IPv4 address of this Hub. Must be globally reachable."},
      {publicCfgOptionIPv6Key, "IPv6", config::OptTypeString, config::Value(""), 519,
       "IPv6 address of this Hub. Must be globally reachable."},
      {publicCfgOptionTransportsKey, "Transports", config::OptTypeStringArray,
       config::Value(V{"tcp:17"}), 520, "List of transports this Hub supports."},
      {publicCfgOptionEntryKey, "Entry", config::OptTypeStringArray, config::Value(V{}), 521,
       "Define an entry policy. The format is the same for the endpoint lists. Default is "
       "permit.",
       true},
      {publicCfgOptionExitKey, "Exit", config::OptTypeStringArray, config::Value(V{"- * TCP/25"}),
       522,
       "Define an exit policy. The format is the same for the endpoint lists. Default is permit.",
       true},
  };
  Getters g;
  // Indexed by the row number in specs, so Hosters, a list at row 4, needs the nullptr to keep
  // Datacenter at 5. Rows 8 to 10 are lists and don't reach this array. A change of row order has
  // to be repeated here.
  config::StringOption* strs[] = {&g.name, &g.group, &g.contactAddress, &g.contactService,
                                  nullptr,  &g.datacenter, &g.ip4, &g.ip6};
  // Indexed by li, which counts list rows alone: Hosters takes 0, Transports 1, Entry 2 and Exit
  // 3.
  config::StringArrayOption* lists[] = {&g.hosters, &g.transports, &g.entry, &g.exit};
  size_t li = 0;
  for (size_t i = 0; i < std::size(specs); ++i) {
    const Spec& s = specs[i];
    auto opt = std::make_shared<config::Option>();
    opt->Name = s.name;
    opt->Key = s.key;
    opt->Description = s.description;
    opt->OptType = s.type;
    opt->ExpertiseLevel = config::ExpertiseLevelExpert;
    opt->ReleaseLevel = config::ReleaseLevelStable;
    opt->RequiresRestart = false;
    opt->DefaultValue = s.def;
    opt->AddAnnotation(config::DisplayOrderAnnotation, config::Value(s.order));
    if (s.endpointList) {
      opt->AddAnnotation(config::DisplayHintAnnotation, config::Value("endpoint list"));
    }
    // The first failure drops g, so no getters are published, while the rows before it stay
    // registered.
    if (Error err = config::Register(opt)) return err;
    if (s.type == config::OptTypeString) {
      *strs[i] = config::Concurrent.GetAsString(s.key, "");
    } else {
      *lists[li++] = config::Concurrent.GetAsStringArray(s.key, {});
    }
  }
  {
    std::lock_guard<std::mutex> l(mu);
    getters = std::move(g);
  }
  // Has to follow the block above, because it locks mu itself and a std::mutex can't be locked
  // twice by one thread.
  setDynamicPublicDefaults();
  return Error{};
}

std::shared_ptr<hub::Announcement> getPublicHubInfo() {
  Getters g;
  {
    std::lock_guard<std::mutex> l(mu);
    g = getters;
  }
  auto a = std::make_shared<hub::Announcement>();
  if (!g.name) return a;
  auto list = [](const config::StringArrayOption& get) {
    auto l = get();
    return l ? *l : std::vector<std::string>{};
  };
  a->Name = g.name();
  a->Group = g.group();
  a->ContactAddress = g.contactAddress();
  a->ContactService = g.contactService();
  a->Hosters = list(g.hosters);
  a->Datacenter = g.datacenter();
  a->Transports = list(g.transports);
  a->Entry = list(g.entry);
  a->Exit = list(g.exit);
  // Empty text leaves the address unset without a warning, as it is the registered default. Text
  // that doesn't parse, such as "1.2.3", also leaves it unset but logs on every call.
  auto ip = [](std::string_view key, const std::string& v, hub::IP& into) {
    if (v.empty()) return;
    if (auto p = hub::IP::Parse(v)) {
      into = *p;
    } else {
      log::Warningf("wyr/cabin: invalid {} config: {}", key, v);
    }
  };
  ip(publicCfgOptionIPv4Key, g.ip4(), a->IPv4);
  ip(publicCfgOptionIPv6Key, g.ip6(), a->IPv6);
  return a;
}

void setDynamicPublicDefaults() {
  HostNameFunc hostName;
  AddressesFunc addresses;
  {
    std::lock_guard<std::mutex> l(mu);
    hostName = hostNameFn;
    addresses = addressesFn;
  }
  // A refused default is logged and not returned, so the remaining ones are still tried.
  auto setDefault = [](std::string_view key, const std::string& value) {
    if (Error err = config::SetDefaultConfigOption(key, config::Value(value))) {
      log::Warningf("wyr/cabin: failed to set {} default to {}", key, value);
    }
  };
  // The name comes first, so a failed address lookup, which returns early, doesn't cost the hub
  // its name.
  auto name = hostName ? hostName() : machineHostName();
  if (name) setDefault(publicCfgOptionNameKey, *name);

  auto addrs = addresses ? addresses() : firewall::netenv::GetAssignedGlobalAddresses();
  if (!addrs) {
    log::Warningf("wyr/cabin: failed to get assigned addresses: {}", addrs.error().Message());
    return;
  }
  if (addrs->IPv4.size() == 1) setDefault(publicCfgOptionIPv4Key, addrs->IPv4[0].String());
  if (addrs->IPv6.size() == 1) setDefault(publicCfgOptionIPv6Key, addrs->IPv6[0].String());
}

}  // namespace privnet::cabin
