// Test-only fault injection for thread creation, beyond the all-or-nothing
// SetFailThreadCreationForTesting of spawn.hpp.
#pragma once

namespace foundation::concurrency {

// Like SetFailThreadCreationForTesting(true), but the next `after` thread
// creations still succeed before the failures start.
void FailThreadCreationAfterForTesting(int after);

}  // namespace foundation::concurrency
