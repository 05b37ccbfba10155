/*
 * Maps the intel structures to named fields so that the structs library can fill them from
 * serialised data, and turns the textual advisory lists into endpoint rules. The two steps are
 * separate: loading fills the plain lists, and ParseAdvisories has to run before Parsed returns
 * anything. It has to run again when a list changes, because the parsed result is a snapshot.
 */
#include "privnet/hub/intel.hpp"

namespace privnet::hub {

namespace errors = foundation::errors;
namespace structs = foundation::structs;
namespace endpoints = firewall::profile::endpoints;
using structs::Field;

structs::StructType<InfoOverride> InfoOverride::Describe() {
  using O = InfoOverride;
  return structs::Struct<O>("hub.InfoOverride", Field("ContinentCode", &O::ContinentCode),
                            Field("CountryCode", &O::CountryCode),
                            Field("Coordinates", &O::Coordinates), Field("ASN", &O::ASN),
                            Field("ASOrg", &O::ASOrg));
}

structs::StructType<HubIntel> HubIntel::Describe() {
  using H = HubIntel;
  return structs::Struct<H>("hub.HubIntel", Field("Trusted", &H::Trusted),
                            Field("Discontinued", &H::Discontinued),
                            Field("VerifiedOwner", &H::VerifiedOwner),
                            Field("Override", &H::Override));
}

structs::StructType<RegionConfig> RegionConfig::Describe() {
  using R = RegionConfig;
  // The strings are the keys under which the members are found in the serialised form, so renaming
  // one changes the format. The whole-number members carry an explicit kInt, while the two PerHub
  // ratios stay doubles and can hold a value such as 0.5.
  return structs::Struct<R>(
      "hub.RegionConfig", Field("ID", &R::ID), Field("Name", &R::Name),
      Field("MemberPolicy", &R::MemberPolicy),
      Field("RegionalMinLanes", &R::RegionalMinLanes).Kind(structs::Kind::kInt),
      Field("RegionalMinLanesPerHub", &R::RegionalMinLanesPerHub),
      Field("RegionalMaxLanesOnHub", &R::RegionalMaxLanesOnHub).Kind(structs::Kind::kInt),
      Field("SatelliteMinLanes", &R::SatelliteMinLanes).Kind(structs::Kind::kInt),
      Field("SatelliteMinLanesPerHub", &R::SatelliteMinLanesPerHub),
      Field("InternalMinLanesOnHub", &R::InternalMinLanesOnHub).Kind(structs::Kind::kInt),
      Field("InternalMaxHops", &R::InternalMaxHops).Kind(structs::Kind::kInt));
}

structs::StructType<VirtualNetworkConfig> VirtualNetworkConfig::Describe() {
  using V = VirtualNetworkConfig;
  return structs::Struct<V>("hub.VirtualNetworkConfig", Field("Name", &V::Name),
                            Field("Force", &V::Force), Field("Mapping", &V::Mapping));
}

structs::StructType<Intel> Intel::Describe() {
  using I = Intel;
  // parsed_ is left out on purpose of the field list, so loading an Intel does not fill it.
  return structs::Struct<I>(
      "hub.Intel", Field("BootstrapHubs", &I::BootstrapHubs), Field("Hubs", &I::Hubs),
      Field("TrustedHubs", &I::TrustedHubs), Field("DiscontinuedHubs", &I::DiscontinuedHubs),
      Field("InfoOverrides", &I::InfoOverrides),
      Field("AdviseOnlyTrustedHubs", &I::AdviseOnlyTrustedHubs),
      Field("AdviseOnlyTrustedHomeHubs", &I::AdviseOnlyTrustedHomeHubs),
      Field("AdviseOnlyTrustedDestinationHubs", &I::AdviseOnlyTrustedDestinationHubs),
      Field("HubAdvisory", &I::HubAdvisory), Field("HomeHubAdvisory", &I::HomeHubAdvisory),
      Field("DestinationHubAdvisory", &I::DestinationHubAdvisory),
      Field("Regions", &I::Regions), Field("VirtualNetworks", &I::VirtualNetworks));
}

Error Intel::ParseAdvisories() {
  // The new object replaces the old result before anything is parsed, so a failed call does not
  // bring back the earlier rules. Pointers handed out by Parsed before keep the old object alive
  // and unchanged.
  parsed_ = std::make_shared<ParsedIntel>();
  auto [hub, hubErr] = endpoints::ParseEndpoints(HubAdvisory);
  if (hubErr) return errors::Wrap(hubErr, "failed to parse HubAdvisory list");
  parsed_->HubAdvisory = std::move(hub);
  auto [home, homeErr] = endpoints::ParseEndpoints(HomeHubAdvisory);
  // A bad entry here ends the call before the destination list is looked at, even if that list is
  // valid.
  if (homeErr) return errors::Wrap(homeErr, "failed to parse HomeHubAdvisory list");
  parsed_->HomeHubAdvisory = std::move(home);
  auto [dest, destErr] = endpoints::ParseEndpoints(DestinationHubAdvisory);
  if (destErr) return errors::Wrap(destErr, "failed to parse DestinationHubAdvisory list");
  parsed_->DestinationHubAdvisory = std::move(dest);
  return Error{};
}

}  // namespace privnet::hub
