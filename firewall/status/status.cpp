/*
 * Keeps the security level and publishes it as part of the system status record. Client writes,
 * online status changes and configuration changes end in a wake on a one-slot channel; the
 * auto-pilot worker then works out the active level from the selection, the threat level and the
 * rating switch, and pushes a new status. Shared state sits in one leaked object with three
 * mutexes. selectionMu is taken first, and threatsMu or mu may be taken while it is held. The
 * option must be registered before start runs, and the runtime values before the worker gets its
 * first wake.
 */
#include "firewall/status/status.hpp"

#include <atomic>
#include <map>
#include <shared_mutex>

#include <fmt/format.h>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/values.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/runtime/module.hpp"
#include "foundation/utils/debug/debug.hpp"

namespace firewall::status {

namespace config = foundation::config;
namespace errors = foundation::errors;
namespace modules = foundation::modules;
namespace record = foundation::database::record;
namespace runtime = foundation::runtime;
namespace structs = foundation::structs;
using foundation::Result;
using foundation::concurrency::Channel;
using foundation::concurrency::Context;

// Names sets of levels as well as single ones, since a setting may hold a set: 6 is 2 | 4 and
// gives "Untrusted and Danger". Anything above 7 gives "INVALID".
std::string_view SecurityLevelString(uint8_t level) {
  switch (level) {
    case SecurityLevelOff: return "Off";
    case SecurityLevelNormal: return "Trusted";
    case SecurityLevelHigh: return "Untrusted";
    case SecurityLevelsNormalAndHigh: return "Trusted and Untrusted";
    case SecurityLevelExtreme: return "Danger";
    case SecurityLevelsNormalAndExtreme: return "Trusted and Danger";
    case SecurityLevelsHighAndExtreme: return "Untrusted and Danger";
    case SecurityLevelsAll: return "Trusted, Untrusted and Danger";
    default: return "INVALID";
  }
}

// A selection names one network, so sets such as 3 or 6 are refused here although
// SecurityLevelString has names for them.
bool IsValidSecurityLevel(uint8_t level) {
  return level == SecurityLevelOff || level == SecurityLevelNormal || level == SecurityLevelHigh ||
         level == SecurityLevelExtreme;
}

// The values are bit masks for SecurityLevelOption, not levels: 7 is 1 | 2 | 4, 6 is 2 | 4, and 4
// stands alone. A stricter network therefore matches more of the choices.
const std::vector<config::PossibleValue>& SecurityLevelValues() {
  // Allocated once and kept, so the returned reference stays valid even while other statics are
  // destroyed at exit.
  static const auto* v = new std::vector<config::PossibleValue>{
      {"Trusted / Home Network", "Setting is always enabled.", structs::Value(uint8_t{7})},
      {"Untrusted / Public Network", "Setting is enabled in untrusted and dangerous networks.",
       structs::Value(uint8_t{6})},
      {"Danger / Hacked Network", "Setting is enabled only in dangerous networks.",
       structs::Value(uint8_t{4})},
  };
  return *v;
}

const std::vector<config::PossibleValue>& AllSecurityLevelValues() {
  // The lambda runs once, under the thread-safe initialization of a local static. "Off" is the
  // mask 0, which shares no bit with any level, so such a setting is off whatever the minimum
  // level.
  static const auto* v = [] {
    auto* all = new std::vector<config::PossibleValue>{
        {"Off", "Setting is always disabled.", structs::Value(uint8_t{0})}};
    for (const auto& pv : SecurityLevelValues()) all->push_back(pv);
    return all;
  }();
  return *v;
}

structs::StructType<SystemStatusRecord> SystemStatusRecord::Describe() {
  using structs::Field;
  return structs::Struct<SystemStatusRecord>(
      "status.SystemStatusRecord",
      Field("ActiveSecurityLevel", &SystemStatusRecord::ActiveSecurityLevel),
      Field("SelectedSecurityLevel", &SystemStatusRecord::SelectedSecurityLevel),
      Field("ThreatMitigationLevel", &SystemStatusRecord::ThreatMitigationLevel),
      Field("OnlineStatus", &SystemStatusRecord::OnlineStatus),
      Field("CaptivePortal", &SystemStatusRecord::CaptivePortal));
}

structs::StructType<SelectedSecurityLevelRecord> SelectedSecurityLevelRecord::Describe() {
  using structs::Field;
  return structs::Struct<SelectedSecurityLevelRecord>(
      "status.SelectedSecurityLevelRecord",
      Field("SelectedSecurityLevel", &SelectedSecurityLevelRecord::SelectedSecurityLevel));
}

namespace {

// Process-wide state; leaked so that detached workers may still use it.
struct State {
  std::atomic<uint32_t> active{0};
  // Holds 0 when nobody has chosen a level, which leaves the choice to the auto-pilot. The setter
  // and the auto-pilot store to it under selectionMu; plain reads need no lock.
  std::atomic<uint32_t> selected{0};
  // One slot is enough: a wake carries no data, and the worker reads the current state after
  // taking it, so several changes may share a single wake.
  Channel<bool> autoPilot{1};
  // Held while the selection is decided from the rating switch: by the
  // setter and by the auto-pilot, so that neither stores a selection made
  // against a switch the other has already seen change.
  std::mutex selectionMu;

