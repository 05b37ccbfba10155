/*
 * Keeps one process-wide table from storage type names to factories and opens storages through it.
 * Register fills the table; StartDatabase looks a type up and runs its factory, so a type must be
 * registered before it is started. One mutex covers both calls. The sentinel errors back the
 * defaults that InjectBase gives to storages which override little.
 */
#include "foundation/database/storage/storage.hpp"

#include <map>
#include <mutex>

namespace foundation::database::storage {

const Error& ErrNotFound() {
  // Never deleted, so the reference stays valid even while static objects are destroyed at exit.
  static const Error* e = new Error(errors::Sentinel("storage entry not found"));
  return *e;
}

const Error& ErrNotImplemented() {
  static const Error* e = new Error(errors::Sentinel("not implemented"));
  return *e;
}

namespace {

struct Registry {
  std::mutex storagesLock;
  std::map<std::string, Factory> storages;  // guarded by storagesLock
};

Registry& registry() {
  // Built on the first call, so registering from another file's static initializer works too.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

Error Register(const std::string& typeName, Factory factory) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.storagesLock);
  // Without this check emplace would keep the old factory and report nothing.
  if (r.storages.contains(typeName)) return errors::New("factory for this type already exists");
  r.storages.emplace(typeName, std::move(factory));
  return Error{};
}

Result<InterfacePtr> StartDatabase(const std::string& name, const std::string& storageType,
                                   const std::string& location) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.storagesLock);
  auto it = r.storages.find(storageType);
  if (it == r.storages.end()) {
    return errors::Unexpected(errors::Errorf("storage type {} not registered", storageType));
  }
  // The lock is still held, so a slow factory delays other registrations and starts.
  return it->second(name, location);
}

Error InjectBase::Delete(std::string_view) { return ErrNotImplemented(); }
Result<RecordPtr> InjectBase::Get(std::string_view) {
  return errors::Unexpected(ErrNotImplemented());
}
Error InjectBase::MaintainRecordStates(const Context&, TimePoint, bool) { return Error{}; }
Result<RecordPtr> InjectBase::Put(const RecordPtr&) {
  return errors::Unexpected(ErrNotImplemented());
}
Result<IteratorPtr> InjectBase::Query(query::Query&, bool, bool) {
  return errors::Unexpected(ErrNotImplemented());
}

}  // namespace foundation::database::storage
