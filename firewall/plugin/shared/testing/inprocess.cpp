#include "firewall/plugin/shared/testing/inprocess.hpp"

#include <chrono>

#include <grpcpp/grpcpp.h>

#include "firewall/plugin/shared/proto/unimplemented.hpp"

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

std::vector<std::shared_ptr<grpc::Service>> UnimplementedServices() {
  return {std::make_shared<proto::UnimplementedBaseService>(),
          std::make_shared<proto::UnimplementedConfigService>(),
          std::make_shared<proto::UnimplementedDeciderService>(),
          std::make_shared<proto::UnimplementedNotificationService>(),
          std::make_shared<proto::UnimplementedReporterService>()};
}

}  // namespace firewall::plugin::shared::testing
