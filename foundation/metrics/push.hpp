// Pushing all metrics to a URL in the Prometheus text format.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::metrics {

// Time between pushes.
inline constexpr std::chrono::seconds kPushInterval{60};
// Longest a push may take, connecting included: a collector that reads and
// never answers must not hold back the pushes after it.
inline constexpr std::chrono::seconds kPushTimeout{30};

// PushMetrics writes every metric (permission self, level developer) and
// POSTs the text to address, without a content type. Nothing is sent when no
// metric wrote a line. Fails with "failed to create request: ..." for an
// unusable address, with the transfer's error, or with "got <status> while
// writing metrics to <address>: <body>" for an answer outside 2xx. A push
// that takes longer than timeout fails with the transfer's time-out error.
// Errors name the address without its password (RedactAddress); the request
// itself carries the credentials.
Error PushMetrics(const concurrency::Context& ctx, const std::string& address,
                  std::chrono::milliseconds timeout = kPushTimeout);

// The pusher's loop: pushes every interval (the first one interval after the
// call) until ctx ends, then returns nil (also when the end cut a push
// short); a failed push ends it with the error. Each push may take half
// the interval (at least 1 s), and never longer than kPushTimeout.
// The address as it may be shown or logged. One with a password is shown as
// libcurl reads it, the form the push uses, with the password replaced by
// "***" ("http:/user:pw@host" becomes "http://user:***@host/"); one without
// stays as written; one libcurl refuses (nothing is pushed to it) has the
// text between "user:" and the last "@" of its authority replaced.
std::string RedactAddress(std::string_view address);

Error RunMetricsPusher(const concurrency::Context& ctx, const std::string& address,
                       std::chrono::nanoseconds interval = kPushInterval);

}  // namespace foundation::metrics
