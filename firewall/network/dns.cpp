// DNS replies by verdict, the informational records of a connection, and
// the writer that saves open DNS requests once they are a few seconds old.
#include <chrono>

#include <fmt/format.h>

#include "firewall/nameserver/nsutil/nsutil.hpp"
#include "firewall/network/connection.hpp"
#include "firewall/network/internal.hpp"
#include "foundation/concurrency/ticker.hpp"
#include "foundation/log/log.hpp"

namespace firewall::network {

namespace log = foundation::log;
namespace nsutil = nameserver::nsutil;

// Returns no message for a dropped connection, so callers must handle an empty result as "send
// nothing".
std::optional<dnsmsg::Message> Connection::ReplyWithDNS(const Context& ctx,
                                                        const dnsmsg::Message& request) {
  switch (Verdict) {
    case VerdictBlock:
    case VerdictFailed:
      return nsutil::createResponderFunc("blocking", "0.0.0.17", "::17", {})
          .ReplyWithDNS(ctx, request);
    case VerdictDrop:
      return std::nullopt;
    // The remaining verdicts have no reply of their own here. The asker gets a server failure with
    // a message that names the misuse.
    default: {
      dnsmsg::Message reply = nsutil::ServerFailure({}).ReplyWithDNS(ctx, request);
      nsutil::AddMessagesToReply(ctx, reply, log::ErrorLevel,
                                 {"INTERNAL ERROR: incorrect use of Connection DNS Responder"});
      return reply;
    }
  }
}

std::vector<dnsmsg::RR> Connection::GetExtraRRs(const Context& ctx,
                                                const dnsmsg::Message& request) {
  log::Severity level = Verdict == VerdictFailed ? log::ErrorLevel : log::InfoLevel;
  auto rr = nsutil::MakeMessageRecord(level, fmt::format("{}: {}", Verb(Verdict), Reason.Msg));
  if (!rr) {
    log::Tracer(ctx).Warningf("filter: failed to add informational record to reply: {}",
                              rr.error().Message());
    // Without the first record the provider is not asked either, so the result is empty as a
    // whole.
    return {};
  }
  std::vector<dnsmsg::RR> out;
  out.push_back(std::move(*rr));
  if (auto* p = Reason.Context.RRProvider()) {
    for (auto& extra : p->GetExtraRRs(ctx, request)) out.push_back(std::move(extra));
  }
  return out;
}

// Locks the map first and each connection second. Code that holds a connection's lock must not
// wait for the map's lock, or the two could block each other.
void writeOpenDNSRequestsToDB() {
  std::lock_guard l(openDNSRequestsLock());
  int64_t limit = nowUnix() - openDNSRequestLimitSeconds;
  auto& open = openDNSRequests();
  for (auto it = open.begin(); it != open.end();) {
    const ConnectionPtr& conn = it->second;
    conn->Lock();
    // With a limit of 3 seconds and a clock at 1000, a request that ended at 996 is saved and one
    // at 997 waits.
    bool save = conn->Ended < limit;
    if (save) conn->Save();
    conn->Unlock();
    // conn refers to the pointer inside the map entry, so the unlock has to come before the erase.
    it = save ? open.erase(it) : std::next(it);
  }
}

Error openDNSRequestWriter(const Context& ctx) {
  foundation::concurrency::Ticker ticker{detail::writerTick()};
  for (;;) {
    // Receive fails once the context is done, which is the normal end of the worker and therefore
    // no error.
    if (!ticker.C().Receive(ctx).ok()) {
      ticker.Stop();
      return {};
    }
    writeOpenDNSRequestsToDB();
  }
}

}  // namespace firewall::network
