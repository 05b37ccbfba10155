/*
 * Turns rule lines into typed rule objects and matches them against a remote end. When parsing, a
 * line is cut into fields and offered to the rule kinds in a fixed order; the kind that takes it
 * stores its value, then the shared steps add the sign, protocol and port and cache the text form.
 * When matching, a list asks its rules in order; a rule tests its own value first and, if that
 * fits, EndpointBase::match applies the protocol and port restriction and builds the reason. Any
 * result other than NoMatch ends the walk, including the MatchError that country and AS number
 * rules give when their lookup has no data.
 */
#include "firewall/profile/endpoints/endpoints.hpp"

#include <re2/re2.h>

#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "firewall/network/netutils/netutils.hpp"
#include "firewall/network/reference/reference.hpp"
#include "foundation/structs/structs.hpp"
#include "foundation/structs/value.hpp"

namespace firewall::profile::endpoints {

namespace errors = foundation::errors;
namespace reference = network::reference;
using network::netutils::IP;
using network::netutils::IPNet;
using network::netutils::IPScope;
using EndpointPtr = std::shared_ptr<const Endpoint>;

const std::string_view ListEntryValidationRegex =
    R"(^(\+|\-) (! +)?[A-z0-9\.:\-*/]+( [A-z0-9*]+(/[A-z0-9]+(\-[A-z0-9]+)?)?)?( +#.*)?)";

namespace {

// Compiled on first use; kept for the life of the process.
const RE2& asnRegex() {
  static const RE2* re = new RE2("^(AS)?[0-9]+$");
  return *re;
}
const RE2& countryRegex() {
  // Upper case only: "de" is not taken as a country and goes on to the later kinds.
  static const RE2* re = new RE2("^[A-Z]{2}$");
  return *re;
}
const RE2& allowedDomainChars() {
  static const RE2* re = new RE2(R"(^[a-z0-9\.-]+$)");
  return *re;
}
const RE2& looksLikeAnIP() {
  static const RE2* re = new RE2(R"(^[0-9\.:]+$)");
  return *re;
}

// PartialMatch searches for the pattern anywhere in the text, so a pattern passed here needs its
// own ^ and $ to test the whole of it.
bool matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// A decimal number without sign; nullopt when it is none or too large.
template <class T>
std::optional<T> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole text, so "80x" is refused rather than read as 80. Reading the
  // first character is valid because empty input has already returned.
  if (ec != std::errc() || p != s.data() + s.size() || s.front() < '0' || s.front() > '9') {
    return std::nullopt;
  }
  // The range is checked before narrowing: 256 cast to uint8_t would become 0, which as a protocol
  // means "any".
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

// Changes ASCII letters only and ignores the locale, so a rule reads the same on every system. The
// same holds for lower.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and empty input gives one empty piece. The
// result therefore has at least one element, which parsePPP relies on when it reads the first
// part. The pieces are views into the input and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Unlike split, runs of white space count as one separator and no field is empty, so extra blanks
// in a rule do no harm. The fields are views into the input.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

uint8_t scopeFlag(IPScope s) {
  switch (s) {
    case IPScope::HostLocal:
      return scopeLocalhost;
    case IPScope::LinkLocal:
    case IPScope::SiteLocal:
    case IPScope::LocalMulticast:
      return scopeLAN;
    case IPScope::Global:
    case IPScope::GlobalMulticast:
      return scopeInternet;
    // A scope without a flag gives 0, which shares no bit with any mask, so no scope rule matches
    // it.
    default:
      return 0;
  }
}

}  // namespace

std::string_view String(EPResult r) {
  switch (r) {
    case EPResult::NoMatch:
      return "No Match";
    case EPResult::MatchError:
      return "Match Error";
    case EPResult::Denied:
      return "Denied";
    case EPResult::Permitted:
      return "Permitted";
  }
  return "Unknown";
}

reason::reason(const reason& o)
    : Reason(o), description(o.description), Filter(o.Filter), Value(o.Value),
      Permitted(o.Permitted), Extra(o.Extra) {
  // The record form refers into the Extra map it was made from, so it is built anew from this
  // object's own copy. Copying the other object's record form would tie this reason to the other's
  // lifetime.
  for (const auto& [k, v] : Extra) extraRecord_[k] = intel::RecordValueOf(v);
}

reason& reason::operator=(const reason& o) {
  if (this == &o) return *this;
  description = o.description;
  Filter = o.Filter;
  Value = o.Value;
  Permitted = o.Permitted;
  Extra = o.Extra;
  extraRecord_.clear();
  for (const auto& [k, v] : Extra) extraRecord_[k] = intel::RecordValueOf(v);
  return *this;
}

void reason::SetExtra(std::string key, std::any value) {
  // The value is stored first and the record form is then made from the stored element, not from
  // the parameter, which ends with the call. Map elements stay in place when others are added, so
  // earlier record values remain valid. Setting a key again replaces both forms.
  auto& slot = Extra[key];
  slot = std::move(value);
  extraRecord_[std::move(key)] = intel::RecordValueOf(slot);
}

foundation::structs::Value reason::RecordValue() const {
  return foundation::structs::Value::Ref(this, foundation::structs::TypeOf<reason>());
}

foundation::structs::StructType<reason> reason::Describe() {
  using foundation::structs::Field;
  // The record's "Extra" is read from extraRecord_, not from Extra itself, which is why the two
  // maps must be kept in step.
  return foundation::structs::Struct<reason>(
      "endpoints.reason", Field("Filter", &reason::Filter), Field("Value", &reason::Value),
      Field("Permitted", &reason::Permitted), Field("Extra", &reason::extraRecord_, "Extra"));
}

std::string reason::String() const {
  std::string out = Permitted ? "allowed by rule: " : "denied by rule: ";
  out.append(description);
  out.push_back(' ');
  if (Filter.size() > 2) out.append(Filter, 2);
  return out;
}

// Matching.

bool EndpointBase::matchesPPP(const intel::Entity& e) const {
  // A zero protocol or start port means no restriction. Both ends of a port range are included:
  // with 80-90, ports 80 and 90 pass and 91 does not.
  if (Protocol != 0 && Protocol != e.Protocol) return false;
  if (StartPort != 0) {
    uint16_t port = e.DstPort();
    if (port < StartPort || port > EndPort) return false;
  }
  return true;
}

std::shared_ptr<const Reason> EndpointBase::makeReason(std::string_view value,
                                                       std::string_view description,
                                                       std::string_view extraKey,
                                                       std::any extraValue) const {
  auto r = std::make_shared<reason>();
  // The description is kept as a view, not copied, so callers must pass text that outlives the
  // reason; the kinds here pass string literals.
  r->description = description;
  r->Filter = String();
  r->Value = value;
  r->Permitted = Permitted;
  if (!extraKey.empty()) r->SetExtra(std::string(extraKey), std::move(extraValue));
  return r;
}

Verdict EndpointBase::match(const intel::Entity& e, std::string_view value,
                            std::string_view description, std::string_view extraKey,
                            std::any extraValue) const {
  // The restriction is tested before the reason is made, so a rule that fails on protocol or port
  // allocates no reason.
  if (!matchesPPP(e)) return {EPResult::NoMatch, nullptr};
  return {Permitted ? EPResult::Permitted : EPResult::Denied,
          makeReason(value, description, extraKey, std::move(extraValue))};
}

Verdict EndpointAny::Matches(const Context&, intel::Entity& e) const {
  return match(e, "*", "matches");
}

Verdict EndpointIP::Matches(const Context&, intel::Entity& e) const {
  if (e.IP.Empty() || e.IP != IP) return {EPResult::NoMatch, nullptr};
  return match(e, IP.String(), "IP matches");
}

Verdict EndpointIPRange::Matches(const Context&, intel::Entity& e) const {
  if (e.IP.Empty() || !Net.Contains(e.IP)) return {EPResult::NoMatch, nullptr};
  return match(e, Net.String(), "IP is in");
}

// Country and AS number rules look at the scope first, so that a local
// address never waits for the geolocation database.
Verdict EndpointCountry::Matches(const Context& ctx, intel::Entity& e) const {
  if (e.IP.Empty() || !network::netutils::IsGlobal(e.IPScope)) return {EPResult::NoMatch, nullptr};
  // The lookup may have no data. That gives MatchError rather than NoMatch, so the list stops here
  // instead of letting a later rule decide as if the country had been ruled out.
  auto [country, ok] = e.GetCountry(ctx);
  if (!ok) return {EPResult::MatchError, makeReason("", "country data not available to match")};
  if (country != Country) return {EPResult::NoMatch, nullptr};
  return match(e, Country, "IP is located in");
}

// Adds the prefix whether or not it was written: both "64500" and "AS64500" are shown as
// "AS64500". The reason's value in Matches is the bare number, because its description already
// ends in "AS".
std::string EndpointASN::valueText() const { return fmt::format("AS{}", ASN); }

Verdict EndpointASN::Matches(const Context& ctx, intel::Entity& e) const {
  if (e.IP.Empty() || !network::netutils::IsGlobal(e.IPScope)) return {EPResult::NoMatch, nullptr};
  auto [asn, ok] = e.GetASN(ctx);
  if (!ok) {
    return {EPResult::MatchError, makeReason(std::to_string(ASN), "ASN data not available to match")};
  }
  if (asn != ASN) return {EPResult::NoMatch, nullptr};
  return match(e, std::to_string(ASN), "IP is part of AS");
}

std::string EndpointScope::valueText() const {
  switch (scopes) {
    case scopeLocalhost:
      return "Localhost";
    case scopeLAN:
      return "LAN";
    case scopeInternet:
      return "Internet";
  }
  // Several scopes are listed in a fixed order, whatever order the rule used: "internet,localhost"
  // is stored as 4 + 1 = 5 and shown as "Localhost,Internet".
  std::vector<std::string_view> names;
  if (scopes & scopeLocalhost) names.push_back("Localhost");
  if (scopes & scopeLAN) names.push_back("LAN");
  if (scopes & scopeInternet) names.push_back("Internet");
  return join(names, ",");
}

Verdict EndpointScope::Matches(const Context&, intel::Entity& e) const {
  // The entity's scope becomes one bit and is tested against the rule's mask. A mask of 5
  // (localhost and internet) shares no bit with LAN, which is 2, so a LAN address does not match.
  if (e.IP.Empty() || (scopes & scopeFlag(e.IPScope)) == 0) return {EPResult::NoMatch, nullptr};
  return match(e, valueText(), "scope matches");
}

Verdict EndpointLists::Matches(const Context&, intel::Entity& e) const {
  if (!e.MatchLists(ListSet)) return {EPResult::NoMatch, nullptr};
  // The entity's own block reason is attached under the key "filterlist", so the reason carries
  // the list details as well as the rule.
  return match(e, Lists, "filterlist contains", "filterlist", e.ListBlockReason());
}

Verdict EndpointDomain::Matches(const Context& ctx, intel::Entity& e) const {
  // The domain is fetched first, and without one the rule ends in NoMatch before any CNAME is
  // looked at.
  auto [domain, found] = e.GetDomain(ctx, true);
  if (!found) return {EPResult::NoMatch, nullptr};
  if (matchesDomain(domain)) {
    Verdict v = match(e, OriginalValue, "domain matches");
    if (v.first != EPResult::NoMatch) return v;
  }
  // A CNAME can only deny: a permit must name the domain itself.
  if (!Permitted && e.CNAMECheckEnabled() && !e.CNAME.empty()) return matchCNAMEs(e);
  return {EPResult::NoMatch, nullptr};
}

Verdict EndpointDomain::matchCNAMEs(const intel::Entity& e) const {
  for (const auto& cname : e.CNAME) {
    // Only deny rules get here, so match gives either Denied or NoMatch. The reason names the
    // rule's pattern, not the CNAME that it fitted.
    if (!matchesDomain(cname)) continue;
    Verdict v = match(e, OriginalValue, "domain matches");
    if (v.first == EPResult::Denied) return v;
  }
  return {EPResult::NoMatch, nullptr};
}

// Lists.

// The built-in kinds are final: these calls are direct and can be inlined.
[[gnu::always_inline]] inline Verdict Endpoints::matchOne(const Endpoint& ep, const Context& ctx, intel::Entity& e) {
  // The casts are valid only because each concrete class passes its own tag to the constructor. A
  // new kind needs a tag and a case here to be called directly; with the tag "other" it still
  // works through the virtual call below.
  switch (ep.kind_) {
    case Endpoint::builtin::any:
      return static_cast<const EndpointAny&>(ep).Matches(ctx, e);
    case Endpoint::builtin::ip:
      return static_cast<const EndpointIP&>(ep).Matches(ctx, e);
    case Endpoint::builtin::ipRange:
      return static_cast<const EndpointIPRange&>(ep).Matches(ctx, e);
    case Endpoint::builtin::country:
      return static_cast<const EndpointCountry&>(ep).Matches(ctx, e);
    case Endpoint::builtin::asn:
      return static_cast<const EndpointASN&>(ep).Matches(ctx, e);
    case Endpoint::builtin::scope:
      return static_cast<const EndpointScope&>(ep).Matches(ctx, e);
    case Endpoint::builtin::lists:
      return static_cast<const EndpointLists&>(ep).Matches(ctx, e);
    case Endpoint::builtin::domain:
      return static_cast<const EndpointDomain&>(ep).Matches(ctx, e);
    case Endpoint::builtin::other:
      break;
  }
  return ep.Matches(ctx, e);
}

[[gnu::flatten]] Verdict Endpoints::Match(const Context& ctx, intel::Entity& entity) const {
  for (const auto& ep : *this) {
    if (!ep) continue;
    Verdict v = matchOne(*ep, ctx, entity);
    if (v.first != EPResult::NoMatch) return v;
  }
  return {EPResult::NoMatch, nullptr};
}

Verdict Endpoints::MatchMulti(const Context& ctx, std::span<intel::Entity* const> entities) const {
  // With rules R1 and R2 and entities A and B the order is R1/A, R1/B, R2/A, R2/B. So R1 fitting B
  // wins over R2 fitting A.
  for (const auto& ep : *this) {
    if (!ep) continue;
    for (intel::Entity* e : entities) {
      if (e == nullptr) continue;
      Verdict v = matchOne(*ep, ctx, *e);
      if (v.first != EPResult::NoMatch) return v;
    }
  }
  return {EPResult::NoMatch, nullptr};
}

std::string Endpoints::String() const {
  std::string out = "[";
  bool first = true;
  for (const auto& ep : *this) {
    if (!first) out.append(", ");
    first = false;
    if (ep) out.append(ep->String());
  }
  out.push_back(']');
  return out;
}

// Text form.

std::string EndpointBase::renderPPP() const {
  std::string out = Permitted ? "+ " : "- ";
  out.append(valueText());
  // Without a restriction the text ends after the value, with no trailing blank.
  if (Protocol == 0 && StartPort == 0) return out;
  out.push_back(' ');
  if (Protocol != 0) {
    if (auto name = reference::GetProtocolName(Protocol)) {
      out.append(*name);
    } else {
      out.append(std::to_string(Protocol));
    }
  } else {
    out.push_back('*');
  }
  if (StartPort != 0) {
    out.push_back('/');
    // A single port is shown by name if it has one, while a range is written in numbers.
    if (StartPort == EndPort) {
      if (auto name = reference::GetPortName(StartPort)) {
        out.append(*name);
      } else {
        out.append(std::to_string(StartPort));
      }
    } else {
      out.append(fmt::format("{}-{}", StartPort, EndPort));
    }
  }
  return out;
}

// Parsing.

// Each kind either declines an entry (nullopt) or takes it, giving the rule
// or its error.
using Parsed = std::optional<foundation::Result<EndpointPtr>>;

struct parser {
  const std::vector<std::string_view>& f;  // the entry's fields, comment removed

