#include "foundation/notifications/database.hpp"

#include "foundation/concurrency/spawn.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/iterator/iterator.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/log/log.hpp"

namespace foundation::notifications {

namespace storage = database::storage;
namespace record = database::record;

namespace {
constexpr std::string_view kPrefix = "all/";

// Readers get copies, never the live notification: the database interface
// holds a record's lock while it writes the record back, and the storage
// then locks the live notification.
NotificationPtr snapshot(Notification& n) {
  n.Base::Lock();
  auto c = n.snapshotLocked();
  n.Base::Unlock();
  return c;
}
}  // namespace

const Error& ErrInvalidData() {
  static const Error e = errors::New("invalid data, must be a notification object");
  return e;
}
const Error& ErrInvalidPath() {
  static const Error e = errors::New("invalid path");
  return e;
}

Result<storage::RecordPtr> StorageInterface::Get(std::string_view key) {
  if (!key.starts_with(kPrefix)) return errors::Unexpected(storage::ErrNotFound());
  auto [n, ok] = getNotification(key.substr(kPrefix.size()));
  if (!ok) return errors::Unexpected(storage::ErrNotFound());
  return storage::RecordPtr(snapshot(*n));
}

Result<storage::RecordPtr> StorageInterface::Put(const storage::RecordPtr& r) {
  auto n = EnsureNotification(r);
  if (!n) return errors::Unexpected(ErrInvalidData());
  std::string key = r->DatabaseKey();
  if (!std::string_view(key).starts_with(kPrefix)) return errors::Unexpected(ErrInvalidPath());
  std::string eventID = key.substr(kPrefix.size());
  // The writer holds the record's lock; its own live notification cannot be
  // locked again here.
  if (auto [live, ok] = getNotification(eventID); ok && live == *n) {
    return errors::Unexpected(errors::New("cannot write back a live notification, write a copy"));
  }
  auto res = applyUpdate(*n, eventID);
  if (!res) return errors::Unexpected(res.error());
  return storage::RecordPtr(snapshot(**res));
}

Error StorageInterface::Delete(std::string_view key) {
  if (!key.starts_with(kPrefix)) return storage::ErrNotFound();
  auto [n, ok] = getNotification(key.substr(kPrefix.size()));
  if (!ok) return storage::ErrNotFound();
  n->Delete();
  return {};
}

Result<storage::IteratorPtr> StorageInterface::Query(database::query::Query& q, bool, bool) {
  auto it = database::iterator::New();
  auto nots = getNotsCopy();
  Error spawnErr = concurrency::TrySpawn([it, q, nots = std::move(nots)]() mutable {
    for (const auto& n : nots) {
      bool match = false;
      NotificationPtr found;
      n->Base::Lock();
      auto meta = n->GetMeta();
      if (!(meta && meta->IsDeleted()) && n->DatabaseKey().starts_with(q.DatabaseKeyPrefix())) {
        match = q.MatchesRecord(*n);
      }
      if (match) found = n->snapshotLocked();
      n->Base::Unlock();
      if (!match) continue;
      // A cancelled reader still needs Finish to close Next.
      if (!it->Send(found)) break;
    }
    it->Finish(Error());
  });
  if (spawnErr) return errors::Unexpected(errors::Wrap(spawnErr, "cannot start query"));
  return it;
}

Result<NotificationPtr> EnsureNotification(const storage::RecordPtr& r) {
  if (auto n = std::dynamic_pointer_cast<Notification>(r)) return n;
  if (r && r->IsWrapped()) {
    auto n = std::make_shared<Notification>();
    if (Error err = record::Unwrap(*r, *n)) return errors::Unexpected(err);
    return n;
  }
  return errors::Unexpected(errors::Errorf("record not of type *Notification, but {}",
                                           r ? r->TypeName() : std::string("<nil>")));
}

Result<NotificationPtr> applyUpdate(const NotificationPtr& received, const std::string& eventID) {
  auto [n, ok] = getNotification(eventID);
  if (!ok || n->isDeleted()) {
    // The writer keeps received (and its lock); a copy of its own becomes
    // the registered notification, unless one posted meanwhile is shown.
    auto fresh = received->snapshotLocked();
    (void)fresh->saveAs(true, Notification::Entry::IfNoneLive);
    return fresh;
  }
  bool changed = false;
  std::string selected;
  n->Lock();
  if (n->State == Executed) {
    n->Unlock();
    return errors::Unexpected(errors::New("action already executed"));
  }
  if (received->State == Executed) {
    log::Tracef("notifications: action for {} executed externally", received->EventID);
    n->State = std::string(Executed);
    if (!received->SelectedActionID.empty()) n->SelectedActionID = received->SelectedActionID;
    changed = true;
  }
  if (!received->SelectedActionID.empty() && n->State == Active) {
    log::Tracef("notifications: selected action for {}: {}", received->EventID,
                received->SelectedActionID);
    selected = received->SelectedActionID;
  }
  n->Unlock();
  // The hand-over runs without the lock held (see selectAndExecuteAction).
  if (!selected.empty()) {
    n->selectAndExecuteAction(selected);
    changed = true;
  }
  // One deleted meanwhile stays deleted, one replaced by a notification
  // posted again under the event stays out: the save registers (and pushes)
  // it only while it is the one registered.
  if (changed) (void)n->saveAs(true, Notification::Entry::IfStill);
  return n;
}

Error registerAsDatabase() {
  auto db = std::make_shared<database::Database>();
  db->Name = "notifications";
  db->Description = "Notifications";
  db->StorageType = database::kStorageTypeInjected;
  if (auto reg = database::Register(db); !reg) return reg.error();
  auto ctrl = database::InjectDatabase("notifications", std::make_shared<StorageInterface>());
  if (!ctrl) return ctrl.error();
  detail::setController(*ctrl);
  return {};
}

}  // namespace foundation::notifications
