/*
 * Turns path templates into routes and finds the first one that fits a path and method. Add parses
 * a template into either a plain literal or an RE2 expression with a literal prefix, then
 * publishes a fresh copy of the route list. Match walks the current list without a lock; replaced
 * lists and all routes live as long as the router, so a reader never holds a freed one.
 */
#include "foundation/api/router.hpp"

#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "foundation/api/http.hpp"

namespace foundation::api {

// Defined here because the header only declares RE2, whose full type the unique_ptr needs to
// destroy it.
Route::~Route() = default;

// Call this before requests can arrive: Add has already published the route, and Match reads
// methods_ without a lock.
Route* Route::Methods(std::vector<std::string> methods) {
  methods_ = std::move(methods);
  return this;
}

bool Route::matchPath(std::string_view path, std::map<std::string, std::string>* vars) const {
  if (!re_) return path == literal_;
  // A cheap comparison that spares most foreign paths the regular expression.
  if (path.substr(0, prefix_.size()) != prefix_) return false;
  const int n = static_cast<int>(names_.size());
  // Group 0 is the whole match, hence one more entry than there are groups.
  std::vector<re2::StringPiece> groups(n + 1);
  if (!re_->Match(re2::StringPiece(path.data(), path.size()), 0, path.size(), re2::RE2::ANCHOR_BOTH,
                  groups.data(), n + 1)) {
    return false;
  }
  if (vars != nullptr) {
    // Named groups are numbered in order of their opening parenthesis.
    for (const auto& [name, idx] : re_->NamedCapturingGroups()) {
      (*vars)[name] = std::string(groups[idx].data(), groups[idx].size());
    }
  }
  return true;
}

Router::Router() {
  snapshots_.push_back(std::make_unique<const Snapshot>());
  routes_.store(snapshots_.back().get());
}
Router::~Router() = default;

Result<Route*> Router::Add(std::string_view tmpl, std::shared_ptr<Handler> handler) {
  auto route = std::unique_ptr<Route>(new Route());
  route->template_ = std::string(tmpl);
  route->handler_ = std::move(handler);

  std::string pattern;
  std::string literal;
  bool hasVars = false;
  size_t i = 0;
  while (i < tmpl.size()) {
    char c = tmpl[i];
    if (c == '}') return errors::Unexpected(errors::Errorf("api: unbalanced braces in {:?}", tmpl));
    if (c != '{') {
      literal.push_back(c);
      i++;
      continue;
    }
    // Find the matching closing brace; a regexp may contain braces itself.
    int depth = 0;
    // For "{n:[0-9]{2}}" the depth runs 1, 2, 1, 0, so end stops at the outer brace.
    size_t end = i;
    for (; end < tmpl.size(); end++) {
      if (tmpl[end] == '{') depth++;
      if (tmpl[end] == '}' && --depth == 0) break;
    }
    if (end >= tmpl.size()) {
      return errors::Unexpected(errors::Errorf("api: unbalanced braces in {:?}", tmpl));
    }
    std::string_view inner = tmpl.substr(i + 1, end - i - 1);
    size_t colon = inner.find(':');
    // Without a colon, substr gets npos as its length and the name is all of inner.
    std::string name(inner.substr(0, colon));
    std::string expr =
        colon == std::string_view::npos ? "[^/]+" : std::string(inner.substr(colon + 1));
    if (name.empty() ||
        std::find(route->names_.begin(), route->names_.end(), name) != route->names_.end()) {
      return errors::Unexpected(errors::Errorf("api: bad variable name in {:?}", tmpl));
    }
    if (!hasVars) route->prefix_ = literal;
    pattern += re2::RE2::QuoteMeta(literal);
    literal.clear();
    pattern += "(?P<" + name + ">" + expr + ")";
    route->names_.push_back(name);
    hasVars = true;
    i = end + 1;
  }
  if (!hasVars) {
    route->literal_ = literal;
  } else {
    pattern += re2::RE2::QuoteMeta(literal);
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_dot_nl(false);
    auto re = std::make_unique<re2::RE2>(pattern, opts);
    if (!re->ok()) {
      return errors::Unexpected(errors::Errorf("api: bad template {:?}: {}", tmpl, re->error()));
    }
    // Extra groups inside the variables are allowed, but the match needs room
    // for all of them.
    route->names_.resize(static_cast<size_t>(re->NumberOfCapturingGroups()));
    route->re_ = std::move(re);
  }
  std::lock_guard lock(addMu_);
  // Readers may be walking the current list, so it is copied, not changed. The mutex orders
  // writers, which makes a relaxed load enough; the release store below pairs with the acquire in
  // Match.
  auto next = std::make_unique<Snapshot>(*routes_.load(std::memory_order_relaxed));
  next->push_back(route.get());
  owned_.push_back(std::move(route));
  snapshots_.push_back(std::move(next));
  routes_.store(snapshots_.back().get(), std::memory_order_release);
  return owned_.back().get();
}

RouteMatch Router::Match(std::string_view path, std::string_view method) const {
  RouteMatch m;
  for (const Route* r : *routes_.load(std::memory_order_acquire)) {
    std::map<std::string, std::string> vars;
    if (!r->matchPath(path, &vars)) continue;
    if (!r->methods_.empty() &&
        std::find(r->methods_.begin(), r->methods_.end(), method) == r->methods_.end()) {
      // Only remembered: a later route that fits fully still overrides it.
      m.result = MatchResult::kMethodMismatch;
      continue;
    }
    m.result = MatchResult::kMatched;
    m.route = r;
    m.vars = std::move(vars);
    return m;
  }
  return m;
}

}  // namespace foundation::api
