/*
 * Checks which route the router picks for a path and method and which templates it refuses. The
 * last test covers CleanRequestPath, which works on the path alone and needs no router.
 */
#include "foundation/api/router.hpp"

#include <gtest/gtest.h>

#include "foundation/api/api.hpp"
#include "foundation/api/http.hpp"

namespace foundation::api {
namespace {

std::shared_ptr<Handler> nop() {
  return std::make_shared<FuncHandler>([](ResponseWriter&, HTTPRequest&) {});
}

TEST(RouterTest, MatchesTemplatesInRegistrationOrder) {
  Router r;
  auto* trigger = r.Add("/api/v1/modules/{moduleName:.+}/trigger/{eventName:.+}", nop()).value();
  auto* plain = r.Add("/api/v1/ping", nop()).value();
  auto* anyEl = r.Add("/api/v1/{area}/info", nop()).value();
  auto* catchAll = r.Add("/api/v1/{endpointPath:.+}", nop()).value();
  // Never chosen: its only path, "/api/v1/debug/info", already fits the "{area}" route added
  // before it.
  auto* later = r.Add("/api/v1/debug/info", nop()).value();
  (void)later;

  struct Case {
    std::string path;
    const Route* route;
    std::map<std::string, std::string> vars;
  };
  // A ".+" variable may span slashes, so "a/b/trigger/c/d" splits around "/trigger/" into "a/b"
  // and "c/d". A plain "{area}" stops at a slash, which sends "a/b/info" on to the catch-all.
  std::vector<Case> cases = {
      {"/api/v1/modules/core/trigger/foo", trigger, {{"moduleName", "core"}, {"eventName", "foo"}}},
      {"/api/v1/modules/a/b/trigger/c/d", trigger, {{"moduleName", "a/b"}, {"eventName", "c/d"}}},
      {"/api/v1/ping", plain, {}},
      {"/api/v1/debug/info", anyEl, {{"area", "debug"}}},  // the earlier route wins
      {"/api/v1/a/b/info", catchAll, {{"endpointPath", "a/b/info"}}},
      {"/api/v1/ping/", catchAll, {{"endpointPath", "ping/"}}},
  };
  for (const auto& c : cases) {
    auto m = r.Match(c.path, "GET");
    ASSERT_EQ(m.result, MatchResult::kMatched) << c.path;
    EXPECT_EQ(m.route, c.route) << c.path;
    EXPECT_EQ(m.vars, c.vars) << c.path;
  }
  // Templates match whole paths only.
  EXPECT_EQ(r.Match("/api/v1/", "GET").result, MatchResult::kNotFound);
  EXPECT_EQ(r.Match("/x/api/v1/ping", "GET").result, MatchResult::kNotFound);
  // The dot does not match a newline, so the catch-all refuses this path as well.
  EXPECT_EQ(r.Match("/api/v1/ping\n", "GET").result, MatchResult::kNotFound);
}

TEST(RouterTest, TellsMethodMismatchFromMissingRoute) {
  Router r;
  auto* get = r.Add("/a", nop()).value()->Methods({"GET"});
  auto* post = r.Add("/b", nop()).value()->Methods({"POST"});
  auto* anyB = r.Add("/b", nop()).value();
  EXPECT_EQ(r.Match("/a", "GET").route, get);
  // The path exists but its only route takes GET, unlike "/c" below, which no template fits.
  EXPECT_EQ(r.Match("/a", "POST").result, MatchResult::kMethodMismatch);
  EXPECT_EQ(r.Match("/b", "POST").route, post);
  EXPECT_EQ(r.Match("/b", "GET").route, anyB);  // a later route matches fully
  EXPECT_EQ(r.Match("/c", "GET").result, MatchResult::kNotFound);
}

TEST(RouterTest, RefusesBadTemplates) {
  Router r;
  // In order: a brace never closed, one never opened, an empty name, a repeated name and an
  // invalid expression.
  for (std::string t : {"/a/{x", "/a/x}", "/{:.+}", "/{a}/{a}", "/{a:(}"}) {
    EXPECT_FALSE(r.Add(t, nop()).has_value()) << t;
  }
  // Braces inside the expression are fine.
  auto* rt = r.Add("/v/{n:[0-9]{2}}", nop()).value();
  EXPECT_EQ(r.Match("/v/12", "GET").route, rt);
  EXPECT_EQ(r.Match("/v/123", "GET").result, MatchResult::kNotFound);
}

TEST(RouterTest, CleanRequestPath) {
  // A final slash survives cleaning, but a final dot element leaves none: "/a/b/../" gives "/a/"
  // and "/a/b/.." gives "/a". Going up from the root stays at the root.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"api", "/api"},
      {"/api/v1//ping", "/api/v1/ping"},
      {"/api/v1/ping/", "/api/v1/ping/"},
      {"/api/./v1/../v1/ping", "/api/v1/ping"},
      {"/../../x", "/x"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"//", "/"},
      {"/a//", "/a/"},
      {"/a/.", "/a"},
      {"/./", "/"},
      {"/a/./", "/a/"},
      // Dots inside names are no elements of their own.
      {"/.hidden/..b/...", "/.hidden/..b/..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanRequestPath(in), want) << in;
}

}  // namespace
}  // namespace foundation::api
