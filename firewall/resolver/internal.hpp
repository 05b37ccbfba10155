// Inside the resolver: access to the loaded lists for the API and the
// debug report.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "firewall/network/dnsmsg/dnsmsg.hpp"

#include "firewall/resolver/resolver.hpp"

namespace firewall::resolver {

// Runs fn on the global list under resolversLock, held exclusively or shared.
void withGlobalResolvers(bool exclusive,
                         const std::function<void(const std::vector<ResolverPtr>&)>& fn);

// The cache record of a reply to the question (fqdn, qtype) from the resolver info.
RRCachePtr newRRCacheFromReply(const std::string& fqdn, uint16_t qtype,
                               const dnsmsg::Message& reply, const ResolverInfo& info);

// Splits "host:port" or "[host]:port"; false when either part is missing.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port);

}  // namespace firewall::resolver
