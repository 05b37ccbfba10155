// The record database: registered databases, their controllers, hooks and
// subscriptions, and the database system's life cycle.
//
// Databases are registered by name (Register) once the system is
// initialised under a directory tree (Initialize). A database's storage is
// started lazily, the first time anything uses it, through the storage-type
// registry (storage.hpp) in the directory
//   <root>/databases/<database name>/<storage type>     (each 0700)
// Databases of the storage type "injected" are served by a component that
// hands its storage in with InjectDatabase (controller.hpp).
//
// With registry persistence on, the registry is kept in "<root>/databases.json":
//   {
//   	"core": {
//   		"Name": "core",
//   		"Description": "...",
//   		"StorageType": "bbolt",
//   		"ShadowDelete": false,
//   		"Registered": "2026-12-14T15:39:01+01:00",
//   		"LastUpdated": "2026-12-14T15:39:01+01:00",
//   		"LastLoaded": "0001-01-01T00:00:00Z"
//   	}
//   }
//
// Lock order: the controller registry's lock, then the database registry's.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"
#include "foundation/utils/dirs.hpp"

namespace foundation::database {

using Context = concurrency::Context;

// "database entry not found"
const Error& ErrNotFound();
// "access to database record denied"
const Error& ErrPermissionDenied();
// "database is read only"
const Error& ErrReadOnly();
// "database system is shutting down"
const Error& ErrShuttingDown();
// "not implemented by this storage"
const Error& ErrNotImplemented();

// A point in time in whole seconds; the zero value is 1 January of year 1,
// 00:00:00 UTC. Written as RFC 3339 text with the local time zone's offset.
struct Time {
  std::chrono::sys_seconds T{std::chrono::seconds(-62135596800)};

  static Time Now();  // rounded to whole seconds
  bool IsZero() const { return T == Time{}.T; }
  std::string MarshalText() const;
  Error UnmarshalText(std::string_view s);
  static auto Describe() { return structs::Text<Time>("time.Time"); }
  friend bool operator==(const Time&, const Time&) = default;
};

// Database: the registered description of one database.
struct Database {
  std::string Name;
  std::string Description;
  std::string StorageType;
  bool ShadowDelete = false;
  Time Registered;
  Time LastUpdated;
  Time LastLoaded;

  // LastLoaded = now; Updated: LastUpdated = now.
  void Loaded() { LastLoaded = Time::Now(); }
  void Updated() { LastUpdated = Time::Now(); }

  static auto Describe() {
    using structs::Field;
    return structs::Struct<Database>(
        "database.Database", Field("Name", &Database::Name),
        Field("Description", &Database::Description), Field("StorageType", &Database::StorageType),
        Field("ShadowDelete", &Database::ShadowDelete), Field("Registered", &Database::Registered),
        Field("LastUpdated", &Database::LastUpdated), Field("LastLoaded", &Database::LastLoaded));
  }
};

inline constexpr const char* kStorageTypeInjected = "injected";

// Register registers db (the object itself is kept). For a name already
// registered, a changed Description or ShadowDelete is taken over (never the
// storage type) and the registered entry is returned; a new name returns
// nullptr. Errors: "database not initialized"; for new names that are not at
// least 3 of A-Z a-z 0-9 _ -: "database name must only contain alphanumeric
// and `_-` characters and must be at least 3 characters long"; save errors.
Result<std::shared_ptr<Database>> Register(std::shared_ptr<Database> db);

// Initialize prepares <root>/databases (0700) and, with registry persistence
// on, loads the registry file. "database already initialized" on a second
// successful call; a failed call can be tried again.
Error Initialize(utils::DirStructure* root);
bool IsInitialized();
// Shutdown shuts every started storage down, going on after failures, and
// returns the first error. From then on controller operations answer
// ErrShuttingDown. A second call does nothing.
Error Shutdown();
bool IsShuttingDown();

// Maintenance over all started databases; the first error ends the run.
Error Maintain(const Context& ctx);
Error MaintainThorough(const Context& ctx);
Error MaintainRecordStates(const Context& ctx);

// Whether the registry is read from and written to "databases.json"; off by
// default. Turn it on before Initialize for the file to be read.
void SetRegistryPersistence(bool on);

// Tests only: shuts down and forgets every controller, registration and
// switch, as if the process had just started.
void ResetForTesting();

}  // namespace foundation::database
