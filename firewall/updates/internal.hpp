// Package state of the module "updates" and the seams its tests use.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "firewall/updates/updates.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/config/values.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/modules/tasks.hpp"
#include "foundation/notifications/notifications.hpp"
#include "foundation/utils/dirs.hpp"

namespace firewall::updates::detail {

namespace modules = foundation::modules;
namespace updater = foundation::updater;

// The platform's part of platform identifiers ("linux_amd64").
std::string platformPrefix();

// Everything a restart, an upgrade or the parent check touches outside the
// process; tests replace the parts they need.
struct Seams {
  // The program's path as started (first command-line argument).
  std::function<std::string()> programPath;
  // The parent process: its process id, then its name and executable path.
  std::function<Result<pid_t>()> parent;
  std::function<Result<std::string>(pid_t)> processName;
  std::function<Result<std::string>(pid_t)> processPath;
  // Starts the framework's shutdown (after the exit status was set).
  // An error when it could not be started.
  std::function<Error(modules::Framework&)> shutdown;
  // A whole number from 0 to max, both included.
  std::function<Result<uint64_t>(uint64_t)> randomNumber;
  // Unix seconds.
  std::function<int64_t()> now;
  // The running program's version.
  std::function<std::string()> version;
  // Called on the new registry before it is initialised (tests shorten its
  // retry waits here).
  std::function<void(updater::ResourceRegistry&)> configureRegistry;
  // The wait before the second copy of an upgrade; unset: one second, or
  // until the module stops.
  std::function<void()> copyRetryWait;
  // Called at each step of a launcher upgrade with the step's name
  // ("probed", "pending created", "copying", "copied", "mode set",
  // "rename failed", "moved aside", "replaced"); tests stop the process
  // there.
  std::function<void(std::string_view step)> upgradeStep;
  // Called by the update check before it unpacks what it downloaded (tests
  // make the unpacking slow here).
  std::function<void()> beforeUnpack;
  // How long a launcher may take to tell its version, and the most of its
  // output that is read.
  std::chrono::nanoseconds probeTimeout = std::chrono::seconds(5);
  size_t probeOutputCap = 4096;
};
// A copy of the seams in force (they may be replaced while work runs).
Seams seams();
void setSeams(Seams s);
// Puts every seam back to the real one.
void resetSeams();

struct State {
  std::mutex mu;
  modules::Module* module = nullptr;                // guarded by mu
  updater::ResourceRegistry* registry = nullptr;    // guarded by mu; never freed
  foundation::utils::DirStructure* root = nullptr;  // guarded by mu; null: data root
  std::shared_ptr<modules::Task> updateTask;        // guarded by mu
  std::shared_ptr<modules::Task> restartTask;       // guarded by mu
  foundation::config::StringOption releaseChannel;  // guarded by mu
  foundation::config::BoolOption enableUpdates;     // guarded by mu
  foundation::config::BoolOption devMode;           // guarded by mu
  std::string initialReleaseChannel;                // guarded by mu

  // The values last applied to the registry; the configuration hook
  // compares and stores them under cfgMu so that each change is applied once.
  std::mutex cfgMu;
  std::string previousReleaseChannel;   // guarded by cfgMu
  bool updatesCurrentlyEnabled = true;  // guarded by cfgMu
  bool previousDevMode = false;         // guarded by cfgMu
  // The "updates:disabled" notification last shown, and the signal that
  // closes when it is deleted. Guarded by cfgMu: it is shown and removed
  // only by the holder, so switches act in the order they were seen.
  foundation::notifications::NotificationPtr disabledShown;
  foundation::concurrency::Signal disabledGone;
  // Whether disabledShown was attached to the module (it is shown without
  // while a failed check holds the module's status).
  bool disabledAttached = false;

  // Keeps each build of the version records together with its save, so a
  // record taken earlier never lands after a later one.
  std::mutex exportMu;

  std::atomic<bool> forceUpdate{false};
  std::atomic<bool> updateASAP{false};
  bool disableTaskSchedule = false;

  std::string* userAgentFromFlag = nullptr;
  bool* stagingFlag = nullptr;

