#include "foundation/dataroot/dataroot.hpp"

#include <atomic>
#include <mutex>

namespace foundation::dataroot {

namespace {

std::mutex& initMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Never destroyed: components hold pointers into the tree until the end.
std::atomic<utils::DirStructure*> root{nullptr};

}  // namespace

Error Initialize(const std::string& rootDir, mode_t perm) {
  utils::DirStructure* r = nullptr;
  {
    std::lock_guard l(initMu());
    if (root.load() != nullptr) return errors::New("already initialized");
    r = utils::NewDirStructure(rootDir, perm).release();
    root.store(r);
  }
  return r->Ensure();
}

utils::DirStructure* Root() { return root.load(); }

}  // namespace foundation::dataroot
