// The database "notifications": lists and watches the registry and takes
// answers written back by the user interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/database/storage/storage.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/notifications/notifications.hpp"

namespace foundation::notifications {

// "invalid data, must be a notification object"
const Error& ErrInvalidData();
// "invalid path"
const Error& ErrInvalidPath();

// It announces its changes itself (storage::Announcer): every save and
// delete pushes in the registry's order, which the controller's push after
// the storage call could overtake.
class StorageInterface final : public database::storage::InjectBase,
                               public database::storage::Announcer {
 public:
  Result<database::storage::RecordPtr> Get(std::string_view key) override;
  Result<database::storage::RecordPtr> Put(const database::storage::RecordPtr& r) override;
  Error Delete(std::string_view key) override;
  Result<database::storage::IteratorPtr> Query(database::query::Query& q, bool local,
                                               bool internal) override;
  bool ReadOnly() override { return false; }
};

// Unwraps a raw record into a new notification; returns a notification as
// it is; anything else: "record not of type *Notification, but %T".
Result<NotificationPtr> EnsureNotification(const database::storage::RecordPtr& r);

// Registers the database "notifications" and injects its storage.
Error registerAsDatabase();

// Applies an answer written back for eventID. Its save registers the
// notification only while it is still the one registered under eventID (a
// new one only while none is shown), so an answer never replaces a
// notification posted again under the event meanwhile.
Result<NotificationPtr> applyUpdate(const NotificationPtr& received, const std::string& eventID);

}  // namespace foundation::notifications
