/*
 * Implements the terminal error as a handle on an immutable ErrorDetail node, held inside the
 * general error type so that it can travel through ordinary cause chains. A table built on first
 * use holds the registered errors, and the accessors return references into it. Deriving an error
 * makes a new node with the same identifier, whose DerivedCause carries the new text and the
 * earlier errors. From and Is search cause trees for such nodes, while Pack and ParseExternalError
 * translate between an error and its identifier on the wire.
 */
#include "privnet/terminal/errors.hpp"

#include <cstdio>
#include <cstdlib>

#include "foundation/concurrency/context.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "privnet/terminal/internal.hpp"

namespace privnet::terminal {

namespace errors = foundation::errors;
namespace varint = foundation::formats::varint;

// The fields are const and copies of an Error share the node, so threads can read it without a
// lock.
class ErrorDetail final : public errors::Detail {
 public:
  ErrorDetail(uint8_t id, bool external, foundation::Error cause)
      : id(id), external(external), cause(std::move(cause)) {}

  std::string Message() const override {
    std::string text = cause ? cause.Message() : std::string();
    return external ? "[ext] " + text : text;
  }
  std::vector<foundation::Error> Causes() const override {
    // Leaves out a nil cause, so searches through the tree do not meet an empty entry.
    if (!cause) return {};
    return {cause};
  }

