// File system helpers of the resource registry.
//
// System errors keep their errno (PathError), so that callers can tell a
// missing file or a refused access from other failures; their text reads
// like "open /a/b: no such file or directory". Path helpers work on text
// only and never touch the disk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace foundation::updater {

class PathError final : public errors::Detail {
 public:
  PathError(std::string op, std::string path, int err)
      : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Message() const override;
  const std::string& Op() const { return op_; }
  const std::string& Path() const { return path_; }
  int Errno() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

// An error for a failed system call op on path with errno err.
Error PathErr(std::string_view op, std::string_view path, int err);
// Whether err (or a cause) is a PathError for a missing file.
bool IsNotExist(const Error& err);
// Whether err (or a cause) is a PathError for refused access.
bool IsPermission(const Error& err);

// JoinPath joins a and b with "/" and cleans the result; "/" + b stays
// below a.
std::string JoinPath(std::string_view a, std::string_view b);
// PathWithin reports whether path is root or lies below it, comparing
// cleaned paths element by element ("/a/bc" is not within "/a/b").
bool PathWithin(std::string_view root, std::string_view path);
// DirName gives the cleaned path without its last element.
std::string DirName(std::string_view path);
// RelPath gives target relative to base, lexically, such as "../../x/y".
// A relative path is taken as relative to the working directory.
Result<std::string> RelPath(std::string_view base, std::string_view target);

// ReadFileLimited reads the whole file; a file larger than maxSize bytes is
// refused before it is read into memory.
Result<std::string> ReadFileLimited(const std::string& path, size_t maxSize);
// RemoveAll removes path with everything below it, never following a
// symbolic link; a missing path is no error.
Error RemoveAll(const std::string& path);
// RemoveOne removes a file, a symbolic link or an empty directory.
Error RemoveOne(const std::string& path);
// RemoveTreeWithin removes path, a directory with everything below it, or
// any other entry alone. path must lie below root, and no element between
// them may be a symbolic link; links inside the tree are removed, never
// followed. A missing path is no error.
Error RemoveTreeWithin(std::string_view root, const std::string& path);

}  // namespace foundation::updater
