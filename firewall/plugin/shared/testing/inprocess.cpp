#include "firewall/plugin/shared/testing/inprocess.hpp"

#include <chrono>

#include <grpcpp/grpcpp.h>

namespace firewall::plugin::shared::testing {

struct InProcessServer::State {
  std::vector<std::shared_ptr<grpc::Service>> services;
  std::unique_ptr<grpc::Server> server;
  bool stopped = false;
};

InProcessServer::InProcessServer(std::vector<std::shared_ptr<grpc::Service>> services)
    : s_(std::make_unique<State>()) {
  s_->services = std::move(services);
  grpc::ServerBuilder builder;
  for (const auto& service : s_->services) builder.RegisterService(service.get());
  s_->server = builder.BuildAndStart();
}

InProcessServer::~InProcessServer() { Shutdown(); }

std::shared_ptr<grpc::Channel> InProcessServer::Connect() {
  return s_->server->InProcessChannel(grpc::ChannelArguments());
}

void InProcessServer::Shutdown() {
  if (s_->stopped) return;
  s_->stopped = true;
  s_->server->Shutdown(std::chrono::system_clock::now());
  s_->server->Wait();
}

}  // namespace firewall::plugin::shared::testing
