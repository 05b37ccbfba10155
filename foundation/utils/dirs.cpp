/*
 * Creates directories and sets their permission bits, one at a time or along a path through a tree
 * of nodes. Every ensure call on a node climbs to the root, which checks that the cleaned path
 * lies inside the tree and splits it into names. The walk then goes down again, creating each
 * level before the next, and every known node keeps its mutex locked until the levels below it are
 * done. Those mutexes are not recursive, so a caller holding Lock() on a node must not ensure a
 * path through it.
 */
#include "foundation/utils/dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/utils/quote.hpp"

namespace foundation::utils {
namespace {

std::string errnoText(int err) {
  std::string msg = std::strerror(err);
  // Lowers the first letter so that the text reads well after a colon: "mkdir /data: permission
  // denied".
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z')
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

Error sysError(std::string_view op, std::string_view path, int err) {
  return errors::Errorf("{} {}: {}", op, path, errnoText(err));
}

// Sets the permission bits of the directory at path without following a
// symbolic link that may have been put there meanwhile.
Error chmodDir(const std::string& path, mode_t perm) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysError("chmod", path, errno);
  Error result;
  // The error text is built before close, which may overwrite errno.
  if (::fchmod(fd, perm) != 0) result = sysError("chmod", path, errno);
  ::close(fd);
  return result;
}

// Cleaning also resolves ".." in b, so "/data" and "../x" give "/x"; EnsureAbsPath later rejects
// such a path if it has left the root.
std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (out.empty() || out.back() != '/') out += '/';
  out += b;
  return CleanPath(out);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the name before it: "/a/b/../c" becomes "/a/c". With no name to remove, it
      // is dropped at the root, so "/.." is "/", but kept in a relative path such as "../a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (rooted || k > 0) out += '/';
    out += parts[k];
  }
  return out;
}

namespace {

Error errNotADirLink(const std::string& path) {
  return errors::Errorf("{} is a symbolic link, not a directory", path);
}

// A symbolic link is used as the directory it resolves to (a data root or a
// databases folder kept on another disk); it is never removed. Permissions
// change only on a directory the process owns, opened on the resolved path.
Error ensureLinkedDirectory(const std::string& path, mode_t perm) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr)
    return errors::Wrap(sysError("resolve", path, errno), errNotADirLink(path).Message());
  std::string target = resolved;
  std::free(resolved);
  // The path is already resolved, so O_NOFOLLOW only matters if a link has taken the target's
  // place since then.
  int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR) return errNotADirLink(path);
    return errors::Wrapf(sysError("open", target, errno), "failed to access {}", path);
  }
  Error result;
  struct stat st {};
  // A directory of another owner is accepted with the bits it has: asked for 0700, one with 0755
  // stays as it is and no error is returned.
  if (::fstat(fd, &st) != 0) {
    result = errors::Wrapf(sysError("stat", target, errno), "failed to access {}", path);
  } else if ((st.st_mode & 0777) != perm && st.st_uid == ::geteuid()) {
    if (::fchmod(fd, perm) != 0) result = sysError("chmod", target, errno);
  }
  ::close(fd);
  return result;
}

}  // namespace

Error EnsureDirectory(const std::string& path, mode_t perm) {
  perm &= 0777;
  struct stat st {};
  // lstat looks at the link itself; stat would report the directory behind it and the link branch
  // would never be reached.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if ((st.st_mode & 0777) == perm) return Error();
      return chmodDir(path, perm);
    }
    if (S_ISLNK(st.st_mode)) return ensureLinkedDirectory(path, perm);
    if (::unlink(path.c_str()) != 0) {
      return errors::Wrapf(sysError("remove", path, errno), "could not remove file {} to place dir",
                           path);
    }
  } else if (errno != ENOENT) {
    return errors::Wrapf(sysError("lstat", path, errno), "failed to access {}", path);
  }
  // Makes a single level, so the parent directory must exist already.
  if (::mkdir(path.c_str(), perm) != 0) {
    return errors::Wrapf(sysError("mkdir", path, errno), "could not create dir {}", path);
  }
  return chmodDir(path, perm);
}

std::unique_ptr<DirStructure> NewDirStructure(std::string path, mode_t perm) {
  return std::unique_ptr<DirStructure>(new DirStructure(std::move(path), "", perm, nullptr));
}

mode_t DirStructure::Perm() {
  std::lock_guard<std::mutex> l(mu_);
  return perm_;
}

DirStructure* DirStructure::ChildDir(const std::string& name, mode_t perm) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = children_.find(name);
  if (it != children_.end()) {
    std::lock_guard<std::mutex> cl(it->second->mu_);
    // The last permission given wins, but a directory on disk changes only when it is next
    // ensured.
    it->second->perm_ = perm;
    return it->second.get();
  }
  auto child = std::unique_ptr<DirStructure>(new DirStructure(join(path_, name), name, perm, this));
  DirStructure* raw = child.get();
  children_.emplace(name, std::move(child));
  return raw;
}

Error DirStructure::Ensure() { return EnsureAbsPath(path_); }

Error DirStructure::EnsureRelPath(std::string_view rel) { return EnsureAbsPath(join(path_, rel)); }

Error DirStructure::EnsureRelDir(const std::vector<std::string>& names) {
  std::string rel;
  for (const auto& n : names) {
    if (!rel.empty()) rel += '/';
    rel += n;
  }
  return EnsureRelPath(rel);
}

Error DirStructure::EnsureAbsPath(std::string_view path) {
  if (parent_ != nullptr) return parent_->EnsureAbsPath(path);

  // Compare cleaned paths, so that ".." cannot lead out of the tree.
  std::string target = CleanPath(path);
  std::string root = CleanPath(path_);
  if (target == root) return ensure({}, 0);

  std::string prefix = root;
  // The slash keeps "/database" from passing as a path inside "/data"; the root "/" already ends
  // with one.
  if (prefix.back() != '/') prefix += '/';
  if (target.rfind(prefix, 0) != 0) {
    return errors::Errorf("path {} is outside of DirStructure scope", Quote(path));
  }
  std::vector<std::string> names;
  std::string_view rest = std::string_view(target).substr(prefix.size());
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    names.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return ensure(std::move(names), 0);
}

// Handles names[from] and what follows. With a root of 0755 and a known child "a" of 0700,
// ensuring a/x/y gives the root 0755 and a, x and y 0700, even where x or y existed with other
// bits.
Error DirStructure::ensure(std::vector<std::string> names, size_t from) {
  std::lock_guard<std::mutex> l(mu_);
  if (Error e = EnsureDirectory(path_, perm_)) return e;
  if (from >= names.size()) return Error();
  auto it = children_.find(names[from]);
  if (it != children_.end()) return it->second->ensure(std::move(names), from + 1);
  std::string p = path_;
  for (size_t i = from; i < names.size(); ++i) {
    p = join(p, names[i]);
    if (Error e = EnsureDirectory(p, perm_)) return e;
  }
  return Error();
}

}  // namespace foundation::utils
