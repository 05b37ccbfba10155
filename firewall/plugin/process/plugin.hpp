// Plugin kinds as the plugin process facility sees them.
//
// A plugin set maps kind names to kinds. The plugin end asks each kind to
// register its gRPC services on the plugin's server; the host end asks a kind
// for a client of those services (Dispense). Kinds of the non-gRPC protocol
// are not served: the facility only speaks gRPC.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "foundation/errors/errors.hpp"

namespace grpc {
class Channel;
class Service;
}  // namespace grpc

namespace firewall::plugin::process {

class GRPCBroker;

// ServerSetup collects the services of a gRPC server that is being built.
class ServerSetup {
 public:
  virtual ~ServerSetup() = default;
  // Registers service; the server holds it until the server is destroyed.
  virtual void RegisterService(std::shared_ptr<grpc::Service> service) = 0;
};

// ServerFactory fills a server that the broker serves on one connection.
using ServerFactory = std::function<foundation::Error(ServerSetup&)>;

// Kind is any plugin kind; only GRPCKind kinds can be served.
class Kind {
 public:
  virtual ~Kind() = default;
};

class GRPCKind : public Kind {
 public:
  // Plugin end: registers the kind's services on the plugin's server.
  virtual foundation::Error GRPCServer(std::shared_ptr<GRPCBroker> broker, ServerSetup& server) = 0;
  // Host end: a client of the kind's services on conn. The any holds
  // whatever the kind hands out (for example a shared_ptr to its interface).
  virtual foundation::Result<std::any> GRPCClient(std::shared_ptr<GRPCBroker> broker,
                                                  std::shared_ptr<grpc::Channel> conn) = 0;
};

using PluginSet = std::map<std::string, std::shared_ptr<Kind>>;

}  // namespace firewall::plugin::process
