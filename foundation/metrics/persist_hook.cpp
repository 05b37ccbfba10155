#include "foundation/metrics/internal.hpp"

namespace foundation::metrics::detail {

void RestorePersistedCounter(Counter&) {}

}  // namespace foundation::metrics::detail
