// The host's update policy for its resource registry: the index files of a
// release channel, the resources that are always kept up to date, the ones
// unpacked after download, and the set-user-ID repair of the user
// interface's sandbox program.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/errors.hpp"
#include "foundation/updater/registry.hpp"

namespace firewall::updates::helper {

using foundation::Error;

// Index files, relative to the storage directory.
inline constexpr std::string_view kIntelIndex = "all/intel/intel.json";
inline constexpr std::string_view kStableIndex = "stable.json";
inline constexpr std::string_view kBetaIndex = "beta.json";
inline constexpr std::string_view kStagingIndex = "staging.json";
inline constexpr std::string_view kSupportIndex = "support.json";

// Intelligence-only operation: only the intelligence data is mandatory and
// nothing is unpacked. Nothing here sets it.
std::atomic<bool>& IntelOnly();

// "linux_" and the build's architecture, e.g. "linux_amd64".
std::string PlatformPrefix();

// "linux_amd64/" + identifier on Linux on x86-64.
std::string PlatformIdentifier(std::string_view identifier);

// SetIndexes replaces the registry's index list with the one of the release
// channel (an empty channel takes the optional indexes that are stored) and
// sets its use of pre-releases. With deleteUnusedIndexes, index files of
// the other channels are removed; the last failure to remove one is
// returned, the list is set all the same.
Error SetIndexes(foundation::updater::ResourceRegistry& registry, std::string_view releaseChannel,
                 bool deleteUnusedIndexes);

// The resources fetched even when none of their versions is stored.
std::vector<std::string> MandatoryUpdates();
// The archive resources unpacked after every update.
std::vector<std::string> AutoUnpackUpdates();

// EnsureChromeSandboxPermissions gives "chrome-sandbox" in the unpacked user
// interface archive the mode 04755, once per selected archive version. Only
// a regular file owned by root and not writable by group or others, below
// the registry's storage, gets the set-user-ID bit.
Error EnsureChromeSandboxPermissions(foundation::updater::ResourceRegistry& registry);

namespace detail {
bool indexExists(foundation::updater::ResourceRegistry& registry, std::string_view indexPath);
Error deleteIndex(foundation::updater::ResourceRegistry& registry, std::string_view indexPath);
// Forgets the held archive handle (tests).
void resetForTesting();
// Sets mode on the file at path, checked as above (tests call it directly).
Error setSandboxMode(const std::string& path, mode_t mode);
}  // namespace detail

}  // namespace firewall::updates::helper
