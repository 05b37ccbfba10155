/*
 * Brings a crane from a bare ship to one that carries terminals, and handles the terminals that
 * are opened on it later. Start runs the client or the server side: the unloader starts first so
 * that replies can be awaited, handshake messages then go straight to the ship, and loader and
 * handler start only once the controller exists. After that, inits and stops travel through the
 * loading queue. Terminal data is guarded by terminalsLock_, the connected hub by hubLock_ and the
 * waiting stop messages by stopsMu_.
 */
#include "privnet/docks/crane_start.hpp"

#include <atomic>

#include "crypto/envelope.hpp"
#include "crypto/letter.hpp"
#include "crypto/suites.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/info/info.hpp"
#include "foundation/log/log.hpp"
#include "foundation/structs/serial.hpp"
#include "foundation/utils/duration.hpp"
#include "privnet/cabin/identity.hpp"
#include "privnet/cabin/verification.hpp"
#include "privnet/conf/conf.hpp"
#include "privnet/docks/crane_terminal.hpp"
#include "privnet/docks/hub_import.hpp"
#include "privnet/docks/metrics.hpp"
#include "privnet/terminal/msg.hpp"

namespace privnet::docks {

namespace cc = foundation::concurrency;
namespace dsd = foundation::formats::dsd;
namespace log = foundation::log;
namespace structs = foundation::structs;
using foundation::container::Slice;
using namespace terminal;  // NOLINT(google-build-using-namespace): the error table

namespace {

// These settings are shared by every crane in the process and may change while cranes run, hence
// the atomics. A timeout of 0 selects the built-in default.
std::atomic<uint32_t> maxPeerTerminals{DefaultMaxPeerTerminals};
std::atomic<int64_t> msgTimeoutNs{0};
std::atomic<int64_t> verificationTimeoutNs{0};

// Stop messages one crane keeps waiting for queue room (a few bytes each):
// well above the terminals a peer accepts from us on one crane, so that
// every relay that ends while the peer reads nothing can still tell it.
constexpr size_t kMaxPendingStops = 1024;

cc::Duration msgTimeout() {
  int64_t ns = msgTimeoutNs.load();
  return ns > 0 ? cc::Duration(std::chrono::nanoseconds(ns)) : cc::Duration(kHandshakeMsgTimeout);
}

cc::Duration verificationTimeout() {
  int64_t ns = verificationTimeoutNs.load();
  return ns > 0 ? cc::Duration(std::chrono::nanoseconds(ns))
                : cc::Duration(kVerificationReplyTimeout);
}

Container oneByte(uint8_t b) { return Container::New({Slice(std::vector<uint8_t>{b})}); }

// The local identity, when the crane has one that can answer for the hub.
std::shared_ptr<cabin::Identity> localIdentity(const Crane& c) {
  // The cast gives null both when the crane has no identity and when it has one of another kind,
  // so callers need a single check.
  return std::dynamic_pointer_cast<cabin::Identity>(c.Identity());
}

}  // namespace

std::expected<CraneMsg, Error> ReadCraneMsg(Container msg) {
  // Reading the type removes it from msg, so what is moved into the result is only the content.
  // For the bytes 01 aa the type is 1 and the rest is aa; a lone 80 cannot be read as a type and
  // gives the error.
  auto msgType = msg.GetNextN8();
  if (!msgType) return std::unexpected(ErrMalformedData().With("failed to parse crane msg type: {}", msgType.error()));
  return CraneMsg{*msgType, std::move(msg)};
}

void SetMaxPeerTerminals(uint32_t n) { maxPeerTerminals.store(n); }
uint32_t MaxPeerTerminals() { return maxPeerTerminals.load(); }

void SetHandshakeTimeoutsForTesting(cc::Duration msg, cc::Duration verification) {
  msgTimeoutNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(msg).count());
  verificationTimeoutNs.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(verification).count());
}


std::shared_ptr<CraneControllerTerminal> Crane::Controller() const {
  std::lock_guard g(terminalsLock_);
  // controller_ does not keep the controller alive. The result is null before one is set and after
  // the last owner has let go, and a non-null result stays valid while the caller holds it.
  return controller_.lock();
}

void Crane::setController(std::shared_ptr<CraneControllerTerminal> c) {
  std::lock_guard g(terminalsLock_);
  controller_ = c;
}

