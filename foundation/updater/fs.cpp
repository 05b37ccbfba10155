/*
 * Provides path arithmetic, limited reading and guarded removal. Failed system calls become
 * PathError values that carry the errno, which IsNotExist and IsPermission look for later.
 * RemoveTreeWithin builds on the rest: PathWithin decides by text whether the path lies below the
 * root, lstat then checks the elements on disk, and RemoveOne or RemoveAll does the removal.
 */
#include "foundation/updater/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "foundation/utils/dirs.hpp"

namespace foundation::updater {
namespace {

std::string errnoText(int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z')
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

bool hasErrno(const Error& err, int a, int b) {
  const PathError* p = errors::As<PathError>(err);
  return p != nullptr && (p->Errno() == a || p->Errno() == b);
}

}  // namespace

std::string PathError::Message() const { return op_ + " " + path_ + ": " + errnoText(errno_); }

Error PathErr(std::string_view op, std::string_view path, int err) {
  return Error(std::make_shared<PathError>(std::string(op), std::string(path), err));
}

bool IsNotExist(const Error& err) { return hasErrno(err, ENOENT, ENOENT); }

bool IsPermission(const Error& err) { return hasErrno(err, EACCES, EPERM); }

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '/';
  out += b;
  return utils::CleanPath(out);
}

bool PathWithin(std::string_view root, std::string_view path) {
  std::string r = utils::CleanPath(root);
  std::string p = utils::CleanPath(path);
  if (p == r) return true;
  // The slash stops a match inside a name: "/a/b" becomes "/a/b/", which "/a/bc" does not begin
  // with. The root "/" already ends in one, and a second would match no cleaned path below it.
  if (r != "/") r += '/';
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0;
}

std::string DirName(std::string_view path) {
  std::string p = utils::CleanPath(path);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the text before the slash is empty, yet the parent is "/".
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

Result<std::string> RelPath(std::string_view base, std::string_view target) {
  auto cantMake = [&] {
    return errors::Unexpected(errors::Errorf("Rel: can't make {} relative to {}",
                                             std::string(target), std::string(base)));
  };
  std::string b = utils::CleanPath(base);
  std::string t = utils::CleanPath(target);
  // A relative data root gives relative paths: both are taken from the
  // working directory, so that they compare element by element.
  if (b.front() != '/' || t.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return cantMake();
    if (b.front() != '/') b = JoinPath(cwd, b);
    if (t.front() != '/') t = JoinPath(cwd, t);
  }
  // From "/r/a/b" to "/r/x/y" this gives "../../x/y". Equal paths give ".", so an empty result
  // means that no relative path could be formed.
  std::string rel = std::filesystem::path(t).lexically_relative(b).string();
  if (rel.empty()) return cantMake();
  return rel;
}

Result<std::string> ReadFileLimited(const std::string& path, size_t maxSize) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Unexpected(PathErr("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return errors::Unexpected(PathErr("stat", path, e));
  }
  // Opening a directory for reading succeeds and only read would fail, so that error is given here
  // at once.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return errors::Unexpected(PathErr("read", path, EISDIR));
  }
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > maxSize) {
    ::close(fd);
    return errors::Unexpected(errors::Errorf("file {} is larger than {} bytes", path, maxSize));
  }
  std::string out;
  // The size is only a hint for the buffer: a file that reports 0 bytes is still read to its end,
  // with the limit checked for each chunk.
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errors::Unexpected(PathErr("read", path, e));
    }
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (out.size() + static_cast<size_t>(n) > maxSize) {
      ::close(fd);
      return errors::Unexpected(errors::Errorf("file {} is larger than {} bytes", path, maxSize));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return PathErr("remove", path, ec.value());
  return Error();
}

Error RemoveOne(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Error();
  int e = errno;
  if (e == EISDIR || e == EPERM) {
    // unlink refuses directories; rmdir removes them only when empty.
    if (::rmdir(path.c_str()) == 0) return Error();
    int de = errno;
    // ENOTDIR means that the path was no directory, so unlink's error stands. Otherwise rmdir's
    // tells more: a directory with entries is reported as not empty instead of as EISDIR.
    if (de != ENOTDIR) e = de;
  }
  return PathErr("remove", path, e);
}

Error RemoveTreeWithin(std::string_view root, const std::string& path) {
  const std::string r = utils::CleanPath(root);
  const std::string p = utils::CleanPath(path);
  // The root itself is refused too, so a path that cleans down to it cannot take the whole tree
  // away.
  if (p == r || !PathWithin(r, p)) {
    return errors::Errorf("refusing to remove {}: not below {}", path, std::string(root));
  }
  // Each element below the root, the last one included, is looked at
  // without following it.
  struct stat st {};
  // With root "/r" and path "/r/a/b" the search starts at index 3; the parts are "/r/a" and then
  // the whole path, for which slash is npos.
  for (size_t slash = p.find('/', r.size() + 1);; slash = p.find('/', slash + 1)) {
    std::string part = p.substr(0, slash);
    if (::lstat(part.c_str(), &st) != 0) {
      if (errno == ENOENT) return Error();
      return PathErr("lstat", part, errno);
    }
    if (slash == std::string::npos) break;
    // To lstat a symbolic link is not a directory, so a link on the way ends the removal instead
    // of leading it elsewhere.
    if (!S_ISDIR(st.st_mode)) {
      return errors::Errorf("refusing to remove {}: {} is not a directory", path, part);
    }
  }
  // st still describes the path's last element, as the loop ends right after its lstat.
  if (!S_ISDIR(st.st_mode)) return RemoveOne(p);
  return RemoveAll(p);
}

}  // namespace foundation::updater
