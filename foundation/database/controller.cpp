/*
 * Carries reads and writes of a database through its hooks to its storage and passes stored
 * records on to subscription feeds. Controllers live in the map of state() under controllersLock,
 * filled by getController on demand or by InjectDatabase; cancelling a hook or subscription finds
 * its controller there by name and its entry by query pointer. A Put runs the pre-put hooks,
 * stores, then matches the record against a snapshot of the subscriptions on the writer's thread.
 * Notifier delivers the matches on that thread or its own, with busy_ admitting one delivery at a
 * time so that order holds.
 */
#include "foundation/database/controller.hpp"

#include <algorithm>
#include <unordered_map>

#include "foundation/concurrency/spawn.hpp"

#include "foundation/database/internal.hpp"
#include "foundation/utils/quote.hpp"

namespace foundation::database {

using internal::state;

namespace {

// Callers of Get and GetMeta can thus test for one not-found value whichever storage is behind;
// other errors pass unchanged.
Error mapStorageError(const Error& err) {
  if (errors::Is(err, storage::ErrNotFound())) return ErrNotFound();
  return err;
}

// A refused batch: its outcome waits in Result, and its closed sink makes
// senders fail at once instead of waiting for a reader that never comes.
storage::Batch refusedBatch(const Error& err) {
  // Result has room for one error, so it can be left there before a reader arrives.
  storage::Batch b{concurrency::Channel<RecordPtr>(0), concurrency::Channel<Error>(1)};
  b.Records.Close();
  b.Result.TrySend(err);
  return b;
}

}  // namespace

// Controller

namespace {
// A hook that answers neither a record nor an error.
Error errNoRecordFromHook() { return errors::New("hook returned no record"); }
}  // namespace

Error Controller::runPreGet(std::string_view key) {
  std::shared_lock<std::shared_mutex> l(hooksLock_);
  for (auto& rh : hooks_) {
    if (!rh->GetHook().UsesPreGet()) continue;
    // No record is loaded yet, so the key prefix alone selects the hooks; the rest of the query is
    // not tested. The first error ends the read before storage is asked.
    if (!key.starts_with(rh->Query()->DatabaseKeyPrefix())) continue;
    if (Error err = rh->GetHook().PreGet(key)) return err;
  }
  return Error{};
}

Result<RecordPtr> Controller::runPostGet(RecordPtr r) {
  std::shared_lock<std::shared_mutex> l(hooksLock_);
  for (auto& rh : hooks_) {
    // Matches is tested on the record as the previous hook left it, so a replacement can decide
    // which later hooks run.
    if (!rh->GetHook().UsesPostGet() || !rh->Query()->Matches(*r)) continue;
    auto next = rh->GetHook().PostGet(r);
    if (!next) return next;
    // A null record would be dereferenced by the next hook's match or by the caller.
    if (!*next) return errors::Unexpected(errNoRecordFromHook());
    r = std::move(*next);
  }
  return r;
}

Result<RecordPtr> Controller::runPrePut(RecordPtr r) {
  std::shared_lock<std::shared_mutex> l(hooksLock_);
  for (auto& rh : hooks_) {
    if (!rh->GetHook().UsesPrePut() || !rh->Query()->Matches(*r)) continue;
    auto next = rh->GetHook().PrePut(r);
    if (!next) return next;
    if (!*next) return errors::Unexpected(errNoRecordFromHook());
    r = std::move(*next);
  }
  return r;
}

Result<RecordPtr> Controller::Get(std::string_view key) {
  if (IsShuttingDown()) return errors::Unexpected(ErrShuttingDown());
  if (Error err = runPreGet(key)) return errors::Unexpected(err);
  auto got = storage_->Get(key);
  if (!got) return errors::Unexpected(mapStorageError(got.error()));
  RecordPtr r = std::move(*got);
  r->Lock();
  // r is passed as a copy of the pointer: a hook may answer with a different record, yet the one
  // locked above is the one to unlock. Validity is read before unlocking, since it depends on
  // metadata the lock protects.
  auto out = runPostGet(r);
  bool valid = out && record::CheckValidity((*out)->GetMeta().get());
  r->Unlock();
  if (!out) return out;
  if (!valid) return errors::Unexpected(ErrNotFound());
  return out;
}

Result<std::shared_ptr<record::Meta>> Controller::GetMeta(std::string_view key) {
  if (IsShuttingDown()) return errors::Unexpected(ErrShuttingDown());
  std::shared_ptr<record::Meta> m;
  // Storages able to read metadata alone are asked for just that; for others the whole record is
  // loaded and its metadata taken.
  if (auto* mh = dynamic_cast<storage::MetaHandler*>(storage_.get())) {
    auto got = mh->GetMeta(key);
    if (!got) return errors::Unexpected(mapStorageError(got.error()));
    m = std::move(*got);
  } else {
    auto got = storage_->Get(key);
    if (!got) return errors::Unexpected(mapStorageError(got.error()));
    m = (*got)->GetMeta();
  }
  if (!record::CheckValidity(m.get())) return errors::Unexpected(ErrNotFound());
  return m;
}

Error Controller::Put(const RecordPtr& in) {
  if (IsShuttingDown()) return ErrShuttingDown();
  if (storage_->ReadOnly()) return ErrReadOnly();
  // Hooks run before the turn is taken because they may replace the record, and the turn must be
  // for the key that is really stored.
  auto hooked = runPrePut(in);
  if (!hooked) return hooked.error();
  RecordPtr r = std::move(*hooked);
  // Two writers of one key push in the order they stored: the store and the
  // push are one turn of the key.
  KeyTurns::Turn turn;
  if (!announces_) turn = turns_.Take(r->DatabaseKey());
  RecordPtr stored;
  auto m = r->GetMeta();
  // Without shadow delete, a record marked deleted is removed from storage, and r itself is
  // announced so that subscribers learn of the deletion. With shadow delete it is stored like
  // other records, mark included.
  if (!shadowDelete_ && m && m->IsDeleted()) {
    if (Error err = storage_->Delete(r->DatabaseKey())) return err;
    stored = r;
  } else {
    auto res = storage_->Put(r);
    if (!res) return res.error();
    stored = std::move(*res);
  }
  if (!stored) return errors::New("storage returned nil record after successful put operation");
  // An announcing storage reports its changes through PushUpdate; notifying here as well would
  // deliver them twice. The turn is still held at this point.
  if (!announces_) notifySubscribers(stored);
  return Error{};
}

storage::Batch Controller::PutMany() {
  if (IsShuttingDown()) return refusedBatch(ErrShuttingDown());
  if (storage_->ReadOnly()) return refusedBatch(ErrReadOnly());
  // Batches are an optional ability of a storage, discovered by the cast.
  auto* b = dynamic_cast<storage::Batcher*>(storage_.get());
  if (b == nullptr) return refusedBatch(ErrNotImplemented());
  return b->PutMany(shadowDelete_);
}

Result<storage::IteratorPtr> Controller::Query(query::Query& q, bool local, bool internal) {
  if (IsShuttingDown()) return errors::Unexpected(ErrShuttingDown());
  return storage_->Query(q, local, internal);
}

void Controller::PushUpdate(const RecordPtr& r) {
  if (IsShuttingDown()) return;
  notifySubscribers(r);
}

void Controller::notifySubscribers(const RecordPtr& r) {
  std::shared_ptr<const Subscriptions> subs;
  {
    // The lock covers only the copy of the pointer. Matching can go on unlocked because a
    // published list is replaced and not modified.
    std::shared_lock<std::shared_mutex> l(subscriptionLock_);
    subs = subscriptions_;
  }
  if (subs->empty()) return;
  const record::Meta* m = r->GetMeta().get();
  // Permissions are read from the metadata, so a record without it is announced to nobody.
  if (m == nullptr) return;
  Notifier::Change c;
  c.matched.reserve(subs->size());
  for (uint32_t i = 0; i < subs->size(); ++i) {
    const auto& sub = (*subs)[i];
    if (!m->CheckPermission(sub->Local(), sub->Internal())) continue;
    if (!sub->Query()->Matches(*r)) continue;
    // The index is valid only for this snapshot, which is why the snapshot travels with the
    // change.
    c.matched.push_back(i);
  }
  if (c.matched.empty()) return;
  c.r = r;
  c.subs = std::move(subs);
  notifier_->Post(std::move(c));
}

// There is no join: the thread owns a share of the Notifier, so it can finish the queue after the
// controller is gone.
Controller::~Controller() { notifier_->Close(); }

// Notifier

void Notifier::Post(Change c) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    // A change may be delivered here only if nothing precedes it. With 3 matches and an idle
    // notifier the poster delivers; with 5, or while a delivery runs, the change goes to the
    // thread's queue.
    const bool idle = !busy_ && queue_.empty();
    // Without a thread (none could be started, or closed) the posters take
    // turns; never ahead of a change still on its way.
    if (idle && (c.matched.size() <= kInlineMax || !startLocked())) {
      // Reserves the delivery before the mutex is released. Other posters can queue meanwhile, and
      // the thread holds back until busy_ is cleared.
      busy_ = true;
      l.unlock();
      std::deque<Change> one;
      one.push_back(std::move(c));
      deliver(one);
      l.lock();
      busy_ = false;
      // Changes queued during this delivery may have woken the thread while busy_ was still set,
      // so it has to be told again.
      workCv_.notify_one();
      othersCv_.notify_all();
      return;
    }
    if ((running_ || startLocked()) && queue_.size() < kQueueCapacity) {
      queue_.push_back(std::move(c));
      // The thread waits for the first change, or for a full batch while
      // it paces itself; other changes need no wake-up.
      if (queue_.size() == 1 || queue_.size() == kBatchMax) workCv_.notify_one();
      return;
    }
    // Reached when the queue is full or no thread can be had. After a wake-up everything is judged
    // anew, so this poster may end up delivering its change itself.
    othersCv_.wait(l);
  }
}

