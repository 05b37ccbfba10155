// Error reports of failed or panicking module operations.
//
// A ModuleError records what failed (message, module, task, task type,
// severity, the panic value) and the stack trace of the thread that built it.
// It is an error itself (its text is the message), so it can be returned
// through Error and found again with errors::As<ModuleError>. Report() prints
// it to standard error between "===== Error Report =====" and
// "===== End of Report =====" and remembers it as the last reported error.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/errors/errors.hpp"

namespace foundation::modules {

class ModuleError final : public errors::Detail, public std::enable_shared_from_this<ModuleError> {
 public:
  struct Fields {
    std::string message;
    std::string moduleName;
    std::string taskName;
    std::string taskType;  // "worker", "microtask", "module-control" or empty
    std::string severity;  // "info", "error" or "panic"
    std::string panicValue;
    std::string stackTrace;
  };
  explicit ModuleError(Fields f) : f_(std::move(f)) {}

  // The error text: the message.
  std::string Message() const override { return f_.message; }
  const std::string& ModuleName() const { return f_.moduleName; }
  const std::string& TaskName() const { return f_.taskName; }
  const std::string& TaskType() const { return f_.taskType; }
  const std::string& Severity() const { return f_.severity; }
  const std::string& PanicValue() const { return f_.panicValue; }
  const std::string& StackTrace() const { return f_.stackTrace; }

  // This report as an error value.
  Error AsError() const { return Error(shared_from_this()); }

  // The report text, stamped with the current time.
  std::string Format() const;
  // The report text with the given time text.
  std::string FormatWithTimestamp(std::string_view timestamp) const;
  // Remembers this report as the last one and prints it to standard error.
  void Report() const;

 private:
  Fields f_;
};

using ModuleErrorPtr = std::shared_ptr<const ModuleError>;

// A report with severity "info" and the current stack trace.
ModuleErrorPtr NewInfoMessage(std::string_view moduleName, std::string_view message);
// A report with severity "error" whose message is the error's text.
ModuleErrorPtr NewErrorMessage(std::string_view moduleName, std::string_view taskName,
                               const Error& err);
// A report with severity "panic" and the message "panic: <value>". Call it
// inside the catch block: the value is taken from the exception (its what(),
// a thrown text or Error, otherwise its type); a null exception is "<nil>".
ModuleErrorPtr NewPanicError(std::string_view moduleName, std::string_view taskName,
                             std::string_view taskType, std::exception_ptr panic);
// The same with the panic value as text.
ModuleErrorPtr NewPanicError(std::string_view moduleName, std::string_view taskName,
                             std::string_view taskType, std::string_view panicValue);

// The last reported report, or nullptr before the first.
ModuleErrorPtr GetLastReportedError();

// The text of a panic value taken from an exception.
std::string PanicValueText(std::exception_ptr panic);

// The calling thread's stack, one function per frame with its source
// location below it; skip leaves out that many innermost frames besides
// this function.
std::string CurrentStackTrace(int skip = 0);

// A time as the report shows it: "2006-01-02 15:04:05.999999999 -0700 MST
// m=+0.001234567" (fraction without trailing zeros, local zone, monotonic
// offset since the process started).
std::string FormatReportTime(std::chrono::system_clock::time_point t,
                             std::chrono::nanoseconds monotonic);

}  // namespace foundation::modules
