// The remote end of a connection or DNS request, with its intelligence
// loaded lazily on first use: geolocation (country, coordinates, AS number
// and organisation), the reverse-resolved domain and the filter lists that
// name its domain (and CNAMEs), AS number, IP address or country.
//
// Each lazy loader runs at most once per entity, even when several threads
// ask at once: later callers wait for the first. Everything else (the
// setters and the plain fields) is unsynchronised: a caller that shares an
// entity between threads holds its lock (Lock/Unlock) around such use.
//
// The list loaders run at most once per kind until ResetLists re-arms them;
// a kind whose lookup failed keeps its error in ListsError and is not tried
// again before that.
#pragma once

#include <any>
#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firewall/intel/geoip/location.hpp"
#include "firewall/intel/once.hpp"
#include "firewall/intel/reason.hpp"
#include "firewall/nameserver/nsutil/nsutil.hpp"
#include "firewall/network/netutils/ip.hpp"
#include "firewall/network/netutils/netutils.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::structs {
template <class T>
struct StructType;
}

namespace firewall::intel {

using foundation::concurrency::Context;
using network::netutils::IPScope;

// One entity text and the lists naming it.
struct ListMatch {
  std::string Entity;
  std::vector<std::string> ActiveLists;    // among the identifiers asked for
  std::vector<std::string> InactiveLists;  // the others naming it
  // "<entity> in activated lists a,b[ and in deactivated lists c, d]"
  std::string String() const;
  static foundation::structs::StructType<ListMatch> Describe();
};

// Why lists matched: a reason of endpoint rules and a supplier of the
// informational records of a blocked DNS reply.
class ListBlockReason final : public Reason, public nameserver::nsutil::RRProvider {
 public:
  ListBlockReason() = default;
  explicit ListBlockReason(std::vector<ListMatch> m) : matches(std::move(m)) {}

  std::vector<ListMatch> matches;

  // The matches' texts joined by " and "; empty without matches.
  std::string String() const override;
  // The reason itself (a copy).
  std::any Context() const override { return *this; }
  // This object as {"filterlists": [...]}.
  foundation::structs::Value RecordValue() const override;
  // {"filterlists": [...]}
  foundation::Result<std::string> MarshalJSON() const;
  // One info TXT record per match ("... is blocked by filter lists ..."),
  // and one more for its inactive lists; the request is not read.
  std::vector<network::dnsmsg::RR> GetExtraRRs(
      const foundation::concurrency::Context& ctx,
      const network::dnsmsg::Message& request) const override;

  static foundation::structs::StructType<ListBlockReason> Describe();
};

class Entity {
 public:
  Entity() = default;
  Entity(const Entity&) = delete;
  Entity& operator=(const Entity&) = delete;

  // The entity's lock, for callers; the entity's own operations do not take it.
  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  // Init gives the entity itself; there is nothing else to set up.
  Entity& Init() { return *this; }
  // Sets IP and its scope.
  void SetIP(const network::netutils::IP& ip);
  void SetDstPort(uint16_t port) { dstPort_ = port; }
  uint16_t DstPort() const { return dstPort_; }
  // Lets GetDomain use the reverse-resolved domain.
  void EnableReverseResolving() { reverseResolveEnabled_ = true; }
  // Look up the parent domains too. Set before the lists are loaded.
  void ResolveSubDomainLists(const Context& ctx, bool enabled);
  // Look up the CNAME targets too. Set before the lists are loaded.
  void EnableCNAMECheck(const Context& ctx, bool enabled);
  bool CNAMECheckEnabled() const { return checkCNAMEs_; }
  bool SubDomainListsEnabled() const { return resolveSubDomainLists_; }

  // GetDomain answers the reverse-resolved domain when mayUseReverse is
  // given and reverse resolving is enabled (Domain is not consulted then),
  // else Domain; found when not empty.
  // The text is a view of the entity's field: valid until the entity changes.
  std::pair<std::string_view, bool> GetDomain(const Context& ctx, bool mayUseReverse) {
    if (mayUseReverse && reverseResolveEnabled_) {
      reverseResolve(ctx);
      return {ReverseDomain, !ReverseDomain.empty()};
    }
    return {Domain, !Domain.empty()};
  }
  // Found when an address is set.
  std::pair<network::netutils::IP, bool> GetIP() const;
  // Found when a location was loaded.
  std::pair<geoip::Location, bool> GetLocation(const Context& ctx);
  // Not found when the location lookup failed; otherwise found, even when
  // empty or 0 (an entity without an address has the empty country).
  // The text is a view of the entity's field, as with GetDomain.
  std::pair<std::string_view, bool> GetCountry(const Context& ctx) {
    getLocation(ctx);
    if (!LocationError.empty()) return {std::string_view(), false};
    return {Country, true};
  }
  std::pair<uint64_t, bool> GetASN(const Context& ctx) {
    getLocation(ctx);
    if (!LocationError.empty()) return {0, false};
    return {ASN, true};
  }
  // Loads the location, then the lists.
  void FetchData(const Context& ctx);
  // Loads the lists: domain, AS number, IP address, country.
  void LoadLists(const Context& ctx);
  // Forgets the loaded lists and the sub-domain and CNAME flags, and re-arms
  // the list loaders; the location, reverse domain and ListsError stay.
  void ResetLists();
  // Whether the loaded lists name the entity in one of ids; fills
  // BlockedByLists and BlockedEntities. With no ids: false, nothing changes.
  // Loads nothing: call LoadLists or FetchData first.
  bool MatchLists(const std::vector<std::string>& ids);
  // The explanation of the last MatchLists.
  intel::ListBlockReason ListBlockReason() const;

