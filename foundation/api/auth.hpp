// Authentication of API requests.
//
// A request gains permissions, first match wins, from developer mode, from
// being an in-process request of the API bridge, from an API key of
// "core/apiKeys" (Authorization "Bearer <key>", or "Basic" with the key as
// user name immediately followed by password), from a session cookie
// "Gatewright-API-Token", or from an installed authenticator.
//
// API key entry: "<key>?read=<perm>&write=<perm>[&expires=<RFC 3339>]" with
// the words anyone (or empty), user, admin; a missing parameter is anyone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/api/api.hpp"

namespace foundation::api {

class Server;

// An external authenticator: a token to grant (a session cookie is then
// issued), an error wrapping ErrAPIAccessDeniedMessage to deny with that
// message, another error on failure, or neither (anonymous).
using AuthenticatorFunc =
    std::function<Result<std::shared_ptr<AuthToken>>(HTTPRequest& r, Server* server)>;

const Error& ErrAPIAccessDeniedMessage();   // empty text
const Error& ErrAuthenticationAlreadySet();  // "the authentication function has already been set"
const Error& ErrAuthenticationImmutable();   // "the authentication function can only be set before the api has started"

// Installs the authenticator; once, and only before the API module starts.
Error RegisterAuthenticator(AuthenticatorFunc fn);
bool AuthenticatorInstalled();
// Marks the API as started (RegisterAuthenticator refuses from then on).
void MarkAPIStarted();

// The permission granted to in-process bridge requests.
inline constexpr Permission dbCompatibilityPermission = PermitAdmin;
inline constexpr std::chrono::minutes sessionCookieTTL{5};
inline constexpr std::string_view sessionCookieName = "Gatewright-API-Token";

// A handler with fixed permissions.
std::shared_ptr<Handler> WrapInAuthHandler(HandlerFn fn, Permission read, Permission write);

// Parses one "core/apiKeys" entry; the key and its token.
Result<std::pair<std::string, AuthToken>> ParseAPIKeyEntry(std::string_view entry);
// Rebuilds the keys from the apiKeys setting; starts the cleanup of expired
// entries when there are any.
void UpdateAPIKeys();
// Removes expired sessions.
void CleanSessions();
void DeleteSession(std::string_view cookie);
// Number of stored sessions (tests and the cleaner).
size_t SessionCount();

// Where session cookies get their 32 random bytes; the shared random source
// by default.
void SetTokenSourceForTesting(std::function<Error(std::span<uint8_t>)> fn);
// The clock for expiry checks of keys and sessions.
void SetAuthClockForTesting(std::function<std::chrono::system_clock::time_point()> now);

// Declares "auth/permissions", "auth/bearer", "auth/basic", "auth/reset".
Error RegisterAuthEndpoints();

}  // namespace foundation::api
