// The module "updates": options, flags, events, the endpoint, start and
// stop, the update check and the configuration hook.
#include <any>
#include <chrono>
#include <mutex>
#include <utility>

#include "firewall/updates/helper/helper.hpp"
#include "firewall/updates/internal.hpp"
#include "foundation/api/api.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/option.hpp"
#include "foundation/dataroot/dataroot.hpp"
#include "foundation/flags/flags.hpp"
#include "foundation/log/log.hpp"
#include "foundation/notifications/notifications.hpp"

namespace firewall::updates {

namespace api = foundation::api;
namespace config = foundation::config;
namespace errors = foundation::errors;
namespace log = foundation::log;
namespace modules = foundation::modules;
namespace notes = foundation::notifications;
namespace structs = foundation::structs;
using namespace std::chrono_literals;

namespace detail {

namespace {

constexpr auto kUpdateInterval = 1h;
constexpr auto kUpdateMaxDelay = 30min;
constexpr auto kRestartMaxDelay = 10min;
constexpr int kPurgeKeepExtra = 3;
constexpr int64_t kSuccessExpiry = 60;
// How long a switch waits for the resolution to remove "updates:disabled";
// only a resolution worker that never started takes this long.
constexpr auto kDisabledRemovalWait = 10s;

// Does nothing while no module is registered. The event carries an empty payload, so a hook has to
// look up the state it needs itself.
void trigger(std::string_view event) {
  if (modules::Module* m = module()) m->TriggerEvent(std::string(event), std::any());
}

// Copies the getter under the lock and calls it after the lock is released, so option code does
// not run while `mu` is held. Before start() has stored a getter, updates count as on.
bool automaticUpdatesOn() {
  config::BoolOption get;
  {
    std::lock_guard l(S().mu);
    get = S().enableUpdates;
  }
  return get ? get() : true;
}

// Null until start() has stored the task, which TriggerUpdate takes to mean that the check can't
// be started yet.
std::shared_ptr<modules::Task> updateTask() {
  std::lock_guard l(S().mu);
  return S().updateTask;
}

void notifyFailed(const Error& err) {
  auto n = std::make_shared<notes::Notification>();
  n->EventID = std::string(kFailedID);
  n->Type = notes::Type::Warning;
  n->Title = "Update Check Failed";
  n->Message =
      "The Gatewright failed to check for updates. This might be a temporary issue of your "
      "device, your network or the update servers. The Gatewright will automatically try again "
      "later. If you just installed the Gatewright, please try disabling potentially "
      "conflicting software, such as other firewalls or VPNs.";
  n->ShowOnSystem = true;
  // The button calls the endpoint from registerEndpoint(), so a retry is a forced check and runs
  // even while automatic updates are off.
  n->AvailableActions.push_back(std::make_shared<notes::Action>(notes::Action{
      "retry", "Try Again Now", std::string(notes::ActionTypeWebhook),
      notes::WebhookPayload(
          {.Method = "", .URL = "updates/check", .Payload = {}, .ResultAction = "display"})}));
  notes::Notify(n);
  // Ties the notification to the module's status under kFailedID, the identifier that a later
  // successful check passes to Resolve.
  n->AttachToModule(module());
}

void notifySuccess() {
  auto n = std::make_shared<notes::Notification>();
  n->EventID = std::string(kSuccessID);
  n->Type = notes::Type::Info;
  n->Title = "Update Check Successful";
  n->Message =
      "The Gatewright successfully checked for updates and downloaded any available updates. "
      "Most updates are applied automatically. You will be notified of important updates that "
      "need restarting.";
  // An absolute time in seconds since the epoch, not a duration: shown at 1,000,000, the
  // notification expires at 1,000,060.
  n->Expires = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               kSuccessExpiry;
  n->AvailableActions.push_back(
      std::make_shared<notes::Action>(notes::Action{"ack", "OK", "", {}}));
  notes::Notify(n);
}

}  // namespace

// The caller holds `cfgMu`, which guards the three `disabled...` fields set here. Pass false for
// `attach` when a failed check holds the module's status, so that the warning stands beside that
// failure and does not replace it.
void showDisabledLocked(bool attach) {
  auto& s = S();
  auto n = std::make_shared<notes::Notification>();
  n->EventID = std::string(kDisabledID);
  n->Type = notes::Type::Warning;
  n->Title = "Automatic Updates Disabled";
  n->Message =
      "Automatic updates are disabled through configuration. Please note that this is "
      "potentially dangerous, as this also affects security updates as well as the filter lists "
      "and threat intelligence feeds.";
  n->ShowOnSystem = true;
  n->AvailableActions.push_back(std::make_shared<notes::Action>(notes::Action{
      "", "Change", std::string(notes::ActionTypeOpenSetting),
      notes::OpenSettingPayload({.Key = std::string(CfgAutomaticUpdates), .Profile = ""})}));
  // Taken before it is shown: whoever deletes it from then on closes this.
  s.disabledGone = n->Expired();
  s.disabledShown = n;
  modules::Module* m = module();
  // Records what was asked for, so that keepDisabledShownLocked can tell a warning that should
  // hold the module's status from one shown beside a failure.
  s.disabledAttached = attach && m != nullptr;
  notes::Notify(n);
  if (s.disabledAttached) n->AttachToModule(m);
}

// Called with `cfgMu` held, after a check that ran while updates are off. Say the warning is
// attached and a forced check fails: the failure takes the status, the old warning is removed and
// a new one is shown unattached. If the next forced check succeeds, that warning is still visible
// but unattached, so it is attached and takes the status back.
void keepDisabledShownLocked(bool besideFailure) {
  auto& s = S();
  modules::Module* m = module();
  auto shown = s.disabledShown;
  // Being recorded is not enough: the warning must still be open and be the very object stored
  // under the identifier. Another notification with the same identifier doesn't count.
  bool visible = shown != nullptr && !s.disabledGone.IsClosed() &&
                 notes::getNotification(kDisabledID).first == shown;
  if (visible && s.disabledAttached && m != nullptr && m->FailureStatus().id != kDisabledID) {
    // The check's failure took the module's status, and the mirror deletes
    // the warning on a worker: a late deletion must not take the new one.
    if (!s.disabledGone.WaitFor(kDisabledRemovalWait)) shown->Delete();
    // The old warning is gone or deleted by now, so control falls through to showing a new one.
    visible = false;
  }
  if (visible) {
    // Nothing to do in three cases: the warning is attached and still holds the status, it rightly
    // stands unattached beside a failure, or there is no module to attach it to.
    if (s.disabledAttached || besideFailure || m == nullptr) return;
    // Shown beside a failure that a successful check resolved: it takes the
    // module's status again, or, answered meanwhile, is shown anew.
    shown->AttachToModule(m);
    if (m->FailureStatus().id == kDisabledID) {
      s.disabledAttached = true;
      return;
    }
    // The warning did not get the status, so it is removed before a new one goes up under the same
    // identifier.
    shown->Delete();
  }
  showDisabledLocked(!besideFailure);
}

// Takes the warning down when updates are switched on; the caller holds `cfgMu`. It may block for
// up to kDisabledRemovalWait, and other switches wait on the lock meanwhile.
void resolveLocked() {
  auto& s = S();
  modules::Module* m = module();
  // Forgets the warning before removing it, so a later call under the lock does not treat it as
  // still shown.
  auto shown = std::exchange(s.disabledShown, nullptr);
  s.disabledAttached = false;
  // The resolution deletes the notification that stands under the
  // identifier, on a worker of its own: had the next switch shown the
  // warning again before that, the late deletion would take the new one. So
  // the switch ends only once the notification is gone.
  const bool mirrored = m != nullptr && shown != nullptr && m->FailureStatus().id == kDisabledID &&
                        notes::getNotification(kDisabledID).first == shown;
  // Must come after `mirrored` is computed, because that test reads the very status that resolving
  // changes.
  if (m != nullptr) m->Resolve("");
  if (shown == nullptr || s.disabledGone.IsClosed()) return;
  if (mirrored && s.disabledGone.WaitFor(kDisabledRemovalWait)) return;
  // Reached when the resolution won't remove the warning, as with one shown beside a failure, or
  // when the wait ran out. The deletion is then done directly.
  shown->Delete();
}

Error registerOptions() {
  using structs::Value;
  // The default is repeated as the fallback in start(), so change both together. Although the
  // option is marked as needing a restart, updateRegistryConfig passes a new channel to the
  // registry's indexes at once.
  auto channel = std::make_shared<config::Option>(config::Option{
      .Name = "Release Channel",
      .Key = std::string(CfgReleaseChannel),
      .Description = "Use \"Stable\" for the best experience. The \"Beta\" channel will have the "
                     "newest features and fixes, but may also break and cause interruption. Use "
                     "others only temporarily and when instructed.",
      .OptType = config::OptTypeString,
      .ExpertiseLevel = config::ExpertiseLevelExpert,
      .ReleaseLevel = config::ReleaseLevelStable,
      .RequiresRestart = true,
      .DefaultValue = Value(std::string(ReleaseChannelStable)),
      .PossibleValues =
          std::vector<config::PossibleValue>{
              {"Stable", "Production releases.", Value(std::string(ReleaseChannelStable))},
              {"Beta",
               "Production releases for testing new features that may break and cause "
               "interruption.",
               Value(std::string(ReleaseChannelBeta))},
              {"Support",
               "Support releases or version changes for troubleshooting. Only use temporarily "
               "and when instructed.",
               Value(std::string(ReleaseChannelSupport))},
              {"Staging",
               "Dangerous development releases for testing random things and experimenting. "
               "Only use temporarily and when instructed.",
               Value(std::string(ReleaseChannelStaging))},
          },
      .Annotations =
          config::Annotations{
              {std::string(config::DisplayOrderAnnotation), Value::Int(-4)},
              {std::string(config::DisplayHintAnnotation),
               Value(std::string(config::DisplayHintOneOf))},
              {std::string(config::CategoryAnnotation), Value("Updates")},
          },
  });
  if (Error err = config::Register(channel)) return err;

  // The default of true has two counterparts to keep in step: the fallback in start() and the
  // answer automaticUpdatesOn() gives before a getter exists.
  auto automatic = std::make_shared<config::Option>(config::Option{
      .Name = "Automatic Updates",
      .Key = std::string(CfgAutomaticUpdates),
      .Description = "Enable automatic checking, downloading and applying of updates. This "
                     "affects all kinds of updates, including intelligence feeds and broadcast "
                     "notifications.",
      .OptType = config::OptTypeBool,
      .ExpertiseLevel = config::ExpertiseLevelExpert,
      .ReleaseLevel = config::ReleaseLevelStable,
      .RequiresRestart = false,
      .DefaultValue = Value(true),
      .Annotations =
          config::Annotations{
              {std::string(config::DisplayOrderAnnotation), Value::Int(-12)},
              {std::string(config::CategoryAnnotation), Value("Updates")},
          },
  });
  return config::Register(automatic);
}

Error registerEndpoint() {
  // The endpoint registry is process-wide and refuses a path twice; the
  // process has one module "updates", so the first registration stands.
  static std::once_flag once;
  // Static, so that a repeated prep() returns the outcome of the first registration, an error
  // included, without trying again.
  static Error result;
  std::call_once(once, [] {
    api::Endpoint e;
    e.Path = "updates/check";
    e.Read = api::NotSupported;
    e.Write = api::PermitUser;
    e.BelongsTo = module();
    // Forced, so the request works while automatic updates are off. Success only means that the
    // check was requested; its outcome is reported later through the notifications of
    // checkForUpdates.
    e.ActionFunc = [](api::Request&) -> Result<std::string> {
      if (Error err = TriggerUpdate(true)) return errors::Unexpected(err);
      return std::string("triggered update check");
    };
    e.Name = "Check for Updates";
    e.Description = "Triggers checking for updates.";
    result = api::RegisterEndpoint(std::move(e));
  });
  return result;
}

Error prep() {
  if (Error err = registerOptions()) return err;
  return registerEndpoint();
}

// Brings the module up in a fixed order: read the options, hook configuration changes, build and
// publish the registry, select versions from what is on disk, then create the update task and hook
// the upgrader. An error returned midway leaves the earlier steps in place.
Error start() {
  auto& s = S();
  modules::Module* m = module();
  if (m == nullptr) return errors::New("updates: module not registered");

  auto releaseChannel =
      config::Concurrent.GetAsString(CfgReleaseChannel, std::string(ReleaseChannelStable));
  auto enableUpdates = config::Concurrent.GetAsBool(CfgAutomaticUpdates, true);
  auto devMode = config::Concurrent.GetAsBool(config::CfgDevModeKey, false);
  const std::string channel = releaseChannel();
  const bool enabled = enableUpdates();
  const bool dev = devMode();
  {
    std::lock_guard l(s.mu);
    s.releaseChannel = releaseChannel;
    s.enableUpdates = enableUpdates;
    s.devMode = devMode;
    s.initialReleaseChannel = channel;
  }
  {
    // These are the values updateRegistryConfig compares against. They must be set before the
    // configuration hook is registered below, or its first run would see changes that never
    // happened.
    std::lock_guard l(s.cfgMu);
    s.previousReleaseChannel = channel;
    s.updatesCurrentlyEnabled = enabled;
    s.previousDevMode = dev;
  }

  auto restartTask = modules::NewTask(
      m, "automatic restart",
      [](const foundation::concurrency::Context&, modules::Task&) { return automaticRestart(); });
  // Only created and stored here; start() neither schedules nor starts it.
  restartTask->MaxDelay(kRestartMaxDelay);
  {
    std::lock_guard l(s.mu);
    s.restartTask = restartTask;
  }

  if (Error err = m->RegisterEventHook("config", "config change", "update registry config",
                                       [](const foundation::concurrency::Context&,
                                          const std::any&) { return updateRegistryConfig(); })) {
    return err;
  }

  // A registry lives as long as the process: handles given out keep
  // pointing at it.
  auto* reg = new updater::ResourceRegistry();
  reg->Name = std::string(kModuleName);
  reg->UpdateURLs = {UpdateURL()};
  reg->UserAgent = UserAgent();
  // An empty flag value counts as not given and keeps the default user agent.
  if (s.userAgentFromFlag != nullptr && !s.userAgentFromFlag->empty()) {
    reg->UserAgent = *s.userAgentFromFlag;
  }
  reg->MandatoryUpdates = helper::MandatoryUpdates();
  reg->AutoUnpack = helper::AutoUnpackUpdates();
  reg->DevMode = dev;
  reg->Online = true;
  // Whoever takes another version into use (the upgrader's repair of the
  // app archive, a component's file), the records follow.
  reg->OnActiveVersionChange = [](const std::string&) { trigger(VersionUpdateEvent); };
  // Runs after the defaults are set and before Initialize, so it can override any field assigned
  // above.
  if (auto configure = seams().configureRegistry) configure(*reg);

  foundation::utils::DirStructure* root;
  {
    std::lock_guard l(s.mu);
    // A root given to registerModule wins; InitComponent passes null, which selects the process's
    // data root.
    root = s.root != nullptr ? s.root : foundation::dataroot::Root();
  }
  if (root == nullptr) return errors::New("updates: no data root");
  if (Error err = reg->Initialize(root->ChildDir("updates", 0755))) return err;
  {
    std::lock_guard l(s.mu);
    // Published only after Initialize has succeeded, so code that gets the registry through
    // registry() does not meet a half-built one.
    s.registry = reg;
  }

  // Failures to set or load the indexes or to scan the storage are only logged. The module still
  // starts, and a later check can fetch what is lacking.
  if (Error err = helper::SetIndexes(*reg, channel, true)) log::Warningf("updates: {}", err);
  if (Error err = reg->LoadIndexes(m->Ctx())) {
    log::Warningf("updates: failed to load indexes: {}", err);
  }
  if (Error err = reg->ScanStorage(""))
    log::Warningf("updates: error during storage scan: {}", err);
  // Comes after the indexes are loaded and the storage is scanned, so that the selection can take
  // both into account.
  reg->SelectVersions();
  trigger(VersionUpdateEvent);

  {
    // A switch seen since step 1 has acted already; this follows it.
    std::lock_guard l(s.cfgMu);
    if (!s.updatesCurrentlyEnabled && (s.disabledShown == nullptr || s.disabledGone.IsClosed())) {
      showDisabledLocked();
    }
  }

  if (Error err = initVersionExport()) return err;

  auto task = modules::NewTask(m, "updater",
                               [](const foundation::concurrency::Context& ctx, modules::Task&) {
                                 return checkForUpdates(ctx);
                               });
  // With the schedule disabled the task still exists, but runs only when something starts it, such
  // as TriggerUpdate.
  if (!s.disableTaskSchedule) task->Repeat(kUpdateInterval).MaxDelay(kUpdateMaxDelay);
  {
    std::lock_guard l(s.mu);
    s.updateTask = task;
  }
  // Picks up a check requested before the module was online. The exchange clears the request, so a
  // later start does not repeat it.
  if (s.updateASAP.exchange(false)) task->StartASAP();

  // The module hooks its own event: checkForUpdates triggers it after a fully successful check,
  // and the upgrader then runs.
  if (Error err = m->RegisterEventHook(std::string(kModuleName), std::string(ResourceUpdateEvent),
                                       "run upgrades",
                                       [](const foundation::concurrency::Context& ctx,
                                          const std::any&) { return upgrader(ctx); })) {
    return err;
  }

  warnOnIncorrectParentPath();
  return {};
}

Error stop() {
  // The upgrader keeps its pending copies there; it ends at the module's
  // context, which ended before this runs.
  waitForUpgrader();
  // The registry can be null here if start() failed before publishing it. A failed cleanup is
  // logged and does not make the stop fail.
  if (updater::ResourceRegistry* reg = registry()) {
    if (Error err = reg->Cleanup()) log::Warningf("updates: failed to clean up registry: {}", err);
  }
  return {};
}

// Runs as the "updater" task. Each stage starts only if the one before it succeeded, and the first
// error is kept, shown to the user and returned.
Error checkForUpdates(const foundation::concurrency::Context& ctx) {
  // The exchange uses up the force flag, so it covers one run; the next scheduled run obeys the
  // option again.
  const bool forced = S().forceUpdate.exchange(false);
  if (!forced && !automaticUpdatesOn()) {
    log::Warning("updates: automatic updates are disabled");
    return {};
  }
  updater::ResourceRegistry* reg = registry();
  if (reg == nullptr) return ErrNotStarted();

  Error err;
  if (Error e = reg->UpdateIndexes(ctx)) {
    err = errors::Wrap(e, "failed to update indexes");
  } else if (Error e = reg->DownloadUpdates(ctx)) {
    err = errors::Wrap(e, "failed to download updates");
  } else {
    reg->SelectVersions();
    trigger(VersionUpdateEvent);
    if (auto before = seams().beforeUnpack) before();
    // The error is held back rather than returned at once, because the version records are
    // exported whether or not unpacking worked.
    Error unpackErr = reg->UnpackResources();
    // Old versions are purged only after everything unpacked, so a failed unpacking does not also
    // cost the older files.
    if (!unpackErr) reg->Purge(kPurgeKeepExtra);
    // The records written for the selection may have been taken before the
    // unpacking and the purge ended.
    if (Error e = exportVersions()) {
      log::Warningf("updates: failed to export version information: {}", e);
    }
    if (unpackErr) {
      err = errors::Wrap(unpackErr, "failed to unpack updates");
    } else {
      // Triggered only when every stage succeeded, so a failed download or unpacking does not
      // start the upgrader. VersionUpdateEvent, in contrast, has already gone out before
      // unpacking.
      trigger(ResourceUpdateEvent);
    }
  }

  if (err) {
    notifyFailed(err);
  } else {
    log::Info("updates: successfully checked for updates");
    // Clears the status that an earlier failed check may have left on the module.
    if (modules::Module* m = module()) m->Resolve(std::string(kFailedID));
    notifySuccess();
  }
  {
    // A forced check while automatic updates are off took or resolved the
    // module's status: the warning is shown again, in the switch's turn.
    std::lock_guard l(S().cfgMu);
    if (!S().updatesCurrentlyEnabled) keepDisabledShownLocked(static_cast<bool>(err));
  }
  return err;
}

// Hook for configuration changes. Say the channel changes while updates are on: the indexes are
// set anew, versions are selected again and a check is requested. If updates are off, the same
// change brings up the warning instead of a check.
Error updateRegistryConfig() {
  auto& s = S();
  updater::ResourceRegistry* reg = registry();
  config::StringOption channelOpt;
  config::BoolOption devOpt, enabledOpt;
  {
    std::lock_guard l(s.mu);
    channelOpt = s.releaseChannel;
    devOpt = s.devMode;
    enabledOpt = s.enableUpdates;
  }
  // Until start() has stored the getters and published the registry, there is nothing to apply a
  // change to.
  if (reg == nullptr || !channelOpt || !devOpt || !enabledOpt) return {};

  // Two changes can run this at once: each compares, stores and acts on
  // what it read under the one lock, so the last value read is the last one
  // acted on.
  std::lock_guard l(s.cfgMu);
  bool changed = false;
  if (std::string channel = channelOpt(); channel != s.previousReleaseChannel) {
    s.previousReleaseChannel = channel;
    if (Error err = helper::SetIndexes(*reg, channel, true)) log::Warningf("updates: {}", err);
    changed = true;
  }
  if (bool dev = devOpt(); dev != s.previousDevMode) {
    reg->SetDevMode(dev);
    s.previousDevMode = dev;
    changed = true;
  }
  if (bool on = enabledOpt(); on != s.updatesCurrentlyEnabled) {
    s.updatesCurrentlyEnabled = on;
    changed = true;
  }
  // An event about some other option alters none of the three values and ends here, without a new
  // selection or notification.
  if (!changed) return {};

  reg->SelectVersions();
  trigger(VersionUpdateEvent);
  if (s.updatesCurrentlyEnabled) {
    resolveLocked();
    // TriggerUpdate takes `mu` while `cfgMu` is held here. The order is therefore `cfgMu` before
    // `mu`; code that took them the other way round could deadlock.
    if (Error err = TriggerUpdate(false))
      log::Warningf("updates: failed to trigger update: {}", err);
    log::Info("updates: automatic updates are now enabled");
  } else {
    showDisabledLocked();
    log::Warning("updates: automatic updates are now disabled");
  }
  return {};
}

// Returns null and leaves the shared state untouched if the framework refuses the module. A null
// `root` is allowed and makes start() use the process's data root.
modules::Module* registerModule(modules::Framework& fw, foundation::utils::DirStructure* root) {
  modules::Module* m = fw.Register(std::string(kModuleName), prep, start, stop, {"base"});
  if (m == nullptr) return nullptr;
  // Both events are registered before start() can run, since it triggers the first and hooks the
  // second.
  m->RegisterEvent(std::string(VersionUpdateEvent), true);
  m->RegisterEvent(std::string(ResourceUpdateEvent), true);
  std::lock_guard l(S().mu);
  S().module = m;
  S().root = root;
  return m;
}

// Resets the run flags and the upgrader's state only. The module, registry, options, tasks and the
// warning's fields stay as they are.
void resetForTesting() {
  auto& s = S();
  s.forceUpdate = false;
  s.updateASAP = false;
  s.restartTriggered = false;
  {
    std::lock_guard l(s.runMu);
    s.upgraderActive = false;
  }
  // Notified after the flag was cleared under its mutex, so a woken waiter finds the run ended.
  s.runEnded.notify_all();
  std::lock_guard l(s.upgradeMu);
  s.launcherFile.reset();
  s.coreFile.reset();
  s.hubFile.reset();
  s.hubUpgradeStarted = false;
}

}  // namespace detail

// Requests a check and returns without waiting for it. The error comes only when the module is
// online, the call is not forced and automatic updates are off.
Error TriggerUpdate(bool force) {
  auto& s = detail::S();
  modules::Module* m = detail::module();
  auto task = detail::updateTask();
  if (m == nullptr || !m->Online() || task == nullptr) {
    // Too early to start the task, so the request is only noted; start() reads the flag once the
    // task exists.
    s.updateASAP = true;
  } else {
    if (!force && !detail::automaticUpdatesOn()) {
      return errors::New("automatic updating is disabled");
    }
    // Set for unforced calls too, since the option was already checked above. It has to precede
    // StartASAP, because the run reads and clears it first thing.
    s.forceUpdate = true;
    task->StartASAP();
  }
  log::Debug("updates: triggering update to run as soon as possible");
  return {};
}

// Repeated calls have no further effect. The log and module components are initialised first, as
// registering the module needs the default framework. The flags are only declared here; start()
// reads the user agent through the stored pointer.
void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::InitComponent();
    modules::InitComponent();
    auto& s = detail::S();
    s.userAgentFromFlag = foundation::flags::String(
        "update-agent", "", "set the user agent for requests to the update server");
    s.stagingFlag =
        foundation::flags::Bool("staging", false, "deprecated, configure in settings instead");
    detail::registerModule(modules::Default(), nullptr);
  });
}

}  // namespace firewall::updates
