/*
 * Keeps the resources by identifier, the list of indexes and, for each index path, the resources
 * that index names. mu_ guards all three; where a resource's own mu_ is needed as well, it is
 * taken second. Additions end in addResourceLocked, which creates a resource on first mention and
 * passes the version on to it. Resources are shared pointers, so a holder keeps one alive after it
 * has left the map, and DropUnusedResources reads the use count to learn whether there is a
 * holder. Initialize comes first, as it sets the storage directories.
 */
#include "foundation/updater/registry.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "foundation/log/log.hpp"
#include "foundation/updater/filename.hpp"
#include "foundation/updater/fs.hpp"

namespace foundation::updater {

const Error& ErrNotFound() {
  static const Error e = errors::Sentinel("the requested file could not be found");
  return e;
}

const Error& ErrNotAvailableLocally() {
  static const Error e = errors::Sentinel("the requested file is not available locally");
  return e;
}

const utils::semver::Version& devVersion() {
  static const auto* v = new utils::semver::Version(utils::semver::Parse("0").value());
  return *v;
}

ResourceRegistry::ResourceRegistry() = default;
ResourceRegistry::~ResourceRegistry() = default;

Error ResourceRegistry::Initialize(utils::DirStructure* storageRoot) {
  if (Error e = storageRoot->EnsureAbsPath(storageRoot->Path())) return e;
  if (Name.empty()) Name = "updater";
  // Only the pointer is kept, so storageRoot must outlive the registry.
  storageDir_ = storageRoot;
  tmpDir_ = storageRoot->ChildDir("tmp", 0700);
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    // A repeated call starts without resources, while indexes_ keeps what AddIndex put there.
    resources_.clear();
    indexNames_.clear();
  }
  // Leftovers in the temporary directory go first. Trouble with that directory is only logged, and
  // Initialize still succeeds.
  if (Error e = RemoveAll(tmpDir_->Path())) {
    log::Warningf("{}: failed to remove tmp dir: {}", Name, e);
  }
  if (Error e = tmpDir_->Ensure()) {
    log::Warningf("{}: failed to create tmp dir: {}", Name, e);
  }
  return Error();
}

void ResourceRegistry::AddIndex(Index index) {
  std::unique_lock<std::shared_mutex> l(mu_);
  indexes_.push_back(std::move(index));
}

void ResourceRegistry::ResetIndexes() {
  std::unique_lock<std::shared_mutex> l(mu_);
  indexes_.clear();
}

void ResourceRegistry::SetDevMode(bool on) {
  std::unique_lock<std::shared_mutex> l(mu_);
  // The write lock keeps this call from changing the flag under a method that holds mu_. No
  // selection is run here.
  DevMode.store(on);
}

void ResourceRegistry::SetUsePreReleases(bool on) {
  std::unique_lock<std::shared_mutex> l(mu_);
  UsePreReleases.store(on);
}

// The caller must hold mu_ exclusively, as a new identifier is inserted into the map.
Error ResourceRegistry::addResourceLocked(std::string_view identifier, std::string_view version,
                                          bool available, bool currentRelease, bool preRelease) {
  // Identifiers become paths below the storage root.
  if (Error e = CheckIdentifier(identifier)) return e;
  auto it = resources_.find(identifier);
  if (it == resources_.end()) {
    auto r = std::shared_ptr<Resource>(new Resource(this, std::string(identifier)));
    it = resources_.emplace(std::string(identifier), std::move(r)).first;
  }
  // The resource is in the map before its version is judged, so it stays there when AddVersion
  // fails.
  return it->second->AddVersion(version, available, currentRelease, preRelease);
}

Error ResourceRegistry::AddResource(std::string_view identifier, std::string_view version,
                                    bool available, bool currentRelease, bool preRelease) {
  std::unique_lock<std::shared_mutex> l(mu_);
  return addResourceLocked(identifier, version, available, currentRelease, preRelease);
}

Error ResourceRegistry::AddResources(const std::map<std::string, std::string>& versions,
                                     bool available, bool currentRelease, bool preRelease) {
  std::unique_lock<std::shared_mutex> l(mu_);
  return addResourcesLocked(versions, available, currentRelease, preRelease, nullptr);
}

Error ResourceRegistry::addResourcesLocked(const std::map<std::string, std::string>& versions,
                                           bool available, bool currentRelease, bool preRelease,
                                           std::vector<std::shared_ptr<Resource>>* named) {
  Error first;
  for (const auto& [identifier, version] : versions) {
    Error e = addResourceLocked(identifier, version, available, currentRelease, preRelease);
    if (e) {
      log::Warningf("{}: failed to add resource {}: {}", Name, identifier, e);
      // One bad entry does not stop the rest; the first error is returned, and later ones appear
      // in the log alone.
      if (!first) first = e;
    }
    // Also when the version was refused: the resource is there all the same.
    if (named != nullptr) {
      if (auto it = resources_.find(identifier); it != resources_.end()) {
        named->push_back(it->second);
      }
    }
  }
  return first;
}

