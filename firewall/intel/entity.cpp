/*
 * Gathers what is known about an entity and explains which filter lists name it. The list loaders
 * fetch their inputs on demand (AS number and country come from the location lookup) and merge
 * list identifiers into ListOccurences under the entity text. MatchLists then compares that map
 * with the identifiers asked for and fills the two Blocked fields, from which ListBlockReason
 * builds texts, JSON and DNS records. So the order is: set the fields and flags, load, match,
 * explain. Lookups go through process-wide hooks where these are set, otherwise to the geoip and
 * filterlists packages.
 */
#include "firewall/intel/entity.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/ranges.h>

#include "firewall/intel/customlists/customlists.hpp"
#include "firewall/intel/filterlists/filterlists.hpp"
#include "firewall/intel/geoip/geoip.hpp"
#include "firewall/intel/publicsuffix.hpp"
#include "firewall/status/status.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/structs/structs.hpp"

namespace firewall::intel {

namespace errors = foundation::errors;
namespace log = foundation::log;
namespace modules = foundation::modules;
using network::netutils::IP;

namespace {

// Process-wide hooks; deliberately leaked so that threads still running at
// exit find them intact.
struct Hooks {
  // Held shared to copy a pointer and exclusively to replace one. As the functions sit behind
  // shared_ptr, a caller can copy the pointer, release the lock and make the call, and a hook
  // replaced meanwhile lives on until that call ends.
  std::shared_mutex mu;
  std::shared_ptr<const ReverseResolver> reverse;     // guarded by mu
  std::shared_ptr<const detail::LocationLookup> location;  // guarded by mu
  std::shared_ptr<const detail::ListLookups> lists;        // guarded by mu
};

Hooks& hooks() {
  // A function-local static is initialised once even when several threads arrive first together.
  static Hooks* h = new Hooks();
  return *h;
}

std::shared_ptr<const ReverseResolver> reverseResolver() {
  std::shared_lock l(hooks().mu);
  return hooks().reverse;
}

foundation::Result<geoip::Location> lookupLocation(const IP& ip) {
  std::shared_ptr<const detail::LocationLookup> fn;
  {
    // The lock covers only the copy of the pointer. Calling the function under it would make
    // SetLocationLookup wait for a running lookup.
    std::shared_lock l(hooks().mu);
    fn = hooks().location;
  }
  if (fn) return (*fn)(ip);
  return geoip::GetLocation(ip);
}

std::shared_ptr<const detail::ListLookups> listLookups() {
  std::shared_lock l(hooks().mu);
  return hooks().lists;
}

using Sources = std::vector<std::string>;

foundation::Result<Sources> lookupDomain(std::string_view d) {
  auto l = listLookups();
  // Each kind falls back on its own, so a ListLookups that sets only domain leaves the other three
  // kinds with filterlists. The local pointer keeps the function alive during the call.
  if (l && l->domain) return l->domain(d);
  return filterlists::LookupDomain(d);
}
foundation::Result<Sources> lookupASN(std::string_view asn) {
  auto l = listLookups();
  if (l && l->asn) return l->asn(asn);
  return filterlists::LookupASNString(asn);
}
foundation::Result<Sources> lookupIP(const IP& ip) {
  auto l = listLookups();
  if (l && l->ip) return l->ip(ip);
  return filterlists::LookupIP(ip);
}
foundation::Result<Sources> lookupCountry(std::string_view c) {
  auto l = listLookups();
  if (l && l->country) return l->country(c);
  return filterlists::LookupCountry(c);
}

std::string join(const Sources& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(v[i]);
  }
  return out;
}

// The items of v in order, each once.
void makeDistinct(Sources& v) {
  std::unordered_set<std::string> seen;
  Sources out;
  out.reserve(v.size());
  for (auto& s : v) {
    // insert copies s into the set, so s can be moved to the output afterwards. For B, A, B the
    // result is B, A.
    if (seen.insert(s).second) out.push_back(std::move(s));
  }
  v = std::move(out);
}

// The union of a and b, sorted ascending, without duplicates.
Sources mergeStringList(const Sources& a, const Sources& b) {
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return Sources(all.begin(), all.end());
}

}  // namespace

void SetReverseResolver(ReverseResolver fn) {
  // An empty function is ignored, so it cannot take the one place that the first real resolver
  // gets.
  if (!fn) return;
  std::unique_lock l(hooks().mu);
  if (!hooks().reverse) hooks().reverse = std::make_shared<const ReverseResolver>(std::move(fn));
}

