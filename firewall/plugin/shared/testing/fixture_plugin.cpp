// Test-only plugin executable serving the base, decider and reporter kinds
// through the plugin process facility.
//
// Configure (back-channel id N) exercises the host's services: it registers
// the option "backchannel-N" with the default N, reads it back, watches it,
// posts the notification "fixture:configure-N" with the actions "start" and
// "not-now", and waits for the answer. After "start" it waits for one watched
// value. It fails with "user did not respond to notification" when the answer
// stream ends without an answer (for example when the host gives up).
// The decider answers by the connection's domain: "accept.test." accept,
// "drop.test." drop with the reason "test domain", "fail.test." the error
// "decider broke", "wait.test." waits until the call ends and gives its
// context's error, anything else undecided. The reporter fails with
// "reporter broke" for "fail.test.".
// FIXTURE_CALL_LIMITS="inline,workers,queue,wait_ms" sets where its calls
// run and how many wait (the queue's bytes stay at their default).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "firewall/plugin/process/serve.hpp"
#include "firewall/plugin/shared/base/base.hpp"
#include "firewall/plugin/shared/decider/decider.hpp"
#include "firewall/plugin/shared/handshake.hpp"
#include "firewall/plugin/shared/plugin_type.hpp"
#include "firewall/plugin/shared/reporter/reporter.hpp"
#include "foundation/concurrency/context.hpp"

namespace {

namespace shared = firewall::plugin::shared;
namespace process = firewall::plugin::process;
namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
namespace pb = ::norvel::gatewright::plugin::proto;
using foundation::Error;
using namespace std::chrono_literals;

class FixtureBase final : public shared::base::Base {
 public:
  Error Configure(const cc::Context& ctx, std::shared_ptr<pb::ConfigureRequest> req,
                  std::shared_ptr<shared::config::Service> config,
                  std::shared_ptr<shared::notification::Service> notify) override {
    const uint32_t id = req->backchannel_id();
    const std::string key = fmt::format("backchannel-{}", id);
    pb::Option opt;
    opt.set_key(key);
    opt.set_name("Back-channel");
    opt.set_option_type(pb::OPTION_TYPE_INT);
    opt.mutable_default_()->set_int_(id);
    if (Error err = config->RegisterOption(ctx, opt)) return errors::Wrap(err, "register");
    auto value = config->GetValue(ctx, key);
    if (!value) return errors::Wrap(value.error(), "get");
    if (value->int_() != id) return errors::Errorf("{} is {}", key, value->int_());

    auto [watch_ctx, stop_watch] = cc::WithCancel(ctx);
    auto watch = config->WatchValue(watch_ctx, {key});
    if (!watch) {
      stop_watch();
      return errors::Wrap(watch.error(), "watch");
    }
    Error err = askAndWait(ctx, *notify, id, *watch);
    stop_watch();
    return err;
  }

  Error Shutdown(const cc::Context&) override { return {}; }

 private:
  static Error askAndWait(const cc::Context& ctx, shared::notification::Service& notify,
                          uint32_t id, const cc::Channel<pb::WatchChangesResponse>& watch) {
    pb::Notification n;
    n.set_event_id(fmt::format("fixture:configure-{}", id));
    n.set_title("Configure");
    for (auto [action, text] : {std::pair{"start", "Start"}, std::pair{"not-now", "Not Now"}}) {
      auto* a = n.add_actions();
      a->set_id(action);
      a->set_text(text);
    }
    auto answers = notify.CreateNotification(ctx, n);
    if (!answers) return answers.error();
    auto answer = answers->Receive();
    if (!answer) return errors::New("user did not respond to notification");
    if (*answer.item != "start") return {};
    auto change = watch.ReceiveFor(10s);
    if (!change) return errors::New("no watched value arrived");
    if (change.item->key() != fmt::format("backchannel-{}", id)) {
      return errors::Errorf("watched value for {}", change.item->key());
    }
    return {};
  }
};

class FixtureDecider final : public shared::decider::Decider {
 public:
  shared::decider::Decision DecideOnConnection(const cc::Context& ctx,
                                               const pb::Connection& conn) override {
    const std::string& domain = conn.entity().domain();
    if (domain == "wait.test.") {
      ctx.Done().Wait();
      return {pb::VERDICT_UNDECIDED, "", ctx.Err()};
    }
    if (domain == "accept.test.") return {pb::VERDICT_ACCEPT, "", {}};
    if (domain == "drop.test.") return {pb::VERDICT_DROP, "test domain", {}};
    if (domain == "fail.test.") return {pb::VERDICT_BLOCK, "x", errors::New("decider broke")};
    return {};
  }
};

class FixtureReporter final : public shared::reporter::Reporter {
 public:
  Error ReportConnection(const cc::Context&, const pb::Connection& conn) override {
    if (conn.entity().domain() == "fail.test.") return errors::New("reporter broke");
    return {};
  }
};

}  // namespace

int main() {
  process::PrepareProcess();
  process::ServeConfig config;
  config.handshake = shared::Handshake;
  if (const char* limits = std::getenv("FIXTURE_CALL_LIMITS")) {
    long wait_ms = 0;
    if (std::sscanf(limits, "%d,%d,%d,%ld", &config.calls.inline_calls, &config.calls.workers,
                    &config.calls.queue_calls, &wait_ms) != 4) {
      std::fprintf(stderr, "bad FIXTURE_CALL_LIMITS: %s\n", limits);
      return 2;
    }
    config.calls.max_wait = std::chrono::milliseconds(wait_ms);
  }
  config.plugins[std::string(shared::kPluginTypeBase)] =
      std::make_shared<shared::base::Plugin>(std::make_shared<FixtureBase>());
  config.plugins[std::string(shared::kPluginTypeDecider)] =
      std::make_shared<shared::decider::Plugin>(std::make_shared<FixtureDecider>());
  config.plugins[std::string(shared::kPluginTypeReporter)] =
      std::make_shared<shared::reporter::Plugin>(std::make_shared<FixtureReporter>());
  process::Serve(config);
  return 0;
}
