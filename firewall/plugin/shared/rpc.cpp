#include "firewall/plugin/shared/rpc.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "firewall/plugin/shared/rpc_internal.hpp"

namespace firewall::plugin::shared {

std::vector<foundation::Error> StatusError::Causes() const {
  if (!cause_) return {};
  return {cause_};
}

foundation::Error NewStatusError(grpc::StatusCode code, std::string message,
                                 foundation::Error cause) {
  return foundation::Error(
      std::make_shared<const StatusError>(code, std::move(message), std::move(cause)));
}

grpc::StatusCode StatusCodeOf(const foundation::Error& err) {
  if (!err) return grpc::StatusCode::OK;
  if (const auto* s = foundation::errors::As<StatusError>(err)) {
    if (s->Code() != grpc::StatusCode::OK) return s->Code();
  }
  return grpc::StatusCode::UNKNOWN;
}

const foundation::Error& ErrNetRPCNotSupported() {
  static const auto* err =
      new foundation::Error(foundation::errors::Sentinel("net/rpc plugin protocol not supported"));
  return *err;
}

namespace rpc {

namespace {

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return {};
  }
}

// The error of a call that ended because its context ended.
Error contextError(const Error& ctx_err) {
  grpc::StatusCode code = foundation::errors::Is(ctx_err, cc::ErrDeadlineExceeded())
                              ? grpc::StatusCode::DEADLINE_EXCEEDED
                              : grpc::StatusCode::CANCELLED;
  return NewStatusError(code, ctx_err.Message(), ctx_err);
}

}  // namespace

grpc::Status ToStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  grpc::StatusCode code = StatusCodeOf(err);
  // As gRPC runtimes do: a handler that gives up with its context's error
  // ends the call as cancelled or timed out.
  if (code == grpc::StatusCode::UNKNOWN) {
    if (foundation::errors::Is(err, cc::ErrCanceled())) {
      code = grpc::StatusCode::CANCELLED;
    } else if (foundation::errors::Is(err, cc::ErrDeadlineExceeded())) {
      code = grpc::StatusCode::DEADLINE_EXCEEDED;
    }
  }
  return grpc::Status(code, err.Message());
}

Error FromStatus(const grpc::Status& status, const cc::Context& ctx) {
  if (status.ok()) return {};
  grpc::StatusCode code = status.error_code();
  if (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::DEADLINE_EXCEEDED) {
    if (Error ctx_err = ctx.Err()) return contextError(ctx_err);
  }
  std::string message = status.error_message();
  if (message.empty()) {
    std::string_view name = CodeName(code);
    message = name.empty() ? fmt::format("rpc error: code = Code({})", static_cast<int>(code))
                           : fmt::format("rpc error: code = {}", name);
  }
  return NewStatusError(code, std::move(message));
}

ClientCall::ClientCall(const cc::Context& ctx)
    : ctx_(ctx), client_(std::make_shared<grpc::ClientContext>()) {
  // The context alone ends the call, deadline included: a second timer in
  // gRPC would race it and make the call's error depend on which came first.
  cancel_ = cc::AfterFunc(ctx, [client = client_] { client->TryCancel(); });
}

ClientCall::~ClientCall() { cancel_.Stop(); }

Error ClientCall::Precheck() const {
  Error err = ctx_.Err();
  if (!err) return {};
  return contextError(err);
}

cc::CancelableContext NewCallContext(const grpc::CallbackServerContext& server_ctx) {
  auto deadline = server_ctx.deadline();
  // A call without a deadline reports the far future.
  auto left = deadline - std::chrono::system_clock::now();
  if (left < std::chrono::hours(24 * 365 * 100)) {
    return cc::WithTimeout(cc::Context::Background(),
                           std::chrono::duration_cast<cc::Duration>(left));
  }
  return cc::WithCancel(cc::Context::Background());
}

namespace {
// How long gRPC's thread waits for a handler to finish the call itself.
constexpr auto kInlineFinishWait = std::chrono::milliseconds(2);
}  // namespace

grpc::ServerUnaryReactor* UnaryCall::Start(grpc::CallbackServerContext* server_ctx,
                                           Handler handler) {
  auto* call = new UnaryCall(NewCallContext(*server_ctx));
  // The handler runs on a thread of its own, as it may block for long (a
  // Configure waits for the user). Finishing from that foreign thread costs
  // gRPC milliseconds, so a handler that is done soon is finished here, on
  // gRPC's own thread; a slow one finishes itself later.
  struct Handover {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;       // guarded by mu
    bool detached = false;   // guarded by mu
    grpc::Status status;     // guarded by mu
  };
  auto h = std::make_shared<Handover>();
  cc::Spawn([call, h, handler = std::move(handler)] {
    grpc::Status status = handler(call->call_.ctx);
    std::unique_lock lock(h->mu);
    if (h->detached) {
      lock.unlock();
      call->Finish(status);  // OnDone may delete call from here on
      return;
    }
    h->status = std::move(status);
    h->done = true;
    h->cv.notify_one();
  });
  std::unique_lock lock(h->mu);
  if (h->cv.wait_for(lock, kInlineFinishWait, [&] { return h->done; })) {
    grpc::Status status = std::move(h->status);
    lock.unlock();
    call->Finish(status);
  } else {
    h->detached = true;
  }
  return call;
}

void UnaryCall::OnDone() {
  call_.cancel();
  delete this;
}

}  // namespace rpc

foundation::Result<std::any> GRPCOnlyKind::Server() const {
  return foundation::errors::Unexpected(ErrNetRPCNotSupported());
}

foundation::Result<std::any> GRPCOnlyKind::Client() const {
  return foundation::errors::Unexpected(ErrNetRPCNotSupported());
}

}  // namespace firewall::plugin::shared
