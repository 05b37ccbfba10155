// Crane: the link to one neighbouring hub over one ship. It multiplexes the
// terminals of both hubs: their message frames are gathered into shipments
// (shipment.hpp), sealed unless the ship is secure, and written to the
// ship; received shipments are opened, split into frames and delivered to
// the terminals by ID. Terminal 0 is the crane controller.
//
// Threads: the unloader (the only reader of the ship), the handler (opens
// shipments, delivers frames) and the loader (the only writer of the ship),
// run by the caller through RunUnloader/RunHandler/RunLoader; the handler
// and the loader hold a high-priority micro-task of the crane's module while
// they work on shipments. Short workers "end terminal" (one per terminal:
// the handler takes it out of the map first; a stop for an unknown ID is
// handled inline) and "retire crane" (once) run in the crane's module, so
// the handler never waits for a terminal. terminalsLock_ is never held
// while calling into a terminal; quibionLock_ serialises the wire session.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "crypto/session.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/container/container.hpp"
#include "foundation/modules/modules.hpp"
#include "privnet/docks/crane_queue.hpp"
#include "privnet/docks/netstate.hpp"
#include "privnet/docks/registry.hpp"
#include "privnet/docks/shipment.hpp"
#include "privnet/hub/hub.hpp"
#include "privnet/ships/ships.hpp"
#include "privnet/terminal/errors.hpp"
#include "privnet/terminal/opts.hpp"
#include "privnet/terminal/terminal.hpp"

namespace privnet::docks {

class CraneControllerTerminal;
using foundation::concurrency::Context;
using foundation::container::Container;
using terminal::Error;

inline constexpr auto kLoadingMaxWaitDuration = std::chrono::milliseconds(5);
inline constexpr auto kMaxCraneStopDuration = std::chrono::seconds(10);
inline constexpr size_t kQueueSize = 100;
// The loader writes sealed shipments that follow one another at once
// together, up to about this many bytes per write.
inline constexpr size_t kLoaderWriteBatch = 32 << 10;
// The unloader reads the ship with reads of up to this many bytes.
inline constexpr size_t kUnloaderReadBuffer = 32 << 10;
// The most shipments the unloader hands over at once.
inline constexpr size_t kUnloaderMaxBatch = 32;

class Crane : public std::enable_shared_from_this<Crane> {
 public:
  struct Deps {
    // Home of the short workers (the module "docks"); without one they
    // run inline.
    foundation::modules::Module* module = nullptr;
  };

  // Makes a crane and registers it under a new ID: nothing is started and
  // nothing is sent.
  static foundation::Result<std::shared_ptr<Crane>> NewCrane(
      const Context& ctx, std::shared_ptr<ships::Ship> ship, std::shared_ptr<hub::Hub> connectedHub,
      std::shared_ptr<crypto::TrustStore> identity, Deps deps);

  ~Crane();

  const std::string& ID() const { return id_; }
  bool IsMine() const { return ship_->IsMine(); }
  bool Public() const { return ship_->Public(); }
  bool IsStopping() const { return stopping_.load(); }
  bool Stopped() const { return stopped_.load(); }
  bool Authenticated() const { return authenticated_.load(); }
  // Negotiated stopping (sync_state.cpp); changes are told to the peer by
  // the worker "sync crane state", one sync at a time per crane, and again
  // when the state changed while one was on its way.
  void MarkStoppingRequested();
  // Client side only: true when this call marked the crane stopping.
  bool MarkStopping();
  // True when the crane was stopping.
  bool AbortStopping();
  // Starts the worker "sync crane state", or asks the running one to sync
  // once more.
  void startSyncStateOp();
  // Applies the peer's synced state; true when the stopping flag changed.
  bool applyPeerState(bool stopping, bool requestStopping);
  // True when this call set the flag.
  bool MarkAuthenticated() { return !authenticated_.exchange(true); }
  int TargetLoadSize() const { return targetLoadSize_; }
  const Context& Ctx() const { return ctx_; }
  std::string String() const;

