// Shared between the API's source files; not for other components.
#pragma once

#include <shared_mutex>

#include "foundation/api/api.hpp"

namespace foundation::api::internal {

Router& EndpointRouter();
// The endpoint of r (cached in its API request); *out gets the API request.
const Endpoint* getAPIContext(HTTPRequest& r, Request** out);
void dispatch(const Endpoint& e, ResponseWriter& w, HTTPRequest& r);

// Authentication (auth.cpp). Returns nullptr when the answer was written.
std::shared_ptr<AuthToken> authenticateRequest(ResponseWriter& w, HTTPRequest& r, Handler* target,
                                               bool read);

bool DevMode();

// Registers the module "api", its flags and routes (module.cpp, websocket.cpp).
void initModule();
// Registers the route of the WebSocket database API once.
void registerDatabaseAPI();

}  // namespace foundation::api::internal
