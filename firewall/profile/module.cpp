/*
 * Keeps the set of active profiles and the global configuration built from the options, and ties
 * both to the module's life. The framework calls prep, which registers the options and a handler
 * for config changes, and then start, which migrates, installs the database hook and runs two
 * workers: one follows profile writes, the other drops idle profiles. Each config change builds a
 * new GlobalConfig, swaps it in and also saves the settings as a special profile; a failed build
 * is retried by a task. A profile replaced in the active set or dropped from it is flagged
 * outdated, which tells a stack using it to reload.
 */
#include "firewall/profile/module.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "firewall/intel/filterlists/filterlists.hpp"
#include "firewall/profile/config.hpp"
#include "firewall/profile/profile.hpp"
#include "firewall/status/status.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/migration/migration.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/tasks.hpp"
#include "foundation/runtime/module.hpp"

namespace firewall::profile {

namespace cc = foundation::concurrency;
namespace config = foundation::config;
namespace database = foundation::database;
namespace errors = foundation::errors;
namespace log = foundation::log;
namespace migration = foundation::database::migration;
namespace modules = foundation::modules;
namespace query = foundation::database::query;
namespace structs = foundation::structs;

namespace {

// An active profile and its layered profile, which the set keeps alive
// while the profile is active (the profile itself refers to it weakly).
struct ActiveEntry {
  // A caller may hold the profile longer than the set does; the outdated flag then tells it that
  // the object has been let go of.
  ProfilePtr profile;
  std::shared_ptr<LayeredProfile> layered;
};

struct ActiveSet {
  // Taken before a profile's own lock, as in findActiveProfile. Code that holds a profile's lock
  // must release it before taking this one, or the two orders can deadlock.
  std::shared_mutex activeProfilesLock;
  std::unordered_map<std::string, ActiveEntry> activeProfiles;  // guarded by activeProfilesLock
};

ActiveSet& A() {
  static auto* a = new ActiveSet();  // lives for the process
  return *a;
}

struct ModuleState {
  // Null until registerModule has run, so users of module() check it.
  std::atomic<modules::Module*> m{nullptr};
  std::mutex mu;
  std::shared_ptr<database::RegisteredHook> hook;  // guarded by mu
  std::shared_ptr<modules::Task> retryTask;        // guarded by mu
  // Keeps builds of the global configuration in order, so that an older
  // build never replaces a newer one; cfgLock itself is held only for the
  // swap.
  std::mutex updateMu;
};

ModuleState& S() {
  static auto* s = new ModuleState();  // lives for the process
  return *s;
}

migration::Registry& migrations() {
  static auto* r = new migration::Registry("core:migrations/profile");  // lives for the process
  return *r;
}

// Writes err for an unknown word only, so an error from an earlier step survives a valid one. An
// unknown word counts as block.
uint8_t parseDefaultAction(const std::string& action, Error& err) {
  if (action == "permit") return DefaultActionPermit;
  if (action == "ask") return DefaultActionAsk;
  if (action == "block") return DefaultActionBlock;
  err = errors::Errorf("default action \"{}\" invalid", action);
  return DefaultActionBlock;
}

// An unset list gives no rules and no error. After a parse error the result is still returned and
// lastErr replaced, so the caller can carry on with the other settings.
Endpoints parseList(const config::StringList& list, Error& lastErr) {
  if (!list) return {};
  auto [parsed, err] = endpoints::ParseEndpoints(*list);
  if (err) lastErr = err;
  // A structured binding is not moved from implicitly on return, so without the move the list
  // would be copied.
  return std::move(parsed);
}

// Infers from the settings whether security levels are in use: one that differs from its default
// is enough to switch the network rating on.
Error migrateNetworkRatingSystem(const cc::Context& ctx,
                                 const std::optional<foundation::utils::semver::Version>&,
                                 const foundation::utils::semver::Version& to,
                                 database::Interface&) {
  bool inUse = false;
  for (const auto& key : securityLevelSettings()) {
    auto opt = config::GetOption(key);
    if (!opt) return opt.error();
    int64_t current = config::Concurrent.GetAsInt(key, 0)();
    structs::Value def;
    {
      (*opt)->Lock();
      // Copied under the option's lock, so that the comparison can run without it.
      def = (*opt)->DefaultValue;
      (*opt)->Unlock();
    }
    // Levels are 8 bits wide, so the current value is cut to its low byte: with a default of 7, a
    // stored 0x107 counts as unchanged. Defaults of another kind are passed over.
    if (def.kind() == structs::Kind::kUint8 &&
        def.AsUint() != (static_cast<uint64_t>(current) & 0xff)) {
      log::Tracer(ctx).Infof(
          "found global security level setting with changed value. 0x{:2x} (default) != "
          "0x{:2x} (current)",
          def.AsUint(), current);
      inUse = true;
      break;
    }
  }
  if (inUse) {
    // A failure here is logged, and the migration still reports success.
    if (Error err = status::SetNetworkRating(true)) {
      log::Warningf("profile: migration to {} failed to set network rating level to {}",
                    to.Original(), true);
    }
  }
  return Error{};
}

Error prep(modules::Module* m) {
  // The options come first, since the change handler registered next reads them.
  if (Error err = registerConfiguration()) return err;
  if (Error err = m->RegisterEventHook(
          "config", "config change", "update global config profile",
          [](const cc::Context& ctx, const std::any&) {
            // The null task marks a call from outside the retry task, so a failure here goes to
            // the shared one.
            return updateGlobalConfigProfile(ctx, nullptr);
          })) {
    return err;
  }
  static std::once_flag once;  // the registry lives for the process
  Error addErr;
  // When prep runs again, Add is skipped and addErr stays empty.
  std::call_once(once, [&] {
    addErr = migrations().Add({migration::Migration{
        .Description = "Migrate to configurable network rating system",
        .Version = "v0.7.19",
        .MigrateFunc = migrateNetworkRatingSystem,
    }});
  });
  return addErr;
}

Error cleanActiveProfiles(const cc::Context& ctx) {
  for (;;) {
    // Serves as both the pause and the stop signal: it yields true once the context is done, and
    // false when a tick has passed. The first cleaning therefore comes one tick after the start.
    if (ctx.Done().WaitFor(activeProfileCleanerTickDuration)) return Error{};
    cleanActiveProfilesAt(now());
  }
}

// The watcher's subscription made by the start, for its first run; cancelled
// if no run takes it.
class FirstSubscription {
 public:
  explicit FirstSubscription(std::shared_ptr<database::Subscription> s) : s_(std::move(s)) {}
  ~FirstSubscription() {
    if (s_) (void)s_->Cancel();
  }
  FirstSubscription(const FirstSubscription&) = delete;
  FirstSubscription& operator=(const FirstSubscription&) = delete;
  std::shared_ptr<database::Subscription> Take() {
    std::lock_guard l(mu_);
    // Moving out leaves s_ null. A later Take then returns null, and the destructor does not
    // cancel a subscription that a run has taken over.
    return std::move(s_);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<database::Subscription> s_;  // guarded by mu_
};

Error start(modules::Module* m) {
  // Comes before the hook and the workers, so a failed migration ends the start before either is
  // set up.
  if (Error err = migrations().Migrate(m->Ctx())) return err;

  auto q = std::make_shared<query::Query>(query::New(profilesDBPath));
  auto hook = database::RegisterHook(q, newValidationHook());
  if (!hook) return hook.error();
  {
    std::lock_guard l(S().mu);
    // A restart of the module replaces the hook of the previous run.
    if (S().hook) (void)S().hook->Cancel();
    S().hook = *hook;
  }

  if (Error err = registerRevisionProvider()) return err;

  // Subscribed before the start returns, so that the watcher sees every
  // write from then on; a run after a failure subscribes anew.
  auto sub = subscribeProfileChanges();
  if (!sub) return sub.error();
  // Shared, so that all copies of the worker's function draw on the same subscription and one run
  // alone gets it.
  auto first = std::make_shared<FirstSubscription>(std::move(*sub));
  m->StartServiceWorker("update active profiles", cc::Duration::zero(),
                        [first](const cc::Context& ctx) {
                          return updateActiveProfiles(ctx, first->Take());
                        });
  m->StartServiceWorker("clean active profiles", cc::Duration::zero(), cleanActiveProfiles);

  // An error does not fail the start: the update has by then scheduled its own retry and raised a
  // warning.
  if (Error err = updateGlobalConfigProfile(m->Ctx(), nullptr)) {
    log::Warningf("profile: error during loading global profile from configuration: {}",
                  err.Message());
  }
  return Error{};
}

}  // namespace

modules::Module* module() { return S().m.load(std::memory_order_acquire); }

// Returns null for a profile that is not active. Unlike findActiveProfile, the lookup does not
// mark the profile as used.
ProfilePtr getActiveProfile(std::string_view scopedID) {
  std::shared_lock l(A().activeProfilesLock);
  auto it = A().activeProfiles.find(std::string(scopedID));
  return it == A().activeProfiles.end() ? nullptr : it->second.profile;
}

// Gives a snapshot in no particular order; a profile in it may leave the active set while the
// caller still works through it.
std::vector<ProfilePtr> getAllActiveProfiles() {
  std::shared_lock l(A().activeProfilesLock);
  std::vector<ProfilePtr> out;
  out.reserve(A().activeProfiles.size());
  for (const auto& [_, e] : A().activeProfiles) out.push_back(e.profile);
  return out;
}

// Walks the whole set, as the map is keyed by scoped ID and not by path, and returns the first
// match or null.
ProfilePtr findActiveProfile(std::string_view linkedPath) {
  std::shared_lock l(A().activeProfilesLock);
  for (const auto& [_, e] : A().activeProfiles) {
    const ProfilePtr& p = e.profile;
    bool match;
    {
      std::shared_lock pl(*p);  // NOLINT: the profile's read lock
      match = p->LinkedPath == linkedPath;
    }
    if (match) {
      // Marked while the set's lock is still held: the cleaner needs that lock exclusively, so it
      // cannot drop the profile between the match and the mark.
      p->MarkStillActive();
      return p;
    }
  }
  return nullptr;
}

void addActiveProfile(const ProfilePtr& p) {
  std::string scoped;
  {
    // The ID, and the stack below, are read before the set's lock is taken, so that the two locks
    // are not nested in the reverse order.
    std::shared_lock pl(*p);  // NOLINT
    scoped = p->ScopedID();
  }
  auto layered = p->GetLayeredProfile();
  // What the replaced object held is let go of after the lock.
  ActiveEntry replaced;
  {
    std::unique_lock l(A().activeProfilesLock);
    auto& slot = A().activeProfiles[scoped];
    // A new ID gives an empty slot, and adding the same object again must not flag it; only a
    // different object under the same ID becomes outdated.
    if (slot.profile && slot.profile != p) {
      slot.profile->outdated.store(true, std::memory_order_release);
    }
    replaced = std::move(slot);
    // Done before the lock is released, or the cleaner could drop the new entry for its old time.
    p->MarkStillActive();
    slot = ActiveEntry{p, std::move(layered)};
  }
}

// The time is a parameter, so a caller can choose the moment. The bound is strict: with a
// threshold of 300 seconds and nowUnix 1000, a profile last active at 699 goes and one at 700
// stays.
void cleanActiveProfilesAt(int64_t nowUnix) {
  const int64_t threshold =
      nowUnix - std::chrono::duration_cast<std::chrono::seconds>(activeProfileCleanerThreshold)
                    .count();
  // Let go of after the lock: the last reference may free a whole stack.
  std::vector<ActiveEntry> removed;
  {
    std::unique_lock l(A().activeProfilesLock);
    for (auto it = A().activeProfiles.begin(); it != A().activeProfiles.end();) {
      if (it->second.profile->LastActive() < threshold) {
        // Flagged while the entry is being removed, so that a stack still holding the profile
        // finds out and reloads it.
        it->second.profile->outdated.store(true, std::memory_order_release);
        removed.push_back(std::move(it->second));
        it = A().activeProfiles.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// A null task means a call from the start or a config change; the retry task passes itself. Errors
// do not stop the build: the parts that worked are swapped in, and the last error decides on the
// retry.
Error updateGlobalConfigProfile(const cc::Context& ctx, modules::Task* task) {
  std::lock_guard order(S().updateMu);

  // Build everything first: resolving filter lists may download the index.
  Error lastErr;
  GlobalConfig next;
  next.cfgDefaultAction = parseDefaultAction(cfgOptionDefaultAction(), lastErr);
  next.cfgEndpoints = parseList(cfgOptionEndpoints(), lastErr);
  next.cfgServiceEndpoints = parseList(cfgOptionServiceEndpoints(), lastErr);
  if (auto lists = cfgOptionFilterLists()) {
    auto resolved = resolveListIDs(*lists);
    if (resolved) {
      next.cfgFilterLists = std::move(*resolved);
    } else {
      lastErr = resolved.error();
    }
  }
  next.cfgWYRUsagePolicy = parseList(cfgOptionWYRUsagePolicy(), lastErr);
  next.cfgWYRExitHubPolicy = parseList(cfgOptionExitHubPolicy(), lastErr);
  {
    std::unique_lock l(cfgLock());
    globalConfig() = std::move(next);
  }

  // The second half stores the same settings as a profile record, read anew from the option
  // getters and not from the parsed form above.
  auto profile = New(SourceSpecial, globalConfigProfileID, "", nullptr);
  config::FlatMap flat;
  for (const auto& [key, get] : cfgStringOptions()) flat[key] = structs::Value(get());
  for (const auto& [key, get] : cfgStringArrayOptions()) {
    auto list = get();
    // An unset list is stored as an empty one.
    flat[key] = structs::Value(list ? *list : std::vector<std::string>{});
  }
  for (const auto& [key, get] : cfgIntOptions()) flat[key] = structs::Value::Int(get());
  for (const auto& [key, get] : cfgBoolOptions()) flat[key] = structs::Value(get());
  {
    std::unique_lock l(*profile);  // NOLINT
    profile->Name = "Global Configuration";
    profile->Internal = true;
    config::Expand(flat, profile->Config);
  }
  // A save error is reported only if no earlier step failed, so it does not hide the cause in the
  // settings.
  if (Error err = profile->Save(); err && !lastErr) lastErr = err;

  modules::Module* m = module();
  if (!lastErr) {
    // Takes back the warning that an earlier failed run may have raised.
    if (m) m->Resolve(std::string(globalConfigProfileErrorID));
    return Error{};
  }

  // Without a registered module there is nothing to attach a task or a warning to, and the caller
  // just gets the error.
  if (m) {
    std::shared_ptr<modules::Task> retry;
    if (task == nullptr) {
      std::lock_guard l(S().mu);
      // One retry task at a time: it reschedules itself until a run works.
      if (!S().retryTask || S().retryTask->Canceled()) {
        S().retryTask = modules::NewTask(
            m, "retry updating global config profile",
            [](const cc::Context& c, modules::Task& t) { return updateGlobalConfigProfile(c, &t); });
      }
      // The local reference keeps the task alive after the lock is gone, even if the shared one is
      // replaced meanwhile.
      retry = S().retryTask;
    }
    // A retry that fails reschedules itself here; once a run works, the function returns earlier
    // and the chain ends.
    modules::Task& t = task ? *task : *retry;
    t.Schedule(modules::WallClock::now() + std::chrono::seconds(15));
    m->Warning(std::string(globalConfigProfileErrorID), "Internal Settings Failure",
               fmt::format("Some global settings might not be applied correctly. You can try "
                           "restarting the Gatewright to resolve this problem. Error: {}",
                           lastErr.Message()));
  }
  (void)ctx;
  return lastErr;
}

namespace detail {

modules::Module* registerModule(modules::Framework& fw) {
  // The callbacks must exist before Register returns the module they need. They capture this
  // holder, which is filled right afterwards, so they must not run before that.
  struct Holder {
    modules::Module* m = nullptr;
  };
  auto* holder = new Holder{};  // lives for the process
  modules::Module* m = fw.Register(
      "profiles", [holder] { return prep(holder->m); }, [holder] { return start(holder->m); },
      nullptr, {"base", "updates"});
  holder->m = m;
  // Pairs with the acquire load in module(): a thread that sees the pointer also sees the module
  // set up behind it.
  S().m.store(m, std::memory_order_release);
  return m;
}

Error runNetworkRatingMigrationForTesting(const cc::Context& ctx) {
  auto to = foundation::utils::semver::Version::Parse("v0.7.19");
  if (!to) return to.error();
  return migrateNetworkRatingSystem(ctx, std::nullopt, *to, profileDB());
}

std::shared_ptr<modules::Task> retryTaskForTesting() {
  std::lock_guard l(S().mu);
  return S().retryTask;
}

void resetForTesting() {
  // Swapped out and freed at the end of the function, so that no profile or stack is destroyed
  // under the set's lock.
  std::unordered_map<std::string, ActiveEntry> active;
  {
    std::unique_lock l(A().activeProfilesLock);
    active.swap(A().activeProfiles);
  }
  {
    std::lock_guard l(S().mu);
    S().hook.reset();
    S().retryTask.reset();
  }
  {
    std::unique_lock l(cfgLock());
    globalConfig() = GlobalConfig{};
  }
  resetConfigForTesting();
}

}  // namespace detail

// May be called repeatedly; the components this module uses are initialised before it registers
// itself with the default framework.
void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::InitComponent();
    modules::InitComponent();
    config::InitComponent();
    foundation::runtime::InitComponent();
    status::InitComponent();
    intel::filterlists::InitComponent();
    (void)detail::registerModule(modules::Default());
  });
}

}  // namespace firewall::profile
