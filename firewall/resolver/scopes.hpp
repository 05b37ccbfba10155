// Which resolvers may serve a query, and in which order.
#pragma once

#include <string>
#include <vector>

#include "firewall/resolver/resolver.hpp"

namespace firewall::resolver {

inline constexpr std::string_view SourceEnv = "env";
inline constexpr std::string_view SourceSystem = "system";
inline constexpr std::string_view SourceMDNS = "mdns";
inline constexpr std::string_view SourceSpecial = "special";
inline constexpr std::string_view SourceConfig = "config";

struct ScopeSelection {
  std::vector<ResolverPtr> resolvers;
  std::string primarySource;
  // A negative answer is not final: ask the next resolver.
  bool tryAll = false;
};

// Needs the query's dotPrefixedFQDN (see check in resolve.hpp).
ScopeSelection GetResolversInScope(const Context& ctx, const Query& q);
std::vector<ResolverPtr> addResolvers(const Context& ctx, const Query& q,
                                      std::vector<ResolverPtr> selected,
                                      const std::vector<ResolverPtr>& add);
// Whether r may serve q; the reason when not.
Error checkResolverCompliance(const Resolver& r, const Query& q);

bool domainInList(std::string_view dotPrefixedFQDN, const std::vector<std::string>& list);

}  // namespace firewall::resolver