std::shared_ptr<hub::Hub> Crane::ConnectedHub() const {
  std::lock_guard g(hubLock_);
  return connectedHub_;
}

foundation::Error Crane::SetConnectedHub(std::shared_ptr<hub::Hub> h) {
  if (!h) return foundation::errors::New("no hub given");
  // On the client side the hub must be known before Start, which asks it for its info and encrypts
  // to it, so it cannot be supplied here.
  if (IsMine()) {
    return foundation::errors::Errorf("{}: the launching side's hub is set when it is made", String());
  }
  std::lock_guard g(hubLock_);
  // Setting a hub with the same ID again is allowed and replaces the object; a different ID is
  // refused and the old hub kept.
  if (connectedHub_ && connectedHub_->ID != h->ID) {
    return foundation::errors::Errorf("{}: already connected to hub {}", String(), connectedHub_->ID);
  }
  connectedHub_ = std::move(h);
  return {};
}

Error Crane::Start() {
  log::Infof("wyr/docks: {} is starting", String());
  // Counted before the handshake, so cranes whose start fails are in the total as well.
  countNewCrane();
  Error err = IsMine() ? startClient() : startServer();
  if (err) {
    // Any error ends the crane, including the ErrStopping that startServer returns for a peer's
    // end message. Workers that were already started are thus not left behind on a half-started
    // crane.
    Stop(err);
    return err;
  }
  log::Debugf("wyr/docks: {} started", String());
  return Error();
}

Error Crane::startWorkerChecked(const std::string& name,
                                foundation::Error (Crane::*fn)(const Context&)) {
  if (deps_.module == nullptr) {
    return ErrInternalError().With("failed to start {}: no module to run it in", name);
  }
  // The worker's function holds a shared pointer, so the crane cannot be destroyed while one of
  // its loops runs. This needs the crane to be owned by a shared_ptr already.
  auto self = shared_from_this();
  foundation::Error err =
      deps_.module->TryStartWorker(name, [self, fn](const Context& c) { return ((*self).*fn)(c); });
  if (err) return ErrInternalError().With("failed to start {}: {}", name, err);
  return Error();
}

Error Crane::sendHandshakeMsg(Container c) {
  // Goes to the ship directly and not through the loading queue, whose loader is not running
  // during the handshake. Once the loader has started, messages belong in the queue, or two
  // writers would share the ship.
  auto shipment = PackShipment(std::move(c));
  if (!shipment) return ErrInternalError().With("{}", shipment.error());
  if (foundation::Error e = ship_->Load(shipment->span())) return ErrShipSunk().With("{}", e);
  return Error();
}

std::expected<Container, Error> Crane::awaitHandshakeMsg(cc::Duration timeout,
                                                        std::string_view what) {
  // An ended crane is reported as a sunk ship at once, without waiting out the timeout.
  if (ctx_.Err()) return std::unexpected(ErrShipSunk().With("{}", what));
  bool timedOut = false;
  std::optional<Container> item = unloading_->Take(cc::detail::DeadlineAfter(timeout), &timedOut);
  // Take returns nothing both at the deadline and when the hand-over is closed. The flag separates
  // the two: ErrTimeout for a silent peer, ErrShipSunk for a lost ship.
  if (timedOut) return std::unexpected(ErrTimeout().With("{}", what));
  if (!item) return std::unexpected(ErrShipSunk().With("{}", what));
  return std::move(*item);
}

