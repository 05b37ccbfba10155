// Queries: a database, a key prefix and a condition tree over record fields.
//
// Conditions are built in code or parsed from query text:
//
//   auto q = query::New("core:profiles/")
//                .Where(query::And(query::Where("Name", query::SameAs, "app"),
//                                  query::Where("Created", query::GreaterThan, 1000)));
//   auto p = query::ParseQuery("query core:profiles/ where Name sameas app and Created > 1000");
//
// Query text: "query", the full key prefix, then clauses, each at most once:
// "where" <expression>, "orderby" <key>, "limit" <n>, "offset" <n>. An
// expression joins operands with "and" or "or" (not both on one level; no
// word means and); an operand is a condition (key, operator, value — no
// value for exists; "not" between key and operator negates), "not" and an
// operand, or an expression in parentheses. Tokens are separated by blanks,
// tabs, line feeds and carriage returns; "(" and ")" are tokens of their
// own. Double quotes enclose text with separators; a backslash makes the
// next character literal. Error texts name 1-based byte positions:
//   "unknown operator at position 24"
//
// Ordering, limit and offset are parsed, carried and printed; storages do
// not apply them.
//
// Conditions are immutable once built; any thread may test them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/database/accessor/accessor.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/value.hpp"

namespace foundation::database::query {

using structs::Value;

// Operators.
enum Operator : uint8_t {
  Equals = 0,                   // ==
  GreaterThan = 1,              // >
  GreaterThanOrEqual = 2,       // >=
  LessThan = 3,                 // <
  LessThanOrEqual = 4,          // <=
  FloatEquals = 5,              // f==
  FloatGreaterThan = 6,         // f>
  FloatGreaterThanOrEqual = 7,  // f>=
  FloatLessThan = 8,            // f<
  FloatLessThanOrEqual = 9,     // f<=
  SameAs = 10,                  // sameas, s==
  Contains = 11,                // contains, co
  StartsWith = 12,              // startswith, sw
  EndsWith = 13,                // endswith, ew
  In = 14,                      // in
  Matches = 15,                 // matches, re
  Is = 16,                      // is
  Exists = 17,                  // exists, ex
};
// Marks a leaf that could not be built.
inline constexpr uint8_t errorPresent = 255;

// The primary (longest) name of an operator, "[unknown]" for others.
std::string_view OperatorName(uint8_t op);
// The operator of a name of the query text, exact and case-sensitive.
std::optional<uint8_t> OperatorByName(std::string_view name);

class Condition {
 public:
  virtual ~Condition() = default;
  // Why the condition could not be built; nil when it could.
  virtual Error check() const = 0;
  // Whether the record behind acc meets the condition.
  virtual bool complies(const accessor::Accessor& acc) const = 0;
  // The condition in query-text syntax.
  virtual std::string string() const = 0;
  // Structural equality (same kinds, keys, operators and values).
  virtual bool equal(const Condition& other) const = 0;
};

using ConditionPtr = std::shared_ptr<const Condition>;

// Where builds a leaf comparing the field `key` with value. Bad values give
// a leaf whose check() reports why, e.g. "could not parse \"yes\" to bool:
// strconv.ParseBool: parsing \"yes\": invalid syntax"; an unknown operator
// gives "no operator with ID 18".
ConditionPtr Where(std::string_view key, uint8_t op, const Value& value);
ConditionPtr And(std::vector<ConditionPtr> conditions);
ConditionPtr Or(std::vector<ConditionPtr> conditions);
ConditionPtr Not(ConditionPtr condition);

template <class... C>
ConditionPtr And(ConditionPtr first, C... rest) {
  return And(std::vector<ConditionPtr>{std::move(first), std::move(rest)...});
}
template <class... C>
ConditionPtr Or(ConditionPtr first, C... rest) {
  return Or(std::vector<ConditionPtr>{std::move(first), std::move(rest)...});
}

class Query {
 public:
  Query() = default;

  // Where replaces the condition; Limit, Offset and OrderBy set theirs. All
  // return the query for chaining.
  Query& Where(ConditionPtr condition);
  Query& Limit(int limit);
  Query& Offset(int offset);
  Query& OrderBy(std::string_view key);

  // Check validates the condition tree once; on failure the query stays
  // unchecked and the first leaf error is returned.
  Error Check();
  // Check for queries built in code: a failure is a programming error and
  // ends the program.
  Query& MustBeValid();
  bool IsChecked() const { return checked_; }

  // The database key starts with the key prefix (bytewise).
  bool MatchesKey(std::string_view dbKey) const;
  bool MatchesAccessor(const accessor::Accessor& acc) const;
  // True without a condition; a record without an accessor does not match.
  // REQUIRES: the caller holds the record's lock.
  bool MatchesRecord(record::Record& r) const;
  // MatchesKey and MatchesRecord; the database name is not compared.
  bool Matches(record::Record& r) const;

  const std::string& DatabaseName() const { return dbName_; }
  const std::string& DatabaseKeyPrefix() const { return dbKeyPrefix_; }
  const ConditionPtr& GetWhere() const { return where_; }
  const std::string& GetOrderBy() const { return orderBy_; }
  int GetLimit() const { return limit_; }
  int GetOffset() const { return offset_; }

  // The query as text: "query core:profiles/ where a == 1 limit 5". Keys
  // and texts holding separators, quotes or backslashes are put in double
  // quotes, with a backslash before each quote and backslash inside, so that
  // ParseQuery reads them back (a text ending in a quote loses it, as the
  // parser trims quotes from both ends of a token).
  std::string Print() const;

 private:
  friend Query New(std::string_view);
  friend Result<Query> ParseQuery(std::string_view);

  bool checked_ = false;
  std::string dbName_;
  std::string dbKeyPrefix_;
  ConditionPtr where_;
  std::string orderBy_;
  int limit_ = 0;
  int offset_ = 0;
};

// New makes a query over the keys that start with the full key prefix
// ("core:profiles/").
Query New(std::string_view fullKeyPrefix);

// ParseQuery reads a query text; the result is checked.
Result<Query> ParseQuery(std::string_view text);

}  // namespace foundation::database::query
