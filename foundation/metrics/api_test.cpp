/*
 * Tests the level parser and the metrics handler through the API server. get() builds a request by
 * hand, runs it through api::ServeMain into a recorder and returns status code, content type and
 * body. The serving test resets the registry, installs settings with two API keys, registers the
 * handler and only then creates its gauges, so the expected bodies can be compared as whole
 * strings.
 */
#include "foundation/metrics/api.hpp"

#include <gtest/gtest.h>

#include "foundation/api/api.hpp"
#include "foundation/api/auth.hpp"
#include "foundation/metrics/metrics.hpp"

namespace foundation::metrics {
namespace {

struct Answer {
  int code;
  std::string contentType, body;
};

Answer get(const std::string& target, const std::string& auth = "") {
  api::HTTPRequest r;
  r.Method = "GET";
  r.Target = target;
  // Without a '?' find gives npos and substr(0, npos) is the whole target, so only the query needs
  // a case of its own.
  auto q = target.find('?');
  r.Path = target.substr(0, q);
  r.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  r.Host = "127.0.0.1:817";
  r.RemoteAddr = "127.0.0.1:40000";
  if (!auth.empty()) r.Header.Set("Authorization", auth);
  api::ResponseRecorder w;
  api::ServeMain(w, r);
  return {w.Code, w.HeaderMap.Get("Content-Type"), w.Body};
}

TEST(MetricsAPI, Levels) {
  struct Case {
    const char* in;
    uint8_t want;
  };
  for (auto c : {Case{"user", 0}, Case{"expert", 1}, Case{"developer", 2}, Case{"Expert", 2},
                 Case{"", 2}, Case{"x", 2}}) {
    EXPECT_EQ(LevelFromQuery(c.in), c.want) << c.in;
  }
}

TEST(MetricsAPI, ServesByPermissionAndLevel) {
  detail::ResetForTesting();
  api::Settings s;
  s.devMode = [] { return false; };
  s.apiKeys = [] {
    return std::vector<std::string>{"userkey?read=user&write=user", "adminkey?read=admin"};
  };
  s.listenAddress = [] { return std::string("127.0.0.1:817"); };
  api::SetSettings(s);
  api::UpdateAPIKeys();
  ASSERT_FALSE(detail::registerAPI(nullptr));

  Options anyone{.Permission = PermitAnyone};
  Options admin{.Permission = PermitAdmin, .ExpertiseLevel = ExpertiseLevelDeveloper};
  ASSERT_TRUE(NewGauge(
      "public", {}, [] { return 1.0; }, &anyone));
  // No options here: the default permission hides this gauge from the anonymous request below and
  // shows it to the user key.
  ASSERT_TRUE(NewGauge("host/mem/total", {}, [] { return 2.0; }));
  ASSERT_TRUE(NewGauge(
      "dev", {}, [] { return 3.0; }, &admin));

  Answer a = get("/metrics");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.contentType, "text/plain; version=0.0.4; charset=utf-8");
  // An absent level counts as developer, so it is permission alone that leaves out the other two
  // gauges.
  EXPECT_EQ(a.body, "public 1\n");
  EXPECT_EQ(get("/metrics?level=user", "Bearer userkey").body, "host_mem_total 2\npublic 1\n");
  // The admin key may read "dev", but level=user is below that gauge's developer level.
  EXPECT_EQ(get("/metrics?level=user", "Bearer adminkey").body, "host_mem_total 2\npublic 1\n");
  // "Expert" with a capital is not recognised and counts as developer, which brings "dev" in.
  EXPECT_EQ(get("/metrics?level=Expert", "Bearer adminkey").body,
            "dev 3\nhost_mem_total 2\npublic 1\n");

  // Without the main handler there is no API request.
  api::ResponseRecorder w;
  api::HTTPRequest bare;
  bare.Method = "GET";
  bare.Path = "/metrics";
  detail::newMetricsHandler()->ServeHTTP(w, bare);
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(w.Body, "Missing API Request.\n");

  Answer list = get("/api/v1/metrics/list");
  EXPECT_EQ(list.code, 200);
  EXPECT_TRUE(list.body.starts_with("[{\"Identifier\":\"dev\"")) << list.body;
  detail::ResetForTesting();
}

}  // namespace
}  // namespace foundation::metrics
