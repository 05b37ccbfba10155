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

// The stored cache keeps at most this many name records (by default
// defaultMaxStoredAnswers, about 27 MB): past it, answers that expired go
// first, then the oldest records. Below it, expired answers stay their
// overtime as backups.
inline constexpr size_t defaultMaxStoredAnswers = 50000;
size_t maxStoredAnswers();
void setMaxStoredAnswers(size_t n);
// Counts what an earlier run stored (the module's start runs it on a
// worker) and removes what is over the cap.
Error countStoredAnswers(const Context& ctx);
size_t storedAnswersCountForTesting();
// Drops every parsed answer (a fresh database).
void forgetParsedAnswers();

// Multicast answers nobody asked for are kept in memory, never stored; the
// cache look-up consults them first. A copy of the fresh one for the
// question, or null.
RRCachePtr unsolicitedMDNSAnswer(std::string_view domain, uint16_t qtype);
void forgetUnsolicitedMDNSAnswers();
size_t parsedAnswersForTesting();

// Splits "host:port" or "[host]:port"; false when either part is missing.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port);

}  // namespace firewall::resolver
