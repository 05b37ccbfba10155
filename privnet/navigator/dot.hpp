// A small writer of undirected graphs in the DOT language. Output is
// deterministic: graph attributes by name, nodes in insertion order, edges
// in insertion order, each statement's attributes by name.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace privnet::navigator::dot {

using Attrs = std::map<std::string, std::string>;

// s as a quoted DOT string: '"' and '\' escaped.
std::string Quote(std::string_view s);

class Graph {
 public:
  // Values that already are quoted DOT strings ("...") are written as they
  // stand; other values are quoted.
  void SetAttr(std::string name, std::string value) { attrs_[std::move(name)] = std::move(value); }
  void AddNode(std::string name, Attrs attrs);
  bool HasNode(std::string_view name) const;
  void AddEdge(std::string from, std::string to, Attrs attrs);
  std::string String() const;

 private:
  Attrs attrs_;
  std::vector<std::pair<std::string, Attrs>> nodes_;
  std::map<std::string, size_t, std::less<>> index_;
  struct edge {
    std::string from, to;
    Attrs attrs;
  };
  std::vector<edge> edges_;
};

}  // namespace privnet::navigator::dot
