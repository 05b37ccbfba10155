// Hub selection options: which pins a search over the map may use. The same
// options travel with a tunnelled connection as its tunnel options.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/intel/entity.hpp"
#include "firewall/profile/endpoints/endpoints.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"
#include "privnet/navigator/state.hpp"

namespace privnet::hub {
struct Intel;
}

namespace privnet::navigator {

class Pin;

inline constexpr std::string_view DefaultRoutingProfileID = "double-hop";

// One endpoint rule of a hub policy; written as the rule's text.
struct PolicyRule {
  std::shared_ptr<const firewall::profile::endpoints::Endpoint> Rule;

  std::string MarshalText() const;
  // Exactly one valid rule.
  foundation::Error UnmarshalText(std::string_view s);
  static auto Describe() { return foundation::structs::Text<PolicyRule>("endpoints.Endpoint"); }
};

// A hub policy: an ordered endpoint list, in JSON a list of rule texts.
using HubPolicy = std::vector<PolicyRule>;

// Conversions between a hub policy and an endpoint list; the rules are
// immutable and shared.
HubPolicy MakeHubPolicy(const firewall::profile::endpoints::Endpoints& eps);
firewall::profile::endpoints::Endpoints PolicyEndpoints(const HubPolicy& policy);

// True selects the pin.
using PinMatcher = std::function<bool(const Pin&)>;

struct Options {
  // Flags a pin must all have.
  PinState Regard = StateNone;
  // Flags a pin must have none of.
  PinState Disregard = StateNone;
  // Policies the hub's entities must not be denied by.
  std::vector<HubPolicy> HubPolicies;
  // Entities that the hub's announced entry and exit policies must not deny.
  std::shared_ptr<firewall::intel::Entity> CheckHubEntryPolicyWith;
  std::shared_ptr<firewall::intel::Entity> CheckHubExitPolicyWith;
  // Do not add the default masks of the hub type.
  bool NoDefaults = false;
  bool RequireTrustedDestinationHubs = false;
  std::string RoutingProfile;

  // A new value with the same fields (the rules and entities are shared).
  Options Copy() const;
  // At least one policy holds a rule.
  bool HubPoliciesAreSet() const;

  // The matcher for a hub type, with the advisories of the intelligence when
  // given and parsed. Apply it under the map's lock.
  PinMatcher Matcher(HubType hubType, std::shared_ptr<const hub::Intel> intel) const;

  static foundation::structs::StructType<Options> Describe();
};

// Options with the default routing profile and nothing else set.
Options DefaultOptions();

}  // namespace privnet::navigator
