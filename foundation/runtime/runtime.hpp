// Runtime values: live values of components published as records of a
// database (as a rule "runtime") without being stored anywhere.
//
// A component registers a ValueProvider for a key or a key prefix (a key
// ending in "/") and gets a PushFunc with which it announces changed
// records. The Registry answers reads, writes and queries of the database by
// asking the provider responsible for the key:
//
//   auto push = runtime::DefaultRegistry().Register(
//       "system/status", std::make_shared<runtime::SimpleValueGetterFunc>(getStatus));
//   ...
//   (*push)({statusRecord});
//
// A prefix provider answers for every key that begins with it and never
// overlaps with any other provider; exact keys may share leading text.
//
// Lock order: the registry's lock is never held while a provider runs.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/database/iterator/iterator.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/utils/radix/radix.hpp"

namespace foundation::database {
class Controller;
}

namespace foundation::runtime {

using RecordPtr = std::shared_ptr<database::record::Record>;
using RecordList = std::vector<RecordPtr>;
using IteratorPtr = std::shared_ptr<database::iterator::Iterator>;

// "runtime record is read-only"
const Error& ErrReadOnly();
// "runtime record is write-only"
const Error& ErrWriteOnly();
// "runtime key or prefix already used"
const Error& ErrKeyTaken();
// "runtime key not managed by any provider"
const Error& ErrKeyUnmanaged();
// "registry already injected"
const Error& ErrInjected();

// ValueProvider serves the records under the key or prefix it registered.
// Keys are keys within the database (no database name).
class ValueProvider {
 public:
  virtual ~ValueProvider() = default;
  // The records for a key or a key prefix.
  virtual Result<RecordList> Get(std::string_view keyOrPrefix) = 0;
  // Takes a written record; returns the record as kept.
  // REQUIRES: the caller holds r's lock.
  virtual Result<RecordPtr> Set(const RecordPtr& r) = 0;
};

using ValueProviderPtr = std::shared_ptr<ValueProvider>;

// A read-only provider from a function; Set answers ErrReadOnly.
class SimpleValueGetterFunc final : public ValueProvider {
 public:
  using Fn = std::function<Result<RecordList>(std::string_view keyOrPrefix)>;
  explicit SimpleValueGetterFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<RecordList> Get(std::string_view keyOrPrefix) override { return fn_(keyOrPrefix); }
  Result<RecordPtr> Set(const RecordPtr&) override { return errors::Unexpected(ErrReadOnly()); }

 private:
  Fn fn_;
};

// A write-only provider from a function; Get answers ErrWriteOnly.
class SimpleValueSetterFunc final : public ValueProvider {
 public:
  using Fn = std::function<Result<RecordPtr>(const RecordPtr&)>;
  explicit SimpleValueSetterFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<RecordList> Get(std::string_view) override { return errors::Unexpected(ErrWriteOnly()); }
  Result<RecordPtr> Set(const RecordPtr& r) override { return fn_(r); }

 private:
  Fn fn_;
};

// PushFunc announces changed records to the database's subscribers. Before
// the registry is injected it does nothing.
using PushFunc = std::function<void(const RecordList& records)>;

class Registry : public std::enable_shared_from_this<Registry> {
 public:
  static std::shared_ptr<Registry> New();

  // Register adds a provider for a key or a prefix ending in "/". A key a
  // registered prefix covers, an equal key, or a prefix covering a
  // registered key fails with ErrKeyTaken ("...: found provider on <key>").
  Result<PushFunc> Register(std::string_view keyOrPrefix, ValueProviderPtr provider);
  // Registers the registry as the storage of the database name (which must
  // be registered with the storage type "injected"); ErrInjected the second
  // time.
  Error InjectAsDatabase(const std::string& name);
  // The injected database name; empty before injection.
  std::string DatabaseName() const;
  // All registered keys and prefixes in key order.
  std::vector<std::string> GetRegistrationKeys() const;

  // Storage operations (keys within the database).
  // The record with exactly key; the database's ErrNotFound when no provider
  // or record answers.
  Result<RecordPtr> Get(std::string_view key);
  // Hands r to the provider of its key; ErrKeyUnmanaged when none.
  // REQUIRES: the caller holds r's lock.
  Result<RecordPtr> Put(const RecordPtr& r);
  // Streams the records of every provider under q's prefix that q accepts
  // and the caller may see.
  Result<IteratorPtr> Query(database::query::Query& q, bool local, bool internal);

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

 private:
  Registry() = default;
  struct Keyed;
  using KeyedPtr = std::shared_ptr<Keyed>;

  void push(const RecordList& records) const;
  KeyedPtr getMatchingProvider(std::string_view key) const;
  std::vector<KeyedPtr> collectProviders(std::string_view prefix) const;

  mutable std::shared_mutex l_;
  utils::radix::Tree<KeyedPtr> providers_;            // guarded by l_
  std::weak_ptr<database::Controller> dbController_;  // guarded by l_
  std::string dbName_;                                // guarded by l_
};

using RegistryPtr = std::shared_ptr<Registry>;

// The process-wide registry, injected as "runtime" by the module "runtime".
Registry& DefaultRegistry();
RegistryPtr DefaultRegistryPtr();

}  // namespace foundation::runtime
