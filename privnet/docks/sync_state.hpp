// The operation "sync/state": tells the peer of a public crane whether this
// side marked the crane stopping and whether it asks for the crane to stop.
// One init message carries the state; the peer applies it and ends the
// operation at once.
//
//   init data after the type: 'C' and a CBOR map
//     "Stopping"         bool  the sender's stopping flag
//     "RequestStopping"  bool  the sender asks for the stop
//
// The side that launched the ship owns the stopping flag; the other side
// mirrors it. Stop requests are recorded as the peer's request only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/concurrency/channel.hpp"
#include "foundation/container/container.hpp"
#include "foundation/structs/structs.hpp"
#include "privnet/terminal/errors.hpp"
#include "privnet/terminal/operation.hpp"

namespace privnet::docks {

inline constexpr std::string_view SyncStateOpType = "sync/state";
// How long SyncState waits for the peer's answer.
inline constexpr auto syncStateTimeout = std::chrono::seconds(60);

struct SyncStateMessage {
  bool Stopping = false;
  bool RequestStopping = false;
  static foundation::structs::StructType<SyncStateMessage> Describe();
};

foundation::Result<std::vector<uint8_t>> PackSyncStateMessage(const SyncStateMessage& m);
// Any serialization format the peer may send.
foundation::Result<SyncStateMessage> ParseSyncStateMessage(std::span<const uint8_t> data);

// The sending side's operation.
class SyncStateOp final : public terminal::OpBase {
 public:
  std::string Type() const override { return std::string(SyncStateOpType); }
  terminal::Error Deliver(foundation::container::Container) override;
  // Offers the result once, without waiting.
  terminal::Error End(terminal::Error err) override;
  const foundation::concurrency::Channel<terminal::Error>& Result() const { return result_; }

 private:
  const foundation::concurrency::Channel<terminal::Error> result_{1};
};

// The peer's side: applies the state; the operation is complete when it
// returns.
terminal::OpRun runSyncStateOp(std::shared_ptr<terminal::OpTerminal> t, uint32_t opID,
                               foundation::container::Container initData);

// Registers "sync/state" (permission IsCraneController); idempotent.
void RegisterSyncStateOp();

namespace detail {
// Tests shorten the wait for the peer's answer; zero restores it.
void setSyncStateTimeoutForTesting(foundation::concurrency::Duration d);
}  // namespace detail

}  // namespace privnet::docks
