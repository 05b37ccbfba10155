// The endpoint both API benchmarks load: GET /api/v1/bench/ping answers
// "Pong." to anyone, with production settings.
#pragma once

#include "foundation/api/api.hpp"
#include "foundation/api/server.hpp"

namespace bench {

inline foundation::Error RegisterPingEndpoint() {
  namespace api = foundation::api;
  api::Settings s;
  s.devMode = [] { return false; };
  api::SetSettings(s);
  api::Endpoint e;
  e.Path = "bench/ping";
  e.Read = api::PermitAnyone;
  e.ActionFunc = [](api::Request&) -> foundation::Result<std::string> { return "Pong."; };
  return api::RegisterEndpoint(e);
}

}  // namespace bench