  const uint8_t id;
  const bool external;
  const foundation::Error cause;
};

namespace {

// The cause of a derived error: its own text, and the error it was derived
// from together with any errors that were formatted into the text.
class DerivedCause final : public errors::Detail {
 public:
  DerivedCause(std::string text, std::vector<foundation::Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::vector<foundation::Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<foundation::Error> causes_;
};

const ErrorDetail* terminalDetail(const foundation::Error& err) {
  // Checked at run time because err may hold a detail of another type, which gives null. Callers
  // rule out nil errors first.
  return dynamic_cast<const ErrorDetail*>(err.GetDetail());
}

detail::ErrorTable* buildTable() {
  // Leaked on purpose: threads may still compare against these at exit.
  auto* t = new detail::ErrorTable();
  auto reg = [t](uint8_t id, const char* text) {
    detail::registerError(*t, id, errors::New(text));
  };
  reg(0, "unknown error");
  reg(2, "stopping");
  reg(3, "explicit ack");
  reg(4, "no activity");
  reg(8, "internal error");
  reg(9, "malformed data");
  reg(10, "unexpected message type");
  reg(11, "unknown operation type");
  reg(12, "unknown operation id");
  reg(13, "permission denied");
  reg(14, "integrity violated");
  reg(15, "invalid options");
  reg(16, "hub not ready");
  reg(22, "incorrect usage");
  reg(62, "timed out");
  reg(93, "unsupported version");
  reg(101, "hub unavailable");
  reg(108, "ship sunk");
  reg(113, "destination unavailable");
  reg(114, "try again later");
  reg(121, "connection error");
  reg(122, "queue overflowed");
  // Uses the context kit's own error as the cause instead of a new text, so a search for that
  // error also matches ErrCanceled.
  detail::registerError(*t, 125, foundation::concurrency::ErrCanceled());
  return t;
}

const detail::ErrorTable& table() {
  // Initialization of a local static is thread-safe, so concurrent first uses build one table.
  static const detail::ErrorTable* t = buildTable();
  return *t;
}

}  // namespace

namespace detail {

void collectCause(std::vector<foundation::Error>& out, const Error& e) {
  // Without this overload, the catch-all template would be the better match for a terminal Error
  // than a conversion to foundation::Error, and the cause would be dropped silently.
  if (e) out.push_back(e.AsError());
}

void registerError(ErrorTable& table, uint8_t id, foundation::Error cause) {
  // Aborts instead of overwriting, since Is compares identifiers alone and could not tell two
  // errors with one identifier apart.
  if (table[id]) {
    std::fprintf(stderr, "error with id %d already registered\n", id);
    std::abort();
  }
  table[id] = Error::Make(id, false, std::move(cause));
}

}  // namespace detail

Error Error::Make(uint8_t id, bool external, foundation::Error cause) {
  return Error(
      foundation::Error(std::make_shared<const ErrorDetail>(id, external, std::move(cause))));
}

// An absent error and ErrUnknownError both give 0; test for presence to tell them apart.
uint8_t Error::ID() const { return e_ ? d()->id : 0; }

std::string Error::Message() const { return e_ ? d()->Message() : std::string("<nil>"); }

bool Error::IsExternal() const { return e_ && d()->external; }

// Text and external flag play no part. An absent error matches nothing, not even another absent
// one.
bool Error::Is(const Error& target) const { return e_ && target.e_ && d()->id == target.d()->id; }

foundation::Error Error::Unwrap() const { return e_ ? d()->cause : foundation::Error(); }

Error Error::with(std::string text, std::vector<foundation::Error> extra) const {
  std::vector<foundation::Error> causes;
  causes.reserve(1 + extra.size());
  // This error goes in as a cause so that it stays reachable from the result. Its text is copied
  // with any "[ext] " mark, though the result itself is local.
  causes.push_back(AsError());
  for (auto& e : extra) causes.push_back(std::move(e));
  std::string full = Message();
  full += ": ";
  full += text;
  return Make(
      d()->id, false,
      foundation::Error(std::make_shared<DerivedCause>(std::move(full), std::move(causes))));
}

Error Error::wrap(std::string text, std::vector<foundation::Error> extra) const {
  // Causes follow the order of the text: the formatted errors come first, then this one.
  extra.push_back(AsError());
  text += ": ";
  text += Message();
  return Make(d()->id, false,
              foundation::Error(std::make_shared<DerivedCause>(std::move(text), std::move(extra))));
}

Error Error::AsExternal() const {
  if (!e_) return Error();
  // Reuses the cause rather than wrapping this error, so marking twice still gives a single "[ext]
  // ".
  return Make(d()->id, true, d()->cause);
}

std::vector<uint8_t> Error::Pack() const {
  if (!e_) return {};
  return varint::Pack8(d()->id);
}

bool Error::IsOK() const {
  // Tested before the range, so identifier 9 without a cause counts as a normal ending.
  if (!e_ || !d()->cause) return true;
  return d()->id >= 1 && d()->id <= 7;
}

foundation::Error Error::AsError() const { return e_; }

// The unchecked cast relies on the constructor's rule that a present e_ holds an ErrorDetail.
// Callers test e_ first; for with and wrap, the public templates do so.
const ErrorDetail* Error::d() const { return static_cast<const ErrorDetail*>(e_.GetDetail()); }

Error Error::From(const foundation::Error& err) {
  if (!err) return Error();
  if (terminalDetail(err) != nullptr) return Error(err);
  // Depth first, in cause order. A terminal error is returned before its own causes are searched,
  // so the outermost one on a path decides the external flag.
  for (const auto& c : err.Causes()) {
    if (Error found = From(c)) return found;
  }
  return Error();
}

bool Is(const foundation::Error& err, const Error& target) {
  if (!err || !target) return false;
  if (const ErrorDetail* d = terminalDetail(err); d != nullptr && d->id == target.ID()) {
    return true;
  }
  // Unlike From, the search goes on below a terminal error of another kind:
  // ErrInternalError().With("{}", ErrTimeout()) matches ErrTimeout as well as ErrInternalError.
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

foundation::Result<Error> ParseExternalError(std::span<const uint8_t> data) {
  if (data.empty()) return ErrStopping().AsExternal();
  auto id = varint::Unpack8(data);
  if (!id) return errors::Unexpected(errors::Wrap(id.error(), "failed to unpack error ID"));
  // The bytes C8 01 give 200, which has no entry, so the result is ErrUnknownError with identifier
  // 0 and the received number is lost.
  const Error& registered = RegisteredError(id->value);
  if (registered) return registered.AsExternal();
  return ErrUnknownError().AsExternal();
}

const Error& RegisteredError(uint8_t id) { return table()[id]; }

namespace detail {
void initErrors() { (void)table(); }
}  // namespace detail

// Each index here must have its registration in buildTable. Without one, the accessor would return
// an absent error, With on it would stay absent, and the failure would read as success.
const Error& ErrUnknownError() { return table()[0]; }
const Error& ErrStopping() { return table()[2]; }
const Error& ErrExplicitAck() { return table()[3]; }
const Error& ErrNoActivity() { return table()[4]; }
const Error& ErrInternalError() { return table()[8]; }
const Error& ErrMalformedData() { return table()[9]; }
const Error& ErrUnexpectedMsgType() { return table()[10]; }
const Error& ErrUnknownOperationType() { return table()[11]; }
const Error& ErrUnknownOperationID() { return table()[12]; }
const Error& ErrPermissinDenied() { return table()[13]; }
const Error& ErrIntegrity() { return table()[14]; }
const Error& ErrInvalidOptions() { return table()[15]; }
const Error& ErrHubNotReady() { return table()[16]; }
const Error& ErrIncorrectUsage() { return table()[22]; }
const Error& ErrTimeout() { return table()[62]; }
const Error& ErrUnsupportedVersion() { return table()[93]; }
const Error& ErrHubUnavailable() { return table()[101]; }
const Error& ErrShipSunk() { return table()[108]; }
const Error& ErrDestinationUnavailable() { return table()[113]; }
const Error& ErrTryAgainLater() { return table()[114]; }
const Error& ErrConnectionError() { return table()[121]; }
const Error& ErrQueueOverflow() { return table()[122]; }
const Error& ErrCanceled() { return table()[125]; }

}  // namespace privnet::terminal
