#include <optional>

#include "firewall/netenv/internal.hpp"
#include "foundation/api/api.hpp"

namespace firewall::netenv {

namespace api = foundation::api;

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
    return api::StructValue::Of(std::optional<std::vector<Nameserver>>(Nameservers()));
  };
  return api::RegisterEndpoint(std::move(nameservers));
}

}  // namespace firewall::netenv
