/*
 * Ties notifications to the module framework and the configuration. InitComponent runs the setup
 * once; the registered module then brings up its option, its database and a cleaner that ticks
 * every second. Failures and notifications follow each other: mirrorModuleStatus turns a module's
 * failure into a notification and deletes it once the failure is gone, while deleting an attached
 * notification resolves the failure.
 */
#include "foundation/notifications/module.hpp"

#include <mutex>

#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/ticker.hpp"
#include "foundation/config/file.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/option.hpp"
#include "foundation/config/values.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/notifications/database.hpp"
#include "foundation/notifications/notifications.hpp"

namespace foundation::notifications {

namespace detail {

Error registerConfig() {
  using structs::Value;
  auto opt = std::make_shared<config::Option>(config::Option{
      .Name = "Desktop Notifications",
      .Key = std::string(CfgUseSystemNotificationsKey),
      .Description = "In addition to showing notifications in the Gatewright App, also send them "
                     "to the Desktop. This requires the Gatewright Notifier to be running.",
      .OptType = config::OptTypeBool,
      .ExpertiseLevel = config::ExpertiseLevelUser,
      .ReleaseLevel = config::ReleaseLevelStable,
      .DefaultValue = Value(true),
      .Annotations =
          config::Annotations{
              {std::string(config::DisplayOrderAnnotation), Value::Int(-15)},
              {std::string(config::CategoryAnnotation), Value("User Interface")},
          },
  });
  if (Error err = config::Register(opt)) return err;
  // Hands over a getter, not a value: it is called at a notification's first save. When
  // registering the option fails, this line is not reached.
  setUseSystemNotifications(config::Concurrent.GetAsBool(CfgUseSystemNotificationsKey, true));
  return {};
}

// Invalid settings are reported but do not fail the start, so the result is empty on both paths.
// Event IDs contain the option's key, so a second error for the same option replaces the first
// notification. Errors that name no option count only towards the module's summary.
Error showConfigLoadingErrors() {
  auto errs = config::GetLoadedConfigValidationErrors();
  if (errs.empty()) return {};
  if (modules::Module* m = getModule()) {
    m->Error("config:validation-errors-on-load", "Invalid Settings",
             "Some current settings are invalid. Please update them and restart the Gatewright.");
  }
  for (const auto& err : errs) {
    auto* ve = errors::As<config::ValidationError>(err);
    if (!ve || !ve->Option) continue;
    NotifyError(fmt::format("config:validation-error:{}", ve->Option->Key),
                fmt::format("Invalid Setting for {}", ve->Option->Name),
                fmt::format("Your current setting for {} is invalid: {}\n\nPlease update the "
                            "setting and restart the Gatewright, until then the default value "
                            "is used.",
                            ve->Option->Name, ve->Err.Message()),
                {Action{"", "Change", std::string(ActionTypeOpenSetting),
                        OpenSettingPayload({.Key = ve->Option->Key, .Profile = ""})}});
  }
  return {};
}

Error cleaner(const concurrency::Context& ctx, concurrency::Duration interval) {
  concurrency::Ticker ticker(interval);
  while (true) {
    std::optional<concurrency::TimePoint> tick;
    auto got = concurrency::Select({concurrency::RecvCase(ticker.C(), tick),
                                    concurrency::DoneCase(ctx)});
    if (got.index != 0) break;
    // Walks a copy because Delete takes the registry's write lock, which would deadlock if the
    // walk still held the registry.
    for (const auto& n : getNotsCopy()) {
      if (n->isExpired()) n->Delete();
    }
  }
  ticker.Stop();
  return {};
}

void mirrorModuleStatus(uint8_t status, const std::string& id, const std::string& title,
                        const std::string& msg) {
  if (id.empty()) return;
  // One still registered but already deleted counts as absent: its delete
  // is on its way out, and a failure set again must be shown anew.
  if (auto [n, ok] = getNotification(id); ok && !n->isDeleted()) {
    // A live notification stays as it is, even if the new status or text differs. This path must
    // not lock it: AttachToModule reports its failure with the notification's mutex held, and that
    // report may arrive here.
    if (status != modules::FailureNone) return;
    // Another thread may have deleted it since the lookup, hence the second check. Detaching keeps
    // Delete from resolving a failure that is already gone; Delete takes the lock itself, so it
    // runs after unlocking.
    n->Lock();
    bool deleted = n->isDeleted();
    if (!deleted) detachModuleLocked(*n);
    n->Unlock();
    if (!deleted) n->Delete();
    return;
  }
  if (status == modules::FailureNone) return;
  auto n = std::make_shared<Notification>();
  n->EventID = id;
  n->Title = title;
  n->Message = msg;
  Action help{"", "Get Help", std::string(ActionTypeOpenURL), OpenURLPayload(kSupportURL)};
  // A hint stays off the desktop and has no button, since Notify adds no default action. Any
  // status not listed becomes an error.
  switch (status) {
    case modules::FailureHint:
      n->Type = Type::Info;
      break;
    case modules::FailureWarning:
      n->Type = Type::Warning;
      n->ShowOnSystem = true;
      n->AvailableActions.push_back(std::make_shared<Action>(help));
      break;
    default:
      n->Type = Type::Error;
      n->ShowOnSystem = true;
      n->AvailableActions.push_back(std::make_shared<Action>(help));
  }
  Notify(n);
}

modules::Module* registerModule(modules::Framework& fw) {
  modules::Module* m = fw.Register(
      "notifications", [] { return registerConfig(); },
      [] {
        if (Error err = registerAsDatabase()) return err;
        if (Error err = showConfigLoadingErrors()) return err;
        if (modules::Module* mod = getModule()) {
          mod->StartServiceWorker("cleaner", std::chrono::seconds(1),
                                  [](const concurrency::Context& ctx) {
                                    return cleaner(ctx, std::chrono::seconds(1));
                                  });
        }
        return Error{};
      },
      nullptr, {"database", "config", "base"});
  // The start function reads this pointer back through getModule, so it must be stored before the
  // module starts; without it no cleaner is launched.
  if (m) setModule(m);
  return m;
}

}  // namespace detail

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::InitComponent();
    modules::InitComponent();
    config::InitComponent();
    (void)modules::SetFailureUpdateNotifyFunc(&detail::mirrorModuleStatus);
    detail::registerModule(modules::Default());
  });
}

}  // namespace foundation::notifications
