#include "foundation/dataroot/dataroot.hpp"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace foundation::dataroot {

namespace {

std::mutex& initMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Never destroyed: components hold pointers into the tree until the end.
std::atomic<utils::DirStructure*> root{nullptr};

// A relative path is taken from the working directory now: components
// compare the root with paths the kernel reports (a process's executable),
// which are absolute, and the working directory may change later.
Result<std::string> absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return errors::Unexpected(
        errors::Errorf("cannot make data root {:?} absolute: {}", path, std::strerror(errno)));
  }
  return utils::CleanPath(std::string(cwd) + "/" + path);
}

}  // namespace

Error Initialize(const std::string& rootDir, mode_t perm) {
  utils::DirStructure* r = nullptr;
  {
    std::lock_guard l(initMu());
    if (root.load() != nullptr) return errors::New("already initialized");
    auto path = absolute(rootDir);
    if (!path) return path.error();
    r = utils::NewDirStructure(*path, perm).release();
    root.store(r);
  }
  return r->Ensure();
}

utils::DirStructure* Root() { return root.load(); }

}  // namespace foundation::dataroot
