// Atomic file replacement.
//
// A PendingFile is a temporary file that replaces its destination by one
// rename once it is complete, so that readers see either the old or the new
// content, never a half-written file. The temporary file is created
// exclusively with permission 0600 and named "." + the destination's base
// name + a random part, either in a given directory or in the one tempDir
// picks: $TMPDIR (or /tmp) when a rename from there to the destination's
// directory works, else the destination's directory.
//
// Usage: TempFile, Write..., CloseAtomicallyReplace. Cleanup (also run by the
// destructor) removes the temporary file unless the replacement happened.
// System errors read like "open /a/.bXXXX: permission denied".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace foundation::utils::renameio {

class PendingFile {
 public:
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Runs Cleanup.
  ~PendingFile();

  // The open temporary file (-1 once closed).
  int Fd() const { return fd_; }
  // Path of the temporary file.
  const std::string& Name() const { return name_; }

  // Operations on the temporary file. Errors read "<op> <name>: <cause>".
  // Writes all of data (retrying short writes); returns the bytes written.
  Result<size_t> Write(std::span<const uint8_t> data);
  Result<size_t> Write(std::string_view data);
  // Reads up to buf.size() bytes at the file offset; 0 at the end.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Moves the file offset (whence: SEEK_SET, SEEK_CUR, SEEK_END); returns
  // the new offset.
  Result<int64_t> Seek(int64_t offset, int whence);
  Error Truncate(int64_t size);
  Result<struct stat> Stat() const;
  Error Sync();
  Error Chmod(mode_t mode);
  Error Chown(uid_t uid, gid_t gid);
  // Closes the temporary file; CloseAtomicallyReplace then fails (there is
  // nothing left to flush) and Cleanup only removes it.
  Error Close();

  // Whether the rename onto the destination has happened.
  bool Done() const { return done_; }

  // CloseAtomicallyReplace flushes the file to stable storage, closes it
  // and renames it onto the destination, then flushes the destination's
  // directory so that the rename itself survives a crash. A failure of
  // that last step ("sync <dir>: <cause>") comes after the replacement:
  // Done() is true then.
  Error CloseAtomicallyReplace();
  // Cleanup closes and removes the temporary file; nothing after a
  // successful replacement.
  Error Cleanup();

 private:
  friend Result<PendingFile> TempFile(std::string_view dir, std::string_view path);
  PendingFile(int fd, std::string name, std::string path)
      : fd_(fd), name_(std::move(name)), path_(std::move(path)) {}

  int fd_ = -1;
  std::string name_;  // temporary file
  std::string path_;  // destination
  bool done_ = false;
  bool closed_ = false;
};

// TempFile creates the temporary file for path in dir, or in the directory
// tempDir picks when dir is empty. Creation errors are returned unchanged.
Result<PendingFile> TempFile(std::string_view dir, std::string_view path);

// tempDir returns dir when it is not empty; otherwise $TMPDIR (or /tmp)
// when a temporary file created there can be renamed into path's
// directory, else path's directory. Tested anew on every call; leaves no
// file behind.
std::string tempDir(std::string_view dir, std::string_view path);

namespace detail {
// Replaces the flush of a directory (nullptr restores it); tests only.
void SetSyncDirForTesting(Error (*fn)(const std::string& dir));
}  // namespace detail

}  // namespace foundation::utils::renameio
