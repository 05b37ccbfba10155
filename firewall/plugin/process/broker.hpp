// Connection broker: further numbered gRPC connections between host and plugin.
//
// Both ends run one broker over the StartStream call of the facility's
// GRPCBroker service and send each other ConnInfo messages. An end that
// serves a connection (AcceptAndServe) listens on a fresh Unix socket and
// sends its id and path; the other end waits for that message (Dial) and
// connects. A message nobody dials is discarded after pending_ttl.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "firewall/plugin/process/plugin.hpp"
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
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(2);   // graceful stop of a served connection
};

class GRPCBroker {
 public:
  // Sends one message to the other end; false when the stream is gone.
  using SendFn = std::function<bool(const ConnInfo&)>;

  explicit GRPCBroker(BrokerTimeouts timeouts = {});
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
  // dial_wait for its ConnInfo ("timeout waiting for connection info").
  foundation::Result<std::shared_ptr<grpc::Channel>> Dial(uint32_t id);

  // Close ends every AcceptAndServe and fails waiting Dials. Idempotent.
  void Close();
  bool IsClosed() const;

  // Stream plumbing of the two ends. Messages wait for an attached sender;
  // DetachSender(token) only removes the sender that AttachSender returned
  // the token for, after a write in progress has finished.
  uint64_t AttachSender(SendFn send);
  void DetachSender(uint64_t token);
  void Receive(ConnInfo info);

  // Wait until Close(); true when closed, false when d passed first.
  bool WaitClosed(std::chrono::nanoseconds d) const;

 private:
  struct Pending {
    std::optional<ConnInfo> info;
    bool used = false;
  };
  struct Watcher {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };

  bool Send(const ConnInfo& info);
  void WatchPending(uint32_t id, std::shared_ptr<Pending> entry, Watcher* self);
  void ReapWatchersLocked(std::list<Watcher>& finished);

  const BrokerTimeouts timeouts_;
  std::atomic<uint32_t> next_id_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;                                   // guarded by mu_
  std::map<uint32_t, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  std::list<Watcher> watchers_;                           // guarded by mu_

  std::mutex send_mu_;  // serializes writes on the stream; taken before mu_
  SendFn send_;         // guarded by mu_; replaced only under send_mu_ too when removed
  uint64_t send_token_ = 0;  // guarded by mu_
};

}  // namespace firewall::plugin::process
