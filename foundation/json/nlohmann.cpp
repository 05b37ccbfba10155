/*
 * Converts between JSON text, or its binary relatives CBOR and MessagePack, and nlohmann trees.
 * Text for Parse and ParseOrdered first goes through a Writer, which checks and mends it, and
 * nlohmann parses the outcome. The ParseObjectMembers functions feed nlohmann's events to a
 * splitter instead, which hands over each top-level member as soon as its value is complete. On
 * the way out, writeValue walks a tree and drives a Writer. The parse functions turn nlohmann's
 * exceptions and memory exhaustion into an error or false.
 */
#include "foundation/json/nlohmann.hpp"

#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/json/tree.hpp"

namespace foundation::json {

namespace {

// Walks the value with an explicit stack: nesting depth costs no call depth.
template <class J>
Error writeValue(Writer& w, const J& root) {
  // An open container and the next element to write from it. Both point into the caller's tree,
  // which must not change during the walk.
  struct Frame {
    const J* v;
    typename J::const_iterator it;
  };
  std::vector<Frame> stack;
  // Writes a scalar at once. A container is only opened and pushed here; the loop below writes its
  // elements and its end.
  auto emit = [&](const J& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        w.BeginObject();
        stack.push_back(Frame{&v, v.cbegin()});
        break;
      case nlohmann::json::value_t::array:
        w.BeginArray();
        stack.push_back(Frame{&v, v.cbegin()});
        break;
      case nlohmann::json::value_t::string:
        w.String(v.template get_ref<const typename J::string_t&>());
        break;
      case nlohmann::json::value_t::boolean:
        w.Bool(v.template get<bool>());
        break;
      case nlohmann::json::value_t::number_integer:
        w.Int64(v.template get<typename J::number_integer_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        w.Uint64(v.template get<typename J::number_unsigned_t>());
        break;
      case nlohmann::json::value_t::number_float:
        w.Float64(v.template get<typename J::number_float_t>());
        break;
      case nlohmann::json::value_t::binary: {
        const auto& b = v.get_binary();
        w.Bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        break;
      }
      case nlohmann::json::value_t::null:
        w.Null();
        break;
      case nlohmann::json::value_t::discarded:
        w.SetError(errors::New("json: unsupported value: discarded"));
        break;
    }
  };
  emit(root);
  // Ends when the outermost container is closed, or at the writer's first error, which leaves the
  // open containers unclosed. {"a":[1]} gives BeginObject, Key, BeginArray, the number, EndArray
  // and EndObject, with two frames at the deepest point. A scalar root never enters the loop.
  while (!stack.empty() && !w.Err()) {
    Frame& f = stack.back();
    if (f.it == f.v->cend()) {
      if (f.v->is_object()) {
        w.EndObject();
      } else {
        w.EndArray();
      }
      stack.pop_back();
      continue;
    }
    // Moves on before emit, so that this container resumes at its next element once a nested one
    // has been popped.
    auto it = f.it++;
    if (f.v->is_object()) w.Key(it.key());
    emit(*it);  // may grow the stack; f is not used after this
  }
  return w.Err();
}

template <class J>
Result<std::string> marshal(const J& v, std::string_view indent) {
  Writer w(indent);
  if (Error e = writeValue(w, v)) return Unexpected(e);
  return w.Finish();
}

// nlohmann's messages begin with "[json.exception.parse_error.101] ".
std::string trimExceptionId(const char* what) {
  std::string_view s(what);
  // Cuts through the first "] ", both characters included. A message without such a prefix is kept
  // whole.
  if (!s.empty() && s[0] == '[') {
    auto end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

// The writer checks the syntax and the depth and mends the encoding, so
// nlohmann only sees well-formed input.
Result<std::string> clean(std::string_view text) {
  Writer w;
  w.Raw(text);
  return w.Finish();
}

Error parseError(const nlohmann::json::exception& e, std::string_view format) {
  return errors::Errorf("{}: {}", format, trimExceptionId(e.what()));
}

Error outOfMemory(std::string_view format) {
  return errors::Errorf("{}: out of memory", format);
}

// Hands the members of a top-level object on one by one, each value built
// by its own tree builder. Anything else (another top level, malformed or
// too deep input) stops the parse.
class MemberSplitter : public OrderedTreeTypes {
 public:
  // Containers within a member's value nest at most memberDepth deep (the
  // top-level object not counted); 0 means no limit.
  MemberSplitter(const MemberFn& onMember, std::size_t memberDepth)
      : onMember_(onMember), memberDepth_(memberDepth) {}

  // The scalar events wrap their builder call in a lambda, so that scalar() can check the state
  // before the builder is touched and emit the member after it.
  bool null() { return scalar([](OrderedTreeBuilder& b) { return b.null(); }); }
  bool boolean(bool v) { return scalar([v](OrderedTreeBuilder& b) { return b.boolean(v); }); }
  bool number_integer(number_integer_t v) {
    return scalar([v](OrderedTreeBuilder& b) { return b.number_integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) {
    return scalar([v](OrderedTreeBuilder& b) { return b.number_unsigned(v); });
  }
  bool number_float(number_float_t v, const string_t& text) {
    return scalar([&](OrderedTreeBuilder& b) { return b.number_float(v, text); });
  }
  bool string(string_t& v) {
    return scalar([&](OrderedTreeBuilder& b) { return b.string(v); });
  }
  bool binary(binary_t& v) {
    return scalar([&](OrderedTreeBuilder& b) { return b.binary(v); });
  }
  // The first object is the top level: it is noted but not passed to a builder. Later ones belong
  // to the current member's value. A second top-level object is refused through done_.
  bool start_object(std::size_t len) {
    if (!inObject_) {
      if (done_) return false;
      inObject_ = true;
      return true;
    }
    return open([len](OrderedTreeBuilder& b) { return b.start_object(len); });
  }
  bool key(string_t& name) {
    // Inside a nested object the key is part of the value being built; only at nesting 0 does it
    // begin a new member.
    if (nesting_ > 0) return builder_->key(name);
    // Copied: the JSON lexer reuses its buffer for the next token.
    name_ = name;
    // The last emit moved value_ away, so it is reset before the new builder starts to fill it.
    value_ = nullptr;
    builder_.emplace(value_, memberDepth_);
    return true;
  }
  // At nesting 0 this closes the top-level object. In {"a":{"b":1},"c":2} the inner object raises
  // nesting_ to 1, its end brings it back to 0 and emits "a"; "c" is emitted straight from its
  // scalar event.
  bool end_object() {
    if (nesting_ == 0) {
      inObject_ = false;
      done_ = true;
      return true;
    }
    return close(builder_->end_object());
  }
  bool start_array(std::size_t len) {
    // Refuses a top-level array, for which there is no builder. end_array needs no such check, as
    // it follows an accepted start.
    if (!inObject_) return false;
    return open([len](OrderedTreeBuilder& b) { return b.start_array(len); });
  }
  bool end_array() { return close(builder_->end_array()); }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const Exception& /*ex*/) {
    return false;
  }

  bool done() const { return done_; }

 private:
  template <class Event>
  bool scalar(Event event) {
    // A scalar here would be the top-level value, and builder_ is empty outside a member, so it
    // must not be dereferenced.
    if (!inObject_) return false;
    if (!event(*builder_)) return false;
    return nesting_ == 0 ? emit() : true;
  }
  template <class Event>
  bool open(Event event) {
    // Counts the container only once the builder has accepted it; a refusal stops the parse.
    if (!event(*builder_)) return false;
    ++nesting_;
    return true;
  }
  bool close(bool ok) {
    if (!ok) return false;
    return --nesting_ == 0 ? emit() : true;
  }
  // The builder is dropped before the value it was filling is moved out. The callback's result
  // goes back to the parser, so a false from it ends the parse.
  bool emit() {
    builder_.reset();
    return onMember_(std::move(name_), std::move(value_));
  }

  // Borrowed, so the callback must outlive the splitter; both callers keep the splitter local to
  // the call that received it.
  const MemberFn& onMember_;
  const std::size_t memberDepth_;
  // Present from a member's key until its value is emitted.
  std::optional<OrderedTreeBuilder> builder_;
  std::string name_;
  Tree value_;
  std::size_t nesting_ = 0;  // open containers within the current member's value
  bool inObject_ = false;
  bool done_ = false;
};

}  // namespace

// The text is read as it stands, without the writer's pass: whatever
// nlohmann reads (well-formed UTF-8, paired surrogates, the grammar the
// writer checks) means in it what it means once mended, and anything else
// stops the parse. Three things nlohmann takes and the writer does not are
// kept out: a byte order mark, a NUL byte (to nlohmann the end of the input,
// whatever follows), and nesting deeper than kMaxDepth.
bool ParseObjectMembers(std::string_view text, const MemberFn& onMember) {
  // 0xEF is the first byte of the UTF-8 byte order mark. No JSON text begins with it, so one byte
  // is enough to test.
  if (text.starts_with('\xEF') || text.find('\0') != std::string_view::npos) return false;
  try {
    // The top-level object uses up one level itself, which leaves a member's value one less than
    // the limit.
    MemberSplitter splitter(onMember, kMaxDepth - 1);
    // Members are handed on while the text is still being read, so a false result can come after
    // some have reached onMember. The caller has to discard those.
    return nlohmann::ordered_json::sax_parse(text, &splitter) && splitter.done();
  } catch (const std::exception&) {
    // Standard exceptions thrown by onMember end up here as well.
    return false;
  }
}

bool ParseObjectMembersBinary(std::span<const uint8_t> data, BinaryFormat format,
                              const MemberFn& onMember) {
  using nlohmann::detail::input_format_t;
  const input_format_t f = format == BinaryFormat::CBOR ? input_format_t::cbor
                                                        : input_format_t::msgpack;
  try {
    MemberSplitter splitter(onMember, kMaxBinaryDepth - 1);
    auto input = nlohmann::detail::input_adapter(data.begin(), data.end());
    nlohmann::detail::binary_reader<nlohmann::ordered_json, decltype(input), MemberSplitter>
        reader(std::move(input), f);
    // The true asks for strict reading: bytes left over after the top-level value make the parse
    // fail. CBOR tags are skipped and the tagged value is read as if it had none.
    return reader.sax_parse(f, &splitter, true, nlohmann::detail::cbor_tag_handler_t::ignore) &&
           splitter.done();
  } catch (const std::exception&) {
    return false;
  }
}

// Errors from clean() are passed on unchanged; those caught below get the "json: " prefix.
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  Result<std::string> c = clean(text);
  if (!c) return Unexpected(c.error());
  try {
    nlohmann::ordered_json out;
    OrderedTreeBuilder builder(out);
    nlohmann::ordered_json::sax_parse(*c, &builder);
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(parseError(e, "json"));
  } catch (const std::bad_alloc&) {
    return Unexpected(outOfMemory("json"));
  } catch (const std::length_error& e) {
    return Unexpected(errors::Errorf("json: {}", e.what()));
  }
}

// nlohmann::json sorts its keys, so the order of the text is lost here; ParseOrdered keeps it.
Result<nlohmann::json> Parse(std::string_view text) {
  Result<std::string> c = clean(text);
  if (!c) return Unexpected(c.error());
  try {
    return nlohmann::json::parse(*c);
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(parseError(e, "json"));
  } catch (const std::bad_alloc&) {
    return Unexpected(outOfMemory("json"));
  } catch (const std::length_error& e) {
    return Unexpected(errors::Errorf("json: {}", e.what()));
  }
}

// Binary input does not pass through the writer, so the depth limit is given to the builder
// instead.
Result<nlohmann::ordered_json> ParseOrderedBinary(std::span<const uint8_t> data,
                                                  BinaryFormat format) {
  using nlohmann::detail::input_format_t;
  const input_format_t f = format == BinaryFormat::CBOR ? input_format_t::cbor
                                                        : input_format_t::msgpack;
  const std::string_view name = format == BinaryFormat::CBOR ? "cbor" : "msgpack";
  nlohmann::ordered_json out;
  OrderedTreeBuilder builder(out, kMaxBinaryDepth);
  try {
    auto input = nlohmann::detail::input_adapter(data.begin(), data.end());
    nlohmann::detail::binary_reader<nlohmann::ordered_json, decltype(input), OrderedTreeBuilder>
        reader(std::move(input), f);
    const bool ok =
        reader.sax_parse(f, &builder, true, nlohmann::detail::cbor_tag_handler_t::ignore);
    // Asked before ok is looked at, so that too deep input gets its own message and not the
    // general one.
    if (builder.tooDeep()) {
      return Unexpected(errors::Errorf("{}: nesting deeper than {} levels", name, kMaxBinaryDepth));
    }
    if (!ok) return Unexpected(errors::Errorf("{}: invalid data", name));
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(parseError(e, name));
  } catch (const std::bad_alloc&) {
    return Unexpected(outOfMemory(name));
  } catch (const std::length_error& e) {
    return Unexpected(errors::Errorf("{}: {}", name, e.what()));
  }
  return out;
}

Error Write(Writer& w, const nlohmann::ordered_json& v) { return writeValue(w, v); }
Error Write(Writer& w, const nlohmann::json& v) { return writeValue(w, v); }

Result<std::string> Marshal(const nlohmann::ordered_json& v) { return marshal(v, {}); }
Result<std::string> Marshal(const nlohmann::json& v) { return marshal(v, {}); }
Result<std::string> MarshalIndent(const nlohmann::ordered_json& v, std::string_view indent) {
  return marshal(v, indent);
}
Result<std::string> MarshalIndent(const nlohmann::json& v, std::string_view indent) {
  return marshal(v, indent);
}

}  // namespace foundation::json