  std::shared_mutex threatsMu;
  std::map<std::string, uint8_t> knownThreats;  // guarded by threatsMu

  std::mutex mu;
  config::BoolOption ratingEnabled;  // guarded by mu
  runtime::PushFunc push;            // guarded by mu
  std::function<void(const SystemStatusRecord&)> observer;  // guarded by mu
};

State& S() {
  static State* s = new State();
  return *s;
}

// Does not wait. If a wake is already pending the send fails and the result is dropped, because
// the pending one will see the new state too.
void triggerAutoPilot() { (void)S().autoPilot.TrySend(true); }

// The result is the highest level of the known threats, but at least 1, so an empty map gives 1
// and threats at 2 and 4 give 4.
uint8_t getThreatMitigationLevel() {
  auto& s = S();
  std::shared_lock l(s.threatsMu);
  uint8_t level = SecurityLevelNormal;
  for (const auto& [id, lvl] : s.knownThreats) level = std::max(level, lvl);
  return level;
}

// The fields are read one after another without a common lock, so a record may show a selection of
// 4 beside an active level of 1 until the worker has caught up and pushed again.
std::shared_ptr<SystemStatusRecord> buildSystemStatus() {
  auto r = std::make_shared<SystemStatusRecord>();
  r->ActiveSecurityLevel = ActiveSecurityLevel();
  r->SelectedSecurityLevel = SelectedSecurityLevel();
  r->ThreatMitigationLevel = getThreatMitigationLevel();
  r->CaptivePortal = std::make_shared<netenv::CaptivePortal>(*netenv::GetCaptivePortal());
  r->OnlineStatus = netenv::GetOnlineStatus();
  r->CreateMeta();
  (void)r->SetKey("runtime:system/status");
  return r;
}

// Does nothing until setupRuntimeProvider has stored the push function.
void pushSystemStatus() {
  auto& s = S();
  runtime::PushFunc push;
  std::function<void(const SystemStatusRecord&)> observer;
  {
    // Both functions are copied so that mu is free when they run. A callee that asks
    // NetworkRatingEnabled would otherwise lock mu a second time on the same thread.
    std::lock_guard l(s.mu);
    push = s.push;
    observer = s.observer;
  }
  if (!push) return;
  auto r = buildSystemStatus();
  // The record stays locked over both calls, so the observer has to copy what it wants and must
  // not lock the record again.
  r->Lock();
  push(runtime::RecordList{r});
  if (observer) observer(*r);
  r->Unlock();
}

// Each wake leads to one push even when the levels stay the same; that is how a mere change of the
// online status reaches clients.
Error autoPilot(const Context& ctx) {
  auto& s = S();
  for (;;) {
    auto got = s.autoPilot.Receive(ctx);
    // A receive without an item, as when the context ends, stops the worker and counts as a normal
    // end.
    if (!got.item) return {};
    {
      // The lock ends before the push, so a setter is not kept waiting while the status goes out.
      std::lock_guard l(s.selectionMu);
      uint8_t selected = SelectedSecurityLevel();
      uint8_t mitigation = getThreatMitigationLevel();
      // An explicit selection wins even over a higher threat level: selected 2 with mitigation 4
      // gives 2. With selected 0 the mitigation level is used.
      uint8_t active = selected != SecurityLevelOff ? selected : mitigation;
      // With the rating system off the device is always in a trusted
      // network, whatever was selected before or meanwhile.
      if (!NetworkRatingEnabled() && active != SecurityLevelNormal) {
        // The selection is stored before the active level, so whoever sees active fall back to 1
        // also finds the selection at 1. A selection of 0 whose active level is already 1 does not
        // get here and stays 0.
        s.selected.store(SecurityLevelNormal);
        active = SecurityLevelNormal;
      }
      s.active.store(active);
    }
    pushSystemStatus();
  }
}

// Setter behind "system/security-level". It takes either a serialized record, which is unwrapped
// into a new object, or the typed record itself, which it may modify; the caller gets back the
// record it passed in.
Result<runtime::RecordPtr> selectSecurityLevel(const runtime::RecordPtr& r) {
  std::shared_ptr<SelectedSecurityLevelRecord> sel;
  if (r->IsWrapped()) {
    sel = std::make_shared<SelectedSecurityLevelRecord>();
    if (Error err = record::Unwrap(*r, *sel)) return errors::Unexpected(err);
  } else {
    sel = std::dynamic_pointer_cast<SelectedSecurityLevelRecord>(r);
    if (!sel) {
      return errors::Unexpected(errors::New(
          fmt::format("expected *SelectedSecurityLevelRecord but got {}", r->TypeName())));
    }
  }
  auto& s = S();
  bool changed = false;
  {
    std::lock_guard l(s.selectionMu);
    // This comes before the validity check, so with the rating off any number, even 8, is taken as
    // 1 and accepted.
    if (!NetworkRatingEnabled()) sel->SelectedSecurityLevel = SecurityLevelNormal;
    uint8_t level = sel->SelectedSecurityLevel;
    if (!IsValidSecurityLevel(level)) {
      return errors::Unexpected(errors::New(fmt::format("invalid security level: {}", level)));
    }
    changed = level != SelectedSecurityLevel();
    // Stored before the wake below, so the worker that takes the wake reads the new level. Writing
    // the level already selected causes neither a store nor a push.
    if (changed) s.selected.store(level);
  }
  if (changed) triggerAutoPilot();
  return r;
}

Error registerOption() {
  auto opt = std::make_shared<config::Option>(config::Option{
      .Name = "Enable Network Rating System",
      .Key = std::string(CfgEnableNetworkRatingSystemKey),
      .Description =
          "Enable the Network Rating System, which allows you to configure settings to be active "
          "in one environment but not in the other, like allowing sensitive connections at home "
          "but not at the public library.\n\nPlease note that this feature will be replaced by a "
          "superior and easier to understand system in the future.",
      .OptType = config::OptTypeBool,
      .ExpertiseLevel = config::ExpertiseLevelExpert,
      .ReleaseLevel = config::ReleaseLevelStable,
      .DefaultValue = structs::Value(false),
      .Annotations =
          config::Annotations{
              {std::string(config::DisplayOrderAnnotation), structs::Value::Int(514)},
              {std::string(config::CategoryAnnotation), structs::Value("User Interface")},
          },
  });
  if (Error err = config::Register(opt)) return err;
  auto& s = S();
  std::lock_guard l(s.mu);
  // Until this getter is stored, NetworkRatingEnabled answers false, the same as the option's
  // default.
  s.ratingEnabled = config::Concurrent.GetAsBool(CfgEnableNetworkRatingSystemKey, false);
  return {};
}

Error setupRuntimeProvider(runtime::Registry& reg) {
  auto push = reg.Register("system/status",
                           std::make_shared<runtime::SimpleValueGetterFunc>(
                               [](std::string_view) -> Result<runtime::RecordList> {
                                 // Each read builds a new record, so a reader gets the values of
                                 // that moment and not those of the last push.
                                 return runtime::RecordList{buildSystemStatus()};
                               }));
  if (!push) return push.error();
  auto setter = reg.Register("system/security-level",
                             std::make_shared<runtime::SimpleValueSetterFunc>(selectSecurityLevel));
  if (!setter) return setter.error();
  auto& s = S();
  std::lock_guard l(s.mu);
  // Stored last: if either registration fails, push stays empty.
  s.push = std::move(*push);
  return {};
}

// The runtime values come first because the first wake already pushes, and without a push function
// that status would be lost. The first wake also lifts the active level from its initial 0.
Error start(modules::Module* m, runtime::Registry& reg) {
  if (Error err = setupRuntimeProvider(reg)) return err;
  m->StartWorker("auto-pilot", autoPilot);
  triggerAutoPilot();
  if (Error err = m->RegisterEventHook("netenv", "online status changed",
                                       "update online status in system status",
                                       [](const Context&, const std::any&) -> Error {
                                         // The event's data is ignored; the worker asks for the
                                         // online status itself when it builds the record.
                                         triggerAutoPilot();
                                         return {};
                                       })) {
    return err;
  }
  return m->RegisterEventHook(
      "config", "config change", "Update network rating system",
      [](const Context&, const std::any&) -> Error {
        // The auto-pilot applies the switch; a selection stored but not yet
        // acted on counts as well as the active level.
        if (!NetworkRatingEnabled() && (ActiveSecurityLevel() != SecurityLevelNormal ||
                                        SelectedSecurityLevel() > SecurityLevelNormal)) {
          triggerAutoPilot();
        }
        return {};
      });
}

}  // namespace

// The cast loses nothing, as the values stored are uint8_t levels.
uint8_t ActiveSecurityLevel() { return static_cast<uint8_t>(S().active.load()); }
uint8_t SelectedSecurityLevel() { return static_cast<uint8_t>(S().selected.load()); }

// Looks up the getter once and returns a function that reads the setting and the active level anew
// on every call.
SecurityLevelOptionFunc SecurityLevelOption(std::string_view key) {
  config::IntOption get = config::Concurrent.GetAsInt(key, SecurityLevelsAll);
  return [get = std::move(get)](uint8_t minLevel) {
    auto setting = static_cast<uint8_t>(get() & 0xff);
    // The larger of the two levels is tested against the mask. Setting 6 at active 1 gives 6 & 1 =
    // 0, off; with minLevel 2 it gives 6 & 2 = 2, on. Before the auto-pilot's first run active is
    // 0, so minLevel 0 gives false for every setting.
    return (setting & std::max(ActiveSecurityLevel(), minLevel)) != 0;
  };
}

// Also called with selectionMu held, so nothing that holds mu may go on to take selectionMu. The
// getter runs on a copy, after mu is released.
bool NetworkRatingEnabled() {
  config::BoolOption get;
  {
    auto& s = S();
    std::lock_guard l(s.mu);
    get = s.ratingEnabled;
  }
  return get ? get() : false;
}

Error SetNetworkRating(bool enabled) {
  return config::SetConfigOption(CfgEnableNetworkRatingSystemKey, structs::Value(enabled));
}

// The levels are read separately for the title and the lines, so a change in between can make them
// differ.
void AddToDebugInfo(foundation::utils::debug::Info& di) {
  auto portal = netenv::GetCaptivePortal();
  di.AddSection(fmt::format("Status: {}", SecurityLevelString(ActiveSecurityLevel())),
                foundation::utils::debug::UseCodeSection |
                    foundation::utils::debug::AddContentLineBreaks,
                {
                    fmt::format("ActiveSecurityLevel:   {}", SecurityLevelString(ActiveSecurityLevel())),
                    fmt::format("SelectedSecurityLevel: {}",
                                SecurityLevelString(SelectedSecurityLevel())),
                    fmt::format("ThreatMitigationLevel: {}",
                                SecurityLevelString(getThreatMitigationLevel())),
                    fmt::format("CaptivePortal:         {}", portal->URL),
                    fmt::format("OnlineStatus:          {}",
                                netenv::OnlineStatusString(netenv::GetOnlineStatus())),
                });
}

namespace detail {

// The start callback needs the module pointer that Register only returns afterwards, so it reaches
// it through the holder. The framework must therefore not be started before this function has
// returned.
modules::Module* registerModule(modules::Framework& fw, runtime::RegistryPtr reg) {
  struct Holder {
    modules::Module* m = nullptr;
    runtime::RegistryPtr reg;
  };
  auto* holder = new Holder{nullptr, std::move(reg)};  // lives for the process
  modules::Module* m = fw.Register(
      "status", [] { return registerOption(); },
      [holder] { return start(holder->m, *holder->reg); }, nullptr, {"base", "config"});
  holder->m = m;
  return m;
}

void setPushObserverForTesting(std::function<void(const SystemStatusRecord&)> fn) {
  auto& s = S();
  std::lock_guard l(s.mu);
  s.observer = std::move(fn);
}

// A pending wake is drained as well, so that it does not trigger a run after the reset. With
// ratingEnabled empty the rating counts as off, and with push empty nothing is published.
void resetForTesting() {
  auto& s = S();
  s.active.store(0);
  s.selected.store(0);
  (void)s.autoPilot.TryReceive();
  std::lock_guard l(s.mu);
  s.push = nullptr;
  s.observer = nullptr;
  s.ratingEnabled = nullptr;
}

}  // namespace detail

// The components used here are initialized before the module is registered with the default
// framework and registry. Further calls return without registering again.
void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    foundation::log::InitComponent();
    modules::InitComponent();
    config::InitComponent();
    runtime::InitComponent();
    netenv::InitComponent();
    (void)detail::registerModule(modules::Default(), runtime::DefaultRegistryPtr());
  });
}

}  // namespace firewall::status
