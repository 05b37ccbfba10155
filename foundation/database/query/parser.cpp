/*
 * Turns query text into a Query in two passes. tokenize first cuts the whole text into unquoted
 * snippets that remember where they began, then Parser reads them left to right through one shared
 * cursor, going one call deeper for each opening parenthesis. The first error ends the work and is
 * returned in the Result, usually with a byte position. Operand values are passed on as plain
 * strings and are not checked until the finished query is.
 */
#include <cstdlib>

#include <fmt/format.h>

#include "foundation/database/query/query.hpp"
#include "foundation/utils/utf8.hpp"

namespace foundation::database::query {

namespace {

struct snippet {
  std::string text;
  size_t globalPosition;  // 1-based byte position of the first character
};

// Parentheses end a word like blanks do, but tokenize also emits them as tokens: "(a" gives "("
// and "a".
bool isSeparator(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')';
}

// Drops the double quotes around a token, then every backslash that escapes
// something other than a backslash.
std::string prepToken(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash goes only if something other than a backslash follows. In a\\b the first is kept
    // because a second follows, and the second is dropped in front of b, which leaves a\b.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\\') {
      out.push_back(text[++i]);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

Result<std::vector<snippet>> tokenize(std::string_view text) {
  std::vector<snippet> tokens;
  constexpr size_t kNone = SIZE_MAX;
  size_t start = kNone;  // start of the word or quoted text being read
  bool escape = false;
  bool inQuotes = false;
  // The position is passed separately because quoted text starts one byte after its opening quote,
  // yet is reported at the quote.
  auto emit = [&](size_t from, size_t to, size_t pos) {
    tokens.push_back(snippet{prepToken(text.substr(from, to - from)), pos + 1});
  };
  size_t i = 0;
  while (i < text.size()) {
    utils::DecodedRune r = utils::DecodeRune(text.substr(i));
    size_t width = r.width;
    char32_t c = r.rune;
    // A byte that is not valid UTF-8 stands for itself, so it stays part of the word. The width
    // tells it from a real U+FFFD, which takes three bytes.
    if (c == utils::kRuneError && width == 1) c = static_cast<unsigned char>(text[i]);
    // The character after a backslash is skipped unexamined, so an escaped blank, quote or
    // parenthesis doesn't end the token.
    if (escape) {
      escape = false;
      i += width;
      continue;
    }
    if (c == '\\') escape = true;
    if (!inQuotes) {
      if (isSeparator(c)) {
        if (start != kNone) {
          emit(start, i, start);
          start = kNone;
        }
        if (c == '(' || c == ')')
          tokens.push_back(snippet{std::string(1, static_cast<char>(c)), i + 1});
      } else if (c == '"') {
        if (start != kNone) {
          return Unexpected(
              errors::Errorf("parenthesis ('\"') may not be used within words, please escape with "
                             "'\\' (position: {})",
                             i + 1));
        }
        inQuotes = true;
        start = i;
      } else if (start == kNone) {
        start = i;
      }
    } else if (c == '"') {
      // Quoted text is emitted even when empty, so "" can serve as a value.
      emit(start + 1, i, start);
      start = kNone;
      inQuotes = false;
    }
    i += width;
  }
  // The last word has no separator behind it to trigger its emit.
  if (start != kNone) emit(start, text.size(), start);
  return tokens;
}

class Parser {
 public:
  Parser(std::vector<snippet> tokens, size_t textLen)
      : tokens_(std::move(tokens)), textLen_(textLen) {}

  // Clauses may follow the prefix in any order. The query being filled also serves as the record
  // of which clauses were already seen.
  Result<Query> Parse() {
    Query q;
    auto first = next();
    if (!first) return Unexpected(first.error());
    if (first->text != "query") return Unexpected(errors::New("queries must start with \"query\""));
    auto prefix = next();
    if (!prefix) return Unexpected(prefix.error());
    q = New(prefix->text);

    while (more()) {
      auto kw = next();
      // more() was true just now, so next() can't fail and its result is read without a check.
      const snippet& s = *kw;
      if (s.text == "where") {
        if (q.GetWhere()) return duplicate(s);
        auto cond = parseExpression(true);
        if (!cond) return Unexpected(cond.error());
        q.Where(*cond);
      } else if (s.text == "orderby") {
        if (!q.GetOrderBy().empty()) return duplicate(s);
        auto key = next();
        if (!key) return Unexpected(key.error());
        q.OrderBy(key->text);
      } else if (s.text == "limit" || s.text == "offset") {
        bool limit = s.text == "limit";
        if ((limit ? q.GetLimit() : q.GetOffset()) != 0) return duplicate(s);
        auto num = next();
        if (!num) return Unexpected(num.error());
        auto n = parseCount(num->text);
        if (!n) {
          return Unexpected(errors::Errorf("could not parse integer ({}) at position {}", num->text,
                                           num->globalPosition));
        }
        if (limit)
          q.Limit(*n);
        else
          q.Offset(*n);
      } else {
        // A stray ")" after a where clause ends up here too, since parseExpression steps back in
        // front of it.
        return Unexpected(
            errors::Errorf("unknown clause \"{}\" at position {}", s.text, s.globalPosition));
      }
    }
    // Where keeps a bad operand inside the condition, and nothing earlier in the parser asks for
    // it, so this is the one place such an error can surface.
    if (auto err = q.Check()) return Unexpected(err);
    return q;
  }

 private:
  bool more() const { return pos_ < tokens_.size(); }

  Result<snippet> next() {
    if (!more()) return Unexpected(errors::Errorf("unexpected end at position {}", textLen_));
    return tokens_[pos_++];
  }

  static std::unexpected<Error> duplicate(const snippet& s) {
    return Unexpected(
        errors::Errorf("duplicate \"{}\" clause found at position {}", s.text, s.globalPosition));
  }

  // A decimal number from 0 to 2^31-1, without sign.
  static std::optional<int> parseCount(std::string_view s) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
      // Testing after each digit keeps n below 2^31 before the next multiplication, so the 64-bit
      // sum can't overflow.
      if (n > 2147483647) return std::nullopt;
    }
    return static_cast<int>(n);
  }

