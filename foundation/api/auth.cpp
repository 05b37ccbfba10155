/*
 * Decides which permissions a request holds and refuses it when they fall short of what its
 * handler requires. authenticateRequest reads the handler's requirement, then checkAuth looks for
 * a source of permissions in turn: developer mode, in-process origin, API key, session cookie,
 * installed authenticator. A token from the authenticator is stored as a session, so later
 * requests can present the cookie instead. Keys, sessions, the authenticator and the test hooks
 * live in one shared state, under separate mutexes. The authenticator must be registered before
 * MarkAPIStarted, and API keys take effect once UpdateAPIKeys has imported them.
 */
#include "foundation/api/auth.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <map>
#include <mutex>

#include "foundation/api/internal.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/microtasks.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/rng/rng.hpp"
#include "foundation/utils/base64.hpp"
#include "foundation/utils/rfc3339.hpp"

namespace foundation::api {

// Marks a refusal as opposed to a failure: checkAuth finds it with errors::Is and answers 403 with
// the error's message, while other authenticator errors give 500.
const Error& ErrAPIAccessDeniedMessage() {
  static const Error e = errors::Sentinel("");
  return e;
}
const Error& ErrAuthenticationAlreadySet() {
  static const Error e = errors::Sentinel("the authentication function has already been set");
  return e;
}
const Error& ErrAuthenticationImmutable() {
  static const Error e =
      errors::Sentinel("the authentication function can only be set before the api has started");
  return e;
}

namespace {

using Clock = std::chrono::system_clock;

// One logged-in browser. The token is set before the session enters the map and not reassigned, so
// mu has to cover just the expiry, which moves with use.
struct Session {
  std::mutex mu;
  std::shared_ptr<const AuthToken> token;
  Clock::time_point validUntil;  // guarded by mu
};

struct AuthState {
  std::mutex authFnMu;
  AuthenticatorFunc authFn;  // guarded by authFnMu
  // Lets checkAuth skip authFnMu when no authenticator is installed. RegisterAuthenticator sets it
  // after authFn, so a reader that sees true also finds the function.
  std::atomic<bool> authFnSet{false};
  std::atomic<bool> started{false};

  std::mutex apiKeysLock;
  std::map<std::string, std::shared_ptr<const AuthToken>> apiKeys;  // guarded by apiKeysLock

  std::mutex sessionsLock;
  std::map<std::string, std::shared_ptr<Session>> sessions;  // guarded by sessionsLock

