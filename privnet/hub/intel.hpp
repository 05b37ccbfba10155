// Intelligence about the network from a trusted source: trusted and
// discontinued hubs, corrections of their location data, advisories against
// using hubs, regions, virtual networks and bootstrap entries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "firewall/intel/geoip/location.hpp"
#include "firewall/network/netutils/ip.hpp"
#include "firewall/profile/endpoints/endpoints.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"

namespace privnet::hub {

using foundation::Error;

// A correction of a hub's location data; empty or zero values change nothing.
struct InfoOverride {
  std::string ContinentCode;
  std::string CountryCode;
  std::shared_ptr<firewall::intel::geoip::Coordinates> Coordinates;
  uint32_t ASN = 0;
  std::string ASOrg;
  static foundation::structs::StructType<InfoOverride> Describe();
};

struct HubIntel {
  bool Trusted = false;
  bool Discontinued = false;
  std::string VerifiedOwner;
  std::shared_ptr<InfoOverride> Override;
  static foundation::structs::StructType<HubIntel> Describe();
};

struct RegionConfig {
  std::string ID;
  std::string Name;
  std::vector<std::string> MemberPolicy;
  int64_t RegionalMinLanes = 0;
  double RegionalMinLanesPerHub = 0;
  int64_t RegionalMaxLanesOnHub = 0;
  int64_t SatelliteMinLanes = 0;
  double SatelliteMinLanesPerHub = 0;
  int64_t InternalMinLanesOnHub = 0;
  int64_t InternalMaxHops = 0;
  static foundation::structs::StructType<RegionConfig> Describe();
};

struct VirtualNetworkConfig {
  std::string Name;
  bool Force = false;
  std::map<std::string, firewall::network::netutils::IP> Mapping;
  static foundation::structs::StructType<VirtualNetworkConfig> Describe();
};

// The parsed advisories.
struct ParsedIntel {
  firewall::profile::endpoints::Endpoints HubAdvisory;
  firewall::profile::endpoints::Endpoints HomeHubAdvisory;
  firewall::profile::endpoints::Endpoints DestinationHubAdvisory;
};

struct Intel {
  std::vector<std::string> BootstrapHubs;
  std::map<std::string, std::shared_ptr<HubIntel>> Hubs;
  std::vector<std::string> TrustedHubs;
  std::vector<std::string> DiscontinuedHubs;
  std::map<std::string, std::shared_ptr<InfoOverride>> InfoOverrides;
  bool AdviseOnlyTrustedHubs = false;
  bool AdviseOnlyTrustedHomeHubs = false;
  bool AdviseOnlyTrustedDestinationHubs = false;
  std::vector<std::string> HubAdvisory;
  std::vector<std::string> HomeHubAdvisory;
  std::vector<std::string> DestinationHubAdvisory;
  std::vector<std::shared_ptr<RegionConfig>> Regions;
  std::vector<std::shared_ptr<VirtualNetworkConfig>> VirtualNetworks;

  // Parses the three advisory lists in order into a new ParsedIntel; on a
  // failure the lists parsed before stay filled.
  Error ParseAdvisories();
  // The parsed advisories; null before ParseAdvisories.
  std::shared_ptr<const ParsedIntel> Parsed() const { return parsed_; }

  static foundation::structs::StructType<Intel> Describe();

 private:
  std::shared_ptr<ParsedIntel> parsed_;
};

}  // namespace privnet::hub
