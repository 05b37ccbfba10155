/*
 * Makes TCP ships in two ways: by dialling out, and through a pier that turns each accepted
 * connection into one. Either way the connection and transport are set and the load size is
 * calculated before initBase finishes the ship. Dial, listen and accept errors are passed on
 * without added context.
 */
#include <atomic>

#include "privnet/ships/ships.hpp"

namespace privnet::ships {

namespace errors = foundation::errors;

namespace {

constexpr std::chrono::nanoseconds kTCPDialTimeout = std::chrono::seconds(30);
// In nanoseconds; zero or less means that the 30 s default applies. Atomic, so a dial on another
// thread can read it while it is set.
std::atomic<int64_t> dialTimeoutOverride{0};

std::chrono::nanoseconds tcpDialTimeout() {
  int64_t v = dialTimeoutOverride.load();
  return v > 0 ? std::chrono::nanoseconds(v) : kTCPDialTimeout;
}

}  // namespace

void SetTCPDialTimeoutForTesting(std::chrono::nanoseconds timeout) {
  dialTimeoutOverride.store(timeout.count());
}

Result<std::shared_ptr<Ship>> launchTCPShip(const Context& ctx, const hub::Transport& transport,
                                            const IP& ip) {
  auto conn = DialTCP(ctx, ip, transport.Port, tcpDialTimeout());
  if (!conn) return errors::Unexpected(conn.error());
  auto ship = std::make_shared<TCPShip>();
  ship->conn_ = std::move(*conn);
  ship->transport_ = transport;
  ship->mine_ = true;
  ship->secure_ = false;
  ship->calculateLoadSize(&ip, nullptr, {TCPHeaderMTUSize});
  ship->initBase();
  return ship;
}

Result<std::shared_ptr<Pier>> establishTCPPier(const hub::Transport& transport,
                                               DockingRequests dockingRequests) {
  auto listener = TCPListener::Listen(transport.Port);
  if (!listener) return errors::Unexpected(listener.error());
  auto pier = std::make_shared<TCPPier>();
  pier->transport_ = transport;
  pier->listener_ = std::move(*listener);
  pier->dockingRequests_ = std::move(dockingRequests);
  // The listener, not the pier, is captured: the pier owns this function.
  pier->dockShip_ = [listener = pier->listener_, transport]() -> Result<std::shared_ptr<Ship>> {
    auto conn = listener->Accept();
    if (!conn) return errors::Unexpected(conn.error());
    auto ship = std::make_shared<TCPShip>();
    ship->conn_ = std::move(*conn);
    // The pier's own transport is passed on, so a pier opened with port 0 gives its ships port 0.
    ship->transport_ = transport;
    ship->mine_ = false;
    ship->secure_ = false;
    // Accepting gives no separate IP, so the size is worked out from the peer's address.
    NetAddr remote = ship->conn_->RemoteAddr();
    ship->calculateLoadSize(nullptr, &remote, {TCPHeaderMTUSize});
    ship->initBase();
    return ship;
  };
  return pier;
}

}  // namespace privnet::ships
