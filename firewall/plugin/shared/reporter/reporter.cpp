/*
 * Carries connection reports over gRPC, with one adapter for each end. On the calling end,
 * GRPCClient wraps a channel in a Reporter whose ReportConnection makes a unary call. On the
 * serving end, GRPCServer registers a service that unpacks the connection and hands it to Impl.
 * The response message carries nothing back; success or failure travels as the status, converted
 * to and from Error.
 */
#include "firewall/plugin/shared/reporter/reporter.hpp"

#include <utility>

#include "firewall/plugin/shared/rpc_internal.hpp"
#include "reporter.grpc.pb.h"

namespace firewall::plugin::shared::reporter {

namespace {

namespace cc = foundation::concurrency;
using foundation::Error;

class gRPCClient final : public Reporter {
 public:
  gRPCClient(std::shared_ptr<process::GRPCBroker> broker, std::shared_ptr<grpc::Channel> conn)
      : broker_(std::move(broker)), client_(pb::ReporterService::NewStub(std::move(conn))) {}

  Error ReportConnection(const cc::Context& ctx, const pb::Connection& conn) override {
    rpc::ClientCall call(ctx);
    // Runs before the request is built, so an error here returns without copying conn or
    // contacting the peer.
    if (Error err = call.Precheck()) return err;
    pb::ReportConnectionRequest req;
    *req.mutable_connection() = conn;
    pb::ReportConnectionRespose resp;
    return call.Result(client_->ReportConnection(call.Get(), req, &resp));
  }

 private:
  const std::shared_ptr<process::GRPCBroker> broker_;
  const std::unique_ptr<pb::ReporterService::Stub> client_;
};

class gRPCServer final : public pb::ReporterService::AsyncService, public process::QueuedCalls {
 public:
  gRPCServer(std::shared_ptr<Reporter> impl, std::shared_ptr<process::GRPCBroker> broker)
      : impl_(std::move(impl)), broker_(std::move(broker)) {}

  void StartCalls(process::CallLoop& loop) override {
    using Req = pb::ReportConnectionRequest;
    using Resp = pb::ReportConnectionRespose;
    // The handler holds its own shared_ptr copy of the reporter, which keeps it alive as long as
    // the handler exists. The request lambda captures this, so the service must outlive its use by
    // the loop. Impl must be non-null once calls arrive, because the handler dereferences it
    // unchecked.
    rpc::ServeUnary<Req, Resp>(
        loop, [this](auto*... a) { RequestReportConnection(a...); },
        [impl = impl_](const cc::Context& ctx, const Req& req, Resp*) {
          return rpc::ToStatus(impl->ReportConnection(ctx, req.connection()));
        });
  }

 private:
  const std::shared_ptr<Reporter> impl_;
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
  // std::any_cast matches the exact stored type, so the client is converted to
  // shared_ptr<Reporter> first; stored as shared_ptr<gRPCClient>, a cast to the interface pointer
  // would fail.
  return std::any(
      std::shared_ptr<Reporter>(std::make_shared<gRPCClient>(std::move(broker), std::move(conn))));
}

}  // namespace firewall::plugin::shared::reporter