namespace detail {

LocationLookup SetLocationLookup(LocationLookup fn) {
  std::unique_lock l(hooks().mu);
  // Moving out leaves the hook null, so an empty fn brings back geoip::GetLocation. The previous
  // function is returned as a copy, since lookups still running may share it.
  std::shared_ptr<const LocationLookup> old = std::move(hooks().location);
  if (fn) hooks().location = std::make_shared<const LocationLookup>(std::move(fn));
  return old ? *old : LocationLookup();
}

std::vector<std::string> domainsToInspect(const Entity& e, const Context& ctx) {
  if (e.Domain.empty()) return {};
  std::vector<std::string> names{e.Domain};
  if (e.CNAMECheckEnabled() && !e.CNAME.empty()) {
    log::Tracer(ctx).Tracef("intel: CNAME filtering enabled, checking [{}] too",
                            fmt::join(e.CNAME, " "));
    names.insert(names.end(), e.CNAME.begin(), e.CNAME.end());
  }
  // The split comes after the CNAMEs were added, so with both flags on the parents of CNAME
  // targets are included too. The parts of one name stay together, in the order splitDomain gives.
  if (e.SubDomainListsEnabled()) {
    std::vector<std::string> split;
    for (const auto& n : names) {
      auto parts = splitDomain(n);
      split.insert(split.end(), std::make_move_iterator(parts.begin()),
                   std::make_move_iterator(parts.end()));
    }
    names = std::move(split);
  }
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  // This reservation is required for correctness: seen holds views into the strings of out, and a
  // reallocation would leave them dangling. At most names.size() strings are added, so the vector
  // never grows beyond it.
  out.reserve(names.size());
  for (auto& n : names) {
    if (seen.contains(n)) continue;
    out.push_back(n);
    seen.insert(out.back());
  }
  return out;
}

ListLookups SetListLookups(ListLookups l) {
  std::unique_lock lock(hooks().mu);
  std::shared_ptr<const ListLookups> old = std::move(hooks().lists);
  // When all four members are empty, nothing is stored and every lookup goes to filterlists again.
  if (l.domain || l.asn || l.ip || l.country) {
    hooks().lists = std::make_shared<const ListLookups>(std::move(l));
  }
  return old ? *old : ListLookups();
}

void ResetReverseResolverForTesting() {
  std::unique_lock l(hooks().mu);
  hooks().reverse.reset();
}

}  // namespace detail

// Set the address before the first location or IP list lookup: the loaders are not re-armed here,
// so results already loaded for an earlier address would stay. The scope is derived at the same
// time because getIPLists decides by it.
void Entity::SetIP(const network::netutils::IP& ip) {
  IP = ip;
  IPScope = network::netutils::GetIPScope(ip);
}

void Entity::ResolveSubDomainLists(const Context& ctx, bool enabled) {
  // Only a real change after loading is worth a warning. The flag is stored even then, but the
  // lists already in ListOccurences stay as they are.
  if (domainListLoaded_.load() && enabled != resolveSubDomainLists_) {
    log::Tracer(ctx).Warningf(
        "intel/filterlists: tried to change sub-domain resolving for {} but lists are already "
        "fetched",
        Domain);
  }
  resolveSubDomainLists_ = enabled;
}

void Entity::EnableCNAMECheck(const Context& ctx, bool enabled) {
  if (domainListLoaded_.load() && enabled != checkCNAMEs_) {
    log::Tracer(ctx).Warningf(
        "intel/filterlists: tried to change CNAME resolving for {} but lists are already fetched",
        Domain);
  }
  checkCNAMEs_ = enabled;
}

void Entity::loadLocation(const Context& ctx) {
  fetchLocationOnce_.Do(
      [&] {
        // Without an address the lookup ends with no error, so GetCountry and GetASN report found
        // with an empty country and 0. The list loaders therefore check for these values
        // themselves.
        if (IP.Empty()) return;
        auto loc = lookupLocation(IP);
        if (!loc) {
          log::Tracer(ctx).Warningf("intel: failed to get location data for {}: {}", IP.String(),
                                    loc.error().Message());
          // This text is also the failure signal: GetCountry and GetASN answer not found as long
          // as it is not empty.
          LocationError = loc.error().Message();
          return;
        }
        location_ = std::move(*loc);
        // The public fields are copied from location_ because it has to stay complete for
        // GetLocation.
        Country = location_->Country.ISOCode;
        Coordinates = location_->Coordinates;
        ASN = location_->AutonomousSystemNumber;
        ASOrg = location_->AutonomousSystemOrganization;
      },
      [&](std::string what) {
        log::Tracer(ctx).Warningf("intel: failed to get location data for {}: {}", IP.String(),
                                  what);
        LocationError = std::move(what);
      });
}

