// Errors of the plugin kinds' gRPC calls.
//
// An error crosses the wire as the status of a failed call: an error that
// carries a StatusError keeps its status code, a context's error goes out as
// cancelled or deadline exceeded, any other as code 2 (unknown); the status
// message is the error's text. A client adapter gives a failed call to its
// caller as a StatusError whose text is the status message; a call ended by
// the caller's own context gives that context's error as text and cause.
#pragma once

#include <any>
#include <atomic>
#include <string>

#include <grpcpp/support/status_code_enum.h>

#include "firewall/plugin/process/plugin.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::plugin::shared {

// StatusError is the failure of a gRPC call.
class StatusError final : public foundation::errors::Detail {
 public:
  StatusError(grpc::StatusCode code, std::string message, foundation::Error cause = {})
      : code_(code), message_(std::move(message)), cause_(std::move(cause)) {}

  grpc::StatusCode Code() const { return code_; }
  std::string Message() const override { return message_; }
  std::vector<foundation::Error> Causes() const override;

 private:
  grpc::StatusCode code_;
  std::string message_;
  foundation::Error cause_;  // the context's error for a call its context ended
};

// NewStatusError makes an error for a failed call.
foundation::Error NewStatusError(grpc::StatusCode code, std::string message,
                                 foundation::Error cause = {});

// StatusCodeOf gives the code an error travels with: OK for nil, the code of
// the first StatusError in its cause tree, else UNKNOWN.
grpc::StatusCode StatusCodeOf(const foundation::Error& err);

// CallLimits caps what one peer connection runs at once on a server: its
// unary calls and its streams. A call beyond a cap is refused with
// RESOURCE_EXHAUSTED, so that a faulty or hostile peer cannot pin an
// unbounded number of our threads.
class CallLimits {
 public:
  static constexpr int kDefaultCalls = 32;
  static constexpr int kDefaultStreams = 16;
  explicit CallLimits(int calls = kDefaultCalls, int streams = kDefaultStreams)
      : max_calls_(calls), max_streams_(streams) {}

  // TryAcquire takes a slot; false when the cap is reached.
  bool TryAcquire(bool stream) {
    std::atomic<int>& n = stream ? streams_ : calls_;
    const int max = stream ? max_streams_ : max_calls_;
    int cur = n.load();
    do {
      if (cur >= max) return false;
    } while (!n.compare_exchange_weak(cur, cur + 1));
    return true;
  }
  void Release(bool stream) { (stream ? streams_ : calls_).fetch_sub(1); }
  int Max(bool stream) const { return stream ? max_streams_ : max_calls_; }

 private:
  const int max_calls_;
  const int max_streams_;
  std::atomic<int> calls_{0};
  std::atomic<int> streams_{0};
};

// "net/rpc plugin protocol not supported": the answer of every kind to the
// facility's non-gRPC protocol.
const foundation::Error& ErrNetRPCNotSupported();

// GRPCOnlyKind is the base of the plugin kinds: they speak gRPC only, and
// answer the facility's other protocol with ErrNetRPCNotSupported.
class GRPCOnlyKind : public process::GRPCKind {
 public:
  foundation::Result<std::any> Server() const;
  foundation::Result<std::any> Client() const;
};

}  // namespace firewall::plugin::shared
