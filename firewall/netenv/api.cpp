/*
 * Registers the read-only network endpoints: default gateways, system nameservers, and the
 * device's approximate location, either as already known or by a fresh traceroute. They share the
 * same shape, a GET with user permission whose handler fetches its data when the request arrives,
 * not at registration.
 */
#include <optional>

#include "firewall/netenv/internal.hpp"
#include "firewall/netenv/location.hpp"
#include "firewall/netenv/location_internal.hpp"
#include "foundation/api/api.hpp"

namespace firewall::netenv {

namespace api = foundation::api;

// Stops at the first registration that fails and hands back its error; nothing here takes back the
// endpoints registered before it.
Error registerAPIEndpoints(foundation::modules::Module* m) {
  api::Endpoint gateways;
  gateways.Path = "network/gateways";
  gateways.Read = api::PermitUser;
  gateways.ReadMethod = "GET";
  gateways.BelongsTo = m;
  gateways.Name = "Get Default Gateways";
  gateways.Description = "Returns the current active default gateways of the network.";
  gateways.StructFunc = [](api::Request&) -> foundation::Result<api::StructValue> {
    // An empty list is answered as [], not null.
    return api::StructValue::Of(std::optional<std::vector<netutils::IP>>(Gateways()));
  };
  if (Error err = api::RegisterEndpoint(std::move(gateways))) return err;

  api::Endpoint nameservers;
  nameservers.Path = "network/nameservers";
  nameservers.Read = api::PermitUser;
  nameservers.ReadMethod = "GET";
  nameservers.BelongsTo = m;
  nameservers.Name = "Get System Nameservers";
  nameservers.Description = "Returns the currently configured nameservers on the OS.";
  nameservers.StructFunc = [](api::Request&) -> foundation::Result<api::StructValue> {
    // The optional has the same purpose as for the gateways: a system without nameservers is
    // answered as an empty list.
    return api::StructValue::Of(std::optional<std::vector<Nameserver>>(Nameservers()));
  };
  if (Error err = api::RegisterEndpoint(std::move(nameservers))) return err;

  api::Endpoint location;
  location.Path = "network/location";
  location.Read = api::PermitUser;
  location.ReadMethod = "GET";
  location.BelongsTo = m;
  location.Name = "Get Approximate Internet Location";
  location.Description = "Returns an approximation of where the device is on the Internet.";
  location.StructFunc = [](api::Request&) -> foundation::Result<api::StructValue> {
    auto [list, ok] = GetInternetLocation();
    // The list is dereferenced below, so a missing list ends in the same error as a failed lookup.
    if (!ok || !list) {
      return foundation::errors::Unexpected(foundation::errors::New("no location data available"));
    }
    return api::StructValue::Of(*list);
  };
  if (Error err = api::RegisterEndpoint(std::move(location))) return err;

  api::Endpoint traceroute;
  traceroute.Path = "network/location/traceroute";
  traceroute.Read = api::PermitUser;
  traceroute.ReadMethod = "GET";
  traceroute.BelongsTo = m;
  traceroute.Name = "Get Approximate Internet Location via Traceroute";
  traceroute.Description =
      "Returns an approximation of where the device is on the Internet using a the traceroute "
      "technique.";
  traceroute.StructFunc = [](api::Request& r) -> foundation::Result<api::StructValue> {
    // Requests that come while a traceroute runs share it, each waiting
    // only as long as its own request lasts.
    DeviceLocations fresh;
    GeoLookup geo;
    // The netenv:: prefix is needed because the local endpoint variable of the same name hides the
    // function. Without an HTTP request there is no request context to follow, so the background
    // context takes its place.
    auto dl = netenv::traceroute(
        fresh, r.HTTP != nullptr ? r.HTTP->Ctx : foundation::concurrency::Context::Background(), geo);
    if (!dl) return foundation::errors::Unexpected(dl.error());
    return api::StructValue::Of(**dl);
  };
  // The last result is passed on directly: an empty error means that all four endpoints were
  // registered.
  return api::RegisterEndpoint(std::move(traceroute));
}

}  // namespace firewall::netenv
