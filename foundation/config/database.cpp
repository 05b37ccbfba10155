/*
 * Serves the registered configuration options as records of an injected database. Reads look an
 * option up and export it as JSON. Writes turn the record's "Value" into the type the option was
 * registered with and hand it to detail::setUserValue, together with a Push value that says how
 * the change is announced. Announcements run through the push function that registerAsDatabase
 * stores in the shared registry, and it expects the option's lock to be held by its caller.
 */
#include "foundation/config/database.hpp"

#include <algorithm>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/config/internal.hpp"
#include "foundation/config/module.hpp"
#include "foundation/config/values.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/iterator/iterator.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/log/log.hpp"
#include "foundation/utils/quote.hpp"

namespace foundation::config {

namespace storage = database::storage;
using database::storage::RecordPtr;

// Any failed lookup becomes ErrNotFound, so callers can test for a missing record with errors::Is
// as for other storages.
Result<RecordPtr> StorageInterface::Get(std::string_view key) {
  auto opt = GetOption(key);
  if (!opt) return errors::Unexpected(storage::ErrNotFound());
  return Export(**opt);
}

// Every change pushes the option's record while the option's lock is held,
// as SetConfigOption does, so that the subscribers get an option's records
// in the order of its changes whichever way they came; the controller then
// pushes nothing itself (storage::Announcer).
Result<RecordPtr> StorageInterface::Put(const RecordPtr& r) {
  using detail::Push;
  std::string key = r->DatabaseKey();
  // The deletion mark is tested before the data is looked at, so a deleted record may have an
  // empty or unreadable body.
  if (auto m = r->GetMeta(); m && m->IsDeleted()) {
    if (Error err = detail::setUserValue(key, Value(), Push::kDeleted)) {
      return errors::Unexpected(err);
    }
    return r;
  }
  auto acc = r->GetAccessor();
  if (!acc) return errors::Unexpected(errors::New("invalid data"));
  auto v = acc->Get("Value");
  // A missing "Value" counts as null: {"Other": 1} clears the user's value just as {"Value": null}
  // does.
  if (!v || v->IsNil()) {
    if (Error err = detail::setUserValue(key, Value(), Push::kRecord)) {
      return errors::Unexpected(err);
    }
    // Export takes the option's lock again, so the record returned may already show a later change
    // by another thread.
    return Get(key);
  }
  auto found = GetOption(key);
  if (!found) return errors::Unexpected(found.error());
  auto& opt = **found;
  Value value;
  bool ok = false;
  // The registered type decides how the value is read, not the JSON type. A "yes" sent to a bool
  // option leaves ok false and is refused before anything is changed.
  switch (opt.OptType) {
    case OptTypeString:
      if (auto s = acc->GetString("Value")) value = Value(std::move(*s)), ok = true;
      break;
    case OptTypeStringArray:
      if (auto l = acc->GetStringArray("Value")) value = Value(std::move(*l)), ok = true;
      break;
    case OptTypeInt:
      if (auto i = acc->GetInt("Value")) value = Value::Int(*i), ok = true;
      break;
    case OptTypeBool:
      if (auto b = acc->GetBool("Value")) value = Value(*b), ok = true;
      break;
    default:
      break;
  }
  if (!ok) return errors::Unexpected(errors::New("received invalid value in \"Value\""));
  if (Error err = detail::setUserValue(key, value, Push::kRecord)) {
    return errors::Unexpected(err);
  }
  return Export(opt);
}

Error StorageInterface::Delete(std::string_view key) {
  return detail::setUserValue(key, Value(), detail::Push::kDeleted);
}

Result<storage::IteratorPtr> StorageInterface::Query(database::query::Query& q, bool, bool) {
  auto it = database::iterator::New();
  std::vector<std::shared_ptr<Option>> opts;
  const std::string& prefix = q.DatabaseKeyPrefix();
  {
    // Only pointers are collected under the registry's lock; the exports happen later, without it.
    // Keys are ordered, so the first one without the prefix ends the scan.
    auto& r = detail::R();
    std::shared_lock l(r.optionsLock);
    for (auto i = r.options.lower_bound(prefix); i != r.options.end(); ++i) {
      if (!i->first.starts_with(prefix)) break;
      opts.push_back(i->second);
    }
  }
  // The thread shares ownership of the iterator and the options, so both outlive this call.
  Error spawnErr = concurrency::TrySpawn([it, opts = std::move(opts)]() mutable {
    std::sort(opts.begin(), opts.end(),
              [](const auto& a, const auto& b) { return a->Key < b->Key; });
    for (const auto& opt : opts) {
      auto rec = Export(*opt);
      if (!rec) {
        // One failed export ends the query with its error; records sent before it stay delivered.
        it->Finish(rec.error());
        return;
      }
      if (!it->Send(std::move(*rec))) break;
    }
    it->Finish(Error());
  });
  if (spawnErr) return errors::Unexpected(errors::Wrap(spawnErr, "cannot start query"));
  return it;
}

// The database has to be registered before its storage is injected, and the push function comes
// last because it needs the controller that the injection returns.
Error registerAsDatabase() {
  auto db = std::make_shared<database::Database>();
  db->Name = "config";
  db->Description = "Configuration Manager";
  db->StorageType = database::kStorageTypeInjected;
  if (auto reg = database::Register(db); !reg) return reg.error();
  auto ctrl = database::InjectDatabase("config", std::make_shared<StorageInterface>());
  if (!ctrl) return ctrl.error();
  auto& r = detail::R();
  auto fn = std::make_shared<const detail::PushFn>([c = *ctrl](Option& opt, bool deleted) {
    auto body = exportJSONLocked(opt);
    if (!body) {
      // The option has already changed here, so a failed export costs subscribers this record but
      // does not undo the change.
      log::Errorf("failed to export option to push update: {}", body.error().Message());
      return;
    }
    auto meta = std::make_shared<database::record::Meta>();
    // A deleted option still carries its full JSON body; only the meta data tells the two kinds of
    // record apart.
    if (deleted) meta->Delete();
    c->PushUpdate(database::record::NewWrapper("config:" + opt.Key, std::move(meta),
                                               formats::dsd::JSON, std::move(*body)));
  });
  std::lock_guard l(r.pushLock);
  r.pushFn = std::move(fn);
  return {};
}

}  // namespace foundation::config
