// The client's side of an expansion: a terminal to a hub this hub has no
// crane to, carried as the data of an "expand" operation on a terminal to
// a hub that has one (relayOp). It is at once that terminal (its base's
// methods are its own) and the "expand" operation on relayOp.
//
// Whoever builds one creates a local terminal base whose upstream sends
// through OpSend of relayOp for this operation, starts the operation with
// OpInit of relayOp (the destination's hub ID as a block, then the packed
// options) and starts the base's workers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "privnet/terminal/operation.hpp"
#include "privnet/terminal/terminal.hpp"

namespace privnet::docks {

class ExpansionTerminal final : public terminal::TerminalExtension,
                                public terminal::Operation,
                                public std::enable_shared_from_this<ExpansionTerminal> {
 public:
  ExpansionTerminal(std::shared_ptr<terminal::TerminalBase> base,
                    std::shared_ptr<terminal::OpTerminal> relayOp)
      : base_(std::move(base)), relayOp_(std::move(relayOp)) {}

  const std::shared_ptr<terminal::TerminalBase>& Base() const { return base_; }
  const std::shared_ptr<terminal::OpTerminal>& RelayOp() const { return relayOp_; }

  // The operation on relayOp.
  uint32_t ID() const override { return opID_.load(); }
  void SetID(uint32_t id) override { opID_.store(id); }
  std::string Type() const override { return "expand"; }
  bool HasEnded(bool end) override {
    if (end) return relayOpEnded_.exchange(true);
    return relayOpEnded_.load();
  }
  // Data of the operation are the terminal's received units.
  terminal::Error Deliver(terminal::Container c) override { return base_->Deliver(std::move(c)); }
  // Stops the terminal; returns err unchanged.
  terminal::Error End(terminal::Error err) override;

  // The terminal.
  // Stops the terminal once: ends its operations, then the "expand"
  // operation on relayOp, then calls the change-notify function.
  void Abandon(terminal::Error err) override;
  bool IsBeingAbandoned() const { return base_->IsAbandoning(); }
  // Sets the function called once the terminal has been abandoned; only
  // the first call counts.
  void SetChangeNotifyFunc(std::function<void()> fn);
  // "<relayOp>#<opID>"
  std::string FmtID() const override;

  terminal::Context Ctx() const override { return base_->Ctx(); }
  void Flush() override { base_->Flush(); }
  void OpEnd(std::shared_ptr<terminal::Operation> op, terminal::Error err) override {
    base_->OpEnd(std::move(op), err);
  }
  terminal::Error OpInit(std::shared_ptr<terminal::Operation> op,
                         terminal::Container initData) override {
    return base_->OpInit(std::move(op), std::move(initData));
  }
  terminal::Error OpSend(terminal::Operation& op, terminal::Container c, terminal::Duration timeout,
                         bool highPriority) override {
    return base_->OpSend(op, std::move(c), timeout, highPriority);
  }

 private:
  void stop(const terminal::Error& err);

  const std::shared_ptr<terminal::TerminalBase> base_;
  const std::shared_ptr<terminal::OpTerminal> relayOp_;
  std::atomic<uint32_t> opID_{0};
  std::atomic<bool> relayOpEnded_{false};
  std::mutex notifyMu_;
  std::atomic<bool> changeNotifyFuncReady_{false};
  std::function<void()> changeNotifyFunc_;  // guarded by notifyMu_
};

}  // namespace privnet::docks