void Entity::reverseResolve(const Context& ctx) {
  reverseResolveOnce_.Do(
      [&] {
        if (IP.Empty()) return;
        auto hook = reverseResolver();
        // With no hook installed ReverseDomain stays empty and GetDomain answers not found. The
        // entity's single attempt is used up by this, so a hook installed later does not help it.
        if (!hook) return;
        auto domain = (*hook)(ctx, IP.String(), firewall::status::SecurityLevelNormal);
        if (!domain) {
          log::Tracer(ctx).Warningf("intel: failed to resolve IP {}: {}", IP.String(),
                                    domain.error().Message());
          return;
        }
        ReverseDomain = std::move(*domain);
      },
      [&](const std::string& what) {
        log::Tracer(ctx).Warningf("intel: failed to resolve IP {}: {}", IP.String(), what);
      });
}

std::pair<IP, bool> Entity::GetIP() const { return {IP, !IP.Empty()}; }

std::pair<geoip::Location, bool> Entity::GetLocation(const Context& ctx) {
  getLocation(ctx);
  // A missing address and a failed lookup both leave location_ unset, and the caller sees the same
  // answer for both.
  if (!location_) return {geoip::Location{}, false};
  return {*location_, true};
}

foundation::structs::StructType<Entity> Entity::Describe() {
  using foundation::structs::Field;
  return foundation::structs::Struct<Entity>(
      "intel.Entity", Field("Protocol", &Entity::Protocol), Field("Port", &Entity::Port),
      Field("Domain", &Entity::Domain), Field("ReverseDomain", &Entity::ReverseDomain),
      Field("CNAME", &Entity::CNAME), Field("IP", &Entity::IP), Field("IPScope", &Entity::IPScope),
      Field("Country", &Entity::Country), Field("Coordinates", &Entity::Coordinates),
      Field("ASN", &Entity::ASN), Field("ASOrg", &Entity::ASOrg),
      Field("LocationError", &Entity::LocationError),
      Field("BlockedByLists", &Entity::BlockedByLists),
      Field("BlockedEntities", &Entity::BlockedEntities),
      Field("ListOccurences", &Entity::ListOccurences), Field("ListsError", &Entity::ListsError));
}

void Entity::FetchData(const Context& ctx) {
  getLocation(ctx);
  LoadLists(ctx);
}

void Entity::LoadLists(const Context& ctx) {
  // The order between the kinds is not a dependency: the AS number and country loaders ask for the
  // location themselves, so this also works without FetchData. A failure in one kind does not keep
  // the others from loading.
  getDomainLists(ctx);
  getASNLists(ctx);
  getIPLists(ctx);
  getCountryLists(ctx);
}

void Entity::ResetLists() {
  BlockedByLists.clear();
  BlockedEntities.clear();
  ListOccurences.clear();
  // Flags and guards must be reset together: a flag left set makes its loader return early, and a
  // guard left done keeps the loader's body from running. Callers keep other threads away from the
  // entity meanwhile, as the map and the plain flags are not synchronised.
  domainListLoaded_ = false;
  ipListLoaded_ = false;
  countryListLoaded_ = false;
  asnListLoaded_ = false;
  resolveSubDomainLists_ = false;
  checkCNAMEs_ = false;
  loadDomainListOnce_.Reset();
  loadIPListOnce_.Reset();
  loadCountryListOnce_.Reset();
  loadAsnListOnce_.Reset();
}

void Entity::mergeList(const std::string& key, const std::vector<std::string>& ids) {
  // Returning early keeps entities that no list names out of the map; operator[] below would
  // create an empty entry for them.
  if (ids.empty()) return;
  auto& entry = ListOccurences[key];
  // Merging rather than assigning keeps identifiers already recorded under the key: B, C joined
  // with B, A gives A, B, C.
  entry = mergeStringList(entry, ids);
}

void Entity::getDomainLists(const Context& ctx) {
  if (domainListLoaded_.load()) return;
  // Passing false means that only Domain counts here; a reverse-resolved name is never looked up
  // in the lists.
  auto [domain, found] = GetDomain(ctx, false);
  // This return comes before the guard, so the one attempt is not spent: a Domain filled in later
  // can still be looked up.
  if (!found) return;
  auto tracer = log::Tracer(ctx);
  tracer.Tracef("intel: loading domain list for {}", domain);
  loadDomainListOnce_.Do(
      [&] {
        for (const auto& d : detail::domainsToInspect(*this, ctx)) {
          auto ids = lookupDomain(d);
          if (!ids) {
            tracer.Errorf("intel: failed to get domain blocklists for {}: {}", d,
                          ids.error().Message());
            ListsError = ids.error().Message();
            // The first failed name ends the whole kind. Names merged before it stay in
            // ListOccurences, and the loaded flag stays false.
            return;
          }
          mergeList(d, *ids);
        }
        // Set only after the last name is merged, since other threads take the flag as a sign that
        // this kind is finished.
        domainListLoaded_ = true;
      },
      [&](std::string what) {
        tracer.Errorf("intel: failed to get domain blocklists for {}: {}", Domain, what);
        ListsError = std::move(what);
      });
}

