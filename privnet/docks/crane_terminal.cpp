#include "privnet/docks/crane_terminal.hpp"

#include <chrono>

#include "foundation/log/log.hpp"
#include "privnet/docks/crane_start.hpp"
#include "privnet/docks/metrics.hpp"
#include "privnet/terminal/msg.hpp"

namespace privnet::docks {

namespace log = foundation::log;
using foundation::container::Slice;
using terminal::UpstreamFunc;

namespace {

// Idle time after which a terminal on a public crane is ended.
constexpr auto kPublicTerminalIdleTimeout = std::chrono::seconds(60);

// Terminals reach the crane through a weak reference: the crane's map
// owns them, not the other way round.
UpstreamFunc upstream(const std::shared_ptr<Crane>& crane, bool important) {
  std::weak_ptr<Crane> weak = crane;
  return [weak, important](Container c, bool highPriority) -> Error {
    auto cr = weak.lock();
    if (!cr) return terminal::ErrCanceled();
    return important ? cr->submitImportantTerminalMsg(std::move(c), highPriority)
                     : cr->submitTerminalMsg(std::move(c), highPriority);
  };
}

void installController(const std::shared_ptr<Crane>& crane,
                       const std::shared_ptr<CraneControllerTerminal>& ctl) {
  const auto& base = ctl->Base();
  base->SetTerminalExtension(ctl);
  crane->setController(ctl);
  crane->setTerminal(ctl);
  crane->SetOpts(base->Opts());
  base->GrantPermission(terminal::IsCraneController);
  base->StartWorkers(crane->Module(), "crane controller terminal");
}

}  // namespace

// The controller takes what the crane's handler delivers waiting while its
// queue is full: it carries the two hubs' own operations (a capacity test
// sends tens of megabytes at once), and its end is the crane's, so a full
// queue may hold the crane back but must not stop it.
std::expected<LocalController, Error> NewLocalCraneControllerTerminal(
    const std::shared_ptr<Crane>& crane, terminal::TerminalOpts opts) {
  opts.Padding = 0;
  auto t = TerminalBase::NewLocalBaseTerminal(crane->Ctx(), 0, crane->ID(), nullptr, opts,
                                              upstream(crane, true), true);
  if (!t) return std::unexpected(t.error());
  auto ctl = std::make_shared<CraneControllerTerminal>(t->terminal, crane);
  installController(crane, ctl);
  return LocalController{std::move(ctl), std::move(t->initData)};
}

std::expected<RemoteController, Error> NewRemoteCraneControllerTerminal(
    const std::shared_ptr<Crane>& crane, Container initData) {
  auto t = TerminalBase::NewRemoteBaseTerminal(crane->Ctx(), 0, crane->ID(), nullptr,
                                               std::move(initData), upstream(crane, true), true);
  if (!t) return std::unexpected(t.error());
  auto ctl = std::make_shared<CraneControllerTerminal>(t->terminal, crane);
  installController(crane, ctl);
  return RemoteController{std::move(ctl), t->opts};
}

void CraneControllerTerminal::Abandon(Error err) {
  if (!base_->MarkAbandoning()) return;
  std::shared_ptr<docks::Crane> crane = crane_;
  base_->StartAbandonProcedure(err, false, [crane, err] {
    if (!err || !err.IsExternal()) {
      Container stop = Container::New({Slice(err.Pack())});
      terminal::MakeMsg(stop, 0, terminal::MsgTypeStop);
      if (Error e = crane->submitImportantTerminalMsg(std::move(stop), false)) {
        log::Warningf("wyr/docks: {} controller failed to submit stop msg: {}", crane->String(), e);
      }
    }
    crane->AbandonTerminal(0, err);
    crane->Stop(Error());
  });
}

std::expected<RemoteCraneTerminal, Error> NewRemoteCraneTerminal(const std::shared_ptr<Crane>& crane,
                                                                 uint32_t id, Container initData) {
  // The crane's handler delivers to it and serves every other terminal of
  // the crane too: it never waits for this one.
  auto t = TerminalBase::NewRemoteBaseTerminal(crane->Ctx(), id, crane->ID(), crane->Identity(),
                                               std::move(initData), upstream(crane, false), true,
                                               terminal::Delivery::kNeverWaits);
  if (!t) return std::unexpected(t.error());
  auto ct = std::make_shared<CraneTerminal>(t->terminal, crane);
  t->terminal->SetTerminalExtension(ct);
  if (crane->Public()) (void)t->terminal->SetTimeout(kPublicTerminalIdleTimeout);
  // In the map before its workers run, so that an early end finds it.
  crane->setTerminal(ct);
  t->terminal->StartWorkers(crane->Module(), "crane terminal");
  return RemoteCraneTerminal{std::move(ct), t->opts};
}

void CraneTerminal::Abandon(Error err) {
  if (!base_->MarkAbandoning()) return;
  std::shared_ptr<docks::Crane> crane = crane_;
  uint32_t id = ID();
  base_->StartAbandonProcedure(err, !err || !err.IsExternal(),
                               [crane, id, err] { crane->AbandonTerminal(id, err); });
}

void CraneTerminal::GrantPermission(Permission p) {
  base_->GrantPermission(p);
  if (!crane_->Public() && crane_->MarkAuthenticated()) countAuthenticatedCrane();
}

}  // namespace privnet::docks
