// The set-user-ID repair of the user interface's sandbox program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "firewall/updates/helper/helper.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/log/log.hpp"

namespace firewall::updates::helper {

namespace errors = foundation::errors;
namespace log = foundation::log;
namespace updater = foundation::updater;

namespace {

constexpr mode_t kSandboxMode = 04755;

// The archive handle kept between calls. Its mutex is held for the whole repair, so concurrent
// calls run one after the other.
struct Held {
  std::mutex mu;
  std::optional<updater::File> appFile;  // guarded by mu
};

Held& held() {
  static auto* h = new Held();
  return *h;
}

// Reads errno, so it must be called directly after the failing system call, before anything else
// can change it.
Error sysErr(const char* op, const std::string& path) {
  return errors::Errorf("{} {}: {}", op, path, std::strerror(errno));
}

// Closes the descriptor on every return path. Copying is disabled because two owners would close
// the same number twice; a negative value from a failed open is not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The final path element without its last "." part.
std::string withoutExtension(const std::string& path) {
  // A dot counts only after the last slash: "/a/app_v1-0-0.zip" gives "/a/app_v1-0-0", while
  // "/a.b/app" comes back unchanged.
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

}  // namespace

namespace detail {

void resetForTesting() {
  std::lock_guard l(held().mu);
  held().appFile.reset();
}

Error setSandboxMode(const std::string& path, mode_t mode) {
  size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name != "chrome-sandbox") return errors::Errorf("refusing to set the mode of {}", path);
  // The unpacked directory is the registry's own; neither it nor the
  // program may be a link to somewhere else.
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirFd.get() < 0) return sysErr("open", dir);
  // Opened relative to the directory descriptor, so replacing the directory's path in between has
  // no effect. O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO.
  Fd fd(::openat(dirFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return sysErr("open", path);
  struct stat st {};
  // The checks and the fchmod use the same descriptor, so the file that was checked is the one
  // that is changed.
  if (::fstat(fd.get(), &st) != 0) return sysErr("stat", path);
  if (!S_ISREG(st.st_mode)) return errors::Errorf("{} is not a regular file", path);
  // With the set-user-ID bit the program runs as its owner, root, so nobody else may own it or be
  // able to rewrite it.
  if (st.st_uid != 0) return errors::Errorf("{} is not owned by root", path);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return errors::Errorf("{} is writable by group or others", path);
  }
  if (::fchmod(fd.get(), mode) != 0) return sysErr("chmod", path);
  return {};
}

}  // namespace detail

Error EnsureChromeSandboxPermissions(updater::ResourceRegistry& registry) {
  auto& h = held();
  std::lock_guard l(h.mu);
  // The handle from an earlier call marks its version as dealt with; work starts again only when
  // it reports an upgrade.
  if (h.appFile && !h.appFile->UpgradeAvailable()) return {};

  auto file = registry.GetFile(PlatformIdentifier("app/gatewright-app.zip"));
  if (!file) {
    // Forgetting the handle makes the next call look again. An archive that is merely not stored
    // yet is no error, as there is nothing to repair.
    h.appFile.reset();
    if (errors::Is(file.error(), updater::ErrNotAvailableLocally())) return {};
    return errors::Wrap(file.error(), "failed to get file");
  }
  // Kept before the repair is tried, so a failed repair also counts as the one attempt for this
  // version.
  h.appFile = *file;

  // The archive is unpacked beside itself: "gatewright-app_v1-0-0.zip" leads to
  // "gatewright-app_v1-0-0/chrome-sandbox".
  const std::string sandbox = withoutExtension(file->Path()) + "/chrome-sandbox";
  if (Error err = detail::setSandboxMode(sandbox, kSandboxMode)) {
    log::Errorf(
        "Failed to set SUID permissions for chrome-sandbox. This is required for Linux kernel "
        "versions that do not have unprivileged user namespaces "
        "(CONFIG_USER_NS_UNPRIVILEGED) enabled. If you're running and up-to-date distribution "
        "kernel you can likely ignore this warning. If you encounter issue starting the user "
        "interface please either update your kernel or set the SUID bit (mode 0{:o}) on {}",
        kSandboxMode, sandbox);
    return errors::Wrap(err, "failed to chmod");
  }
  log::Info("updates: fixed SUID permission for chrome-sandbox");
  return {};
}

}  // namespace firewall::updates::helper
