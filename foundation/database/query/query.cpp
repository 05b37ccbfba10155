/*
 * Builds, validates, tests and prints queries. The setters fill the fields in any order, Check
 * asks the condition tree for build errors and remembers a success, and the match methods test the
 * key prefix and then the condition. A null condition is valid and lets every record through.
 */
#include "foundation/database/query/query.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace foundation::database::query {

Query New(std::string_view fullKeyPrefix) {
  Query q;
  auto [db, prefix] = record::ParseKey(fullKeyPrefix);
  q.dbName_ = std::move(db);
  q.dbKeyPrefix_ = std::move(prefix);
  return q;
}

Query& Query::Where(ConditionPtr condition) {
  where_ = std::move(condition);
  return *this;
}

Query& Query::Limit(int limit) {
  limit_ = limit;
  return *this;
}

Query& Query::Offset(int offset) {
  offset_ = offset;
  return *this;
}

Query& Query::OrderBy(std::string_view key) {
  orderBy_ = std::string(key);
  return *this;
}

Error Query::Check() {
  if (checked_) return Error();
  if (where_) {
    if (auto err = where_->check()) return err;
  }
  checked_ = true;
  return Error();
}

Query& Query::MustBeValid() {
  if (auto err = Check()) {
    std::fprintf(stderr, "query: invalid query %s: %s\n", Print().c_str(), err.Message().c_str());
    std::abort();
  }
  return *this;
}

bool Query::MatchesKey(std::string_view dbKey) const { return dbKey.starts_with(dbKeyPrefix_); }

bool Query::MatchesAccessor(const accessor::Accessor& acc) const {
  return !where_ || where_->complies(acc);
}

bool Query::MatchesRecord(record::Record& r) const {
  if (!where_) return true;
  auto acc = r.GetAccessor();
  if (!acc) return false;
  return where_->complies(*acc);
}

bool Query::Matches(record::Record& r) const {
  // The key test comes first, so a record outside the prefix costs no accessor.
  return MatchesKey(r.DatabaseKey()) && MatchesRecord(r);
}

std::string Query::Print() const {
  std::string where, orderBy, limit, offset;
  if (where_) {
    std::string s = where_->string();
    // A group prints itself in parentheses, which the top level does not need: "(a == 1 or b ==
    // 2)" becomes "a == 1 or b == 2". A negated group starts with "not" and keeps its own.
    if (!s.empty() && s.front() == '(') s = s.substr(1, s.size() - 2);
    where = " where " + s;
  }
  if (!orderBy_.empty()) orderBy = " orderby " + orderBy_;
  if (limit_ > 0) limit = fmt::format(" limit {}", limit_);
  if (offset_ > 0) offset = fmt::format(" offset {}", offset_);
  return fmt::format("query {}:{}{}{}{}{}", dbName_, dbKeyPrefix_, where, orderBy, limit, offset);
}

}  // namespace foundation::database::query