  std::mutex hooksMu;
  std::function<Error(std::span<uint8_t>)> tokenSource;  // guarded by hooksMu
  std::function<Clock::time_point()> clock;               // guarded by hooksMu
};

// Created on first use and not deleted, so background work that is still running while the process
// shuts down finds its mutexes and maps intact.
AuthState& st() {
  static auto* s = new AuthState();
  return *s;
}

// The hook is copied under the lock and called after its release, so a clock that itself calls
// SetAuthClockForTesting does not deadlock. Callers may hold apiKeysLock or a session's mu, so
// hooksMu comes last in the lock order.
Clock::time_point now() {
  std::function<Clock::time_point()> c;
  {
    std::lock_guard l(st().hooksMu);
    c = st().clock;
  }
  return c ? c() : Clock::now();
}

// Fills b from the test source if one is set, otherwise from rng. An empty Error means b was
// filled.
Error tokenBytes(std::span<uint8_t> b) {
  std::function<Error(std::span<uint8_t>)> src;
  {
    std::lock_guard l(st().hooksMu);
    src = st().tokenSource;
  }
  if (src) return src(b);
  auto n = rng::Read(b);
  if (!n) return n.error();
  return {};
}

// At most the first four characters, for log lines; substr clamps the length, so shorter input is
// fine.
std::string preview(std::string_view s) { return std::string(s.substr(0, 4)); }

const char* kBearerChallenge = "Bearer realm=\"Gatewright API\" domain=\"/\"";
const char* kBasicChallenge = "Basic realm=\"Gatewright API\" domain=\"/\"";

std::string_view remoteAddr(const HTTPRequest& r) { return r.RemoteAddr; }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be ruled
  // out first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Null means no usable key was presented, not that the request is refused: checkAuth then goes on
// to the session cookie. This holds for an unknown or expired key too.
std::shared_ptr<const AuthToken> checkAPIKey(HTTPRequest& r, const log::ContextTracer& tr) {
  std::string authz = r.Header.Get("Authorization");
  if (authz.empty()) return nullptr;
  std::string key;
  if (authz.starts_with("Bearer ")) {
    key = authz.substr(7);
  } else if (authz.starts_with("Basic ")) {
    auto dec = utils::Base64Decode(authz.substr(6));
    if (dec) {
      size_t colon = dec->find(':');
      // The key may be split between user name and password at any point, as the first colon is
      // dropped and the halves joined: "ab:cd" gives "abcd", and so does "abcd:". If decoding
      // fails or there is no colon, key stays empty and matches nothing, because UpdateAPIKeys
      // does not import empty keys.
      if (colon != std::string::npos) key = dec->substr(0, colon) + dec->substr(colon + 1);
    }
  } else {
    tr.Tracef("api: provided api key type {} is unsupported", authz.substr(0, authz.find(' ')));
    return nullptr;
  }
  auto& s = st();
  std::lock_guard l(s.apiKeysLock);
  // Every stored key is compared in full, so the time taken does not tell
  // how much of a guess was right.
  std::shared_ptr<const AuthToken> found;
  for (const auto& [k, tok] : s.apiKeys) {
    if (constantTimeEqual(k, key)) found = tok;
  }
  if (!found) {
    tr.Tracef("api: provided api key {}... is unknown", preview(key));
    return nullptr;
  }
  if (found->ValidUntil && now() > *found->ValidUntil) {
    tr.Warningf("api: denying api access from {} using expired token", remoteAddr(r));
    return nullptr;
  }
  return found;
}

// Looks the session up under sessionsLock, then checks and extends it under its own mu. The shared
// pointer keeps the session alive if CleanSessions or DeleteSession erases it in between.
std::shared_ptr<const AuthToken> checkSessionCookie(HTTPRequest& r, const log::ContextTracer& tr) {
  auto cookie = r.Cookie(sessionCookieName);
  if (!cookie) return nullptr;
  std::shared_ptr<Session> sess;
  {
    auto& s = st();
    std::lock_guard l(s.sessionsLock);
    auto it = s.sessions.find(*cookie);
    if (it != s.sessions.end()) sess = it->second;
  }
  if (!sess) {
    tr.Tracef("api: provided session cookie {}... is unknown", preview(*cookie));
    return nullptr;
  }
  std::lock_guard l(sess->mu);
  auto t = now();
  // An expired session is only refused here; CleanSessions removes it from the map.
  if (t > sess->validUntil) {
    tr.Tracef("api: provided session cookie {}... has expired", preview(*cookie));
    return nullptr;
  }
  // Sliding expiry: each accepted use at time t moves the end to t + sessionCookieTTL, so a
  // session lapses only after a full TTL without use.
  sess->validUntil = t + sessionCookieTTL;
  tr.Tracef("api: session cookie {}... is valid, refreshing", preview(*cookie));
  return sess->token;
}

// Stores token under a new random cookie value and sends that cookie. If the random source fails,
// it returns before touching the response or the map.
Error createSession(ResponseWriter& w, std::shared_ptr<const AuthToken> token,
                    const log::ContextTracer& tr) {
  std::array<uint8_t, 32> b{};
  if (Error err = tokenBytes(b)) return err;
  // 32 random bytes become 43 characters of unpadded URL-safe base64, which need no quoting in a
  // cookie. This text is also the key in the session map.
  std::string value = utils::Base64Encode(std::span<const uint8_t>(b), utils::Base64Encoding::kRawURL);
  SetCookie c;
  c.Name = std::string(sessionCookieName);
  c.Value = value;
  c.Path = "/";
  c.HttpOnly = true;
  c.SameSiteStrict = true;
  AddCookie(w, c);
  auto sess = std::make_shared<Session>();
  sess->token = std::move(token);
  sess->validUntil = now() + sessionCookieTTL;
  {
    std::lock_guard l(st().sessionsLock);
    st().sessions[value] = std::move(sess);
  }
  tr.Debug("api: issued session cookie");
  return {};
}

// With handled true the response has been written and the caller must stop. With handled false a
// null token means an anonymous request, which may still be enough.
struct CheckResult {
  std::shared_ptr<const AuthToken> token;
  bool handled = false;
};

// Tries the sources in a fixed order and stops at the first that yields a token. authRequired
// matters only when the authenticator denies access: without it the request goes on as anonymous.
CheckResult checkAuth(ResponseWriter& w, HTTPRequest& r, bool authRequired,
                      const log::ContextTracer& tr) {
  if (internal::DevMode()) {
    return {std::make_shared<const AuthToken>(AuthToken{PermitSelf, PermitSelf, {}}), false};
  }
  if (r.InProcess()) {
    return {std::make_shared<const AuthToken>(
                AuthToken{dbCompatibilityPermission, dbCompatibilityPermission, {}}),
            false};
  }
  if (auto t = checkAPIKey(r, tr)) return {t, false};
  if (auto t = checkSessionCookie(r, tr)) return {t, false};
  if (st().authFnSet.load()) {
    AuthenticatorFunc fn;
    {
      std::lock_guard l(st().authFnMu);
      // Copied so that the authenticator runs without authFnMu held; a slow one then does not hold
      // up other requests.
      fn = st().authFn;
    }
    auto res = fn(r, r.ReceivedBy);
    if (!res) {
      if (errors::Is(res.error(), ErrAPIAccessDeniedMessage())) {
        if (!authRequired) return {nullptr, false};
        tr.Warningf("api: denying api access from {}", remoteAddr(r));
        PlainError(w, res.error().Message(), 403);
        return {nullptr, true};
      }
      tr.Errorf("api: authenticator failed: {}", res.error());
      PlainError(w, "Internal server error during authentication.", 500);
      return {nullptr, true};
    }
    // A null token without an error means the authenticator does not know the caller; the request
    // continues as anonymous.
    if (*res) {
      std::shared_ptr<const AuthToken> tok = *res;
      // A failed session does not fail the request: the token still counts for this one, and
      // without a cookie the next request reaches the authenticator again.
      if (Error err = createSession(w, tok, tr)) {
        tr.Warningf("api: failed to create session: {}", err);
      }
      return {tok, false};
    }
  }
  return {nullptr, false};
}

// True for the four ordered levels, 1 to 4. Markers such as Dynamic (-1) and NotSupported (0) must
// not reach the comparison of held and required permission.
bool validPermission(Permission p) { return p >= PermitAnyone && p <= PermitSelf; }

// Gives a plain function fixed permissions. It also derives from AuthenticatedHandler so that the
// dynamic_cast in authenticateRequest finds them; otherwise PermitSelf would be required.
class WrappedAuthenticatedHandler final : public Handler, public AuthenticatedHandler {
 public:
  WrappedAuthenticatedHandler(HandlerFn fn, Permission read, Permission write)
      : fn_(std::move(fn)), read_(read), write_(write) {}
  Permission ReadPermission(HTTPRequest&) override { return read_; }
  Permission WritePermission(HTTPRequest&) override { return write_; }
  void ServeHTTP(ResponseWriter& w, HTTPRequest& r) override { fn_(w, r); }

