// Storage: what every storage of a database offers, its optional abilities,
// the process-wide registry of storage types, and defaults for storages that
// components inject.
//
// Keys are database keys (without the database name and colon). A database's
// controller is the only caller of its storage. Optional abilities are
// separate interfaces a storage class also derives from; the controller asks
// for them with dynamic_cast at the moment of use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/database/iterator/iterator.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::database::storage {

using RecordPtr = std::shared_ptr<record::Record>;
using IteratorPtr = std::shared_ptr<iterator::Iterator>;
using Context = concurrency::Context;
using TimePoint = std::chrono::system_clock::time_point;

// "storage entry not found"
const Error& ErrNotFound();
// "not implemented"
const Error& ErrNotImplemented();

class Interface {
 public:
  virtual ~Interface() = default;

  // Removes the entry for good; a missing key is no error.
  virtual Error Delete(std::string_view key) = 0;
  // The stored record, as a rule a record::Wrapper; ErrNotFound when missing.
  virtual Result<RecordPtr> Get(std::string_view key) = 0;
  // True for storages injected by a component.
  virtual bool Injected() = 0;
  // Applies expiry and deletion to the stored records.
  virtual Error MaintainRecordStates(const Context& ctx, TimePoint purgeDeletedBefore,
                                     bool shadowDelete) = 0;
  // Stores r and returns the record as stored (never null on success).
  // REQUIRES: the caller holds r's lock.
  virtual Result<RecordPtr> Put(const RecordPtr& r) = 0;
  // Streams the records under q's key prefix that q accepts and the caller
  // may see (local, internal).
  virtual Result<IteratorPtr> Query(query::Query& q, bool local, bool internal) = 0;
  // True makes the controller refuse every write.
  virtual bool ReadOnly() = 0;
  // Flushes and closes.
  virtual Error Shutdown() = 0;
};

using InterfacePtr = std::shared_ptr<Interface>;

// A batch: the caller sends records into Records and closes it when done;
// Result (room for one) then delivers exactly one outcome (nil for success).
struct Batch {
  concurrency::Channel<RecordPtr> Records;
  concurrency::Channel<Error> Result{1};
};

class Batcher {
 public:
  virtual ~Batcher() = default;
  virtual Batch PutMany(bool shadowDelete) = 0;
};

class MetaHandler {
 public:
  virtual ~MetaHandler() = default;
  virtual Result<std::shared_ptr<record::Meta>> GetMeta(std::string_view key) = 0;
};

class Maintainer {
 public:
  virtual ~Maintainer() = default;
  virtual Error Maintain(const Context& ctx) = 0;
  virtual Error MaintainThorough(const Context& ctx) = 0;
};

class Purger {
 public:
  virtual ~Purger() = default;
  // Removes (or with shadowDelete marks deleted) the records q selects and
  // returns their count, also alongside an error.
  virtual std::pair<int, Error> Purge(const Context& ctx, query::Query& q, bool local,
                                      bool internal, bool shadowDelete) = 0;
};

// A storage that hands its own changes to the subscribers (PushUpdate of its
// controller), in the order of its stores and under its own locks, as a
// component does whose data also changes outside the database. The
// controller then pushes nothing for its Put and Delete.
class Announcer {
 public:
  virtual ~Announcer() = default;
};

// Opens or creates a storage of one type for one database in location.
using Factory =
    std::function<Result<InterfacePtr>(const std::string& name, const std::string& location)>;

// Register adds a storage type; "factory for this type already exists" when
// the name is taken (the first factory stays).
Error Register(const std::string& typeName, Factory factory);
// StartDatabase calls the type's factory, holding the registry's lock, so a
// factory must not call Register or StartDatabase. "storage type x not
// registered" for an unknown type.
Result<InterfacePtr> StartDatabase(const std::string& name, const std::string& storageType,
                                   const std::string& location);

// InjectBase gives an injected storage defaults: read-only and injected;
// Get, Put, Delete and Query answer ErrNotImplemented; record maintenance
// and shutdown do nothing.
class InjectBase : public Interface {
 public:
  Error Delete(std::string_view key) override;
  Result<RecordPtr> Get(std::string_view key) override;
  bool Injected() override { return true; }
  Error MaintainRecordStates(const Context& ctx, TimePoint purgeDeletedBefore,
                             bool shadowDelete) override;
  Result<RecordPtr> Put(const RecordPtr& r) override;
  Result<IteratorPtr> Query(query::Query& q, bool local, bool internal) override;
  bool ReadOnly() override { return true; }
  Error Shutdown() override { return Error{}; }
};

}  // namespace foundation::database::storage
