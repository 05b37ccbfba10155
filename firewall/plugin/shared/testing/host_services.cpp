/*
 * Implements in-memory configuration and notification services that a test can steer while a
 * plugin uses them. Plugin calls store what they were given and hand out channels; the test then
 * feeds those channels through Set and Answer, or lets the context end, which closes a watch or
 * drops a notification. Each fake guards its state with one mutex and raises a version counter on
 * such changes, and WaitFor sleeps on that counter. Context hooks hold weak pointers, so the fakes
 * must be owned by a shared_ptr.
 */
#include "firewall/plugin/shared/testing/host_services.hpp"

#include <utility>

namespace firewall::plugin::shared::testing {

namespace cc = foundation::concurrency;
using foundation::Error;
using foundation::Result;
using foundation::errors::Unexpected;

namespace {

// Waits until pred holds, re-checking whenever *version moves on.
bool waitChanges(std::mutex& mu, std::condition_variable& cv, const std::uint64_t& version,
                 const std::function<bool()>& pred, cc::Duration timeout) {
  // Fixed once, so repeated wakeups do not stretch the timeout.
  auto deadline = cc::Clock::now() + timeout;
  for (;;) {
    // Taking the version before running pred keeps a change in between from being missed. If seen
    // is 4, pred fails and a Set then makes the version 5, the wait below finds 5 != 4 and returns
    // without blocking.
    std::uint64_t seen;
    {
      std::lock_guard lock(mu);
      seen = version;
    }
    // Called without mu_, because a predicate will usually call accessors such as Registered(),
    // which lock the same non-recursive mutex.
    if (pred()) return true;
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return version != seen; })) {
      lock.unlock();
      return pred();
    }
  }
}

}  // namespace

Result<pb::Value> FakeConfigService::GetValue(const cc::Context&, const std::string& key) {
  std::lock_guard lock(mu_);
  if (fail_) return Unexpected(fail_);
  auto it = values_.find(key);
  if (it == values_.end())
    return Unexpected(foundation::errors::Errorf("option {} not found", key));
  return it->second;
}

Error FakeConfigService::RegisterOption(const cc::Context&, const pb::Option& option) {
  std::lock_guard lock(mu_);
  if (fail_) return fail_;
  registered_.push_back(option);
  // Keeps a value that is already there: after Set("a", 5), registering "a" with the default 1
  // leaves 5. Registering the same key twice adds a second entry to registered_ but does not reset
  // the value.
  values_.try_emplace(option.key(), option.default_());
  ++version_;
  changed_.notify_all();
  return {};
}

Result<cc::Channel<pb::WatchChangesResponse>> FakeConfigService::WatchValue(
    const cc::Context& ctx, const std::vector<std::string>& keys) {
  cc::Channel<pb::WatchChangesResponse> values(10);
  std::size_t id;
  {
    std::lock_guard lock(mu_);
    if (fail_) return Unexpected(fail_);
    id = next_watch_++;
    watches_.emplace(id, Watch{keys, values});
    watched_.push_back(keys);
    ++version_;
    changed_.notify_all();
  }
  // Registered after mu_ is released, since endWatch locks it again. The hook finds the watch by
  // id, and does nothing if the fake is already gone.
  cc::AfterFunc(ctx, [self = weak_from_this(), id] {
    if (auto s = self.lock()) s->endWatch(id);
  });
  return values;
}

void FakeConfigService::endWatch(std::size_t id) {
  std::lock_guard lock(mu_);
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  it->second.values.Close();  // under mu_, so Set never sends into a closed channel
  watches_.erase(it);
  ++version_;
  changed_.notify_all();
}

void FakeConfigService::Fail(Error err) {
  std::lock_guard lock(mu_);
  // Leaves version_ alone, so this does not wake WaitFor. Watches and notifications that are
  // already open carry on.
  fail_ = std::move(err);
}

