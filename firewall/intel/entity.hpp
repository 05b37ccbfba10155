// The remote end of a connection or DNS request, with its intelligence
// loaded lazily on first use: geolocation (country, coordinates, AS number
// and organisation) and the reverse-resolved domain.
//
// Each lazy loader runs at most once per entity, even when several threads
// ask at once: later callers wait for the first. Everything else (the
// setters and the plain fields) is unsynchronised: a caller that shares an
// entity between threads holds its lock (Lock/Unlock) around such use.
//
// Filter lists are not looked up here yet: an entity names no lists. The
// list loaders join FetchData, and the endpoint rules of kind "filter lists"
// then ask the entity for its matches.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "firewall/intel/geoip/location.hpp"
#include "firewall/intel/once.hpp"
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
  // Loads the location (and, once they join, the lists).
  void FetchData(const Context& ctx);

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

  // The exported fields, under their own names.
  static foundation::structs::StructType<Entity> Describe();

 private:
  // Matching asks for the location often: the loaded case stays inline.
  void getLocation(const Context& ctx) {
    if (!fetchLocationOnce_.Done()) loadLocation(ctx);
  }
  void loadLocation(const Context& ctx);
  void reverseResolve(const Context& ctx);

  std::mutex mu_;
  bool reverseResolveEnabled_ = false;
  bool resolveSubDomainLists_ = false;
  bool checkCNAMEs_ = false;
  uint16_t dstPort_ = 0;
  std::optional<geoip::Location> location_;
  onceGuard fetchLocationOnce_, reverseResolveOnce_;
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
// Filter-list matching of entities, until the entity loads its lists
// itself: tells whether the lists loaded for e name one of ids and, if so,
// gives e's list block reason as a value for records. Unset, no entity is
// on any list. Gives the matcher it replaces.
using ListMatcher =
    std::function<std::optional<std::any>(Entity& e, const std::vector<std::string>& ids)>;
ListMatcher SetListMatcher(ListMatcher fn);
// What endpoint rules of kind "filter lists" ask (through the matcher).
std::optional<std::any> matchLists(Entity& e, const std::vector<std::string>& ids);
// Removes the reverse-resolution hook.
void ResetReverseResolverForTesting();
}  // namespace detail

}  // namespace firewall::intel
