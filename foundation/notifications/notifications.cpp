/*
 * Keeps the live notifications in a registry keyed by event ID and carries each through posting,
 * answering and deletion. A save fills in missing fields under the notification's own mutex, then
 * registers it and pushes a detached copy under the registry's lock; a delete marks it first and
 * unregisters it afterwards. An answer moves the state from active to responded, and to executed
 * once a worker or a receiver has taken it. Module failures attached to a notification are
 * resolved outside its mutex.
 */
#include "foundation/notifications/notifications.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/utils/uuid.hpp"

namespace foundation::notifications {

namespace record = database::record;

namespace {

// mu is the innermost lock: pushCopy takes it under notsLock and a first save takes it under a
// notification's mutex, so no code holding mu may take either of those.
struct Package {
  std::shared_mutex notsLock;
  std::map<std::string, NotificationPtr, std::less<>> nots;  // guarded by notsLock
  std::mutex mu;
  std::shared_ptr<database::Controller> dbController;  // guarded by mu
  std::function<bool()> useSystemNotifications;        // guarded by mu
  std::atomic<modules::Module*> module{nullptr};
};

Package& P() {
  // Never freed, so workers still running during static destruction can use it.
  static auto* p = new Package();
  return *p;
}

std::shared_ptr<database::Controller> controller() {
  std::lock_guard l(P().mu);
  return P().dbController;
}

bool useSystemNotifications() {
  std::function<bool()> get;
  {
    std::lock_guard l(P().mu);
    // Copied out so that the getter runs without mu held; a getter that took mu itself would
    // otherwise deadlock.
    get = P().useSystemNotifications;
  }
  return get ? get() : true;
}

// Hands a copy of a notification to the subscribers (one that writes what
// it received back through the database must not meet the live
// notification). Called under the registry's write lock, so that pushes of
// one event ID go out in the order of the registry's changes; the push
// never waits on a subscriber.
void pushCopy(const NotificationPtr& copy) {
  auto c = controller();
  if (c && !database::IsShuttingDown()) c->PushUpdate(copy);
}

// Goes through JSON text so the payload becomes a plain value with the field names from Describe.
// A failure in either direction yields an empty value, not an error.
template <class T>
structs::Value toValue(const T& v) {
  auto text = structs::MarshalJSON(v);
  if (!text) return {};
  auto val = structs::ParseJSONValue(*text);
  return val ? std::move(*val) : structs::Value{};
}

NotificationPtr notify(Type t, std::string id, std::string title, std::string msg,
                       bool showOnSystem, std::vector<Action> actions) {
  auto n = std::make_shared<Notification>();
  n->EventID = std::move(id);
  n->Type = t;
  n->Title = std::move(title);
  n->Message = std::move(msg);
  n->ShowOnSystem = showOnSystem;
  if (actions.empty()) {
    // Without actions the user still needs something to choose, so an "OK" button with the ID
    // "ack" and no action type is added.
    n->AvailableActions.push_back(std::make_shared<Action>(Action{"ack", "OK", "", {}}));
  } else {
    for (auto& a : actions) n->AvailableActions.push_back(std::make_shared<Action>(std::move(a)));
  }
  n->save(true);
  return n;
}

// Holds a notification's own mutex (not its event data).
class MuGuard {
 public:
  // The qualified call selects Base's own Lock, even where a derived class supplies another one.
  explicit MuGuard(record::Base& r) : r_(r) { r_.Base::Lock(); }
  ~MuGuard() { r_.Base::Unlock(); }
  MuGuard(const MuGuard&) = delete;
  MuGuard& operator=(const MuGuard&) = delete;

