// A path-template router.
//
// A template is a path with variables between braces, "{name}" (one path
// element) or "{name:regexp}" (RE2 syntax), for example
// "modules/{moduleName:.+}/trigger/{eventName:.+}". A template matches the
// whole path. Routes are tried in the order they were added; the first whose
// template and methods match wins. A route whose template matches but whose
// methods do not is remembered, so that a request without a full match is
// told apart as a method mismatch rather than a missing route.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/errors.hpp"

namespace re2 {
class RE2;
}

namespace foundation::api {

class Handler;

class Route {
 public:
  ~Route();
  const std::string& Template() const { return template_; }
  Handler* GetHandler() const { return handler_.get(); }
  const std::shared_ptr<Handler>& SharedHandler() const { return handler_; }
  // Restricts the route to these methods (none: any method).
  Route* Methods(std::vector<std::string> methods);

 private:
  friend class Router;
  Route() = default;
  // Matches the whole path; fills vars on success.
  bool matchPath(std::string_view path, std::map<std::string, std::string>* vars) const;

  std::string template_;
  std::string literal_;  // the whole template when it has no variables
  std::string prefix_;   // literal text before the first variable
  std::unique_ptr<re2::RE2> re_;
  std::vector<std::string> names_;  // variable names in order of their groups
  std::vector<std::string> methods_;
  std::shared_ptr<Handler> handler_;
};

enum class MatchResult { kMatched, kMethodMismatch, kNotFound };

struct RouteMatch {
  MatchResult result = MatchResult::kNotFound;
  const Route* route = nullptr;
  std::map<std::string, std::string> vars;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends a route; an invalid template (unbalanced braces, a bad regular
  // expression, an empty or repeated name) is an error.
  Result<Route*> Add(std::string_view pathTemplate, std::shared_ptr<Handler> handler);
  // Matches path and method. Safe at any time, also while routes are
  // added; takes no lock.
  RouteMatch Match(std::string_view path, std::string_view method) const;

 private:
  using Snapshot = std::vector<const Route*>;
  std::mutex addMu_;                           // serialises Add
  std::vector<std::unique_ptr<Route>> owned_;  // guarded by addMu_
  // Every list of routes ever published; Match may still read an old one.
  std::vector<std::unique_ptr<const Snapshot>> snapshots_;  // guarded by addMu_
  std::atomic<const Snapshot*> routes_;
};

}  // namespace foundation::api
