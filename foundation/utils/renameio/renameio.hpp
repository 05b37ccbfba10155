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

  // The open temporary file.
  int Fd() const { return fd_; }
  // Path of the temporary file.
  const std::string& Name() const { return name_; }
  // Writes all of data (retrying short writes); returns the bytes written.
  Result<size_t> Write(std::span<const uint8_t> data);
  Result<size_t> Write(std::string_view data);
  Error Sync();
  Error Chmod(mode_t mode);

  // CloseAtomicallyReplace flushes the file to stable storage, closes it
  // and renames it onto the destination, then flushes the destination's
  // directory so that the rename itself survives a crash.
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

}  // namespace foundation::utils::renameio
