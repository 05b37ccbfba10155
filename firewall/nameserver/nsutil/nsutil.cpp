/*
 * Builds DNS replies locally and attaches explanatory TXT records to them. The factories move
 * their settings into shared const objects that the returned functions capture, so copies of a
 * responder share them and calls only read them. Each call starts from ReplyTo, settles the
 * response code and then lets AddMessagesToReply add the messages.
 */
#include "firewall/nameserver/nsutil/nsutil.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

namespace firewall::nameserver::nsutil {

namespace errors = foundation::errors;
namespace log = foundation::log;

const Error& ErrNilRR() {
  // Made on the first call and returned by reference, so callers all see the same object.
  static const Error e = errors::Sentinel("is nil");
  return e;
}

namespace {

constexpr uint32_t kAnswerTTL = 1;

// What a responder was made with; shared by the copies of its function.
struct Responder {
  std::string name;
  std::string ipv4Answer;
  std::string ipv6Answer;
  std::vector<std::string> messages;
};

dnsmsg::Message respond(const Responder& r, const Context& ctx, const dnsmsg::Message& request) {
  dnsmsg::Message reply = dnsmsg::Message::ReplyTo(request);
  bool failed = false;
  size_t n = request.Count(dnsmsg::Section::Question);
  for (size_t i = 0; i < n; i++) {
    dnsmsg::RR q = request.At(dnsmsg::Section::Question, i);
    const std::string* answer = nullptr;
    if (q.Type() == dnsmsg::TypeA) {
      answer = &r.ipv4Answer;
    } else if (q.Type() == dnsmsg::TypeAAAA) {
      answer = &r.ipv6Answer;
    } else {
      // Other question types add no answer and do not count as failures, so a request with just an
      // MX question ends as a name error.
      continue;
    }
    // The asked name goes in as it is, never through zone text.
    auto rr = dnsmsg::RR::WithRData(q.Owner(), q.Type(), kAnswerTTL, *answer);
    if (!rr) {
      log::Tracer(ctx).Errorf("nameserver: failed to create {} response for {}: {}", r.name,
                              q.Owner().String(), rr.error());
      // One failed question does not stop the others; the flag matters only if no answer is made
      // at all.
      failed = true;
      continue;
    }
    if (Error err = reply.Append(dnsmsg::Section::Answer, std::move(*rr))) {
      log::Tracer(ctx).Errorf("nameserver: failed to create {} response for {}: {}", r.name,
                              q.Owner().String(), err);
      failed = true;
    }
  }
  // The code follows from what the answer section really holds. If the A answer succeeds and the
  // AAAA answer fails, the count is 1 and the reply is a success; if both fail, it is a server
  // failure.
  size_t answers = reply.Count(dnsmsg::Section::Answer);
  if (failed && answers == 0) {
    reply.SetRcode(dnsmsg::RcodeServerFailure);
  } else if (answers > 0) {
    reply.SetRcode(dnsmsg::RcodeSuccess);
  } else {
    reply.SetRcode(dnsmsg::RcodeNameError);
  }
  // Messages go to the additional section, so they never count as answers.
  AddMessagesToReply(ctx, reply, log::InfoLevel, r.messages);
  return reply;
}

}  // namespace

ResponderFunc createResponderFunc(std::string responderName, std::string ipv4Answer,
                                  std::string ipv6Answer, std::vector<std::string> messages) {
  auto r = std::make_shared<const Responder>(Responder{
      std::move(responderName), std::move(ipv4Answer), std::move(ipv6Answer), std::move(messages)});
  return ResponderFunc([r](const Context& ctx, const dnsmsg::Message& request) {
    return respond(*r, ctx, request);
  });
}

ResponderFunc BlockIP(std::vector<std::string> messages) {
  // The addresses stay text here; respond hands them to WithRData for each matching question.
  return createResponderFunc("blocking", "0.0.0.17", "::17", std::move(messages));
}

ResponderFunc ServerFailure(std::vector<std::string> messages) {
  auto msgs = std::make_shared<const std::vector<std::string>>(std::move(messages));
  return ResponderFunc([msgs](const Context& ctx, const dnsmsg::Message& request) {
    dnsmsg::Message reply = dnsmsg::Message::ReplyTo(request);
    reply.SetRcode(dnsmsg::RcodeServerFailure);
    AddMessagesToReply(ctx, reply, log::InfoLevel, *msgs);
    return reply;
  });
}

Result<dnsmsg::RR> MakeMessageRecord(log::Severity level, std::string_view msg) {
  std::string owner(log::String(level));
  // Lowercases the level's text for the owner name, so "INFO" would give "info.gatewright.". The
  // lambda takes unsigned char because std::tolower is undefined for negative values other than
  // EOF.
  std::transform(owner.begin(), owner.end(), owner.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  owner.push_back('.');
  owner.append(MessageRecordLabel);
  owner.push_back('.');
  auto name = dnsmsg::Name::Parse(owner);
  if (!name) return errors::Unexpected(name.error());
  // The message is the record's text as it is: no zone-file syntax applies,
  // so quotes, backslashes and ";" in it stay text.
  return dnsmsg::RR::NewTXT(*name, 0, msg);
}

void AddMessagesToReply(const Context& ctx, dnsmsg::Message& reply, log::Severity level,
                        const std::vector<std::string>& messages) {
  for (const auto& msg : messages) {
    if (msg.empty()) continue;
    auto rr = MakeMessageRecord(level, msg);
    // Folds both kinds of failure into one err: a record that could not be made and one that could
    // not be appended. The record is moved from only when rr holds one.
    Error err = rr ? reply.Append(dnsmsg::Section::Additional, std::move(*rr)) : rr.error();
    if (err) log::Tracer(ctx).Warningf("nameserver: failed to add message to reply: {}", err);
  }
}

}  // namespace firewall::nameserver::nsutil
