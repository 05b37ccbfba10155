// The call benchmark's baseline: the simplest decider server there is, a
// synchronous gRPC server with default settings that only registers the
// service and answers every decision at once, in a program of its own that
// links nothing else. Serves on the Unix socket given as its argument,
// announces it with a handshake line as a plugin does and runs until it is
// killed.
#include <cstdio>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "decider.grpc.pb.h"

namespace pb = ::norvel::gatewright::plugin::proto;

namespace {

class Decider final : public pb::DeciderService::Service {
  grpc::Status DecideOnConnection(grpc::ServerContext*, const pb::DecideOnConnectionRequest*,
                                  pb::DecideOnConnectionResponse* resp) override {
    resp->set_verdict(pb::VERDICT_UNDECIDED);
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: plugin_call_sync_server SOCKET\n", stderr);
    return 2;
  }
  Decider service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(std::string("unix:") + argv[1], grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  std::printf("1|1|unix|%s|grpc|\n", argv[1]);
  std::fflush(stdout);
  server->Wait();
  return 0;
}
