/*
 * Runs a real gRPC server on a Unix socket for tests and hands out client channels to it. The
 * constructor creates a temporary folder, registers the services, then starts the server and after
 * it the call loop. Shutdown takes these down in the same order, server first, and removes the
 * socket and its folder.
 */
#include "firewall/plugin/shared/testing/inprocess.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <grpcpp/grpcpp.h>

#include "firewall/plugin/process/call_loop.hpp"
#include "firewall/plugin/shared/proto/unimplemented.hpp"

namespace firewall::plugin::shared::testing {

// Members are destroyed in reverse order, so the server goes before the loop and the services.
// That matters because the builder is given raw service pointers, which must stay valid as long as
// the server.
struct InProcessServer::State {
  std::vector<std::shared_ptr<grpc::Service>> services;
  std::unique_ptr<process::CallLoop> loop;  // the queued calls of the services
  std::unique_ptr<grpc::Server> server;
  std::string dir;
  std::string socket;
  bool stopped = false;
};

// Served on a Unix socket of a private folder rather than gRPC's in-process
// transport: what a stream's peer learns (headers, trailers only) is then
// what it learns over a real connection.
InProcessServer::InProcessServer(std::vector<std::shared_ptr<grpc::Service>> services)
    : s_(std::make_unique<State>()) {
  s_->services = std::move(services);
  // mkdtemp writes the final name into this buffer, so it must be a writable array. The short path
  // also stays well within the small length limit of Unix socket addresses.
  char tmpl[] = "/tmp/gwgrpcXXXXXX";
  if (::mkdtemp(tmpl) != nullptr) s_->dir = tmpl;
  s_->socket = s_->dir + "/s";
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + s_->socket, grpc::InsecureServerCredentials());
  for (const auto& service : s_->services) builder.RegisterService(service.get());
  // Takes the builder, so it has to come before BuildAndStart.
  s_->loop = process::CallLoop::For(builder, s_->services);
  s_->server = builder.BuildAndStart();
  if (s_->server && s_->loop) (void)s_->loop->Start();
}

InProcessServer::~InProcessServer() { Shutdown(); }

std::shared_ptr<grpc::Channel> InProcessServer::Connect() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Without a local pool, gRPC may let channels with equal target and arguments share one
  // connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("unix:" + s_->socket, grpc::InsecureChannelCredentials(), args);
}

void InProcessServer::Shutdown() {
  if (s_->stopped) return;
  s_->stopped = true;
  // A deadline of now gives running calls no grace period; Wait then returns once they have ended.
  // The socket is unlinked before rmdir, which removes only empty folders.
  s_->server->Shutdown(std::chrono::system_clock::now());
  s_->server->Wait();
  if (s_->loop) s_->loop->Stop();
  ::unlink(s_->socket.c_str());
  ::rmdir(s_->dir.c_str());
}

std::vector<std::shared_ptr<grpc::Service>> UnimplementedServices() {
  return {std::make_shared<proto::UnimplementedBaseService>(),
          std::make_shared<proto::UnimplementedConfigService>(),
          std::make_shared<proto::UnimplementedDeciderService>(),
          std::make_shared<proto::UnimplementedNotificationService>(),
          std::make_shared<proto::UnimplementedReporterService>()};
}

}  // namespace firewall::plugin::shared::testing