  uint8_t Protocol = 0;  // IP protocol number
  uint16_t Port = 0;
  std::string Domain;  // fully qualified, with its final dot
  std::string ReverseDomain;
  std::vector<std::string> CNAME;  // the domain's CNAME chain
  network::netutils::IP IP;
  network::netutils::IPScope IPScope = network::netutils::IPScope::Undefined;

  // Filled by the location lookup.
  std::string Country;
  std::optional<geoip::Coordinates> Coordinates;
  uint64_t ASN = 0;
  std::string ASOrg;
  std::string LocationError;  // empty when the lookup did not fail

  // Filled by MatchLists.
  std::vector<std::string> BlockedByLists;   // matching list identifiers
  std::vector<std::string> BlockedEntities;  // the entity texts they name
  // Entity text (domain, AS number, IP, country) to the sorted identifiers
  // of the lists naming it; in key order, so that results are stable.
  std::map<std::string, std::vector<std::string>> ListOccurences;
  std::string ListsError;  // the error of the last failed list lookup

  // The exported fields, under their own names.
  static foundation::structs::StructType<Entity> Describe();

 private:
  // Matching asks for the location often: the loaded case stays inline.
  void getLocation(const Context& ctx) {
    if (!fetchLocationOnce_.Done()) loadLocation(ctx);
  }
  void loadLocation(const Context& ctx);
  void reverseResolve(const Context& ctx);
  void getDomainLists(const Context& ctx);
  void getASNLists(const Context& ctx);
  void getIPLists(const Context& ctx);
  void getCountryLists(const Context& ctx);
  void mergeList(const std::string& key, const std::vector<std::string>& ids);

  std::mutex mu_;
  // Set inside the loaders' guards and read outside them.
  std::atomic<bool> domainListLoaded_{false}, ipListLoaded_{false}, countryListLoaded_{false},
      asnListLoaded_{false};
  bool reverseResolveEnabled_ = false;
  bool resolveSubDomainLists_ = false;
  bool checkCNAMEs_ = false;
  uint16_t dstPort_ = 0;
  std::optional<geoip::Location> location_;
  onceGuard fetchLocationOnce_, reverseResolveOnce_;
  onceGuard loadDomainListOnce_, loadIPListOnce_, loadCountryListOnce_, loadAsnListOnce_;
};

// The reverse-resolution hook: (context, IP address text, security level)
// to the domain.
using ReverseResolver = std::function<foundation::Result<std::string>(
    const Context& ctx, std::string_view ip, uint8_t securityLevel)>;

// Installs the reverse-resolution hook unless one is installed already.
// Without one, entities never get a reverse domain.
void SetReverseResolver(ReverseResolver fn);

// Registers the umbrella module "intel" (no functions of its own; depends on
// "geoip", "filterlists" and "customlists"); idempotent.
void InitComponent();

namespace detail {
// Where entities get their locations from; geoip::GetLocation unless a test
// sets another. Gives the one it replaces.
using LocationLookup =
    std::function<foundation::Result<geoip::Location>(const network::netutils::IP&)>;
LocationLookup SetLocationLookup(LocationLookup fn);
// The names the domain lists are looked up for (none without a domain): the
// domain, then (with the CNAME check on) its CNAMEs in order; with sub-domain
// resolution each is replaced by its split (splitDomain); repeated names are
// left out.
std::vector<std::string> domainsToInspect(const Entity& e, const Context& ctx);
// Where entities look their lists up; the package-level lookups of
// filterlists for every member left empty. Gives the ones it replaces.
struct ListLookups {
  using Sources = foundation::Result<std::vector<std::string>>;
  std::function<Sources(std::string_view domain)> domain;
  std::function<Sources(std::string_view asn)> asn;
  std::function<Sources(const network::netutils::IP& ip)> ip;
  std::function<Sources(std::string_view country)> country;
};
ListLookups SetListLookups(ListLookups l);
// Removes the reverse-resolution hook.
void ResetReverseResolverForTesting();
}  // namespace detail

}  // namespace firewall::intel
