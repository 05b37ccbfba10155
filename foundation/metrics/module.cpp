#include "foundation/metrics/module.hpp"

#include <atomic>
#include <mutex>

#include "foundation/config/module.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/metrics/api.hpp"
#include "foundation/metrics/builtin.hpp"
#include "foundation/metrics/metrics.hpp"
#include "foundation/metrics/persist.hpp"
#include "foundation/metrics/push.hpp"
#include "foundation/modules/modules.hpp"

namespace foundation::metrics {

namespace {

struct ModuleState {
  std::mutex mu;
  modules::Module* module = nullptr;    // guarded by mu
  config::StringOption instanceOption;  // guarded by mu
  config::StringOption commentOption;   // guarded by mu
  config::StringOption pushOption;      // guarded by mu
  std::atomic<int64_t> pushIntervalNs{std::chrono::nanoseconds(kPushInterval).count()};
};

ModuleState& ms() {
  static auto* s = new ModuleState();
  return *s;
}

Error registerOption(std::string_view key, std::string name, std::string description,
                     std::string regex, const std::string& def) {
  auto opt =
      std::make_shared<config::Option>(
          config::Option{
              .Name = std::move(name),
              .Key = std::string(key),
              .Description = std::move(description),
              .Sensitive = true,
              .OptType = config::OptTypeString,
              .ExpertiseLevel = config::ExpertiseLevelExpert,
              .ReleaseLevel = config::ReleaseLevelStable,
              .DefaultValue = config::Value(def),
              .ValidationRegex = std::move(regex),
              .Annotations =
                  config::Annotations{
                      {std::string(config::DisplayOrderAnnotation), config::Value::Int(0)},
                      {std::string(config::CategoryAnnotation), config::Value("Metrics")},
                  },
          });
  return config::Register(opt);
}

Error prep() {
  auto& s = ms();
  if (Error err = registerOption(
          CfgOptionInstanceKey, "Metrics Instance Name",
          "Define the prometheus instance label for all exported metrics. Please note that "
          "changing the metrics instance name will reset persisted metrics.",
          "^([a-zA-Z_][a-zA-Z0-9_]*)?$", InstanceFlag());
      err) {
    return err;
  }
  {
    std::lock_guard lock(s.mu);
    s.instanceOption = config::Concurrent.GetAsString(CfgOptionInstanceKey, InstanceFlag());
  }
  if (Error err = registerOption(
          CfgOptionCommentKey, "Metrics Comment Label",
          "Define a metrics comment label, which is added to the info metric.", "", CommentFlag());
      err) {
    return err;
  }
  {
    std::lock_guard lock(s.mu);
    s.commentOption = config::Concurrent.GetAsString(CfgOptionCommentKey, CommentFlag());
  }
  if (Error err =
          registerOption(CfgOptionPushKey, "Push Prometheus Metrics",
                         "Push metrics to this URL in the prometheus format.", "", PushFlag());
      err) {
    return err;
  }
  std::lock_guard lock(s.mu);
  s.pushOption = config::Concurrent.GetAsString(CfgOptionPushKey, PushFlag());
  return {};
}

Error start() {
  auto& s = ms();
  config::StringOption instance, comment, push;
  modules::Module* m = nullptr;
  {
    std::lock_guard lock(s.mu);
    instance = s.instanceOption;
    comment = s.commentOption;
    push = s.pushOption;
    m = s.module;
  }
  if (std::string v = instance(); !v.empty()) {
    if (Error err = AddGlobalLabel("instance", v); err) return err;
  }
  if (Error err = detail::CreateBuiltinMetrics(comment()); err) return err;
  if (Error err = detail::registerAPI(m); err) return err;
  if (!push().empty() && m != nullptr) {
    m->StartServiceWorker("metric pusher", modules::Duration::zero(),
                          [push](const modules::Context& ctx) {
                            // The address is read once per run of the worker.
                            std::string address = push();
                            auto interval = std::chrono::nanoseconds(ms().pushIntervalNs.load());
                            return RunMetricsPusher(ctx, address, interval);
                          });
  }
  return {};
}

Error stop() {
  detail::StorePersistentMetrics();
  return {};
}

}  // namespace

namespace detail {

modules::Module* registerModule(modules::Framework& fw) {
  modules::Module* m = fw.Register("metrics", prep, start, stop, {"config", "database", "api"});
  std::lock_guard lock(ms().mu);
  ms().module = m;
  return m;
}

void SetPushIntervalForTesting(std::chrono::nanoseconds d) { ms().pushIntervalNs.store(d.count()); }

}  // namespace detail

}  // namespace foundation::metrics

namespace foundation::metrics {

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::initFlags();
    config::InitComponent();
    modules::InitComponent();
    detail::registerModule(modules::Default());
  });
}

}  // namespace foundation::metrics
