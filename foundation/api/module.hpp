// The module "api": its options "core/listenAddress" and "core/apiKeys", the
// flags "api-address" (default listen address; a configured value wins) and
// "export-api-endpoints" (print the endpoint registry instead of starting),
// the built-in endpoints, the server's life cycle and the bridge database
// "api".
//
// Built-in endpoints (below "/api/v1/"): "ping", "debug/stack",
// "debug/stack/print", "debug/cpu", "debug/heap", "debug/allocs",
// "debug/info", "config/options", "modules/{moduleName:.+}/trigger/{eventName:.+}",
// "endpoints" and the four "auth/" endpoints.
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules

namespace foundation::api {

inline constexpr std::string_view listenAddressValidationRegex =
    R"(^([0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}:[0-9]{1,5}|\[[:0-9A-Fa-f]+\]:[0-9]{1,5})$)";

// Sets the default listen address; call before the module prepares.
void SetDefaultAPIListenAddress(std::string address);

namespace detail {
// The flag "api-address" when set, else the address set above.
std::string getDefaultListenAddress();
// Registers the flags once.
void initFlags();
// Registers the module "api" with fw (tests use a framework of their own).
modules::Module* registerModule(modules::Framework& fw);
// Writes the endpoint list as indented JSON, without a final newline, to
// standard output.
Error exportEndpointsCmd();
// Declares the built-in endpoints (once per process; later calls return the
// first result).
Error registerBuiltinEndpoints();
// Sets the flag values (tests).
void setFlagsForTesting(std::string apiAddress, bool exportEndpoints);
}  // namespace detail

}  // namespace foundation::api
