// Ships and piers: the raw byte-stream links between hubs, on which cranes
// run. A Ship is one connection, a Pier a listener at which ships of other
// hubs dock. Builders make both for one transport protocol; "tcp" is the
// one this node has.
//
// Threads: a ship is loaded by one writer and unloaded by one reader;
// Sink and MarkPublic may come from anywhere. A pier's Docking runs on its
// caller's thread and accepts one connection at a time: it hands each ship
// to the docking request queue and waits while the queue is full, so the
// ships a peer can make us hold at a pier are bounded by the queue's
// capacity plus one, and the kernel's listen backlog bounds the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "privnet/hub/hub.hpp"
#include "privnet/hub/intel.hpp"
#include "privnet/hub/transport.hpp"
#include "privnet/ships/conn.hpp"

namespace privnet::ships {

using Context = foundation::concurrency::Context;

inline constexpr int BaseMTU = 1460;
inline constexpr int IPv4HeaderMTUSize = 20;
inline constexpr int IPv6HeaderMTUSize = 40;
inline constexpr int TCPHeaderMTUSize = 60;
inline constexpr int UDPHeaderMTUSize = 8;
inline constexpr int defaultLoadSize = 4096;

// "ship sunk"
const Error& ErrSunk();

// How long one Load may take: a peer that stops reading fails the load
// (ErrTimeout) once it passed, instead of holding the writer for good.
inline constexpr std::chrono::seconds kDefaultLoadTimeout{30};
foundation::concurrency::Duration LoadTimeout();
// Sets the load time-out (tests shorten it); zero or less restores the
// default.
void SetLoadTimeout(foundation::concurrency::Duration d);

class Ship {
 public:
  virtual ~Ship() = default;
  // Launched by this side.
  virtual bool IsMine() const = 0;
  // The transport is secure by itself; the crane need not seal.
  virtual bool IsSecure() const = 0;
  // Writes all of data within the load time-out (LoadTimeout); no data
  // sinks the ship.
  virtual Error Load(std::span<const uint8_t> data) = 0;
  virtual int LoadSize() const = 0;
  virtual NetAddr LocalAddr() const = 0;
  virtual void MarkPublic() = 0;
  virtual std::string Mask(std::span<const uint8_t> value) const = 0;
  virtual std::string MaskAddress(const NetAddr& addr) const = 0;
  virtual std::string MaskIP(const IP& ip) const = 0;
  virtual bool Public() const = 0;
  virtual NetAddr RemoteAddr() const = 0;
  virtual void Sink() = 0;
  virtual std::string String() const = 0;
  virtual hub::Transport Transport() const = 0;
  // Reads once into buf; the count, or the connection's error (ErrEOF at
  // the end of the stream).
  virtual Result<size_t> UnloadTo(std::span<uint8_t> buf) = 0;
};

class Pier;

// What a pier hands over for each docked ship: the ship, or the error that
// ended the pier.
struct DockingRequest {
  std::shared_ptr<ships::Pier> Pier;
  std::shared_ptr<ships::Ship> Ship;
  Error Err;
};
using DockingRequests = foundation::concurrency::Channel<DockingRequest>;

class Pier {
 public:
  virtual ~Pier() = default;
  virtual void Abolish() = 0;
  virtual NetAddr Addr() const = 0;
  // Accepts ships into the docking request queue until the pier ends or ctx
  // does.
  virtual Error Docking(const Context& ctx) = 0;
  virtual std::string String() const = 0;
  virtual hub::Transport Transport() const = 0;
};

struct Builder {
  std::function<Result<std::shared_ptr<Ship>>(const Context&, const hub::Transport&, const IP&)>
      LaunchShip;
  std::function<Result<std::shared_ptr<Pier>>(const hub::Transport&, DockingRequests)>
      EstablishPier;
};

// Enters or replaces the builder of a protocol.
void Register(const std::string& protocol, Builder builder);
// The builder of a protocol, or none.
std::optional<Builder> GetBuilder(std::string_view protocol);

// Registers the builder "tcp"; idempotent.
void InitComponent();

// Connects to a hub: the given transport or those announced, the given IP
// or the hub's (virtual network address first); the first ship that
// connects, else the first error.
Result<std::shared_ptr<Ship>> Launch(const Context& ctx, const std::shared_ptr<hub::Hub>& h,
                                     const hub::Transport* transport, const IP& ip);

// The virtual network configuration, or none.
std::shared_ptr<const hub::VirtualNetworkConfig> GetVirtualNetworkConfig();
// Node control: installs (or, with none, removes) the virtual network
// configuration.
void SetVirtualNetworkConfig(std::shared_ptr<const hub::VirtualNetworkConfig> cfg);

// Node control: turns address masking on or off and sets the bytes mixed
// into every mask. Set before ships are named.
void SetMasking(bool active, std::vector<uint8_t> maskingBytes);

// The common implementation of ships; builders fill the fields.
class ShipBase : public Ship {
 public:
  ShipBase() = default;

  bool IsMine() const override { return mine_; }
  bool IsSecure() const override { return secure_; }
  Error Load(std::span<const uint8_t> data) override;
  int LoadSize() const override { return loadSize_; }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  void MarkPublic() override { public_.store(true); }
  std::string Mask(std::span<const uint8_t> value) const override;
  std::string MaskAddress(const NetAddr& addr) const override;
  std::string MaskIP(const IP& ip) const override;
  bool Public() const override { return public_.load(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  void Sink() override;
  std::string String() const override;
  hub::Transport Transport() const override { return transport_; }
  Result<size_t> UnloadTo(std::span<uint8_t> buf) override;

  // Sets the load size from ip, or else from addr's IP, less the headers.
  void calculateLoadSize(const IP* ip, const NetAddr* addr, std::initializer_list<int> headers);
  // Fills the defaults of unset sizes.
  void initBase();

  std::shared_ptr<Conn> conn_;
  hub::Transport transport_;
  bool mine_ = false;
  bool secure_ = false;
  std::atomic<bool> public_{false};
  int bufSize_ = 0;
  int loadSize_ = 0;
  // Received before the ship was handed over; unloaded first. Only the
  // reader touches it once the ship is in use.
  std::vector<uint8_t> initial_;
  std::atomic<bool> sinking_{false};
};

// The common implementation of piers.
class PierBase : public Pier, public std::enable_shared_from_this<PierBase> {
 public:
  void Abolish() override;
  NetAddr Addr() const override { return listener_->Addr(); }
  Error Docking(const Context& ctx) override;
  std::string String() const override;
  hub::Transport Transport() const override { return transport_; }

  hub::Transport transport_;
  std::shared_ptr<TCPListener> listener_;
  std::function<Result<std::shared_ptr<Ship>>()> dockShip_;
  DockingRequests dockingRequests_;
  std::atomic<bool> abolishing_{false};
};

using TCPShip = ShipBase;
using TCPPier = PierBase;

Result<std::shared_ptr<Ship>> launchTCPShip(const Context& ctx, const hub::Transport& transport,
                                            const IP& ip);
Result<std::shared_ptr<Pier>> establishTCPPier(const hub::Transport& transport,
                                               DockingRequests dockingRequests);

// How long a TCP dial may take (30 s); tests shorten it. Zero restores it.
void SetTCPDialTimeoutForTesting(std::chrono::nanoseconds timeout);

}  // namespace privnet::ships
