/*
 * Fills the updater's registry from versioned files on disk, builds a tree of symlinks to the
 * selected versions, and copies the registry's state out for callers. A scan turns paths below the
 * storage directory into identifiers and versions and hands them to AddResource; CreateSymlinks
 * then needs a selected version for each resource. Linking and exporting take the registry's mutex
 * shared first and a resource's own mutex second, an order that new code has to keep to avoid
 * deadlock.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "foundation/log/log.hpp"
#include "foundation/updater/export.hpp"
#include "foundation/updater/filename.hpp"
#include "foundation/updater/fs.hpp"
#include "foundation/updater/registry.hpp"

namespace foundation::updater {
namespace {

// Cleans a path that is already absolute and joins a relative one to the working directory, so the
// result depends on that directory at the moment of the call.
Result<std::string> absolutePath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return utils::CleanPath(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return errors::Unexpected(PathErr("getwd", ".", errno));
  return JoinPath(buf, p);
}

// The names in a directory, in lexical order.
Result<std::vector<std::string>> readDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return errors::Unexpected(PathErr("open", path, errno));
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so a
    // zero set beforehand tells the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved first, because closedir may change errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return errors::Unexpected(PathErr("readdirent", path, err));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

ExportedVersion exportVersion(const ResourceVersion& v) {
  ExportedVersion e;
  e.VersionNumber = v.VersionNumber;
  e.Available = v.Available;
  e.CurrentRelease = v.CurrentRelease;
  e.PreRelease = v.PreRelease;
  e.Blacklisted = v.Blacklisted;
  return e;
}

}  // namespace

Error ResourceRegistry::ScanStorage(std::string_view root) {
  // Absolute, so that a relative data root compares with a given scan root.
  auto storageAbs = absolutePath(storageDir_->Path());
  if (!storageAbs) return storageAbs.error();
  const std::string storage = *storageAbs;
  std::string scanRoot = storage;
  if (!root.empty()) {
    auto abs = absolutePath(root);
    if (!abs) return abs.error();
    // By path elements: a sibling such as "updates-old" is not inside.
    if (!PathWithin(storage, *abs))
      return errors::New("supplied scan root path not within storage");
    scanRoot = *abs;
  }
  auto tmpAbs = absolutePath(tmpDir_->Path());
  if (!tmpAbs) return tmpAbs.error();
  const std::string tmpPath = *tmpAbs;

  Error last;
  // A failure on one entry is logged and the scan goes on; a later failure replaces an earlier one
  // as the return value.
  auto record = [&](Error e) {
    log::Warning(e.Message());
    last = std::move(e);
  };

  // Depth first, each directory's entries in lexical order.
  std::vector<std::string> stack{scanRoot};
  while (!stack.empty()) {
    std::string path = std::move(stack.back());
    stack.pop_back();
    if (path.starts_with(tmpPath)) continue;

    struct stat st {};
    // lstat does not follow links, so a symlink to a directory is not entered.
    if (::lstat(path.c_str(), &st) != 0) {
      record(errors::Wrapf(PathErr("lstat", path, errno), "{}: could not read {}", Name, path));
      continue;
    }
    // Relative to the storage even when a subtree is scanned, so the identifiers are the same as
    // in a full scan.
    auto rel = RelPath(storage, path);
    if (!rel) {
      record(errors::Wrapf(rel.error(), "{}: could not get relative path of {}", Name, path));
      continue;
    }
    const bool isDir = S_ISDIR(st.st_mode);
    IdentifierAndVersion iv = GetIdentifierAndVersion(*rel);
    if (iv.Found) {
      // A versioned directory is an unpacked archive: not entered.
      if (isDir) continue;
      if (Error e = AddResource(iv.Identifier, iv.Version, true, false, false)) {
        record(errors::Wrapf(e, "{}: could not get add resource {} v{}", Name, iv.Identifier,
                             iv.Version));
      }
      continue;
    }
    if (!isDir) continue;
    auto names = readDirNames(path);
    if (!names) {
      record(errors::Wrapf(names.error(), "{}: could not read {}", Name, path));
      continue;
    }
    // Pushed in reverse, since the stack pops from the end: a, b, c go on as c, b, a and are
    // visited as a, b, c.
    for (auto it = names->rbegin(); it != names->rend(); ++it) {
      stack.push_back(JoinPath(path, *it));
    }
  }
  return last;
}

Error ResourceRegistry::CreateSymlinks(utils::DirStructure* linkRoot) {
  // symlink fails on a name that exists, so the old tree goes first. An error further down leaves
  // the links made so far in place.
  if (Error e = RemoveAll(linkRoot->Path())) return errors::Wrap(e, "failed to wipe symlink root");
  if (Error e = linkRoot->EnsureAbsPath(linkRoot->Path())) {
    return errors::Wrap(e, "failed to create symlink root");
  }

  std::shared_lock<std::shared_mutex> l(mu_);
  for (auto& [id, r] : resources_) {
    std::lock_guard<std::mutex> rl(r->mu_);
    if (!r->SelectedVersion) return errors::Errorf("no selected version available for {}", id);
    std::string linkPath = JoinPath(linkRoot->Path(), id);
    std::string linkDir = DirName(linkPath);
    if (Error e = linkRoot->EnsureAbsPath(linkDir)) {
      return errors::Wrap(e, "failed to create dir for link");
    }
    // A relative target is resolved from the directory of the link, hence linkDir and not the link
    // root. A link in links/linux_amd64/core to updates/linux_amd64/core/tool_v1-3-0 gets
    // ../../../updates/linux_amd64/core/tool_v1-3-0.
    auto target = RelPath(linkDir, r->SelectedVersion->storagePath());
    if (!target) return errors::Wrap(target.error(), "failed to get relative target path");
    if (::symlink(target->c_str(), linkPath.c_str()) != 0) {
      return errors::Wrapf(PathErr("symlink", *target + " " + linkPath, errno), "failed to link {}",
                           id);
    }
  }
  return Error();
}

ExportedResource Resource::Export() {
  std::lock_guard<std::mutex> l(mu_);
  ExportedResource e;
  e.Identifier = Identifier;
  // Engaged even without versions, so such a resource exports an empty list and not a null.
  e.Versions.emplace();
  e.Versions->reserve(Versions.size());
  for (const auto& v : Versions) e.Versions->push_back(exportVersion(*v));
  if (ActiveVersion) e.ActiveVersion = exportVersion(*ActiveVersion);
  if (SelectedVersion) e.SelectedVersion = exportVersion(*SelectedVersion);
  return e;
}

// Each resource is locked only while it is copied, so the result is consistent per resource but
// does not show them at one common instant.
std::map<std::string, ExportedResource> ResourceRegistry::Export() {
  std::shared_lock<std::shared_mutex> l(mu_);
  std::map<std::string, ExportedResource> out;
  for (auto& [id, r] : resources_) out.emplace(id, r->Export());
  return out;
}

}  // namespace foundation::updater
