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
// finds it full is dropped for that subscriber, so writers never wait on a
// subscriber. The writer matches a change against the subscriptions (under
// the record's lock); when at most Notifier::kInlineMax match and no earlier
// change is still on its way, it hands the change to their feeds itself.
// Otherwise the database's notifier thread does, so that waking many
// readers is not the writer's cost. Each subscription gets the changes in
// the order they were announced.
//
// A key's store and its push form one turn of the key (KeyTurns), so the
// pushes of one key reach the subscribers in the order of its stores;
// writers of other keys do not wait for it, and as the push never waits on
// a subscriber, neither does the turn. A storage's Put and Delete thus run
// in the key's turn and must not wait for another writer of the same key.
// A storage that announces its own changes (storage::Announcer) orders
// them itself and takes no turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/concurrency/channel.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/key_turns.hpp"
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

using Subscriptions = std::vector<std::shared_ptr<Subscription>>;

// Hands changes to the feeds of their subscriptions, in the order they were
// posted, on the poster's thread or on a thread of its own (started on
// first need; ended by Close once everything posted is delivered).
class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  // Changes matched by at most this many subscriptions are delivered by
  // their poster when nothing else is under way.
  static constexpr size_t kInlineMax = 4;
  // Changes waiting for the thread; a poster that finds no room waits for
  // it (the thread never waits on a subscriber, only for work).
  static constexpr size_t kQueueCapacity = 4096;
  // Changes the thread takes at once; each subscription's share of them is
  // handed over in one go, which wakes its reader once.
  static constexpr size_t kBatchMax = 256;
  // The least time between two hand-overs of the thread while changes keep
  // coming.
  static constexpr std::chrono::microseconds kPace{1000};

  struct Change {
    RecordPtr r;
    std::shared_ptr<const Subscriptions> subs;
    std::vector<uint32_t> matched;  // indexes into *subs
  };

  void Post(Change c);
  // Returns once everything posted before the call has been delivered.
  void WaitIdle();
  void Close();

 private:
  bool startLocked();
  void run();
  static void deliver(std::deque<Change>& batch);

  std::mutex mu_;
  std::condition_variable workCv_;    // the thread waits for changes
  std::condition_variable othersCv_;  // posters wait for room, WaitIdle for the end
  std::deque<Change> queue_;          // guarded by mu_
  bool busy_ = false;                 // guarded by mu_; a delivery is under way
  bool running_ = false;              // guarded by mu_; the thread runs
  bool closed_ = false;               // guarded by mu_
};

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  Controller(Database db, storage::InterfacePtr s, bool shadowDelete)
      : database_(std::move(db)),
        storage_(std::move(s)),
        shadowDelete_(shadowDelete),
        announces_(dynamic_cast<storage::Announcer*>(storage_.get()) != nullptr) {}
  ~Controller();

  const Database& GetDatabase() const { return database_; }
  bool ShadowDelete() const { return shadowDelete_; }

  bool ReadOnly() { return storage_->ReadOnly(); }
  bool Injected() { return storage_->Injected(); }
  // Pre-get hooks, storage, post-get hooks under the record's lock, validity.
  Result<RecordPtr> Get(std::string_view key);
  // The metadata only; no hooks, no record lock.
  Result<std::shared_ptr<record::Meta>> GetMeta(std::string_view key);
  // Pre-put hooks, then the store and the push to the subscribers in the
  // key's turn. REQUIRES: the caller holds r's lock.
  Error Put(const RecordPtr& r);
  // A batch straight into the storage (no hooks, no subscribers). Refused
  // batches have their error waiting in Result and a closed Records sink.
  storage::Batch PutMany();
  Result<storage::IteratorPtr> Query(query::Query& q, bool local, bool internal);
  // Announces a changed record of an injected storage to the subscribers;
  // takes no turn, so a component may call it under its own locks (and
  // from within its storage's Put).
  void PushUpdate(const RecordPtr& r);
  Error Maintain(const Context& ctx);
  Error MaintainThorough(const Context& ctx);
  Error MaintainRecordStates(const Context& ctx, storage::TimePoint purgeDeletedBefore);
  std::pair<int, Error> Purge(const Context& ctx, query::Query& q, bool local, bool internal);
  Error Shutdown();
  // Removes an injected database's controller from the registry.
  void Withdraw();

  // Returns once every change announced before the call is in the feeds.
  void WaitNotified() { notifier_->WaitIdle(); }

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
  const bool announces_;  // the storage pushes its own changes
  KeyTurns turns_;
  std::shared_mutex hooksLock_;
  std::vector<std::shared_ptr<RegisteredHook>> hooks_;  // guarded by hooksLock_
  std::shared_mutex subscriptionLock_;
  // Replaced, never changed, so that a writer matches against a snapshot.
  std::shared_ptr<const Subscriptions> subscriptions_ =
      std::make_shared<const Subscriptions>();  // guarded by subscriptionLock_
  const std::shared_ptr<Notifier> notifier_ = std::make_shared<Notifier>();
};

using ControllerPtr = std::shared_ptr<Controller>;

// The controller of a database, created with its storage on first use.
Result<ControllerPtr> getController(std::string_view name);
// Hands in the storage of a database registered as "injected".
Result<ControllerPtr> InjectDatabase(const std::string& name, storage::InterfacePtr s);
// A snapshot of all controllers.
std::vector<ControllerPtr> duplicateControllers();

}  // namespace foundation::database
