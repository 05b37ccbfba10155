/*
 * Writes new content to a temporary file and publishes it with a rename. TempFile lets tempDir
 * choose a directory, creates the file there and hands descriptor and name to a PendingFile, which
 * owns both from then on. fd_, closed_ and done_ record how far that object has got: closed_ keeps
 * Cleanup from closing again, and done_ keeps it from unlinking once the file is renamed or
 * already cleaned up. Because the destructor runs Cleanup, early returns on errors leave removal
 * to it.
 */
#include "foundation/utils/renameio/renameio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace foundation::utils::renameio {
namespace {

// The system's text for err in lower case: "no such file or directory".
std::string errnoText(int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z')
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

// "op path: <errno text>", the way file system errors read here.
Error sysError(std::string_view op, std::string_view path, int err) {
  return errors::Errorf("{} {}: {}", op, path, errnoText(err));
}

// Purely textual: "f" gives ".", "/f" gives "/" and "/a/b" gives "/a".
std::string dirOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Trailing slashes are dropped first, so "/a/b/" gives "b"; "/" itself gives an empty string.
std::string baseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Creates ".<base of path><random>" in dir, exclusively, mode 0600.
Result<std::pair<int, std::string>> createTemp(std::string_view dir, std::string_view path) {
  std::string name(dir.empty() ? "." : dir);
  if (name.back() != '/') name += '/';
  name += '.';
  name += baseOf(path);
  name += "XXXXXX";
  // mkostemp overwrites the six X characters in place, so name holds the real path afterwards.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return errors::Unexpected(sysError("open", name, err));
  }
  return std::pair<int, std::string>{fd, std::move(name)};
}

Error syncDirReal(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir, errno);
  Error result;
  // EINVAL and ENOTSUP count as success, because some file systems cannot sync a directory.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    result = sysError("sync", dir, errno);
  }
  ::close(fd);
  return result;
}

std::atomic<Error (*)(const std::string&)> syncDirFn{&syncDirReal};

Error syncDir(const std::string& dir) { return syncDirFn.load()(dir); }

}  // namespace

void detail::SetSyncDirForTesting(Error (*fn)(const std::string& dir)) {
  syncDirFn.store(fn ? fn : &syncDirReal);
}

std::string tempDir(std::string_view dir, std::string_view path) {
  if (!dir.empty()) return std::string(dir);
  const char* env = std::getenv("TMPDIR");
  std::string candidate = (env && *env) ? env : "/tmp";
  std::string destDir = dirOf(path);

  // Probes with real files: one in the candidate directory, one beside the destination, then a
  // rename between them. A rename cannot cross file systems, and trying it also reveals missing
  // directories or permissions. Each failure removes the probes made so far and selects the
  // destination's directory.
  auto first = createTemp(candidate, path);
  if (!first) return destDir;
  ::close(first->first);
  auto second = createTemp(destDir, path);
  if (!second) {
    ::unlink(first->second.c_str());
    return destDir;
  }
  ::close(second->first);
  if (::rename(first->second.c_str(), second->second.c_str()) != 0) {
    ::unlink(first->second.c_str());
    ::unlink(second->second.c_str());
    return destDir;
  }
  ::unlink(second->second.c_str());
  return candidate;
}

Result<PendingFile> TempFile(std::string_view dir, std::string_view path) {
  auto f = createTemp(tempDir(dir, path), path);
  if (!f) return errors::Unexpected(f.error());
  return PendingFile(f->first, std::move(f->second), std::string(path));
}

// The source is left marked done and closed, so its destructor neither closes the descriptor nor
// unlinks the file that now belongs to this object.
PendingFile::PendingFile(PendingFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      name_(std::move(o.name_)),
      path_(std::move(o.path_)),
      done_(std::exchange(o.done_, true)),
      closed_(std::exchange(o.closed_, true)) {}

// The file held so far is discarded first, otherwise its descriptor and temporary file would leak;
// an error from that is dropped.
PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    (void)Cleanup();
    fd_ = std::exchange(o.fd_, -1);
    name_ = std::move(o.name_);
    path_ = std::move(o.path_);
    done_ = std::exchange(o.done_, true);
    closed_ = std::exchange(o.closed_, true);
  }
  return *this;
}

PendingFile::~PendingFile() { (void)Cleanup(); }

Result<size_t> PendingFile::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  // One write call may accept only part of the data, so the loop continues from done. After an
  // error, earlier parts may already be in the file although no count is returned.
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Unexpected(sysError("write", name_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<size_t> PendingFile::Write(std::string_view data) {
  return Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<size_t> PendingFile::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return errors::Unexpected(sysError("read", name_, errno));
  }
}

Result<int64_t> PendingFile::Seek(int64_t offset, int whence) {
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) return errors::Unexpected(sysError("seek", name_, errno));
  return static_cast<int64_t>(pos);
}

Error PendingFile::Truncate(int64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return sysError("truncate", name_, errno);
  return Error();
}

Result<struct stat> PendingFile::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errors::Unexpected(sysError("stat", name_, errno));
  return st;
}

Error PendingFile::Chown(uid_t uid, gid_t gid) {
  if (::fchown(fd_, uid, gid) != 0) return sysError("chown", name_, errno);
  return Error();
}

Error PendingFile::Close() {
  if (fd_ < 0) return sysError("close", name_, EBADF);
  // fd_ becomes -1 before the result is known, so a failed close is not repeated on a number the
  // system may have reused.
  if (::close(std::exchange(fd_, -1)) != 0) return sysError("close", name_, errno);
  return Error();
}

Error PendingFile::Sync() {
  if (::fsync(fd_) != 0) return sysError("sync", name_, errno);
  return Error();
}

Error PendingFile::Chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return sysError("chmod", name_, errno);
  return Error();
}

Error PendingFile::CloseAtomicallyReplace() {
  // Syncing before the rename matters: otherwise a crash could leave the destination name pointing
  // at data that never reached the disk. If this fails, the descriptor stays open for Cleanup.
  if (Error e = Sync()) return e;
  closed_ = true;
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return sysError("close", name_, errno);
  if (::rename(name_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    return errors::Errorf("rename {} {}: {}", name_, path_, errnoText(err));
  }
  // Set before the directory sync, because name_ no longer exists and Cleanup must not unlink it
  // even if that sync fails.
  done_ = true;
  return syncDir(dirOf(path_));
}

Error PendingFile::Cleanup() {
  if (done_) return Error();
  Error closeErr;
  if (!closed_) {
    closed_ = true;
    // Close() may have closed it already.
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0)
      closeErr = sysError("close", name_, errno);
  }
  done_ = true;  // the destructor must not try again
  // A failed removal takes precedence over a close error. Since done_ is already set, a second
  // call reports success without trying again.
  if (::unlink(name_.c_str()) != 0) return sysError("remove", name_, errno);
  return closeErr;
}

}  // namespace foundation::utils::renameio
