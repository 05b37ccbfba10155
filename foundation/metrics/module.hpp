// The module "metrics": options for the instance label, the info comment and
// the push address; at start the "instance" label, the built-in metrics and
// the pusher; at stop the persistent counters are saved.
#pragma once

#include <chrono>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace foundation::modules {
class Framework;
class Module;
}  // namespace foundation::modules

namespace foundation::metrics {

inline constexpr std::string_view CfgOptionInstanceKey = "core/metrics/instance";
inline constexpr std::string_view CfgOptionCommentKey = "core/metrics/comment";
inline constexpr std::string_view CfgOptionPushKey = "core/metrics/push";

// Registers the flags and the module "metrics" with the process-wide
// framework; idempotent. (Declared in builtin.hpp as well.)
void InitComponent();

namespace detail {
// Registers the module "metrics" with fw (tests use a framework of their own).
modules::Module* registerModule(modules::Framework& fw);
// The pusher's interval; tests shorten it.
void SetPushIntervalForTesting(std::chrono::nanoseconds d);
}  // namespace detail

}  // namespace foundation::metrics
