// The environment resolver: answers the internal zone from what the
// network environment knows. Also the record of the built-in multicast
// resolver, whose transport comes with multicast DNS.
#include <fmt/format.h>

#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/netenv.hpp"
#include "firewall/netenv/online.hpp"
#include "firewall/resolver/mdns.hpp"
#include "firewall/resolver/resolver.hpp"
#include "foundation/log/log.hpp"

namespace firewall::resolver {

namespace errors = foundation::errors;
namespace log = foundation::log;

// Answers queries for the internal zone from local knowledge: the gateways, the captive portal
// address, the DNS self-check and the zone's own SOA record. prepEnvResolver parses the SOA and a
// TXT comment into a shared, mutex-guarded struct, from which later replies copy them. Query
// chooses the addresses, recordsFor turns them into records and makeRRCache wraps them as a reply.
// Whatever matches nothing gets a name error. The two built-in resolvers are created on first use
// and kept for the life of the process.
std::function<bool()> CompatSelfCheckIsFailing;
std::function<std::optional<netutils::IP>(std::string_view)> CompatSubmitDNSCheckDomain;
std::string CompatDNSCheckInternalDomainScope;

namespace {

// The zone name without its leading dot.
std::string internalZone() { return std::string(InternalSpecialUseDomain.substr(1)); }

struct EnvRecords {
  std::mutex mu;
  std::optional<dnsmsg::RR> soa;      // guarded by mu; set once while preparing
  std::optional<dnsmsg::RR> comment;  // guarded by mu
};
EnvRecords& R() {
  static auto* r = new EnvRecords();
  return *r;
}

// The transport of the environment resolver; keeps no state.
class envResolverConn final : public ResolverConn {
 public:
  bool IsFailing() override { return false; }
  void ReportFailure() override {}
  void ResetFailure() override {}
  Result<RRCachePtr> Query(const Context& ctx, resolver::Query& q) override;
};

ResolverPtr makeBuiltin(std::string_view kind, std::shared_ptr<ResolverConn> conn) {
  auto r = std::make_shared<Resolver>();
  r->ConfigURL = std::string(kind);
  r->Info->Type = std::string(kind);
  r->Info->Source = std::string(kind);
  r->Info->IPScope = static_cast<int8_t>(netutils::IPScope::SiteLocal);
  r->Conn = std::move(conn);
  return r;
}

// Also marks the query itself as not to be cached. The response code follows from the answers:
// none means a name error, so a router query without gateways and a failed record conversion both
// end there. The code has to be set before answers is moved away.
RRCachePtr makeRRCache(resolver::Query& q, std::vector<dnsmsg::RR> answers,
                       std::vector<dnsmsg::RR> ns) {
  q.NoCaching = true;
  auto rr = std::make_shared<RRCache>();
  rr->Domain = q.FQDN;
  rr->Question = q.QType;
  rr->RCode = answers.empty() ? dnsmsg::RcodeNameError : dnsmsg::RcodeSuccess;
  rr->Answer = std::move(answers);
  rr->Ns = std::move(ns);
  {
    std::lock_guard l(R().mu);
    if (R().comment) rr->Extra.push_back(*R().comment);
  }
  rr->Resolver = envResolver()->Info->Copy();
  return rr;
}

// A failed conversion is logged and gives an empty list, which makeRRCache turns into a name
// error.
std::vector<dnsmsg::RR> recordsFor(std::string_view fqdn, const std::vector<netutils::IP>& ips,
                                   std::string_view what) {
  auto rrs = netutils::IPsToRRs(fqdn, ips);
  if (!rrs) {
    log::Warningf("nameserver: failed to create {} response to {}: {}", what, fqdn,
                  rrs.error().Message());
    return {};
  }
  return std::move(*rrs);
}

Result<RRCachePtr> envResolverConn::Query(const Context&, resolver::Query& q) {
  if (q.QType == dnsmsg::TypeA || q.QType == dnsmsg::TypeAAAA) {
    if (q.FQDN == routerDomain) {
      auto gws = netenv::Gateways();
      if (gws.empty()) return makeRRCache(q, {}, {});
      return makeRRCache(q, recordsFor(q.FQDN, gws, "gateway"), {});
    }
    if (q.FQDN == captivePortalDomain) {
      netutils::IP ip = netenv::GetCaptivePortal()->IP;
      // The constant must be a valid address, as the parse result is used without a check.
      if (ip.Empty()) ip = *netutils::IP::Parse(netenv::kPortalTestIP);
      return makeRRCache(q, recordsFor(q.FQDN, {ip}, "captive portal"), {});
    }
    const std::string& scope = CompatDNSCheckInternalDomainScope;
    // The scope must be tested for emptiness, because ends_with is true for an empty suffix and
    // each name would match.
    if (!scope.empty() && q.FQDN.ends_with(scope) && CompatSubmitDNSCheckDomain) {
      // Passes on the part before the scope: with the scope ".check.zone." the name
      // "abc.check.zone." gives "abc".
      auto ip = CompatSubmitDNSCheckDomain(
          std::string_view(q.FQDN).substr(0, q.FQDN.size() - scope.size()));
      // The hook has run for AAAA queries as well, but just type A gets its address; AAAA goes on
      // to the name error below.
      if (ip && !ip->Empty() && q.QType == dnsmsg::TypeA) {
        return makeRRCache(q, recordsFor(q.FQDN, {*ip}, "dns check"), {});
      }
    }
  } else if (q.QType == dnsmsg::TypeSOA && q.FQDN == internalZone()) {
    std::optional<dnsmsg::RR> soa;
    {
      // Copied out in its own block because makeRRCache locks the same mutex, which is not
      // recursive; calling it with the lock held would deadlock.
      std::lock_guard l(R().mu);
      soa = R().soa;
    }
    if (soa) return makeRRCache(q, {*soa}, {});
  }
  // nxDomain
  std::vector<dnsmsg::RR> ns;
  {
    std::lock_guard l(R().mu);
    // A negative answer carries the zone's SOA in its authority section. Before preparation there
    // is none, and the section stays empty.
    if (R().soa) ns.push_back(*R().soa);
  }
  return makeRRCache(q, {}, std::move(ns));
}

}  // namespace

const ResolverPtr& envResolver() {
  static const auto* r = new ResolverPtr(makeBuiltin(ServerTypeEnv, std::make_shared<envResolverConn>()));
  return *r;
}

const ResolverPtr& mDNSResolver() {
  static const auto* r =
      new ResolverPtr(makeBuiltin(ServerTypeMDNS, std::make_shared<mDNSResolverConn>()));
  return *r;
}

// Both records are parsed before either is stored, so an error leaves the shared struct as it was.
// The captive portal domain has been set by then and stays set.
Error prepEnvResolver() {
  netenv::SetSpecialCaptivePortalDomain(std::string(captivePortalDomain));
  auto soa = dnsmsg::RR::Parse(fmt::format("{} 17 IN SOA localhost. none.localhost. 0 0 0 0 0",
                                           internalZone()));
  if (!soa) return soa.error();
  auto comment = dnsmsg::RR::Parse(
      fmt::format("{} 17 IN TXT \"This is a special use TLD of the Gatewright.\"", internalZone()));
  if (!comment) return comment.error();
  std::lock_guard l(R().mu);
  R().soa = std::move(*soa);
  R().comment = std::move(*comment);
  return {};
}

}  // namespace firewall::resolver
