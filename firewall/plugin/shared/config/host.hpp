// The host's side of the configuration service.
//
// HostConfigServer answers one plugin: its options are registered under
// "plugins/<plugin name>/<key>", values are read from the configuration
// registry, and watches are fed by the EventFanout, which hooks the
// configuration's "config change" event once and, after every change, sends
// the current value of every watched key to every subscription.
//
// Options marked sensitive are never handed to a plugin: reads and watches
// of them fail with ErrSensitiveOption.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/plugin/shared/config/config.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/config/option.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/value.hpp"

namespace foundation::modules {
class Module;
}

namespace firewall::plugin::shared::config {

// Room of a watch channel; values beyond it are dropped.
inline constexpr std::size_t kWatchChannelRoom = 10;

// "plugins/%s/%s"
std::string PluginOptionKey(std::string_view plugin_name, std::string_view key);

// The sentinel of a refused read of a sensitive option; the returned error
// names the key: "option \"core/apiKeys\" is sensitive and not readable by plugins".
const foundation::Error& ErrSensitiveOption();

// UnwrapConfigValue converts a protocol value into a host value of the
// option type: "nil value" when value is null, "unsupported option type %d"
// for a type other than string, string list, integer and boolean.
foundation::Result<foundation::structs::Value> UnwrapConfigValue(
    const pb::Value* value, foundation::config::OptionType type);

// GetConfigValueProto reads the current value of the option under key:
// the registry's error for an unknown key, ErrSensitiveOption for a
// sensitive one, "unsupported option type %d" for another type.
foundation::Result<pb::Value> GetConfigValueProto(std::string_view key);

// EventFanout distributes configuration changes to the watches of all plugins.
class EventFanout : public std::enable_shared_from_this<EventFanout> {
 public:
  // Create with std::make_shared; callbacks hold it weakly.
  // m is the plugin module in whose name the hook is registered; null
  // registers no hook (the owner then calls HandleConfigChange itself).
  explicit EventFanout(foundation::modules::Module* m);
  // Closes the channels of the listeners left.
  ~EventFanout();

  // SubscribeConfigChanges adds a listener for keys (full configuration
  // keys) and gives its channel, which is closed and forgotten when ctx ends.
  foundation::concurrency::Channel<pb::WatchChangesResponse> SubscribeConfigChanges(
      const foundation::concurrency::Context& ctx, const std::string& plugin_name,
      std::vector<std::string> keys);

  // HandleConfigChange sends the current value of every watched key to its
  // listener without waiting; failures and full channels are logged.
  foundation::Error HandleConfigChange();

  // Number of live listeners.
  std::size_t Listeners() const;

  // Where the fan-out's error lines go; default the shared logger. Set
  // before the first subscription.
  std::function<void(const std::string&)> log_error;

 private:
  struct Listener {
    std::string plugin_name;
    std::vector<std::string> keys;
    foundation::concurrency::Channel<pb::WatchChangesResponse> send;
  };
  void registerHook();
  void remove(uint64_t id);
  void logError(const std::string& line) const;

  foundation::modules::Module* const m_;
  mutable std::shared_mutex l_;
  uint64_t next_subscription_id_ = 0;  // guarded by l_
  std::once_flag register_once_;
  std::map<uint64_t, Listener> listeners_;  // guarded by l_
};

// HostConfigServer is the configuration service of one plugin.
class HostConfigServer final : public Service {
 public:
  HostConfigServer(std::shared_ptr<EventFanout> fanout, std::string plugin_name)
      : fanout_(std::move(fanout)), plugin_name_(std::move(plugin_name)) {}

  foundation::Result<pb::Value> GetValue(const foundation::concurrency::Context& ctx,
                                         const std::string& key) override;
  foundation::Error RegisterOption(const foundation::concurrency::Context& ctx,
                                   const pb::Option& option) override;
  // Watches full configuration keys (no prefix is added). Fails with
  // ErrSensitiveOption when one of them names a sensitive option.
  foundation::Result<foundation::concurrency::Channel<pb::WatchChangesResponse>> WatchValue(
      const foundation::concurrency::Context& ctx, const std::vector<std::string>& keys) override;

 private:
  const std::shared_ptr<EventFanout> fanout_;
  const std::string plugin_name_;
};

}  // namespace firewall::plugin::shared::config
