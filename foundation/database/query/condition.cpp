/*
 * Builds, prints and evaluates the condition tree of a query. Where picks a leaf class by operator
 * and converts the value to the type that leaf compares; And, Or and Not combine finished
 * conditions. Building reports no failure directly: an unsuitable value or an unknown operator
 * yields a condition whose check returns the error, and the combining classes pass it up. So check
 * has to come before complies, whose answer means nothing for a tree that holds an error. The
 * table of operator names serves both the printing of a tree and the lookup of names.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "foundation/database/query/query.hpp"
#include "foundation/utils/quote.hpp"

namespace foundation::database::query {

using structs::Kind;

namespace {

struct OpName {
  std::string_view name;
  uint8_t op;
};

// Every name of the query text; the longest one of an operator is printed.
constexpr OpName kOperatorNames[] = {
    {"==", Equals},
    {">", GreaterThan},
    {">=", GreaterThanOrEqual},
    {"<", LessThan},
    {"<=", LessThanOrEqual},
    {"f==", FloatEquals},
    {"f>", FloatGreaterThan},
    {"f>=", FloatGreaterThanOrEqual},
    {"f<", FloatLessThan},
    {"f<=", FloatLessThanOrEqual},
    {"sameas", SameAs},
    {"s==", SameAs},
    {"contains", Contains},
    {"co", Contains},
    {"startswith", StartsWith},
    {"sw", StartsWith},
    {"endswith", EndsWith},
    {"ew", EndsWith},
    {"in", In},
    {"matches", Matches},
    {"re", Matches},
    {"is", Is},
    {"exists", Exists},
    {"ex", Exists},
};

// Maps an operator number to the name it is printed with. With 256 slots any uint8_t is a valid
// index, and a slot without an operator stays empty. Both "sameas" and "s==" name SameAs; the
// longer one wins, whichever comes first in the table.
struct PrimaryNames {
  std::string_view names[256];
  PrimaryNames() {
    for (const auto& n : kOperatorNames) {
      auto& cur = names[n.op];
      if (cur.empty() || cur.size() < n.name.size()) cur = n.name;
    }
  }
};

// Built on first use and never freed, so the names can still be read while other static objects
// are destroyed.
const PrimaryNames& primaryNames() {
  static const auto* p = new PrimaryNames();
  return *p;
}

// Quotes a token that the query text would otherwise split or unescape, so
// that the parser reads back the same text. The parser drops a backslash
// before any character but a backslash, so a run of k backslashes before a
// character is written as k+1, and a run at the end as k (the parser keeps
// it whole). Inside quotes an odd run escapes what follows: a quote gets one
// more backslash, and a final odd run is closed by an escaped quote, which
// the parser removes with the token's closing quote. Not every text can be
// read back: one ending with a quote, or with an odd run of backslashes
// before a quote, comes back changed.
std::string escapeString(std::string_view token) {
  // Without the quotes an empty token would vanish from the printed text.
  if (token.empty()) return "\"\"";
  if (token.find_first_of("()\"\\\t\r\n ") == std::string_view::npos) return std::string(token);
  std::string out = "\"";
  size_t i = 0;
  while (i < token.size()) {
    if (token[i] != '\\') {
      if (token[i] == '"') out.push_back('\\');
      out.push_back(token[i++]);
      continue;
    }
    size_t j = token.find_first_not_of('\\', i);
    if (j == std::string_view::npos) j = token.size();
    const size_t k = j - i;
    if (j == token.size()) {
      out.append(k, '\\');
      // A text of a and one backslash is written as quote, a, backslash, quote, quote: the added
      // quote is taken by the backslash, and the last one closes the token.
      if (k % 2 == 1) out.push_back('"');
    } else if (token[j] == '"') {
      // Either count is odd, which keeps the quote escaped: one backslash becomes three, and so do
      // two.
      out.append(k % 2 == 0 ? k + 1 : k + 2, '\\');
      out.push_back('"');
      ++j;
    } else {
      // One backslash before b becomes two: the parser drops one of the pair and keeps the other.
      out.append(k + 1, '\\');
      out.push_back(token[j++]);
    }
    i = j;
  }
  out.push_back('"');
  return out;
}

// The strconv-style parse errors of the query values.
std::string syntaxError(std::string_view fn, std::string_view s) {
  return fmt::format("strconv.{}: parsing {}: invalid syntax", fn, utils::Quote(s));
}
std::string rangeError(std::string_view fn, std::string_view s) {
  return fmt::format("strconv.{}: parsing {}: value out of range", fn, utils::Quote(s));
}

// Base-10 signed 64-bit integer with an optional sign.
Result<int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Unexpected(errors::New(syntaxError("ParseInt", s)));
  uint64_t n = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Unexpected(errors::New(syntaxError("ParseInt", s)));
    // The bound guarantees that n * 10 + 9 still fits into 64 bits. It also flags a few values
    // that would just fit, but those are far above the signed limit and are refused anyway.
    if (n > (UINT64_MAX - 9) / 10) overflow = true;
    // After an overflow n wraps around and is no longer used as a number. The loop goes on so that
    // a bad character further back is still reported as a syntax error, not as a range error.
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  // The negative side reaches one further: 9223372036854775808 is accepted only with a minus sign.
  // Negating it as unsigned gives the same bits, which convert to the smallest int64_t without
  // signed overflow.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || n > limit) return Unexpected(errors::New(rangeError("ParseInt", s)));
  return neg ? static_cast<int64_t>(-n) : static_cast<int64_t>(n);
}

// Folds ASCII letters only; other bytes must be identical.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A 64-bit float: decimal or hexadecimal (with a binary exponent), "inf",
// "infinity" or "nan" in any case, with an optional sign.
Result<double> parseFloat(std::string_view s) {
  auto bad = [&] { return Unexpected(errors::New(syntaxError("ParseFloat", s))); };
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (equalFold(t, "inf") || equalFold(t, "infinity")) return neg ? -INFINITY : INFINITY;
  // The sizes differ when a sign was removed, so "-nan" is not accepted here and ends as a syntax
  // error below.
  if (equalFold(t, "nan") && t.size() == s.size()) return NAN;
  // Needs at least one character after the prefix. A bare "0x" is read as decimal and fails at the
  // x.
  bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  std::string_view body = hex ? t.substr(2) : t;
  // Validate the syntax first: from_chars accepts forms this does not.
  size_t i = 0, mant = 0;
  auto digit = hex ? isHex : isDigit;
  while (i < body.size() && digit(body[i])) ++i, ++mant;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && digit(body[i])) ++i, ++mant;
  }
  // Digits on one side of the point are enough: "5." and ".5" pass, while "." and an empty text do
  // not.
  if (mant == 0) return bad();
  char expChar = hex ? 'p' : 'e';
  // Subtracting 32 gives the upper-case letter in ASCII. Hexadecimal numbers use p because e is
  // one of their digits.
  if (i < body.size() && (body[i] == expChar || body[i] == expChar - 32)) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < body.size() && isDigit(body[i])) ++i, ++expDigits;
    if (expDigits == 0) return bad();
  } else if (hex) {
    return bad();  // a hexadecimal mantissa needs its exponent
  }
  if (i != body.size()) return bad();

  double v = 0;
  // from_chars takes no "0x" prefix in hexadecimal form and no leading plus sign, which is why
  // body has lost both. The sign is put back at the return.
  auto r = std::from_chars(body.data(), body.data() + body.size(), v,
                           hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow (an error) from underflow (rounds toward zero).
    std::string copy = hex ? "0x" + std::string(body) : std::string(body);
    // from_chars reports both directions with the same code, but strtod tells them apart: "1e400"
    // gives infinity and becomes a range error, "1e-400" gives zero and is returned as such.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return Unexpected(errors::New(rangeError("ParseFloat", s)));
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return bad();
  }
  return neg ? -v : v;
}

// Accepts just these spellings; a mixed form such as "tRUE" gives no value.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

// Leaves. A leaf that could not be built keeps its kind, operator 255 and
// the error text in its key.
class intCondition final : public Condition {
 public:
  intCondition(std::string key, uint8_t op, int64_t v) : key_(std::move(key)), op_(op), value_(v) {}
  Error check() const override { return op_ == errorPresent ? errors::New(key_) : Error(); }
  // A field that GetInt does not deliver fails every comparison, LessThan included. An error leaf
  // can never match either, since its operator falls to the default case.
  bool complies(const accessor::Accessor& acc) const override {
    auto f = acc.GetInt(key_);
    if (!f) return false;
    switch (op_) {
      case Equals:
        return *f == value_;
      case GreaterThan:
        return *f > value_;
      case GreaterThanOrEqual:
        return *f >= value_;
      case LessThan:
        return *f < value_;
      case LessThanOrEqual:
        return *f <= value_;
      default:
        return false;
    }
  }
  std::string string() const override {
    return fmt::format("{} {} {}", escapeString(key_), OperatorName(op_), value_);
  }
  bool equal(const Condition& o) const override {
    auto* c = dynamic_cast<const intCondition*>(&o);
    return c && c->key_ == key_ && c->op_ == op_ && c->value_ == value_;
  }

 private:
  std::string key_;
  uint8_t op_;
  int64_t value_;
};

// Compares exactly, without a tolerance. Under the usual floating-point rules a NaN on either side
// makes each of the five comparisons false.
class floatCondition final : public Condition {
 public:
  floatCondition(std::string key, uint8_t op, double v)
      : key_(std::move(key)), op_(op), value_(v) {}
  Error check() const override { return op_ == errorPresent ? errors::New(key_) : Error(); }
  bool complies(const accessor::Accessor& acc) const override {
    auto f = acc.GetFloat(key_);
    if (!f) return false;
    switch (op_) {
      case FloatEquals:
        return *f == value_;
      case FloatGreaterThan:
        return *f > value_;
      case FloatGreaterThanOrEqual:
        return *f >= value_;
      case FloatLessThan:
        return *f < value_;
      case FloatLessThanOrEqual:
        return *f <= value_;
      default:
        return false;
    }
  }
  std::string string() const override {
    return fmt::format("{} {} {}", escapeString(key_), OperatorName(op_),
                       structs::FormatFloat(value_, 'g', 64));
  }
  bool equal(const Condition& o) const override {
    auto* c = dynamic_cast<const floatCondition*>(&o);
    // Two NaN values count as the same here because this compares conditions, not fields; with ==
    // alone such a condition would differ from itself.
    return c && c->key_ == key_ && c->op_ == op_ &&
           (c->value_ == value_ || (std::isnan(c->value_) && std::isnan(value_)));
  }

 private:
  std::string key_;
  uint8_t op_;
  double value_;
};

// The comparisons work on bytes and respect case. An empty value matches every string field with
// Contains, StartsWith and EndsWith, but only an empty field with SameAs.
class stringCondition final : public Condition {
 public:
  stringCondition(std::string key, uint8_t op, std::string v)
      : key_(std::move(key)), op_(op), value_(std::move(v)) {}
  Error check() const override { return op_ == errorPresent ? errors::New(key_) : Error(); }
  bool complies(const accessor::Accessor& acc) const override {
    auto f = acc.GetString(key_);
    if (!f) return false;
    switch (op_) {
      case SameAs:
        return *f == value_;
      case Contains:
        return f->find(value_) != std::string::npos;
      case StartsWith:
        return f->starts_with(value_);
      case EndsWith:
        return f->ends_with(value_);
      default:
        return false;
    }
  }
  std::string string() const override {
    return fmt::format("{} {} {}", escapeString(key_), OperatorName(op_), escapeString(value_));
  }
  bool equal(const Condition& o) const override {
    auto* c = dynamic_cast<const stringCondition*>(&o);
    return c && c->key_ == key_ && c->op_ == op_ && c->value_ == value_;
  }

 private:
  std::string key_;
  uint8_t op_;
  std::string value_;
};

// Matches when the field equals one of the listed strings exactly; an empty list matches nothing.
class stringSliceCondition final : public Condition {
 public:
  stringSliceCondition(std::string key, uint8_t op, std::vector<std::string> v)
      : key_(std::move(key)), op_(op), value_(std::move(v)) {}
  Error check() const override { return op_ == errorPresent ? errors::New(key_) : Error(); }
  bool complies(const accessor::Accessor& acc) const override {
    if (op_ != In) return false;
    auto f = acc.GetString(key_);
    if (!f) return false;
    for (const auto& v : value_) {
      if (*f == v) return true;
    }
    return false;
  }
  std::string string() const override {
    // The list is printed as one token joined with commas, the form that stringSliceLeaf splits
    // again: a and b become a,b, and a blank or a quote in an element puts the whole list in
    // quotes.
    return fmt::format("{} {} {}", escapeString(key_), OperatorName(op_),
                       escapeString(fmt::format("{}", fmt::join(value_, ","))));
  }
  bool equal(const Condition& o) const override {
    auto* c = dynamic_cast<const stringSliceCondition*>(&o);
    return c && c->key_ == key_ && c->op_ == op_ && c->value_ == value_;
  }

 private:
  std::string key_;
  uint8_t op_;
  std::vector<std::string> value_;
};

// Owns its compiled expression, which is built once in regexLeaf and then used for each record.
class regexCondition final : public Condition {
 public:
  regexCondition(std::string key, uint8_t op, std::unique_ptr<RE2> re)
      : key_(std::move(key)), op_(op), regex_(std::move(re)) {}
  Error check() const override { return op_ == errorPresent ? errors::New(key_) : Error(); }
  bool complies(const accessor::Accessor& acc) const override {
    if (op_ != Matches || !regex_) return false;
    auto f = acc.GetString(key_);
    if (!f) return false;
    // Finds the expression anywhere in the field: "b" matches "abc". A query that means the whole
    // field has to anchor it with ^ and $.
    return RE2::PartialMatch(*f, *regex_);
  }
  std::string string() const override {
    return fmt::format("{} {} {}", escapeString(key_), OperatorName(op_),
                       escapeString(regex_ ? regex_->pattern() : std::string()));
  }
  bool equal(const Condition& o) const override {
    auto* c = dynamic_cast<const regexCondition*>(&o);
    if (!c || c->key_ != key_ || c->op_ != op_) return false;
    // Two error leaves are equal once key and operator agree, as their key holds the error text. A
    // leaf with an expression never equals one without.
    if (!c->regex_ || !regex_) return !c->regex_ && !regex_;
    // Compares the source texts, so expressions that match the same strings but are written
    // differently are unequal.
    return c->regex_->pattern() == regex_->pattern();
  }

 private:
  std::string key_;
  uint8_t op_;
  std::unique_ptr<RE2> regex_;  // null in an error leaf
};

class boolCondition final : public Condition {
 public:
  boolCondition(std::string key, uint8_t op, bool v) : key_(std::move(key)), op_(op), value_(v) {}
  Error check() const override { return op_ == errorPresent ? errors::New(key_) : Error(); }
  bool complies(const accessor::Accessor& acc) const override {
    if (op_ != Is) return false;
    auto f = acc.GetBool(key_);
    // A missing field does not comply with "is false" either; it has to be present and false.
    return f && *f == value_;
  }
  std::string string() const override {
    return fmt::format("{} {} {}", escapeString(key_), OperatorName(op_), value_);
  }
  bool equal(const Condition& o) const override {
    auto* c = dynamic_cast<const boolCondition*>(&o);
    return c && c->key_ == key_ && c->op_ == op_ && c->value_ == value_;
  }

 private:
  std::string key_;
  uint8_t op_;
  bool value_;
};

// Takes no value and looks at no type, so it has nothing to convert and Where builds it without
// any error case.
class existsCondition final : public Condition {
 public:
  existsCondition(std::string key, uint8_t op) : key_(std::move(key)), op_(op) {}
  Error check() const override { return op_ == errorPresent ? errors::New(key_) : Error(); }
  bool complies(const accessor::Accessor& acc) const override { return acc.Exists(key_); }
  std::string string() const override {
    return fmt::format("{} {}", escapeString(key_), OperatorName(op_));
  }
  bool equal(const Condition& o) const override {
    auto* c = dynamic_cast<const existsCondition*>(&o);
    return c && c->key_ == key_ && c->op_ == op_;
  }

 private:
  std::string key_;
  uint8_t op_;
};

// Stands for an operator that Where does not know. There is no leaf class to hold the error then,
// so it has a class of its own that keeps the Error whole.
class errorCondition final : public Condition {
 public:
  explicit errorCondition(Error err) : err_(std::move(err)) {}
  Error check() const override { return err_; }
  bool complies(const accessor::Accessor&) const override { return false; }
  std::string string() const override { return "[ERROR]"; }
  bool equal(const Condition& o) const override {
    auto* c = dynamic_cast<const errorCondition*>(&o);
    return c && c->err_.Message() == err_.Message();
  }

 private:
  Error err_;
};

// Compares position by position, so "a and b" is not equal to "b and a" although both accept the
// same records.
bool equalList(const std::vector<ConditionPtr>& a, const std::vector<ConditionPtr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i]->equal(*b[i])) return false;
  }
  return true;
}

// The parentheses are always written, even around a single condition, so nested lists keep their
// grouping; notCond also relies on them to recognise a list.
std::string joinForms(const std::vector<ConditionPtr>& list, std::string_view sep) {
  std::string out = "(";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i]->string();
  }
  out.push_back(')');
  return out;
}

// Complies when no member objects, so an empty list accepts every record. Evaluation stops at the
// first member that fails, and check returns the first error in list order.
class andCond final : public Condition {
 public:
  explicit andCond(std::vector<ConditionPtr> c) : conditions_(std::move(c)) {}
  Error check() const override {
    for (const auto& c : conditions_) {
      if (auto err = c->check()) return err;
    }
    return Error();
  }
  bool complies(const accessor::Accessor& acc) const override {
    for (const auto& c : conditions_) {
      if (!c->complies(acc)) return false;
    }
    return true;
  }
  std::string string() const override { return joinForms(conditions_, " and "); }
  bool equal(const Condition& o) const override {
    auto* c = dynamic_cast<const andCond*>(&o);
    return c && equalList(c->conditions_, conditions_);
  }

 private:
  std::vector<ConditionPtr> conditions_;
};

// Needs one member that complies, so an empty list accepts nothing. check still visits the members
// until one has an error, even where complies would have stopped earlier.
class orCond final : public Condition {
 public:
  explicit orCond(std::vector<ConditionPtr> c) : conditions_(std::move(c)) {}
  Error check() const override {
    for (const auto& c : conditions_) {
      if (auto err = c->check()) return err;
    }
    return Error();
  }
  bool complies(const accessor::Accessor& acc) const override {
    for (const auto& c : conditions_) {
      if (c->complies(acc)) return true;
    }
    return false;
  }
  std::string string() const override { return joinForms(conditions_, " or "); }
  bool equal(const Condition& o) const override {
    auto* c = dynamic_cast<const orCond*>(&o);
    return c && equalList(c->conditions_, conditions_);
  }

 private:
  std::vector<ConditionPtr> conditions_;
};

class notCond final : public Condition {
 public:
  explicit notCond(ConditionPtr c) : notC_(std::move(c)) {}
  Error check() const override { return notC_->check(); }
  // An error leaf answers false, which the negation turns into true, so this result counts only
  // after check came back without an error.
  bool complies(const accessor::Accessor& acc) const override { return !notC_->complies(acc); }
  std::string string() const override {
    std::string child = notC_->string();
    // Only a printed list starts with a parenthesis: a leaf key that contains one is put in quotes
    // by escapeString. The result reads "not (a == 1 and b == 2)".
    if (child.starts_with("(")) return "not " + child;
    // Put "not" after the first blank-separated piece: key not op value.
    auto blank = child.find(' ');
    // Reached for a child such as "[ERROR]"; the other leaves print at least a key and an operator
    // with a blank between them.
    if (blank == std::string::npos) return child + " not";
    return child.substr(0, blank) + " not" + child.substr(blank);
  }
  bool equal(const Condition& o) const override {
    auto* c = dynamic_cast<const notCond*>(&o);
    return c && c->notC_->equal(*notC_);
  }

 private:
  ConditionPtr notC_;
};

// A reference is not accepted, whatever its kind; the leaf builders then report it as an
// incompatible value.
bool isSigned(const Value& v) { return structs::IsSignedKind(v.kind()) && !v.IsRef(); }
// Unsigned integers of 8 to 32 bits and of word size.
bool isSmallUnsigned(const Value& v) {
  Kind k = v.kind();
  return !v.IsRef() &&
         (k == Kind::kUint || k == Kind::kUint8 || k == Kind::kUint16 || k == Kind::kUint32);
}

// Accepts integers and strings that parse as one, so "5" and 5 build the same leaf. A
// floating-point value is refused, not rounded, and so is the string "1.5". The key is moved only
// on the paths that return at once.
ConditionPtr intLeaf(std::string key, uint8_t op, const Value& v) {
  if (isSigned(v)) return std::make_shared<intCondition>(std::move(key), op, v.AsInt());
  if (isSmallUnsigned(v))
    return std::make_shared<intCondition>(std::move(key), op, static_cast<int64_t>(v.AsUint()));
  std::string msg;
  if (v.kind() == Kind::kString && !v.IsRef()) {
    auto n = parseInt(v.AsString());
    if (n) return std::make_shared<intCondition>(std::move(key), op, *n);
    msg = fmt::format("could not parse {} to int64: {} (hint: use \"sameas\" to compare strings)",
                      v.AsString(), n.error().Message());
  } else {
    msg = fmt::format("incompatible value {} for int64", structs::FormatV(v));
  }
  // The message takes the place of the key, where check finds it, so the key the caller asked for
  // is no longer in the leaf.
  return std::make_shared<intCondition>(std::move(msg), errorPresent, 0);
}

// Takes integers too, converted to double. Above 2^53 the conversion may round: 9007199254740993
// becomes 9007199254740992.
ConditionPtr floatLeaf(std::string key, uint8_t op, const Value& v) {
  if (structs::IsFloatKind(v.kind()) && !v.IsRef())
    return std::make_shared<floatCondition>(std::move(key), op, v.AsFloat());
  if (isSigned(v))
    return std::make_shared<floatCondition>(std::move(key), op, static_cast<double>(v.AsInt()));
  if (isSmallUnsigned(v))
    return std::make_shared<floatCondition>(std::move(key), op, static_cast<double>(v.AsUint()));
  std::string msg;
  if (v.kind() == Kind::kString && !v.IsRef()) {
    auto f = parseFloat(v.AsString());
    if (f) return std::make_shared<floatCondition>(std::move(key), op, *f);
    msg = fmt::format("could not parse {} to float64: {}", v.AsString(), f.error().Message());
  } else {
    msg = fmt::format("incompatible value {} for float64", structs::FormatV(v));
  }
  return std::make_shared<floatCondition>(std::move(msg), errorPresent, 0);
}

// Does no conversion: a number or a bool is an error here, even though it could be printed as
// text.
ConditionPtr stringLeaf(std::string key, uint8_t op, const Value& v) {
  if (v.kind() == Kind::kString && !v.IsRef())
    return std::make_shared<stringCondition>(std::move(key), op, v.AsString());
  return std::make_shared<stringCondition>(
      fmt::format("incompatible value {} for string", structs::FormatV(v)), errorPresent, "");
}

// A slice of strings is taken as it is, with any number of elements. A single string is split at
// its commas and must give at least two parts: "a,b" works, "a" is an error.
ConditionPtr stringSliceLeaf(std::string key, uint8_t op, const Value& v) {
  if (v.kind() == Kind::kSlice && v.elem_kind() == Kind::kString && !v.IsRef())
    return std::make_shared<stringSliceCondition>(std::move(key), op, v.AsStrings());
  std::string msg;
  if (v.kind() == Kind::kString && !v.IsRef()) {
    std::vector<std::string> parts;
    std::string_view s = v.AsString();
    size_t start = 0;
    while (true) {
      auto comma = s.find(',', start);
      // At the last part comma is npos, and substr cuts the oversized length at the end of the
      // text. Empty parts are kept and blanks are not trimmed: "a,,b" gives three parts, "a,"
      // gives two.
      parts.emplace_back(s.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (parts.size() >= 2)
      return std::make_shared<stringSliceCondition>(std::move(key), op, std::move(parts));
    msg = fmt::format("could not parse \"{}\" to []string", v.AsString());
  } else {
    msg = fmt::format("incompatible value {} for []string", structs::FormatV(v));
  }
  return std::make_shared<stringSliceCondition>(std::move(msg), errorPresent,
                                                std::vector<std::string>{});
}

ConditionPtr regexLeaf(std::string key, uint8_t op, const Value& v) {
  std::string msg;
  if (v.kind() == Kind::kString && !v.IsRef()) {
    RE2::Options opts;
    // RE2 would otherwise write a bad pattern to its own log; here the error text goes into the
    // leaf and reaches the caller through check.
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(v.AsString(), opts);
    if (re->ok()) return std::make_shared<regexCondition>(std::move(key), op, std::move(re));
    msg = fmt::format("could not compile regex \"{}\": {}", v.AsString(), re->error());
  } else {
    msg = fmt::format("incompatible value {} for string", structs::FormatV(v));
  }
  return std::make_shared<regexCondition>(std::move(msg), errorPresent, nullptr);
}

// Takes a bool or one of the spellings of parseBool, so the string "1" means true, whereas the
// integer 1 is an incompatible value.
ConditionPtr boolLeaf(std::string key, uint8_t op, const Value& v) {
  if (v.kind() == Kind::kBool && !v.IsRef())
    return std::make_shared<boolCondition>(std::move(key), op, v.AsBool());
  std::string msg;
  if (v.kind() == Kind::kString && !v.IsRef()) {
    if (auto b = parseBool(v.AsString()))
      return std::make_shared<boolCondition>(std::move(key), op, *b);
    msg = fmt::format("could not parse \"{}\" to bool: {}", v.AsString(),
                      syntaxError("ParseBool", v.AsString()));
  } else {
    msg = fmt::format("incompatible value {} for bool", structs::FormatV(v));
  }
  return std::make_shared<boolCondition>(std::move(msg), errorPresent, false);
}

}  // namespace

// A number without a name, such as the operator of an error leaf, gives "[unknown]", so printing a
// condition that holds an error still works.
std::string_view OperatorName(uint8_t op) {
  std::string_view n = primaryNames().names[op];
  return n.empty() ? "[unknown]" : n;
}

// Finds the short names as well as the long ones, so "co" and "contains" give the same operator.
// The match respects case, and an unknown name gives no value.
std::optional<uint8_t> OperatorByName(std::string_view name) {
  for (const auto& n : kOperatorNames) {
    if (n.name == name) return n.op;
  }
  return std::nullopt;
}

// The operator alone decides the leaf type, and the value has to fit it: Equals with the string
// "abc" is a failed integer, not a string comparison, for which SameAs is meant. The result is
// never null; conversion errors wait in the leaf until check is called.
ConditionPtr Where(std::string_view key, uint8_t op, const Value& value) {
  std::string k(key);
  switch (op) {
    case Equals:
    case GreaterThan:
    case GreaterThanOrEqual:
    case LessThan:
    case LessThanOrEqual:
      return intLeaf(std::move(k), op, value);
    case FloatEquals:
    case FloatGreaterThan:
    case FloatGreaterThanOrEqual:
    case FloatLessThan:
    case FloatLessThanOrEqual:
      return floatLeaf(std::move(k), op, value);
    case SameAs:
    case Contains:
    case StartsWith:
    case EndsWith:
      return stringLeaf(std::move(k), op, value);
    case In:
      return stringSliceLeaf(std::move(k), op, value);
    case Matches:
      return regexLeaf(std::move(k), op, value);
    case Is:
      return boolLeaf(std::move(k), op, value);
    case Exists:
      return std::make_shared<existsCondition>(std::move(k), op);
    default:
      return std::make_shared<errorCondition>(errors::Errorf("no operator with ID {}", op));
  }
}

// The members must not be null, since the methods of the list call them without a test. The same
// holds for Or and Not.
ConditionPtr And(std::vector<ConditionPtr> conditions) {
  return std::make_shared<andCond>(std::move(conditions));
}

ConditionPtr Or(std::vector<ConditionPtr> conditions) {
  return std::make_shared<orCond>(std::move(conditions));
}

// Wraps the condition without simplifying it, so a double negation stays as two nested objects and
// is not equal to the plain condition.
ConditionPtr Not(ConditionPtr condition) { return std::make_shared<notCond>(std::move(condition)); }

}  // namespace foundation::database::query