  // Marks the ship public and assigns the crane to its hub.
  foundation::Error Publish();
  // Tells the update hook about the crane.
  void NotifyUpdate();
  // Counts bytes read or sent in the traffic of the crane's class.
  void submitCraneTrafficStats(size_t bytes);

  // The controller's options; the crane uses Padding.
  void SetOpts(const terminal::TerminalOpts& opts);
  // Installs the wire session that seals and opens shipments.
  void SetSession(std::unique_ptr<crypto::Session> s);

  uint32_t getNextTerminalID();
  size_t terminalCount() const;
  std::pair<std::shared_ptr<terminal::TerminalInterface>, bool> getTerminal(uint32_t id) const;
  void setTerminal(std::shared_ptr<terminal::TerminalInterface> t);
  std::pair<std::shared_ptr<terminal::TerminalInterface>, bool> deleteTerminal(uint32_t id);
  std::vector<std::shared_ptr<terminal::TerminalInterface>> allTerms() const;

  // The upstream functions handed to terminals; block while the queue is
  // full, ErrCanceled once the crane ended. A unit longer than one segment
  // is refused with ErrIncorrectUsage: the peer could not read it.
  Error submitTerminalMsg(Container c, bool highPriority);
  Error submitImportantTerminalMsg(Container c, bool highPriority);

  // Sends the stop message for terminal id (err packed, none for a plain
  // stop) without waiting: queued at once when there is room, else kept,
  // in order, for one worker "send terminal stops" that waits for room.
  // Beyond kMaxPendingStops a stop is dropped; the peer's terminal then
  // ends by its idle time-out or with the crane.
  void sendTerminalStop(uint32_t id, const Error& err);

  // Removes a terminal and ends it.
  void AbandonTerminal(uint32_t id, Error err);
  // Ends the crane; only the first call acts.
  void Stop(Error err);

  // The workers.
  foundation::Error RunUnloader(const Context& workerCtx);
  foundation::Error RunHandler(const Context& workerCtx);
  foundation::Error RunLoader(const Context& workerCtx);

  // Seals and sends one load; exposed for tests.
  foundation::Error load(Container c);
  // Pads and seals one load into its shipment, and counts it.
  foundation::Result<foundation::container::Slice> seal(Container c);

  // Start handshake and terminals (crane_start.cpp).
  // Runs the client or the server side of the handshake and starts the
  // workers; a failure stops the crane.
  Error Start();
  // The client's identity check of the server hub, before the start.
  Error VerifyConnectedHub();
  // Sends the end message of the handshake.
  Error endInit();
  // Announces a local terminal (ID from getNextTerminalID) to the peer.
  Error EstablishNewTerminal(std::shared_ptr<terminal::TerminalInterface> t, Container initData);
  std::shared_ptr<CraneControllerTerminal> Controller() const;
  void setController(std::shared_ptr<CraneControllerTerminal> c);
  // The hub on the other side; the client's start replaces it with the
  // imported record.
  std::shared_ptr<hub::Hub> ConnectedHub() const;
  // Records the hub on the other side of a docked crane, for a node control
  // that learnt it by means of its own: the start handshake tells the
  // docked side nothing of its peer. Expanding then refuses requests on the
  // crane for that hub; it grants the crane no larger share. The launching
  // side's hub is set when the crane is made; a crane links to one hub for
  // its life, so another hub is refused.
  foundation::Error SetConnectedHub(std::shared_ptr<hub::Hub> h);
  const std::shared_ptr<crypto::TrustStore>& Identity() const { return identity_; }
  foundation::modules::Module* Module() const { return deps_.module; }
  // The ship's addresses and transport.
  ships::NetAddr LocalAddr() const { return ship_->LocalAddr(); }
  ships::NetAddr RemoteAddr() const { return ship_->RemoteAddr(); }
  hub::Transport Transport() const { return ship_->Transport(); }

 private:
  struct Private {};

 public:
  Crane(Private, std::shared_ptr<ships::Ship> ship, std::shared_ptr<hub::Hub> connectedHub,
        std::shared_ptr<crypto::TrustStore> identity, Deps deps);