Error Crane::startClient() {
  // The unloader must run before anything is awaited, because the replies reach awaitHandshakeMsg
  // through unloading_. The handler has to wait, since it would take those replies for itself.
  if (Error e = startWorkerChecked("crane unloader", &Crane::RunUnloader)) return e;

  std::unique_ptr<crypto::Session> session;
  // A secure ship skips the hub info and leaves session null; that null later selects the
  // unencrypted start message.
  if (!ship_->IsSecure()) {
    std::shared_ptr<hub::Hub> connected = ConnectedHub();
    if (!connected) {
      return ErrIncorrectUsage().With("cannot start encrypted channel without connected hub");
    }
    if (Error e = sendHandshakeMsg(oneByte(CraneMsgTypeRequestHubInfo))) {
      return ErrShipSunk().With("failed to request hub info: {}", e);
    }
    auto reply = awaitHandshakeMsg(msgTimeout(), "waiting for hub info");
    if (!reply) return reply.error();
    // The order of the blocks is fixed: the server appends the announcement first and the status
    // second.
    auto announcement = reply->GetNextBlock();
    if (!announcement) {
      return ErrMalformedData().With("failed to get announcement: {}", announcement.error());
    }
    auto status = reply->GetNextBlock();
    if (!status) return ErrMalformedData().With("failed to get status: {}", status.error());

    ImportResult imported =
        ImportAndVerifyHubInfo(ctx_, connected->ID, announcement->ToVector(), conf::MainMapName(),
                               status->ToVector(), conf::MainMapScope());
    if (imported.err) return imported.err.Wrap("failed to import and verify hub");
    {
      std::lock_guard g(hubLock_);
      // Replaced by the freshly imported hub, so that later users see the same data the signet is
      // chosen from. The lock covers only the assignment, not the import before it.
      connectedHub_ = imported.hub;
    }

    std::shared_ptr<crypto::Signet> signet = imported.hub->SelectSignet();
    if (!signet) {
      return ErrHubNotReady().With("failed to select signet (after updating hub info)");
    }
    crypto::Envelope env;
    env.Version = 1;
    env.SuiteID = std::string(crypto::SuiteWireV1);
    env.Recipients.push_back(std::move(signet));
    // The envelope names only a recipient and no trust store is passed: the client needs no
    // identity of its own. The server opens the letter with its identity.
    auto s = env.WireCorrespondence(nullptr);
    if (!s) return ErrInternalError().With("failed to create encryption session: {}", s.error());
    session = std::move(*s);
  }

  // The controller is made before the start message because its initData is that message's
  // content.
  auto controller = NewLocalCraneControllerTerminal(shared_from_this(), DefaultCraneControllerOpts());
  if (!controller) return controller.error().Wrap("failed to set up controller");

  Container msg;
  if (!session) {
    msg = std::move(controller->initData);
    msg.Prepend(Slice(std::vector<uint8_t>{CraneMsgTypeStartUnencrypted}));
  } else {
    // Must happen before SetSession, which takes the session away from this function.
    auto letter = session->Close(controller->initData.CompileData().ToVector());
    if (!letter) return ErrInternalError().With("failed to encrypt initial packet: {}", letter.error());
    auto wire = letter->ToWire();
    if (!wire) return ErrInternalError().With("failed to pack initial packet: {}", wire.error());
    msg = std::move(*wire);
    // The type byte is put in front after sealing and stays readable, since the server must know
    // the type before it has a session to decrypt with.
    msg.Prepend(Slice(std::vector<uint8_t>{CraneMsgTypeStartEncrypted}));
    SetSession(std::move(session));
  }
  if (Error e = sendHandshakeMsg(std::move(msg))) return ErrShipSunk().With("failed to send init msg: {}", e);

  // The loader starts only after the start message is on the ship; otherwise queued terminal
  // messages could reach the server ahead of it, while it still expects handshake types.
  if (Error e = startWorkerChecked("crane loader", &Crane::RunLoader)) return e;
  return startWorkerChecked("crane handler", &Crane::RunHandler);
}

