/*
 * Routes reads, writes and queries from a database to value providers, and pushes updates from
 * providers back to the database. Providers sit in a radix tree under an exact key or a prefix
 * ending in a slash, and one lock guards the tree together with the database name and controller.
 * The database reaches the registry through the injected storage wrapper; the registry picks the
 * provider under the lock and calls it after releasing the lock. A query gives each chosen
 * provider its own task and returns an iterator that these tasks feed. Pushes are dropped until
 * the registry has been injected.
 */
#include <chrono>
#include <exception>
#include <mutex>

#include "foundation/concurrency/group.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/storage/storage.hpp"
#include "foundation/log/log.hpp"
#include "foundation/runtime/runtime.hpp"
#include "foundation/utils/duration.hpp"
#include "foundation/utils/quote.hpp"

namespace foundation::runtime {

namespace storage = database::storage;

// The static is built on first use and the same object is returned afterwards, so errors::Is can
// recognise it even after WithMessage has given it a longer text.
const Error& ErrReadOnly() {
  static const Error e = errors::Sentinel("runtime record is read-only");
  return e;
}
const Error& ErrWriteOnly() {
  static const Error e = errors::Sentinel("runtime record is write-only");
  return e;
}
const Error& ErrKeyTaken() {
  static const Error e = errors::Sentinel("runtime key or prefix already used");
  return e;
}
const Error& ErrKeyUnmanaged() {
  static const Error e = errors::Sentinel("runtime key not managed by any provider");
  return e;
}
const Error& ErrInjected() {
  static const Error e = errors::Sentinel("registry already injected");
  return e;
}

namespace {

// %v of an error.
std::string errText(const Error& err) { return err ? err.Message() : std::string("<nil>"); }

// The storage handed to the database: reads, writes and queries go to the
// registry; runtime records cannot be deleted.
class storageWrapper final : public storage::Interface {
 public:
  explicit storageWrapper(RegistryPtr r) : reg_(std::move(r)) {}

  Error Delete(std::string_view) override { return storage::ErrNotImplemented(); }
  Result<storage::RecordPtr> Get(std::string_view key) override { return reg_->Get(key); }
  bool Injected() override { return true; }
  // Records belong to the providers, so there is no stored state to maintain and the call simply
  // succeeds.
  Error MaintainRecordStates(const storage::Context&, storage::TimePoint, bool) override {
    return {};
  }
  Result<storage::RecordPtr> Put(const storage::RecordPtr& r) override { return reg_->Put(r); }
  Result<storage::IteratorPtr> Query(database::query::Query& q, bool local,
                                     bool internal) override {
    return reg_->Query(q, local, internal);
  }
  bool ReadOnly() override { return false; }
  Error Shutdown() override { return {}; }

 private:
  // Shared ownership keeps the registry alive as long as the storage exists. The registry in turn
  // has to lock its controller reference before use, so the two do not keep each other alive.
  RegistryPtr reg_;
};

}  // namespace

// A provider with the key it was registered under; its calls are timed and
// traced.
struct Registry::Keyed {
  std::string key;
  ValueProviderPtr provider;

  Result<RecordList> Get(std::string_view keyOrPrefix) const {
    // The steady clock keeps the measured duration correct when the system time is changed during
    // the call.
    auto start = std::chrono::steady_clock::now();
    auto res = provider->Get(keyOrPrefix);
    auto took = std::chrono::steady_clock::now() - start;
    log::Tracef("runtime: loading records {}: duration={} err={} #records={}",
                utils::Quote(keyOrPrefix), utils::FormatDuration(took),
                errText(res ? Error() : res.error()), res ? res->size() : 0);
    return res;
  }

