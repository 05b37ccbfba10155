// The metrics on the local API: "/metrics" in the Prometheus text format,
// filtered by the reader's permission and the "level" parameter, and the
// endpoint "metrics/list" with the registered metrics as JSON.
#pragma once

#include <memory>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace foundation::modules {
class Module;
}
namespace foundation::api {
class Handler;
}

namespace foundation::metrics {

// "user" 0, "expert" 1, "developer" 2; anything else (other case, absent) 2.
uint8_t LevelFromQuery(std::string_view level);

namespace detail {
// Registers the "/metrics" handler and the "metrics/list" endpoint (which
// belongs to m; may be nullptr).
Error registerAPI(modules::Module* m);
// The "/metrics" handler.
std::shared_ptr<api::Handler> newMetricsHandler();
}  // namespace detail

}  // namespace foundation::metrics