  Error pppError(std::string_view msg) const {
    return errors::Errorf("invalid endpoint definition: \"{}\" - {}", join(f, " "), msg);
  }

  // Protocol, port and sign.
  Error parsePPP(EndpointBase& ep) const {
    // Works on the fields left after the comment is cut; callers make sure there are at least two.
    // An error here ends the parsing of the entry, since its kind has already taken it.
    if (f.size() > 3) return pppError("there should be only 2 or 3 segments");
    if (f.size() == 3) {
      auto parts = split(f[2], '/');
      if (parts.size() > 2) return pppError("protocol and port must be in format <protocol>/<port>");
      std::string_view proto = parts[0];
      if (proto.empty()) return pppError("protocol can't be empty");
      // "*" leaves Protocol at 0, which means any. Otherwise a number from 0 to 255 is tried
      // first, then a name in upper case, so "6", "tcp" and "TCP" can all be written.
      if (proto != "*") {
        if (auto n = parseDecimal<uint8_t>(proto)) {
          ep.Protocol = *n;
        } else if (auto named = reference::GetProtocolNumber(upper(proto))) {
          ep.Protocol = *named;
        } else {
          return pppError("protocol number parsing error");
        }
      }
      if (parts.size() == 2) {
        std::string_view ports = parts[1];
        if (ports.empty() || ports == "*") return pppError("omit port if should match any");
        auto pieces = split(ports, '-');
        if (pieces.size() > 2) return pppError("ports must be in format from-to");
        uint16_t values[2] = {0, 0};
        for (size_t i = 0; i < pieces.size(); ++i) {
          if (auto n = parseDecimal<uint16_t>(pieces[i])) {
            values[i] = *n;
          } else if (auto named = reference::GetPortNumber(upper(pieces[i]))) {
            values[i] = *named;
          } else {
            return pppError("port number parsing error");
          }
          // Zero is the stored mark for "any port", so accepting it as a port would silently drop
          // the restriction.
          if (values[i] == 0) return pppError("port number cannot be 0");
        }
        ep.StartPort = values[0];
        // A single port becomes a range of one: "443" gives 443 to 443, while "80-90" gives 80 to
        // 90. Matching then needs only the range test.
        ep.EndPort = pieces.size() == 2 ? values[1] : values[0];
      }
      // Catches a third field that restricts nothing, such as "*" or "0" alone.
      if (ep.Protocol == 0 && ep.StartPort == 0) {
        return pppError("omit protocol/port if should match any");
      }
    }
    // The sign is checked last, after a kind has taken the value, so a wrong sign is reported only
    // for a value that was recognised.
    if (f[0] == "+") {
      ep.Permitted = true;
    } else if (f[0] == "-") {
      ep.Permitted = false;
    } else {
      return pppError("invalid permission prefix");
    }
    return {};
  }

