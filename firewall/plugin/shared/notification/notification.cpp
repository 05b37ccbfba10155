/*
 * Carries notifications over a server-streaming gRPC call: the request posts one, and the
 * responses bring selected action IDs back. On the client a spawned task moves responses from the
 * stream to a channel; on the server a loop moves answers from the wrapped Service's channel to
 * the stream. The closing of the server's channel thus ends the stream, which closes the client's
 * channel. Errors in posting are reported when the stream is opened, later ones only as a closed
 * channel.
 */
#include "firewall/plugin/shared/notification/notification.hpp"

#include <optional>
#include <utility>

#include "firewall/plugin/shared/rpc_internal.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "notification.grpc.pb.h"

namespace firewall::plugin::shared::notification {

namespace {

namespace cc = foundation::concurrency;
using foundation::Error;
using foundation::Result;
using foundation::errors::Unexpected;

class GRPCClient final : public Service {
 public:
  explicit GRPCClient(std::shared_ptr<grpc::Channel> conn)
      : client_(pb::NotificationService::NewStub(std::move(conn))) {}

  Result<cc::Channel<std::string>> CreateNotification(
      const cc::Context& ctx, const pb::Notification& notification) override {
    pb::CreateNotificationRequest req;
    *req.mutable_notification() = notification;
    using Stream = rpc::OpenedStream<pb::CreateNotificationResponse>;
    // A notification the host cannot post fails here, with the host's error.
    auto stream = Stream::Open(ctx, [&](grpc::ClientContext* c, grpc::CompletionQueue* cq) {
      return client_->PrepareAsyncCreateNotification(c, req, cq);
    });
    if (!stream) return Unexpected(stream.error());
    // Without a buffer, each answer waits until the caller receives it or ctx ends.
    cc::Channel<std::string> answers(0);
    // The task holds its own handles to the stream, the channel and ctx, because it goes on after
    // this method has returned.
    Error err = cc::TrySpawn([stream = *stream, answers, ctx] {
      pb::CreateNotificationResponse msg;
      while (stream->Read(&msg)) {
        // Give up when ctx ends, so a consumer that stopped reading does
        // not hold this thread and the stream forever.
        if (answers.Send(ctx, std::move(*msg.mutable_selected_action_id()))) break;
      }
      // After an early break the server may still have the stream open; cancelling first means
      // Finish need not wait for it to end.
      stream->Cancel();
      (void)stream->Finish();  // the end's reason is not passed on
      // Reached on both ways out of the loop; without it a caller would wait for an answer that
      // can no longer come.
      answers.Close();
    });
    // Without the task nothing would read the stream or close the channel, so the stream is ended
    // here and the caller gets the error.
    if (err) {
      (*stream)->Cancel();
      (void)(*stream)->Finish();
      return Unexpected(err);
    }
    return answers;
  }

 private:
  const std::unique_ptr<pb::NotificationService::Stub> client_;
};

class GRPCServer final : public pb::NotificationService::CallbackService {
 public:
  // With null limits the server gets a CallLimits of its own; otherwise it shares the given one
  // with its other holders.
  GRPCServer(std::shared_ptr<notification::Service> impl, std::string plugin_name,
             std::shared_ptr<CallLimits> limits)
      : impl_(std::move(impl)),
        plugin_name_(std::move(plugin_name)),
        limits_(limits ? std::move(limits) : std::make_shared<CallLimits>()) {}

  grpc::ServerWriteReactor<pb::CreateNotificationResponse>* CreateNotification(
      grpc::CallbackServerContext* server_ctx, const pb::CreateNotificationRequest* req) override {
    using Stream = rpc::StreamCall<pb::CreateNotificationResponse>;
    // Capturing the bare request pointer works because gRPC's callback API keeps the request alive
    // until the call is done.
    return Stream::Start(server_ctx, [impl = impl_, req](const cc::Context& ctx, Stream& stream) {
      if (!req->has_notification()) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "request carries no notification");
      }
      auto answers = impl->CreateNotification(ctx, req->notification());
      if (!answers) return rpc::ToStatus(answers.error());
      // Accepted only once the notification is posted. An error returned before this point reaches
      // the client as a failure to open the stream.
      stream.Accept();
      for (;;) {
        // Fresh in each round, so an empty value after a receive means a closed channel and not a
        // leftover.
        std::optional<std::string> answer;
        cc::Selected got = cc::Select({cc::RecvCase(*answers, answer), cc::DoneCase(ctx)});
        // Index 1 is the second case, the end of ctx; the call then ends with that reason instead
        // of OK.
        if (got.index == 1) return rpc::ToStatus(ctx.Err());
        if (!answer) return grpc::Status::OK;  // closed
        pb::CreateNotificationResponse resp;
        resp.set_selected_action_id(std::move(*answer));
        if (!stream.Write(resp)) {
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send answer to plugin");
        }
      }
    }, limits_);
  }

 private:
  const std::shared_ptr<notification::Service> impl_;
  const std::string plugin_name_;  // filled by the back-channel setup; not read here
  const std::shared_ptr<CallLimits> limits_;
};

}  // namespace

std::shared_ptr<notification::Service> NewGRPCClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_shared<GRPCClient>(std::move(conn));
}

std::shared_ptr<grpc::Service> NewGRPCServer(std::shared_ptr<notification::Service> impl,
                                             std::string plugin_name,
                                             std::shared_ptr<CallLimits> limits) {
  return std::make_shared<GRPCServer>(std::move(impl), std::move(plugin_name), std::move(limits));
}

}  // namespace firewall::plugin::shared::notification
