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

void Module::setFailure(uint8_t level, const std::string& id, const std::string& title,
                        const std::string& msg) {
  std::string resolveID;
  {
    std::unique_lock l(mu_);
    if (id != failureID_) {
      resolveID = failureID_;
      failureStatus_ = level;
      failureID_ = id;
      failureTitle_ = title;
      failureMsg_ = msg;
    }
  }
  notifyOfChange();
  if (!fw_->failureUpdateNotifyFuncReady_.load()) return;
  const FailureUpdateFn& fn = fw_->failureUpdateNotifyFunc_;
  // The function is called even when the stored failure stayed as it was.
  (void)RunWorker("failure status updater", [&](const Context&) {
    if (!resolveID.empty()) fn(FailureNone, resolveID, "", "");
    fn(level, id, title, msg);
    return errors::Error();
  });
}

void Module::Resolve(const std::string& id) {
  std::string resolved;
  {
    std::unique_lock l(mu_);
    if (!id.empty() && id != failureID_) return;
    resolved = failureID_;
    failureStatus_ = FailureNone;
    failureID_.clear();
    failureTitle_.clear();
    failureMsg_.clear();
  }
  notifyOfChange();
  if (!fw_->failureUpdateNotifyFuncReady_.load()) return;
  FailureUpdateFn fn = fw_->failureUpdateNotifyFunc_;
  StartWorker("failure status updater", [fn, resolved](const Context&) {
    fn(FailureNone, resolved, "", "");
    return errors::Error();
  });
}

bool Framework::SetFailureUpdateNotifyFunc(FailureUpdateFn fn) {
  bool expected = false;
  if (!failureUpdateNotifyFuncEnabled_.compare_exchange_strong(expected, true)) return false;
  failureUpdateNotifyFunc_ = std::move(fn);
  failureUpdateNotifyFuncReady_.store(true);
  return true;
}

}  // namespace foundation::modules