  // The last step of every kind. The kind's own value must be set before this call, because the
  // text is rendered here once and kept; a field changed later would not show in String().
  template <class T>
  Parsed finish(std::shared_ptr<T> ep) const {
    if (Error err = parsePPP(*ep)) return errors::Unexpected(err);
    ep->text_ = ep->renderPPP();
    return EndpointPtr(std::move(ep));
  }

  Parsed parseTypeAny() const {
    if (f[1] != "*") return std::nullopt;
    return finish(std::make_shared<EndpointAny>());
  }

  Parsed parseTypeIP() const {
    auto ip = IP::Parse(f[1]);
    if (!ip) return std::nullopt;
    auto ep = std::make_shared<EndpointIP>();
    ep->IP = *ip;
    return finish(std::move(ep));
  }

  Parsed parseTypeIPRange() const {
    auto net = IPNet::ParseCIDR(f[1]);
    if (!net) return std::nullopt;
    auto ep = std::make_shared<EndpointIPRange>();
    ep->Net = *net;
    return finish(std::move(ep));
  }

  Parsed parseTypeCountry() const {
    if (!matches(countryRegex(), f[1])) return std::nullopt;
    auto ep = std::make_shared<EndpointCountry>();
    ep->Country = std::string(f[1]);
    return finish(std::move(ep));
  }

