// Notifications: messages to the user with a list of actions to choose from.
// The user's choice is handed to the poster, as a function run on a worker
// or as an action ID offered on the Response() channel.
//
// Concurrency: every notification has its own mutex (record lock). The
// registry's lock and a notification's mutex are never held together: save
// and delete touch the registry after unlocking, readers copy the registry
// before locking any notification. A deleted notification never enters the
// registry again.
//
// Subscribers of the database "notifications" get a notification's changes
// from the registry's step of its save or delete, under the registry's
// write lock: what they see last of an event ID is what is registered
// under it. A save pushes only while it registers (never a stale state of
// the notification after a newer one), a delete only for the notification
// it removes from the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"
#include "foundation/structs/value.hpp"

namespace foundation::database {
class Controller;
}
namespace foundation::modules {
class Module;
}

namespace foundation::notifications {

enum class Type : uint8_t { Info = 0, Warning = 1, Prompt = 2, Error = 3 };

using State = std::string;
inline constexpr std::string_view Active = "active";
inline constexpr std::string_view Responded = "responded";
inline constexpr std::string_view Executed = "executed";

using ActionType = std::string;
inline constexpr std::string_view ActionTypeNone = "";
inline constexpr std::string_view ActionTypeOpenURL = "open-url";
inline constexpr std::string_view ActionTypeOpenSetting = "open-setting";
inline constexpr std::string_view ActionTypeWebhook = "call-webhook";

struct ActionTypeOpenSettingPayload {
  std::string Key;
  std::string Profile;
  static auto Describe() {
    using structs::Field;
    return structs::Struct<ActionTypeOpenSettingPayload>(
        "notifications.ActionTypeOpenSettingPayload",
        Field("Key", &ActionTypeOpenSettingPayload::Key),
        Field("Profile", &ActionTypeOpenSettingPayload::Profile));
  }
};

struct ActionTypeWebhookPayload {
  std::string Method;
  std::string URL;
  structs::Value Payload;
  std::string ResultAction;  // "display" or "ignore"
  static auto Describe() {
    using structs::Field;
    return structs::Struct<ActionTypeWebhookPayload>(
        "notifications.ActionTypeWebhookPayload",
        Field("Method", &ActionTypeWebhookPayload::Method),
        Field("URL", &ActionTypeWebhookPayload::URL),
        Field("Payload", &ActionTypeWebhookPayload::Payload),
        Field("ResultAction", &ActionTypeWebhookPayload::ResultAction));
  }
};

struct Action {
  std::string ID;
  std::string Text;
  ActionType Type;
  structs::Value Payload;
  static auto Describe() {
    using structs::Field;
    return structs::Struct<Action>("notifications.Action", Field("ID", &Action::ID),
                                   Field("Text", &Action::Text), Field("Type", &Action::Type),
                                   Field("Payload", &Action::Payload));
  }
};

// Payload forms of the action types, as owned values (the payload is
// serialized with the notification).
structs::Value OpenURLPayload(std::string_view url);
structs::Value OpenSettingPayload(const ActionTypeOpenSettingPayload& p);
structs::Value WebhookPayload(const ActionTypeWebhookPayload& p);

class Notification;
using NotificationPtr = std::shared_ptr<Notification>;
using NotificationActionFn = std::function<Error(const concurrency::Context&, Notification&)>;

class Notification final : public database::record::Typed<Notification>,
                           public std::enable_shared_from_this<Notification> {
 public:
  std::string EventID;
  std::string GUID;
  notifications::Type Type = Type::Info;
  std::string Title;
  std::string Category;
  std::string Message;
  bool ShowOnSystem = false;
  structs::Value EventData;
  int64_t Expires = 0;
  notifications::State State;
  std::vector<std::shared_ptr<Action>> AvailableActions;
  std::string SelectedActionID;

  static auto Describe() {
    using structs::Field;
    return structs::Struct<Notification>(
        "notifications.Notification", Field("EventID", &Notification::EventID),
        Field("GUID", &Notification::GUID), Field("Type", &Notification::Type),
        Field("Title", &Notification::Title), Field("Category", &Notification::Category),
        Field("Message", &Notification::Message),
        Field("ShowOnSystem", &Notification::ShowOnSystem),
        Field("EventData", &Notification::EventData), Field("Expires", &Notification::Expires),
        Field("State", &Notification::State),
        Field("AvailableActions", &Notification::AvailableActions),
        Field("SelectedActionID", &Notification::SelectedActionID));
  }

  // Saves with an update to subscribers.
  void Save();
  std::shared_ptr<Notification> SetActionFunction(NotificationActionFn fn);
  // Selected action IDs are offered here (unbuffered).
  concurrency::Channel<std::string> Response();
  // Closed when the notification is deleted.
  concurrency::Signal Expired();
  // Sets a new expiry and resends, only while active and unchanged for at
  // least 10 seconds.
  void Update(int64_t expires);
  // Deletes with an update to subscribers.
  void Delete();
  // Resolves the module failure when the answer is handed over or the
  // notification is deleted.
  void AttachToModule(modules::Module* m);

  // Internal operations (also used by the database "notifications").
  void save(bool pushUpdate);
  // How a save enters the registry.
  enum class Entry : uint8_t {
    Always,      // registered under its event ID, replacing any other
    IfStill,     // only while it is the one registered (an answer's save)
    IfNoneLive,  // only while none, or a deleted one, is registered
  };
  // Saves; registers (and pushes) as entry says. Whether it was registered;
  // one left out keeps its changed state.
  bool saveAs(bool pushUpdate, Entry entry);
  void deleteNotification(bool pushUpdate);
  // Takes the notification's lock itself; see notifications.cpp.
  void selectAndExecuteAction(const std::string& id);
  bool isExpired();
  // Whether the notification was deleted; needs no lock.
  bool isDeleted() const { return deleted_.set.load(); }
  // A detached copy with metadata of its own, for readers outside the
  // package: a reader may lock or write it back while the notification
  // itself is locked by its owner. REQUIRES: the lock held (or an object no
  // other thread sees).
  NotificationPtr snapshotLocked() const;

 private:
  friend void detachModuleLocked(Notification& n);
  modules::Module* belongsTo_ = nullptr;
  NotificationActionFn actionFunction_;
  std::optional<concurrency::Channel<std::string>> actionTrigger_;
  std::optional<concurrency::Signal> expiredTrigger_;
  // Set once, with the deletion mark, before the delete touches the
  // registry: a save checks it under the registry's lock, so a delete that
  // overlaps a save either finds the notification registered or keeps it
  // out. A copy is another notification and starts unset.
  struct DeletedMark {
    std::atomic<bool> set{false};
    DeletedMark() = default;
    DeletedMark(const DeletedMark&) {}
    DeletedMark& operator=(const DeletedMark&) { return *this; }
  };
  DeletedMark deleted_;
  // Counts the saves and deletes (guarded by the lock); pushed_ holds the
  // count of the last state pushed (guarded by the registry's lock), so a
  // save that reaches the registry after a later one pushes nothing. A copy
  // has pushed nothing.
  uint64_t changeSeq_ = 0;
  struct PushedMark {
    uint64_t seq = 0;
    PushedMark() = default;
    PushedMark(const PushedMark&) {}
    PushedMark& operator=(const PushedMark&) { return *this; }
  };
  PushedMark pushed_;
};

// Detaches the module; REQUIRES: n's lock held.
void detachModuleLocked(Notification& n);

NotificationPtr NotifyInfo(std::string id, std::string title, std::string msg,
                           std::vector<Action> actions = {});
NotificationPtr NotifyWarn(std::string id, std::string title, std::string msg,
                           std::vector<Action> actions = {});
NotificationPtr NotifyError(std::string id, std::string title, std::string msg,
                            std::vector<Action> actions = {});
// Saves n with an update to subscribers and returns it.
NotificationPtr Notify(NotificationPtr n);

std::pair<NotificationPtr, bool> getNotification(std::string_view eventID);
std::vector<NotificationPtr> getNotsCopy();

namespace detail {
// The controller of the database "notifications"; null before its start.
void setController(std::shared_ptr<database::Controller> c);
// The module whose workers run the action functions.
void setModule(modules::Module* m);
modules::Module* getModule();
void setUseSystemNotifications(std::function<bool()> getter);
// Upper bound of taken offers per selection, so a receiver that keeps
// receiving cannot keep the offering going forever.
inline constexpr int kMaxOffers = 64;
// Empties the registry (tests).
void resetForTesting();
}  // namespace detail

}  // namespace foundation::notifications
