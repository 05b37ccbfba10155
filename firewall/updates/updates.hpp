// The module "updates": owner of the host's resource registry "updates".
//
// It keeps the registry's index files in step with the release channel,
// checks for updates in the repeated task "updater", tells the user about
// failed, successful and disabled checks, offers the API endpoint
// "updates/check", publishes the version records "core:status/versions" and
// "core:status/simple-versions", and after every successful check brings the
// host's own executables up to date (launcher copy in the data root, core
// update offer, hub restart) and restarts with exit status 23 on request.
//
// Other components fetch their files with GetFile (platform-neutral
// resources, below "all/") and GetPlatformFile (below "linux_amd64/").
//
// Authenticity of what is downloaded rests on the update server's TLS: the
// index format carries no digest.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/info/info.hpp"
#include "foundation/structs/structs.hpp"
#include "foundation/updater/export.hpp"
#include "foundation/updater/registry.hpp"

namespace firewall::updates {

using foundation::Error;
template <class T>
using Result = foundation::Result<T>;

inline constexpr std::string_view kModuleName = "updates";

// Options.
inline constexpr std::string_view CfgReleaseChannel = "core/releaseChannel";
inline constexpr std::string_view CfgAutomaticUpdates = "core/automaticUpdates";
inline constexpr std::string_view ReleaseChannelStable = "stable";
inline constexpr std::string_view ReleaseChannelBeta = "beta";
inline constexpr std::string_view ReleaseChannelStaging = "staging";
inline constexpr std::string_view ReleaseChannelSupport = "support";

// Module events.
inline constexpr std::string_view VersionUpdateEvent = "active version update";
inline constexpr std::string_view ResourceUpdateEvent = "resource update";

// The base address of the maker's update server. A host (and every test)
// may change it before the module starts.
std::string& UpdateURL();
// The User-Agent of requests to the update server ("Core"); the flag
// "update-agent" wins when set. Change it before the module starts.
std::string& UserAgent();

// "updates module not started": GetFile before the registry exists.
const Error& ErrNotStarted();

// GetFile gives the file of a platform-neutral resource ("all/" +
// identifier). Errors of the registry (updater::ErrNotFound,
// updater::ErrNotAvailableLocally, download failures) come back unchanged.
Result<foundation::updater::File> GetFile(std::string_view identifier);
// GetPlatformFile gives the file of a resource of this platform
// ("linux_amd64/" + identifier on Linux on x86-64).
Result<foundation::updater::File> GetPlatformFile(std::string_view identifier);

// TriggerUpdate asks for an update check as soon as possible. Without force
// it refuses with "automatic updating is disabled" while automatic updates
// are off; before the module is online it only notes that a check is due.
Error TriggerUpdate(bool force);

// DelayedRestart schedules the restart (exit status 23) after delay.
void DelayedRestart(std::chrono::nanoseconds delay);

// The version records.
struct SimplifiedResourceVersion {
  std::string Version;

  static auto Describe() {
    using foundation::structs::Field;
    return foundation::structs::Struct<SimplifiedResourceVersion>(
        "updates.SimplifiedResourceVersion", Field("Version", &SimplifiedResourceVersion::Version));
  }
};

// "core:status/versions": the build and every resource's versions.
struct Versions final : foundation::database::record::Typed<Versions> {
  foundation::info::Info Core;
  // Always present, so that no resources show as {}.
  std::optional<std::map<std::string, foundation::updater::ExportedResource>> Resources;
  std::string Channel;
  bool Beta = false;
  bool Staging = false;

  static auto Describe() {
    using foundation::structs::Field;
    return foundation::structs::Struct<Versions>(
        "updates.Versions", Field("Core", &Versions::Core),
        Field("Resources", &Versions::Resources), Field("Channel", &Versions::Channel),
        Field("Beta", &Versions::Beta), Field("Staging", &Versions::Staging));
  }
};

// "core:status/simple-versions": the build and one version per resource.
struct SimpleVersions final : foundation::database::record::Typed<SimpleVersions> {
  foundation::info::Info Build;
  // Always present, so that no resources show as {}.
  std::optional<std::map<std::string, SimplifiedResourceVersion>> Resources;
  std::string Channel;

  static auto Describe() {
    using foundation::structs::Field;
    return foundation::structs::Struct<SimpleVersions>(
        "updates.SimpleVersions", Field("Build", &SimpleVersions::Build),
        Field("Resources", &SimpleVersions::Resources), Field("Channel", &SimpleVersions::Channel));
  }
};

inline constexpr std::string_view VersionsKey = "core:status/versions";
inline constexpr std::string_view SimpleVersionsKey = "core:status/simple-versions";

// Fresh records from the current state.
std::shared_ptr<Versions> GetVersions();
std::shared_ptr<SimpleVersions> GetSimpleVersions();

// Registers the flags "update-agent" and "staging" and the module "updates"
// (with its events) with the process-wide framework; idempotent.
void InitComponent();

}  // namespace firewall::updates
