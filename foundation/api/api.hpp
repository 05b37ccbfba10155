// The local HTTP API: permissions, endpoints and their registry, the
// per-request API context, the main router and the main handler.
//
//   api::Endpoint e;
//   e.Path = "ping";
//   e.Read = api::PermitAnyone;
//   e.ActionFunc = [](api::Request&) -> Result<std::string> { return "Pong."; };
//   Error err = api::RegisterEndpoint(std::move(e));
//
// Endpoints answer under "/api/v1/" + Path. Every request passes the main
// handler (security headers, origin and host checks, path cleaning, routing,
// authentication, readiness of the handler's module) before its handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/api/http.hpp"
#include "foundation/api/router.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/json.hpp"

namespace foundation::modules {
class Module;
}
namespace foundation::database::record {
class Record;
}

namespace foundation::api {

// Permission levels; 1 to 4 are ordered.
enum Permission : int8_t {
  NotFound = -2,
  Dynamic = -1,
  NotSupported = 0,
  PermitAnyone = 1,
  PermitUser = 2,
  PermitAdmin = 3,
  PermitSelf = 4,
};
// "NotFound" ... "PermitSelf", "Unknown".
std::string_view String(Permission p);
// "Anyone", "User", "Admin", "Self", otherwise "Invalid".
std::string_view Role(Permission p);

// The permissions granted to a request.
struct AuthToken {
  Permission Read = NotSupported;
  Permission Write = NotSupported;
  std::optional<std::chrono::system_clock::time_point> ValidUntil;
};

struct Endpoint;

// The API context of one request, created by the main handler.
class Request {
 public:
  // The HTTP request (valid while the request is served).
  HTTPRequest* HTTP = nullptr;
  // The body of PUT and POST requests.
  std::string InputData;
  // The matched route (main router, then endpoint lookup).
  const Route* MatchedRoute = nullptr;
  std::map<std::string, std::string> URLVars;
  std::shared_ptr<api::AuthToken> AuthToken;
  // The matched endpoint after the first lookup.
  const Endpoint* HandlerCache = nullptr;
};

// The API request of r, or nullptr when r did not pass the main handler.
inline Request* GetAPIRequest(const HTTPRequest& r) { return r.APIRequest(); }

// A value answered as JSON by a StructFunc. Empty means no value.
class StructValue {
 public:
  StructValue() = default;
  // A value of a type described by a field table.
  template <class T>
  static StructValue Of(T v) {
    auto p = std::make_shared<const T>(std::move(v));
    return StructValue([p]() { return structs::MarshalJSON(*p); });
  }
  // Pre-encoded JSON.
  static StructValue JSON(std::string text) {
    return StructValue([t = std::move(text)]() -> Result<std::string> { return t; });
  }
  explicit operator bool() const { return static_cast<bool>(marshal_); }
  Result<std::string> Marshal() const { return marshal_(); }

