// Multicast DNS: a listener that keeps four UDP sockets (multicast and
// unicast, IPv4 and IPv6) and writes every usable response into the answer
// cache, and the transport of the built-in "mdns" resolver, which sends
// one-shot questions to the groups and waits briefly for the answer.
//
// Four reader threads (one per socket) feed one handler thread through a
// queue of 32 messages; only the handler writes multicast answers. Queries
// and the handler meet in the question table under its lock, held only for
// single table operations.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "firewall/resolver/resolver.hpp"

namespace firewall::resolver {

// Class IN with the unicast-response bit set.
inline constexpr uint16_t DNSClassMulticast = 32769;
// Minimum lifetime of cached multicast answers, in seconds.
inline constexpr uint32_t minMDnsTTL = 60;

// Bounds on what answers nobody asked for can make us store. Any sender on
// the link can send them, so each sender gets a share, the whole gets a cap,
// and they live briefly (no stale copy is kept after they expire).
struct MDNSLimits {
  // Unsolicited answers cached at once; the oldest goes first.
  size_t maxUnsolicited = 512;
  // Of them from one sender address (also the most one message can add).
  size_t maxPerSender = 64;
  // Longest lifetime of an unsolicited answer (at least minMDnsTTL).
  std::chrono::seconds maxUnsolicitedTTL{120};
  // Records kept in one section of a cached answer that responses merge into.
  size_t maxRecordsPerSection = 64;
};
MDNSLimits mdnsLimits();
void setMDNSLimits(const MDNSLimits& limits);

// The listening half; run by the module as the service worker "mdns handler".
// Ends without error when ctx ends.
Error listenToMDNS(const Context& ctx);

// The querying half: the question to the groups, the answer, the cached
// answer, or a name-error answer after one second.
Result<RRCachePtr> queryMulticastDNS(const Context& ctx, const Query& q);

// The transport of the "mdns" resolver; it has no state and never fails.
class mDNSResolverConn final : public ResolverConn {
 public:
  bool IsFailing() override { return false; }
  Result<RRCachePtr> Query(const Context& ctx, resolver::Query& q) override {
    return queryMulticastDNS(ctx, q);
  }
  void ReportFailure() override {}
  void ResetFailure() override {}
};

namespace detail {
// The message handler's work on one message from sender `from` (the
// listener's handler thread, tests and fuzzing).
void handleMDNSMessage(const dnsmsg::Message& msg, const netutils::IP& from);
// Whether the listener has a unicast socket to ask from.
bool mdnsListeningForTesting();
// Changes how long a query waits for its answer (tests on a busy machine).
void setAnswerWaitForTesting(std::chrono::milliseconds wait);
// Makes a query pause between sending its question and waiting for the
// answer, as a busy machine can (0: no pause).
void setPauseBeforeWaitForTesting(std::chrono::milliseconds pause);
// Unsolicited answers counted now.
size_t unsolicitedCountForTesting();
// Forgets the question table and the unsolicited answers (not the cache).
void resetMDNSForTesting();
}  // namespace detail

}  // namespace firewall::resolver