 private:
  HandlerFn fn_;
  Permission read_, write_;
};

// Case is ignored and an empty word means PermitAnyone, so an API key entry may leave out "read"
// or "write". "self" is rejected, which keeps configured keys at PermitAdmin or below.
Result<Permission> parsePermission(std::string_view word) {
  std::string lower(word);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty() || lower == "anyone") return PermitAnyone;
  if (lower == "user") return PermitUser;
  if (lower == "admin") return PermitAdmin;
  return errors::Unexpected(errors::Errorf("invalid permission: {}", word));
}

// Answers 401 with the challenge while the request has no more than PermitAnyone for reading,
// which makes a client ask for credentials; once they are accepted, the same address answers with
// plain text.
void authChallenge(ResponseWriter& w, HTTPRequest& r, const char* challenge) {
  Request* ar = GetAPIRequest(r);
  if (ar == nullptr || !ar->AuthToken || ar->AuthToken->Read == PermitAnyone) {
    w.Header().Set("WWW-Authenticate", challenge);
    PlainError(w, "Authorization required.", 401);
    return;
  }
  TextResponse(w, r, "Authenticated.");
}

// JSON answer of auth/permissions, with each level as number and as role name: PermitUser gives 2
// and "User".
struct PermissionsAnswer {
  int64_t Read = 0;
  int64_t Write = 0;
  std::string ReadRole;
  std::string WriteRole;
  static auto Describe() {
    using structs::Field;
    return structs::Struct<PermissionsAnswer>(
        "api.permissions", Field("Read", &PermissionsAnswer::Read),
        Field("Write", &PermissionsAnswer::Write), Field("ReadRole", &PermissionsAnswer::ReadRole),
        Field("WriteRole", &PermissionsAnswer::WriteRole));
  }
};

}  // namespace

