#include "foundation/json/nlohmann.hpp"

#include <new>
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
  struct Frame {
    const J* v;
    typename J::const_iterator it;
  };
  std::vector<Frame> stack;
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

}  // namespace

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
