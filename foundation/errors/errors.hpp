// Error values.
//
// An Error is a cheap, immutable, shared value: a message, an optional cause
// (or several, for joined errors) and an identity. A default-constructed
// Error is "nil" and means success, so functions that produce no value return
// Error; functions that produce a value return Result<T>.
//
// Wrapping adds context in front of a cause: Wrap(cause, "open") prints
// "open: <cause text>". Sentinel errors are long-lived Error objects that
// callers compare by identity through the cause chain with Is().
//
// Typed errors derive from Detail and are found again with As<T>().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace foundation::errors {

class Error;

// Detail is the node behind an Error. Subclass it for errors that carry data.
class Detail {
 public:
  virtual ~Detail() = default;
  // Full text of the error, including the causes' texts where they belong.
  virtual std::string Message() const = 0;
  // Direct causes (one for a wrap, several for a join, none for a leaf).
  virtual std::vector<Error> Causes() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // nil
  explicit Error(std::shared_ptr<const Detail> d) : d_(std::move(d)) {}

  explicit operator bool() const { return d_ != nullptr; }
  bool IsNil() const { return d_ == nullptr; }

  // The error's text; "<nil>" for nil.
  std::string Message() const;
  const Detail* GetDetail() const { return d_.get(); }
  // The first direct cause, nil when there is none.
  Error Unwrap() const;
  std::vector<Error> Causes() const;

  // Identity, not text: two errors are equal only if they are the same node.
  friend bool operator==(const Error& a, const Error& b) { return a.d_ == b.d_; }

 private:
  std::shared_ptr<const Detail> d_;
};

template <class T>
using Result = std::expected<T, Error>;

// Unexpected wraps an error for returning from a Result-returning function.
// REQUIRES: err is not nil.
inline std::unexpected<Error> Unexpected(Error err) { return std::unexpected<Error>(std::move(err)); }

// New makes a leaf error with the given text.
Error New(std::string message);

// Errorf formats a leaf error with fmt syntax.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

// Sentinel makes an error whose node is never destroyed; use it for
// process-wide sentinel values compared with Is().
Error Sentinel(std::string message);

// Wrap returns "context: cause" keeping cause recognisable; nil stays nil.
Error Wrap(Error cause, std::string_view context);

template <class... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  if (!cause) return cause;
  return Wrap(std::move(cause), fmt::format(f, std::forward<Args>(args)...));
}

// WithMessage returns an error with exactly the given text whose cause is
// `cause` (for texts where the cause appears elsewhere than at the end).
Error WithMessage(Error cause, std::string message);

// Join combines errors: nil ones are skipped, no error gives nil, the text is
// the texts joined by a line feed.
Error Join(std::vector<Error> errs);

// Is reports whether target is err or in err's cause tree (by identity).
bool Is(const Error& err, const Error& target);

// As finds the first node of type T in err's cause tree.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.GetDetail())) return t;
  for (const auto& c : err.Causes()) {
    if (auto* t = As<T>(c)) return t;
  }
  return nullptr;
}

}  // namespace foundation::errors

namespace foundation {
using errors::Error;
using errors::Result;
}  // namespace foundation

template <>
struct fmt::formatter<foundation::errors::Error> : fmt::formatter<std::string_view> {
  auto format(const foundation::errors::Error& e, fmt::format_context& ctx) const {
    std::string m = e.Message();
    return fmt::formatter<std::string_view>::format(m, ctx);
  }
};
