/*
 * Answers the host's Configure and Shutdown calls inside a plugin process and assembles the set of
 * kinds it serves. Registration fills the hook lists and the kind map without a lock, so it has to
 * be finished before serving starts. ServeConfig then makes the base context and copies the map.
 * Configure stores what the host sent under the mutex and the getters hand it out as copies, while
 * Shutdown cancels the base context and leaves the exit to a separate thread.
 */
#include "firewall/plugin/framework/framework.hpp"

#include "firewall/plugin/process/serve.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "firewall/plugin/process/text.hpp"
#include "firewall/plugin/shared/handshake.hpp"
#include "firewall/plugin/shared/plugin_type.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/log/log.hpp"
#include "foundation/structs/json.hpp"

namespace firewall::plugin::framework {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;

// The static is built once, on first use, even with several threads calling, and each call gives
// the same object to compare against.
const Error& ErrPluginTypeRegistered() {
  static const Error err = errors::Sentinel("plugin type already registered");
  return err;
}

const Error& ErrNoStaticConfig() {
  static const Error err = errors::Sentinel("no static configuration available");
  return err;
}

namespace {

void exitProcess(int code) { process::ExitProcess(code); }

}  // namespace

Error BasePlugin::Configure(const cc::Context& ctx, std::shared_ptr<pb::ConfigureRequest> req,
                            std::shared_ptr<shared::config::Service> config,
                            std::shared_ptr<shared::notification::Service> notification) {
  process::LogLine("received configuration request");
  {
    // The test thread of an earlier Configure may read these meanwhile.
    std::lock_guard lock(mu_);
    request_ = std::move(req);
    config_ = std::move(config);
    notification_ = std::move(notification);
  }
  // The hooks run after mu_ is released: a hook that calls Config() or another getter locks mu_
  // itself and would deadlock otherwise.
  for (const auto& hook : on_init_) {
    if (Error err = hook(ctx)) return err;
  }
  return {};
}

Error BasePlugin::Shutdown(const cc::Context& ctx) {
  process::LogLine("received shutdown request");
  // A repeated call starts from the first hook again, so hooks that succeeded before another one
  // failed run a second time.
  for (const auto& hook : on_shutdown_) {
    if (Error err = hook(ctx)) return err;
  }
  std::chrono::nanoseconds delay;
  std::function<void(int)> exit;
  {
    std::lock_guard lock(mu_);
    // Cancelling comes before the thread is started, so the context is already done when the host
    // gets its answer, even if that answer is an error.
    cancel_();
    // Delay and function are copied out, so the exit thread never touches the plugin and a later
    // SetExit does not alter an exit already under way.
    delay = exit_delay_;
    exit = exit_ ? exit_ : exitProcess;
  }
  // Without a thread for the delayed exit, the host learns that the plugin
  // cannot end by itself and kills it.
  return errors::Wrap(cc::TrySpawn([delay, exit = std::move(exit)] {
                        // The wait gives this call time to return its answer before the process
                        // ends.
                        std::this_thread::sleep_for(delay);
                        exit(0);
                      }),
                      "cannot exit");
}

std::shared_ptr<shared::config::Service> BasePlugin::Config() const {
  std::lock_guard lock(mu_);
  // The caller's copy keeps the service alive even when a later Configure replaces the member.
  return config_;
}

std::shared_ptr<shared::notification::Service> BasePlugin::Notification() const {
  std::lock_guard lock(mu_);
  return notification_;
}

std::string BasePlugin::GetBaseDirectory() const {
  std::lock_guard lock(mu_);
  // The string is copied while the lock is held, so it stays valid after the request is replaced.
  return request_ ? request_->base_directory() : std::string();
}

std::string BasePlugin::GetPluginName() const {
  std::lock_guard lock(mu_);
  return request_ ? request_->plugin_name() : std::string();
}

uint32_t BasePlugin::GetBackchannelId() const {
  std::lock_guard lock(mu_);
  return request_ ? request_->backchannel_id() : 0;
}

std::string BasePlugin::GetStaticConfig() const {
  std::lock_guard lock(mu_);
  return request_ ? request_->static_config() : std::string();
}

cc::Context BasePlugin::Context() const {
  std::lock_guard lock(mu_);
  return base_ctx_;
}

Error BasePlugin::ParseStaticConfig(void* obj, const foundation::structs::Type& type) const {
  std::string config = GetStaticConfig();
  // No request yet and a request with an empty field both arrive here as "" and are treated alike.
  if (config.empty()) return ErrNoStaticConfig();
  return foundation::structs::UnmarshalJSON(config, obj, type);
}

// Appends without mu_, and Configure walks the same vector unlocked, so adding a hook during that
// walk could invalidate its iterators.
void BasePlugin::OnInit(Hook hook) { on_init_.push_back(std::move(hook)); }

void BasePlugin::OnShutdown(Hook hook) { on_shutdown_.push_back(std::move(hook)); }

void BasePlugin::SetExit(std::chrono::nanoseconds delay, std::function<void(int)> exit) {
  std::lock_guard lock(mu_);
  exit_delay_ = delay;
  exit_ = std::move(exit);
}

void BasePlugin::newBaseContext() {
  auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
  // Both halves are replaced under one lock, so Shutdown cancels the same context that Context()
  // hands out at that moment.
  std::lock_guard lock(mu_);
  base_ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

Error Plugin::RegisterDecider(std::shared_ptr<shared::decider::Decider> decider) {
  const std::string name(shared::kPluginTypeDecider);
  // Has to come before the assignment, which would overwrite the first decider.
  if (plugins_.contains(name)) return errors::Wrap(ErrPluginTypeRegistered(), "decider");
  plugins_[name] = std::make_shared<shared::decider::Plugin>(std::move(decider));
  return {};
}

Error Plugin::RegisterReporter(std::shared_ptr<shared::reporter::Reporter> reporter) {
  const std::string name(shared::kPluginTypeReporter);
  if (plugins_.contains(name)) return errors::Wrap(ErrPluginTypeRegistered(), "reporter");
  plugins_[name] = std::make_shared<shared::reporter::Plugin>(std::move(reporter));
  return {};
}

process::ServeConfig Plugin::ServeConfig() {
  newBaseContext();
  process::ServeConfig config;
  config.handshake = shared::Handshake;
  // A copy: "base" is added to it below, so plugins_ keeps only the registered kinds and
  // ServeConfig can be called again.
  config.plugins = plugins_;
  config.trace = [](std::string_view line) { foundation::log::Trace(line); };
  // The set does not own the plugin: it outlives the serving.
  std::shared_ptr<shared::base::Base> self(std::shared_ptr<void>(), this);
  config.plugins[std::string(shared::kPluginTypeBase)] =
      std::make_shared<shared::base::Plugin>(std::move(self));
  return config;
}

void Plugin::Serve() { process::Serve(ServeConfig()); }

Plugin& Default() {
  // Only the pointer is static, so no destructor runs at process exit and threads still using the
  // plugin then do not meet a destroyed mutex.
  static Plugin* plugin = new Plugin();
  return *plugin;
}

}  // namespace firewall::plugin::framework
