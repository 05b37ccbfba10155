#include <utility>
#include <vector>

#include "foundation/modules/internal.hpp"
#include "foundation/modules/modules.hpp"

namespace foundation::modules {

using errors::Error;

void Module::Hint(const std::string& id, const std::string& title, const std::string& msg) {
  setFailure(FailureHint, id, title, msg);
}

void Module::Warning(const std::string& id, const std::string& title, const std::string& msg) {
  setFailure(FailureWarning, id, title, msg);
}

void Module::Error(const std::string& id, const std::string& title, const std::string& msg) {
  setFailure(FailureError, id, title, msg);
}

Module::Failure Module::FailureStatus() const {
  std::shared_lock l(mu_);
  return Failure{failureStatus_, failureID_, failureMsg_};
}

// Failure updates reach the failure-update function in the order of the
// changes, so the last call wins: a resolve delivered late never takes away
// the notification of a failure set after it. A change made while others'
// updates are being delivered queues its own behind them and returns; the
// caller may hold a lock that an earlier update needs.
void Module::setFailure(uint8_t level, const std::string& id, const std::string& title,
                        const std::string& msg) {
  std::vector<FailureUpdate> mine;
  bool startWorker = false;
  {
    std::unique_lock l(mu_);
    std::string resolveID;
    if (id != failureID_) {
      resolveID = failureID_;
      failureStatus_ = level;
      failureID_ = id;
      failureTitle_ = title;
      failureMsg_ = msg;
    }
    if (fw_->failureUpdateNotifyFuncReady_.load()) {
      std::vector<FailureUpdate> updates;
      if (!resolveID.empty()) updates.push_back({FailureNone, resolveID, "", ""});
      // Passed on even when the stored failure stayed as it was.
      updates.push_back({level, id, title, msg});
      if (!failureDelivering_ && failureUpdates_.empty()) {
        failureDelivering_ = true;
        mine = std::move(updates);
      } else {
        failureUpdates_.insert(failureUpdates_.end(), updates.begin(), updates.end());
        startWorker = !std::exchange(failureDelivering_, true);
      }
    }
  }
  notifyOfChange();
  if (startWorker) startFailureUpdateWorker();
  if (mine.empty()) return;
  // Nothing else pending: delivered in the calling thread.
  (void)RunWorker("failure status updater", [&](const Context&) {
    deliverFailureUpdates(mine);
    return errors::Error();
  });
  {
    std::unique_lock l(mu_);
    if (failureUpdates_.empty()) {
      failureDelivering_ = false;
      return;
    }
  }
  startFailureUpdateWorker();
}

void Module::Resolve(const std::string& id) {
  bool startWorker = false;
  {
    std::unique_lock l(mu_);
    if (!id.empty() && id != failureID_) return;
    std::string resolved = std::exchange(failureID_, std::string());
    failureStatus_ = FailureNone;
    failureTitle_.clear();
    failureMsg_.clear();
    // Also when there was no failure (the identifier is then empty).
    if (fw_->failureUpdateNotifyFuncReady_.load()) {
      failureUpdates_.push_back({FailureNone, std::move(resolved), "", ""});
      startWorker = !std::exchange(failureDelivering_, true);
    }
  }
  notifyOfChange();
  if (startWorker) startFailureUpdateWorker();
}

void Module::deliverFailureUpdates(const std::vector<FailureUpdate>& updates) {
  const FailureUpdateFn& fn = fw_->failureUpdateNotifyFunc_;
  for (const FailureUpdate& u : updates) {
    (void)runProtected("failure status updater", "worker", [&] {
      fn(u.level, u.id, u.title, u.msg);
      return errors::Error();
    });
  }
}

void Module::startFailureUpdateWorker() {
  errors::Error err = TryStartWorker("failure status updater", [this](const Context&) {
    for (;;) {
      std::vector<FailureUpdate> batch;
      {
        std::unique_lock l(mu_);
        if (failureUpdates_.empty()) {
          failureDelivering_ = false;
          return errors::Error();
        }
        batch.swap(failureUpdates_);
      }
      deliverFailureUpdates(batch);
    }
  });
  if (!err) return;
  // Left queued: the next change starts another worker for them.
  fw_->logf(LogLevel::Error, "{}: worker failure status updater failed: {}", name_,
            err.Message());
  std::unique_lock l(mu_);
  failureDelivering_ = false;
}

bool Framework::SetFailureUpdateNotifyFunc(FailureUpdateFn fn) {
  bool expected = false;
  if (!failureUpdateNotifyFuncEnabled_.compare_exchange_strong(expected, true)) return false;
  failureUpdateNotifyFunc_ = std::move(fn);
  failureUpdateNotifyFuncReady_.store(true);
  return true;
}

}  // namespace foundation::modules
