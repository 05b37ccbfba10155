// The host's configuration service as a plugin sees it.
//
// On the back-channel the host serves ConfigService: a plugin registers its
// options, reads their values and watches them. Service is the plain
// interface; the plugin calls it through the client that NewGRPCClient makes,
// the host answers through the server that NewGRPCServer makes around its own
// implementation.
#pragma once

#include "firewall/plugin/shared/rpc.hpp"

#include <memory>
#include <string>
#include <vector>

#include "config.pb.h"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace grpc {
class Channel;
class Service;
}  // namespace grpc

namespace firewall::plugin::shared::config {

using shared::CallLimits;

namespace pb = ::norvel::gatewright::plugin::proto;

class Service {
 public:
  virtual ~Service() = default;

  // GetValue gives the current value of the option key (within the plugin).
  virtual foundation::Result<pb::Value> GetValue(const foundation::concurrency::Context& ctx,
                                                 const std::string& key) = 0;
  // RegisterOption registers option under the plugin's key space.
  virtual foundation::Error RegisterOption(const foundation::concurrency::Context& ctx,
                                           const pb::Option& option) = 0;
  // WatchValue gives a channel with one response per change of a watched
  // key. Only its creator sends and closes; it is closed when the watch ends,
  // at the latest when ctx ends.
  virtual foundation::Result<foundation::concurrency::Channel<pb::WatchChangesResponse>> WatchValue(
      const foundation::concurrency::Context& ctx, const std::vector<std::string>& keys) = 0;
};

// NewGRPCClient gives the plugin-side Service that calls ConfigService on
// conn. ctx bounds each call and, for WatchValue, the whole stream; watch
// values are handed over unbuffered, and the channel closes when the stream
// ends for any reason or ctx ends.
std::shared_ptr<Service> NewGRPCClient(std::shared_ptr<grpc::Channel> conn);

// Calls and streams beyond the caps of limits (a fresh default set when
// null; share one set among the services of one connection) are refused with
// RESOURCE_EXHAUSTED.
// NewGRPCServer gives the host-side ConfigService that forwards to impl, for
// the plugin named plugin_name. A watch forwards every value until impl
// closes its channel; failed sends are skipped.
std::shared_ptr<grpc::Service> NewGRPCServer(std::shared_ptr<Service> impl,
                                             std::string plugin_name,
                                             std::shared_ptr<CallLimits> limits = nullptr);

}  // namespace firewall::plugin::shared::config
