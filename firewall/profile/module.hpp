// The module "profiles": registers the filter options, keeps the global
// configuration (config.hpp) and its profile "core:profiles/special/
// global-config", migrates old settings, validates every profile write,
// and keeps the set of active profiles, removing those idle for an hour.
//
// Threads: the service workers "update active profiles" and "clean active
// profiles", the worker "get profile metadata", the task "retry updating
// global config profile" and the event hook "update global config profile".
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::modules {
class Framework;
class Module;
class Task;
}  // namespace foundation::modules

namespace firewall::profile {

using foundation::Error;

inline constexpr std::chrono::minutes activeProfileCleanerTickDuration{5};
inline constexpr std::chrono::hours activeProfileCleanerThreshold{1};

inline constexpr std::string_view globalConfigProfileID = "global-config";
inline constexpr std::string_view globalConfigProfileErrorID = "profile:global-profile-error";

// The module "profiles" (null before InitComponent / registerModule).
foundation::modules::Module* module();

// Builds the global configuration from the options, saves the global
// configuration profile and sets or clears the module warning; with an
// error and no task, schedules the retry task.
Error updateGlobalConfigProfile(const foundation::concurrency::Context& ctx,
                                foundation::modules::Task* task);

// One cleaning pass over the active set at the given time (Unix seconds).
void cleanActiveProfilesAt(int64_t nowUnix);

// Registers the module "profiles" (depends on "base" and "updates");
// idempotent.
void InitComponent();

namespace detail {
// Registers the module "profiles" with fw (tests use a framework of their
// own). Lives for the process.
foundation::modules::Module* registerModule(foundation::modules::Framework& fw);
// Forgets the active profiles, the lookup state and the global values.
void resetForTesting();
// Runs the migration "v0.7.19" once more.
Error runNetworkRatingMigrationForTesting(const foundation::concurrency::Context& ctx);
// The retry task of the global configuration build, if one was made.
std::shared_ptr<foundation::modules::Task> retryTaskForTesting();
}  // namespace detail

}  // namespace firewall::profile
