/*
 * Builds the predicate that decides whether a pin may serve as a home, transit or destination hub.
 * Options::Matcher settles the wanted and unwanted state flags and collects the policies once,
 * then returns a closure that is run against each pin. The closure goes from state flags to hub
 * policies and intel advisories, and last to the hub's own announced entry and exit policies. A
 * pin must pass all of these stages.
 */
#include "foundation/log/log.hpp"
#include "privnet/hub/intel.hpp"
#include "privnet/navigator/map.hpp"
#include "privnet/navigator/options.hpp"

namespace privnet::navigator {

namespace endpoints = firewall::profile::endpoints;
namespace log = foundation::log;

namespace {

// Differs from the destination mask below only in which role-specific "discouraged" flag it holds.
// Both include the home flag, so the current home is not picked again for either role by default.
constexpr PinState homeHubDisregard = StateInvalid | StateSuperseded | StateFailing | StateOffline |
                                      StateUsageDiscouraged | StateUsageAsHomeDiscouraged |
                                      StateIsHomeHub;
constexpr PinState destinationHubDisregard =
    StateInvalid | StateSuperseded | StateFailing | StateOffline | StateUsageDiscouraged |
    StateUsageAsDestinationDiscouraged | StateIsHomeHub;
// Breaks the build if a flag's value or the make-up of a mask changes, so such a change has to be
// made here on purpose.
static_assert(homeHubDisregard == 5647);
static_assert(destinationHubDisregard == 6671);

// The policy does not deny the hub's entities. An absent entity or an empty
// policy never denies.
bool policyAllows(const std::shared_ptr<const hub::PolicyList>& policy,
                  firewall::intel::Entity* entity) {
  if (!entity || !policy || policy->empty()) return true;
  // Matching can fill in the entity, which is shared between calls of the matcher, so it is locked
  // for the whole match.
  entity->Lock();
  auto [res, reason] = policy->Match(Context::Background(), *entity);
  entity->Unlock();
  // Only an explicit denial counts. No match and a match error both let the hub through.
  return res != endpoints::EPResult::Denied;
}

}  // namespace

PinMatcher Options::Matcher(HubType hubType, std::shared_ptr<const hub::Intel> intel) const {
  PinState regard = Regard;
  PinState disregard = Disregard;
  // With NoDefaults set, just the caller's own Regard and Disregard apply, apart from the
  // trusted-destination rule after the switch.
  if (!NoDefaults) {
    switch (hubType) {
      case HubType::HomeHub:
        // Cleared even if the caller's Regard asks for them, so a hub can be a home candidate
        // while it is neither reachable nor active.
        regard &= ~(StateReachable | StateActive);
        disregard |= homeHubDisregard;
        break;
      case HubType::TransitHub:
        regard |= StateSummaryRegard;
        disregard |= StateSummaryDisregard;
        break;
      case HubType::DestinationHub:
        regard |= StateReachable | StateActive;
        disregard |= destinationHubDisregard;
        break;
    }
  }
  if (hubType == HubType::DestinationHub && RequireTrustedDestinationHubs) regard |= StateTrusted;

  auto policies = std::make_shared<std::vector<endpoints::Endpoints>>();
  // Order matters: the first policy that permits a pin ends the search. The caller's policies go
  // in before the advisories and can therefore override them.
  for (const auto& p : HubPolicies) policies->push_back(PolicyEndpoints(p));
  if (intel) {
    if (auto parsed = intel->Parsed()) {
      policies->push_back(parsed->HubAdvisory);
      if (hubType == HubType::HomeHub) policies->push_back(parsed->HomeHubAdvisory);
      if (hubType == HubType::DestinationHub) policies->push_back(parsed->DestinationHubAdvisory);
    }
  }
  auto entryCheck = CheckHubEntryPolicyWith;
  auto exitCheck = CheckHubExitPolicyWith;

  // Everything is captured by value, so the matcher can outlive these Options. It reads pin.State
  // without taking the map lock; Map::measureHubs, for one, holds that lock while calling it.
  return [regard, disregard, policies, entryCheck, exitCheck](const Pin& pin) -> bool {
    if (!Has(pin.State, regard) || HasAnyOf(pin.State, disregard)) return false;

    firewall::intel::Entity* v4 = pin.EntityV4.get();
    firewall::intel::Entity* v6 = pin.EntityV6.get();
    for (const auto& policy : *policies) {
      if (policy.empty()) continue;
      firewall::intel::Entity* ents[2] = {v4, v6};
      // Shared entities are locked while matching fills them; always v4 first.
      if (v4) v4->Lock();
      if (v6) v6->Lock();
      auto [res, reason] = policy.MatchMulti(Context::Background(), ents);
      if (v6) v6->Unlock();
      if (v4) v4->Unlock();
      bool stop = false;
      switch (res) {
        case endpoints::EPResult::Denied:
          return false;
        case endpoints::EPResult::Permitted:
          // Skips the remaining policies but not the entry and exit checks below, which can still
          // reject the pin.
          stop = true;
          break;
        case endpoints::EPResult::MatchError:
          // A policy that fails to match is logged and passed over, and the next one is tried.
          log::Warningf("wyr/navigator: failed to match policy: {}",
                        reason ? reason->String() : std::string("unknown"));
          break;
        case endpoints::EPResult::NoMatch:
          break;
      }
      if (stop) break;
    }

    if (entryCheck || exitCheck) {
      std::shared_ptr<const hub::Announcement> info;
      if (pin.Hub) info = pin.Hub->GetInfo();
      // A hub without an announcement has no policies to check, so it passes this stage.
      if (info) {
        if (entryCheck && !policyAllows(info->EntryPolicy(), entryCheck.get())) return false;
        if (exitCheck && !policyAllows(info->ExitPolicy(), exitCheck.get())) return false;
      }
    }
    return true;
  };
}

}  // namespace privnet::navigator
