// Terminal errors: the privacy network's error value and its wire form.
//
// An Error has an identifier (one of 256), an external flag (received from
// the peer in its stop message rather than raised here) and a cause, whose
// text is the error's text ("[ext] " in front when external). The 23
// registered identifiers have fixed texts and are process-wide values
// (ErrStopping() ...); With, Wrap, AsExternal and parsing make new values of
// the same identifier. Two errors are the same kind when their identifiers
// are equal (Is).
//
// Identifiers 1 to 7 report a normal ending (2, 3 and 4 are registered); an
// absent error and an error without cause are normal endings too. Every
// other identifier, 0 included, is a failure (IsError).
//
// Wire form (Pack): the identifier as a varint of at most two bytes, one
// byte for 0..127, else the identifier itself (top bit set) and 01. Only
// the identifier travels. An absent error packs to no bytes.
//   ErrStopping -> 02    ErrTryAgainLater -> 72    identifier 200 -> C8 01
//
// An Error converts to the error kit's Error (AsError, or implicitly), whose
// cause chain keeps the terminal error, so Is() finds it through wrapping.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/errors/errors.hpp"

namespace privnet::terminal {

class ErrorDetail;
class Error;

namespace detail {
// Errors given as format arguments stay attached as causes of the result.
inline void collectCause(std::vector<foundation::Error>& out, const foundation::Error& e) {
  if (e) out.push_back(e);
}
void collectCause(std::vector<foundation::Error>& out, const Error& e);
template <class T>
void collectCause(std::vector<foundation::Error>&, const T&) {}
}  // namespace detail

class Error {
 public:
  // An absent error: no error at all.
  Error() = default;

  // True when an error is present.
  explicit operator bool() const { return static_cast<bool>(e_); }

  // The identifier; 0 for an absent error.
  uint8_t ID() const;
  // The cause's text, "[ext] " in front when external; "<nil>" when absent.
  std::string Message() const;
  // The external flag; false for an absent error.
  bool IsExternal() const;
  // True when both errors are present and have the same identifier.
  bool Is(const Error& target) const;
  // The cause; nil for an absent error or one without cause.
  foundation::Error Unwrap() const;

  // A new, not external error of the same identifier whose text is this
  // error's text, ": " and the formatted text. Absent stays absent.
  template <class... Args>
  Error With(fmt::format_string<Args...> f, Args&&... args) const {
    if (!e_) return Error();
    std::vector<foundation::Error> extra;
    (detail::collectCause(extra, args), ...);
    return with(fmt::format(f, std::forward<Args>(args)...), std::move(extra));
  }
  // As With, but the text is the formatted text, ": " and this error's text.
  template <class... Args>
  Error Wrap(fmt::format_string<Args...> f, Args&&... args) const {
    if (!e_) return Error();
    std::vector<foundation::Error> extra;
    (detail::collectCause(extra, args), ...);
    return wrap(fmt::format(f, std::forward<Args>(args)...), std::move(extra));
  }
  // A copy with the same identifier and cause, marked external.
  Error AsExternal() const;

  // The wire form; no bytes for an absent error.
  std::vector<uint8_t> Pack() const;

  // True for an absent error, an error without cause, or identifiers 1 to 7.
  bool IsOK() const;
  bool IsError() const { return !IsOK(); }

  // The error kit's form (nil when absent).
  foundation::Error AsError() const;
  operator foundation::Error() const { return AsError(); }  // NOLINT(google-explicit-constructor)

  // The first terminal error in err's cause tree; absent when there is none.
  static Error From(const foundation::Error& err);

  // Makes an error; used to build the registry and by tests.
  static Error Make(uint8_t id, bool external, foundation::Error cause);

 private:
  // REQUIRES: e is nil or its node is an ErrorDetail.
  explicit Error(foundation::Error e) : e_(std::move(e)) {}
  const ErrorDetail* d() const;
  Error with(std::string text, std::vector<foundation::Error> extra) const;
  Error wrap(std::string text, std::vector<foundation::Error> extra) const;

  foundation::Error e_;  // nil, or a node of type ErrorDetail
};

// Is reports whether err or an error in its cause tree is a terminal error
// with target's identifier.
bool Is(const foundation::Error& err, const Error& target);

// ParseExternalError reads a packed error received from the peer: no bytes
// are an external ErrStopping; a registered identifier gives that error,
// any other ErrUnknownError, both marked external. Bytes after the
// identifier are ignored. A malformed identifier is a plain error
// "failed to unpack error ID: <varint error>".
foundation::Result<Error> ParseExternalError(std::span<const uint8_t> data);

// The registered errors.
const Error& ErrUnknownError();            // 0 "unknown error"
const Error& ErrStopping();                // 2 "stopping"
const Error& ErrExplicitAck();             // 3 "explicit ack"
const Error& ErrNoActivity();              // 4 "no activity"
const Error& ErrInternalError();           // 8 "internal error"
const Error& ErrMalformedData();           // 9 "malformed data"
const Error& ErrUnexpectedMsgType();       // 10 "unexpected message type"
const Error& ErrUnknownOperationType();    // 11 "unknown operation type"
const Error& ErrUnknownOperationID();      // 12 "unknown operation id"
const Error& ErrPermissinDenied();         // 13 "permission denied"
const Error& ErrIntegrity();               // 14 "integrity violated"
const Error& ErrInvalidOptions();          // 15 "invalid options"
const Error& ErrHubNotReady();             // 16 "hub not ready"
const Error& ErrIncorrectUsage();          // 22 "incorrect usage"
const Error& ErrTimeout();                 // 62 "timed out"
const Error& ErrUnsupportedVersion();      // 93 "unsupported version"
const Error& ErrHubUnavailable();          // 101 "hub unavailable"
const Error& ErrShipSunk();                // 108 "ship sunk"
const Error& ErrDestinationUnavailable();  // 113 "destination unavailable"
const Error& ErrTryAgainLater();           // 114 "try again later"
const Error& ErrConnectionError();         // 121 "connection error"
const Error& ErrQueueOverflow();           // 122 "queue overflowed"
const Error& ErrCanceled();  // 125, the context kit's ErrCanceled ("context canceled")

// The registered error of that identifier; absent when none is registered.
const Error& RegisteredError(uint8_t id);

// Builds the table of registered errors (the accessors above build it on
// first use as well), registers the module "terminal" with the
// process-wide framework and the operation type "debug/count"; idempotent.
void InitComponent();

}  // namespace privnet::terminal

template <>
struct fmt::formatter<privnet::terminal::Error> : fmt::formatter<std::string_view> {
  auto format(const privnet::terminal::Error& e, fmt::format_context& ctx) const {
    std::string m = e.Message();
    return fmt::formatter<std::string_view>::format(m, ctx);
  }
};
