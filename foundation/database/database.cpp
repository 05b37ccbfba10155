/*
 * Keeps the process-wide registry of databases and starts, maintains and stops the system as a
 * whole. Initialize() prepares the directories and, with persistence on, reads databases.json;
 * only then does Register() accept entries, rewriting the file when something changed. Everything
 * works on one shared State: registryLock guards the registry, controllersLock the controllers,
 * initLock the start. Code that needs several of them takes them in the order init, controllers,
 * registry.
 */
#include "foundation/database/database.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "foundation/database/internal.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/utils/atomic_file.hpp"
#include "foundation/utils/rfc3339.hpp"

namespace foundation::database {

using internal::state;

namespace {
const Error& sentinel(const char* text) {
  // Each caller keeps its own never-destroyed error.
  return *new Error(errors::Sentinel(text));
}
}  // namespace

// The error is created on first use, once even with several threads, and is never destroyed. So
// the reference stays valid in static initializers and during process exit; the sentinels below
// work the same way.
const Error& ErrNotFound() {
  static const Error& e = sentinel("database entry not found");
  return e;
}
const Error& ErrPermissionDenied() {
  static const Error& e = sentinel("access to database record denied");
  return e;
}
const Error& ErrReadOnly() {
  static const Error& e = sentinel("database is read only");
  return e;
}
const Error& ErrShuttingDown() {
  static const Error& e = sentinel("database system is shutting down");
  return e;
}
const Error& ErrNotImplemented() {
  static const Error& e = sentinel("not implemented by this storage");
  return e;
}

// Rounds to the nearest second rather than down, so the result can lie up to half a second ahead:
// 12:00:00.6 becomes 12:00:01.
Time Time::Now() {
  auto now = std::chrono::system_clock::now();
  return Time{std::chrono::round<std::chrono::seconds>(now)};
}

std::string Time::MarshalText() const {
  if (IsZero()) return "0001-01-01T00:00:00Z";
  return utils::FormatRFC3339(utils::LocalTimestamp(T));
}

// T changes only after the text has parsed; on an error it keeps its old value.
Error Time::UnmarshalText(std::string_view s) {
  auto ts = utils::ParseRFC3339(s);
  if (!ts) return ts.error();
  T = ts->seconds;
  return Error{};
}

namespace internal {

// Never destroyed, so threads still running at process exit can go on using it.
State& state() {
  static State* s = new State();
  return *s;
}

namespace {

// A name also becomes a directory name in getLocation(), so separators and dots are refused: "ab"
// is too short, "my.db" has a dot, "my-db" passes.
bool validName(std::string_view name) {
  if (name.size() < 3) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string registryPath(State& s) { return s.rootStructure->Path() + "/databases.json"; }

// REQUIRES: registryLock held.
Error saveRegistryLocked(State& s) {
  auto text = structs::MarshalJSONIndent(s.registry, "\t");
  if (!text) return text.error();
  // Written atomically: a crash mid-write must not leave a file that stops
  // the next start.
  utils::AtomicFileOptions opts;
  opts.Mode = 0600;
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  return utils::CreateAtomic(registryPath(s), data, opts);
}

// REQUIRES: registryLock held.
Error loadRegistryLocked(State& s) {
  std::string path = registryPath(s);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // No file yet is the normal first start and leaves the registry as it is. errno has to be read
    // before another call can change it.
    if (errno == ENOENT) return Error{};
    return errors::Wrapf(errors::New(std::strerror(errno)), "could not load database registry ({})",
                         path);
  }
  std::stringstream buf;
  buf << in.rdbuf();
  // Parsed into a map of its own, so that a damaged file leaves the current registry untouched.
  std::map<std::string, std::shared_ptr<Database>> fresh;
  if (Error err = structs::UnmarshalJSON(buf.str(), fresh)) {
    return errors::Wrapf(err, "could not load database registry ({})", path);
  }
  for (auto it = fresh.begin(); it != fresh.end();) {
    // A JSON null becomes a null pointer here. Such entries are dropped because the other
    // functions use an entry without checking it.
    if (!it->second) {
      it = fresh.erase(it);
    } else {
      ++it;
    }
  }
  s.registry = std::move(fresh);
  return Error{};
}

}  // namespace

// Returns a copy made under the lock, so the caller can read it without locking, and changes to it
// do not reach the registry. Loaded() runs before the copy, which therefore includes its effect.
Result<Database> getDatabase(const std::string& name) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.registryLock);
  auto it = s.registry.find(name);
  if (it == s.registry.end()) {
    return errors::Unexpected(errors::Errorf("database \"{}\" not registered", name));
  }
  it->second->Loaded();
  return *it->second;
}

// Gives each database one directory per storage type, such as databases/core/bbolt, and creates it
// if needed. Works only after Initialize(), which sets databasesStructure.
Result<std::string> getLocation(const std::string& name, const std::string& storageType) {
  auto& s = state();
  auto* dir = s.databasesStructure->ChildDir(name, 0700)->ChildDir(storageType, 0700);
  if (Error err = dir->Ensure()) {
    return errors::Unexpected(
        errors::Wrapf(err, "failed to create/check database dir \"{}\"", dir->Path()));
  }
  return dir->Path();
}

}  // namespace internal

