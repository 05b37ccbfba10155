// Helpers shared by the framework's sources; not for other components.
#pragma once

#include <functional>
#include <string>

#include "foundation/errors/errors.hpp"
#include "foundation/modules/modules.hpp"

namespace foundation::modules {

// Runs fn on a new thread of its own; when no thread can be created, fn is
// dropped unrun and the error says why.
[[nodiscard]] errors::Error spawn(std::function<void()> fn);

// Builds and reports the error report of a failed operation.
void reportError(const Module& m, const std::string& taskName, const errors::Error& err);

}  // namespace foundation::modules
