// The base kind: what every plugin answers (Configure and Shutdown).
//
// Base is the plain interface. Plugin is the kind the plugin process facility
// serves and dispenses under the name "base". In the host its client opens
// the back-channel for each Configure: it takes the broker's next id, serves
// the host's configuration and notification services on it, writes the id
// into the request and calls the plugin. In the plugin its server dials that
// id and hands Impl clients of those two services.
#pragma once

#include <any>
#include <memory>

#include "base.pb.h"
#include "firewall/plugin/process/plugin.hpp"
#include "firewall/plugin/shared/rpc.hpp"
#include "firewall/plugin/shared/config/config.hpp"
#include "firewall/plugin/shared/notification/notification.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::plugin::shared::base {

namespace pb = ::norvel::gatewright::plugin::proto;

class Base {
 public:
  virtual ~Base() = default;

  // Configure hands the plugin its settings and the host's services. The
  // host's client writes the back-channel id into *req before the call.
  virtual foundation::Error Configure(const foundation::concurrency::Context& ctx,
                                      std::shared_ptr<pb::ConfigureRequest> req,
                                      std::shared_ptr<config::Service> config,
                                      std::shared_ptr<notification::Service> notification) = 0;
  // Shutdown asks the plugin to stop.
  virtual foundation::Error Shutdown(const foundation::concurrency::Context& ctx) = 0;
};

class Plugin final : public GRPCOnlyKind {
 public:
  explicit Plugin(std::shared_ptr<Base> impl = nullptr) : Impl(std::move(impl)) {}

  // Plugin end: serves BaseService around Impl; never fails.
  foundation::Error GRPCServer(std::shared_ptr<process::GRPCBroker> broker,
                               process::ServerSetup& server) override;
  // Host end: a std::shared_ptr<Base> that calls the plugin on conn.
  foundation::Result<std::any> GRPCClient(std::shared_ptr<process::GRPCBroker> broker,
                                          std::shared_ptr<grpc::Channel> conn) override;

  // The plugin's own implementation; empty in the host.
  const std::shared_ptr<Base> Impl;
};

}  // namespace firewall::plugin::shared::base
