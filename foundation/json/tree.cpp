#include "foundation/json/tree.hpp"

#include <chrono>
#include <cstdint>
#include <random>
#include <string_view>
#include <stdexcept>
#include <utility>

namespace foundation::json {

namespace detail {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
};

uint64_t load64le(const unsigned char* p) {
  uint64_t m = 0;
  for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
  return m;
}

}  // namespace

uint64_t SipHash(int c, int d, uint64_t k0, uint64_t k1, std::string_view data) {
  SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1, 0x6c7967656e657261ULL ^ k0,
             0x7465646279746573ULL ^ k1};
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const size_t len = data.size();
  const size_t whole = len - len % 8;
  for (size_t i = 0; i < whole; i += 8) {
    const uint64_t m = load64le(in + i);
    s.v3 ^= m;
    s.rounds(c);
    s.v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(len) << 56;
  for (size_t i = 0; i < len % 8; ++i) last |= static_cast<uint64_t>(in[whole + i]) << (8 * i);
  s.v3 ^= last;
  s.rounds(c);
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.rounds(d);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace detail

namespace {

// Member names come from peers: with a hash they cannot predict, they cannot
// pile their names into one run of the table.
struct HashKey {
  uint64_t k0, k1;
};

HashKey makeHashKey() {
  try {
    std::random_device rd;
    auto draw = [&] { return (static_cast<uint64_t>(rd()) << 32) | rd(); };
    return HashKey{draw(), draw()};
  } catch (const std::exception&) {
    // No random device: still a key no input was made for.
    auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return HashKey{t ^ reinterpret_cast<uintptr_t>(&t), ~t * 0x9e3779b97f4a7c15ULL};
  }
}

uint64_t nameHash(std::string_view name) {
  static const HashKey key = makeHashKey();
  return detail::SipHash(1, 3, key.k0, key.k1, name);
}

// Objects this small are searched member by member.
constexpr size_t kPlainSearch = 8;

constexpr int kTagShift = 32;
constexpr uint64_t kPositionMask = (uint64_t{1} << kTagShift) - 1;

}  // namespace

size_t OrderedTreeBuilder::MemberIndex::Find(const Pending& members, std::string_view name,
                                             uint64_t hash) const {
  if (slots_.empty()) return kAbsent;
  const uint64_t tag = hash >> kTagShift;
  const size_t mask = slots_.size() - 1;
  for (size_t i = tag & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return kAbsent;
    if ((slot >> kTagShift) != tag) continue;
    const size_t position = (slot & kPositionMask) - 1;
    if (members[position].first == name) return position;
  }
}

void OrderedTreeBuilder::MemberIndex::Add(size_t position, uint64_t hash) {
  // Positions are kept in 32 bits; no object in memory comes near.
  if (position >= kPositionMask) throw std::length_error("object too large");
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const uint64_t tag = hash >> kTagShift;
  const size_t mask = slots_.size() - 1;
  size_t i = tag & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = (tag << kTagShift) | (position + 1);
  ++used_;
}

void OrderedTreeBuilder::MemberIndex::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 32 : old.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  for (uint64_t slot : old) {
    if (slot == 0) continue;
    size_t i = (slot >> kTagShift) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

OrderedTreeBuilder::OrderedTreeBuilder(Tree& root, std::size_t maxDepth)
    : root_(root), maxDepth_(maxDepth) {}

OrderedTreeBuilder::~OrderedTreeBuilder() = default;

OrderedTreeBuilder::Tree* OrderedTreeBuilder::place(Tree&& v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Frame& f = stack_.back();
  if (f.container->is_array()) {
    auto& elements = f.container->get_ref<Tree::array_t&>();
    elements.push_back(std::move(v));
    return &elements.back();
  }
  *member_ = std::move(v);
  return member_;
}

bool OrderedTreeBuilder::open(Tree::value_t type, std::size_t len) {
  if (maxDepth_ != 0 && stack_.size() >= maxDepth_) {
    tooDeep_ = true;
    return false;
  }
  Tree* c = place(Tree(type));
  stack_.push_back(Frame{c, {}, {}, true});
  // Binary formats announce a length; nothing is reserved for it, but a
  // length no container can hold is refused as nlohmann refuses it.
  if (len != static_cast<std::size_t>(-1) && len > c->max_size()) {
    const char* what = type == Tree::value_t::object ? "object" : "array";
    throw nlohmann::detail::out_of_range::create(
        408, std::string("excessive ") + what + " size: " + std::to_string(len), c);
  }
  return true;
}

bool OrderedTreeBuilder::null() {
  place(Tree(nullptr));
  return true;
}

bool OrderedTreeBuilder::boolean(bool v) {
  place(Tree(v));
  return true;
}

bool OrderedTreeBuilder::number_integer(number_integer_t v) {
  place(Tree(v));
  return true;
}

bool OrderedTreeBuilder::number_unsigned(number_unsigned_t v) {
  place(Tree(v));
  return true;
}

bool OrderedTreeBuilder::number_float(number_float_t v, const string_t& /*text*/) {
  place(Tree(v));
  return true;
}

// Texts are copied, not moved: the JSON lexer reuses its buffer for the next
// token, and taking it would make the lexer grow a new one every time.
bool OrderedTreeBuilder::string(string_t& v) {
  place(Tree(v));
  return true;
}

bool OrderedTreeBuilder::binary(binary_t& v) {
  place(Tree(std::move(v)));
  return true;
}

bool OrderedTreeBuilder::start_object(std::size_t len) {
  return open(Tree::value_t::object, len);
}

bool OrderedTreeBuilder::key(string_t& name) {
  Frame& f = stack_.back();
  Pending& members = f.members;
  size_t at = MemberIndex::kAbsent;
  uint64_t hash = 0;
  // While names come in ascending order (as stored documents have them), a
  // name past the last one is new: no search, and no index until the order
  // breaks.
  if (f.ascending && !members.empty() && !(members.back().first < name)) f.ascending = false;
  if (f.ascending) {
  } else if (members.size() <= kPlainSearch) {
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].first == name) {
        at = i;
        break;
      }
    }
  } else {
    if (f.index.Empty()) {
      for (size_t i = 0; i < members.size(); ++i) f.index.Add(i, nameHash(members[i].first));
    }
    hash = nameHash(name);
    at = f.index.Find(members, name, hash);
  }
  if (at != MemberIndex::kAbsent) {
    // A repeated name: its value replaces the earlier one, in its place.
    member_ = &members[at].second;
    return true;
  }
  members.emplace_back(name, nullptr);
  if (!f.index.Empty()) f.index.Add(members.size() - 1, hash);
  member_ = &members.back().second;
  return true;
}

bool OrderedTreeBuilder::end_object() {
  Frame& f = stack_.back();
  // The object's own list keeps its names const: filled in one go, they are
  // moved in once instead of copied at every growth.
  std::vector<std::pair<const std::string, Tree>>& object =
      f.container->get_ref<Tree::object_t&>();
  object.reserve(f.members.size());
  for (auto& [name, value] : f.members) object.emplace_back(std::move(name), std::move(value));
  stack_.pop_back();
  return true;
}

bool OrderedTreeBuilder::start_array(std::size_t len) { return open(Tree::value_t::array, len); }

bool OrderedTreeBuilder::end_array() {
  stack_.pop_back();
  return true;
}

}  // namespace foundation::json