namespace internal {

// Returns the granted token, or nullptr after it has written the error answer itself, so the
// caller must not write another. read selects which half of the permissions is compared.
std::shared_ptr<AuthToken> authenticateRequest(ResponseWriter& w, HTTPRequest& r, Handler* target,
                                               bool read) {
  auto tr = log::Tracer(r.Ctx);
  Permission required = PermitSelf;
  if (auto* ah = dynamic_cast<AuthenticatedHandler*>(target)) {
    required = read ? ah->ReadPermission(r) : ah->WritePermission(r);
  }
  switch (required) {
    case NotFound:
      tr.Trace("api: authenticated handler reported: not found");
      PlainError(w, "Not found.", 404);
      return nullptr;
    case NotSupported:
      tr.Trace("api: authenticated handler reported: not supported");
      PlainError(w, "Method not allowed.", 405);
      return nullptr;
    // Public handlers skip checkAuth altogether, so even a caller with a valid key gets a
    // PermitAnyone token here.
    case PermitAnyone:
      tr.Tracef("api: granted {} access to public handler", remoteAddr(r));
      return std::make_shared<AuthToken>(AuthToken{PermitAnyone, PermitAnyone, {}});
    // Dynamic lets everyone in as well, but still runs checkAuth, so the handler sees the caller's
    // real permissions.
    case Dynamic:
      required = PermitAnyone;
      break;
    default:
      break;
  }
  // Catches values outside the enum's ordered range that a handler may return, such as 5. The
  // special values were dealt with in the switch.
  if (!validPermission(required)) {
    tr.Warningf("api: handler returned invalid permission: {} ({})", String(required),
                static_cast<int>(required));
    PlainError(w, "Internal server error during authentication.", 500);
    return nullptr;
  }
  auto res = checkAuth(w, r, required > PermitAnyone, tr);
  if (res.handled) return nullptr;
  AuthToken token = res.token ? *res.token : AuthToken{PermitAnyone, PermitAnyone, {}};
  Permission have = read ? token.Read : token.Write;
  if (!validPermission(have)) {
    tr.Warningf("api: authenticator returned invalid permission: {} ({})", String(have),
                static_cast<int>(have));
    PlainError(w, "Internal server error during authentication.", 500);
    return nullptr;
  }
  if (have < required) {
    // 401 invites a caller without any permissions to log in; 403 tells a known one that it would
    // not help. A token with Read 2 and Write 1 that writes where 2 is required gets 403, because
    // its Read shows that it is known.
    if (token.Read == PermitAnyone && token.Write == PermitAnyone) {
      w.Header().Set("WWW-Authenticate", kBearerChallenge);
      PlainError(w, "Authorization required.", 401);
    } else {
      PlainError(w, "Insufficient permissions.", 403);
    }
    return nullptr;
  }
  tr.Tracef("api: granted {} access to protected handler", remoteAddr(r));
  // A fresh copy, since the token found may be shared with the key map or a session and must not
  // change there. The expiry is left out.
  return std::make_shared<AuthToken>(AuthToken{token.Read, token.Write, {}});
}

}  // namespace internal

// Works once. The lock spans check and store, so of two concurrent calls one gets
// ErrAuthenticationAlreadySet. That error also wins over ErrAuthenticationImmutable when both
// apply.
Error RegisterAuthenticator(AuthenticatorFunc fn) {
  auto& s = st();
  std::lock_guard l(s.authFnMu);
  if (s.authFnSet.load()) return ErrAuthenticationAlreadySet();
  if (s.started.load()) return ErrAuthenticationImmutable();
  s.authFn = std::move(fn);
  s.authFnSet.store(true);
  return {};
}

bool AuthenticatorInstalled() { return st().authFnSet.load(); }

void MarkAPIStarted() { st().started.store(true); }

std::shared_ptr<Handler> WrapInAuthHandler(HandlerFn fn, Permission read, Permission write) {
  return std::make_shared<WrappedAuthenticatedHandler>(std::move(fn), read, write);
}

