// Radix tree: a map from byte-string keys to values whose edges carry
// shared leading text, so longest-prefix lookups and walks of every key under
// a prefix touch only the matching branch.
//
// Keys are ordered byte by byte (unsigned), shorter before longer; walks
// visit keys in that order. A walk function answers true to stop the walk.
//
// Not thread-safe: the owner guards the tree with its own lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace foundation::utils::radix {

// CommonPrefixLength counts the leading bytes a and b share.
size_t CommonPrefixLength(std::string_view a, std::string_view b);

template <typename V>
class Tree {
 public:
  // A stored key and its value; valid until the tree changes.
  struct Entry {
    std::string_view key;
    V* value;
  };

  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;

  // Insert stores value under key, replacing an earlier value; answers true
  // when the key is new.
  bool Insert(std::string_view key, V value) {
    Node* n = &root_;
    std::string_view search = key;
    while (true) {
      if (search.empty()) {
        bool added = !n->leaf;
        n->leaf.emplace(Leaf{std::string(key), std::move(value)});
        size_ += added;
        return added;
      }
      auto slot = n->findChild(search.front());
      if (slot == n->children.end() || (*slot)->label.front() != search.front()) {
        auto child = std::make_unique<Node>();
        child->label = std::string(search);
        child->leaf.emplace(Leaf{std::string(key), std::move(value)});
        n->children.insert(slot, std::move(child));
        ++size_;
        return true;
      }
      Node* c = slot->get();
      size_t common = CommonPrefixLength(c->label, search);
      if (common == c->label.size()) {
        search.remove_prefix(common);
        n = c;
        continue;
      }
      // Split the edge where the new key leaves it.
      auto mid = std::make_unique<Node>();
      mid->label = std::string(search.substr(0, common));
      std::unique_ptr<Node> old = std::move(*slot);
      old->label.erase(0, common);
      mid->children.push_back(std::move(old));
      search.remove_prefix(common);
      if (search.empty()) {
        mid->leaf.emplace(Leaf{std::string(key), std::move(value)});
      } else {
        auto child = std::make_unique<Node>();
        child->label = std::string(search);
        child->leaf.emplace(Leaf{std::string(key), std::move(value)});
        mid->children.insert(mid->findChild(search.front()), std::move(child));
      }
      *slot = std::move(mid);
      ++size_;
      return true;
    }
  }

  // Get answers the value stored under exactly key, or null.
  V* Get(std::string_view key) {
    Node* n = &root_;
    std::string_view search = key;
    while (!search.empty()) {
      Node* c = n->child(search.front());
      if (c == nullptr || !search.starts_with(c->label)) return nullptr;
      search.remove_prefix(c->label.size());
      n = c;
    }
    return n->leaf ? &n->leaf->value : nullptr;
  }

  // LongestPrefix answers the longest stored key that s begins with (s
  // itself included), or nothing.
  std::optional<Entry> LongestPrefix(std::string_view s) {
    Node* n = &root_;
    Node* last = n->leaf ? n : nullptr;
    std::string_view search = s;
    while (!search.empty()) {
      Node* c = n->child(search.front());
      if (c == nullptr || !search.starts_with(c->label)) break;
      search.remove_prefix(c->label.size());
      n = c;
      if (n->leaf) last = n;
    }
    if (last == nullptr) return std::nullopt;
    return Entry{last->leaf->key, &last->leaf->value};
  }

  // WalkPrefix calls fn(key, value) for every stored key that begins with
  // prefix, in key order, until fn answers true.
  template <typename Fn>
  void WalkPrefix(std::string_view prefix, Fn&& fn) {
    Node* n = &root_;
    std::string_view search = prefix;
    while (!search.empty()) {
      Node* c = n->child(search.front());
      if (c == nullptr) return;
      if (std::string_view(c->label).starts_with(search)) {
        walk(c, fn);
        return;
      }
      if (!search.starts_with(c->label)) return;
      search.remove_prefix(c->label.size());
      n = c;
    }
    walk(n, fn);
  }

  // Walk calls fn(key, value) for every stored key in key order until fn
  // answers true.
  template <typename Fn>
  void Walk(Fn&& fn) {
    walk(&root_, fn);
  }

  size_t Len() const { return size_; }

 private:
  struct Leaf {
    std::string key;
    V value;
  };
  struct Node {
    std::string label;  // the edge from the parent; empty at the root
    std::optional<Leaf> leaf;
    std::vector<std::unique_ptr<Node>> children;  // by first label byte, unsigned

    // findChild answers the slot of the child starting with b, or where it
    // would go.
    typename std::vector<std::unique_ptr<Node>>::iterator findChild(char b) {
      return std::lower_bound(
          children.begin(), children.end(), b, [](const std::unique_ptr<Node>& c, char x) {
            return static_cast<unsigned char>(c->label.front()) < static_cast<unsigned char>(x);
          });
    }
    Node* child(char b) {
      auto it = findChild(b);
      return it != children.end() && (*it)->label.front() == b ? it->get() : nullptr;
    }
  };

  // walk answers true when fn stopped it.
  template <typename Fn>
  static bool walk(Node* n, Fn& fn) {
    if (n->leaf && fn(std::string_view(n->leaf->key), n->leaf->value)) return true;
    for (auto& c : n->children)
      if (walk(c.get(), fn)) return true;
    return false;
  }

  Node root_;
  size_t size_ = 0;
};

}  // namespace foundation::utils::radix