void Entity::getASNLists(const Context& ctx) {
  if (asnListLoaded_.load()) return;
  auto [asn, found] = GetASN(ctx);
  // An AS number of 0 stands for none known, which GetASN still reports as found.
  if (!found || asn == 0) return;
  auto tracer = log::Tracer(ctx);
  tracer.Tracef("intel: loading ASN list for {}", asn);
  loadAsnListOnce_.Do(
      [&] {
        // The plain decimal text, without an "AS" prefix, is both the lookup text and the map key:
        // 64500 becomes "64500".
        const std::string key = std::to_string(asn);
        auto ids = lookupASN(key);
        if (!ids) {
          tracer.Errorf("intel: failed to get ASN blocklist for {}: {}", asn,
                        ids.error().Message());
          ListsError = ids.error().Message();
          return;
        }
        // Merged before the flag shows: a caller that sees the flag skips
        // this guard and goes on to the next kind's merge.
        mergeList(key, *ids);
        asnListLoaded_ = true;
      },
      [&](std::string what) {
        tracer.Errorf("intel: failed to get ASN blocklist for {}: {}", asn, what);
        ListsError = std::move(what);
      });
}

void Entity::getIPLists(const Context& ctx) {
  if (ipListLoaded_.load()) return;
  if (IP.Empty()) return;
  // Addresses of other scopes are not looked up at all. To the left of :: the language ignores the
  // data member IPScope, so the name there means the enum type.
  if (IPScope != IPScope::Global && IPScope != IPScope::GlobalMulticast) return;
  auto tracer = log::Tracer(ctx);
  // One text serves as map key and in the log messages, so a blocked address later appears in
  // exactly this form.
  const std::string text = IP.String();
  tracer.Tracef("intel: loading IP list for {}", text);
  loadIPListOnce_.Do(
      [&] {
        auto ids = lookupIP(IP);
        if (!ids) {
          tracer.Errorf("intel: failed to get IP blocklist for {}: {}", text,
                        ids.error().Message());
          ListsError = ids.error().Message();
          return;
        }
        mergeList(text, *ids);
        ipListLoaded_ = true;
      },
      [&](std::string what) {
        tracer.Errorf("intel: failed to get IP blocklist for {}: {}", text, what);
        ListsError = std::move(what);
      });
}

void Entity::getCountryLists(const Context& ctx) {
  if (countryListLoaded_.load()) return;
  auto [country, found] = GetCountry(ctx);
  if (!found || country.empty()) return;
  auto tracer = log::Tracer(ctx);
  // GetCountry returns a view of the Country field; the lambdas need an owned string, also because
  // mergeList takes its key as std::string.
  const std::string code(country);
  tracer.Tracef("intel: loading country list for {}", code);
  loadCountryListOnce_.Do(
      [&] {
        auto ids = lookupCountry(code);
        if (!ids) {
          tracer.Errorf("intel: failed to load country blocklist for {}: {}", code,
                        ids.error().Message());
          ListsError = ids.error().Message();
          return;
        }
        mergeList(code, *ids);
        countryListLoaded_ = true;
      },
      [&](std::string what) {
        tracer.Errorf("intel: failed to load country blocklist for {}: {}", code, what);
        ListsError = std::move(what);
      });
}

bool Entity::MatchLists(const std::vector<std::string>& ids) {
  if (ids.empty()) return false;
  // Old results go first so that a match never mixes with an earlier one. The caller must not pass
  // this entity's own BlockedByLists as ids, because it is emptied here before ids is read.
  BlockedByLists.clear();
  BlockedEntities.clear();
  // The set holds views into ids, which outlives it, so no identifier is copied.
  const std::unordered_set<std::string_view> asked(ids.begin(), ids.end());
  // The map runs in key order. With "DE" named by B, "example.com." named by A and C, and A and B
  // asked for, BlockedByLists becomes B, A and BlockedEntities becomes "DE", "example.com.".
  for (const auto& [entity, lists] : ListOccurences) {
    for (const auto& id : lists) {
      if (!asked.contains(id)) continue;
      BlockedByLists.push_back(id);
      BlockedEntities.push_back(entity);
    }
  }
  // Repeats are normal before this step: an entity is added once for each matching list, and a
  // list once for each entity it names.
  makeDistinct(BlockedByLists);
  makeDistinct(BlockedEntities);
  return !BlockedByLists.empty();
}