void FakeConfigService::Set(const std::string& key, const pb::Value& value) {
  std::lock_guard lock(mu_);
  values_[key] = value;
  // Each watch gets all its keys again, not just the changed one. With three watched keys that
  // have values and no reader, three calls queue 9 messages; the fourth fits one more into the
  // room for 10 and loses two.
  for (auto& [id, watch] : watches_) {
    for (const auto& k : watch.keys) {
      auto it = values_.find(k);
      if (it == values_.end()) continue;  // an unknown key fails the lookup and is skipped
      pb::WatchChangesResponse resp;
      resp.set_key(k);
      *resp.mutable_value() = it->second;
      (void)watch.values.TrySend(std::move(resp));  // a full channel drops it
    }
  }
  ++version_;
  changed_.notify_all();
}

std::vector<pb::Option> FakeConfigService::Registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

std::vector<std::vector<std::string>> FakeConfigService::WatchedKeys() const {
  std::lock_guard lock(mu_);
  return watched_;
}

std::size_t FakeConfigService::ActiveWatches() const {
  std::lock_guard lock(mu_);
  return watches_.size();
}

bool FakeConfigService::WaitFor(const std::function<bool()>& pred, cc::Duration timeout) const {
  return waitChanges(mu_, changed_, version_, pred, timeout);
}

Result<cc::Channel<std::string>> FakeNotificationService::CreateNotification(
    const cc::Context& ctx, const pb::Notification& notification) {
  cc::Channel<std::string> answers(1);
  bool answerable = false;
  for (const auto& action : notification.actions()) {
    if (action.action_type_case() == pb::NotificationAction::ACTION_TYPE_NOT_SET) answerable = true;
  }
  std::size_t id;
  {
    std::lock_guard lock(mu_);
    if (fail_) return Unexpected(fail_);
    posted_.push_back(notification);
    id = next_id_++;
    if (answerable) {
      auto [it, inserted] = pending_.try_emplace(notification.event_id(), Pending{id, answers});
      if (!inserted) {
        // A new notification replaces the old one with the same event id.
        it->second.answers.Close();
        it->second = Pending{id, answers};
      }
    }
    ++version_;
    changed_.notify_all();
  }
  if (!answerable) {
    answers.Close();
    return answers;
  }
  cc::AfterFunc(ctx, [self = weak_from_this(), event_id = notification.event_id(), id] {
    if (auto s = self.lock()) s->expire(event_id, id);
  });
  return answers;
}

void FakeNotificationService::expire(const std::string& event_id, std::size_t id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(event_id);
  // The id tells a replaced notification from its successor. If "x" is posted as id 0 and again as
  // id 1, the end of the first context finds id 1 here and leaves the newer one pending.
  if (it == pending_.end() || it->second.id != id) return;
  // As the host does: the notification goes, its channel stays open.
  pending_.erase(it);
  deleted_.push_back(event_id);
  ++version_;
  changed_.notify_all();
}

void FakeNotificationService::Fail(Error err) {
  std::lock_guard lock(mu_);
  fail_ = std::move(err);
}

Error FakeNotificationService::Answer(const std::string& event_id, const std::string& action_id) {
  cc::Channel<std::string> answers;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(event_id);
    if (it == pending_.end()) {
      return foundation::errors::Errorf("no notification {} waits for an answer", event_id);
    }
    answers = it->second.answers;
    // Once the entry is gone, neither expire nor a replacement can reach this channel, so it can
    // be filled and closed below without the lock. A second Answer for the same event fails the
    // lookup above.
    pending_.erase(it);
    ++version_;
    changed_.notify_all();
  }
  Error err = answers.TrySend(action_id) ? Error{} : foundation::errors::New("answer not taken");
  answers.Close();
  return err;
}

std::vector<pb::Notification> FakeNotificationService::Posted() const {
  std::lock_guard lock(mu_);
  return posted_;
}

std::vector<std::string> FakeNotificationService::Deleted() const {
  std::lock_guard lock(mu_);
  return deleted_;
}

bool FakeNotificationService::WaitFor(const std::function<bool()>& pred,
                                      cc::Duration timeout) const {
  return waitChanges(mu_, changed_, version_, pred, timeout);
}

}  // namespace firewall::plugin::shared::testing
