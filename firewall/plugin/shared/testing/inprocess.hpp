// gRPC servers inside the test process.
#pragma once

#include <memory>
#include <vector>

#include "firewall/plugin/process/plugin.hpp"

namespace grpc {
class Channel;
class Service;
}  // namespace grpc

namespace firewall::plugin::shared::testing {

// InProcessServer serves services inside the test process, on a Unix socket
// of a private folder; Connect gives channels to it (one connection each). Destruction shuts it down, cancelling calls still running.
class InProcessServer {
 public:
  explicit InProcessServer(std::vector<std::shared_ptr<grpc::Service>> services);
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  std::shared_ptr<grpc::Channel> Connect();
  // Stops serving; calls still running are cancelled. Idempotent.
  void Shutdown();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// UnimplementedServices gives the five protocol services with no method
// implemented: a peer that answers every call "method X not implemented".
std::vector<std::shared_ptr<grpc::Service>> UnimplementedServices();

// ServiceCollector is a ServerSetup that keeps the registered services.
class ServiceCollector final : public process::ServerSetup {
 public:
  void RegisterService(std::shared_ptr<grpc::Service> service) override {
    services.push_back(std::move(service));
  }
  std::vector<std::shared_ptr<grpc::Service>> services;
};

}  // namespace firewall::plugin::shared::testing
