/*
 * Runs the registered migrations that are newer than the version in the status record. Add checks
 * and collects them; Migrate, under the same lock, logs the run around migrateLocked, which reads
 * the status, builds a sorted plan and then alternates between a migration function and a save of
 * its version. A failure on the way becomes a Diagnostics in error form, built by failBeforePlan
 * while there is no plan and from the partly filled record of the run afterwards. Only the stored
 * status carries progress from one run to the next.
 */
#include "foundation/database/migration/migration.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "foundation/database/database.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/log/log.hpp"
#include "foundation/utils/duration.hpp"
#include "foundation/utils/quote.hpp"

namespace foundation::database::migration {

namespace {

// Carries a Diagnostics inside an errors::Error. Causes hands on the result of Unwrap, which is
// how errors::Is can find the cause of a failed migration function through the run's error.
class DiagnosticsDetail final : public errors::Detail {
 public:
  explicit DiagnosticsDetail(Diagnostics d) : d_(std::move(d)) {}
  std::string Message() const override { return d_.Error(); }
  std::vector<errors::Error> Causes() const override {
    errors::Error cause = d_.Unwrap();
    if (!cause) return {};
    return {cause};
  }
  const Diagnostics& Get() const { return d_; }

 private:
  const Diagnostics d_;
};

// A run that failed before it had a plan.
errors::Error failBeforePlan(std::string message, errors::Error wrapped,
                             std::string failedMigration = "") {
  Diagnostics d;
  d.Message = std::move(message);
  d.Wrapped = std::move(wrapped);
  d.FailedMigration = std::move(failedMigration);
  return ToError(std::move(d));
}

}  // namespace

std::string Diagnostics::Error() const {
  std::string text;
  if (!FailedMigration.empty()) text += FailedMigration + ": ";
  if (!Message.empty()) text += Message + ": ";
  text += Wrapped.Message();
  return text;
}

errors::Error Diagnostics::Unwrap() const {
  if (errors::Error inner = Wrapped.Unwrap()) return inner;
  return Wrapped;
}

errors::Error ToError(Diagnostics d) {
  return errors::Error(std::make_shared<const DiagnosticsDetail>(std::move(d)));
}

// The pointer leads into the detail that the error shares, so it must not be used once the error
// and its copies are gone.
const Diagnostics* AsDiagnostics(const errors::Error& err) {
  if (auto* d = errors::As<DiagnosticsDetail>(err)) return &d->Get();
  return nullptr;
}

std::unique_ptr<Registry> New(std::string key) {
  return std::make_unique<Registry>(std::move(key));
}

// Takes the lock that Migrate holds for its whole run, so a call from another thread waits for the
// run to end, and a migration function must not call Add on its own registry.
Error Registry::Add(std::vector<Migration> migrations) {
  std::lock_guard lock(lock_);
  for (auto& m : migrations) {
    auto v = semver::Parse(m.Version);
    if (!v) {
      return errors::Wrapf(v.error(), "migration {}: invalid version {}",
                           utils::Quote(m.Description), m.Version);
    }
    // An empty function would abort the run half-way through.
    if (!m.MigrateFunc) {
      return errors::Errorf("migration {}: no migration function", utils::Quote(m.Description));
    }
    // The plan indexes migrations by version: a second one of the same
    // version would never run while the run still reports success.
    for (const auto& have : migrations_) {
      // Compares parsed versions, not texts: "v0.1" clashes with a registered "0.1.0".
      auto hv = semver::Parse(have.Version);
      if (hv && *hv == *v) {
        return errors::Errorf("migration {}: version {} already registered by {}",
                              utils::Quote(m.Description), m.Version,
                              utils::Quote(have.Description));
      }
    }
    migrations_.push_back(std::move(m));
  }
  return {};
}

Error Registry::Migrate(const concurrency::Context& ctx) {
  std::lock_guard lock(lock_);
  const auto started = std::chrono::steady_clock::now();
  log::Infof("migration: migration of {} started", key_);
  Error err = migrateLocked(ctx);
  const std::string took = utils::FormatDuration(std::chrono::steady_clock::now() - started);
  if (err) {
    log::Errorf("migration: migration of {} failed after {}: {}", key_, took, err);
  } else {
    log::Infof("migration: migration of {} finished after {}", key_, took);
  }
  return err;
}

Error Registry::migrateLocked(const concurrency::Context& ctx) {
  Options opts;
  opts.Local = true;
  opts.Internal = true;
  InterfacePtr db = NewInterface(opts);

  // Where the last run left off.
  std::optional<semver::Version> start;
  if (auto r = db->Get(key_); !r) {
    // A missing record is the normal first run: start stays empty and every registered migration
    // is planned. Any other read error ends the run, since taking it for a first run would repeat
    // migrations already applied.
    if (!errors::Is(r.error(), ErrNotFound())) {
      return failBeforePlan("failed to query database for migration status", r.error());
    }
  } else {
    auto w = std::dynamic_pointer_cast<record::Wrapper>(*r);
    if (!w) return failBeforePlan("", errors::New("expected wrapped database record"));
    // The record's lock is held just for the copy of its text; the parsing works on the copy.
    w->Lock();
    std::string text = w->Data.str();
    w->Unlock();
    auto v = semver::Parse(text);
    if (!v) {
      return failBeforePlan("failed to parse version stored in migration status record", v.error());
    }
    start = std::move(*v);
  }

  // Plan: the registered migrations newer than start, in version order.
  std::vector<std::pair<semver::Version, const Migration*>> versions;
  versions.reserve(migrations_.size());
  for (const auto& m : migrations_) {
    auto v = semver::Parse(m.Version);
    if (!v) {
      return failBeforePlan("failed to parse version of migration", v.error(), m.Description);
    }
    versions.emplace_back(std::move(*v), &m);
  }
  std::stable_sort(versions.begin(), versions.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  Diagnostics diag;
  if (start) diag.StartOfMigration = start->String();
  std::vector<std::pair<semver::Version, const Migration*>> plan;
  for (auto& [v, m] : versions) {
    // With a stored 0.2.0, the versions 0.1.0 and 0.2.0 are skipped and 0.3.0 is planned. A
    // migration registered later with a version below the stored one is therefore never run.
    if (start && *start >= v) continue;
    diag.ExecutionPlan.push_back(DiagnosticStep{v.String(), m->Description});
    plan.emplace_back(v, m);
  }
  if (plan.empty()) return {};
  diag.TargetVersion = plan.back().second->Version;

  std::optional<semver::Version> from = start;
  for (const auto& [to, m] : plan) {
    auto traced = log::AddTracer(ctx);
    if (Error err = m->MigrateFunc(traced.ctx, from, to, *db); err) {
      diag.Wrapped = err;
      diag.FailedMigration = m->Description;
      traced.tracer.Submit();
      return ToError(std::move(diag));
    }
    // Set before the save, so when the save fails the same step is named both as the last
    // successful and as the failed one.
    diag.LastSuccessfulMigration = to.String();
    // Saved after each step, not once at the end, so that a failure further on does not lose the
    // steps already done.
    auto status = record::NewWrapper(key_, nullptr, record::dsd::RAW, to.String());
    Error saveErr = db->Put(status);
    if (saveErr) {
      diag.Message = "failed to persist migration status";
      diag.Wrapped = saveErr;
      diag.FailedMigration = m->Description;
    }
    traced.tracer.Infof("migration: applied migration for {}: {} - {}", key_, to.String(),
                        m->Description);
    traced.tracer.Submit();
    // The migration function itself succeeded, so its trace is submitted before a failed save ends
    // the run. A later run that still reads the old status plans this step again.
    if (saveErr) return ToError(std::move(diag));
    from = to;
  }
  return {};
}

}  // namespace foundation::database::migration
