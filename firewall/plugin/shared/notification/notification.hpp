// The host's notification service as a plugin sees it.
//
// On the back-channel the host serves NotificationService: a plugin posts a
// notification and learns which action the user chose. Service is the plain
// interface; the plugin calls it through the client that NewGRPCClient makes,
// the host answers through the server that NewGRPCServer makes around its own
// implementation.
#pragma once

#include "firewall/plugin/shared/rpc.hpp"

#include <memory>
#include <string>

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"
#include "notification.pb.h"

namespace grpc {
class Channel;
class Service;
}  // namespace grpc

namespace firewall::plugin::shared::notification {

using shared::CallLimits;

namespace pb = ::norvel::gatewright::plugin::proto;

class Service {
 public:
  virtual ~Service() = default;

  // CreateNotification posts notification and gives a channel of the
  // identifiers of the actions the user selects. Only its creator sends and
  // closes; it is closed when no further answer will come.
  virtual foundation::Result<foundation::concurrency::Channel<std::string>> CreateNotification(
      const foundation::concurrency::Context& ctx, const pb::Notification& notification) = 0;
};

// NewGRPCClient gives the plugin-side Service that calls NotificationService
// on conn. ctx bounds the whole stream; answers are handed over unbuffered,
// and the channel closes when the stream ends for any reason or ctx ends.
std::shared_ptr<Service> NewGRPCClient(std::shared_ptr<grpc::Channel> conn);

// Calls and streams beyond the caps of limits (a fresh default set when
// null; share one set among the services of one connection) are refused with
// RESOURCE_EXHAUSTED.
// NewGRPCServer gives the host-side NotificationService that forwards to
// impl, for the plugin named plugin_name. The stream ends when impl closes
// its channel, when the call's context ends (with the context's error) or at
// the first failed send.
std::shared_ptr<grpc::Service> NewGRPCServer(std::shared_ptr<Service> impl,
                                             std::string plugin_name,
                                             std::shared_ptr<CallLimits> limits = nullptr);

}  // namespace firewall::plugin::shared::notification
