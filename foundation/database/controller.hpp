// Controllers: one per database in use, between the client interface and
// the database's storage. A controller checks the shutdown state, runs the
// hooks registered for its database, maps storage errors onto the
// database's error values and feeds changes to subscriptions.
//
// Hooks run in registration order while the controller holds its hook list
// for reading: a hook must not register or cancel hooks of the same
// database and must not lock the record it is handed (post-get hooks run
// under the record's lock held by the controller, pre-put hooks under the
// writer's).
//
// Each subscription's Feed has room for 1000 unread records; a change that
// finds it full is dropped for that subscriber, so writers never wait.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/concurrency/channel.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/query/query.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/database/storage/storage.hpp"

namespace foundation::database {

using RecordPtr = std::shared_ptr<record::Record>;
using QueryPtr = std::shared_ptr<query::Query>;

// Hook watches or changes the records of one database. Derive from
// HookBase and override the stages used.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual Result<RecordPtr> PostGet(RecordPtr r) = 0;
  virtual Error PreGet(std::string_view dbKey) = 0;
  virtual Result<RecordPtr> PrePut(RecordPtr r) = 0;
  virtual bool UsesPostGet() = 0;
  virtual bool UsesPreGet() = 0;
  virtual bool UsesPrePut() = 0;
};

class HookBase : public Hook {
 public:
  Result<RecordPtr> PostGet(RecordPtr r) override { return r; }
  Error PreGet(std::string_view) override { return Error{}; }
  Result<RecordPtr> PrePut(RecordPtr r) override { return r; }
  bool UsesPostGet() override { return false; }
  bool UsesPreGet() override { return false; }
  bool UsesPrePut() override { return false; }
};

// A hook with the query selecting its records; identified by the query
// object, so give every live hook a query object of its own.
class RegisteredHook {
 public:
  RegisteredHook(QueryPtr q, std::shared_ptr<Hook> h) : q_(std::move(q)), h_(std::move(h)) {}
  // Removes the hook; a hook already gone is no error.
  Error Cancel();
  const QueryPtr& Query() const { return q_; }
  Hook& GetHook() const { return *h_; }

 private:
  QueryPtr q_;
  std::shared_ptr<Hook> h_;
};

// RegisterHook validates q and adds h to the controller of q's database.
Result<std::shared_ptr<RegisteredHook>> RegisterHook(QueryPtr q, std::shared_ptr<Hook> h);

// A query's change feed; identified by the query object.
class Subscription {
 public:
  static constexpr size_t kFeedCapacity = 1000;

  Subscription(QueryPtr q, bool local, bool internal)
      : q_(std::move(q)), local_(local), internal_(internal) {}
  // Changed records; closed by Cancel.
  concurrency::Channel<RecordPtr> Feed{kFeedCapacity};
  // Removes the subscription and closes Feed; nothing found is no error.
  Error Cancel();
  const QueryPtr& Query() const { return q_; }
  bool Local() const { return local_; }
  bool Internal() const { return internal_; }

 private:
  QueryPtr q_;
  bool local_;
  bool internal_;
};

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  Controller(Database db, storage::InterfacePtr s, bool shadowDelete)
      : database_(std::move(db)), storage_(std::move(s)), shadowDelete_(shadowDelete) {}

  const Database& GetDatabase() const { return database_; }
  bool ShadowDelete() const { return shadowDelete_; }

  bool ReadOnly() { return storage_->ReadOnly(); }
  bool Injected() { return storage_->Injected(); }
  // Pre-get hooks, storage, post-get hooks under the record's lock, validity.
  Result<RecordPtr> Get(std::string_view key);
  // The metadata only; no hooks, no record lock.
  Result<std::shared_ptr<record::Meta>> GetMeta(std::string_view key);
  // REQUIRES: the caller holds r's lock.
  Error Put(const RecordPtr& r);
  // A batch straight into the storage (no hooks, no subscribers). Refused
  // batches have their error waiting in Result and a closed Records sink.
  storage::Batch PutMany();
  Result<storage::IteratorPtr> Query(query::Query& q, bool local, bool internal);
  // Announces a changed record of an injected storage to the subscribers.
  void PushUpdate(const RecordPtr& r);
  Error Maintain(const Context& ctx);
  Error MaintainThorough(const Context& ctx);
  Error MaintainRecordStates(const Context& ctx, storage::TimePoint purgeDeletedBefore);
  std::pair<int, Error> Purge(const Context& ctx, query::Query& q, bool local, bool internal);
  Error Shutdown();
  // Removes an injected database's controller from the registry.
  void Withdraw();

  void addSubscription(std::shared_ptr<Subscription> sub);
  void addHook(std::shared_ptr<RegisteredHook> h);
  // Removes the first entry with the same query object.
  bool removeHook(const query::Query* q);
  std::shared_ptr<Subscription> removeSubscription(const query::Query* q);

 private:
  Error runPreGet(std::string_view key);
  Result<RecordPtr> runPostGet(RecordPtr r);
  Result<RecordPtr> runPrePut(RecordPtr r);
  void notifySubscribers(const RecordPtr& r);

  const Database database_;
  const storage::InterfacePtr storage_;
  const bool shadowDelete_;
  std::shared_mutex hooksLock_;
  std::vector<std::shared_ptr<RegisteredHook>> hooks_;  // guarded by hooksLock_
  std::shared_mutex subscriptionLock_;
  std::vector<std::shared_ptr<Subscription>> subscriptions_;  // guarded by subscriptionLock_
};

using ControllerPtr = std::shared_ptr<Controller>;

// The controller of a database, created with its storage on first use.
Result<ControllerPtr> getController(std::string_view name);
// Hands in the storage of a database registered as "injected".
Result<ControllerPtr> InjectDatabase(const std::string& name, storage::InterfacePtr s);
// A snapshot of all controllers.
std::vector<ControllerPtr> duplicateControllers();

}  // namespace foundation::database