 private:
  explicit StructValue(std::function<Result<std::string>()> fn) : marshal_(std::move(fn)) {}
  std::function<Result<std::string>()> marshal_;
};

using ActionFn = std::function<Result<std::string>(Request&)>;
using DataFn = std::function<Result<std::string>(Request&)>;
using StructFn = std::function<Result<StructValue>(Request&)>;
using RecordFn = std::function<Result<std::shared_ptr<database::record::Record>>(Request&)>;

struct Parameter {
  std::string Method;
  std::string Field;
  std::string Value;
  std::string Description;
};

// The declaration of one endpoint.
struct Endpoint {
  std::string Path;  // below "/api/v1/", no leading slash; may hold variables
  std::string MimeType;
  Permission Read = NotSupported;
  std::string ReadMethod;
  Permission Write = NotSupported;
  std::string WriteMethod;
  modules::Module* BelongsTo = nullptr;
  ActionFn ActionFunc;
  DataFn DataFunc;
  StructFn StructFunc;
  RecordFn RecordFunc;
  HandlerFn HandlerFunc;
  std::string Name;
  std::string Description;
  std::vector<Parameter> Parameters;
};

// "endpoint is invalid", "an endpoint for this path is already registered"
const Error& ErrInvalidEndpoint();
const Error& ErrAlreadyRegistered();

// Checks and registers a copy of e. Callable at any time from any thread.
Error RegisterEndpoint(Endpoint e);
// All registered endpoints sorted by Path.
std::vector<std::shared_ptr<const Endpoint>> ExportEndpoints();
// The JSON form of ExportEndpoints; indent "" is compact.
Result<std::string> ExportEndpointsJSON(std::string_view indent);

// An error that chooses the HTTP status of an error answer.
class HTTPStatusProvider {
 public:
  virtual ~HTTPStatusProvider() = default;
  virtual int HTTPStatus() const = 0;
};
// Wraps err (its text unchanged) with the status code.
Error ErrorWithStatus(Error err, int code);

// Handlers that state their permissions; others require PermitSelf.
class AuthenticatedHandler {
 public:
  virtual ~AuthenticatedHandler() = default;
  virtual Permission ReadPermission(HTTPRequest& r) = 0;
  virtual Permission WritePermission(HTTPRequest& r) = 0;
};

// Handlers that belong to a module; the main handler waits for it.
class ModuleHandler {
 public:
  virtual ~ModuleHandler() = default;
  virtual modules::Module* BelongsTo() const = 0;
};

// Plain text answer, status 200, the text and a line feed.
void TextResponse(ResponseWriter& w, HTTPRequest& r, std::string_view text);

// The API record form: the record's JSON with "_meta" (Created, Modified,
// Expires, Deleted and Key); with a leading 'J' when withFormat.
Result<std::string> MarshalRecord(database::record::Record& r, bool withFormat);

// Appends a route to the main router; routes are tried in registration order.
Result<Route*> RegisterHandler(std::string_view pathTemplate, std::shared_ptr<Handler> handler);

// Serves one request through the main handler (used by the server and for
// in-process requests).
void ServeMain(ResponseWriter& w, HTTPRequest& r);

// Settings the API reads on every request. Until set they are: developer
// mode off, no API keys, listen address empty.
struct Settings {
  std::function<bool()> devMode;
  std::function<std::vector<std::string>()> apiKeys;
  // Rewrites "core/apiKeys" (the expired-key cleanup); nil: left alone.
  std::function<Error(std::vector<std::string>)> setAPIKeys;
  std::function<std::string()> listenAddress;
  // The HTTPS source of the maker's web services in the content security
  // policy's connect-src.
  std::string cspConnectSource = "https://*.norvel.io";
};
void SetSettings(Settings s);
std::shared_ptr<const Settings> GetSettings();

// The module the API runs its workers as; nullptr runs them directly.
void SetModule(modules::Module* m);
modules::Module* GetModule();

// Waiting for a module that is about to come online: a look at its status
// after every tick, until maxWait has been slept in all.
struct ReadinessTiming {
  std::chrono::milliseconds tick{500};
  std::chrono::milliseconds maxWait{10000};
  // Sleeps one tick; empty means real sleeping. Tests pass their own clock.
  std::function<void(std::chrono::milliseconds)> sleep;
};
void SetReadinessTimingForTesting(ReadinessTiming t);
bool ModuleIsReady(modules::Module* m);

// "/" for an empty path; lexical cleaning keeping a trailing slash.
std::string CleanRequestPath(std::string_view p);

// Effective method of r: ("GET", read) for GET and HEAD, the method itself
// for PUT, POST, DELETE; OPTIONS uses Access-Control-Request-Method.
struct EffectiveMethod {
  std::string method;
  bool read = false;
  bool ok = false;
};
EffectiveMethod GetEffectiveMethod(const HTTPRequest& r);

// Registers the router's endpoint handler; idempotent.
void InitComponent();

}  // namespace foundation::api