Error Crane::startServer() {
  if (Error e = startWorkerChecked("crane unloader", &Crane::RunUnloader)) return e;

  // A client that keeps sending valid requests must not hold a start slot
  // for longer than this.
  const cc::Duration handshakeTimeout = msgTimeout() * kHandshakeMsgWaits;
  const cc::TimePoint handshakeDeadline = cc::Clock::now() + handshakeTimeout;
  Container initData;
  for (int received = 0;; ++received) {
    // Every message counts, also those of unknown type. With a cap of 32, the start message has to
    // be among the first 32; after that the server gives up without reading another.
    if (received >= maxHandshakeRequests) {
      return ErrIncorrectUsage().With("too many handshake messages ({})", received);
    }
    auto tooLong = [&] {
      return ErrTimeout().With("crane handshake not done within {}",
                               foundation::utils::FormatDuration(handshakeTimeout));
    };
    cc::Duration left = handshakeDeadline - cc::Clock::now();
    if (left <= cc::Duration::zero()) return tooLong();
    // When less than one message wait is left, the wait is cut to the remainder. At 17 s of 20,
    // for example, the server waits 3 s instead of 5, and running out then is reported as the
    // whole handshake's timeout, not as a single missing message.
    const bool lastWait = left < msgTimeout();
    auto msg = awaitHandshakeMsg(lastWait ? left : msgTimeout(), "waiting for crane init msg");
    if (!msg) return lastWait && msg.error().Is(ErrTimeout()) ? tooLong() : msg.error();
    auto read = ReadCraneMsg(std::move(*msg));
    if (!read) return read.error();
    Container* rest = &read->rest;

    switch (read->type) {
      case CraneMsgTypeEnd:
        return ErrStopping();

      case CraneMsgTypeInfo: {
        auto info = dsd::Dump(structs::Serial::Of(foundation::info::GetInfo()), dsd::JSON);
        if (!info) return ErrInternalError().With("failed to pack info: {}", info.error());
        if (Error e = sendHandshakeMsg(Container::New({Slice(std::move(*info))}))) {
          return ErrShipSunk().With("failed to send info reply: {}", e);
        }
        log::Debugf("wyr/docks: {} sent version info", String());
        // Inside this switch, continue goes on to the next handshake message, while break leaves
        // the switch and reaches the break below it, which ends the loop. Only the two start
        // messages do that.
        continue;
      }

      case CraneMsgTypeRequestHubInfo: {
        auto identity = localIdentity(*this);
        if (!identity) {
          return ErrIncorrectUsage().With("cannot handle hub info request without designated identity");
        }
        auto announcement = identity->ExportAnnouncement();
        if (!announcement) {
          return ErrInternalError().With("failed to export announcement: {}", announcement.error());
        }
        auto status = identity->ExportStatus();
        if (!status) return ErrInternalError().With("failed to export status: {}", status.error());
        Container reply;
        reply.AppendAsBlock(Slice(std::move(*announcement)));
        reply.AppendAsBlock(Slice(std::move(*status)));
        if (Error e = sendHandshakeMsg(std::move(reply))) {
          return ErrShipSunk().With("failed to send hub info reply: {}", e);
        }
        log::Debugf("wyr/docks: {} sent hub info", String());
        continue;
      }

      case CraneMsgTypeVerify: {
        auto identity = localIdentity(*this);
        if (!identity) {
          return ErrIncorrectUsage().With(
              "cannot handle verification request without designated identity");
        }
        // The signature covers everything behind the type byte, with the same purpose string that
        // VerifyConnectedHub uses; if the two differed, the check could not succeed.
        auto request = rest->CompileData();
        auto response =
            identity->SignVerificationRequest(request.span(), hubVerificationPurpose, "", "");
        if (!response) {
          return ErrInternalError().With("failed to sign verification request: {}", response.error());
        }
        if (Error e = sendHandshakeMsg(Container::New({Slice(std::move(*response))}))) {
          return ErrShipSunk().With("failed to send verification reply: {}", e);
        }
        log::Infof("wyr/docks: {} sent hub verification", String());
        continue;
      }

      case CraneMsgTypeStartEncrypted: {
        auto identity = localIdentity(*this);
        if (!identity) {
          return ErrIncorrectUsage().With("cannot start incoming crane without designated identity");
        }
        auto letter = crypto::LetterFromWire(*rest);
        if (!letter) return ErrMalformedData().With("failed to unpack initial packet: {}", letter.error());
        auto session = letter->WireCorrespondence(identity.get());
        if (!session) {
          return ErrInternalError().With("failed to create encryption session: {}", session.error());
        }
        // The session opens the first letter before SetSession takes it over, and a letter that
        // cannot be decrypted leaves the crane without a session.
        auto data = (*session)->Open(std::move(*letter));
        if (!data) return ErrIntegrity().With("failed to decrypt initial packet: {}", data.error());
        SetSession(std::move(*session));
        log::Debugf("wyr/docks: {} initiated encrypted channel", String());
        initData = Container::New({Slice(std::move(*data))});
        break;
      }

      case CraneMsgTypeStartUnencrypted:
        // Without sealing, only a ship that protects itself may carry the
        // crane.
        if (!ship_->IsSecure()) {
          return ErrIncorrectUsage().With("cannot start unencrypted channel on an insecure ship");
        }
        log::Debugf("wyr/docks: {} initiated unencrypted channel", String());
        initData = std::move(*rest);
        break;

      default:
        // Unknown types get no answer, but they use up one of the allowed messages and the time
        // they took.
        continue;
    }
    break;
  }

  auto controller = NewRemoteCraneControllerTerminal(shared_from_this(), std::move(initData));
  // Bad controller options show up here, before loader and handler exist; the error goes back to
  // Start, which stops the crane.
  if (!controller) return controller.error().Wrap("failed to start crane controller");

  if (Error e = startWorkerChecked("crane loader", &Crane::RunLoader)) return e;
  return startWorkerChecked("crane handler", &Crane::RunHandler);
}