// Returns null for a newly added database and the existing entry for a known name. For a known one
// only Description and ShadowDelete are taken over; other fields of db are ignored.
Result<std::shared_ptr<Database>> Register(std::shared_ptr<Database> db) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.registryLock);
  if (!s.initialized.load()) return errors::Unexpected(errors::New("database not initialized"));
  auto it = s.registry.find(db->Name);
  if (it != s.registry.end()) {
    auto& reg = *it->second;
    bool changed = false;
    if (reg.Description != db->Description) {
      reg.Description = db->Description;
      changed = true;
    }
    if (reg.ShadowDelete != db->ShadowDelete) {
      reg.ShadowDelete = db->ShadowDelete;
      changed = true;
    }
    // Registering the same values again, as on each program start, does not write the file.
    if (changed && s.registryPersistence.load()) {
      reg.Updated();
      if (Error err = internal::saveRegistryLocked(s)) return errors::Unexpected(err);
    }
    return it->second;
  }
  if (!internal::validName(db->Name)) {
    return errors::Unexpected(
        errors::New("database name must only contain alphanumeric and `_-` characters and must "
                    "be at least 3 characters long"));
  }
  db->Registered = Time::Now();
  db->LastUpdated = db->Registered;
  db->LastLoaded = Time{};
  // The registry shares this object with the caller instead of copying it, so later changes by the
  // caller show up here.
  s.registry[db->Name] = db;
  if (s.registryPersistence.load()) {
    if (Error err = internal::saveRegistryLocked(s)) return errors::Unexpected(err);
  }
  return std::shared_ptr<Database>();
}

// Keeps the root pointer without owning it, so root must outlive the database system. The registry
// file is read only if persistence was switched on before this call.
Error Initialize(utils::DirStructure* root) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.initLock);
  if (s.initialized.load()) return errors::New("database already initialized");
  auto* dbs = root->ChildDir("databases", 0700);
  if (Error err = dbs->Ensure()) {
    return errors::Wrapf(err, "could not create/open database directory ({})", root->Path());
  }
  {
    std::lock_guard<std::mutex> rg(s.registryLock);
    s.rootStructure = root;
    s.databasesStructure = dbs;
    if (s.registryPersistence.load()) {
      if (Error err = internal::loadRegistryLocked(s)) return err;
    }
  }
  // Set only on success, so that a failed call can be tried again.
  s.initialized.store(true);
  return Error{};
}

bool IsInitialized() { return state().initialized.load(); }
bool IsShuttingDown() { return state().shuttingDown.load(); }

Error Shutdown() {
  auto& s = state();
  // Only the first caller goes on; a later one gets success at once, even while the first is still
  // stopping controllers.
  if (s.shuttingDown.exchange(true)) return Error{};
  std::shared_lock<std::shared_mutex> l(s.controllersLock);
  Error first;
  for (auto& [name, c] : s.controllers) {
    Error err = c->Shutdown();
    // One failing controller does not keep the others from being stopped; the first error is the
    // one reported.
    if (err && !first) first = err;
  }
  return first;
}

// Stops at the first error, leaving the remaining controllers without maintenance in this run.
// MaintainThorough() does the same.
Error Maintain(const Context& ctx) {
  for (auto& c : duplicateControllers()) {
    if (Error err = c->Maintain(ctx)) return err;
  }
  return Error{};
}

Error MaintainThorough(const Context& ctx) {
  for (auto& c : duplicateControllers()) {
    if (Error err = c->MaintainThorough(ctx)) return err;
  }
  return Error{};
}

Error MaintainRecordStates(const Context& ctx) {
  // Taken once, so that all controllers judge their records by the same moment however long the
  // run takes.
  auto now = std::chrono::system_clock::now();
  for (auto& c : duplicateControllers()) {
    // Checked before each controller, so that a shutdown ends a long run between two of them.
    if (IsShuttingDown()) return ErrShuttingDown();
    if (Error err = c->MaintainRecordStates(ctx, now)) return err;
  }
  return Error{};
}

// Call this before Initialize() to have the file read. Switched on later, nothing is loaded, and
// the next saved change replaces the file with what is in memory.
void SetRegistryPersistence(bool on) { state().registryPersistence.store(on); }

void ResetForTesting() {
  auto& s = state();
  (void)Shutdown();
  // The locks are taken only after Shutdown() has returned: it locks controllersLock itself and
  // would hang if this function already held it.
  std::lock_guard<std::mutex> ig(s.initLock);
  std::unique_lock<std::shared_mutex> l(s.controllersLock);
  std::lock_guard<std::mutex> g(s.registryLock);
  s.controllers.clear();
  s.registry.clear();
  s.rootStructure = nullptr;
  s.databasesStructure = nullptr;
  s.initialized.store(false);
  s.shuttingDown.store(false);
  // Persistence goes back to off too, so a test that needs the file has to switch it on again
  // before Initialize().
  s.registryPersistence.store(false);
}

}  // namespace foundation::database