 private:
  record::Base& r_;
};

}  // namespace

structs::Value OpenURLPayload(std::string_view url) { return structs::Value(url); }
structs::Value OpenSettingPayload(const ActionTypeOpenSettingPayload& p) { return toValue(p); }
structs::Value WebhookPayload(const ActionTypeWebhookPayload& p) { return toValue(p); }

NotificationPtr NotifyInfo(std::string id, std::string title, std::string msg,
                           std::vector<Action> actions) {
  return notify(Type::Info, std::move(id), std::move(title), std::move(msg), false,
                std::move(actions));
}
// Warnings and errors ask for the desktop as well, unlike infos; the first save clears that flag
// when the user's setting is off.
NotificationPtr NotifyWarn(std::string id, std::string title, std::string msg,
                           std::vector<Action> actions) {
  return notify(Type::Warning, std::move(id), std::move(title), std::move(msg), true,
                std::move(actions));
}
NotificationPtr NotifyError(std::string id, std::string title, std::string msg,
                            std::vector<Action> actions) {
  return notify(Type::Error, std::move(id), std::move(title), std::move(msg), true,
                std::move(actions));
}

// Accepts null and hands it back. Unlike the three functions above, it leaves an empty action list
// empty.
NotificationPtr Notify(NotificationPtr n) {
  if (n) n->save(true);
  return n;
}

void Notification::Save() { save(true); }

void Notification::save(bool push) { (void)saveAs(push, Entry::Always); }

// Works in two steps, because the notification's mutex and the registry's lock are never held
// together. What the second step needs (ID, key, copy and sequence number) is taken in the first,
// and the second rechecks what may have changed in between.
bool Notification::saveAs(bool push, Entry entry) {
  std::string eventID, key;
  NotificationPtr copy;
  uint64_t seq = 0;
  {
    Base::Lock();
    if (Title.empty() && Message.empty()) {
      Base::Unlock();
      log::Warning("notifications: ignoring notification without Title or Message");
      return false;
    }
    if (auto meta = GetMeta(); meta && meta->IsDeleted()) {
      Base::Unlock();
      log::Tracef("notifications: not saving deleted notification {}", EventID);
      return false;
    }
    // The order matters: the GUID and the key are both built from EventID, so it has to be filled
    // first.
    if (EventID.empty()) EventID = "unknown:" + utils::DerivedInstanceUUID(Message).String();
    if (GUID.empty()) GUID = utils::RandomUUID(EventID).String();
    if (State.empty()) State = std::string(Active);
    // Runs at the first save only, so the desktop setting is applied once and a later change
    // leaves this notification alone. Event ID "a" gives the key "notifications:all/a".
    if (!KeyIsSet()) {
      (void)SetKey("notifications:all/" + EventID);
      if (!useSystemNotifications()) ShowOnSystem = false;
    }
    UpdateMeta();
    // Numbered in the same locked section as the copy, so a higher number means a newer state.
    seq = ++changeSeq_;
    if (push) copy = snapshotLocked();
    eventID = EventID;
    key = Key();
    Base::Unlock();
  }
  std::unique_lock l(P().notsLock);
  // Deleted since it was unlocked: the delete may have looked for it already.
  if (deleted_.set.load()) return false;
  auto it = P().nots.find(eventID);
  const Notification* current = it == P().nots.end() ? nullptr : it->second.get();
  switch (entry) {
    case Entry::Always:
      break;
    case Entry::IfStill:
      // Replaced by a newer notification of the event: that one stays.
      if (current != this) return false;
      break;
    case Entry::IfNoneLive:
      // isDeleted reads an atomic, so the other notification need not be locked while the registry
      // is.
      if (current != nullptr && current != this && !current->isDeleted()) return false;
      break;
  }
  if (it == P().nots.end()) {
    P().nots.emplace(eventID, shared_from_this());
  } else {
    it->second = shared_from_this();
  }
  // Saves can arrive here out of order. If number 5 comes before number 4, 5 is pushed and 4
  // pushes nothing, yet both return true because the notification is registered.
  if (copy && seq > pushed_.seq) {
    pushed_.seq = seq;
    log::Tracef("notifications: pushing update for {} to subscribers", key);
    pushCopy(copy);
  }
  return true;
}

void Notification::deleteNotification(bool push) {
  modules::Module* attached = nullptr;
  std::string eventID;
  NotificationPtr copy;
  Base::Lock();
  eventID = EventID;
  // A notification that was never saved has no metadata yet, and the deletion mark needs a place
  // that the pushed copy carries along.
  if (!GetMeta()) CreateMeta();
  GetMeta()->Delete();
  // Must precede Resolve as well: the failure mirror then takes this notification for absent and
  // does not delete it again.
  deleted_.set.store(true);
  ++changeSeq_;
  // Closing wakes those waiting on Expired(); dropping the signal keeps a repeated delete from
  // closing it twice.
  if (expiredTrigger_) {
    expiredTrigger_->Close();
    expiredTrigger_.reset();
  }
  if (push) copy = snapshotLocked();
  // Taking the pointer out under the lock means that either the delete or the answer resolves the
  // failure, not both.
  attached = std::exchange(belongsTo_, nullptr);
  Base::Unlock();
  // Resolved after unlocking: the failure mirror looks this notification up.
  if (attached) attached->Resolve(eventID);
  std::unique_lock l(P().notsLock);
  auto it = P().nots.find(eventID);
  // Only the registered notification is deleted for the subscribers: one
  // replaced by a newer notification of the event leaves that one shown.
  if (it == P().nots.end() || it->second.get() != this) return;
  P().nots.erase(it);
  if (copy) pushCopy(copy);
}

void Notification::Delete() { deleteNotification(true); }

NotificationPtr Notification::snapshotLocked() const {
  // The copy constructor shares metadata and actions through their pointers, so both are cloned
  // below. Function, channel, signal and module stay with the original: an answer given to the
  // copy alone would run nothing.
  auto c = std::make_shared<Notification>(*this);
  if (auto m = GetMeta()) c->SetMeta(std::make_shared<record::Meta>(*m));
  for (auto& a : c->AvailableActions) {
    if (a) a = std::make_shared<Action>(*a);
  }
  c->belongsTo_ = nullptr;
  c->actionFunction_ = nullptr;
  c->actionTrigger_.reset();
  c->expiredTrigger_.reset();
  return c;
}

std::shared_ptr<Notification> Notification::SetActionFunction(NotificationActionFn fn) {
  MuGuard l(*this);
  actionFunction_ = std::move(fn);
  return shared_from_this();
}

concurrency::Channel<std::string> Notification::Response() {
  MuGuard l(*this);
  // Created on first use, so a selection made before the first call finds no channel and offers
  // nothing.
  if (!actionTrigger_) actionTrigger_.emplace(0);
  return *actionTrigger_;
}

concurrency::Signal Notification::Expired() {
  MuGuard l(*this);
  if (!expiredTrigger_) expiredTrigger_.emplace();
  return *expiredTrigger_;
}

void Notification::Update(int64_t expires) {
  bool changed = false;
  {
    MuGuard l(*this);
    auto meta = GetMeta();
    int64_t modified = meta ? meta->Modified : 0;
    // With a last change at 100, a call at 109 is ignored (100 > 99) and one at 110 passes.
    // Without metadata the time counts as 0.
    if (State == Active && modified <= record::Now() - 10) {
      Expires = expires;
      changed = true;
    }
  }
  // Only while it is the one shown: a replaced notification is not sent again.
  if (changed) (void)saveAs(true, Entry::IfStill);
}

bool Notification::isExpired() {
  MuGuard l(*this);
  // Zero or less means no expiry. The limit itself is still valid: with Expires at 100, it has
  // expired from 101 on.
  return Expires > 0 && Expires < record::Now();
}

// The selection is recorded under the lock; the action function's worker is
// started and the ID offered after unlocking, so a receiver that locks the
// notification, or one that keeps receiving, cannot stall its owner.
void Notification::selectAndExecuteAction(const std::string& id) {
  NotificationActionFn fn;
  std::optional<concurrency::Channel<std::string>> ch;
  std::string selectedEventID;
  {
    MuGuard l(*this);
    // Check and change share one locked section, so of two selections at once only the first goes
    // on.
    if (State != Active) return;
    State = std::string(Responded);
    SelectedActionID = id;
    fn = actionFunction_;
    ch = actionTrigger_;
    selectedEventID = EventID;
  }
  bool handedOver = false;
  if (fn) {
    // Keeps the notification alive until the worker is done, even if it is deleted meanwhile.
    auto self = shared_from_this();
    auto run = [self, fn](const concurrency::Context& ctx) -> Error { return fn(ctx, *self); };
    Error err;
    if (modules::Module* m = P().module.load()) {
      err = m->TryStartWorker("notification action execution", run);
    } else {
      err = concurrency::TrySpawn([run] { (void)run(concurrency::Context::Background()); });
    }
    // An action that never ran leaves the notification responded, not executed.
    if (err) {
      log::Warningf("notifications: cannot run the action of {}: {}", selectedEventID, err);
    } else {
      // Means the worker was started, not that the action succeeded.
      handedOver = true;
    }
  }
  if (ch) {
    for (int i = 0; i < detail::kMaxOffers; ++i) {
      // SendFor's result is true when nobody took the ID within 100 ms, which ends the loop. With
      // two receivers waiting once each, two offers are taken and the third times out.
      if (ch->SendFor(std::chrono::milliseconds(100), id)) break;
      handedOver = true;
    }
  }
  // With neither a worker nor a receiver the state stays responded, and an attached failure
  // remains until the notification is deleted.
  if (!handedOver) return;
  modules::Module* attached = nullptr;
  std::string eventID;
  {
    MuGuard l(*this);
    // The mutex was free during the hand-over, so the state is advanced only if this same
    // selection still stands.
    if (State == Responded && SelectedActionID == id) {
      State = std::string(Executed);
      attached = std::exchange(belongsTo_, nullptr);
      eventID = EventID;
    }
  }
  if (attached) attached->Resolve(eventID);
}

void Notification::AttachToModule(modules::Module* m) {
  if (!m) {
    log::Warningf("notifications: invalid usage: cannot attach {} to nil module", EventID);
    return;
  }
  MuGuard l(*this);
  if (State != Active) {
    log::Warningf("notifications: cannot attach module to inactive notification {}", EventID);
    return;
  }
  if (belongsTo_) {
    log::Warningf("notifications: cannot override attached module for notification {}", EventID);
    return;
  }
  belongsTo_ = m;
  switch (Type) {
    case Type::Info:
      m->Hint(EventID, Title, Message);
      break;
    case Type::Warning:
      m->Warning(EventID, Title, Message);
      break;
    case Type::Error:
      m->Error(EventID, Title, Message);
      break;
    // A prompt has no matching failure level, so it is reported as an error with a note added to
    // the message.
    default:
      log::Warningf("notifications: incompatible type for attaching to module in notification {}",
                    EventID);
      m->Error(EventID, Title, Message + " [incompatible notification type]");
  }
}

void detachModuleLocked(Notification& n) { n.belongsTo_ = nullptr; }

// The returned pointer keeps the notification alive, but by the time the caller uses it, it may be
// deleted or replaced; callers check isDeleted.
std::pair<NotificationPtr, bool> getNotification(std::string_view eventID) {
  std::shared_lock l(P().notsLock);
  auto it = P().nots.find(eventID);
  if (it == P().nots.end()) return {nullptr, false};
  return {it->second, true};
}

std::vector<NotificationPtr> getNotsCopy() {
  std::shared_lock l(P().notsLock);
  std::vector<NotificationPtr> out;
  out.reserve(P().nots.size());
  for (auto& [_, n] : P().nots) out.push_back(n);
  return out;
}

namespace detail {
void setController(std::shared_ptr<database::Controller> c) {
  std::lock_guard l(P().mu);
  P().dbController = std::move(c);
}
void setModule(modules::Module* m) { P().module.store(m); }
modules::Module* getModule() { return P().module.load(); }
void setUseSystemNotifications(std::function<bool()> getter) {
  std::lock_guard l(P().mu);
  P().useSystemNotifications = std::move(getter);
}
// Only forgets the entries: nothing is marked deleted or pushed, and controller, module and getter
// stay set.
void resetForTesting() {
  std::unique_lock l(P().notsLock);
  P().nots.clear();
}
}  // namespace detail

}  // namespace foundation::notifications