Error Crane::VerifyConnectedHub() {
  bool initPhase = false;
  {
    std::lock_guard g(terminalsLock_);
    // An ID that was handed out means terminals are in play. The scope ends here because
    // Controller() below takes the same lock itself.
    initPhase = nextTerminalID_ == 0;
  }
  // Once started, the handler takes every reply: too late to ask.
  if (!IsMine() || !initPhase || Public() || Controller()) {
    return ErrIncorrectUsage().With("hub verification can only be executed in init phase by the client");
  }
  std::shared_ptr<hub::Hub> connected = ConnectedHub();
  if (!connected) return ErrIncorrectUsage().With("hub verification needs the connected hub");

  auto request = cabin::CreateVerificationRequest(hubVerificationPurpose, "", "");
  if (!request) {
    return ErrInternalError().With("failed to create verification request: {}", request.error());
  }
  Container msg = Container::New({Slice(std::move(request->request))});
  msg.Prepend(Slice(std::vector<uint8_t>{CraneMsgTypeVerify}));
  if (Error e = sendHandshakeMsg(std::move(msg))) {
    return ErrShipSunk().With("failed to send verification request: {}", e);
  }
  // This method starts no unloader, so the caller must have one running already, or no reply can
  // arrive here. The wait is much longer than for other handshake messages: 120 s by default.
  auto reply = awaitHandshakeMsg(verificationTimeout(), "waiting for verification reply");
  if (!reply) return reply.error();
  auto response = reply->CompileData();
  foundation::Error err;
  {
    // The hub is locked while its data is used for the check, and not during the wait for the
    // reply.
    std::lock_guard g(*connected);
    err = request->pending.Verify(response.span(), *connected);
  }
  if (err) return ErrIntegrity().With("failed to verify hub: {}", err);
  return Error();
}

Error Crane::endInit() {
  if (Error e = sendHandshakeMsg(oneByte(CraneMsgTypeEnd))) {
    return ErrShipSunk().With("failed to send end msg: {}", e);
  }
  return Error();
}

Error Crane::EstablishNewTerminal(std::shared_ptr<TerminalInterface> t, Container initData) {
  // Read before t is moved into setTerminal, because the ID is still needed afterwards.
  uint32_t id = t->ID();
  MakeMsg(initData, id, MsgTypeInit);
  // Registered before the init is queued, so that a quick answer from the peer finds the terminal.
  // If queueing fails, the terminal is handed to AbandonTerminal again.
  setTerminal(std::move(t));
  if (ctx_.Err() || !loading_->Push(std::move(initData), true)) {
    AbandonTerminal(id, ErrStopping().With("initiation aborted"));
    return ErrStopping();
  }
  log::Debugf("wyr/docks: {} initiated new terminal {}", String(), id);
  return Error();
}

void Crane::establishTerminal(uint32_t id, Container initData) {
  // A stopping crane has told its terminals already; a new one would
  // outlive it.
  if (Stopped()) return;
  // The peer numbers its terminals in the other class; an init for ID 0,
  // for one of our IDs or for a live terminal would replace a terminal
  // that is in use, so it is dropped and the live one kept.
  const uint32_t peerClass = IsMine() ? 4 : 0;
  if (id == 0 || id % 8 != peerClass) {
    log::Warningf("wyr/docks: {} refused terminal init for ID {} outside the peer's numbering",
                  String(), id);
    return;
  }
  uint32_t peerTerminals = 0;
  bool inUse = false;
  {
    std::lock_guard g(terminalsLock_);
    inUse = terminals_.contains(id);
    for (const auto& [tid, term] : terminals_) {
      // ID 0 also leaves remainder 0, so it is excluded by hand; otherwise the controller would
      // use up one of the places of the peer's terminals.
      if (tid != 0 && tid % 8 == peerClass) ++peerTerminals;
    }
  }
  // Tested before the cap and answered with nothing: a stop for this ID would tell the peer that
  // its live terminal had ended.
  if (inUse) {
    log::Warningf("wyr/docks: {} refused terminal init for ID {} in use", String(), id);
    return;
  }
  // With a cap of 2 and terminals 8 and 16 open, an init for 24 gets a stop carrying
  // ErrTryAgainLater, so the peer knows that this ID was not opened.
  if (peerTerminals >= MaxPeerTerminals()) {
    Error err = ErrTryAgainLater().With("too many terminals open");
    log::Warningf("wyr/docks: {} failed to establish crane terminal: {}", String(), err);
    sendTerminalStop(id, err);
    return;
  }

  // The container is given away here; on failure only the ID and the error are needed for the
  // stop.
  auto t = NewRemoteCraneTerminal(shared_from_this(), id, std::move(initData));
  if (!t) {
    log::Warningf("wyr/docks: {} failed to establish crane terminal: {}", String(), t.error());
    sendTerminalStop(id, t.error());
    return;
  }
  log::Debugf("wyr/docks: {} established new crane terminal {}", String(), id);
}

