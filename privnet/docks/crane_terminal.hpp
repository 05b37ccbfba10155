// The terminals a crane carries besides relay legs: the controller
// (terminal 0, created by the start handshake on both sides) and the crane
// terminals the peer opens. Both embed a terminal base, install themselves
// as its extension and offer its operations by delegation; the crane's map
// holds them, so the crane's handler delivers to them and ends them.
#pragma once

#include <memory>
#include <string>

#include "privnet/docks/crane.hpp"
#include "privnet/docks/measure.hpp"
#include "privnet/terminal/terminal.hpp"

namespace privnet::docks {

using terminal::Duration;
using terminal::Operation;
using terminal::Permission;
using terminal::TerminalBase;

// Terminal 0 of a crane. Operations that need the crane-controller
// permission run on it.
class CraneControllerTerminal final : public terminal::TerminalExtension,
                                      public terminal::TerminalInterface,
                                      public terminal::AuthorizingTerminal,
                                      public CraneControllerInfo,
                                      public std::enable_shared_from_this<CraneControllerTerminal> {
 public:
  CraneControllerTerminal(std::shared_ptr<TerminalBase> base, std::shared_ptr<Crane> crane)
      : base_(std::move(base)), crane_(std::move(crane)) {}

  const std::shared_ptr<TerminalBase>& Base() const { return base_; }
  const std::shared_ptr<docks::Crane>& GetCrane() const { return crane_; }

  // Ends the controller once, tells the peer unless the error came from
  // it, and then stops the crane.
  void Abandon(Error err) override;
  bool IsBeingAbandoned() const { return base_->IsAbandoning(); }

  // Tells the peer the crane's stopping state (sync_state.cpp).
  Error SyncState(const Context& ctx);

  // What the measuring operations know of the crane.
  std::shared_ptr<hub::Hub> CraneConnectedHub() const override { return crane_->ConnectedHub(); }
  bool CraneIsMine() const override { return crane_->IsMine(); }
  std::string CraneString() const override { return crane_->String(); }

  Context Ctx() const override { return base_->Ctx(); }
  Error Deliver(Container c) override { return base_->Deliver(std::move(c)); }
  void Flush() override { base_->Flush(); }
  std::string FmtID() const override { return base_->FmtID(); }
  uint32_t ID() const override { return base_->ID(); }
  void GrantPermission(Permission p) override { base_->GrantPermission(p); }
  bool HasPermission(Permission p) const override { return base_->HasPermission(p); }
  void OpEnd(std::shared_ptr<Operation> op, Error err) override { base_->OpEnd(std::move(op), err); }
  Error OpInit(std::shared_ptr<Operation> op, Container initData) override {
    return base_->OpInit(std::move(op), std::move(initData));
  }
  Error OpSend(Operation& op, Container c, Duration timeout, bool highPriority) override {
    return base_->OpSend(op, std::move(c), timeout, highPriority);
  }

 private:
  const std::shared_ptr<TerminalBase> base_;
  const std::shared_ptr<docks::Crane> crane_;
};

struct LocalController {
  std::shared_ptr<CraneControllerTerminal> controller;
  Container initData;
};

struct RemoteController {
  std::shared_ptr<CraneControllerTerminal> controller;
  terminal::TerminalOpts opts;
};

// Creates the controller from local options (padding is set to 0) and
// returns the init data to send.
std::expected<LocalController, Error> NewLocalCraneControllerTerminal(
    const std::shared_ptr<Crane>& crane, terminal::TerminalOpts opts);
// Creates the controller from the init data the client sent.
std::expected<RemoteController, Error> NewRemoteCraneControllerTerminal(
    const std::shared_ptr<Crane>& crane, Container initData);

// A terminal the peer opened on the crane.
class CraneTerminal final : public terminal::TerminalExtension,
                            public terminal::TerminalInterface,
                            public terminal::AuthorizingTerminal,
                            public std::enable_shared_from_this<CraneTerminal> {
 public:
  CraneTerminal(std::shared_ptr<TerminalBase> base, std::shared_ptr<Crane> crane)
      : base_(std::move(base)), crane_(std::move(crane)) {}

  const std::shared_ptr<TerminalBase>& Base() const { return base_; }
  const std::shared_ptr<docks::Crane>& GetCrane() const { return crane_; }

  // Ends the terminal once; the peer is told unless the error came from
  // it. The crane forgets the terminal at the end.
  void Abandon(Error err) override;
  bool IsBeingAbandoned() const { return base_->IsAbandoning(); }
  // Grants on the base; the first grant on a crane that is not public
  // marks the crane authenticated.
  void GrantPermission(Permission p) override;
  bool HasPermission(Permission p) const override { return base_->HasPermission(p); }
  // The crane's ship's.
  ships::NetAddr LocalAddr() const { return crane_->LocalAddr(); }
  ships::NetAddr RemoteAddr() const { return crane_->RemoteAddr(); }
  hub::Transport Transport() const { return crane_->Transport(); }

  Context Ctx() const override { return base_->Ctx(); }
  Error Deliver(Container c) override { return base_->Deliver(std::move(c)); }
  void Flush() override { base_->Flush(); }
  std::string FmtID() const override { return base_->FmtID(); }
  uint32_t ID() const override { return base_->ID(); }
  void OpEnd(std::shared_ptr<Operation> op, Error err) override { base_->OpEnd(std::move(op), err); }
  Error OpInit(std::shared_ptr<Operation> op, Container initData) override {
    return base_->OpInit(std::move(op), std::move(initData));
  }
  Error OpSend(Operation& op, Container c, Duration timeout, bool highPriority) override {
    return base_->OpSend(op, std::move(c), timeout, highPriority);
  }

 private:
  const std::shared_ptr<TerminalBase> base_;
  const std::shared_ptr<docks::Crane> crane_;
};

struct RemoteCraneTerminal {
  std::shared_ptr<CraneTerminal> terminal;
  terminal::TerminalOpts opts;
};

// Accepts a terminal from the peer's init message and starts its workers.
std::expected<RemoteCraneTerminal, Error> NewRemoteCraneTerminal(const std::shared_ptr<Crane>& crane,
                                                                 uint32_t id, Container initData);

}  // namespace privnet::docks
