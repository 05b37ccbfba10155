/*
 * Decodes and encodes the plugin list by stepping over the JSON text itself, so that a config
 * value keeps its exact characters. ParsePluginConfigs first has json::Parse check the whole
 * document; only then does one Walker run over the outer array and further ones over the entry
 * objects and types arrays inside it, handing out views into the caller's text. A value of the
 * wrong type does not stop the walk: the first error is kept and returned once the array has been
 * read. MarshalPluginConfigs goes the other way through the shared Writer.
 */
#include "firewall/plugin/plugin_config.hpp"

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/json/nlohmann.hpp"
#include "foundation/json/writer.hpp"

namespace firewall::plugin {

namespace {

namespace errors = foundation::errors;
namespace json = foundation::json;
using foundation::Error;
using foundation::Result;

// The document has been validated before it is walked, so the walker only
// needs to find where values end.
class Walker {
 public:
  explicit Walker(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  char Peek() {
    // Moves past leading space as a side effect; '\0' stands for the end of the text.
    SkipSpace();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  void Take() { ++i_; }

  // The text of the value that starts here.
  std::string_view Value() {
    SkipSpace();
    std::size_t start = i_;
    char c = s_[i_];
    if (c == '"') {
      skipString();
    } else if (c == '{' || c == '[') {
      // One depth counts both kinds of bracket, which is enough because the text is well formed.
      // Strings are skipped whole, so the bracket inside {"a":"]"} does not end the object.
      int depth = 0;
      while (i_ < s_.size()) {
        char d = s_[i_];
        if (d == '"') {
          skipString();
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) break;
      }
    } else {
      // Numbers, true, false and null have no closing mark and end at the next separator, bracket
      // or space: in [1.0, 2e3] the first value stops before the comma.
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != ']' && s_[i_] != '}' && s_[i_] != ' ' &&
             s_[i_] != '\t' && s_[i_] != '\n' && s_[i_] != '\r') {
        ++i_;
      }
    }
    return s_.substr(start, i_ - start);
  }

 private:
  void skipString() {
    ++i_;  // opening quote
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;  // closing quote
  }

  // A view only: the text must outlive the walker and the views that Value returns.
  std::string_view s_;
  std::size_t i_ = 0;
};

// The kind of a JSON value as decoding errors name it.
std::string_view kindOf(std::string_view v) {
  // In valid JSON the first character settles the kind; v must not be empty.
  switch (v[0]) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

Error typeError(std::string_view value, std::string_view target) {
  return errors::Errorf("json: cannot unmarshal {} into {}", kindOf(value), target);
}

// The text of a JSON string value.
std::string unquote(std::string_view value) {
  // The value still has its quotes, so it is a JSON document of its own and the parser resolves
  // its escapes.
  auto v = json::Parse(value);
  return v ? v->get<std::string>() : std::string();
}

// Member names match without regard to case, with the simple case folding
// that also maps the long s (U+017F) to "s" and the Kelvin sign (U+212A) to "k".
std::string fold(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Compares UTF-8 bytes, two for the long s and three for the Kelvin sign, and skips the extra
    // ones. A sequence cut off by the end of the name does not match.
    if (name.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      ++i;
    } else if (name.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      char c = name[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

Error decodeTypes(std::string_view value, std::optional<std::vector<shared::PluginType>>& types) {
  if (value == "null") {
    // Clears what an earlier types member set, so that the last one wins.
    types.reset();
    return {};
  }
  if (value[0] != '[') {
    return typeError(value, "Go struct field PluginConfig.types of type []shared.PluginType");
  }
  Walker w(value);
  w.Take();
  // Starts a new list even if an earlier member filled one, and makes [] an empty list rather than
  // nullopt.
  types.emplace();
  Error first;
  while (w.Peek() != ']') {
    std::string_view item = w.Value();
    if (item[0] == '"') {
      types->push_back(unquote(item));
    } else if (item == "null") {
      // A null element keeps its place in the list as a default PluginType.
      types->emplace_back();
    } else if (!first) {
      first = typeError(item, "Go struct field PluginConfig.types of type shared.PluginType");
    }
    if (w.Peek() == ',') w.Take();
  }
  return first;
}

Error decodeEntry(std::string_view value, PluginConfig& entry) {
  // A null entry keeps its defaults and is still appended by the caller.
  if (value == "null") return {};
  if (value[0] != '{') return typeError(value, "Go value of type plugin.PluginConfig");
  Walker w(value);
  w.Take();
  Error first;
  auto note = [&](Error err) {
    if (!first) first = std::move(err);
  };
  while (w.Peek() != '}') {
    std::string key = fold(unquote(w.Value()));
    // Called only to skip space before the colon, since Take moves one character without looking.
    w.Peek();
    w.Take();  // ':'
    std::string_view member = w.Value();
    if (key == "name") {
      // Unlike types, a null name leaves an earlier name as it was.
      if (member[0] == '"') {
        entry.Name = unquote(member);
      } else if (member != "null") {
        note(typeError(member, "Go struct field PluginConfig.name of type string"));
      }
    } else if (key == "types") {
      note(decodeTypes(member, entry.Types));
    } else if (key == "config") {
      entry.Config = std::string(member);
    }
    if (w.Peek() == ',') w.Take();
  }
  return first;
}

}  // namespace

Result<std::vector<PluginConfig>> ParsePluginConfigs(std::string_view text) {
  // Syntax first: nothing is decoded from a document that is not JSON.
  if (auto parsed = json::Parse(text); !parsed) return errors::Unexpected(parsed.error());
  Walker w(text);
  // Value drops the space around the document, so " null " compares equal to "null" below.
  std::string_view doc = w.Value();
  std::vector<PluginConfig> list;
  if (doc == "null") return list;
  if (doc[0] != '[') {
    return errors::Unexpected(typeError(doc, "Go value of type []plugin.PluginConfig"));
  }
  Walker items(doc);
  items.Take();
  Error first;
  while (items.Peek() != ']') {
    PluginConfig entry;
    Error err = decodeEntry(items.Value(), entry);
    if (err && !first) first = err;
    list.push_back(std::move(entry));
    if (items.Peek() == ',') items.Take();
  }
  if (first) return errors::Unexpected(first);
  return list;
}

Result<std::string> MarshalPluginConfigs(const std::vector<PluginConfig>& list) {
  json::Writer w("    ");
  w.BeginArray();
  for (const auto& entry : list) {
    w.BeginObject();
    w.Key("name").String(entry.Name);
    w.Key("types");
    if (entry.Types) {
      w.BeginArray();
      for (const auto& t : *entry.Types) w.String(t);
      w.EndArray();
    } else {
      w.Null();
    }
    // Empty and "null" differ: the first leaves the member out, the second writes it as null. A
    // config that is not valid JSON surfaces in the result of Finish.
    if (!entry.Config.empty()) w.Key("config").Raw(entry.Config);
    w.EndObject();
  }
  w.EndArray();
  return w.Finish();
}

}  // namespace firewall::plugin
