// Directories with exact permissions, and trees of them.
//
// EnsureDirectory makes path a directory with exactly the given permission
// bits: it fixes the bits of an existing directory, replaces a file found
// there, and sets the bits explicitly after creating so that the umask cannot
// narrow them. A symbolic link is never removed: one that resolves to a
// directory is used as that directory (its bits are fixed only when the
// process owns it), any other link is an error.
//
// DirStructure is a node of a tree of directories, each with its permission
// (the data root is one). Ensuring a path gives the directories the tree knows
// their own permission and unknown ones below them the permission of their
// deepest known ancestor. Nodes lock themselves, always from the root
// downwards; nothing is created on disk until something is ensured.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/errors.hpp"

namespace foundation::utils {

// EnsureDirectory; errors: "could not remove file %s to place dir: %w",
// "failed to access %s: %w", "could not create dir %s: %w",
// "%s is a symbolic link, not a directory".
Error EnsureDirectory(const std::string& path, mode_t perm);

class DirStructure {
 public:
  DirStructure(const DirStructure&) = delete;
  DirStructure& operator=(const DirStructure&) = delete;

  // The node's mutex, for callers that need several steps to be atomic.
  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  // Full path of the node.
  const std::string& Path() const { return path_; }
  // The node's own directory name (empty for the root).
  const std::string& Dir() const { return dir_; }
  // Permission bits the directory must have.
  mode_t Perm();
  // Parent node, nullptr for the root.
  DirStructure* Parent() const { return parent_; }

  // ChildDir returns the child of that name, created when missing (its
  // permission is replaced when it exists). Nothing is created on disk.
  // The child lives as long as this node.
  DirStructure* ChildDir(const std::string& name, mode_t perm);

  // Ensure creates this node's directory and all from the root down to it.
  Error Ensure();
  // EnsureRelPath ensures this node's path joined with rel.
  Error EnsureRelPath(std::string_view rel);
  // EnsureRelDir ensures this node's path joined with the names.
  Error EnsureRelDir(const std::vector<std::string>& names);
  // EnsureAbsPath ensures path, which must lie inside the tree's root:
  // "path \"<path>\" is outside of DirStructure scope" otherwise.
  Error EnsureAbsPath(std::string_view path);

 private:
  friend std::unique_ptr<DirStructure> NewDirStructure(std::string path, mode_t perm);
  DirStructure(std::string path, std::string dir, mode_t perm, DirStructure* parent)
      : path_(std::move(path)), dir_(std::move(dir)), perm_(perm), parent_(parent) {}

  // Holds mu_ throughout; takes children's locks below it.
  Error ensure(std::vector<std::string> names, size_t from);

  std::mutex mu_;
  const std::string path_;
  const std::string dir_;
  mode_t perm_;  // guarded by mu_
  DirStructure* const parent_;
  std::map<std::string, std::unique_ptr<DirStructure>> children_;  // guarded by mu_
};

// NewDirStructure returns a root node; nothing is created on disk.
std::unique_ptr<DirStructure> NewDirStructure(std::string path, mode_t perm);

// CleanPath returns the shortest lexically equal path: no "//", "." or
// inner ".." elements, no trailing "/" ("" becomes ".").
std::string CleanPath(std::string_view path);

}  // namespace foundation::utils
