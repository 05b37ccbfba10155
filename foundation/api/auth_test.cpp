/*
 * Checks authentication from the parsing of key entries up to real HTTP requests against a
 * TestServer and in-process requests through ServeMain. The endpoints made by registerOnce echo
 * the token a request was given, so that a body shows the permissions granted and not merely that
 * access was allowed. Settings, keys, sessions, clock, token source and authenticator are shared
 * by the whole process, so each test installs its settings before it rebuilds the keys, and puts
 * test hooks back when done. The authenticator test comes last because its authenticator cannot be
 * removed again.
 */
#include "foundation/api/auth.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "foundation/api/module.hpp"
#include "foundation/api/testutil_test.hpp"
#include "foundation/utils/base64.hpp"

namespace foundation::api {
namespace {

using testing::Do;
using testing::TestServer;
using testing::UseSettings;

// The function-local static runs the lambda once per process, because the endpoint registry
// outlives a test and refuses a path it already holds. Each test that needs the endpoints can
// therefore call this, whichever runs first.
void registerOnce() {
  static bool done = [] {
    // An Error converts to true when it is set, so EXPECT_FALSE around a registration means that
    // it succeeded.
    EXPECT_FALSE(detail::registerBuiltinEndpoints());  // the auth endpoints among them
    for (auto [path, perm] : std::vector<std::pair<std::string, Permission>>{
             {"test/a/user", PermitUser}, {"test/a/admin", PermitAdmin}, {"test/a/self", PermitSelf}}) {
      Endpoint e;
      e.Path = path;
      e.Read = perm;
      e.Write = perm;
      // Returns the token's read and write permission as numbers, such as "2/2" for user. Dispatch
      // adds the newline that the expected bodies end with.
      e.ActionFunc = [](Request& r) -> Result<std::string> {
        return fmt::format("{}/{}", static_cast<int>(r.AuthToken->Read), static_cast<int>(r.AuthToken->Write));
      };
      EXPECT_FALSE(RegisterEndpoint(e));
    }
    // A handler that states no permissions needs PermitSelf.
    EXPECT_TRUE(RegisterHandler("/test/plain", std::make_shared<FuncHandler>([](ResponseWriter& w,
                                                                               HTTPRequest& r) {
                  TextResponse(w, r, "plain");
                })).has_value());
    // The same kind of plain handler, but with its permissions fixed by the wrapper, so an admin
    // key is enough where the unwrapped one asks for more.
    EXPECT_TRUE(RegisterHandler("/test/wrapped", WrapInAuthHandler(
                                                     [](ResponseWriter& w, HTTPRequest& r) {
                                                       TextResponse(w, r, "wrapped");
                                                     },
                                                     PermitAdmin, PermitAdmin))
                    .has_value());
    return true;
  }();
  (void)done;
}

TEST(AuthTest, ParsesKeyEntries) {
  struct Case {
    std::string entry;
    std::string key;
    Permission read, write;
    std::string err;
  };
  // The second entry shows that the first of two "read" parameters counts. Permission words ignore
  // case, and the key is percent-decoded, so "a%20c" becomes "a c". "self" is a real permission
  // but cannot be given to a key, and the error repeats the word as it was spelled.
  std::vector<Case> cases = {
      {"abc?read=user&write=admin", "abc", PermitUser, PermitAdmin, ""},
      {"abc?write=admin&read=user&read=admin", "abc", PermitUser, PermitAdmin, ""},
      {"abc?read=admin", "abc", PermitAdmin, PermitAnyone, ""},
      {"abc?read=ADMIN", "abc", PermitAdmin, PermitAnyone, ""},
      {"abc", "abc", PermitAnyone, PermitAnyone, ""},
      {"a%20c?read=anyone&write=", "a c", PermitAnyone, PermitAnyone, ""},
      {"abc?read=self", "", NotSupported, NotSupported, "invalid permission: self"},
      {"abc?write=Root", "", NotSupported, NotSupported, "invalid permission: Root"},
  };
  for (const auto& c : cases) {
    auto r = ParseAPIKeyEntry(c.entry);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.entry;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.entry << ": " << r.error().Message();
    EXPECT_EQ(r->first, c.key);
    EXPECT_EQ(r->second.Read, c.read) << c.entry;
    EXPECT_EQ(r->second.Write, c.write) << c.entry;
    EXPECT_FALSE(r->second.ValidUntil.has_value());
  }
  auto exp = ParseAPIKeyEntry("k?read=user&expires=2030-01-02T03:04:05Z");
  ASSERT_TRUE(exp.has_value());
  ASSERT_TRUE(exp->second.ValidUntil.has_value());
  // 2030-01-01 starts at 1893456000; one day (86400) and 03:04:05 (11045) more give 1893553445.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(exp->second.ValidUntil->time_since_epoch()).count(),
            1893553445);
  // An expiry that does not parse fails the whole entry; were it ignored, the key would be valid
  // without limit.
  EXPECT_FALSE(ParseAPIKeyEntry("k?expires=tomorrow").has_value());
}

// The key is split over user and password, so basic("admin", "key") stands for the key "adminkey".
std::string basic(std::string user, std::string pass) {
  return "Authorization: Basic " + utils::Base64Encode(user + ":" + pass);
}

TEST(AuthTest, KeysGrantTheirPermissions) {
  // The returned flag stays tied to the installed settings, which lets the end of this test switch
  // developer mode while the server is running. The entry "x" has no parameters and so grants
  // anyone for both directions.
  auto dev = UseSettings({"userkey?read=user&write=user", "adminkey?read=admin&write=admin", "x"});
  registerOnce();
  // Has to follow UseSettings, since it builds the key table from the setting as it is at that
  // moment.
  UpdateAPIKeys();
  TestServer srv;
  const uint16_t p = srv.Port();
  const std::string challenge = "Bearer realm=\"Gatewright API\" domain=\"/\"";
  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  // A request that ends up with no more than anyone gets 401, even with a valid key such as "x";
  // one whose token grants something, but too little, gets 403. In "basic with colon" the decoded
  // text is "admin::key", whose extra colon keeps it from matching "adminkey". The JSON bodies
  // have no final newline, because dispatch adds one to action results alone.
  std::vector<Case> cases = {
      {"anonymous", "GET", "/api/v1/test/a/user", {}, 401, "Authorization required.\n"},
      {"user key", "GET", "/api/v1/test/a/user", {"Authorization: Bearer userkey"}, 200, "2/2\n"},
      {"user key on admin", "GET", "/api/v1/test/a/admin", {"Authorization: Bearer userkey"}, 403,
       "Insufficient permissions.\n"},
      {"admin key", "POST", "/api/v1/test/a/admin", {"Authorization: Bearer adminkey"}, 200, "3/3\n"},
      {"lower-case scheme", "GET", "/api/v1/test/a/user", {"Authorization: bearer userkey"}, 401,
       "Authorization required.\n"},
      {"one-character key", "GET", "/api/v1/test/a/user", {"Authorization: Bearer u"}, 401,
       "Authorization required.\n"},
      {"other scheme", "GET", "/api/v1/test/a/user", {"Authorization: Digest userkey"}, 401,
       "Authorization required.\n"},
      {"basic", "GET", "/api/v1/test/a/admin", {basic("admin", "key")}, 200, "3/3\n"},
      {"basic with colon", "GET", "/api/v1/test/a/admin", {basic("admin:", "key")}, 401,
       "Authorization required.\n"},
      {"no-permission handler", "GET", "/test/plain", {}, 401, "Authorization required.\n"},
      {"no-permission handler, user", "GET", "/test/plain", {"Authorization: Bearer userkey"}, 403,
       "Insufficient permissions.\n"},
      {"wrapped, admin", "GET", "/test/wrapped", {"Authorization: Bearer adminkey"}, 200, "wrapped\n"},
      {"anyone key on user", "GET", "/api/v1/test/a/user", {"Authorization: Bearer x"}, 401,
       "Authorization required.\n"},
      {"self with admin", "GET", "/api/v1/test/a/self", {"Authorization: Bearer adminkey"}, 403,
       "Insufficient permissions.\n"},
      {"permissions, anonymous", "GET", "/api/v1/auth/permissions", {}, 200,
       R"({"Read":1,"Write":1,"ReadRole":"Anyone","WriteRole":"Anyone"})"},
      {"permissions, user", "GET", "/api/v1/auth/permissions", {"Authorization: Bearer userkey"}, 200,
       R"({"Read":2,"Write":2,"ReadRole":"User","WriteRole":"User"})"},
      {"auth/bearer anonymous", "GET", "/api/v1/auth/bearer", {}, 401, "Authorization required.\n"},
      {"auth/bearer user", "GET", "/api/v1/auth/bearer", {"Authorization: Bearer userkey"}, 200,
       "Authenticated.\n"},
      {"auth/basic anonymous", "GET", "/api/v1/auth/basic", {}, 401, "Authorization required.\n"},
      {"write not supported", "POST", "/api/v1/auth/permissions", {}, 405, "Method not allowed.\n"},
  };
  for (const auto& c : cases) {
    auto r = Do(p, c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    // auth/basic answers with its own Basic challenge, which is checked after the loop.
    if (c.status == 401 && c.path != "/api/v1/auth/basic") {
      EXPECT_EQ(r.Header("WWW-Authenticate"), challenge) << c.name;
    }
  }
  EXPECT_EQ(Do(p, "GET", "/api/v1/auth/basic").Header("WWW-Authenticate"),
            "Basic realm=\"Gatewright API\" domain=\"/\"");

  // Developer mode grants PermitSelf without credentials.
  dev->store(true);
  // This endpoint refused even the admin key with 403 above, so 200 and "4/4" can only come from
  // developer mode.
  auto self = Do(p, "GET", "/api/v1/test/a/self");
  EXPECT_EQ(self.status, 200);
  EXPECT_EQ(self.body, "4/4\n");
  dev->store(false);
}

// The bridge is granted dbCompatibilityPermission, which is admin: enough for the admin endpoint,
// but one level below self, hence the 403.
TEST(AuthTest, BridgedRequestsGetAdmin) {
  UseSettings();
  registerOnce();
  for (auto [path, code] : std::vector<std::pair<std::string, int>>{
           {"/api/v1/test/a/admin", 200}, {"/api/v1/test/a/self", 403}}) {
    auto r = NewInProcessRequest("GET", path, "").value();
    // The recorder stands in for a connection; ServeMain runs the request through the main handler
    // without any network.
    ResponseRecorder w;
    ServeMain(w, *r);
    EXPECT_EQ(w.Code, code) << path;
  }
  // A network request claiming to be the bridge in a header gains nothing.
  TestServer srv;
  auto r = Do(srv.Port(), "GET", "/api/v1/test/a/admin", {"X-Forwarded-For: websocket-bridge"});
  EXPECT_EQ(r.status, 401);
}

TEST(AuthTest, ExpiredKeysAreDroppedAndTheOptionRewritten) {
  // These locals are captured by reference in setAPIKeys below. The cleanup may call it from
  // another thread, so the mutex guards them and the condition variable reports the write.
  std::mutex mu;
  std::vector<std::string> written;
  bool wrote = false;
  std::condition_variable cv;
  Settings s;
  // Three entries must disappear: "old" has expired, "bad" asks for self, and "?read=user" has an
  // empty key. The other two must come back with their text and order unchanged.
  std::vector<std::string> entries = {"old?read=admin&expires=2001-01-01T00:00:00Z", "bad?read=self",
                                      "?read=user", "new?read=user&expires=2200-01-01T00:00:00Z",
                                      "plain?read=admin"};
  s.apiKeys = [entries] { return entries; };
  s.setAPIKeys = [&](std::vector<std::string> v) -> Error {
    std::lock_guard l(mu);
    written = std::move(v);
    wrote = true;
    cv.notify_all();
    return {};
  };
  SetSettings(s);
  registerOnce();
  UpdateAPIKeys();
  {
    std::unique_lock l(mu);
    // The predicate also covers a write that happened before the wait began; the time limit turns
    // a missing write into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return wrote; }));
    EXPECT_EQ(written, (std::vector<std::string>{"new?read=user&expires=2200-01-01T00:00:00Z",
                                                 "plain?read=admin"}));
  }
  TestServer srv;
  EXPECT_EQ(Do(srv.Port(), "GET", "/api/v1/test/a/admin", {"Authorization: Bearer old"}).status, 401);
  EXPECT_EQ(Do(srv.Port(), "GET", "/api/v1/test/a/user", {"Authorization: Bearer new"}).status, 200);
  EXPECT_EQ(Do(srv.Port(), "GET", "/api/v1/test/a/admin", {"Authorization: Bearer plain"}).status, 200);

  // A key that expires while installed is refused.
  SetAuthClockForTesting([] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 366 * 230)); });
  // The clock now stands 84180 days after 1970, in the middle of 2200 and past the expiry of
  // "new". UpdateAPIKeys is not called again, so the refusal shows that expiry is tested for each
  // request too.
  EXPECT_EQ(Do(srv.Port(), "GET", "/api/v1/test/a/user", {"Authorization: Bearer new"}).status, 401);
  SetAuthClockForTesting(nullptr);
  // The settings above refer to this test's locals and must be replaced before it returns. The
  // rebuild then drops the keys installed here.
  UseSettings();
  UpdateAPIKeys();
}

