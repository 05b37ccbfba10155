// The host's side of the notification service.
//
// HostNotificationServer posts a plugin's notification as a host
// notification. When the notification has actions without a type (answer
// buttons the plugin handles itself), the user's choice is sent back on the
// returned channel and the channel is closed; when the plugin ends the
// stream before the user chose, the notification is deleted. Without such
// actions the channel is closed at once and the notification stays.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "firewall/plugin/shared/notification/notification.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/notifications/notifications.hpp"

namespace firewall::plugin::shared::notification {

// Host action types of the kinds the notification component has no name for.
inline constexpr std::string_view kActionTypeOpenPage = "open-page";
inline constexpr std::string_view kActionTypeOpenProfile = "open-profile";
inline constexpr std::string_view kActionTypeInjectEvent = "inject-event";

// How long the forwarder waits for the plugin to take the answer.
inline constexpr std::chrono::seconds kForwardTimeout{10};

// NotificationActionTypeFromProto converts one action.
foundation::notifications::Action NotificationActionTypeFromProto(
    const pb::NotificationAction& action);

// NotificationFromProto converts a notification; null gives null.
foundation::notifications::NotificationPtr NotificationFromProto(const pb::Notification* n);

class HostNotificationServer final : public Service {
 public:
  explicit HostNotificationServer(std::string plugin_name) : plugin_name_(std::move(plugin_name)) {}

  // Never fails.
  foundation::Result<foundation::concurrency::Channel<std::string>> CreateNotification(
      const foundation::concurrency::Context& ctx, const pb::Notification& notification) override;

  // The forwarder's wait for the answer channel; tests shorten it.
  std::chrono::nanoseconds forward_timeout = kForwardTimeout;

 private:
  const std::string plugin_name_;
};

}  // namespace firewall::plugin::shared::notification
