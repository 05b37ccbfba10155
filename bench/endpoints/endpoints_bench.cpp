// Matching one entity against 100 mixed rules whose match is the last one,
// against a plain loop that makes the same comparisons on the same parsed
// values (no virtual calls, no entity accessors, no reason), timed in turn.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/in_turn.hpp"
#include "firewall/profile/endpoints/endpoints.hpp"

namespace endpoints = firewall::profile::endpoints;
namespace intel = firewall::intel;
using firewall::network::netutils::IP;
using firewall::network::netutils::IPNet;
using firewall::network::netutils::IPScope;
using firewall::network::netutils::IsGlobal;

namespace {

// Ten rules of each kind but the last, none matching the entity below; the
// last rule matches.
std::vector<std::string> ruleTexts() {
  // The 99 turns are eleven rounds of the nine cases, so the matching rule added after the loop
  // lands at index 99, which the plain side of the benchmark checks for. A change to the number of
  // rules must change that index and the size check after parsing too.
  std::vector<std::string> out;
  for (int i = 0; i < 99; ++i) {
    switch (i % 9) {
      case 0: out.push_back("- host" + std::to_string(i) + ".example.com"); break;
      case 1: out.push_back("- .zone" + std::to_string(i) + ".example.org"); break;
      case 2: out.push_back("- *.suffix" + std::to_string(i) + ".net TCP/443"); break;
      case 3: out.push_back("- prefix" + std::to_string(i) + ".*"); break;
      case 4: out.push_back("- 192.0.2." + std::to_string(i)); break;
      case 5: out.push_back("- 198.51." + std::to_string(i) + ".0/24"); break;
      // Within one case i grows by 9 and so alternates between even and odd: 6 gives DE, 15 gives
      // US, 24 gives DE again.
      case 6: out.push_back(i % 2 ? "- US" : "- DE"); break;
      case 7: out.push_back("- AS" + std::to_string(64000 + i)); break;
      case 8: out.push_back(i % 2 ? "- lan" : "- * UDP/53"); break;
    }
  }
  out.push_back("+ .example.com TCP/443");
  return out;
}

// The parsed values, copied out for the plain loop.
struct Plain {
  enum Kind { Any, IPAddr, Range, Country, ASN, Scope, Domain } kind = Any;
  // Zero in protocol or startPort means the rule sets no such limit; plainMatch then skips that
  // test.
  uint8_t protocol = 0;
  uint16_t startPort = 0, endPort = 0;
  bool permitted = false;
  IP ip;
  IPNet net;
  std::string country;
  uint64_t asn = 0;
  uint8_t scopes = 0;
  uint8_t matchType = 0;
  std::string domain, zone;
};

// Finds the rule's concrete type by trying one cast after another and copies its values. A type
// without a branch here ends up as Any, which matches on protocol and port alone, so a new kind in
// ruleTexts needs its own branch or plainMatch may stop before the last rule.
Plain plainOf(const endpoints::Endpoint& ep) {
  auto base = [](const endpoints::EndpointBase& b, Plain::Kind k) {
    Plain p;
    p.kind = k;
    p.protocol = b.Protocol;
    p.startPort = b.StartPort;
    p.endPort = b.EndPort;
    p.permitted = b.Permitted;
    return p;
  };
  if (auto* d = dynamic_cast<const endpoints::EndpointDomain*>(&ep)) {
    Plain p = base(*d, Plain::Domain);
    p.matchType = d->MatchType;
    p.domain = d->Domain;
    p.zone = d->DomainZone;
    return p;
  }
  if (auto* x = dynamic_cast<const endpoints::EndpointIP*>(&ep)) {
    Plain p = base(*x, Plain::IPAddr);
    p.ip = x->IP;
    return p;
  }
  if (auto* x = dynamic_cast<const endpoints::EndpointIPRange*>(&ep)) {
    Plain p = base(*x, Plain::Range);
    p.net = x->Net;
    return p;
  }
  if (auto* x = dynamic_cast<const endpoints::EndpointCountry*>(&ep)) {
    Plain p = base(*x, Plain::Country);
    p.country = x->Country;
    return p;
  }
  if (auto* x = dynamic_cast<const endpoints::EndpointASN*>(&ep)) {
    Plain p = base(*x, Plain::ASN);
    p.asn = x->ASN;
    return p;
  }
  if (auto* x = dynamic_cast<const endpoints::EndpointScope*>(&ep)) {
    Plain p = base(*x, Plain::Scope);
    p.scopes = x->scopes;
    return p;
  }
  // The cast to a reference throws std::bad_cast when the rule does not derive from EndpointBase,
  // where the pointer casts above give null.
  return base(dynamic_cast<const endpoints::EndpointBase&>(ep), Plain::Any);
}

// The bits must agree with those in EndpointScope::scopes, since plainOf copies that mask
// unchanged. An unlisted scope gives 0, which matches no mask.
uint8_t scopeFlag(IPScope s) {
  switch (s) {
    case IPScope::HostLocal: return 1;
    case IPScope::LinkLocal:
    case IPScope::SiteLocal:
    case IPScope::LocalMulticast: return 2;
    case IPScope::Global:
    case IPScope::GlobalMulticast: return 4;
    default: return 0;
  }
}

// The first matching rule's index and verdict.
std::pair<int, endpoints::EPResult> plainMatch(const std::vector<Plain>& rules,
                                               const intel::Entity& e) {
  for (size_t i = 0; i < rules.size(); ++i) {
    const Plain& r = rules[i];
    bool value = false;
    switch (r.kind) {
      case Plain::Any: value = true; break;
      case Plain::IPAddr: value = !e.IP.Empty() && e.IP == r.ip; break;
      case Plain::Range: value = !e.IP.Empty() && r.net.Contains(e.IP); break;
      case Plain::Country:
        value = !e.IP.Empty() && IsGlobal(e.IPScope) && e.Country == r.country;
        break;
      case Plain::ASN:
        value = !e.IP.Empty() && IsGlobal(e.IPScope) && e.ASN == r.asn;
        break;
      case Plain::Scope: value = !e.IP.Empty() && (r.scopes & scopeFlag(e.IPScope)) != 0; break;
      case Plain::Domain: {
        // A view, so that no rule pays for a copy of the domain.
        std::string_view d = e.Domain;
        switch (r.matchType) {
          case endpoints::domainMatchTypeExact: value = d == r.domain; break;
          case endpoints::domainMatchTypeZone: value = d == r.domain || d.ends_with(r.zone); break;
          case endpoints::domainMatchTypeSuffix: value = d.ends_with(r.domain); break;
          case endpoints::domainMatchTypePrefix: value = d.starts_with(r.domain); break;
          default: value = d.find(r.domain) != std::string_view::npos; break;
        }
        break;
      }
    }
    if (!value) continue;
    // Reached only once the value fits. The rule "* UDP/53" gets this far with any entity and is
    // dropped here, as UDP is 17 and the entity's protocol is 6.
    if (r.protocol != 0 && r.protocol != e.Protocol) continue;
    // Both ends are inclusive, so a range of 443 to 443 lets port 443 through.
    if (r.startPort != 0 && (e.DstPort() < r.startPort || e.DstPort() > r.endPort)) continue;
    return {static_cast<int>(i),
            r.permitted ? endpoints::EPResult::Permitted : endpoints::EPResult::Denied};
  }
  return {-1, endpoints::EPResult::NoMatch};
}

void BM_MatchLastOf100(benchmark::State& state) {
  // Must be in place before FetchData. The fixed answer differs from the US and DE rules and from
  // AS64007 to AS64097, so those rules are compared and fail.
  intel::detail::SetLocationLookup([](const IP&) -> foundation::Result<intel::geoip::Location> {
    intel::geoip::Location l;
    l.Country.ISOCode = "AT";
    l.AutonomousSystemNumber = 13335;
    return l;
  });
  auto texts = ruleTexts();
  auto [eps, err] = endpoints::ParseEndpoints(texts);
  if (err || eps.size() != 100) {
    state.SkipWithError("rules did not parse");
    return;
  }
  std::vector<Plain> plain;
  for (const auto& ep : eps) plain.push_back(plainOf(*ep));

  intel::Entity e;
  e.Domain = "www.example.com.";
  e.SetIP(*IP::Parse("1.1.1.1"));
  e.Protocol = 6;
  e.SetDstPort(443);
  auto ctx = endpoints::Context::Background();
  e.FetchData(ctx);  // the location is loaded once per entity, not per match

  bench::TimeInTurn<std::nano>(
      state, "ours_ns",
      [&]() -> std::string {
        auto v = eps.Match(ctx, e);
        benchmark::DoNotOptimize(v);
        // Only the last rule starts with a plus, so Permitted shows that the 99 before it were
        // passed over. An empty string reports success.
        return v.first == endpoints::EPResult::Permitted ? "" : "ours did not match";
      },
      "plain_ns",
      [&]() -> std::string {
        auto v = plainMatch(plain, e);
        benchmark::DoNotOptimize(v);
        return v.first == 99 ? "" : "plain did not match";
      });
  intel::detail::SetLocationLookup(nullptr);
}

}  // namespace

// An iteration runs both matchers, so its whole duration would mix them; with manual time the
// library uses the time reported to it instead.
BENCHMARK(BM_MatchLastOf100)->UseManualTime();
