// Test support for expansions: the client's constructor of an expansion
// terminal and the opener of "debug/count" on a terminal.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/structs/serial.hpp"
#include "privnet/docks/expansion_terminal.hpp"
#include "privnet/terminal/counter.hpp"
#include "privnet/terminal/terminal.hpp"

namespace privnet::docks::testing {

// Opens an expansion through relayOp to the hub destID: a local terminal
// whose units travel as the data of an "expand" operation on relayOp.
inline std::expected<std::shared_ptr<ExpansionTerminal>, terminal::Error> NewExpansionTerminal(
    const std::shared_ptr<terminal::OpTerminal>& relayOp, const std::string& destID,
    terminal::TerminalOpts opts, foundation::modules::Module* m) {
  auto holder = std::make_shared<std::weak_ptr<ExpansionTerminal>>();
  terminal::UpstreamFunc upstream = [relayOp, holder](terminal::Container c,
                                                      bool highPriority) -> terminal::Error {
    auto et = holder->lock();
    if (!et) return terminal::ErrStopping();
    return relayOp->OpSend(*et, std::move(c), terminal::Duration::zero(), highPriority);
  };
  auto lt = terminal::TerminalBase::NewLocalBaseTerminal(relayOp->Ctx(), 0, relayOp->FmtID(), nullptr,
                                                         opts, upstream, false);
  if (!lt) return std::unexpected(lt.error());
  auto et = std::make_shared<ExpansionTerminal>(lt->terminal, relayOp);
  *holder = et;
  lt->terminal->SetTerminalExtension(et);

  terminal::Container init;
  init.AppendAsBlock(foundation::container::Slice::Copy(destID));
  init.AppendContainer(lt->initData);
  if (terminal::Error e = relayOp->OpInit(et, std::move(init))) {
    et->Abandon(e);
    return std::unexpected(e);
  }
  lt->terminal->StartWorkers(m, "expansion terminal");
  return et;
}

// Opens the client side of "debug/count" on t and starts its sender; null
// when t refused the operation (it is ending), with the reason in *refused.
inline std::shared_ptr<terminal::CounterOp> TryOpenCounter(
    const std::shared_ptr<terminal::OpTerminal>& t, terminal::CounterOpts o,
    terminal::Error* refused) {
  namespace dsd = foundation::formats::dsd;
  auto op = std::make_shared<terminal::CounterOp>(t, false, o);
  auto data = dsd::Dump(foundation::structs::Serial::Of(o), dsd::JSON);
  EXPECT_TRUE(data.has_value());
  terminal::Error err =
      t->OpInit(op, terminal::Container::New({foundation::container::Slice(std::move(*data))}));
  if (err) {
    *refused = err;
    return nullptr;
  }
  if (o.ServerCountTo > 0) {
    EXPECT_FALSE(op->StartSender());
  }
  return op;
}

// TryOpenCounter on a terminal that must take it.
inline std::shared_ptr<terminal::CounterOp> OpenCounter(
    const std::shared_ptr<terminal::OpTerminal>& t, terminal::CounterOpts o) {
  terminal::Error refused;
  auto op = TryOpenCounter(t, o, &refused);
  EXPECT_TRUE(op) << refused.Message();
  return op ? op : std::make_shared<terminal::CounterOp>(t, false, o);
}

}  // namespace privnet::docks::testing