void Crane::sendTerminalStop(uint32_t id, const Error& err) {
  Container stop;
  // An error that packs to nothing leaves the content empty, and the peer then gets a stop without
  // an error code.
  if (std::vector<uint8_t> packed = err.Pack(); !packed.empty()) {
    stop = Container::New({Slice(std::move(packed))});
  }
  MakeMsg(stop, id, MsgTypeStop);
  {
    std::lock_guard g(stopsMu_);
    // Tried directly only when no stop is waiting, so a new one cannot overtake older ones.
    // TryPush does not block, which matters because the crane's handler must not wait for a peer
    // that has stopped reading.
    if (pendingStops_.empty() && loading_->TryPush(stop, false)) return;
    // Without a module no worker could send the message later, so it is dropped just as when the
    // list is full.
    if (pendingStops_.size() >= kMaxPendingStops || deps_.module == nullptr) {
      log::Debugf("wyr/docks: {} dropped stop msg for terminal {}: queue full", String(), id);
      return;
    }
    pendingStops_.push_back(std::move(stop));
    // One sender at a time: a running one will find the message just added. The flag is set under
    // the same lock, so two callers cannot both start a worker.
    if (stopSenderRunning_) return;
    stopSenderRunning_ = true;
  }
  auto self = shared_from_this();
  foundation::Error started =
      deps_.module->TryStartWorker("send terminal stops", [self](const Context& wctx) {
        self->sendPendingStops(wctx);
        return foundation::Error();
      });
  if (started) {
    log::Warningf("wyr/docks: {} failed to start worker to send stop msgs: {}", String(), started);
    std::lock_guard g(stopsMu_);
    // No worker will come for these messages. Clearing list and flag together lets the next stop
    // try the queue directly, or start a worker again.
    pendingStops_.clear();
    stopSenderRunning_ = false;
  }
}

void Crane::sendPendingStops(const Context& workerCtx) {
  // The crane's end closes the queue; the worker's own end wakes it.
  std::shared_ptr<LoadingQueue> q = loading_;
  // Push waits for room and has to be woken to notice that the worker's context has ended. The
  // callback holds the queue itself, not the crane.
  cc::AfterFuncHandle onEnd = cc::AfterFunc(workerCtx, [q] { q->WakeSubmitters(); });
  for (;;) {
    Container next;
    {
      std::lock_guard g(stopsMu_);
      if (pendingStops_.empty()) {
        // Cleared under the lock that found the list empty. A stop added later therefore sees no
        // sender and starts one, instead of being left waiting.
        stopSenderRunning_ = false;
        break;
      }
      // The message is copied and stays at the front while Push may block without the lock. The
      // list is thus not empty, and sendTerminalStop keeps adding new stops behind it rather than
      // pushing past it.
      next = pendingStops_.front();
    }
    const bool queued = q->Push(std::move(next), false, &workerCtx);
    std::lock_guard g(stopsMu_);
    if (!queued) {
      // The crane ended, and the peer's terminals with it.
      pendingStops_.clear();
      stopSenderRunning_ = false;
      break;
    }
    // Removed only after it was queued. Others only append while this worker runs, so the front is
    // still the message just sent.
    pendingStops_.pop_front();
  }
  // Cancels the wake-up, which has no purpose once this worker no longer waits in Push.
  onEnd.Stop();
}

}  // namespace privnet::docks
