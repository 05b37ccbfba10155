// Test doubles of the host's configuration and notification services.
//
// They behave as the host's own implementations do, seen from the plugin:
// watches get a channel with room for 10 that receives one value per watched
// key after every change and is closed when the watch's context ends; a
// notification gets a channel with room for one that is closed at once when
// the notification has no plain answer action, and otherwise carries one
// answer and is closed. A notification whose context ends unanswered is
// deleted. Tests drive them (Set, Answer) and look at what the plugin did.
// Create them with std::make_shared.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "firewall/plugin/shared/config/config.hpp"
#include "firewall/plugin/shared/notification/notification.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::plugin::shared::testing {

namespace pb = ::norvel::gatewright::plugin::proto;

class FakeConfigService final : public config::Service,
                                public std::enable_shared_from_this<FakeConfigService> {
 public:
  foundation::Result<pb::Value> GetValue(const foundation::concurrency::Context& ctx,
                                         const std::string& key) override;
  foundation::Error RegisterOption(const foundation::concurrency::Context& ctx,
                                   const pb::Option& option) override;
  foundation::Result<foundation::concurrency::Channel<pb::WatchChangesResponse>> WatchValue(
      const foundation::concurrency::Context& ctx, const std::vector<std::string>& keys) override;

  // Fail makes every later call fail with err (nil: succeed again).
  void Fail(foundation::Error err);
  // Set changes the value of key (registered or not) and, as a configuration
  // change, sends every watch one value per watched key that has a value.
  void Set(const std::string& key, const pb::Value& value);

  std::vector<pb::Option> Registered() const;
  // Keys of every watch opened so far, in order.
  std::vector<std::vector<std::string>> WatchedKeys() const;
  // Watches whose context has not ended.
  std::size_t ActiveWatches() const;
  // Waits until pred holds (checked after every change) or timeout passes.
  bool WaitFor(const std::function<bool()>& pred, foundation::concurrency::Duration timeout) const;

 private:
  struct Watch {
    std::vector<std::string> keys;
    foundation::concurrency::Channel<pb::WatchChangesResponse> values;
  };
  void endWatch(std::size_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  foundation::Error fail_;                         // guarded by mu_
  std::vector<pb::Option> registered_;             // guarded by mu_
  std::map<std::string, pb::Value> values_;        // guarded by mu_
  std::vector<std::vector<std::string>> watched_;  // guarded by mu_
  std::map<std::size_t, Watch> watches_;           // guarded by mu_
  std::size_t next_watch_ = 0;                     // guarded by mu_
  std::uint64_t version_ = 0;                      // guarded by mu_, counts changes
};

class FakeNotificationService final : public notification::Service,
                                      public std::enable_shared_from_this<FakeNotificationService> {
 public:
  foundation::Result<foundation::concurrency::Channel<std::string>> CreateNotification(
      const foundation::concurrency::Context& ctx, const pb::Notification& notification) override;

  // Fail makes every later call fail with err (nil: succeed again).
  void Fail(foundation::Error err);
  // Answer selects action_id on the pending notification event_id: the
  // answer goes into its channel, which is then closed. Fails when no such
  // notification waits for an answer.
  foundation::Error Answer(const std::string& event_id, const std::string& action_id);

  std::vector<pb::Notification> Posted() const;
  // Event ids of notifications deleted because their context ended unanswered.
  std::vector<std::string> Deleted() const;
  // Waits until pred holds (checked after every change) or timeout passes.
  bool WaitFor(const std::function<bool()>& pred, foundation::concurrency::Duration timeout) const;

 private:
  struct Pending {
    std::size_t id;
    foundation::concurrency::Channel<std::string> answers;
  };
  void expire(const std::string& event_id, std::size_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  foundation::Error fail_;                  // guarded by mu_
  std::vector<pb::Notification> posted_;    // guarded by mu_
  std::vector<std::string> deleted_;        // guarded by mu_
  std::map<std::string, Pending> pending_;  // guarded by mu_, by event id
  std::size_t next_id_ = 0;                 // guarded by mu_
  std::uint64_t version_ = 0;               // guarded by mu_, counts changes
};

}  // namespace firewall::plugin::shared::testing
