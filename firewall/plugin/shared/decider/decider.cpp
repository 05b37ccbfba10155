/*
 * Carries connection verdicts over gRPC between host and plugin. The client half wraps the
 * connection in a request, waits for the reply and turns it into a Decision; the server half hands
 * the request to the wrapped Decider and answers with either a filled response or an error status.
 * Since an error replaces the response on the wire, the host gets a verdict or an error, not both.
 * Plugin builds whichever half its process needs.
 */
#include "firewall/plugin/shared/decider/decider.hpp"

#include <utility>

#include "decider.grpc.pb.h"
#include "firewall/plugin/shared/rpc_internal.hpp"

namespace firewall::plugin::shared::decider {

namespace {

namespace cc = foundation::concurrency;
using foundation::Error;

class gRPCClient final : public Decider {
 public:
  gRPCClient(std::shared_ptr<process::GRPCBroker> broker, std::shared_ptr<grpc::Channel> conn)
      : broker_(std::move(broker)), client_(pb::DeciderService::NewStub(std::move(conn))) {}

  Decision DecideOnConnection(const cc::Context& ctx, const pb::Connection& conn) override {
    rpc::ClientCall call(ctx);
    // An error from Precheck skips the request and takes the same failure path as a failed call.
    Error err = call.Precheck();
    pb::DecideOnConnectionResponse resp;
    if (!err) {
      pb::DecideOnConnectionRequest req;
      *req.mutable_connection() = conn;
      err = call.Result(client_->DecideOnConnection(call.Get(), req, &resp));
    }
    // A failed call is never mistaken for a verdict.
    if (err) return Decision{pb::VERDICT_FAILED, "", std::move(err)};
    // The verdict number passes through unchecked, so one without a name reaches the caller as it
    // is.
    return Decision{resp.verdict(), std::move(*resp.mutable_reason()), {}};
  }

 private:
  const std::shared_ptr<process::GRPCBroker> broker_;
  const std::unique_ptr<pb::DeciderService::Stub> client_;
};

class gRPCServer final : public pb::DeciderService::AsyncService, public process::QueuedCalls {
 public:
  gRPCServer(std::shared_ptr<Decider> impl, std::shared_ptr<process::GRPCBroker> broker)
      : impl_(std::move(impl)), broker_(std::move(broker)) {}

  void StartCalls(process::CallLoop& loop) override {
    using Req = pb::DecideOnConnectionRequest;
    using Resp = pb::DecideOnConnectionResponse;
    // The handler holds its own reference to the decider, while the request function uses this
    // object, so the service must outlive the call loop's use of it.
    rpc::ServeUnary<Req, Resp>(
        loop, [this](auto*... a) { RequestDecideOnConnection(a...); },
        [impl = impl_](const cc::Context& ctx, const Req& req, Resp* resp) {
          Decision d = impl->DecideOnConnection(ctx, req.connection());
          if (d.err) return rpc::ToStatus(d.err);  // verdict and reason are dropped
          resp->set_verdict(d.verdict);
          resp->set_reason(std::move(d.reason));
          return grpc::Status::OK;
        });
  }

 private:
  const std::shared_ptr<Decider> impl_;
  const std::shared_ptr<process::GRPCBroker> broker_;
};

}  // namespace

Error Plugin::GRPCServer(std::shared_ptr<process::GRPCBroker> broker,
                         process::ServerSetup& server) {
  server.RegisterService(std::make_shared<gRPCServer>(Impl, std::move(broker)));
  return {};
}

foundation::Result<std::any> Plugin::GRPCClient(std::shared_ptr<process::GRPCBroker> broker,
                                                std::shared_ptr<grpc::Channel> conn) {
  // any_cast matches the stored type exactly, so the pointer is converted to the interface first;
  // a stored pointer to the client class would make the host's cast to shared_ptr<Decider> fail.
  return std::any(
      std::shared_ptr<Decider>(std::make_shared<gRPCClient>(std::move(broker), std::move(conn))));
}

}  // namespace firewall::plugin::shared::decider
