// Inside the resolver: access to the loaded lists for the API and the
// debug report.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// The answer cache keeps up to this many answers parsed in memory, so that
// a hit neither reads the storage nor parses record texts.
inline constexpr size_t maxParsedAnswers = 16384;
// Every write or deletion of a stored name record goes through these (or
// NameRecord::Save), which keep the parsed answers in step with the storage.
Error putNameRecord(const std::shared_ptr<NameRecord>& n);
Error deleteNameRecord(std::string_view domain, std::string_view qtype);
// Drops every parsed answer (a fresh database).
void forgetParsedAnswers();
size_t parsedAnswersForTesting();

// Splits "host:port" or "[host]:port"; false when either part is missing.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port);

}  // namespace firewall::resolver
