/*
 * Turns hub policies into text and endpoint lists and back, and describes the option fields for
 * serialisation. Rules are shared endpoints, so conversions and copies pass pointers on rather
 * than duplicate them. An entry may hold no rule, and each function here that reads rules allows
 * for that.
 */
#include "privnet/navigator/options.hpp"

#include <span>

#include "foundation/utils/quote.hpp"

namespace privnet::navigator {

namespace endpoints = firewall::profile::endpoints;
namespace errors = foundation::errors;

std::string PolicyRule::MarshalText() const { return Rule ? Rule->String() : std::string(); }

foundation::Error PolicyRule::UnmarshalText(std::string_view s) {
  std::string entry(s);
  auto [eps, err] = endpoints::ParseEndpoints(std::span<const std::string>(&entry, 1));
  if (err) return err;
  // Rule is set only after both checks, so a refused text leaves the earlier rule in place.
  if (eps.size() != 1) return errors::New("invalid endpoint rule " + foundation::utils::Quote(entry));
  Rule = eps.front();
  return {};
}

HubPolicy MakeHubPolicy(const endpoints::Endpoints& eps) {
  HubPolicy p;
  p.reserve(eps.size());
  for (const auto& ep : eps) p.push_back(PolicyRule{ep});
  return p;
}

endpoints::Endpoints PolicyEndpoints(const HubPolicy& policy) {
  endpoints::Endpoints eps;
  eps.reserve(policy.size());
  for (const auto& r : policy) {
    // Entries without a rule are dropped, so the result can be shorter than the policy.
    if (r.Rule) eps.push_back(r.Rule);
  }
  return eps;
}

Options Options::Copy() const { return *this; }

// A list of empty policies counts as unset.
bool Options::HubPoliciesAreSet() const {
  for (const auto& p : HubPolicies) {
    for (const auto& r : p) {
      if (r.Rule) return true;
    }
  }
  return false;
}

foundation::structs::StructType<Options> Options::Describe() {
  using foundation::structs::Field;
  // The fields appear in the JSON text in this order.
  return foundation::structs::Struct<Options>(
      "navigator.Options", Field("Regard", &Options::Regard),
      Field("Disregard", &Options::Disregard), Field("HubPolicies", &Options::HubPolicies),
      Field("CheckHubEntryPolicyWith", &Options::CheckHubEntryPolicyWith),
      Field("CheckHubExitPolicyWith", &Options::CheckHubExitPolicyWith),
      Field("NoDefaults", &Options::NoDefaults),
      Field("RequireTrustedDestinationHubs", &Options::RequireTrustedDestinationHubs),
      Field("RoutingProfile", &Options::RoutingProfile));
}

Options DefaultOptions() {
  Options o;
  o.RoutingProfile = std::string(DefaultRoutingProfileID);
  return o;
}

}  // namespace privnet::navigator
