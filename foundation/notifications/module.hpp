// The module "notifications": the option "core/useSystemNotifications", the
// database "notifications", the expiry cleaner and the mirror between module
// failures and notifications.
#pragma once

#include <string>
#include <string_view>

#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules

namespace foundation::notifications {

inline constexpr std::string_view CfgUseSystemNotificationsKey = "core/useSystemNotifications";

// Installs the failure mirror and registers the module "notifications" with
// the process-wide framework; idempotent.
void InitComponent();

namespace detail {
// Registers the module "notifications" with fw (tests use their own).
modules::Module* registerModule(modules::Framework& fw);
Error registerConfig();
Error showConfigLoadingErrors();
// Deletes the expired notifications every interval until ctx ends.
Error cleaner(const concurrency::Context& ctx, concurrency::Duration interval);
// The failure-update function of the module framework.
void mirrorModuleStatus(uint8_t status, const std::string& id, const std::string& title,
                        const std::string& msg);
// The address of the "Get Help" action.
inline constexpr std::string_view kSupportURL = "https://127.0.0.1/support";
}  // namespace detail

}  // namespace foundation::notifications
