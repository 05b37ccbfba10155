// Regions: sets of hubs chosen by a member policy, with targets for how
// densely their hubs should be connected.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "firewall/profile/endpoints/endpoints.hpp"
#include "privnet/hub/intel.hpp"

namespace privnet::navigator {

class Pin;

inline constexpr int defaultRegionalMaxLanesOnHub = 2;
inline constexpr int defaultInternalMinLanesOnHub = 3;
inline constexpr int defaultInternalMaxHops = 3;

// REQUIRES for every member: the map's write lock (reads: the map lock).
class Region : public std::enable_shared_from_this<Region> {
 public:
  Region(std::string id, std::string name, std::shared_ptr<const hub::RegionConfig> config,
         firewall::profile::endpoints::Endpoints memberPolicy)
      : ID(std::move(id)),
        Name(std::move(name)),
        config(std::move(config)),
        memberPolicy(std::move(memberPolicy)) {}

  const std::string ID;
  const std::string Name;
  const std::shared_ptr<const hub::RegionConfig> config;
  const firewall::profile::endpoints::Endpoints memberPolicy;

  // Members, in the order they joined.
  std::vector<std::shared_ptr<Pin>> pins;
  // Members selected by the current optimization.
  std::vector<std::shared_ptr<Pin>> regardedPins;

  int regionalMinLanes = 0;
  int regionalMaxLanesOnHub = 0;
  int satelliteMinLanes = 0;
  int internalMinLanesOnHub = 0;
  int internalMaxHops = 0;

  void addPin(const std::shared_ptr<Pin>& pin);
  void removePin(const std::shared_ptr<Pin>& pin);
  void recalculateProperties();
};

}  // namespace privnet::navigator
