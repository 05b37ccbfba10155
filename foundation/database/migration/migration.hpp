// Versioned migrations of stored records.
//
// A component registers migrations, each tagged with the semantic version
// that introduces it, and runs them when it starts. The version of the last
// migration that succeeded is kept in a status record, so every migration
// runs once, in version order, and a failed run resumes at the failed step.
//
// Status record: a raw record::Wrapper at the registry's key, body format
// RAW, body = canonical text of the last applied version ("0.2.0"). Stored:
//   01 23 47 <34 metadata bytes> 01 <text>
//
//   auto reg = migration::New("core:migrations/profiles");
//   Error err = reg->Add({{"Move fields", "v0.7.19", moveFields}});
//   ...
//   err = reg->Migrate(ctx);  // nil, or an error carrying a Diagnostics
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/concurrency/context.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/utils/semver/semver.hpp"

namespace foundation::database::migration {

namespace semver = utils::semver;

// Moves the stored records from the version `from` (none when no migration
// was applied before) to `to`, through db (local and internal access).
using MigrateFunc =
    std::function<Error(const concurrency::Context& ctx, const std::optional<semver::Version>& from,
                        const semver::Version& to, Interface& db)>;

struct Migration {
  std::string Description;
  // A semantic version text such as "v0.7.19".
  std::string Version;
  migration::MigrateFunc MigrateFunc;
};

struct DiagnosticStep {
  std::string Version;  // canonical text
  std::string Description;
};

// Diagnostics describes a failed run; the run's error carries it (see
// AsDiagnostics).
//
// Text (Error): "<FailedMigration>: " if set, "<Message>: " if set, then the
// text of Wrapped. Its cause (Unwrap) is the cause of Wrapped when Wrapped
// wraps one, otherwise Wrapped itself.
struct Diagnostics {
  std::string Message;  // what failed, when it was not the migration function
  errors::Error Wrapped;
  // Canonical version the run started from; empty when none was applied.
  std::string StartOfMigration;
  // Canonical version last applied in this run.
  std::string LastSuccessfulMigration;
  // Version text, as registered, of the last planned migration.
  std::string TargetVersion;
  std::vector<DiagnosticStep> ExecutionPlan;
  // Description of the migration that failed.
  std::string FailedMigration;

  std::string Error() const;
  errors::Error Unwrap() const;
};

// The error form of d: its text is d.Error(), its cause d.Unwrap().
errors::Error ToError(Diagnostics d);
// The Diagnostics an error of Migrate carries; nullptr for any other error.
const Diagnostics* AsDiagnostics(const errors::Error& err);

class Registry {
 public:
  // key: full key of the status record ("core:migrations/x").
  explicit Registry(std::string key) : key_(std::move(key)) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Appends the migrations in order. A version that does not parse (or one
  // already registered) ends the call with an error; the migrations before it
  // stay added:
  //   migration "<description>": invalid version <version>: <parser error>
  Error Add(std::vector<Migration> migrations);

  // Runs the pending migrations in version order, saving the status after
  // each one. Nil when there was nothing to do or all succeeded, otherwise a
  // Diagnostics. Holds the registry's lock for the whole run.
  Error Migrate(const concurrency::Context& ctx);

 private:
  Error migrateLocked(const concurrency::Context& ctx);

  const std::string key_;
  std::mutex lock_;
  std::vector<Migration> migrations_;  // guarded by lock_
};

// A registry with the status key and no migrations.
std::unique_ptr<Registry> New(std::string key);

}  // namespace foundation::database::migration
