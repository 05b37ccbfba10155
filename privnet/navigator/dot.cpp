/*
 * Builds an undirected graph in memory and writes it out as DOT text. The adding methods fill the
 * node and edge lists, and String walks them in insertion order, passing names and values through
 * the quoting helpers. A name index keeps each node single.
 */
#include "privnet/navigator/dot.hpp"

namespace privnet::navigator::dot {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

namespace {

// A value that is a complete quoted string: opens and closes with '"' and
// has no unescaped '"' inside.
bool isQuoted(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    // An escape and the character after it are skipped as a pair, so the inner quote of "a\"b"
    // does not count as the end.
    if (v[i] == '\\') {
      ++i;
      if (i + 1 >= v.size()) return false;  // the escape would take the closing quote
    } else if (v[i] == '"') {
      return false;
    }
  }
  return true;
}

std::string value(std::string_view v) { return isQuoted(v) ? std::string(v) : Quote(v); }

void writeAttrs(std::string& out, const Attrs& attrs) {
  if (attrs.empty()) return;
  out += " [";
  bool first = true;
  for (const auto& [k, v] : attrs) {
    out += first ? " " : ", ";
    first = false;
    out += Quote(k) + "=" + value(v);
  }
  out += " ]";
}

}  // namespace

// A name added again keeps its first position and gets its attributes replaced, not merged.
void Graph::AddNode(std::string name, Attrs attrs) {
  auto it = index_.find(name);
  if (it != index_.end()) {
    nodes_[it->second].second = std::move(attrs);
    return;
  }
  // The size before the append is the new node's position. The name is copied here because the
  // next line moves it away.
  index_.emplace(name, nodes_.size());
  nodes_.emplace_back(std::move(name), std::move(attrs));
}

bool Graph::HasNode(std::string_view name) const { return index_.find(name) != index_.end(); }

void Graph::AddEdge(std::string from, std::string to, Attrs attrs) {
  edges_.push_back({std::move(from), std::move(to), std::move(attrs)});
}

std::string Graph::String() const {
  std::string out = "graph {\n";
  for (const auto& [k, v] : attrs_) out += "\t" + Quote(k) + "=" + value(v) + ";\n";
  for (const auto& [name, attrs] : nodes_) {
    out += "\t" + Quote(name);
    writeAttrs(out, attrs);
    out += ";\n";
  }
  for (const auto& e : edges_) {
    out += "\t" + Quote(e.from) + " -- " + Quote(e.to);
    writeAttrs(out, e.attrs);
    out += ";\n";
  }
  out += "}\n";
  return out;
}

}  // namespace privnet::navigator::dot