// Splits a configured entry into key and token: "k1?read=user&write=admin" gives key "k1", Read 2
// and Write 3, with no expiry. An empty key is not an error here; UpdateAPIKeys checks for it.
Result<std::pair<std::string, AuthToken>> ParseAPIKeyEntry(std::string_view entry) {
  // A URL reference: path, then "?" and the query; a fragment is dropped.
  std::string_view e = entry.substr(0, entry.find('#'));
  size_t q = e.find('?');
  // Without "?" q is npos and the whole entry is the key. Unescaping lets a key contain "?" or
  // "#", written as %3F and %23.
  auto key = PathUnescape(e.substr(0, q));
  if (!key) return errors::Unexpected(errors::Errorf("invalid URL escape in {:?}", preview(entry) + "..."));
  auto query = ParseQuery(q == std::string_view::npos ? std::string_view() : e.substr(q + 1));
  // The first value of a repeated parameter counts; a missing one reads as empty.
  auto first = [&](const char* k) -> std::string {
    auto it = query.find(k);
    return it == query.end() || it->second.empty() ? std::string() : it->second.front();
  };
  AuthToken tok;
  auto rp = parsePermission(first("read"));
  if (!rp) return errors::Unexpected(rp.error());
  auto wp = parsePermission(first("write"));
  if (!wp) return errors::Unexpected(wp.error());
  tok.Read = *rp;
  tok.Write = *wp;
  // A present but unreadable "expires" rejects the entry instead of making a key that lasts
  // forever. A time too early for the clock becomes its minimum, so that key counts as expired.
  if (query.contains("expires")) {
    auto ts = utils::ParseRFC3339(first("expires"));
    if (!ts) return errors::Unexpected(ts.error());
    auto tp = utils::ToTimePoint(*ts);
    // Past what the clock can hold (after 2262) means never in practice.
    tok.ValidUntil = tp ? *tp : (ts->seconds.time_since_epoch().count() < 0 ? Clock::time_point::min()
                                                                             : Clock::time_point::max());
  }
  return std::make_pair(std::move(*key), tok);
}

// Rebuilds the key map from the settings. Malformed entries are logged and skipped, so one bad
// entry does not block the others.
void UpdateAPIKeys() {
  auto settings = GetSettings();
  // Fetched before apiKeysLock is taken, so the settings callback does not run under it.
  std::vector<std::string> entries = settings->apiKeys ? settings->apiKeys() : std::vector<std::string>{};
  std::vector<std::string> valid;
  bool expired = false;
  {
    auto& s = st();
    std::lock_guard l(s.apiKeysLock);
    log::Debug("api: importing possibly updated API keys from config");
    // Cleared and refilled under one lock, so a request waits for the new set and does not meet a
    // half-filled map. Keys gone from the settings stop working here.
    s.apiKeys.clear();
    auto t = now();
    for (const auto& entry : entries) {
      std::string shown = preview(entry) + "...";
      std::string_view e = std::string_view(entry).substr(0, entry.find('#'));
      auto path = PathUnescape(e.substr(0, e.find('?')));
      if (!path) {
        log::Errorf("api: failed to parse configured API key {}: {}", shown, "invalid URL escape");
        continue;
      }
      if (path->empty()) {
        log::Errorf("api: malformed API key {}: missing path section", shown);
        continue;
      }
      auto parsed = ParseAPIKeyEntry(entry);
      if (!parsed) {
        log::Errorf("api: invalid API key {}: {}", shown, parsed.error());
        continue;
      }
      auto& [key, tok] = *parsed;
      if (tok.ValidUntil && t > *tok.ValidUntil) {
        expired = true;
        continue;
      }
      // If two entries share a key, the later one decides its permissions.
      s.apiKeys[key] = std::make_shared<const AuthToken>(tok);
      valid.push_back(entry);
    }
  }
  if (!expired) return;
  // Holds copies, as it may run after this function has returned. The list written back contains
  // just the entries imported above.
  auto cleanup = [settings, valid]() -> Error {
    if (!settings->setAPIKeys) return {};
    if (Error err = settings->setAPIKeys(valid)) {
      log::Errorf("api: failed to remove expired API keys: {}", err);
    } else {
      log::Infof("api: removed expired API keys from {}", "core/apiKeys");
    }
    return {};
  };
  // Started after apiKeysLock is released and run in the background, so the caller does not wait
  // for the settings to be written.
  if (modules::Module* m = GetModule()) {
    modules::StartLowPriorityMicroTask(m, "api key cleanup", concurrency::Duration(0),
                                       [cleanup](const concurrency::Context&) { return cleanup(); });
  } else {
    if (Error err = concurrency::TrySpawn([cleanup] { (void)cleanup(); })) {
      log::Warningf("api: cannot remove expired API keys: {}", err);
    }
  }
}

