// The reporter kind: a plugin that is told about connections.
//
// Reporter is the plain interface. Plugin is the kind the plugin process
// facility serves and dispenses under the name "reporter": in the plugin it
// serves ReporterService around Impl; in the host it hands out a Reporter
// that calls the plugin.
#pragma once

#include <any>
#include <memory>

#include "firewall/plugin/process/plugin.hpp"
#include "firewall/plugin/shared/rpc.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"
#include "network.pb.h"

namespace firewall::plugin::shared::reporter {

namespace pb = ::norvel::gatewright::plugin::proto;

class Reporter {
 public:
  virtual ~Reporter() = default;
  // ReportConnection tells the reporter about conn.
  virtual foundation::Error ReportConnection(const foundation::concurrency::Context& ctx,
                                             const pb::Connection& conn) = 0;
};

class Plugin final : public GRPCOnlyKind {
 public:
  explicit Plugin(std::shared_ptr<Reporter> impl = nullptr) : Impl(std::move(impl)) {}

  // Plugin end: serves ReporterService around Impl; never fails.
  foundation::Error GRPCServer(std::shared_ptr<process::GRPCBroker> broker,
                               process::ServerSetup& server) override;
  // Host end: a std::shared_ptr<Reporter> that calls the plugin on conn.
  foundation::Result<std::any> GRPCClient(std::shared_ptr<process::GRPCBroker> broker,
                                          std::shared_ptr<grpc::Channel> conn) override;

  // The plugin's own reporter; empty in the host.
  const std::shared_ptr<Reporter> Impl;
};

}  // namespace firewall::plugin::shared::reporter