  // Upgrader.
  std::atomic<bool> restartTriggered{false};
  // Set while an upgrader run is under way; changed under runMu, and
  // runEnded is notified when a run ends. The stop removes the registry's
  // temporary directory, where the pending copies are, only once no run is
  // under way.
  std::atomic<bool> upgraderActive{false};
  std::mutex runMu;
  std::condition_variable runEnded;
  // Held handles of the upgrade steps; only the upgrader touches them, and
  // upgraderActive keeps its runs apart. Guarded by upgradeMu all the same.
  std::mutex upgradeMu;
  std::optional<updater::File> launcherFile;  // guarded by upgradeMu
  std::optional<updater::File> coreFile;      // guarded by upgradeMu
  std::optional<updater::File> hubFile;       // guarded by upgradeMu
  bool hubUpgradeStarted = false;             // guarded by upgradeMu
};
State& S();

// The registry, or nullptr before start.
updater::ResourceRegistry* registry();
modules::Module* module();

// Registers the module "updates" with fw; root is the data root to use
// (nullptr: the process-wide one at start). Tests use frameworks of their own.
modules::Module* registerModule(modules::Framework& fw, foundation::utils::DirStructure* root);
// Lets GetFile and the upgrader use reg (tests of single steps).
void setRegistryForTesting(updater::ResourceRegistry* reg);
// Clears the state kept between runs (handles, flags, remembered values).
void resetForTesting();

Error prep();
Error start();
Error stop();
Error registerOptions();
Error registerEndpoint();
Error checkForUpdates(const foundation::concurrency::Context& ctx);
Error updateRegistryConfig();

// Notifications.
inline constexpr std::string_view kFailedID = "updates:failed";
inline constexpr std::string_view kSuccessID = "updates:success";
inline constexpr std::string_view kDisabledID = "updates:disabled";
inline constexpr std::string_view kCoreUpdateID = "updates:core-update-available";
inline constexpr std::string_view kUnsupportedParentID = "updates:unsupported-parent";
// Shows "updates:disabled", attached to the module unless told otherwise.
// REQUIRES: cfgMu is held.
void showDisabledLocked(bool attach = true);
// After a check while automatic updates are off: shows "updates:disabled"
// again where the check's failure or success took it away; beside a
// failure it is shown without taking the module's status from it, else
// attached. REQUIRES: cfgMu is held.
void keepDisabledShownLocked(bool besideFailure);
// Resolves the module's failure status, "updates:disabled" included, and
// returns once that notification is gone. REQUIRES: cfgMu is held.
void resolveLocked();

// Version export.
Error initVersionExport();
Error exportVersions();

// Upgrader.
inline constexpr int kRestartExitCode = 23;
inline constexpr std::string_view kLauncher = "gatewright-start";
inline constexpr std::string_view kCore = "gatewright-core";
inline constexpr std::string_view kHub = "wyr-hub";
// The upgrade steps end early, leaving everything as it was, once ctx (the
// module's context of the hook's run) ends: the module is stopping.
Error upgrader(
    const foundation::concurrency::Context& ctx = foundation::concurrency::Context::Background());
Error upgradeGatewrightStart(
    const foundation::concurrency::Context& ctx = foundation::concurrency::Context::Background());
Error upgradeCoreNotify();
Error upgradeHub();
Error upgradeFile(
    const std::string& destination, const updater::File& file,
    const foundation::concurrency::Context& ctx = foundation::concurrency::Context::Background());
Error CopyFile(
    const std::string& source, const std::string& destination,
    const foundation::concurrency::Context& ctx = foundation::concurrency::Context::Background());
// Returns once no upgrader run is under way. A run that would begin after
// its context ended does not begin.
void waitForUpgrader();
Error upgradeCoreNotifyActionHandler(const foundation::concurrency::Context& ctx,
                                     foundation::notifications::Notification& n);
Error automaticRestart();
void warnOnIncorrectParentPath();
// The program's own name: the base name of its path up to the first "_".
std::string programName(const std::string& path);
// Runs the launcher at path with "version" "--short" and gives its output;
// bounded in time and size, the child is always reaped.
Result<std::string> probeVersion(const std::string& path);
// The data root the upgrader writes to: the parent of the registry's storage.
std::string dataRootPath();

}  // namespace firewall::updates::detail
