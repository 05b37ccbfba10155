// Building nlohmann::ordered_json trees from a parser's events.
//
// nlohmann's own builder looks each member name up among the members before
// it, so an object of n members costs n²/2 comparisons: a few hundred
// thousand members from a peer take minutes. This builder appends members
// and finds a repeated name through a hash index, which an object gets once
// it has more than a few members, so building is linear in the input. Names
// in ascending order (as stored documents have them) need neither search nor
// index until the order breaks.
//
// Repeated names: within one object, a member whose name appeared before
// replaces the earlier member's value and takes no place of its own, so
// {"a":1,"b":2,"a":{"c":3}} builds {"a":{"c":3},"b":2}. That is the tree
// nlohmann's own builder makes, and every decoder of this code base (field
// tables, generic values, the accessor) sees repeated names that way.
//
// Internal to the parsers (the header is heavy); include only from .cpp
// files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace foundation::json {

// The value types of the ordered tree, as the parser's event handlers
// name them.
struct OrderedTreeTypes {
  using Tree = nlohmann::ordered_json;
  using number_integer_t = Tree::number_integer_t;
  using number_unsigned_t = Tree::number_unsigned_t;
  using number_float_t = Tree::number_float_t;
  using string_t = Tree::string_t;
  using binary_t = Tree::binary_t;
};

class OrderedTreeBuilder : public OrderedTreeTypes {
 public:
  // Builds into root. Containers nested deeper than maxDepth end the parse
  // (tooDeep() tells); 0 means no limit.
  explicit OrderedTreeBuilder(Tree& root, std::size_t maxDepth = 0);
  ~OrderedTreeBuilder();
  OrderedTreeBuilder(const OrderedTreeBuilder&) = delete;
  OrderedTreeBuilder& operator=(const OrderedTreeBuilder&) = delete;

  // The parser's events (nlohmann's SAX interface).
  bool null();
  bool boolean(bool v);
  bool number_integer(number_integer_t v);
  bool number_unsigned(number_unsigned_t v);
  bool number_float(number_float_t v, const string_t& text);
  bool string(string_t& v);
  bool binary(binary_t& v);
  bool start_object(std::size_t len);
  bool key(string_t& name);
  bool end_object();
  bool start_array(std::size_t len);
  bool end_array();
  // Malformed input: the parser's exception is thrown.
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& ex) {
    throw ex;
  }

  bool tooDeep() const { return tooDeep_; }

 private:
  // Members as they come, keyed by names that can still be moved; the
  // object gets them all at once when it ends.
  using Pending = std::vector<std::pair<std::string, Tree>>;

  // Where each pending member's name is, by a keyed hash of the name: open
  // addressing over one flat table, so that indexing costs no allocation per
  // member.
  class MemberIndex {
   public:
    // The position of name among members, or kAbsent.
    std::size_t Find(const Pending& members, std::string_view name, uint64_t hash) const;
    // Enters the member at position, whose name hashes to hash.
    void Add(std::size_t position, uint64_t hash);
    bool Empty() const { return slots_.empty(); }

    static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

   private:
    void grow();
    // Each slot: the hash's upper 32 bits, then the position plus one (0 is
    // an empty slot).
    std::vector<uint64_t> slots_;
    std::size_t used_ = 0;
  };

  struct Frame {
    Tree* container;
    Pending members;    // objects only
    MemberIndex index;  // filled once the object outgrows a plain search
    bool ascending = true;  // every name so far past the one before
  };

  // Puts v where the next value goes: the root, the end of the open array,
  // or the member named last. Returns where it went.
  Tree* place(Tree&& v);
  bool open(Tree::value_t type, std::size_t len);

  Tree& root_;
  const std::size_t maxDepth_;
  std::vector<Frame> stack_;
  Tree* member_ = nullptr;  // the value of the member named last
  bool tooDeep_ = false;
};

namespace detail {
// SipHash with c compression and d finalization rounds, key (k0, k1) in its
// little-endian halves; the index uses SipHash-1-3 under a key drawn per
// process.
uint64_t SipHash(int c, int d, uint64_t k0, uint64_t k1, std::string_view data);
}  // namespace detail

}  // namespace foundation::json
