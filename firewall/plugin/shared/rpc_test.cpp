/*
 * Checks how errors cross the RPC boundary in both directions. Two table-driven tests feed
 * rpc::ToStatus and rpc::FromStatus and compare code and text; the second also sends each
 * resulting error back through ToStatus to check that both survive the round trip. The remaining
 * tests check that a ClientCall reports the end of its context before a call starts, and pin one
 * fixed error text. The tests share no state.
 */
#include "firewall/plugin/shared/rpc.hpp"

#include <gtest/gtest.h>

#include "firewall/plugin/shared/rpc_internal.hpp"
#include "foundation/concurrency/context.hpp"

namespace firewall::plugin::shared {
namespace {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;

// A status code survives wrapping while the text grows: UNIMPLEMENTED with "x", wrapped with
// "call", must come out as UNIMPLEMENTED with "call: x". Plain errors carry no code and become
// UNKNOWN.
TEST(RPCTest, ErrorsBecomeStatuses) {
  struct Case {
    const char* name;
    Error err;
    grpc::StatusCode code;
    std::string message;
  };
  // An error that carries the code OK is expected as UNKNOWN, since sending OK would tell the peer
  // that the failed call succeeded.
  const Case cases[] = {
      {"nil", Error(), grpc::StatusCode::OK, ""},
      {"plain", errors::New("user did not respond to notification"), grpc::StatusCode::UNKNOWN,
       "user did not respond to notification"},
      {"wrapped plain", errors::Wrap(errors::New("boom"), "configure"), grpc::StatusCode::UNKNOWN,
       "configure: boom"},
      {"status", NewStatusError(grpc::StatusCode::NOT_FOUND, "gone"), grpc::StatusCode::NOT_FOUND,
       "gone"},
      {"wrapped status", errors::Wrap(NewStatusError(grpc::StatusCode::UNIMPLEMENTED, "x"), "call"),
       grpc::StatusCode::UNIMPLEMENTED, "call: x"},
      {"status without code", NewStatusError(grpc::StatusCode::OK, "odd"),
       grpc::StatusCode::UNKNOWN, "odd"},
      {"canceled", cc::ErrCanceled(), grpc::StatusCode::CANCELLED, "context canceled"},
      {"deadline", cc::ErrDeadlineExceeded(), grpc::StatusCode::DEADLINE_EXCEEDED,
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = rpc::ToStatus(c.err);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
}

// A CANCELLED status is read together with the caller's context: if that context has ended, its
// own error replaces the status, so "Cancelled" with a timed-out context becomes
// DEADLINE_EXCEEDED. An INTERNAL status keeps its code and text even though the context has ended.
TEST(RPCTest, StatusesBecomeErrors) {
  auto [canceled, cancel] = cc::WithCancel(cc::Context::Background());
  cancel();
  // A zero timeout has already run out, so the deadline case needs no sleep.
  auto [timed_out, stop] = cc::WithTimeout(cc::Context::Background(), cc::Duration(0));
  struct Case {
    const char* name;
    grpc::Status status;
    cc::Context ctx;
    std::string text;  // empty: nil
    grpc::StatusCode code;
    bool is_canceled;
  };
  const Case cases[] = {
      {"ok", grpc::Status::OK, cc::Context::Background(), "", grpc::StatusCode::OK, false},
      {"remote error text", grpc::Status(grpc::StatusCode::UNKNOWN, "boom"),
       cc::Context::Background(), "boom", grpc::StatusCode::UNKNOWN, false},
      {"unimplemented",
       grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method Configure not implemented"),
       cc::Context::Background(), "method Configure not implemented",
       grpc::StatusCode::UNIMPLEMENTED, false},
      {"no message", grpc::Status(grpc::StatusCode::UNAVAILABLE, ""), cc::Context::Background(),
       "rpc error: code = Unavailable", grpc::StatusCode::UNAVAILABLE, false},
      {"cancelled by the peer", grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"),
       cc::Context::Background(), "Cancelled", grpc::StatusCode::CANCELLED, false},
      {"cancelled by our context", grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"), canceled,
       "context canceled", grpc::StatusCode::CANCELLED, true},
      {"timed out by our context", grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"),
       timed_out, "context deadline exceeded", grpc::StatusCode::DEADLINE_EXCEEDED, false},
      {"other failure with an ended context", grpc::Status(grpc::StatusCode::INTERNAL, "bad"),
       canceled, "bad", grpc::StatusCode::INTERNAL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = rpc::FromStatus(c.status, c.ctx);
    if (c.text.empty()) {
      EXPECT_FALSE(err);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_EQ(StatusCodeOf(err), c.code);
    // The code alone does not tell who cancelled: a cancellation by the peer has the code
    // CANCELLED too, but must not match ErrCanceled.
    EXPECT_EQ(errors::Is(err, cc::ErrCanceled()), c.is_canceled);
    // What a client received goes on unchanged when passed back out.
    grpc::Status again = rpc::ToStatus(err);
    EXPECT_EQ(again.error_code(), c.code);
    EXPECT_EQ(again.error_message(), c.text);
  }
  stop();
}

TEST(RPCTest, ClientCallFollowsItsContext) {
  {
    auto [ctx, cancel] = cc::WithCancel(cc::Context::Background());
    rpc::ClientCall call(ctx);
    // The same call object passes here and fails after cancel(), so Precheck has to look at the
    // context's current state, not at the one it had on construction.
    EXPECT_FALSE(call.Precheck());
    cancel();
    Error err = call.Precheck();
    EXPECT_TRUE(errors::Is(err, cc::ErrCanceled()));
    EXPECT_EQ(StatusCodeOf(err), grpc::StatusCode::CANCELLED);
  }
  {
    auto [ctx, cancel] = cc::WithTimeout(cc::Context::Background(), std::chrono::nanoseconds(0));
    rpc::ClientCall call(ctx);
    Error err = call.Precheck();
    EXPECT_TRUE(errors::Is(err, cc::ErrDeadlineExceeded()));
    EXPECT_EQ(StatusCodeOf(err), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
}

TEST(RPCTest, NetRPCIsNotSupported) {
  EXPECT_EQ(ErrNetRPCNotSupported().Message(), "net/rpc plugin protocol not supported");
}

}  // namespace
}  // namespace firewall::plugin::shared
