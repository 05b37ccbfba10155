// The database "api" (storage type "injected"): every endpoint as a record.
// Reading "api:<path>" performs GET /api/v1/<path>; writing a request record
// under "api:<path>" performs the request it describes. Both answer with an
// EndpointBridgeResponse under the same key. Requests run in-process through
// the main handler with the remote address "websocket-bridge".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"

namespace foundation::api {

struct EndpointBridgeRequest final : database::record::Typed<EndpointBridgeRequest> {
  std::string Method;  // empty: "POST" with Data, else "GET"
  std::string Path;    // replaced by the record's key within "api"
  std::map<std::string, std::string> Query;
  std::vector<uint8_t> Data;
  std::string MimeType;

  static auto Describe() {
    using structs::Field;
    return structs::Struct<EndpointBridgeRequest>(
        "api.EndpointBridgeRequest", Field("Method", &EndpointBridgeRequest::Method),
        Field("Path", &EndpointBridgeRequest::Path), Field("Query", &EndpointBridgeRequest::Query),
        Field("Data", &EndpointBridgeRequest::Data),
        Field("MimeType", &EndpointBridgeRequest::MimeType));
  }
};

struct EndpointBridgeResponse final : database::record::Typed<EndpointBridgeResponse> {
  std::string MimeType;
  std::string Body;

  static auto Describe() {
    using structs::Field;
    return structs::Struct<EndpointBridgeResponse>(
        "api.EndpointBridgeResponse", Field("MimeType", &EndpointBridgeResponse::MimeType),
        Field("Body", &EndpointBridgeResponse::Body));
  }
};

// Performs the request in-process. Errors: "bridged request for %q violates
// scope", "failed to build bridged request url: ...", "bridged api call
// failed: <body>" (500), "bridged api call returned unexpected error code %d".
Result<std::shared_ptr<EndpointBridgeResponse>> callAPI(EndpointBridgeRequest& req);

// Registers the database "api" and injects its storage.
Error registerEndpointBridgeDB();

}  // namespace foundation::api
