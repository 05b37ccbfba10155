#include "foundation/metrics/persist.hpp"

#include <mutex>
#include <shared_mutex>

#include "foundation/database/database.hpp"
#include "foundation/database/interface.hpp"
#include "foundation/log/log.hpp"
#include "foundation/metrics/internal.hpp"

namespace foundation::metrics {

namespace record = database::record;

Error DateTime::UnmarshalText(std::string_view s) {
  auto t = utils::ParseRFC3339(s);
  if (!t) return t.error();
  ts = *t;
  return {};
}

namespace {

struct PersistState {
  std::mutex mu;
  bool init = false;                        // guarded by mu
  bool loaded = false;                      // guarded by mu
  std::string key;                          // guarded by mu
  std::shared_ptr<MetricsStorage> storage;  // guarded by mu; the record read
};

PersistState& persist() {
  static auto* s = new PersistState();
  return *s;
}

// The host's own record: read and written with local and internal access.
database::Interface& db() {
  static auto* i = [] {
    database::Options o;
    o.Local = true;
    o.Internal = true;
    return new database::InterfacePtr(database::NewInterface(o));
  }();
  return **i;
}

}  // namespace

namespace detail {

void ResetPersistenceForTesting() {
  auto& p = persist();
  std::lock_guard lock(p.mu);
  p.init = p.loaded = false;
  p.key.clear();
  p.storage.reset();
}

void RestorePersistedCounter(Counter& c) {
  auto& p = persist();
  std::lock_guard lock(p.mu);
  if (!p.loaded || !p.storage) return;
  auto it = p.storage->Counters.find(c.LabeledID());
  c.Set(it == p.storage->Counters.end() ? 0 : it->second);
}

void StorePersistentMetrics() {
  auto& p = persist();
  std::string key;
  auto rec = std::make_shared<MetricsStorage>();
  {
    std::lock_guard lock(p.mu);
    if (!p.init || p.key.empty()) return;
    key = p.key;
    rec->Start.ts = utils::UTCTimestamp(std::chrono::system_clock::now());
    if (p.loaded && p.storage) rec->Start = p.storage->Start;
  }
  if (Error err = rec->SetKey(key); err) {
    log::Warningf("metrics: failed to save metrics storage to db: {}", err);
    return;
  }
  for (const auto& m : Registered()) {
    if (!m->Opts().Persist) continue;
    if (auto* c = dynamic_cast<const Counter*>(m.get())) rec->Counters[m->LabeledID()] = c->Get();
  }
  Error err = db().Put(rec);
  if (err) log::Warningf("metrics: failed to save metrics storage to db: {}", err);
}

}  // namespace detail

Error EnableMetricPersistence(const std::string& key) {
  auto& p = persist();
  {
    std::lock_guard lock(p.mu);
    if (p.init) return ErrAlreadyInitialized();
    p.init = true;
    p.key = key;
  }
  auto r = db().Get(key);
  if (!r) {
    if (errors::Is(r.error(), database::ErrNotFound())) return {};  // written at stop
    return r.error();
  }

  std::shared_ptr<MetricsStorage> stored;
  if (auto typed = std::dynamic_pointer_cast<MetricsStorage>(*r)) {
    stored = typed;
  } else if ((*r)->IsWrapped()) {
    stored = std::make_shared<MetricsStorage>();
    (*r)->Lock();
    Error err = record::Unwrap(**r, *stored);
    (*r)->Unlock();
    if (err) return err;
  } else {
    return errors::Errorf("record not of type *metricsStorage, but {}", (*r)->TypeName());
  }

  std::lock_guard lock(p.mu);
  p.storage = stored;
  p.loaded = true;
  auto& st = detail::State();
  std::shared_lock rl(st.mu);
  for (const auto& m : st.registry) {
    if (!m->Opts().Persist) continue;
    if (auto* c = dynamic_cast<Counter*>(m.get())) {
      auto it = stored->Counters.find(c->LabeledID());
      c->Set(it == stored->Counters.end() ? 0 : it->second);
    }
  }
  return {};
}

}  // namespace foundation::metrics
