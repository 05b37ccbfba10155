/*
 * Offers the metrics over HTTP in two forms: a text export at "/metrics" and a JSON list at the
 * endpoint "metrics/list". registerAPI hooks up both once per process. For the text form,
 * ServeHTTP takes the reader's permission and the requested level, lets WriteMetrics fill a buffer
 * with them and sends it.
 */
#include "foundation/metrics/api.hpp"

#include <mutex>

#include "foundation/api/api.hpp"
#include "foundation/metrics/metrics.hpp"

namespace foundation::metrics {

namespace {

// Serves "/metrics"; states its own permissions so that readers without
// credentials pass and get what PermitAnyone may see.
class MetricsHandler final : public api::Handler, public api::AuthenticatedHandler {
 public:
  api::Permission ReadPermission(api::HTTPRequest&) override { return api::Dynamic; }
  api::Permission WritePermission(api::HTTPRequest&) override { return api::NotSupported; }

  void ServeHTTP(api::ResponseWriter& w, api::HTTPRequest& r) override {
    api::Request* ar = api::GetAPIRequest(r);
    if (ar == nullptr) {
      api::PlainError(w, "Missing API Request.", 500);
      return;
    }
    // A request without a token is treated as PermitAnyone; otherwise the token's read permission
    // goes to WriteMetrics.
    int8_t perm = ar->AuthToken ? static_cast<int8_t>(ar->AuthToken->Read) : PermitAnyone;
    uint8_t level = LevelFromQuery(r.QueryValue("level"));
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    std::string out;
    WriteMetrics(out, perm, level);
    (void)w.Write(out);
  }
};

}  // namespace

// Matches exact lower-case names; other text, the empty string included, selects the developer
// level.
uint8_t LevelFromQuery(std::string_view level) {
  if (level == "user") return ExpertiseLevelUser;
  if (level == "expert") return ExpertiseLevelExpert;
  return ExpertiseLevelDeveloper;
}

namespace detail {

std::shared_ptr<api::Handler> newMetricsHandler() { return std::make_shared<MetricsHandler>(); }

Error registerAPI(modules::Module* m) {
  // Routes and endpoints live as long as the process; register them once.
  static std::mutex mu;
  // Set only after both registrations succeed, so a failed call leaves it false and the next call
  // tries again.
  static bool done = false;  // guarded by mu
  std::lock_guard lock(mu);
  if (done) return {};
  if (auto r = api::RegisterHandler("/metrics", newMetricsHandler()); !r) {
    return r.error();
  }
  api::Endpoint e;
  e.Path = "metrics/list";
  e.Name = "Export Registered Metrics";
  e.Description = "List all registered metrics with their metadata.";
  e.MimeType = "application/json";
  e.Read = api::PermitAnyone;
  e.Write = api::NotSupported;
  e.BelongsTo = m;
  e.DataFunc = [](api::Request&) -> Result<std::string> { return ExportMetricsJSON(); };
  if (Error err = api::RegisterEndpoint(std::move(e)); err) return err;
  done = true;
  return {};
}

}  // namespace detail

}  // namespace foundation::metrics