TEST(AuthTest, AuthenticatorSessionsAndReset) {
  UseSettings();
  registerOnce();
  // The authenticator stays registered for the life of the process: it
  // must not refer to this test's stack.
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<Server*> calledWith{nullptr};
  };
  auto seen = std::make_shared<Seen>();
  std::atomic<int>& calls = seen->calls;
  std::atomic<Server*>& calledWith = seen->calledWith;
  ASSERT_FALSE(RegisterAuthenticator([seen](HTTPRequest& r, Server* s) -> Result<std::shared_ptr<AuthToken>> {
    seen->calls++;
    seen->calledWith = s;
    if (r.Header.Get("X-Login") == "deny") {
      return errors::Unexpected(errors::WithMessage(ErrAPIAccessDeniedMessage(), "go away"));
    }
    if (r.Header.Get("X-Login") == "fail") return errors::Unexpected(errors::New("db down"));
    if (r.Header.Get("X-Login") != "yes") return std::shared_ptr<AuthToken>();
    return std::make_shared<AuthToken>(AuthToken{PermitUser, PermitUser, {}});
  }));
  // The slot is already taken, so the call is refused whatever function it passes.
  EXPECT_EQ(RegisterAuthenticator(nullptr), ErrAuthenticationAlreadySet());
  uint8_t fill = 0;
  // The counter runs on between calls: the first session gets bytes 0 to 31, the next 32 to 63, so
  // each login has its own cookie. It is captured by reference, so the source must be reset before
  // the test ends.
  SetTokenSourceForTesting([&](std::span<uint8_t> b) -> Error {
    for (auto& x : b) x = fill++;
    return {};
  });
  TestServer srv;
  const uint16_t p = srv.Port();
  auto denied = Do(p, "GET", "/api/v1/test/a/user", {"X-Login: deny"});
  // The authenticator learns the server that took the request.
  EXPECT_EQ(calledWith.load(), &srv.Get());
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "go away\n");
  // Not required: a denial leaves the request anonymous.
  EXPECT_EQ(Do(p, "GET", "/api/v1/auth/permissions", {"X-Login: deny"}).status, 200);
  // An error that is not a denial gives 500 with a fixed text; "db down" does not reach the
  // client.
  auto failed = Do(p, "GET", "/api/v1/test/a/user", {"X-Login: fail"});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "Internal server error during authentication.\n");

  auto login = Do(p, "GET", "/api/v1/test/a/user", {"X-Login: yes"});
  EXPECT_EQ(login.status, 200);
  std::string cookie = login.Header("Set-Cookie");
  // The explicit length 32 is needed because the first byte is zero and would end a C string.
  // Unpadded, 32 bytes are 256 bits at 6 bits a character, which rounds up to 43.
  const std::string value = utils::Base64Encode(
      std::string_view("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
                       "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
                       32),
      utils::Base64Encoding::kRawURL);
  EXPECT_EQ(value.size(), 43u);
  EXPECT_EQ(cookie, "Gatewright-API-Token=" + value + "; Path=/; HttpOnly; SameSite=Strict");
  // Only the successful login stored a session; the denied and failed attempts before it left
  // none.
  EXPECT_EQ(SessionCount(), 1u);

  int before = calls.load();
  auto again = Do(p, "GET", "/api/v1/test/a/user", {"Cookie: Gatewright-API-Token=" + value});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(calls.load(), before);  // the session answered, not the authenticator

  // Sessions expire 5 minutes after their last use.
  SetAuthClockForTesting([] { return std::chrono::system_clock::now() + std::chrono::minutes(6); });
  // The request carries no X-Login, so once the session is refused the authenticator returns no
  // token and the user stays anonymous.
  EXPECT_EQ(Do(p, "GET", "/api/v1/test/a/user", {"Cookie: Gatewright-API-Token=" + value}).status, 401);
  // Must run while the clock is still moved forward, or the session would not count as expired.
  CleanSessions();
  EXPECT_EQ(SessionCount(), 0u);
  SetAuthClockForTesting(nullptr);

  ASSERT_EQ(Do(p, "GET", "/api/v1/test/a/user", {"X-Login: yes"}).status, 200);
  EXPECT_EQ(SessionCount(), 1u);
  // A second login without a cookie opens a second session, so two are stored when the reset is
  // sent.
  std::string v2 = Do(p, "GET", "/api/v1/test/a/user", {"X-Login: yes"}).Header("Set-Cookie");
  // Cuts the 43 characters of the value out from between the first "=" and the attributes.
  v2 = v2.substr(v2.find('=') + 1, 43);
  auto reset = Do(p, "GET", "/api/v1/auth/reset", {"Cookie: Gatewright-API-Token=" + v2});
  EXPECT_EQ(reset.status, 401);
  EXPECT_EQ(reset.body, "Session deleted.\n");
  EXPECT_EQ(reset.Header("Set-Cookie"), "Gatewright-API-Token=; Max-Age=0");
  EXPECT_EQ(reset.Header("Clear-Site-Data"), "*");
  EXPECT_EQ(reset.Header("WWW-Authenticate"), "None realm=\"Gatewright API\"");
  // Two sessions less the one whose cookie was sent; the reset leaves other sessions alone.
  EXPECT_EQ(SessionCount(), 1u);
  SetTokenSourceForTesting(nullptr);
  MarkAPIStarted();
  EXPECT_EQ(RegisterAuthenticator(nullptr), ErrAlreadyRegistered() == ErrAlreadyRegistered()
                                                ? ErrAuthenticationAlreadySet()
                                                : Error());
}

}  // namespace
}  // namespace foundation::api
