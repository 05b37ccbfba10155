// Endpoint rules: the language that permits or denies a remote end.
//
// A rule is one line: a sign ("+" permits, "-" denies), a value naming the
// remote end (anything, an IP address, a network, a country, an AS number,
// a network scope, filter lists or a domain pattern), optionally an IP
// protocol with a port or port range, optionally a "#" comment:
//
//   + *.example.com TCP/443
//   - 10.0.0.0/8
//   + localhost,lan
//
// A parsed list is matched against an entity: the first rule whose result
// is other than NoMatch decides. Rules are immutable after parsing and may
// be matched from any number of threads; matching reads and (through its
// lazy loaders) fills the entity, so a shared entity is locked around it.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firewall/intel/entity.hpp"
#include "firewall/intel/reason.hpp"
#include "firewall/network/netutils/ip.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::structs {
class Value;
}

namespace firewall::profile::endpoints {

using foundation::Error;
using foundation::concurrency::Context;

enum class EPResult : uint8_t {
  NoMatch = 0,
  MatchError = 1,
  Denied = 2,
  Permitted = 3,
};

// "No Match", "Match Error", "Denied", "Permitted"; "Unknown" otherwise.
std::string_view String(EPResult r);

// Why a rule decided.
using Reason = intel::Reason;

// The result of matching: the verdict and, unless NoMatch, its reason.
using Verdict = std::pair<EPResult, std::shared_ptr<const Reason>>;

// A rule's reason.
class reason final : public Reason {
 public:
  reason() = default;
  // Copies keep their own record form of Extra.
  reason(const reason& o);
  reason& operator=(const reason& o);

  std::string_view description;  // one of the kinds' fixed texts
  std::string Filter;            // the rule's text form
  std::string Value;   // the matched value
  bool Permitted = false;
  // Set before the reason is shared; SetExtra keeps the record form in step.
  std::map<std::string, std::any> Extra;

  // "allowed by rule: " or "denied by rule: ", the description, a blank and
  // the rule without its sign.
  std::string String() const override;
  // The reason itself (a copy).
  std::any Context() const override { return *this; }
  // This object as {"Filter", "Value", "Permitted", "Extra"}.
  foundation::structs::Value RecordValue() const override;
  void SetExtra(std::string key, std::any value);

  static foundation::structs::StructType<reason> Describe();

 private:
  // Extra as records show it; refers into Extra.
  std::map<std::string, foundation::structs::Value> extraRecord_;
};

// One rule.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual Verdict Matches(const Context& ctx, intel::Entity& entity) const = 0;
  // The rule's text form.
  virtual std::string String() const = 0;

 protected:
  // Which built-in kind this is (0: another), so that lists can call the
  // built-in kinds directly: matching a long list is dominated by calls.
  enum class builtin : uint8_t { other, any, ip, ipRange, country, asn, scope, lists, domain };
  explicit Endpoint(builtin kind = builtin::other) : kind_(kind) {}

 private:
  friend class Endpoints;
  const builtin kind_;
};

// What every kind has: the protocol and port restriction and the sign.
class EndpointBase : public Endpoint {
 public:
  explicit EndpointBase(builtin kind) : Endpoint(kind) {}

  uint8_t Protocol = 0;    // IP protocol number, 0 = any
  uint16_t StartPort = 0;  // 0 = any port
  uint16_t EndPort = 0;    // equal to StartPort for a single port
  bool Permitted = false;  // a "+" rule

  // Made once when parsed; a rule built by hand renders on each call.
  std::string String() const final { return text_.empty() ? renderPPP() : text_; }

 protected:
  // The entity's protocol and destination port pass the rule's restriction.
  bool matchesPPP(const intel::Entity& e) const;
  // The rule's verdict when matchesPPP holds, else NoMatch. Kept out of
  // line so that the value tests, which mostly fail, stay small.
  [[gnu::noinline]] Verdict match(const intel::Entity& e, std::string_view value,
                                  std::string_view description, std::string_view extraKey = {},
                                  std::any extraValue = {}) const;
  [[gnu::noinline]] std::shared_ptr<const Reason> makeReason(std::string_view value,
                                                             std::string_view description,
                                                             std::string_view extraKey = {},
                                                             std::any extraValue = {}) const;
  // The value as shown in the text form.
  virtual std::string valueText() const = 0;

 private:
  friend struct parser;
  std::string renderPPP() const;
  std::string text_;  // String(), made once after parsing
};

class EndpointAny final : public EndpointBase {
 public:
  EndpointAny() : EndpointBase(builtin::any) {}
  Verdict Matches(const Context& ctx, intel::Entity& entity) const override;

 private:
  std::string valueText() const override { return "*"; }
};

class EndpointIP final : public EndpointBase {
 public:
  EndpointIP() : EndpointBase(builtin::ip) {}
  network::netutils::IP IP;
  Verdict Matches(const Context& ctx, intel::Entity& entity) const override;