// Drops sessions past their expiry. It takes sessionsLock, then each session's mu;
// checkSessionCookie releases the first before taking the second, so the two cannot deadlock.
void CleanSessions() {
  auto t = now();
  auto& s = st();
  std::lock_guard l(s.sessionsLock);
  std::erase_if(s.sessions, [&](const auto& kv) {
    std::lock_guard sl(kv.second->mu);
    return t > kv.second->validUntil;
  });
}

// Unknown cookies are ignored. A request that has already fetched the session can still finish
// with it.
void DeleteSession(std::string_view cookie) {
  std::lock_guard l(st().sessionsLock);
  st().sessions.erase(std::string(cookie));
}

size_t SessionCount() {
  std::lock_guard l(st().sessionsLock);
  return st().sessions.size();
}

void SetTokenSourceForTesting(std::function<Error(std::span<uint8_t>)> fn) {
  std::lock_guard l(st().hooksMu);
  st().tokenSource = std::move(fn);
}

void SetAuthClockForTesting(std::function<Clock::time_point()> c) {
  std::lock_guard l(st().hooksMu);
  st().clock = std::move(c);
}

// Stops at the first failed registration; endpoints registered before it stay registered.
Error RegisterAuthEndpoints() {
  Endpoint perms;
  perms.Path = "auth/permissions";
  // Must be Dynamic: with PermitAnyone, authenticateRequest would skip the credentials and report
  // "Anyone" for every caller.
  perms.Read = Dynamic;
  perms.Name = "View Current Permissions";
  perms.Description = "Returns the current permissions assigned to the request.";
  perms.StructFunc = [](Request& ar) -> Result<StructValue> {
    if (!ar.AuthToken) return errors::Unexpected(errors::New("authentication token missing"));
    PermissionsAnswer a;
    a.Read = ar.AuthToken->Read;
    a.Write = ar.AuthToken->Write;
    a.ReadRole = std::string(Role(ar.AuthToken->Read));
    a.WriteRole = std::string(Role(ar.AuthToken->Write));
    return StructValue::Of(std::move(a));
  };
  if (Error err = RegisterEndpoint(std::move(perms))) return err;

  Endpoint bearer;
  bearer.Path = "auth/bearer";
  bearer.Read = Dynamic;
  bearer.Name = "Request HTTP Bearer Auth";
  bearer.Description = "Returns an HTTP Bearer Auth request, if not authenticated.";
  bearer.HandlerFunc = [](ResponseWriter& w, HTTPRequest& r) { authChallenge(w, r, kBearerChallenge); };
  if (Error err = RegisterEndpoint(std::move(bearer))) return err;

  Endpoint basic;
  basic.Path = "auth/basic";
  basic.Read = Dynamic;
  basic.Name = "Request HTTP Basic Auth";
  basic.Description = "Returns an HTTP Basic Auth request, if not authenticated.";
  basic.HandlerFunc = [](ResponseWriter& w, HTTPRequest& r) { authChallenge(w, r, kBasicChallenge); };
  if (Error err = RegisterEndpoint(std::move(basic))) return err;

  Endpoint reset;
  reset.Path = "auth/reset";
  // Open to everyone, so that a caller whose session has expired can still reset it.
  reset.Read = PermitAnyone;
  reset.Name = "Reset Authenticated Session";
  reset.Description = "Resets authentication status internally and in the browser.";
  reset.HandlerFunc = [](ResponseWriter& w, HTTPRequest& r) {
    // Removes the session on the server as well, so a copy of the cookie kept elsewhere stops
    // working.
    if (auto c = r.Cookie(sessionCookieName)) DeleteSession(*c);
    SetCookie del;
    del.Name = std::string(sessionCookieName);
    del.MaxAge = -1;
    AddCookie(w, del);
    w.Header().Set("Clear-Site-Data", "*");
    w.Header().Set("WWW-Authenticate", "None realm=\"Gatewright API\"");
    PlainError(w, "Session deleted.", 401);
  };
  return RegisterEndpoint(std::move(reset));
}

}  // namespace foundation::api
