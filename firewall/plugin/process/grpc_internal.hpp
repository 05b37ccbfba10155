// gRPC plumbing shared by the two ends. Pulls in the gRPC headers: include
// only from .cpp files.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "firewall/plugin/process/call_loop.hpp"
#include "firewall/plugin/process/plugin.hpp"
#include "firewall/plugin/process/tls.hpp"
#include "firewall/plugin/process/unix_listener.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::plugin::process::internal {

// ServerSetupImpl registers services on a builder and keeps them alive.
class ServerSetupImpl : public ServerSetup {
 public:
  explicit ServerSetupImpl(grpc::ServerBuilder& builder) : builder_(builder) {}
  void RegisterService(std::shared_ptr<grpc::Service> service) override;
  std::vector<std::shared_ptr<grpc::Service>> TakeServices() { return std::move(services_); }

 private:
  grpc::ServerBuilder& builder_;
  std::vector<std::shared_ptr<grpc::Service>> services_;
};

// ListenerServer serves a gRPC server on the connections of a UnixListener:
// we own the socket (and so its permissions) and hand each accepted
// connection to the server. Services with queued calls are served by a
// CallLoop of the server's own.
class ListenerServer {
 public:
  static foundation::Result<std::unique_ptr<ListenerServer>> Start(
      grpc::ServerBuilder& builder, std::vector<std::shared_ptr<grpc::Service>> services,
      std::unique_ptr<UnixListener> listener);
  // StartTLS lets gRPC listen at path with TLS; the socket gets mode 0600
  // right after it is bound (the peer must present the trusted certificate).
  static foundation::Result<std::unique_ptr<ListenerServer>> StartTLS(
      grpc::ServerBuilder& builder, std::vector<std::shared_ptr<grpc::Service>> services,
      const std::string& path, const TLSConfig& tls);
  ~ListenerServer();  // Stop(0)

  grpc::Server* Server() const { return server_.get(); }
  const std::string& Path() const { return path_; }

  // Stop closes the listener (removing the socket file), then stops the
  // server, cancelling calls still running after grace, and waits for them
  // to end. Idempotent; call it from one thread.
  void Stop(std::chrono::nanoseconds grace);

 private:
  ListenerServer() = default;
  // Builds and starts the server with its loop.
  foundation::Error Build(grpc::ServerBuilder& builder);

  std::unique_ptr<UnixListener> listener_;
  std::string path_;
  std::vector<std::shared_ptr<grpc::Service>> services_;
  std::unique_ptr<CallLoop> loop_;  // after the services its calls use
  std::unique_ptr<grpc::Server> server_;
  std::thread accept_;
  bool stopped_ = false;
};

// ChannelArgs are the arguments of every channel of the facility: local
// connections never go through a proxy.
grpc::ChannelArguments ChannelArgs();

// NewChannel connects lazily to a "unix" or "tcp" address; other networks
// fail with "Unknown address type: %s". With tls the connection trusts only
// tls->peer_ca_pem and presents tls->cert_pem when it is set.
foundation::Result<std::shared_ptr<grpc::Channel>> NewChannel(
    std::string_view network, const std::string& address, const TLSConfig* tls = nullptr,
    grpc::ChannelArguments args = ChannelArgs(),
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
        interceptors = {});

// DeadlineAfter converts a duration into a gRPC deadline.
std::chrono::system_clock::time_point DeadlineAfter(std::chrono::nanoseconds d);

}  // namespace firewall::plugin::process::internal