 private:
  std::string valueText() const override { return IP.String(); }
};

class EndpointIPRange final : public EndpointBase {
 public:
  EndpointIPRange() : EndpointBase(builtin::ipRange) {}
  network::netutils::IPNet Net;
  Verdict Matches(const Context& ctx, intel::Entity& entity) const override;

 private:
  std::string valueText() const override { return Net.String(); }
};

class EndpointCountry final : public EndpointBase {
 public:
  EndpointCountry() : EndpointBase(builtin::country) {}
  std::string Country;  // two upper-case letters
  Verdict Matches(const Context& ctx, intel::Entity& entity) const override;

 private:
  std::string valueText() const override { return Country; }
};

class EndpointASN final : public EndpointBase {
 public:
  EndpointASN() : EndpointBase(builtin::asn) {}
  uint64_t ASN = 0;
  Verdict Matches(const Context& ctx, intel::Entity& entity) const override;

 private:
  std::string valueText() const override;
};

inline constexpr uint8_t scopeLocalhost = 1;
inline constexpr uint8_t scopeLAN = 2;
inline constexpr uint8_t scopeInternet = 4;

class EndpointScope final : public EndpointBase {
 public:
  EndpointScope() : EndpointBase(builtin::scope) {}
  uint8_t scopes = 0;  // scopeLocalhost | scopeLAN | scopeInternet
  Verdict Matches(const Context& ctx, intel::Entity& entity) const override;

 private:
  std::string valueText() const override;
};

class EndpointLists final : public EndpointBase {
 public:
  EndpointLists() : EndpointBase(builtin::lists) {}
  std::vector<std::string> ListSet;  // filter-list identifiers
  std::string Lists;                 // "L:" and ListSet joined by ","
  Verdict Matches(const Context& ctx, intel::Entity& entity) const override;

 private:
  std::string valueText() const override { return Lists; }
};

inline constexpr uint8_t domainMatchTypeExact = 0;
inline constexpr uint8_t domainMatchTypeZone = 1;
inline constexpr uint8_t domainMatchTypeSuffix = 2;
inline constexpr uint8_t domainMatchTypePrefix = 3;
inline constexpr uint8_t domainMatchTypeContains = 4;

class EndpointDomain final : public EndpointBase {
 public:
  EndpointDomain() : EndpointBase(builtin::domain) {}
  std::string OriginalValue;  // as written
  std::string Domain;         // the lower-case pattern
  std::string DomainZone;     // "." and Domain, for zone patterns
  uint8_t MatchType = domainMatchTypeExact;
  Verdict Matches(const Context& ctx, intel::Entity& entity) const override;

 private:
  bool matchesDomain(std::string_view domain) const {
    switch (MatchType) {
      case domainMatchTypeExact:
        return domain == Domain;
      case domainMatchTypeZone:
        return domain == Domain || domain.ends_with(DomainZone);
      case domainMatchTypeSuffix:
        return domain.ends_with(Domain);
      case domainMatchTypePrefix:
        return domain.starts_with(Domain);
      case domainMatchTypeContains:
        return domain.find(Domain) != std::string_view::npos;
    }
    return false;
  }
  [[gnu::noinline]] Verdict matchCNAMEs(const intel::Entity& e) const;
  std::string valueText() const override { return OriginalValue; }
};

// An ordered list of rules.
class Endpoints : public std::vector<std::shared_ptr<const Endpoint>> {
 public:
  using vector::vector;

  // Holds at least one rule.
  bool IsSet() const { return !empty(); }
  // The first result of the rules in order other than NoMatch (MatchError
  // ends the search too), with its reason; NoMatch and no reason otherwise.
  // Empty entries are skipped.
  Verdict Match(const Context& ctx, intel::Entity& entity) const;
  // As Match, asking each rule about each entity in order: rule order goes
  // before entity order. Null entities are skipped.
  Verdict MatchMulti(const Context& ctx, std::span<intel::Entity* const> entities) const;
  // "[" and the rules' text forms joined by ", " and "]".
  std::string String() const;

 private:
  static Verdict matchOne(const Endpoint& ep, const Context& ctx, intel::Entity& e);
};

// Parses the entries in order. Invalid entries are left out and counted;
// with any, the error is "encountered %d errors, first was: %w". The valid
// rules are returned either way.
std::pair<Endpoints, Error> ParseEndpoints(std::span<const std::string> entries);

// The validation function of rule-list options: the error of ParseEndpoints
// for a list of texts, "invalid type" for anything else.
Error ValidateEndpointListConfigOption(const foundation::structs::Value& value);

// The validation pattern of rule-list entries. It has no end anchor (it is
// searched for, not matched whole), and admits a "!" after the sign that
// the parser refuses; ValidateEndpointListConfigOption catches those.
extern const std::string_view ListEntryValidationRegex;

}  // namespace firewall::profile::endpoints