intel::ListBlockReason Entity::ListBlockReason() const {
  // The identifiers that matched last time count as active; whatever else names a blocked entity
  // counts as inactive. If A matched and "example.com." is named by A and C, its ActiveLists is A
  // and its InactiveLists is C. MatchLists must have run before, otherwise the reason has no
  // matches.
  const std::unordered_set<std::string_view> blocked(BlockedByLists.begin(), BlockedByLists.end());
  std::vector<ListMatch> matches;
  matches.reserve(BlockedEntities.size());
  for (const auto& entity : BlockedEntities) {
    ListMatch m;
    m.Entity = entity;
    auto it = ListOccurences.find(entity);
    // The fields are public and may have changed since the match; an entity no longer in the map
    // yields a match with two empty lists.
    if (it != ListOccurences.end()) {
      for (const auto& id : it->second) {
        (blocked.contains(id) ? m.ActiveLists : m.InactiveLists).push_back(id);
      }
    }
    matches.push_back(std::move(m));
  }
  // The namespace is needed because inside the class the bare name means this method, not the
  // type.
  return intel::ListBlockReason(std::move(matches));
}

std::string ListMatch::String() const {
  std::string inactive;
  if (!InactiveLists.empty()) inactive = " and in deactivated lists " + join(InactiveLists, ", ");
  return fmt::format("{} in activated lists {}{}", Entity, join(ActiveLists, ","), inactive);
}

foundation::structs::StructType<ListMatch> ListMatch::Describe() {
  using foundation::structs::Field;
  return foundation::structs::Struct<ListMatch>(
      "intel.ListMatch", Field("Entity", &ListMatch::Entity),
      Field("ActiveLists", &ListMatch::ActiveLists),
      Field("InactiveLists", &ListMatch::InactiveLists));
}

std::string ListBlockReason::String() const {
  std::string out;
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i > 0) out.append(" and ");
    out.append(matches[i].String());
  }
  return out;
}

foundation::structs::StructType<ListBlockReason> ListBlockReason::Describe() {
  return foundation::structs::Struct<ListBlockReason>(
      "intel.ListBlockReason",
      foundation::structs::Field("Filterlists", &ListBlockReason::matches, "filterlists"));
}

foundation::structs::Value ListBlockReason::RecordValue() const {
  return foundation::structs::Value::Ref(this, foundation::structs::TypeOf<ListBlockReason>());
}

foundation::Result<std::string> ListBlockReason::MarshalJSON() const {
  return foundation::structs::MarshalJSON(*this);
}

std::vector<network::dnsmsg::RR> ListBlockReason::GetExtraRRs(
    const foundation::concurrency::Context& ctx, const network::dnsmsg::Message&) const {
  std::vector<network::dnsmsg::RR> out;
  auto add = [&](const std::string& msg) {
    // The record's text is taken as it is: no name in it can change the record.
    auto rr = nameserver::nsutil::MakeMessageRecord(log::InfoLevel, msg);
    // A record that cannot be built is logged and left out; the remaining ones are still returned.
    if (!rr) {
      log::Tracer(ctx).Errorf("intel: failed to create TXT RR for block reason: {}",
                              rr.error().Message());
      return;
    }
    out.push_back(std::move(*rr));
  };
  for (const auto& m : matches) {
    // The record for the active lists comes directly before the one for the same entity's inactive
    // lists, so a reader of the reply sees them in pairs.
    add(fmt::format("{} is blocked by filter lists {}", m.Entity, join(m.ActiveLists, ", ")));
    if (!m.InactiveLists.empty()) {
      add(fmt::format("{} would be blocked by filter lists {}", m.Entity,
                      join(m.InactiveLists, ", ")));
    }
  }
  return out;
}

void InitComponent() {
  static std::once_flag once;
  // Later and concurrent calls return only once the first has finished. The three modules are
  // initialised before "intel" is registered, since it names them as its dependencies.
  std::call_once(once, [] {
    modules::InitComponent();
    geoip::InitComponent();
    filterlists::InitComponent();
    customlists::InitComponent();
    modules::Register("intel", nullptr, nullptr, nullptr, {"geoip", "filterlists", "customlists"});
  });
}

}  // namespace firewall::intel