 private:
  std::expected<Container, Error> encrypt(Container c);
  std::expected<Container, Error> decrypt(Container c);
  void handleSegment(Container segment);
  Error submit(Container c, bool important);
  // Ends a terminal already taken out of the map.
  void endTerminal(const std::shared_ptr<terminal::TerminalInterface>& t, Error err);
  // Starts "end terminal" for the terminal the handler found under id,
  // taking it out of the map first, so that it is ended once however many
  // messages ask for it.
  void endTerminalFromHandler(uint32_t id, const terminal::TerminalInterface* t, Error err);
  // A crane marked stopping retires once only the controller is left.
  void retireIfDone();
  void startWorker(std::string name, std::function<void()> fn);
  void logf(foundation::modules::LogLevel level, const std::string& msg) const;
  // Start handshake (crane_start.cpp).
  Error startClient();
  Error startServer();
  Error startWorkerChecked(const std::string& name, foundation::Error (Crane::*fn)(const Context&));
  Error sendHandshakeMsg(Container c);
  // The next handshake message; ErrShipSunk/ErrTimeout "waiting for <what>".
  std::expected<Container, Error> awaitHandshakeMsg(foundation::concurrency::Duration timeout,
                                                    std::string_view what);
  // Accepts a terminal the peer opened.
  void establishTerminal(uint32_t id, Container initData);
  // The worker "send terminal stops".
  void sendPendingStops(const Context& workerCtx);
  // The worker "sync crane state": syncs until no change is left unsent.
  foundation::Error runStateSyncs(const Context& workerCtx);

  friend foundation::Error registerCrane(const std::shared_ptr<Crane>& c);
  friend void unregisterCrane(const Crane* c);

  std::string id_;
  terminal::TerminalOpts opts_;
  Context ctx_;
  foundation::concurrency::CancelFunc cancel_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> authenticated_{false};

 public:
  // Traffic counters and the stop negotiation.
  NetworkOptimizationState NetState;

 private:
  std::shared_ptr<hub::Hub> connectedHub_;
  std::shared_ptr<crypto::TrustStore> identity_;
  std::mutex quibionLock_;
  std::unique_ptr<crypto::Session> quibion_;  // guarded by quibionLock_
  std::shared_ptr<ships::Ship> ship_;
  Deps deps_;

  // Received shipments, unloader to handler; closed when ctx_ ends.
  std::shared_ptr<Unloading> unloading_ = std::make_shared<Unloading>();
  // The terminals' messages (terminalMsgs and importantMsgs) on their way
  // to the loader; closed when ctx_ ends.
  std::shared_ptr<LoadingQueue> loading_ = std::make_shared<LoadingQueue>(kQueueSize);
  foundation::concurrency::AfterFuncHandle closeQueues_;

  mutable std::mutex terminalsLock_;
  std::map<uint32_t, std::shared_ptr<terminal::TerminalInterface>> terminals_;  // guarded
  uint32_t nextTerminalID_ = 0;                                                 // guarded
  int targetLoadSize_ = 0;

  SegmentReader segments_;  // used by the handler alone

  std::weak_ptr<CraneControllerTerminal> controller_;  // guarded by terminalsLock_
  mutable std::mutex hubLock_;                         // guards connectedHub_
  std::mutex stopsMu_;
  std::deque<Container> pendingStops_;                 // guarded by stopsMu_
  bool stopSenderRunning_ = false;                     // guarded by stopsMu_
  std::atomic<bool> retiring_{false};                  // "retire crane" was started
  std::mutex syncMu_;
  bool syncRunning_ = false;  // guarded by syncMu_: a "sync crane state" worker runs
  bool syncAgain_ = false;    // guarded by syncMu_: the state changed since its last read
  // Stop asks the loader (through loading_) to send what is queued before
  // the ship sinks (the terminals' last stop messages).
  std::atomic<bool> loaderRunning_{false};
  std::atomic<bool> loaderFailed_{false};  // the loader could not send
  std::atomic<std::thread::id> loaderThread_{};
};

}  // namespace privnet::docks