  Result<RecordPtr> Set(const RecordPtr& r) const {
    auto start = std::chrono::steady_clock::now();
    auto res = provider->Set(r);
    auto took = std::chrono::steady_clock::now() - start;
    log::Tracef("runtime: setting record {}: duration={} err={}", utils::Quote(r->Key()),
                utils::FormatDuration(took), errText(res ? Error() : res.error()));
    return res;
  }
};

std::shared_ptr<Registry> Registry::New() { return std::shared_ptr<Registry>(new Registry()); }

// Refuses a key that an existing provider already covers, and a prefix that would cover an
// existing provider. Both checks and the insertion happen under one exclusive lock, so two
// concurrent registrations cannot both pass.
Result<PushFunc> Registry::Register(std::string_view keyOrPrefix, ValueProviderPtr provider) {
  if (!provider) return errors::Unexpected(errors::New("runtime: missing value provider"));
  std::unique_lock l(l_);
  if (auto found = providers_.LongestPrefix(keyOrPrefix)) {
    // An exact key covers only itself. With "system/status" registered, "system/statusX" finds it
    // as the longest prefix, but it neither ends in a slash nor equals the new key, so the
    // registration goes on.
    if (found->key.ends_with('/') || found->key == keyOrPrefix) {
      return errors::Unexpected(errors::WithMessage(
          ErrKeyTaken(),
          fmt::format("{}: found provider on {}", ErrKeyTaken().Message(), found->key)));
    }
  }
  // The opposite direction: "a/" must be refused when "a/b/" exists, although no registered key is
  // a prefix of "a/". Returning true ends the walk at the first conflict.
  if (keyOrPrefix.ends_with('/')) {
    std::string conflict;
    providers_.WalkPrefix(keyOrPrefix, [&](std::string_view key, KeyedPtr&) {
      conflict = std::string(key);
      return true;
    });
    if (!conflict.empty()) {
      return errors::Unexpected(errors::WithMessage(
          ErrKeyTaken(),
          fmt::format("{}: found provider on {}", ErrKeyTaken().Message(), conflict)));
    }
  }
  providers_.Insert(keyOrPrefix,
                    std::make_shared<Keyed>(Keyed{std::string(keyOrPrefix), std::move(provider)}));
  l.unlock();
  log::Tracef("runtime: registered new provider at {}", keyOrPrefix);

  // A provider may keep its push function, and the registry owns the provider, so a shared pointer
  // here could form a cycle. Once the registry is gone, pushing does nothing. This relies on the
  // registry being owned by a shared_ptr, which New ensures.
  std::weak_ptr<Registry> self = weak_from_this();
  return PushFunc([self](const RecordList& records) {
    if (auto r = self.lock()) r->push(records);
  });
}

void Registry::push(const RecordList& records) const {
  // The shared lock is held while the updates are delivered, so code reached from PushUpdate must
  // not register a provider or inject this registry: both need the lock exclusively.
  std::shared_lock l(l_);
  auto ctrl = dbController_.lock();
  if (!ctrl) return;
  for (const auto& r : records) {
    if (r) ctrl->PushUpdate(r);
  }
}

Error Registry::InjectAsDatabase(const std::string& name) {
  // Holding the lock across the injection stops two callers from both passing the check. The name
  // is stored only after success, so a failed injection can be tried again.
  std::unique_lock l(l_);
  if (!dbName_.empty()) return ErrInjected();
  auto ctrl = database::InjectDatabase(name, std::make_shared<storageWrapper>(shared_from_this()));
  if (!ctrl) return ctrl.error();
  dbName_ = name;
  dbController_ = *ctrl;
  return {};
}

std::string Registry::DatabaseName() const {
  std::shared_lock l(l_);
  return dbName_;
}

std::vector<std::string> Registry::GetRegistrationKeys() const {
  std::shared_lock l(l_);
  std::vector<std::string> keys;
  keys.reserve(providers_.Len());
  // Walk is not const; the tree is only read here.
  const_cast<utils::radix::Tree<KeyedPtr>&>(providers_).Walk([&](std::string_view key, KeyedPtr&) {
    keys.emplace_back(key);
    return false;
  });
  return keys;
}

// Returns a shared pointer, so the provider stays usable after the lock is released. For
// "system/status/more" the longest match may be the exact key "system/status", which does not
// answer for it, and the result is null.
Registry::KeyedPtr Registry::getMatchingProvider(std::string_view key) const {
  std::shared_lock l(l_);
  auto found = const_cast<utils::radix::Tree<KeyedPtr>&>(providers_).LongestPrefix(key);
  if (!found) return nullptr;
  // A shorter exact key is no answer, and shorter prefixes are never
  // registered below a longer match.
  if (found->key.ends_with('/') || found->key == key) return *found->value;
  return nullptr;
}

// The provider may return more than was asked for: a request for "subsystems/b" can yield records
// a and b, and only the one whose key is equal is returned. Null entries are skipped.
Result<RecordPtr> Registry::Get(std::string_view key) {
  KeyedPtr p = getMatchingProvider(key);
  if (!p) return errors::Unexpected(database::ErrNotFound());
  auto recs = p->Get(key);
  if (!recs) {
    // To a reader, a record that can only be written looks the same as one that does not exist.
    // Other provider errors are passed on.
    if (errors::Is(recs.error(), ErrWriteOnly())) {
      return errors::Unexpected(database::ErrNotFound());
    }
    return errors::Unexpected(recs.error());
  }
  for (const auto& r : *recs) {
    if (r && r->DatabaseKey() == key) return r;
  }
  return errors::Unexpected(database::ErrNotFound());
}

Result<RecordPtr> Registry::Put(const RecordPtr& r) {
  if (!r) return errors::Unexpected(errors::New("runtime: missing record"));
  KeyedPtr p = getMatchingProvider(r->DatabaseKey());
  if (!p) return errors::Unexpected(ErrKeyUnmanaged());
  return p->Set(r);
}

// If a registered key is a prefix of the query's prefix, the longest such provider is the only one
// asked: "subsystems/b" goes to "subsystems/". Otherwise all providers below the prefix are
// collected: "system/" yields "system/load" and "system/status". An empty result means nobody is
// responsible.
std::vector<Registry::KeyedPtr> Registry::collectProviders(std::string_view prefix) const {
  std::shared_lock l(l_);
  auto& tree = const_cast<utils::radix::Tree<KeyedPtr>&>(providers_);
  if (auto found = tree.LongestPrefix(prefix)) return {*found->value};
  std::vector<KeyedPtr> out;
  tree.WalkPrefix(prefix, [&](std::string_view, KeyedPtr& p) {
    out.push_back(p);
    return false;
  });
  return out;
}

namespace {

// Sends the provider's records that pass the query's tests; nil when done
// or when the reader cancelled.
Error feedProvider(const std::shared_ptr<const database::query::Query>& q, const IteratorPtr& it,
                   bool local, bool internal, const RecordList& records) {
  const std::string& prefix = q->DatabaseKeyPrefix();
  for (const auto& r : records) {
    if (!r) continue;
    // Key, metadata and content are examined under the record's lock. It is released before Send,
    // which may wait for the reader, so a slow reader does not block other users of the record.
    r->Lock();
    bool matchesKey = std::string_view(r->DatabaseKey()).starts_with(prefix);
    auto meta = r->GetMeta();
    bool isValid = database::record::CheckValidity(meta.get());
    bool isAllowed = database::record::CheckPermission(meta.get(), local, internal);
    // The cheap tests come first, so the query's conditions are evaluated only for records that
    // passed them.
    bool send = matchesKey && isValid && isAllowed && q->MatchesRecord(*r);
    // The key is copied under the lock because the trace below runs after the unlock; for a record
    // that will be sent the copy is spared.
    std::string dbKey = send ? std::string() : r->DatabaseKey();
    r->Unlock();
    if (!send) {
      log::Tracef("runtime: not sending {} for query {}. matchesKey={} isValid={} isAllowed={}",
                  dbKey, prefix, matchesKey, isValid, isAllowed);
      continue;
    }
    // A failed Send means the reader has gone. Ending without an error keeps a cancelled query
    // from being reported as failed.
    if (!it->Send(r)) return {};
  }
  return {};
}

}  // namespace

Result<IteratorPtr> Registry::Query(database::query::Query& q, bool local, bool internal) {
  if (Error err = q.Check()) return errors::Unexpected(errors::Wrap(err, "invalid query"));
  std::string prefix = q.DatabaseKeyPrefix();
  std::vector<KeyedPtr> providers = collectProviders(prefix);
  if (providers.empty()) {
    return errors::Unexpected(errors::WithMessage(
        ErrKeyUnmanaged(), fmt::format("{}: for key {}", ErrKeyUnmanaged().Message(), prefix)));
  }

  // The threads outlive this call; they work on a copy of the query.
  auto qc = std::make_shared<const database::query::Query>(q);
  IteratorPtr it = database::iterator::New();
  concurrency::ErrGroup group;
  for (const KeyedPtr& p : providers) {
    group.Go([p, qc, it, local, internal]() -> Error {
      try {
        const std::string& qp = qc->DatabaseKeyPrefix();
        // Asks with the longer of the two keys. The provider "system/status" in a query for
        // "system/" is asked for "system/status", while "subsystems/" in a query for
        // "subsystems/b" is asked for "subsystems/b".
        auto recs =
            p->Get(p->key.size() > qp.size() ? std::string_view(p->key) : std::string_view(qp));
        if (!recs) {
          if (errors::Is(recs.error(), ErrWriteOnly())) return {};
          return recs.error();
        }
        return feedProvider(qc, it, local, internal, *recs);
      } catch (const Error& err) {
        return err;
      } catch (const std::exception& e) {
        return errors::New(e.what());
      } catch (...) {
        return errors::New("unknown panic");
      }
    });
  }
  // Waiting happens in a separate task so that the iterator can be returned at once. Waiting here
  // could block forever, because feeders may need the reader to take records before they can
  // finish.
  if (Error err = concurrency::TrySpawn([group, it] { it->Finish(group.Wait()); })) {
    it->Cancel();  // the providers' feeders stop sending
    return errors::Unexpected(errors::Wrap(err, "cannot start query"));
  }
  return it;
}

RegistryPtr DefaultRegistryPtr() {
  // The pointer is never deleted, so the registry stays valid for threads and static destructors
  // that still use it while the process exits.
  static const RegistryPtr* r = new RegistryPtr(Registry::New());
  return *r;
}

Registry& DefaultRegistry() { return *DefaultRegistryPtr(); }

}  // namespace foundation::runtime
