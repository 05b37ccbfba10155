// Inside the resolver: access to the loaded lists for the API and the
// debug report.
#pragma once

#include <functional>
#include <vector>

#include "firewall/resolver/resolver.hpp"

namespace firewall::resolver {

// Runs fn on the global list under resolversLock, held exclusively or shared.
void withGlobalResolvers(bool exclusive,
                         const std::function<void(const std::vector<ResolverPtr>&)>& fn);

}  // namespace firewall::resolver
