// The test operation "test/bytes" of the test node: both ends send each
// other a given number of bytes, every byte a function of its offset in
// its direction's stream, and the receiving end checks every byte, so a
// byte lost, doubled, changed or out of order ends the operation with
// ErrIntegrity. The accepting side (the server) ends the operation without
// error once it has sent and received everything; the opening side (the
// client) then holds that end and what it received.
//
// Init data: three varints: bytes the client receives, bytes the server
// receives, the length of each data message (the last one may be shorter).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/concurrency/signal.hpp"
#include "privnet/terminal/operation.hpp"

namespace privnet::docks::testnode {

inline constexpr std::string_view BytesOpType = "test/bytes";

struct BytesOpts {
  uint64_t ClientBytes = 0;  // bytes the client receives
  uint64_t ServerBytes = 0;  // bytes the server receives
  uint32_t MsgLength = 4000;
};

// The byte at offset i of either direction's stream.
uint8_t BytesPatternAt(uint64_t i);

class BytesOp final : public terminal::OpBase, public std::enable_shared_from_this<BytesOp> {
 public:
  BytesOp(std::shared_ptr<terminal::OpTerminal> t, bool server, BytesOpts opts)
      : t_(std::move(t)), server_(server), opts_(opts) {}

  std::string Type() const override { return std::string(BytesOpType); }
  // Checks the bytes against the stream; the server ends the operation
  // once it has everything and sent everything.
  terminal::Error Deliver(terminal::Container c) override;
  // Records err; returns it unchanged.
  terminal::Error End(terminal::Error err) override;

  // Sends this side's bytes on the calling thread, each message waiting
  // without limit; returns the first send error (ErrStopping once the
  // operation ended).
  terminal::Error SendAll();
  // Holds every delivery until release is closed, closing entered when
  // the first one waits (tests stall the terminal's handler with it).
  void HoldDeliveries(foundation::concurrency::Signal entered,
                      foundation::concurrency::Signal release);

  uint64_t Received() const;
  uint64_t Sent() const;
  bool WaitFor(terminal::Duration d) const { return ended_.WaitFor(d); }
  // The error End got; meaningful once ended.
  terminal::Error EndErr() const;

 private:
  void maybeComplete();

  const std::shared_ptr<terminal::OpTerminal> t_;
  const bool server_;
  const BytesOpts opts_;
  mutable std::mutex mu_;
  uint64_t received_ = 0;  // guarded by mu_
  uint64_t sent_ = 0;      // guarded by mu_
  bool sentAll_ = false;   // guarded by mu_
  terminal::Error endErr_;  // guarded by mu_
  struct Hold {
    foundation::concurrency::Signal entered, release;
  };
  std::optional<Hold> hold_;  // guarded by mu_
  foundation::concurrency::Signal ended_;
};

// Opens the client side on t; the caller sends with SendAll.
std::expected<std::shared_ptr<BytesOp>, terminal::Error> OpenBytes(
    const std::shared_ptr<terminal::OpTerminal>& t, BytesOpts opts);

// Registers "test/bytes" (no permission needed); idempotent, before the
// module "terminal" starts. The server sends from a worker "bytes sender"
// of the module "terminal".
void RegisterBytesOp();

// Sees every server side the runner creates, before any data (tests);
// empty to stop.
void SetBytesObserverForTesting(std::function<void(const std::shared_ptr<BytesOp>&)> fn);

}  // namespace privnet::docks::testnode