  // Reads operands up to the end of its level and joins them with the single "and" or "or" used
  // there. With top set it reads the where clause itself, otherwise the inside of a parenthesis
  // whose "(" is already consumed.
  Result<ConditionPtr> parseExpression(bool top) {
    if (++depth_ > kMaxDepth) return Unexpected(errors::New("query nested too deeply"));
    std::vector<ConditionPtr> operands;
    enum { kNone, kAnd, kOr } join = kNone;
    bool pendingNot = false;
    bool expectMore = true;
    while (true) {
      // A where clause has no closing mark, so a clause keyword ends it, but only once an operand
      // is complete. In "where limit > 5" the word limit is therefore read as a key.
      if (top && !expectMore) {
        if (!more()) break;
        const std::string& peek = tokens_[pos_].text;
        if (peek == "limit" || peek == "offset" || peek == "orderby") break;
      }
      auto tok = next();
      if (!tok) return Unexpected(tok.error());
      const snippet& t = *tok;
      if (t.text == "(") {
        auto sub = parseExpression(false);
        if (!sub) return sub;
        ConditionPtr c = *sub;
        if (pendingNot) c = Not(std::move(c));
        // "not" covers just the next operand: in "not a exists and b exists" only a is negated.
        pendingNot = false;
        operands.push_back(std::move(c));
        expectMore = false;
      } else if (t.text == ")") {
        if (top) --pos_;  // the clause loop reports it
        break;
      } else if (t.text == "or" || t.text == "and") {
        bool isOr = t.text == "or";
        // join belongs to one call, so "a exists and (b exists or c exists)" is accepted while the
        // same text without parentheses is refused.
        if (join == (isOr ? kAnd : kOr)) {
          return Unexpected(errors::Errorf("you may not mix \"and\" and \"or\" (position: {})",
                                           t.globalPosition));
        }
        join = isOr ? kOr : kAnd;
        expectMore = true;
      } else if (t.text == "not") {
        pendingNot = true;
        expectMore = true;
      } else {
        auto cond = parseCondition(t);
        if (!cond) return cond;
        ConditionPtr c = *cond;
        if (pendingNot) c = Not(std::move(c));
        pendingNot = false;
        operands.push_back(std::move(c));
        expectMore = false;
      }
    }
    // Error returns skip this, which does no harm because they end the whole parse.
    --depth_;
    // A lone operand is returned unwrapped, so "(a exists)" yields the plain leaf.
    if (operands.size() == 1) return operands.front();
    if (join == kOr) return Or(std::move(operands));
    return And(std::move(operands));
  }

  Result<ConditionPtr> parseCondition(const snippet& key) {
    auto opTok = next();
    if (!opTok) return Unexpected(opTok.error());
    bool negate = false;
    if (opTok->text == "not") {
      negate = true;
      opTok = next();
      if (!opTok) return Unexpected(opTok.error());
    }
    auto op = OperatorByName(opTok->text);
    if (!op)
      return Unexpected(errors::Errorf("unknown operator at position {}", opTok->globalPosition));
    ConditionPtr c;
    // Exists takes no value; reading one would swallow the next keyword or parenthesis.
    if (*op == Exists) {
      c = Where(key.text, *op, Value());
    } else {
      auto val = next();
      if (!val) return Unexpected(val.error());
      c = Where(key.text, *op, Value(val->text));
    }
    if (negate) c = Not(std::move(c));
    return c;
  }

  // Parentheses nest at most this deep; deeper texts are refused rather than
  // exhausting the stack.
  static constexpr int kMaxDepth = 1000;

  std::vector<snippet> tokens_;
  size_t textLen_;
  // Index of the next unread token.
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<Query> ParseQuery(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return Unexpected(tokens.error());
  Parser p(std::move(*tokens), text.size());
  return p.Parse();
}

}  // namespace foundation::database::query
