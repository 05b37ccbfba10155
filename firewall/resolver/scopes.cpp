// Resolver selection by the name's scope and the security-level options.
#include "firewall/resolver/scopes.hpp"

#include <algorithm>

#include "firewall/netenv/online.hpp"
#include "foundation/log/log.hpp"

namespace firewall::resolver {

namespace log = foundation::log;

// A plain suffix test with no label parsing, so the dots carry the label boundary: an entry
// ".local." matches ".printer.local." and ".local." itself, but not ".notlocal.". An empty list
// matches nothing.
bool domainInList(std::string_view dotPrefixedFQDN, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& d) { return dotPrefixedFQDN.ends_with(d); });
}

// The first rule that fails decides the error, and an empty Error means r may be used. The three
// level rules look at the resolver alone; the last one also needs the query's name.
Error checkResolverCompliance(const Resolver& r, const Query& q) {
  const auto& info = *r.Info;
  if (noInsecureProtocols(q.SecurityLevel) && info.Type != ServerTypeDoT &&
      info.Type != ServerTypeDoH && info.Type != ServerTypeEnv) {
    return errInsecureProtocol();
  }
  if (noAssignedNameservers(q.SecurityLevel) && info.Source == ServerSourceOperatingSystem) {
    return errAssignedServer();
  }
  if (noMulticastDNS(q.SecurityLevel) && info.Source == ServerSourceMDNS) {
    return errMulticastDNS();
  }
  if (r.SearchOnly && !domainInList(q.dotPrefixedFQDN, r.Search)) return errOutOfScope();
  return {};
}

// Appends to the list it was given, so the order of calls is the order of the result. Callers move
// their list in and must take the returned one back.
std::vector<ResolverPtr> addResolvers(const Context& ctx, const Query& q,
                                      std::vector<ResolverPtr> selected,
                                      const std::vector<ResolverPtr>& add) {
  auto tracer = log::Tracer(ctx);
  for (const auto& r : add) {
    if (Error err = checkResolverCompliance(*r, q)) {
      tracer.Tracef("skipping non-compliant resolver {}: {}", r->Info->DescriptiveName(),
                    err.Message());
      continue;
    }
    // The first occurrence keeps its place: a resolver already added for a scope is not added
    // again from a later list.
    std::string id = r->Info->ID();
    if (std::any_of(selected.begin(), selected.end(),
                    [&](const ResolverPtr& s) { return s->Info->ID() == id; })) {
      continue;
    }
    // Never ask a resolver for its own name.
    if (r->Info->Source == ServerSourceConfigured && r->Info->IP.Empty() &&
        isResolverInitDomain(q.FQDN)) {
      continue;
    }
    selected.push_back(r);
  }
  return selected;
}

ScopeSelection GetResolversInScope(const Context& ctx, const Query& q) {
  const std::string& name = q.dotPrefixedFQDN;
  if (domainInList(name, internalSpecialUseDomains())) {
    return {{envResolver()}, std::string(SourceEnv), false};
  }
  // One consistent view of the lists, taken under the read lock.
  auto lists = resolverListsForTesting();
  // With no system resolver loaded, a connectivity name goes on through the normal selection
  // below.
  if (netenv::IsConnectivityDomain(q.FQDN) && !lists.system.empty()) {
    return {lists.system, std::string(SourceSystem), false};
  }
  std::vector<ResolverPtr> selected;
  // Every matching scope contributes, in the order of the list, not just the longest match:
  // ".host.corp.example." takes resolvers from both ".corp.example." and ".example.".
  for (const auto& s : lists.scopes) {
    if (name.ends_with(s.Domain)) selected = addResolvers(ctx, q, std::move(selected), s.Resolvers);
  }
  if (domainInList(name, multicastDomains())) {
    selected = addResolvers(ctx, q, std::move(selected), {mDNSResolver()});
    selected = addResolvers(ctx, q, std::move(selected), lists.local);
    selected = addResolvers(ctx, q, std::move(selected), lists.system);
    return {std::move(selected), std::string(SourceMDNS), true};
  }
  if (domainInList(name, specialUseDomains()) || domainInList(name, specialServiceDomains())) {
    selected = addResolvers(ctx, q, std::move(selected), lists.local);
    selected = addResolvers(ctx, q, std::move(selected), lists.system);
    return {std::move(selected), std::string(SourceSpecial), true};
  }
  // Only names that no branch above has returned for get here, and the scope resolvers found
  // earlier stay ahead of the global ones.
  selected = addResolvers(ctx, q, std::move(selected), lists.global);
  return {std::move(selected), std::string(SourceConfig), false};
}

}  // namespace firewall::resolver
