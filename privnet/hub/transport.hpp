// Transports: how a hub is reached, written "tcp:17" (short form, any
// domain of the hub) or protocol://domain:port/path#option.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "privnet/hub/hub.hpp"

namespace privnet::hub {

struct Transport {
  std::string Protocol;
  std::string Domain;  // without brackets; empty in the short form
  uint16_t Port = 0;
  std::string Path;  // starts with "/" or "?", or empty
  std::string Option;

  // The definition text; an IPv6 domain is written in brackets so that it
  // parses back.
  std::string String() const;
};

// Parses a transport definition. User information is refused.
Result<Transport> ParseTransport(std::string_view definition);

// Makes a first hub record from a bootstrap definition: a full transport
// with an IP address as domain and the hub ID as option.
Result<std::shared_ptr<Hub>> ParseBootstrapHub(std::string_view definition,
                                               std::string_view mapName);

}  // namespace privnet::hub
