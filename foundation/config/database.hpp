// The database "config": every option as a record «config:<key>». Reading
// gives the option's record; putting a record with a member "Value" sets the
// user's value (null clears it); deleting clears it; a query lists the
// options under its key prefix in key order (its condition is not applied).
#pragma once

#include <memory>
#include <string_view>

#include "foundation/database/storage/storage.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::config {

// The storage pushes an option's records itself, under the option's lock.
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

// Registers the database "config" and injects its storage; option updates
// are pushed to its subscribers from then on.
Error registerAsDatabase();

}  // namespace foundation::config
