/*
 * Converts a plugin's notification into a host notification, posts it and arranges for the user's
 * choice to travel back. An action of no known kind keeps an empty type, and CreateNotification
 * takes that as the sign that an answer has to be forwarded. In that case an action function and a
 * watcher on the stream's context share the notification, and its lock keeps the watcher from
 * judging it while an answer is being handed over. The order is fixed: action function, Save,
 * watcher.
 */
#include "firewall/plugin/shared/notification/host.hpp"

#include <utility>

#include "foundation/concurrency/select.hpp"

namespace firewall::plugin::shared::notification {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
namespace notes = foundation::notifications;
using foundation::Error;
using foundation::Result;

// The kind that is set picks both type and payload: open_page with "settings" gives the type
// open-page and the value "settings". With no kind set, Type and Payload keep their defaults.
notes::Action NotificationActionTypeFromProto(const pb::NotificationAction& action) {
  notes::Action a;
  a.ID = action.id();
  a.Text = action.text();
  switch (action.action_type_case()) {
    case pb::NotificationAction::kOpenUrl:
      a.Type = std::string(notes::ActionTypeOpenURL);
      a.Payload = notes::OpenURLPayload(action.open_url());
      break;
    case pb::NotificationAction::kOpenPage:
      a.Type = std::string(kActionTypeOpenPage);
      a.Payload = foundation::structs::Value(action.open_page());
      break;
    case pb::NotificationAction::kOpenSetting:
      a.Type = std::string(notes::ActionTypeOpenSetting);
      a.Payload = notes::OpenSettingPayload(
          {.Key = action.open_setting().key(), .Profile = action.open_setting().profile()});
      break;
    case pb::NotificationAction::kOpenProfile:
      a.Type = std::string(kActionTypeOpenProfile);
      a.Payload = foundation::structs::Value(action.open_profile());
      break;
    case pb::NotificationAction::kInjectEventId:
      a.Type = std::string(kActionTypeInjectEvent);
      a.Payload = foundation::structs::Value(action.inject_event_id());
      break;
    case pb::NotificationAction::kWebhook: {
      const auto& w = action.webhook();
      a.Type = std::string(notes::ActionTypeWebhook);
      // Any result action other than DISPLAY becomes "ignore", including numbers without a name
      // such as 5.
      a.Payload = notes::WebhookPayload({
          .Method = w.method(),
          .URL = w.url(),
          .Payload = foundation::structs::Value(w.payload()),
          .ResultAction =
              w.result_action() == pb::WEBHOOK_RESULT_ACTION_DISPLAY ? "display" : "ignore",
      });
      break;
    }
    default:
      break;  // answered by the plugin itself
  }
  return a;
}

notes::NotificationPtr NotificationFromProto(const pb::Notification* n) {
  if (n == nullptr) return nullptr;
  auto out = std::make_shared<notes::Notification>();
  out->EventID = n->event_id();
  out->GUID = n->guid();
  switch (n->type()) {
    case pb::NOTIFICATION_TYPE_WARNING:
      out->Type = notes::Type::Warning;
      break;
    case pb::NOTIFICATION_TYPE_PROMPT:
      out->Type = notes::Type::Prompt;
      break;
    case pb::NOTIFICATION_TYPE_ERROR:
      out->Type = notes::Type::Error;
      break;
    // Also takes type numbers that have no case here: 7 becomes Info.
    default:
      out->Type = notes::Type::Info;
  }
  out->Title = n->title();
  out->Category = n->category();
  out->Message = n->message();
  out->ShowOnSystem = n->show_on_system();
  out->Expires = n->expires();
  switch (n->state()) {
    case pb::NOTIFICATION_STATE_ACTIVE:
      out->State = std::string(notes::Active);
      break;
    case pb::NOTIFICATION_STATE_RESPONDED:
      out->State = std::string(notes::Responded);
      break;
    case pb::NOTIFICATION_STATE_EXECUTED:
      out->State = std::string(notes::Executed);
      break;
    // An unset or unknown state is left empty instead of being guessed.
    default:
      out->State.clear();
  }
  for (const auto& action : n->actions()) {
    out->AvailableActions.push_back(
        std::make_shared<notes::Action>(NotificationActionTypeFromProto(action)));
  }
  // SelectedActionID stays empty, which the watcher in CreateNotification reads as "no answer
  // yet".
  return out;
}

Result<cc::Channel<std::string>> HostNotificationServer::CreateNotification(
    const cc::Context& ctx, const pb::Notification& notification) {
  auto n = NotificationFromProto(&notification);
  // One slot lets the single answer be handed over even when nobody is receiving at that moment.
  cc::Channel<std::string> answers(1);

  bool answered_by_plugin = false;
  // One action without a type is enough, even when the others have one.
  for (const auto& a : n->AvailableActions) answered_by_plugin |= a->Type.empty();

  if (answered_by_plugin) {
    // The function keeps copies of the timeout and names, so it does not need this server object,
    // and a later change to forward_timeout does not reach a notification already posted.
    n->SetActionFunction([answers, timeout = forward_timeout, event_id = n->EventID,
                          plugin = plugin_name_](const cc::Context& action_ctx,
                                                 notes::Notification& self) -> Error {
      // Held until the answer is handed over, so that the deletion at the
      // stream's end sees the choice.
      self.Lock();
      std::string selected = self.SelectedActionID;
      Error err;
      auto got = cc::SelectFor(std::chrono::duration_cast<cc::Duration>(timeout),
                               {cc::SendCase(answers, selected), cc::DoneCase(action_ctx)});
      // A negative index means that neither case was ready within the timeout. If the action's own
      // context ends first, the index is 1 and no error is returned.
      if (got.index < 0) {
        err =
            errors::Errorf("failed to forward selected action id for notification {} to plugin {}",
                           event_id, plugin);
      }
      // Closed on each outcome, so the reader sees the end of the channel whether or not an answer
      // was sent.
      answers.Close();
      self.Unlock();
      return err;
    });
    // Saved before the end of the stream is watched for: a stream that has
    // already ended must find the key set and take the notification back.
    n->Save();
    (void)cc::AfterFunc(ctx, [n] {
      // Taking the lock waits for a forwarding in progress, so an answer on its way is not
      // mistaken for a missing one.
      n->Lock();
      // One without title and message was never shown: nothing to take back.
      bool unanswered = n->SelectedActionID.empty() && n->KeyIsSet();
      n->Unlock();
      if (unanswered) n->Delete();
    });
  } else {
    // No choice will be forwarded, so the channel ends empty. No watcher is set either, and the
    // end of ctx leaves the notification in place.
    answers.Close();
    n->Save();
  }
  return answers;
}

}  // namespace firewall::plugin::shared::notification
