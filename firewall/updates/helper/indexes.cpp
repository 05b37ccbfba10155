/*
 * Chooses which index files a resource registry reads for a release channel, and lists the
 * resources that are mandatory or unpacked. SetIndexes rebuilds the index list on each call,
 * probing and deleting files in the registry's storage directory through the two detail helpers.
 * Both update lists read the IntelOnly flag when called, so changing it affects only lists built
 * later.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "firewall/updates/helper/helper.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::updates::helper {

namespace errors = foundation::errors;
namespace updater = foundation::updater;

// Allocated once and never freed, so threads still running at process exit can read the flag.
std::atomic<bool>& IntelOnly() {
  static auto* v = new std::atomic<bool>(false);
  return *v;
}

std::string PlatformPrefix() {
#if defined(__x86_64__)
  constexpr const char* arch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* arch = "arm64";
#elif defined(__i386__)
  constexpr const char* arch = "386";
#else
  constexpr const char* arch = "unknown";
#endif
  return std::string("linux_") + arch;
}

// On x86-64, "core/gatewright-core" becomes "linux_amd64/core/gatewright-core".
std::string PlatformIdentifier(std::string_view identifier) {
  return PlatformPrefix() + "/" + std::string(identifier);
}

namespace detail {

namespace {
std::string indexPath(updater::ResourceRegistry& registry, std::string_view indexPath) {
  return registry.StorageDir()->Path() + "/" + std::string(indexPath);
}
}  // namespace

// Any stat failure counts as absent, not just a missing file.
bool indexExists(updater::ResourceRegistry& registry, std::string_view index) {
  struct stat st {};
  return ::stat(indexPath(registry, index).c_str(), &st) == 0;
}

Error deleteIndex(updater::ResourceRegistry& registry, std::string_view index) {
  const std::string path = indexPath(registry, index);
  // A file already gone counts as deleted, so repeated calls for the same channel succeed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return errors::Errorf("remove {}: {}", path, std::strerror(errno));
}

}  // namespace detail

// With deletion on, "staging" adds the beta and staging indexes and removes the support file. An
// empty channel keeps whichever optional indexes are already on disk. A failed deletion does not
// stop the remaining steps.
Error SetIndexes(updater::ResourceRegistry& registry, std::string_view releaseChannel,
                 bool deleteUnusedIndexes) {
  registry.ResetIndexes();
  registry.AddIndex({std::string(kIntelIndex), false});
  registry.AddIndex({std::string(kStableIndex), false});

  bool usePreReleases = false;
  Error last;
  // Adds the index when it applies; otherwise deletes it if asked to.
  auto optional = [&](std::string_view index, bool applies, bool preRelease) {
    if (applies) {
      registry.AddIndex({std::string(index), preRelease});
      if (preRelease) usePreReleases = true;
      return;
    }
    if (!deleteUnusedIndexes) return;
    if (Error err = detail::deleteIndex(registry, index)) {
      // A later failure replaces an earlier one, so the caller sees just the last.
      last = errors::Wrapf(err, "failed to delete unused index {}", index);
    }
  };
  const bool empty = releaseChannel.empty();
  optional(kBetaIndex,
           releaseChannel == "beta" || releaseChannel == "staging" ||
               (empty && detail::indexExists(registry, kBetaIndex)),
           true);
  optional(kStagingIndex,
           releaseChannel == "staging" || (empty && detail::indexExists(registry, kStagingIndex)),
           true);
  optional(kSupportIndex,
           releaseChannel == "support" || (empty && detail::indexExists(registry, kSupportIndex)),
           false);
  // Written on every call, so leaving the beta channel turns pre-releases off again.
  registry.SetUsePreReleases(usePreReleases);
  return last;
}

std::vector<std::string> MandatoryUpdates() {
  std::vector<std::string> out = {
      "all/intel/lists/index.dsd",         "all/intel/lists/base.dsdl",
      "all/intel/lists/intermediate.dsdl", "all/intel/lists/urgent.dsdl",
      "all/intel/geoip/geoipv4.mmdb.gz",   "all/intel/geoip/geoipv6.mmdb.gz",
  };
  // Leaves just the six intel entries, none of them platform-specific.
  if (IntelOnly().load()) return out;
  for (const char* id : {"core/gatewright-core", "start/gatewright-start",
                         "notifier/gatewright-notifier", "app/gatewright-app.zip"}) {
    out.push_back(PlatformIdentifier(id));
  }
  out.push_back("all/ui/modules/gatewright.zip");
  out.push_back("all/ui/modules/assets.zip");
  return out;
}

std::vector<std::string> AutoUnpackUpdates() {
  if (IntelOnly().load()) return {};
  return {PlatformIdentifier("app/gatewright-app.zip")};
}

}  // namespace firewall::updates::helper
