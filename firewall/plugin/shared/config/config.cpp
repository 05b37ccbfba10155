/*
 * Carries the config Service interface across gRPC: GRPCClient turns interface calls into
 * ConfigService requests, and GRPCServer turns requests back into calls on an implementation.
 * Errors become a status on the host and an Error again on the plugin. A watch passes through two
 * channels, the implementation's own on the host and one that a spawned reader fills on the
 * plugin, with the stream between them. Its end therefore travels in stages: closed host channel,
 * final status, closed plugin channel.
 */
#include "firewall/plugin/shared/config/config.hpp"

#include <utility>

#include "config.grpc.pb.h"
#include "firewall/plugin/shared/rpc_internal.hpp"
#include "foundation/concurrency/spawn.hpp"

namespace firewall::plugin::shared::config {

namespace {

namespace cc = foundation::concurrency;
using foundation::Error;
using foundation::Result;
using foundation::errors::Unexpected;

class GRPCClient final : public Service {
 public:
  explicit GRPCClient(std::shared_ptr<grpc::Channel> conn)
      : client_(pb::ConfigService::NewStub(std::move(conn))) {}

  Result<pb::Value> GetValue(const cc::Context& ctx, const std::string& key) override {
    rpc::ClientCall call(ctx);
    // An already ended ctx returns its error here, before any request is sent.
    if (Error err = call.Precheck()) return Unexpected(err);
    pb::GetValueRequest req;
    req.set_key(key);
    pb::GetValueResponse resp;
    if (Error err = call.Result(client_->GetValue(call.Get(), req, &resp))) return Unexpected(err);
    // An absent value reads as all zero values.
    return std::move(*resp.mutable_value());
  }

  Error RegisterOption(const cc::Context& ctx, const pb::Option& option) override {
    rpc::ClientCall call(ctx);
    if (Error err = call.Precheck()) return err;
    pb::RegisterRequest req;
    *req.mutable_option() = option;
    pb::RegisterResponse resp;
    return call.Result(client_->RegisterOption(call.Get(), req, &resp));
  }

  Result<cc::Channel<pb::WatchChangesResponse>> WatchValue(
      const cc::Context& ctx, const std::vector<std::string>& keys) override {
    pb::WatchChangesRequest req;
    for (const auto& key : keys) req.add_keys(key);
    using Stream = rpc::OpenedStream<pb::WatchChangesResponse>;
    // A refused watch fails here, with the host's error.
    auto stream = Stream::Open(ctx, [&](grpc::ClientContext* c, grpc::CompletionQueue* cq) {
      // PrepareAsync only creates the call on the queue; starting it is left to Open.
      return client_->PrepareAsyncWatchValues(c, req, cq);
    });
    if (!stream) return Unexpected(stream.error());
    // With capacity 0 each Send waits for a receiver, so the reader holds at most one message.
    cc::Channel<pb::WatchChangesResponse> values(0);
    // The captured handles keep the stream and channel alive after WatchValue returns; the
    // caller's values is the same channel that the thread fills.
    Error err = cc::TrySpawn([stream = *stream, values, ctx] {
      pb::WatchChangesResponse msg;
      while (stream->Read(&msg)) {
        // Give up when ctx ends, so a consumer that stopped reading does
        // not hold this thread and the stream forever.
        if (values.Send(ctx, std::move(msg))) break;
        // The moved-from message has unspecified contents, so it is emptied before the next Read.
        msg.Clear();
      }
      // After a break the host may still be sending, so the stream is cancelled before Finish
      // waits for its final status.
      stream->Cancel();
      (void)stream->Finish();  // the end's reason is not passed on
      values.Close();
    });
    // Without a thread nobody would finish the stream or close values, so both ends are dropped
    // here and the caller gets the error.
    if (err) {
      (*stream)->Cancel();
      (void)(*stream)->Finish();
      return Unexpected(err);
    }
    return values;
  }

 private:
  const std::unique_ptr<pb::ConfigService::Stub> client_;
};

class GRPCServer final : public pb::ConfigService::CallbackService {
 public:
  GRPCServer(std::shared_ptr<config::Service> impl, std::string plugin_name,
             std::shared_ptr<CallLimits> limits)
      : impl_(std::move(impl)),
        plugin_name_(std::move(plugin_name)),
        limits_(limits ? std::move(limits) : std::make_shared<CallLimits>()) {}

  grpc::ServerUnaryReactor* RegisterOption(grpc::CallbackServerContext* server_ctx,
                                           const pb::RegisterRequest* req,
                                           pb::RegisterResponse*) override {
    // The handler holds its own reference to the implementation; req stays valid because gRPC
    // keeps it until the call finishes.
    return rpc::UnaryCall::Start(server_ctx, [impl = impl_, req](const cc::Context& ctx) {
      // Presence is tested, not content: an option that is set but empty still reaches the
      // implementation.
      if (!req->has_option()) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request carries no option");
      }
      return rpc::ToStatus(impl->RegisterOption(ctx, req->option()));
    }, limits_);
  }

  grpc::ServerUnaryReactor* GetValue(grpc::CallbackServerContext* server_ctx,
                                     const pb::GetValueRequest* req,
                                     pb::GetValueResponse* resp) override {
    return rpc::UnaryCall::Start(server_ctx, [impl = impl_, req, resp](const cc::Context& ctx) {
      auto value = impl->GetValue(ctx, req->key());
      if (!value) return rpc::ToStatus(value.error());
      *resp->mutable_value() = std::move(*value);
      return grpc::Status::OK;
    }, limits_);
  }

  grpc::ServerWriteReactor<pb::WatchChangesResponse>* WatchValues(
      grpc::CallbackServerContext* server_ctx, const pb::WatchChangesRequest* req) override {
    using Stream = rpc::StreamCall<pb::WatchChangesResponse>;
    return Stream::Start(server_ctx, [impl = impl_, req](const cc::Context& ctx, Stream& stream) {
      std::vector<std::string> keys(req->keys().begin(), req->keys().end());
      auto values = impl->WatchValue(ctx, keys);
      // An error returned before Accept reaches the plugin as a refused watch, so Accept must wait
      // until the implementation has taken it.
      if (!values) return rpc::ToStatus(values.error());
      stream.Accept();
      // The implementation closes the channel when ctx ends.
      for (;;) {
        // Receive is not given ctx, so only closing the channel ends this loop and lets the
        // handler return.
        auto got = values->Receive();
        if (!got) break;
        (void)stream.Write(*got.item);  // a failed send is skipped
      }
      return grpc::Status::OK;
    }, limits_);
  }

 private:
  const std::shared_ptr<config::Service> impl_;
  const std::string plugin_name_;  // filled by the back-channel setup; not read here
  const std::shared_ptr<CallLimits> limits_;
};

}  // namespace

std::shared_ptr<config::Service> NewGRPCClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_shared<GRPCClient>(std::move(conn));
}

std::shared_ptr<grpc::Service> NewGRPCServer(std::shared_ptr<config::Service> impl,
                                             std::string plugin_name,
                                             std::shared_ptr<CallLimits> limits) {
  return std::make_shared<GRPCServer>(std::move(impl), std::move(plugin_name), std::move(limits));
}

}  // namespace firewall::plugin::shared::config
