/*
 * Builds and searches trees of immutable error nodes. New and Sentinel make leaves, Wrap and
 * WithMessage put a node with a finished text above one cause, and Join puts a node above several.
 * Is() walks down through Causes() and compares node addresses, so wrapping keeps an error
 * recognisable. Nil has no node and passes through Wrap and Join as success.
 */
#include "foundation/errors/errors.hpp"

#include <mutex>

namespace foundation::errors {
namespace {

class Leaf final : public Detail {
 public:
  explicit Leaf(std::string m) : m_(std::move(m)) {}
  std::string Message() const override { return m_; }

 private:
  std::string m_;
};

class Wrapped final : public Detail {
 public:
  Wrapped(Error cause, std::string m) : cause_(std::move(cause)), m_(std::move(m)) {}
  std::string Message() const override { return m_; }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  Error cause_;
  std::string m_;
};

class Joined final : public Detail {
 public:
  explicit Joined(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  std::vector<Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

std::vector<Error> Detail::Causes() const { return {}; }

std::string Error::Message() const { return d_ ? d_->Message() : std::string("<nil>"); }

Error Error::Unwrap() const {
  if (!d_) return Error();
  auto c = d_->Causes();
  return c.empty() ? Error() : c.front();
}

std::vector<Error> Error::Causes() const { return d_ ? d_->Causes() : std::vector<Error>{}; }

Error New(std::string message) { return Error(std::make_shared<Leaf>(std::move(message))); }

Error Sentinel(std::string message) {
  // Kept for the life of the process: sentinels outlive every thread that may
  // compare them. Holding them in a reachable list keeps leak checkers quiet.
  static std::mutex* mu = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<const Detail>>;
  auto d = std::make_shared<Leaf>(std::move(message));
  // Different sentinels may be created by several threads at once, and they share this one list.
  std::lock_guard lock(*mu);
  kept->push_back(d);
  return Error(std::move(d));
}

Error Wrap(Error cause, std::string_view context) {
  if (!cause) return cause;
  std::string m;
  // Room for the context, the two characters ": " and a guessed 32 for the cause; a longer cause
  // just reallocates.
  m.reserve(context.size() + 2 + 32);
  m.append(context);
  m.append(": ");
  // Must read the text before the next statement moves cause away.
  m.append(cause.Message());
  return Error(std::make_shared<Wrapped>(std::move(cause), std::move(m)));
}

Error WithMessage(Error cause, std::string message) {
  // Unlike Wrap, a nil cause still produces an error here.
  if (!cause) return New(std::move(message));
  return Error(std::make_shared<Wrapped>(std::move(cause), std::move(message)));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  // A single remaining error gets a node of its own too, so the result is not == to it, but Is()
  // finds it.
  return Error(std::make_shared<Joined>(std::move(kept)));
}

bool Is(const Error& err, const Error& target) {
  // Nil matches nil and nothing else.
  if (!err || !target) return err == target;
  if (err == target) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace foundation::errors
