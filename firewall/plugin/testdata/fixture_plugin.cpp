// Test-only plugin for the host's tests.
//
// Configure appends "configure <pid>" to "<base directory>/configured.log",
// then acts on its static configuration (a JSON object):
//   "fail": true       Configure fails with "configure refused".
//   "secret": "<key>"  also tries to watch that host option; the outcome
//                      ("refused: <error>", "ended without a value" or
//                      "allowed") is remembered.
// Otherwise it registers the string option "level" (default "low"), reads it
// back and watches "plugins/<name>/level" for as long as it runs.
// The decider answers accept with the reason
// "level=<last value>;secret=<outcome>"; the reporter accepts everything.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "firewall/plugin/process/serve.hpp"
#include "firewall/plugin/shared/base/base.hpp"
#include "firewall/plugin/shared/decider/decider.hpp"
#include "firewall/plugin/shared/handshake.hpp"
#include "firewall/plugin/shared/plugin_type.hpp"
#include "firewall/plugin/shared/reporter/reporter.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/spawn.hpp"

namespace {

namespace shared = firewall::plugin::shared;
namespace process = firewall::plugin::process;
namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
namespace pb = ::norvel::gatewright::plugin::proto;
using foundation::Error;

struct State {
  std::mutex mu;
  std::string level = "unset";
  std::string secret = "untried";
  std::string Reason() {
    std::lock_guard lock(mu);
    return fmt::format("level={};secret={}", level, secret);
  }
};

State& state() {
  static auto* s = new State;
  return *s;
}

class FixtureBase final : public shared::base::Base {
 public:
  Error Configure(const cc::Context& ctx, std::shared_ptr<pb::ConfigureRequest> req,
                  std::shared_ptr<shared::config::Service> config,
                  std::shared_ptr<shared::notification::Service>) override {
    if (FILE* f = std::fopen((req->base_directory() + "/configured.log").c_str(), "a")) {
      std::fprintf(f, "configure %d\n", static_cast<int>(::getpid()));
      std::fclose(f);
    }
    auto settings = nlohmann::json::parse(req->static_config(), nullptr, false);
    if (!settings.is_object()) settings = nlohmann::json::object();
    if (settings.value("fail", false)) return errors::New("configure refused");

    if (settings.contains("secret")) {
      auto watch =
          config->WatchValue(cc::Context::Background(), {settings["secret"].get<std::string>()});
      std::string outcome = "allowed";
      if (!watch) {
        outcome = "refused: " + watch.error().Message();
      } else {
        // A host may also take the watch and end it at once.
        auto first = watch->ReceiveFor(std::chrono::seconds(2));
        if (!first.item && first.closed) outcome = "ended without a value";
      }
      std::lock_guard lock(state().mu);
      state().secret = outcome;
    }

    pb::Option opt;
    opt.set_key("level");
    opt.set_name("Level");
    opt.set_description("How loud the fixture is.");
    opt.set_option_type(pb::OPTION_TYPE_STRING);
    opt.mutable_default_()->set_string("low");
    if (Error err = config->RegisterOption(ctx, opt)) return errors::Wrap(err, "register");
    auto value = config->GetValue(ctx, "level");
    if (!value) return errors::Wrap(value.error(), "get");
    {
      std::lock_guard lock(state().mu);
      state().level = value->string();
    }
    auto watch = config->WatchValue(cc::Context::Background(),
                                    {fmt::format("plugins/{}/level", req->plugin_name())});
    if (!watch) return errors::Wrap(watch.error(), "watch");
    return errors::Wrap(cc::TrySpawn([values = *watch] {
                          for (;;) {
                            auto got = values.Receive();
                            if (!got.item) return;
                            std::lock_guard lock(state().mu);
                            state().level = got.item->value().string();
                          }
                        }),
                        "watch");
  }

  Error Shutdown(const cc::Context&) override { return {}; }
};

class FixtureDecider final : public shared::decider::Decider {
 public:
  shared::decider::Decision DecideOnConnection(const cc::Context&, const pb::Connection&) override {
    return {pb::VERDICT_ACCEPT, state().Reason(), {}};
  }
};

class FixtureReporter final : public shared::reporter::Reporter {
 public:
  Error ReportConnection(const cc::Context&, const pb::Connection&) override { return {}; }
};

}  // namespace

int main() {
  process::PrepareProcess();
  process::ServeConfig config;
  config.handshake = shared::Handshake;
  config.plugins[std::string(shared::kPluginTypeBase)] =
      std::make_shared<shared::base::Plugin>(std::make_shared<FixtureBase>());
  config.plugins[std::string(shared::kPluginTypeDecider)] =
      std::make_shared<shared::decider::Plugin>(std::make_shared<FixtureDecider>());
  config.plugins[std::string(shared::kPluginTypeReporter)] =
      std::make_shared<shared::reporter::Plugin>(std::make_shared<FixtureReporter>());
  process::Serve(config);
  return 0;
}
