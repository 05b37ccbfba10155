// Pieces from which the nameserver builds its own DNS replies: responders
// that answer without asking upstream, informational TXT records that
// explain a reply, and the interface of anything that supplies such records.
//
// Informational records are named "<level>.gatewright." (level: "trac",
// "debu", "info", "warn", "erro", "crit" or "none"), have TTL 0 and hold the
// message as TXT text, unchanged and split into strings of 255 bytes.
//
// Nothing here keeps shared state: responders hold only what they were made
// with, so any number of threads may call them at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/network/dnsmsg/dnsmsg.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/log/log.hpp"

namespace firewall::nameserver::nsutil {

using foundation::Error;
using foundation::Result;
using foundation::concurrency::Context;
namespace dnsmsg = firewall::network::dnsmsg;

// The pseudo top-level label of informational records.
inline constexpr std::string_view MessageRecordLabel = "gatewright";

// "is nil": the record parser gave neither a record nor an error.
const Error& ErrNilRR();

// A function that answers a DNS request.
class ResponderFunc {
 public:
  using Fn = std::function<dnsmsg::Message(const Context&, const dnsmsg::Message&)>;
  ResponderFunc() = default;
  explicit ResponderFunc(Fn fn) : fn_(std::move(fn)) {}
  explicit operator bool() const { return static_cast<bool>(fn_); }
  // Calls the function. REQUIRES: the responder is not empty.
  dnsmsg::Message ReplyWithDNS(const Context& ctx, const dnsmsg::Message& request) const {
    return fn_(ctx, request);
  }

 private:
  Fn fn_;
};

// Anything that supplies extra records explaining a reply.
class RRProvider {
 public:
  virtual ~RRProvider() = default;
  virtual std::vector<dnsmsg::RR> GetExtraRRs(const Context& ctx,
                                              const dnsmsg::Message& request) const = 0;
};

// BlockIP answers A questions with 0.0.0.17 and AAAA questions with ::17
// (TTL 1), adding the messages as informational records.
ResponderFunc BlockIP(std::vector<std::string> messages);

// ServerFailure answers with response code 2 and the messages.
ResponderFunc ServerFailure(std::vector<std::string> messages);

// createResponderFunc answers A and AAAA questions with the fixed answers
// (presentation text of the address). Every answer is owned by the asked
// name. Response code: success with at least one answer, server failure
// when an answer could not be made and there is none, else name error.
ResponderFunc createResponderFunc(std::string responderName, std::string ipv4Answer,
                                  std::string ipv6Answer, std::vector<std::string> messages);

// MakeMessageRecord makes one informational record.
Result<dnsmsg::RR> MakeMessageRecord(foundation::log::Severity level, std::string_view msg);

// AddMessagesToReply appends an informational record per non-empty message
// to the reply's additional section; failures are logged and skipped.
void AddMessagesToReply(const Context& ctx, dnsmsg::Message& reply, foundation::log::Severity level,
                        const std::vector<std::string>& messages);

}  // namespace firewall::nameserver::nsutil
