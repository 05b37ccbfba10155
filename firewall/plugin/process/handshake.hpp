// Start-up agreement between a host and a plugin process.
//
// The host starts the plugin with the cookie and the protocol variables in
// its environment. The plugin answers with one line on its standard output:
//
//   <core version>|<app version>|<network>|<address>|<protocol>|<cert>\n
//
// core version is always 1; app version is the negotiated application
// protocol version; network is "unix" or "tcp"; protocol is "grpc" (the other,
// "netrpc", is assumed when the field is absent); cert is empty or the DER
// server certificate in standard base64 without padding.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/errors.hpp"

namespace firewall::plugin::process {

// Settings that host and plugin share; identical on both ends.
struct HandshakeConfig {
  uint32_t protocol_version = 0;
  std::string_view cookie_key;
  std::string_view cookie_value;
};

inline constexpr int kCoreProtocolVersion = 1;
inline constexpr std::string_view kEnvMinPort = "PLUGIN_MIN_PORT";
inline constexpr std::string_view kEnvMaxPort = "PLUGIN_MAX_PORT";
inline constexpr std::string_view kEnvProtocolVersions = "PLUGIN_PROTOCOL_VERSIONS";
inline constexpr std::string_view kEnvClientCert = "PLUGIN_CLIENT_CERT";
inline constexpr std::string_view kMinPort = "10000";
inline constexpr std::string_view kMaxPort = "25000";
inline constexpr std::string_view kProtocolGRPC = "grpc";
inline constexpr std::string_view kProtocolNetRPC = "netrpc";

// Refusal written to standard error when the cookie is missing or wrong.
inline constexpr std::string_view kNotAPluginMessage =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// CookieMatches reports whether env_value (nullptr when unset) is the cookie.
bool CookieMatches(const HandshakeConfig& hs, const char* env_value);

// NegotiateVersion picks the plugin's application protocol version from the
// host's comma-separated list (host_versions). Entries that are not decimal
// numbers are passed to warn as "server sent invalid plugin version %q" and
// skipped. Returns the highest own version the host offers, else the lowest
// own version (which the host will refuse).
// REQUIRES: own is not empty.
uint32_t NegotiateVersion(std::string_view host_versions, std::span<const uint32_t> own,
                          const std::function<void(std::string_view)>& warn);

// FormatHandshakeLine renders the line the plugin writes, line feed included.
std::string FormatHandshakeLine(uint32_t app_version, std::string_view network,
                                std::string_view address, std::string_view protocol,
                                std::string_view server_cert_b64);

struct HandshakeLine {
  int core_version = 0;
  uint32_t app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string server_cert_der;  // empty when the plugin sent none
};

// ParseHandshakeLine checks a plugin's handshake line against the host's
// versions and allowed protocols; errors carry the texts hosts show users.
foundation::Result<HandshakeLine> ParseHandshakeLine(
    std::string_view line, std::span<const uint32_t> host_versions,
    std::span<const std::string> allowed_protocols);

// EnvironmentFor returns the variables a host adds to the plugin's
// environment, as KEY=VALUE entries.
std::vector<std::string> EnvironmentFor(const HandshakeConfig& hs,
                                        std::span<const uint32_t> host_versions);

}  // namespace firewall::plugin::process
