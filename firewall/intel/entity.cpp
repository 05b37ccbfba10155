#include "firewall/intel/entity.hpp"

#include <memory>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/ranges.h>

#include "firewall/intel/filterlists/filterlists.hpp"
#include "firewall/intel/geoip/geoip.hpp"
#include "firewall/intel/publicsuffix.hpp"
#include "firewall/status/status.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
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
  std::shared_mutex mu;
  std::shared_ptr<const ReverseResolver> reverse;     // guarded by mu
  std::shared_ptr<const detail::LocationLookup> location;  // guarded by mu
  std::shared_ptr<const detail::ListMatcher> lists;        // guarded by mu
};

Hooks& hooks() {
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
    std::shared_lock l(hooks().mu);
    fn = hooks().location;
  }
  if (fn) return (*fn)(ip);
  return geoip::GetLocation(ip);
}

}  // namespace

void SetReverseResolver(ReverseResolver fn) {
  if (!fn) return;
  std::unique_lock l(hooks().mu);
  if (!hooks().reverse) hooks().reverse = std::make_shared<const ReverseResolver>(std::move(fn));
}

namespace detail {

LocationLookup SetLocationLookup(LocationLookup fn) {
  std::unique_lock l(hooks().mu);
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
  out.reserve(names.size());
  for (auto& n : names) {
    if (seen.contains(n)) continue;
    out.push_back(n);
    seen.insert(out.back());
  }
  return out;
}

ListMatcher SetListMatcher(ListMatcher fn) {
  std::unique_lock l(hooks().mu);
  std::shared_ptr<const ListMatcher> old = std::move(hooks().lists);
  if (fn) hooks().lists = std::make_shared<const ListMatcher>(std::move(fn));
  return old ? *old : ListMatcher();
}

std::optional<std::any> matchLists(Entity& e, const std::vector<std::string>& ids) {
  std::shared_ptr<const ListMatcher> fn;
  {
    std::shared_lock l(hooks().mu);
    fn = hooks().lists;
  }
  if (!fn) return std::nullopt;
  return (*fn)(e, ids);
}

void ResetReverseResolverForTesting() {
  std::unique_lock l(hooks().mu);
  hooks().reverse.reset();
}

}  // namespace detail

void Entity::SetIP(const network::netutils::IP& ip) {
  IP = ip;
  IPScope = network::netutils::GetIPScope(ip);
}

void Entity::ResolveSubDomainLists(const Context& ctx, bool enabled) {
  // Once the domain lists are loaded, a change here is only logged; that
  // check joins with the list loaders.
  resolveSubDomainLists_ = enabled;
}

void Entity::EnableCNAMECheck(const Context& ctx, bool enabled) {
  // As with ResolveSubDomainLists.
  checkCNAMEs_ = enabled;
}

void Entity::loadLocation(const Context& ctx) {
  fetchLocationOnce_.Do(
      [&] {
        if (IP.Empty()) return;
        auto loc = lookupLocation(IP);
        if (!loc) {
          log::Tracer(ctx).Warningf("intel: failed to get location data for {}: {}", IP.String(),
                                    loc.error().Message());
          LocationError = loc.error().Message();
          return;
        }
        location_ = std::move(*loc);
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
      Field("LocationError", &Entity::LocationError));
}

void Entity::FetchData(const Context& ctx) {
  getLocation(ctx);
  // The filter lists load here once their loaders join.
}

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    modules::InitComponent();
    geoip::InitComponent();
    filterlists::InitComponent();
    // "customlists" registers itself once it is built in.
    modules::Register("intel", nullptr, nullptr, nullptr, {"geoip", "filterlists", "customlists"});
  });
}

}  // namespace firewall::intel
