// Handshake settings shared by the host and its plugins.
#pragma once

#include "firewall/plugin/process/handshake.hpp"

namespace firewall::plugin::shared {

// Handshake is identical on both ends: the protocol version both announce and
// the environment variable and value through which the host hands the plugin
// its cookie.
inline constexpr process::HandshakeConfig Handshake{
    .protocol_version = 1,
    .cookie_key = "GATEWRIGHT_PLUGIN",
    .cookie_value = "gates",
};

}  // namespace firewall::plugin::shared