  Parsed parseTypeASN() const {
    std::string_view v = f[1];
    if (!matches(asnRegex(), v)) return std::nullopt;
    std::string_view digits = v.starts_with("AS") ? v.substr(2) : v;
    auto n = parseDecimal<uint64_t>(digits);
    // Text that has the form of an AS number but does not fit in 64 bits is an error, not a
    // refusal, so it is not tried as a scope, list or domain.
    if (!n) return errors::Unexpected(errors::Errorf("failed to parse AS number {}", v));
    auto ep = std::make_shared<EndpointASN>();
    ep->ASN = *n;
    return finish(std::move(ep));
  }

  Parsed parseTypeScope() const {
    uint8_t scopes = 0;
    for (std::string_view word : split(f[1], ',')) {
      std::string w = lower(word);
      if (w == "localhost") {
        scopes ^= scopeLocalhost;
      } else if (w == "lan") {
        scopes ^= scopeLAN;
      } else if (w == "internet") {
        scopes ^= scopeInternet;
      } else {
        // One unknown word refuses the whole entry, so "lan,foo" is left to the later kinds.
        return std::nullopt;
      }
    }
    auto ep = std::make_shared<EndpointScope>();
    ep->scopes = scopes;
    return finish(std::move(ep));
  }

  Parsed parseTypeList() const {
    std::string_view v = f[1];
    if (v.size() < 2 || !v.starts_with("L:")) return std::nullopt;
    auto ep = std::make_shared<EndpointLists>();
    std::vector<std::string_view> ids = split(v.substr(2), ',');
    // "L:A,B" gives the identifiers "A" and "B". They are copied into strings because the views
    // end with the entry's text, while the rule lives on.
    ep->ListSet.assign(ids.begin(), ids.end());
    ep->Lists = "L:" + join(ids, ",");
    return finish(std::move(ep));
  }

