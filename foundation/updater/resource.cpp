#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "foundation/log/log.hpp"
#include "foundation/updater/export.hpp"
#include "foundation/updater/filename.hpp"
#include "foundation/updater/fs.hpp"
#include "foundation/updater/registry.hpp"

namespace foundation::updater {
namespace semver = utils::semver;

namespace {

std::string versionText(const std::shared_ptr<ResourceVersion>& v) {
  return v ? v->VersionNumber : std::string("<nil>");
}

bool isDevVersion(const ResourceVersion& v) { return v.SemVer() == devVersion(); }

// The packed kinds whose unpacked form lies beside them: a ".gz" file
// unpacks to the path without it, a ".zip" archive to a directory of that
// name. Other extensions are parts of the file name (or of a dotted version
// label such as 1.2.3-beta.2), and cutting them would name another file.
bool hasUnpackedForm(std::string_view storagePath) {
  return storagePath.ends_with(".gz") || storagePath.ends_with(".zip");
}

// sortNewestFirst orders the versions newest first, keeping equal ones in
// their order. The version order is not transitive for some labels
// (1.0.0-a < 1.0.0-a.1 < 1.0.0-a.b < 1.0.0-a), which the standard sorts do
// not allow; an insertion sort stays within bounds under any order, and as
// the list is sorted after every selection, the versions added since cost
// one pass each.
void sortNewestFirst(std::vector<std::shared_ptr<ResourceVersion>>& vs) {
  for (size_t i = 1; i < vs.size(); ++i) {
    for (size_t j = i; j > 0 && vs[j]->SemVer().Compare(vs[j - 1]->SemVer()) > 0; --j) {
      std::swap(vs[j], vs[j - 1]);
    }
  }
}

}  // namespace

// ResourceVersion

ResourceVersion::ResourceVersion(Resource* r, semver::Version v)
    : VersionNumber(v.String()), resource_(r), semVer_(std::move(v)) {}

bool ResourceVersion::EqualsVersion(std::string_view version) const {
  auto v = semver::Parse(version);
  return v && *v == semVer_;
}

std::string ResourceVersion::versionedPath() const {
  return GetVersionedPath(resource_->Identifier, VersionNumber);
}

std::string ResourceVersion::storagePath() const {
  return JoinPath(resource_->registry()->StorageDir()->Path(), versionedPath());
}

bool ResourceVersion::isSelectable() const {
  return !Blacklisted && (Available || resource_->registry()->Online);
}

// notifier

void notifier::markAsUpgradeable() {
  if (!upgradeAvailable.exchange(true)) notifyChannel.Close();
}

// Resource

Resource::Resource(ResourceRegistry* registry, std::string identifier)
    : Identifier(std::move(identifier)), registry_(registry) {}

std::shared_ptr<ResourceVersion> Resource::findVersionLocked(std::string_view canonical) const {
  for (const auto& v : Versions) {
    if (v->VersionNumber == canonical) return v;
  }
  return nullptr;
}

Error Resource::AddVersion(std::string_view version, bool available, bool currentRelease,
                           bool preRelease) {
  std::lock_guard<std::mutex> l(mu_);
  return addVersionLocked(version, available, currentRelease, preRelease);
}

Error Resource::addVersionLocked(std::string_view version, bool available, bool currentRelease,
                                 bool preRelease) {
  if (currentRelease) {
    for (auto& v : Versions) v->CurrentRelease = false;
  }
  auto parsed = semver::Parse(version);
  if (!parsed) return parsed.error();
  // Looked up by the canonical text, so that "1.2" finds 1.2.0 and no index
  // adds the same version twice.
  std::shared_ptr<ResourceVersion> rv = findVersionLocked(parsed->String());
  if (!rv) {
    rv = std::shared_ptr<ResourceVersion>(new ResourceVersion(this, *parsed));
    Versions.push_back(rv);
  }
  if (available) rv->Available = true;
  if (currentRelease) rv->CurrentRelease = true;
  if (preRelease || !parsed->Prerelease().empty()) rv->PreRelease = true;
  return Error();
}

Result<File> Resource::GetFile() {
  std::lock_guard<std::mutex> l(mu_);
  if (!notifier_) notifier_ = std::make_shared<notifier>();
  if (!SelectedVersion) selectVersion();
  // A resource left without versions (a version text that failed to parse)
  // has nothing to hand out.
  if (!SelectedVersion) return errors::Unexpected(ErrNotFound());
  return File(shared_from_this(), SelectedVersion, notifier_);
}

bool Resource::Less(size_t i, size_t j) const {
  return Versions[i]->SemVer().Compare(Versions[j]->SemVer()) > 0;
}

bool Resource::AnyVersionAvailable() {
  std::lock_guard<std::mutex> l(mu_);
  return std::any_of(Versions.begin(), Versions.end(), [](const auto& v) { return v->Available; });
}

// selectVersion picks, in this order: the development version when in
// development mode and stored; the current release when selectable; with
// pre-releases allowed the newest selectable version; the newest selectable
// stable version; else the newest version, with a warning. When the resource
// is in use with another version and has a notifier, the notifier is told
// and detached, so that handles made from now on wait for the next upgrade.
void Resource::selectVersion() {
  sortNewestFirst(Versions);

  auto pick = [&]() -> std::shared_ptr<ResourceVersion> {
    if (Versions.empty()) return nullptr;
    if (registry_->DevMode.load()) {
      const auto& oldest = Versions.back();
      if (isDevVersion(*oldest) && oldest->Available) return oldest;
    }
    for (const auto& v : Versions) {
      if (!v->CurrentRelease) continue;
      if (v->isSelectable()) return v;
      break;  // there is at most one current release
    }
    if (registry_->UsePreReleases.load()) {
      for (const auto& v : Versions) {
        if (v->isSelectable()) return v;
      }
    }
    for (const auto& v : Versions) {
      if (!v->PreRelease && v->isSelectable()) return v;
    }
    log::Warningf(
        "updater: falling back to version {} for {} because we failed to find a selectable one",
        Versions.front()->VersionNumber, Identifier);
    return Versions.front();
  };
  SelectedVersion = pick();

  log::Tracef("updater: selected version {} for resource {}", versionText(SelectedVersion),
              Identifier);
  if (inUse() && ActiveVersion != SelectedVersion && notifier_) {
    notifier_->markAsUpgradeable();
    notifier_.reset();
    log::Debugf("updater: active version of {} is {}, update available", Identifier,
                ActiveVersion->VersionNumber);
  }
}

Error Resource::Blacklist(std::string_view version) {
  std::lock_guard<std::mutex> l(mu_);
  size_t usable = std::count_if(Versions.begin(), Versions.end(),
                                [](const auto& v) { return !isDevVersion(*v) && !v->Blacklisted; });
  if (usable < 2) return errors::New("cannot blacklist last version");

  // By canonical text, like every other look-up of a version.
  auto parsed = semver::Parse(version);
  std::shared_ptr<ResourceVersion> v = parsed ? findVersionLocked(parsed->String()) : nullptr;
  if (!v) return errors::New("could not find version");
  v->Blacklisted = true;
  selectVersion();
  return Error();
}

void Resource::Purge(int keepExtra) {
  std::lock_guard<std::mutex> l(mu_);
  purgeLocked(keepExtra);
}

// purgeLocked keeps, counted from the newest, every version up to the last
// one that is the active, the selected or the newest stable version, and
// keepExtra (at least 2) more; the rest leave the storage and the list,
// with their unpacked forms.
// Nothing is purged while any version is refused, since a refused version
// may be the reason an older one is in use.
void Resource::purgeLocked(int keepExtra) {
  const std::string& name = registry_->Name;
  if (std::any_of(Versions.begin(), Versions.end(), [](const auto& v) { return v->Blacklisted; })) {
    log::Debugf("{}: pausing purging of resource {}, as it contains blacklisted items", name,
                Identifier);
    return;
  }
  const size_t extra = static_cast<size_t>(std::max(keepExtra, 2));

  bool activePassed = false, selectedPassed = false, stablePassed = false;
  size_t boundary = 0;
  bool found = false;
  for (size_t i = 0; i < Versions.size(); ++i) {
    if ((!ActiveVersion || activePassed) && (!SelectedVersion || selectedPassed) && stablePassed) {
      boundary = i + extra;
      found = true;
      break;
    }
    const auto& v = Versions[i];
    if (v == ActiveVersion) activePassed = true;
    if (v == SelectedVersion) selectedPassed = true;
    if (!v->PreRelease) stablePassed = true;
  }
  if (!found || boundary <= extra || boundary >= Versions.size()) return;

  for (size_t i = boundary; i < Versions.size(); ++i) {
    const auto& v = Versions[i];
    std::string path = v->storagePath();
    if (Error e = RemoveOne(path)) {
      log::Warningf("{}: failed to purge resource {} v{}: {}", name, Identifier, v->VersionNumber,
                    e);
    } else {
      log::Tracef("{}: purged resource {} v{}", name, Identifier, v->VersionNumber);
    }

    if (!hasUnpackedForm(path)) continue;
    // Past the boundary by construction; the guard keeps it so.
    if (v == ActiveVersion || v == SelectedVersion) continue;
    std::string unpacked = path.substr(0, path.rfind('.'));
    struct stat st {};
    if (::lstat(unpacked.c_str(), &st) != 0 && errno == ENOENT) continue;
    // An archive's directory is the registry's own product and never empty:
    // it goes with everything in it, inside the storage and without
    // following links. A ".gz" file's unpacked form is one file.
    Error e = path.ends_with(".zip") && S_ISDIR(st.st_mode)
                  ? RemoveTreeWithin(registry_->StorageDir()->Path(), unpacked)
                  : RemoveOne(unpacked);
    if (e) {
      log::Warningf("{}: failed to purge unpacked resource {} v{}: {}", name, Identifier,
                    v->VersionNumber, e);
    } else {
      log::Tracef("{}: purged unpacked resource {} v{}", name, Identifier, v->VersionNumber);
    }
  }
  Versions.resize(boundary);
}

// File

File::File(std::shared_ptr<Resource> r, std::shared_ptr<ResourceVersion> v,
           std::shared_ptr<notifier> n)
    : resource_(std::move(r)), version_(std::move(v)), notifier_(std::move(n)) {
  versionedPath_ = version_->versionedPath();
  storagePath_ = version_->storagePath();
}

const std::string& File::Identifier() const { return resource_->Identifier; }
const std::string& File::Version() const { return version_->VersionNumber; }
const semver::Version& File::SemVer() const { return version_->SemVer(); }

bool File::EqualsVersion(std::string_view version) const {
  return version_->EqualsVersion(version);
}

Error File::Blacklist() const { return resource_->Blacklist(version_->VersionNumber); }

bool File::UpgradeAvailable() const { return notifier_->upgradeAvailable.load(); }

concurrency::Signal File::WaitForAvailableUpgrade() const { return notifier_->notifyChannel; }

void File::markActiveWithLocking() const {
  {
    std::lock_guard<std::mutex> l(resource_->mu_);
    if (resource_->ActiveVersion == version_) return;
    log::Debugf("updater: setting active version of resource {} from {} to {}",
                resource_->Identifier, versionText(resource_->ActiveVersion),
                version_->VersionNumber);
    resource_->ActiveVersion = version_;
  }
  // After unlocking: whoever is told may read the resource at once.
  const ResourceRegistry* reg = resource_->registry();
  if (reg != nullptr && reg->OnActiveVersionChange)
    reg->OnActiveVersionChange(resource_->Identifier);
}

}  // namespace foundation::updater
