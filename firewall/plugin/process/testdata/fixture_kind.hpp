// Test-only plugin kind served by the fixture plugin and dispensed by tests.
//
// Its "base" service answers Configure by dialling the host's back-channel id
// and reading the value the host serves there for the plugin name, and
// Shutdown by writing one line each to standard output and error.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>

#include "firewall/plugin/process/plugin.hpp"
#include "firewall/plugin/process/tls.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::plugin::process::testdata {

inline constexpr std::string_view kStdoutLine = "fixture stdout line";
inline constexpr std::string_view kStderrLine = "fixture stderr line";

std::shared_ptr<GRPCKind> NewFixtureKind();

// A kind without gRPC support.
std::shared_ptr<Kind> NewNonGRPCKind();

// Host side: a back-channel server whose config service answers GetValue(k)
// with "host:<k>:<tag>".
ServerFactory HostConfigFactory(std::string tag);

// Calls GetValue(key) of the config service on conn.
foundation::Result<std::string> CallGetValue(std::shared_ptr<grpc::Channel> conn,
                                             const std::string& key);

// Calls the dispensed kind's Configure with the back-channel id and name;
// the plugin checks that it reads "host:<name>:<tag>" over the back-channel.
foundation::Error CallConfigure(const std::any& client, uint32_t backchannel_id,
                                const std::string& name, const std::string& tag);

// Calls the dispensed kind's Shutdown, which writes the two fixture lines.
foundation::Error CallWriteLines(const std::any& client);

// Serves only the health service on a Unix socket under TMPDIR, announced
// with a handshake line: a plugin without the stdio relay. Never returns.
void ServeWithoutStdio();

// Health check for "plugin" over a new connection to a Unix socket address,
// with mutual TLS when tls is set.
foundation::Error PingAt(const std::string& address, const TLSConfig* tls);

// Asks the plugin at address to shut down through its controller.
foundation::Error ShutdownAt(const std::string& address, const TLSConfig* tls);

// Lists the services the plugin's reflection service reports.
foundation::Result<std::string> ListServicesRaw(const std::any& client);

}  // namespace firewall::plugin::process::testdata