  Parsed parseTypeDomain() const {
    auto ep = std::make_shared<EndpointDomain>();
    ep->OriginalValue = std::string(f[1]);
    std::string d(f[1]);
    // Adds the closing dot of a full name, so names compared with an exact, zone or suffix pattern
    // must carry it too. A trailing "*" is left last, since it marks a prefix or contains pattern.
    if (!d.ends_with('*') && !d.ends_with('.')) d.push_back('.');
    d = lower(d);

    bool fqdnPattern = false;
    // The stars or the leading dot choose the match type: "*ads*" contains "ads"; "example.*"
    // starts with "example."; "*.example.com" ends with ".example.com.", which leaves out
    // example.com itself; ".example.com" covers example.com and all names below it; "example.com"
    // is exact. The test for two stars must come first, as the single-star branches would also
    // accept such a pattern, and the size test keeps a lone "*" from counting as both ends.
    if (d.size() >= 2 && d.starts_with('*') && d.ends_with('*')) {
      ep->MatchType = domainMatchTypeContains;
      d = d.substr(1, d.size() - 2);
    } else if (d.ends_with('*')) {
      ep->MatchType = domainMatchTypePrefix;
      d.pop_back();
      if (d.starts_with('.')) return std::nullopt;
      // "10.0.*" leaves "10.0.", which is taken for a piece of an address. Returning an error
      // instead of declining gives the user the hint about CIDR notation rather than the general
      // "unknown endpoint definition".
      if (matches(looksLikeAnIP(), d)) {
        return errors::Unexpected(
            errors::New("use CIDR notation (eg. 10.0.0.0/24) for matching ip address ranges"));
      }
    } else if (d.starts_with('*')) {
      ep->MatchType = domainMatchTypeSuffix;
      d.erase(0, 1);
    } else if (d.starts_with('.')) {
      ep->MatchType = domainMatchTypeZone;
      d.erase(0, 1);
      // Zone matching needs the leading dot: "notexample.com." ends with "example.com." but not
      // with ".example.com.".
      ep->DomainZone = "." + d;
      fqdnPattern = true;
    } else {
      ep->MatchType = domainMatchTypeExact;
      fqdnPattern = true;
    }

    // Exact and zone patterns must be complete names. The others are fragments, so they are
    // checked only for allowed characters; this also refuses "**", which leaves nothing between
    // the stars.
    bool valid = fqdnPattern ? network::netutils::IsValidFqdn(d) : matches(allowedDomainChars(), d);
    if (!valid || d.find("..") != std::string::npos) return std::nullopt;
    ep->Domain = std::move(d);
    return finish(std::move(ep));
  }
};

namespace {

foundation::Result<EndpointPtr> parseEndpoint(std::string_view text) {
  auto f = fields(text);
  auto invalid = [&] {
    return errors::Unexpected(errors::Errorf("invalid endpoint definition: \"{}\"", text));
  };
  if (f.size() < 2) return invalid();
  for (size_t i = 0; i < f.size(); ++i) {
    // A comment starts at a field that begins with "#"; a "#" inside a field does not start one.
    if (f[i].starts_with('#')) {
      f.resize(i);
      break;
    }
  }
  // Counted again because the cut may have removed the value: "+ # note" has three fields before
  // it and one after. The kinds read f[1] without checking.
  if (f.size() < 2) return invalid();

  parser p{f};
  // The order decides values that more than one kind could read. Domain patterns are the broadest
  // and come last; tried earlier, they could claim words such as "localhost" or a bare AS number.
  for (auto kind : {&parser::parseTypeAny, &parser::parseTypeIP, &parser::parseTypeIPRange,
                    &parser::parseTypeCountry, &parser::parseTypeASN, &parser::parseTypeScope,
                    &parser::parseTypeList, &parser::parseTypeDomain}) {
    // An empty result means the kind declined and the next is asked. A rule or an error ends the
    // search.
    if (Parsed r = (p.*kind)()) return std::move(*r);
  }
  return errors::Unexpected(errors::Errorf("unknown endpoint definition: \"{}\"", text));
}

}  // namespace

std::pair<Endpoints, Error> ParseEndpoints(std::span<const std::string> entries) {
  Endpoints eps;
  Error first;
  int count = 0;
  for (const auto& entry : entries) {
    // Valid rules keep their relative order but move up past invalid entries, so a rule's index
    // need not be that of its entry.
    auto ep = parseEndpoint(entry);
    if (!ep) {
      if (count == 0) first = ep.error();
      ++count;
      continue;
    }
    eps.push_back(std::move(*ep));
  }
  if (count == 0) return {std::move(eps), Error()};
  std::string msg = fmt::format("encountered {} errors, first was: {}", count, first.Message());
  return {std::move(eps), errors::WithMessage(first, std::move(msg))};
}

Error ValidateEndpointListConfigOption(const foundation::structs::Value& value) {
  // The type is checked before AsStrings reads the value as a list of texts. The parsed rules are
  // dropped and only the error is returned; an empty list of texts gives no error.
  if (value.kind() != foundation::structs::Kind::kSlice ||
      value.elem_kind() != foundation::structs::Kind::kString) {
    return errors::New("invalid type");
  }
  return ParseEndpoints(value.AsStrings()).second;
}

}  // namespace firewall::profile::endpoints
