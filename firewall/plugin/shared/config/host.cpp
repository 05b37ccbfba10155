#include "firewall/plugin/shared/config/host.hpp"

#include <utility>

#include <fmt/format.h>

#include "foundation/config/values.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"

namespace firewall::plugin::shared::config {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
namespace hostcfg = foundation::config;
using errors::Unexpected;
using foundation::Error;
using foundation::Result;
using foundation::structs::Value;

std::string PluginOptionKey(std::string_view plugin_name, std::string_view key) {
  return fmt::format("plugins/{}/{}", plugin_name, key);
}

const Error& ErrSensitiveOption() {
  static const Error err = errors::Sentinel("sensitive options are not readable by plugins");
  return err;
}

namespace {

Error sensitiveError(std::string_view key) {
  return errors::WithMessage(
      ErrSensitiveOption(),
      fmt::format("option \"{}\" is sensitive and not readable by plugins", key));
}

bool isSensitive(const std::shared_ptr<hostcfg::Option>& opt) {
  opt->Lock();
  bool sensitive = opt->Sensitive;
  opt->Unlock();
  return sensitive;
}

}  // namespace

Result<Value> UnwrapConfigValue(const pb::Value* value, hostcfg::OptionType type) {
  if (value == nullptr) return Unexpected(errors::New("nil value"));
  switch (type) {
    case hostcfg::OptTypeString:
      return Value(value->string());
    case hostcfg::OptTypeStringArray:
      return Value(
          std::vector<std::string>(value->string_array().begin(), value->string_array().end()));
    case hostcfg::OptTypeInt:
      return Value::Int(value->int_());
    case hostcfg::OptTypeBool:
      return Value(value->bool_());
    default:
      return Unexpected(errors::Errorf("unsupported option type {}", static_cast<int>(type)));
  }
}

Result<pb::Value> GetConfigValueProto(std::string_view key) {
  auto opt = hostcfg::GetOption(key);
  if (!opt) return Unexpected(opt.error());
  if (isSensitive(*opt)) return Unexpected(sensitiveError(key));
  pb::Value v;
  switch ((*opt)->OptType) {
    case hostcfg::OptTypeString:
      v.set_string(hostcfg::Concurrent.GetAsString(key, "")());
      break;
    case hostcfg::OptTypeStringArray: {
      auto list = hostcfg::Concurrent.GetAsStringArray(key, {})();
      if (list) {
        for (const auto& s : *list) v.add_string_array(s);
      }
      break;
    }
    case hostcfg::OptTypeInt:
      v.set_int_(hostcfg::Concurrent.GetAsInt(key, 0)());
      break;
    case hostcfg::OptTypeBool:
      v.set_bool_(hostcfg::Concurrent.GetAsBool(key, false)());
      break;
    default:
      return Unexpected(
          errors::Errorf("unsupported option type {}", static_cast<int>((*opt)->OptType)));
  }
  return v;
}

EventFanout::EventFanout(foundation::modules::Module* m) : m_(m) {}

EventFanout::~EventFanout() {
  for (auto& [id, listener] : listeners_) listener.send.Close();
}

void EventFanout::registerHook() {
  if (m_ == nullptr) return;
  // A failed registration is not reported: watches then stay silent.
  (void)m_->RegisterEventHook("config", "config change", "Broadcast config changes to plugins",
                              [self = weak_from_this()](const cc::Context&, const std::any&) {
                                if (auto f = self.lock()) return f->HandleConfigChange();
                                return Error{};
                              });
}

cc::Channel<pb::WatchChangesResponse> EventFanout::SubscribeConfigChanges(
    const cc::Context& ctx, const std::string& plugin_name, std::vector<std::string> keys) {
  std::call_once(register_once_, [this] { registerHook(); });
  cc::Channel<pb::WatchChangesResponse> ch(kWatchChannelRoom);
  uint64_t id;
  {
    std::unique_lock lock(l_);
    id = next_subscription_id_++;
    listeners_.emplace(id, Listener{plugin_name, std::move(keys), ch});
  }
  (void)cc::AfterFunc(ctx, [self = weak_from_this(), id] {
    if (auto f = self.lock()) f->remove(id);
  });
  return ch;
}

void EventFanout::remove(uint64_t id) {
  std::unique_lock lock(l_);
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return;
  // Closed under the write lock, so the hook never sends into a closed channel.
  it->second.send.Close();
  listeners_.erase(it);
}

Error EventFanout::HandleConfigChange() {
  std::shared_lock lock(l_);
  for (const auto& [id, listener] : listeners_) {
    for (const auto& key : listener.keys) {
      auto value = GetConfigValueProto(key);
      if (!value) {
        logError(fmt::format("failed to get configuration option {} for plugin {}", key,
                             listener.plugin_name));
        continue;
      }
      pb::WatchChangesResponse resp;
      resp.set_key(key);
      *resp.mutable_value() = std::move(*value);
      if (!listener.send.TrySend(std::move(resp))) {
        logError(fmt::format("failed to send configuration value for {} to plugin {}", key,
                             listener.plugin_name));
      }
    }
  }
  return {};
}

std::size_t EventFanout::Listeners() const {
  std::shared_lock lock(l_);
  return listeners_.size();
}

void EventFanout::logError(const std::string& line) const {
  if (log_error) {
    log_error(line);
    return;
  }
  foundation::log::Error(line);
}

Result<pb::Value> HostConfigServer::GetValue(const cc::Context&, const std::string& key) {
  return GetConfigValueProto(PluginOptionKey(plugin_name_, key));
}

Error HostConfigServer::RegisterOption(const cc::Context&, const pb::Option& option) {
  hostcfg::OptionType type = 0;
  switch (option.option_type()) {
    case pb::OPTION_TYPE_STRING:
    case pb::OPTION_TYPE_STRING_ARRAY:
    case pb::OPTION_TYPE_INT:
    case pb::OPTION_TYPE_BOOL:
      type = static_cast<hostcfg::OptionType>(option.option_type());
      break;
    default:
      type = 0;
  }
  auto def = UnwrapConfigValue(option.has_default_() ? &option.default_() : nullptr, type);
  if (!def) return def.error();

  auto opt = std::make_shared<hostcfg::Option>(hostcfg::Option{
      .Name = option.name(),
      .Key = PluginOptionKey(plugin_name_, option.key()),
      .Description = option.description(),
      .Help = option.help(),
      .OptType = type,
      .ExpertiseLevel = hostcfg::ExpertiseLevelDeveloper,
      .ReleaseLevel = hostcfg::ReleaseLevelExperimental,
      .RequiresRestart = false,
      .DefaultValue = std::move(*def),
      // The plugin's own annotations are not taken over.
      .Annotations =
          hostcfg::Annotations{
              {std::string(hostcfg::CategoryAnnotation), Value(plugin_name_)},
              {std::string(hostcfg::SubsystemAnnotation), Value("plugins")},
          },
  });
  return hostcfg::Register(opt);
}

Result<cc::Channel<pb::WatchChangesResponse>> HostConfigServer::WatchValue(
    const cc::Context& ctx, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    // Keys of no option yet are taken: the option may be registered later.
    auto opt = hostcfg::GetOption(key);
    if (opt && isSensitive(*opt)) return Unexpected(sensitiveError(key));
  }
  return fanout_->SubscribeConfigChanges(ctx, plugin_name_, keys);
}

}  // namespace firewall::plugin::shared::config
