/*
 * Carries Configure and Shutdown between host and plugin over gRPC, and gives the plugin a way to
 * call the host back. The host's client takes a broker id, starts serving the configuration and
 * notification services on it, writes the id into the request and then calls. The plugin's server
 * dials that id, wraps the connection in two clients and passes them to the implementation. Both
 * ends hold the broker by shared pointer. Errors cross the wire as gRPC statuses.
 */
#include "firewall/plugin/shared/base/base.hpp"

#include <string>
#include <utility>

#include "base.grpc.pb.h"
#include "firewall/plugin/process/broker.hpp"
#include "firewall/plugin/shared/rpc_internal.hpp"
#include "foundation/concurrency/spawn.hpp"

namespace firewall::plugin::shared::base {

namespace {

namespace cc = foundation::concurrency;
using foundation::Error;

// Host end of the connection: each method makes one blocking call on the plugin's stub.
class gRPCClient final : public Base {
 public:
  gRPCClient(std::shared_ptr<process::GRPCBroker> broker, std::shared_ptr<grpc::Channel> conn)
      : broker_(std::move(broker)), client_(pb::BaseService::NewStub(std::move(conn))) {}

  Error Configure(const cc::Context& ctx, std::shared_ptr<pb::ConfigureRequest> req,
                  std::shared_ptr<config::Service> cfg,
                  std::shared_ptr<notification::Service> notify) override {
    // The host's services go only on this back-channel, never on the main
    // connection. Serving ends with the broker.
    uint32_t id = broker_->NextId();
    // Serving runs beside this call, because the plugin connects back while Configure is still
    // waiting for its answer. The closure owns the broker, both services and a copy of the plugin
    // name, since it can outlive this call and the request.
    Error spawned = cc::TrySpawn([broker = broker_, id, cfg = std::move(cfg),
                                  notify = std::move(notify), name = req->plugin_name()] {
      (void)broker->AcceptAndServe(id, [&](process::ServerSetup& server) {
        // One set of caps for everything the plugin runs on its back-channel.
        auto limits = std::make_shared<CallLimits>();
        server.RegisterService(config::NewGRPCServer(cfg, name, limits));
        server.RegisterService(notification::NewGRPCServer(notify, name, limits));
        return Error{};
      });
    });
    // Without the serving activity nobody would answer the plugin's dial, so the call is not made.
    if (spawned) return spawned;
    // Must come before the request is sent. It changes the caller's object, so a request used
    // again carries the newest id.
    req->set_backchannel_id(id);

    rpc::ClientCall call(ctx);
    // A call refused here has already used up its id, and the serving started above stays until
    // the broker ends.
    if (Error err = call.Precheck()) return err;
    pb::ConfigureResponse resp;
    return call.Result(client_->Configure(call.Get(), *req, &resp));
  }

  Error Shutdown(const cc::Context& ctx) override {
    rpc::ClientCall call(ctx);
    if (Error err = call.Precheck()) return err;
    pb::ShutdownRequest req;
    pb::ShutdownResponse resp;
    return call.Result(client_->Shutdown(call.Get(), req, &resp));
  }

 private:
  const std::shared_ptr<process::GRPCBroker> broker_;
  const std::unique_ptr<pb::BaseService::Stub> client_;
};

// Plugin end of the connection: receives the calls and runs them on impl_. The handlers hold their
// own shared pointers to the implementation and the broker.
class gRPCServer final : public pb::BaseService::AsyncService, public process::QueuedCalls {
 public:
  gRPCServer(std::shared_ptr<Base> impl, std::shared_ptr<process::GRPCBroker> broker)
      : impl_(std::move(impl)), broker_(std::move(broker)) {}

  void StartCalls(process::CallLoop& loop) override {
    // Configure waits for the user's answer to the launch question: on a
    // worker, while other calls are served beside it.
    rpc::ServeUnary<pb::ConfigureRequest, pb::ConfigureResponse>(
        loop, [this](auto*... a) { RequestConfigure(a...); },
        [impl = impl_, broker = broker_](const cc::Context& ctx, const pb::ConfigureRequest& req,
                                         pb::ConfigureResponse*) {
          // Dials before the implementation is called, so a failed dial ends Configure without the
          // plugin seeing the request. Passing ctx ties the dial to the call.
          auto conn = broker->Dial(ctx, req.backchannel_id());
          if (!conn) return rpc::ToStatus(conn.error());
          // Both clients share the one back-channel connection.
          auto cfg = config::NewGRPCClient(*conn);
          auto notify = notification::NewGRPCClient(*conn);
          // The implementation takes shared ownership of the request, while req is only a
          // reference, so it gets its own copy.
          return rpc::ToStatus(impl->Configure(ctx, std::make_shared<pb::ConfigureRequest>(req),
                                               std::move(cfg), std::move(notify)));
        },
        process::CallMode::kWaiting);
    // The shutdown hooks may take their time.
    rpc::ServeUnary<pb::ShutdownRequest, pb::ShutdownResponse>(
        loop, [this](auto*... a) { RequestShutdown(a...); },
        [impl = impl_](const cc::Context& ctx, const pb::ShutdownRequest&, pb::ShutdownResponse*) {
          return rpc::ToStatus(impl->Shutdown(ctx));
        },
        process::CallMode::kWaiting);
  }

 private:
  const std::shared_ptr<Base> impl_;
  const std::shared_ptr<process::GRPCBroker> broker_;
};

}  // namespace

Error Plugin::GRPCServer(std::shared_ptr<process::GRPCBroker> broker,
                         process::ServerSetup& server) {
  // Each call registers a new service object around the same Impl.
  server.RegisterService(std::make_shared<gRPCServer>(Impl, std::move(broker)));
  return {};
}

foundation::Result<std::any> Plugin::GRPCClient(std::shared_ptr<process::GRPCBroker> broker,
                                                std::shared_ptr<grpc::Channel> conn) {
  // any_cast needs the exact stored type, so the pointer is converted to shared_ptr<Base> first;
  // callers could not take out a shared_ptr<gRPCClient> as Base.
  return std::any(
      std::shared_ptr<Base>(std::make_shared<gRPCClient>(std::move(broker), std::move(conn))));
}

}  // namespace firewall::plugin::shared::base
