// Connection broker: further numbered gRPC connections between host and plugin.
//
// Both ends run one broker over the StartStream call of the facility's
// GRPCBroker service and send each other ConnInfo messages. An end that
// serves a connection (AcceptAndServe) listens on a fresh Unix socket and
// sends its id and path; the other end waits for that message (Dial) and
// connects. A message nobody dials is discarded after pending_ttl.
//
// The other end is not trusted: at most max_pending messages wait at a time
// (more are dropped), and receiving costs no thread. Expired messages are
// swept from the table whenever it is touched, oldest first.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "firewall/plugin/process/plugin.hpp"
#include "firewall/plugin/process/tls.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::plugin::process {

struct ConnInfo {
  uint32_t service_id = 0;
  std::string network;
  std::string address;
};

struct BrokerTimeouts {
  std::chrono::nanoseconds dial_wait = std::chrono::seconds(5);    // Dial's wait for ConnInfo
  std::chrono::nanoseconds pending_ttl = std::chrono::seconds(5);  // life of an unused ConnInfo
  std::chrono::nanoseconds stop_grace =
      std::chrono::seconds(2);  // graceful stop of a served connection
  size_t max_pending = 256;     // undialled messages kept at a time
};

class GRPCBroker {
 public:
  // With tls, served connections require and dialled ones present the
  // certificates of mutual TLS.
  explicit GRPCBroker(BrokerTimeouts timeouts = {}, std::optional<TLSConfig> tls = {});
  ~GRPCBroker();  // Close()
  GRPCBroker(const GRPCBroker&) = delete;
  GRPCBroker& operator=(const GRPCBroker&) = delete;

  // NextId hands out 1, 2, 3, ...
  uint32_t NextId();

  // AcceptAndServe serves the server that factory builds on a fresh socket
  // announced under id, until Close(). Failures are logged as
  // "[ERR] plugin: plugin acceptAndServe error: %s" and returned.
  foundation::Error AcceptAndServe(uint32_t id, const ServerFactory& factory);

  // Dial connects to what the other end serves under id, waiting at most
  // dial_wait for its ConnInfo ("timeout waiting for connection info"), and
  // no longer than ctx lasts (then ctx's error).
  foundation::Result<std::shared_ptr<grpc::Channel>> Dial(uint32_t id);
  foundation::Result<std::shared_ptr<grpc::Channel>> Dial(
      const foundation::concurrency::Context& ctx, uint32_t id);

  // Close ends every AcceptAndServe and fails waiting Dials. Idempotent.
  void Close();
  bool IsClosed() const;

  // RunStream pumps one StartStream call: read blocks for the next message
  // and gives false at the stream's end; write sends one message. Our
  // messages go out on this stream while it runs; received ones are handled
  // as they arrive. Returns when read gave false, after the last write.
  // The caller ends the call (and so read) when it closes the broker.
  void RunStream(const std::function<bool(ConnInfo*)>& read,
                 const std::function<bool(const ConnInfo&)>& write);

  // Receive handles one message from the other end (RunStream calls it).
  void Receive(ConnInfo info);

  // Entries in the pending table (tests).
  size_t PendingCount();

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    foundation::concurrency::Channel<ConnInfo> info{1};
    Clock::time_point expires{};  // set when a message is stored; guarded by Table::mu
  };
  struct Expiry {
    Clock::time_point at;
    uint32_t id;
    std::weak_ptr<Pending> entry;
  };
  struct Table {
    std::mutex mu;
    std::map<uint32_t, std::shared_ptr<Pending>> pending;  // guarded by mu
    size_t stored = 0;            // entries holding a message; guarded by mu
    std::deque<Expiry> expiries;  // in order of time; guarded by mu
  };

  // REQUIRES: table_->mu held.
  std::shared_ptr<Pending> EntryForLocked(uint32_t id);
  void SweepLocked(Clock::time_point now);
  void EraseLocked(std::map<uint32_t, std::shared_ptr<Pending>>::iterator it);

  const BrokerTimeouts timeouts_;
  const std::optional<TLSConfig> tls_;
  std::atomic<uint32_t> next_id_{0};
  foundation::concurrency::Context ctx_;  // ends at Close
  foundation::concurrency::CancelFunc cancel_;
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
  // Our messages wait here for a stream to take them.
  foundation::concurrency::Channel<ConnInfo> outbox_{0};
};

}  // namespace firewall::plugin::process
