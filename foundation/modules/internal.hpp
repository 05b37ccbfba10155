// Helpers shared by the framework's sources; not for other components.
#pragma once

#include <string>

#include "foundation/errors/errors.hpp"
#include "foundation/modules/modules.hpp"

namespace foundation::modules {

// Runs fn on a new thread of its own.
void spawn(std::function<void()> fn);

// Builds the error report of a panic (an exception escaping framework-run
// code), prints it and keeps it as the last reported error; returns it.
errors::Error reportPanic(const Module& m, const std::string& taskName, const char* taskType,
                          const std::string& panicValue);
// Builds and reports the error report of a failed operation.
void reportError(const Module& m, const std::string& taskName, const errors::Error& err);

// Text of the exception currently being handled.
std::string currentPanicValue();

}  // namespace foundation::modules
