// The decider kind: a plugin that gives verdicts on connections.
//
// Decider is the plain interface. Plugin is the kind the plugin process
// facility serves and dispenses under the name "decider": in the plugin it
// serves DeciderService around Impl; in the host it hands out a Decider that
// calls the plugin.
#pragma once

#include <any>
#include <memory>
#include <string>

#include "firewall/plugin/process/plugin.hpp"
#include "firewall/plugin/shared/rpc.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"
#include "network.pb.h"

namespace firewall::plugin::shared::decider {

namespace pb = ::norvel::gatewright::plugin::proto;

// Decision is a verdict with its reason, or the error that kept the decider
// from giving one.
struct Decision {
  pb::Verdict verdict = pb::VERDICT_UNDECIDED;
  std::string reason;
  foundation::Error err;
};

class Decider {
 public:
  virtual ~Decider() = default;
  // DecideOnConnection gives a verdict on conn. The host's client gives
  // VERDICT_FAILED, an empty reason and the error when the call fails.
  virtual Decision DecideOnConnection(const foundation::concurrency::Context& ctx,
                                      const pb::Connection& conn) = 0;
};

class Plugin final : public GRPCOnlyKind {
 public:
  explicit Plugin(std::shared_ptr<Decider> impl = nullptr) : Impl(std::move(impl)) {}

  // Plugin end: serves DeciderService around Impl; never fails.
  foundation::Error GRPCServer(std::shared_ptr<process::GRPCBroker> broker,
                               process::ServerSetup& server) override;
  // Host end: a std::shared_ptr<Decider> that calls the plugin on conn.
  foundation::Result<std::any> GRPCClient(std::shared_ptr<process::GRPCBroker> broker,
                                          std::shared_ptr<grpc::Channel> conn) override;

  // The plugin's own decider; empty in the host.
  const std::shared_ptr<Decider> Impl;
};

}  // namespace firewall::plugin::shared::decider
