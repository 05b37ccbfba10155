#include "foundation/database/dbmodule/dbmodule.hpp"

#include <atomic>
#include <mutex>

#include "foundation/database/database.hpp"
#include "foundation/database/storage/bbolt/bbolt.hpp"
#include "foundation/dataroot/dataroot.hpp"

namespace foundation::database::dbmodule {

namespace {

std::atomic<utils::DirStructure*>& location() {
  static std::atomic<utils::DirStructure*> l{nullptr};
  return l;
}

Error prep() {
  if (location().load() == nullptr) {
    utils::DirStructure* root = dataroot::Root();
    if (root == nullptr) return errors::New("database location not specified");
    location().store(root);
  }
  return Error{};
}

Error start() {
  if (Error err = Initialize(location().load())) return err;
  return Error{};
}

Error stop() { return Shutdown(); }

}  // namespace

void SetDatabaseLocation(utils::DirStructure* root) { location().store(root); }

modules::Module* RegisterModule(modules::Framework& fw) {
  return fw.Register(kModuleName, &prep, &start, &stop);
}

void InitComponent() {
  static std::once_flag once;
  std::call_once(once, [] {
    storage::bbolt::InitComponent();
    modules::InitComponent();
    RegisterModule(modules::Default());
  });
}

}  // namespace foundation::database::dbmodule