bool Notifier::startLocked() {
  // REQUIRES: mu_ is held.
  if (running_) return true;
  if (closed_) return false;
  // The thread's own reference keeps the Notifier alive until run returns.
  auto self = shared_from_this();
  if (Error err = concurrency::TrySpawn([self] { self->run(); })) {
    // The posters deliver themselves meanwhile; a later post tries again.
    return false;
  }
  // Setting this after the spawn is sound because run begins by taking mu_, which the caller still
  // holds.
  running_ = true;
  return true;
}

void Notifier::run() {
  std::unique_lock<std::mutex> l(mu_);
  // Far in the past, so the first change is not held back.
  auto last = std::chrono::steady_clock::time_point::min();
  for (;;) {
    // Closing alone does not end the thread; it leaves only once the queue is empty.
    workCv_.wait(l, [&] { return (!busy_ && !queue_.empty()) || (closed_ && queue_.empty()); });
    if (queue_.empty()) break;  // closed, and all delivered
    // Under a stream of changes, hand over at most once per kPace: each
    // hand-over wakes every reader once, whatever number of changes it
    // carries. A change after a quiet spell goes at once.
    auto until = last + kPace;
    if (std::chrono::steady_clock::now() < until) {
      // If the last hand-over ended at 0 and changes arrive at 0.2 ms and 0.6 ms, both leave
      // together at 1 ms. A full batch or Close cuts the wait short.
      workCv_.wait_until(l, until, [&] { return closed_ || queue_.size() >= kBatchMax; });
      if (busy_) continue;
    }
    std::deque<Change> batch;
    if (queue_.size() <= kBatchMax) {
      batch.swap(queue_);
    } else {
      // Takes the oldest changes first. With 600 queued, 256 go now; the 344 left are a full
      // batch, so the next 256 follow without pacing, and the last 88 wait for it.
      for (size_t i = 0; i < kBatchMax; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    busy_ = true;
    l.unlock();
    othersCv_.notify_all();  // room for waiting posters
    deliver(batch);
    // Drops the records and snapshots while mu_ is free, so destructors run by a last reference do
    // not hold up posters.
    batch.clear();
    last = std::chrono::steady_clock::now();
    l.lock();
    busy_ = false;
    othersCv_.notify_all();
  }
  // From here on closed_ prevents a new thread, and later posts are delivered by their posters.
  running_ = false;
  othersCv_.notify_all();
}

void Notifier::deliver(std::deque<Change>& batch) {
  // Runs without mu_; the caller must have set busy_, which keeps deliveries from overlapping.
  if (batch.size() == 1) {
    const Change& c = batch.front();
    // Never waits: a full feed loses this change for this subscriber only.
    for (uint32_t i : c.matched) (void)(*c.subs)[i]->Feed.TrySend(c.r);
    return;
  }
  // Each subscription's changes of the batch, in order, handed over in one
  // go.
  std::vector<std::pair<Subscription*, std::vector<const RecordPtr*>>> per;
  // Maps a subscription to its place in per. The pointer is the key because its index can differ
  // between snapshots: after an earlier entry is cancelled, index 2 becomes 1. If change A matches
  // X and Y and change B matches Y, per becomes X with A, and Y with A and B.
  std::unordered_map<Subscription*, size_t> index;
  for (const Change& c : batch) {
    for (uint32_t i : c.matched) {
      Subscription* sub = (*c.subs)[i].get();
      auto [it, added] = index.try_emplace(sub, per.size());
      if (added) per.emplace_back(sub, std::vector<const RecordPtr*>{});
      // Points into batch, which must stay unchanged until the loop below is done.
      per[it->second].second.push_back(&c.r);
    }
  }
  for (auto& [sub, records] : per) {
    for (const RecordPtr* r : records) (void)sub->Feed.TrySend(*r);
  }
}

void Notifier::WaitIdle() {
  std::unique_lock<std::mutex> l(mu_);
  // Waits for the queue as a whole, so changes posted during the wait can prolong it.
  othersCv_.wait(l, [&] { return !busy_ && queue_.empty(); });
}

void Notifier::Close() {
  std::lock_guard<std::mutex> l(mu_);
  // Returns without waiting for the deliveries. A second call does no harm, which matters as both
  // Shutdown and the destructor make one.
  closed_ = true;
  workCv_.notify_one();
  othersCv_.notify_all();
}

Error Controller::Maintain(const Context& ctx) {
  if (IsShuttingDown()) return ErrShuttingDown();
  // A storage without maintenance has nothing to do, so this succeeds.
  if (auto* m = dynamic_cast<storage::Maintainer*>(storage_.get())) return m->Maintain(ctx);
  return Error{};
}

Error Controller::MaintainThorough(const Context& ctx) {
  if (IsShuttingDown()) return ErrShuttingDown();
  if (auto* m = dynamic_cast<storage::Maintainer*>(storage_.get())) {
    return m->MaintainThorough(ctx);
  }
  return Error{};
}

Error Controller::MaintainRecordStates(const Context& ctx, storage::TimePoint purgeDeletedBefore) {
  if (IsShuttingDown()) return ErrShuttingDown();
  return storage_->MaintainRecordStates(ctx, purgeDeletedBefore, shadowDelete_);
}

std::pair<int, Error> Controller::Purge(const Context& ctx, query::Query& q, bool local,
                                        bool internal) {
  if (IsShuttingDown()) return {0, ErrShuttingDown()};
  if (auto* p = dynamic_cast<storage::Purger*>(storage_.get())) {
    return p->Purge(ctx, q, local, internal, shadowDelete_);
  }
  // Unlike maintenance, a purge that cannot be carried out is an error, so that a count of 0 is
  // not taken for an empty match.
  return {0, ErrNotImplemented()};
}

Error Controller::Shutdown() {
  // What was announced still reaches the feeds; the thread then ends.
  notifier_->Close();
  return storage_->Shutdown();
}

void Controller::Withdraw() {
  if (!storage_->Injected()) return;
  auto& s = state();
  std::unique_lock<std::shared_mutex> l(s.controllersLock);
  auto it = s.controllers.find(database_.Name);
  // The name may by now belong to another controller, which must stay. Once the entry is gone, a
  // storage can be injected under this name again.
  if (it != s.controllers.end() && it->second.get() == this) s.controllers.erase(it);
}

void Controller::addSubscription(std::shared_ptr<Subscription> sub) {
  std::unique_lock<std::shared_mutex> l(subscriptionLock_);
  if (IsShuttingDown()) return;
  // Writers may be reading the current list without the lock, so the addition goes into a copy.
  auto next = std::make_shared<Subscriptions>(*subscriptions_);
  next->push_back(std::move(sub));
  subscriptions_ = std::move(next);
}

std::shared_ptr<Subscription> Controller::removeSubscription(const query::Query* q) {
  std::unique_lock<std::shared_mutex> l(subscriptionLock_);
  auto it = std::find_if(subscriptions_->begin(), subscriptions_->end(),
                         [&](const auto& s) { return s->Query().get() == q; });
  if (it == subscriptions_->end()) return nullptr;
  // Takes a reference first, because replacing subscriptions_ below may free the list that it
  // points into.
  auto sub = *it;
  auto next = std::make_shared<Subscriptions>(*subscriptions_);
  // An iterator of the old list cannot be used on the copy, so the position is carried over as an
  // offset.
  next->erase(next->begin() + (it - subscriptions_->begin()));
  subscriptions_ = std::move(next);
  return sub;
}

void Controller::addHook(std::shared_ptr<RegisteredHook> h) {
  // Hooks are changed in place, unlike subscriptions, as each pass over them holds this lock
  // shared throughout. Adding therefore waits for running passes to finish.
  std::unique_lock<std::shared_mutex> l(hooksLock_);
  hooks_.push_back(std::move(h));
}

bool Controller::removeHook(const query::Query* q) {
  std::unique_lock<std::shared_mutex> l(hooksLock_);
  auto it = std::find_if(hooks_.begin(), hooks_.end(),
                         [&](const auto& h) { return h->Query().get() == q; });
  if (it == hooks_.end()) return false;
  // The exclusive lock means that no pass is still using the erased entry when this returns.
  hooks_.erase(it);
  return true;
}

// Hooks and subscriptions

Result<std::shared_ptr<RegisteredHook>> RegisterHook(QueryPtr q, std::shared_ptr<Hook> h) {
  if (Error err = q->Check()) return errors::Unexpected(err);
  // May start the database's storage if this is its first use.
  auto c = getController(q->DatabaseName());
  if (!c) return errors::Unexpected(c.error());
  auto rh = std::make_shared<RegisteredHook>(std::move(q), std::move(h));
  (*c)->addHook(rh);
  return rh;
}

Error RegisteredHook::Cancel() {
  auto c = getController(q_->DatabaseName());
  if (!c) return c.error();
  (*c)->removeHook(q_.get());
  return Error{};
}

Error Subscription::Cancel() {
  auto c = getController(q_->DatabaseName());
  if (!c) return c.error();
  // Removal comes first so that new snapshots no longer include the feed being closed. A repeated
  // Cancel gets nullptr and does not close it again.
  if (auto sub = (*c)->removeSubscription(q_.get())) sub->Feed.Close();
  return Error{};
}

// Controller registry

Result<ControllerPtr> getController(std::string_view name) {
  auto& s = state();
  if (!s.initialized.load()) return errors::Unexpected(errors::New("database not initialized"));
  {
    // The usual case, a controller already present, needs only a shared lock. This path also
    // serves existing controllers during shutdown.
    std::shared_lock<std::shared_mutex> l(s.controllersLock);
    auto it = s.controllers.find(name);
    if (it != s.controllers.end()) return it->second;
  }
  // Held until the controller is in the map, so two threads cannot start the same storage; lookups
  // of other databases wait meanwhile. Failures return before the map is touched, which lets a
  // later call try again.
  std::unique_lock<std::shared_mutex> l(s.controllersLock);
  if (s.shuttingDown.load()) return errors::Unexpected(ErrShuttingDown());
  // Another thread may have created it between the two locks.
  auto it = s.controllers.find(name);
  if (it != s.controllers.end()) return it->second;

  std::string n(name);
  auto db = internal::getDatabase(n);
  if (!db) {
    return errors::Unexpected(errors::Wrapf(db.error(), "could not start database {}", n));
  }
  // Such a storage has to be handed in through InjectDatabase and cannot be started from here.
  if (db->StorageType == kStorageTypeInjected) {
    return errors::Unexpected(errors::New("database storage is not injected"));
  }
  auto loc = internal::getLocation(n, db->StorageType);
  if (!loc) {
    return errors::Unexpected(
        errors::Wrapf(loc.error(), "could not start database {} (type {})", n, db->StorageType));
  }
  auto st = storage::StartDatabase(n, db->StorageType, *loc);
  if (!st) {
    return errors::Unexpected(
        errors::Wrapf(st.error(), "could not start database {} (type {})", n, db->StorageType));
  }
  // Read beforehand, because *db is moved from in the call below and the evaluation order of
  // arguments is not fixed.
  bool shadow = db->ShadowDelete;
  auto c = std::make_shared<Controller>(std::move(*db), std::move(*st), shadow);
  s.controllers.emplace(n, c);
  return c;
}

Result<ControllerPtr> InjectDatabase(const std::string& name, storage::InterfacePtr st) {
  auto& s = state();
  std::unique_lock<std::shared_mutex> l(s.controllersLock);
  if (s.shuttingDown.load()) return errors::Unexpected(ErrShuttingDown());
  if (s.controllers.contains(name)) {
    return errors::Unexpected(errors::Errorf("database \"{}\" already loaded", name));
  }
  Database db;
  {
    // Taken while controllersLock is held; code needing both must keep this order to avoid a
    // deadlock.
    std::lock_guard<std::mutex> g(s.registryLock);
    auto it = s.registry.find(name);
    if (it == s.registry.end()) {
      return errors::Unexpected(errors::Errorf("database {} not registered", utils::Quote(name)));
    }
    if (it->second->StorageType != kStorageTypeInjected) {
      return errors::Unexpected(
          errors::Errorf("database not of type {}", utils::Quote(kStorageTypeInjected)));
    }
    db = *it->second;
  }
  // Shadow delete is off for injected storages, so putting a record marked deleted calls their
  // Delete.
  auto c = std::make_shared<Controller>(std::move(db), std::move(st), false);
  s.controllers.emplace(name, c);
  return c;
}

// The copied pointers keep the controllers alive after the lock is released, so callers can do
// slow work on them, or call Withdraw, which needs the lock exclusively.
std::vector<ControllerPtr> duplicateControllers() {
  auto& s = state();
  std::shared_lock<std::shared_mutex> l(s.controllersLock);
  std::vector<ControllerPtr> out;
  out.reserve(s.controllers.size());
  for (auto& [name, c] : s.controllers) out.push_back(c);
  return out;
}

}  // namespace foundation::database
