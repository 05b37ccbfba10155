/*
 * Ends an expansion terminal, whether the stop comes through the operation (End) or the terminal
 * (Abandon). Both lead to stop(), where MarkAbandoning lets only the first caller through. The
 * base's abandon procedure then ends the operation on relayOp and notifies whoever registered a
 * function.
 */
#include "privnet/docks/expansion_terminal.hpp"

#include "foundation/log/log.hpp"

namespace privnet::docks {

namespace log = foundation::log;
using terminal::Error;

Error ExpansionTerminal::End(Error err) {
  stop(err);
  return err;
}

void ExpansionTerminal::Abandon(Error err) { stop(err); }

void ExpansionTerminal::stop(const Error& err) {
  if (!base_->MarkAbandoning()) return;
  if (!err) {
    log::Debugf("wyr/docks: expansion terminal {} is being abandoned", FmtID());
  } else if (err.IsOK()) {
    log::Infof("wyr/docks: expansion terminal {} is being abandoned: {}", FmtID(), err);
  } else {
    log::Warningf("wyr/docks: expansion terminal {}: {}", FmtID(), err);
  }

  // The procedure keeps the terminal alive: relayOp may have let go of it.
  std::shared_ptr<ExpansionTerminal> self = shared_from_this();
  base_->StartAbandonProcedure(Error(), false, [self] {
    self->relayOp_->OpEnd(self, Error());
    std::function<void()> notify;
    {
      // Copied under the lock and called after it is released, so the function may itself call
      // SetChangeNotifyFunc without deadlocking.
      std::lock_guard g(self->notifyMu_);
      if (self->changeNotifyFuncReady_.load()) notify = self->changeNotifyFunc_;
    }
    if (notify) notify();
  });
}

void ExpansionTerminal::SetChangeNotifyFunc(std::function<void()> fn) {
  std::lock_guard g(notifyMu_);
  if (changeNotifyFuncReady_.load()) return;
  changeNotifyFunc_ = std::move(fn);
  changeNotifyFuncReady_.store(true);
}

std::string ExpansionTerminal::FmtID() const {
  return fmt::format("{}#{}", relayOp_->FmtID(), opID_.load());
}

}  // namespace privnet::docks