Error ResourceRegistry::addIndexResources(std::string_view indexPath,
                                          const std::map<std::string, std::string>& versions,
                                          bool preRelease) {
  std::vector<std::shared_ptr<Resource>> named;
  named.reserve(versions.size());
  std::unique_lock<std::shared_mutex> l(mu_);
  Error e = addResourcesLocked(versions, false, true, preRelease, &named);
  // The whole list is replaced, so a resource the index no longer names loses this reference and
  // may be dropped later. Stored under the same lock as the additions, the list stays in step with
  // them.
  indexNames_[std::string(indexPath)] = std::move(named);
  return e;
}

size_t ResourceRegistry::DropUnusedResources() {
  std::unique_lock<std::shared_mutex> l(mu_);
  // Names of indexes that were taken off the list name nothing any more.
  std::erase_if(indexNames_, [this](const auto& entry) {
    // This comes before the loop below because the lists hold references: a resource named only by
    // a removed index goes from a count of 2, map and list, to 1, and can then be dropped.
    return std::none_of(indexes_.begin(), indexes_.end(),
                        [&](const Index& i) { return i.Path == entry.first; });
  });
  size_t dropped = 0;
  for (auto it = resources_.begin(); it != resources_.end();) {
    // r has to be a reference: a copied pointer would raise the count to at least 2 and keep every
    // resource.
    const std::shared_ptr<Resource>& r = it->second;
    // The index name lists hold the resources they name, and handles and
    // running downloads hold theirs. Under the write lock nobody can take
    // a new reference from the map, so a resource held by the map alone is
    // neither named nor open, and stays so.
    bool keep = r.use_count() > 1 || std::find(MandatoryUpdates.begin(), MandatoryUpdates.end(),
                                               it->first) != MandatoryUpdates.end();
    // The resource's lock ends with this block, before erase destroys the resource and the mutex
    // in it.
    if (!keep) {
      std::lock_guard<std::mutex> rl(r->mu_);
      keep = r->inUse() || std::any_of(r->Versions.begin(), r->Versions.end(),
                                       [](const auto& v) { return v->Available; });
    }
    if (keep) {
      ++it;
    } else {
      it = resources_.erase(it);
      ++dropped;
    }
  }
  return dropped;
}

void ResourceRegistry::ResetResources() {
  std::unique_lock<std::shared_mutex> l(mu_);
  // Handles given out earlier keep their resources alive; getResource just finds them no longer.
  // The list of indexes stays.
  resources_.clear();
  indexNames_.clear();
}

Error ResourceRegistry::Cleanup() {
  // A registry whose Initialize failed has no temporary directory.
  if (tmpDir_ == nullptr) return Error();
  return RemoveAll(tmpDir_->Path());
}

std::shared_ptr<Resource> ResourceRegistry::getResource(std::string_view identifier) {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = resources_.find(identifier);
  // The returned pointer counts as a use, so DropUnusedResources leaves the resource alone while
  // the caller holds it.
  return it == resources_.end() ? nullptr : it->second;
}

std::vector<Index> ResourceRegistry::getIndexes() {
  std::shared_lock<std::shared_mutex> l(mu_);
  // This is a copy, so the caller can walk the indexes without holding mu_ while AddIndex or
  // ResetIndexes runs.
  return indexes_;
}

void ResourceRegistry::SelectVersions() {
  // A shared lock is enough, since the map itself does not change; the selection in each resource
  // is made under that resource's own lock.
  std::shared_lock<std::shared_mutex> l(mu_);
  for (auto& [id, r] : resources_) {
    std::lock_guard<std::mutex> rl(r->mu_);
    r->selectVersion();
  }
}

std::map<std::string, std::string> ResourceRegistry::GetSelectedVersions() {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::map<std::string, std::string> out;
  for (auto& [id, r] : resources_) {
    std::lock_guard<std::mutex> rl(r->mu_);
    // Resources without a selected version are left out.
    if (r->SelectedVersion) out.emplace(id, r->SelectedVersion->VersionNumber);
  }
  return out;
}

void ResourceRegistry::Purge(int keepExtra) {
  std::shared_lock<std::shared_mutex> l(mu_);
  // Unlike selectVersion above, Purge is called without the resource's lock held; the shared lock
  // keeps the map from changing during the loop.
  for (auto& [id, r] : resources_) r->Purge(keepExtra);
}

}  // namespace foundation::updater
