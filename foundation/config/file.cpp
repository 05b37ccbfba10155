/*
 * Loads and saves the user's values as nested JSON and converts between that form and flat keys
 * with slashes. A load reads the file, flattens it, validates each value and replaces the user
 * values of all options; keys without an option are kept as pending so that a save writes them
 * back. Locks are taken in a fixed order: the registry's optionsLock, then the options' own locks,
 * then pendingLock. Two counters, loads and userValueChanges_, let a late pending value notice
 * that something newer has overtaken it. Perspectives validate a separate configuration without
 * changing any option.
 */
#include "foundation/config/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "foundation/config/internal.hpp"
#include "foundation/config/values.hpp"
#include "foundation/json/writer.hpp"
#include "foundation/log/log.hpp"
#include "foundation/structs/json.hpp"
#include "foundation/utils/atomic_file.hpp"

namespace foundation::config {

using structs::Kind;

namespace {

// One shared sentinel is wrapped into the open error, so IsConfigFileMissing can recognize it
// whatever the message says. It is never freed, which keeps it usable during program exit.
const Error& errFileMissing() {
  static const Error* e = new Error(errors::Sentinel("file does not exist"));
  return *e;
}

// Largest "config.json" we read; far above any real configuration.
constexpr off_t kMaxConfigFileSize = 64 << 20;

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is copied at once, because the calls that build the message may change it.
    int e = errno;
    std::string msg = fmt::format("open {}: {}", path, std::strerror(e));
    if (e == ENOENT) return errors::Unexpected(errors::WithMessage(errFileMissing(), msg));
    return errors::Unexpected(errors::New(msg));
  }
  std::string out;
  struct stat st {};
  // Refuses a large file before reading any of it. The check in the loop below is still needed for
  // a file that grows meanwhile or whose reported size is not its real one.
  if (::fstat(fd, &st) == 0 && st.st_size > kMaxConfigFileSize) {
    ::close(fd);
    return errors::Unexpected(
        errors::Errorf("read {}: file too large ({} bytes)", path, st.st_size));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errors::Unexpected(errors::Errorf("read {}: {}", path, std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<off_t>(out.size()) > kMaxConfigFileSize) {
      ::close(fd);
      return errors::Unexpected(errors::Errorf("read {}: file too large", path));
    }
  }
  ::close(fd);
  return out;
}

// A reference is not treated as a nested level, even if it refers to a map; it counts as a plain
// value.
bool isMap(const Value& v) { return v.kind() == Kind::kMap && !v.IsRef(); }

// Joins and cleans a slash path: empty and "." names dropped, ".." removes
// the name before it.
std::string cleanJoin(const std::vector<std::string_view>& names) {
  // The names may contain slashes themselves: "a" and "b/../c" give "a/c", because ".." removes
  // the "b". The views point into the caller's strings, which must outlive this call.
  std::vector<std::string_view> out;
  for (auto n : names) {
    size_t start = 0;
    while (start <= n.size()) {
      size_t end = n.find('/', start);
      if (end == std::string_view::npos) end = n.size();
      auto part = n.substr(start, end - start);
      if (part.empty() || part == ".") {
      } else if (part == "..") {
        // With nothing left to remove, ".." is dropped, so "../a" becomes "a".
        if (!out.empty()) out.pop_back();
      } else {
        out.push_back(part);
      }
      start = end + 1;
    }
  }
  std::string s;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += '/';
    s += out[i];
  }
  return s;
}

// Walks the tree depth first with path as a stack of the names above the current value: {"core":
// {"log": 1}} gives "core/log" = 1. An empty map leaves no entry. If two paths clean to the same
// key, the one visited later wins.
void flattenInto(const ValueMap& m, std::vector<std::string_view>& path, FlatMap& flat) {
  for (const auto& [name, v] : m) {
    path.push_back(name);
    if (isMap(v)) {
      flattenInto(v.AsMap(), path, flat);
    } else {
      flat[cleanJoin(path)] = v;
    }
    path.pop_back();
  }
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty key gives one empty part. The
// result therefore has at least one element, which putParts relies on.
std::vector<std::string_view> splitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, end - start));
    start = end + 1;
  }
}

// Sets the value at parts[i] and below, creating levels as needed. The child map is copied,
// changed and put back. A plain value in the way is replaced: putting "a/b" = 2 into {"a": 1}
// gives {"a": {"b": 2}}.
void putParts(ValueMap& m, const std::vector<std::string_view>& parts, size_t i, Value value) {
  auto name = std::string(parts[i]);
  if (i + 1 == parts.size()) {
    m[name] = std::move(value);
    return;
  }
  ValueMap child;
  auto it = m.find(name);
  if (it != m.end() && isMap(it->second)) child = it->second.AsMap();
  putParts(child, parts, i + 1, std::move(value));
  m[name] = Value(std::move(child));
}

// Cleans m in place; true when something valid is left.
bool cleanLocked(ValueMap& m, std::string_view prefix, const detail::Registry& r) {
  for (auto it = m.begin(); it != m.end();) {
    std::string path = prefix.empty() ? it->first : fmt::format("{}/{}", prefix, it->first);
    bool keep;
    if (isMap(it->second)) {
      // Works on a copy, which is stored only if something is left in it; an emptied level is
      // erased with its name.
      ValueMap child = it->second.AsMap();
      keep = cleanLocked(child, path, r);
      if (keep) it->second = Value(std::move(child));
    } else {
      // A name with a slash in it is dropped even if it spells a registered key, since only
      // properly nested names count here.
      keep = it->first.find('/') == std::string::npos && r.options.contains(path);
    }
    // erase returns the following element, so the loop never steps from an erased one.
    it = keep ? std::next(it) : m.erase(it);
  }
  return !m.empty();
}

// Whether key lies inside one of flat's keys, or one of them inside key: the
// nested file holds only one of the two. A value kept for an unregistered
// key must never take the place of a registered option's value.
bool nestsWithAny(const FlatMap& flat, std::string_view key) {
  // Looks at each proper prefix of the key: for "a/b/c" these are "a" and "a/b". The key itself is
  // not tested here.
  for (size_t slash = key.find('/'); slash != std::string_view::npos;
       slash = key.find('/', slash + 1)) {
    if (flat.contains(key.substr(0, slash))) return true;
  }
  // The added slash keeps neighbours apart, so "core/logger" does not count as lying inside
  // "core/log". The first key not below this string decides, because the map is ordered.
  std::string below = std::string(key) + "/";
  auto it = flat.lower_bound(below);
  return it != flat.end() && std::string_view(it->first).starts_with(below);
}

Result<std::string> encodeFile(const ValueMap& nested) {
  json::Writer w("  ");
  if (Error err = structs::WriteValueJSON(w, Value(nested))) return errors::Unexpected(err);
  return w.Finish();
}

// Replaces the user values of all options with the flat map's; keys that are
// not registered become pending. Returns the refusals.
std::vector<Error> replaceConfig(const FlatMap& flat) {
  auto& r = detail::R();
  std::vector<Error> refused;
  {
    std::shared_lock l(r.optionsLock);
    // Raised before the first option is touched. applyPending compares this count under the
    // option's lock, so once the load has handled an option, an older pending value can no longer
    // overwrite it.
    r.loads.fetch_add(1);
    for (const auto& [key, opt] : r.options) {
      // Validated before the option's lock is taken: a validation function
      // may read other options, and a save holds all their locks at once.
      Result<Slot> slot;
      auto it = flat.find(key);
      if (it != flat.end()) slot = validateValue(*opt, it->second);
      std::lock_guard ol(opt->mu_.mu);
      // Cleared before the file's value is considered, so an option that the file leaves out, or
      // whose value is refused, falls back to its default.
      opt->activeValue_ = nullptr;
      // Counted even if the option ends up without a value, since the clearing is a change too.
      ++opt->userValueChanges_;
      if (it != flat.end()) {
        if (slot) {
          opt->activeValue_ = std::move(*slot);
        } else {
          refused.push_back(slot.error());
        }
      }
      detail::handleOptionUpdate(*opt, true);
    }
    // Rebuilt while optionsLock is still held, so the set of options that decides what is pending
    // is the one the loop above went through.
    std::lock_guard pl(r.pendingLock);
    r.pending.clear();
    for (const auto& [key, v] : flat) {
      if (!r.options.contains(key)) r.pending.emplace(key, v);
    }
  }
  // Signalled after the locks are released, when all options already have their new values.
  signalChanges();
  return refused;
}

// A save killed before its rename leaves its temporary file beside the
// file: "." and the file's name, then six letters or digits. Such files
// are removed; anything else is left alone.
void removeSaveLeftovers(const std::string& path) {
  // For "conf/config.json" the directory is "conf/" and the prefix ".config.json"; a path without
  // a slash is searched for in the current directory.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string prefix = "." + path.substr(slash == std::string::npos ? 0 : slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are collected first and removed after the directory is closed, because changing a
  // directory during readdir leaves it open which entries are still returned.
  std::vector<std::string> leftovers;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    auto tail = name.substr(prefix.size());
    if (std::all_of(tail.begin(), tail.end(), [](char c) { return std::isalnum(c) != 0; })) {
      leftovers.emplace_back(name);
    }
  }
  ::closedir(d);
  for (const auto& name : leftovers) {
    std::string p = (slash == std::string::npos ? "" : dir) + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link or a directory with a matching name stays.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(p.c_str()) == 0) {
      log::Infof("config: removed {}, left behind by an interrupted save", p);
    } else {
      log::Warningf("config: could not remove {}: {}", p, std::strerror(errno));
    }
  }
}

}  // namespace

bool IsConfigFileMissing(const Error& err) { return errors::Is(err, errFileMissing()); }

// The exclusive lock waits for a running save, which holds optionsLock shared, so the path never
// changes under it.
void setConfigFilePath(std::string path) {
  auto& r = detail::R();
  std::unique_lock l(r.optionsLock);
  r.configFilePath = std::move(path);
}

Error loadConfig(bool requireValidConfig) {
  auto& r = detail::R();
  std::string path;
  {
    // Held exclusively, so that no save is writing its temporary file.
    std::unique_lock l(r.optionsLock);
    path = r.configFilePath;
    if (!path.empty()) removeSaveLeftovers(path);
  }
  // Without a path there is no file to load, which counts as success and leaves the options as
  // they are.
  if (path.empty()) return {};
  auto data = readFile(path);
  if (!data) return data.error();
  auto flat = JSONToMap(*data);
  if (!flat) return flat.error();
  auto refused = replaceConfig(*flat);
  // The valid values are already in force by now. This return reports only the number of refusals
  // and leaves the stored list of errors as it was.
  if (requireValidConfig && !refused.empty()) {
    return errors::Errorf("encountered {} validation errors during config loading", refused.size());
  }
  std::lock_guard l(r.loadErrorsLock);
  r.loadedConfigValidationErrors = std::move(refused);
  return {};
}

// Returns a copy, because a load or a late pending value may change the list at any time.
std::vector<Error> GetLoadedConfigValidationErrors() {
  auto& r = detail::R();
  std::lock_guard l(r.loadErrorsLock);
  return r.loadedConfigValidationErrors;
}

Error saveConfig() { return detail::saveConfig(); }

// Collects the values and writes the file while holding every option's lock, so no option can
// change between being read and the file being replaced. Without a path it does nothing and
// succeeds. The caller must not hold an option's lock, as it is taken again here.
Error detail::saveConfig() {
  auto& r = R();
  std::shared_lock l(r.optionsLock);
  if (r.configFilePath.empty()) return {};
  // The locks are kept until the function returns. They are taken in the map's order, so two saves
  // running at once cannot block each other.
  std::vector<std::unique_lock<std::mutex>> held;
  held.reserve(r.options.size());
  FlatMap flat;
  for (const auto& [key, opt] : r.options) {
    held.emplace_back(opt->mu_.mu);
    if (opt->activeValue_) flat[key] = opt->activeValue_->getData(opt->OptType);
  }
  {
    std::lock_guard pl(r.pendingLock);
    FlatMap kept;
    for (const auto& [key, v] : r.pending) {
      // Pending keys that clash with a set option are left out of the file: if "a/b" is set, a
      // pending "a" or "a/b/c" would need the same place.
      if (!nestsWithAny(flat, key)) kept.emplace(key, v);
    }
    // merge keeps what flat already has, so for an equal key the option's own value wins over the
    // pending one.
    flat.merge(kept);
  }
  ValueMap nested;
  Expand(flat, nested);
  auto text = encodeFile(nested);
  if (!text) {
    log::Errorf("config: failed to save config: {}", text.error().Message());
    return text.error();
  }
  utils::AtomicFileOptions o;
  // Readable and writable by the owner only.
  o.Mode = 0600;
  return utils::CreateAtomic(
      r.configFilePath,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()), o);
}

// Takes pendingLock itself and returns a copy; the entry stays in the list so that a save in the
// meantime still writes it.
std::optional<Value> detail::peekPendingLocked(std::string_view key) {
  auto& r = R();
  std::lock_guard pl(r.pendingLock);
  auto it = r.pending.find(key);
  if (it == r.pending.end()) return std::nullopt;
  return it->second;
}

// Gives a newly registered option the value kept for it and returns true only if that value took
// effect. The stamp holds both counters as they were earlier; a difference in either means that
// something newer has won.
bool detail::applyPending(const std::shared_ptr<Option>& opt, const Value& v, PendingStamp stamp) {
  auto& r = R();
  // Validated without any lock: what validation reads of the option is
  // fixed at registration, and a validation function may read options.
  auto slot = validateValue(*opt, v);
  std::lock_guard ol(opt->mu_.mu);
  // A load that began since set this option from the newer file (and
  // dropped the kept value).
  if (r.loads.load() != stamp.loads) return false;
  // The kept value leaves the list only now, under the option's lock, which
  // every save holds: a save before this writes it from the list, a save
  // after from the option.
  dropPendingLocked(opt->Key);
  // A change since the registration is newer than the file's value (and
  // already dropped it).
  if (opt->userValueChanges_ != stamp.changes) return false;
  // The load could not validate this value without its option, so the refusal joins that load's
  // errors now.
  if (!slot) {
    std::lock_guard el(r.loadErrorsLock);
    r.loadedConfigValidationErrors.push_back(slot.error());
    return false;
  }
  opt->activeValue_ = std::move(*slot);
  ++opt->userValueChanges_;
  handleOptionUpdate(*opt, true);
  return true;
}

// Does nothing if the key is not pending. Takes pendingLock after the option's lock, the same
// order as in a save.
void detail::dropPendingLocked(std::string_view key) {
  auto& r = R();
  std::lock_guard pl(r.pendingLock);
  if (auto it = r.pending.find(key); it != r.pending.end()) r.pending.erase(it);
}

// Only a JSON object is accepted at the top level; for anything else the error names the type that
// was found, so "[1]" is reported as an array.
Result<FlatMap> JSONToMap(std::string_view data) {
  auto v = structs::ParseJSONValue(data);
  if (!v) return errors::Unexpected(v.error());
  if (!isMap(*v)) {
    std::string_view what = "value";
    switch (v->kind()) {
      case Kind::kSlice:
        what = "array";
        break;
      case Kind::kString:
        what = "string";
        break;
      case Kind::kBool:
        what = "bool";
        break;
      case Kind::kFloat64:
        what = "number";
        break;
      // A JSON null is parsed into a value of the invalid kind.
      case Kind::kInvalid:
        what = "null";
        break;
      default:
        break;
    }
    return errors::Unexpected(errors::Errorf(
        "json: cannot unmarshal {} into Go value of type map[string]interface {{}}", what));
  }
  FlatMap flat;
  Flatten(v->AsMap(), flat);
  return flat;
}

Result<std::string> MapToJSON(const FlatMap& flat) {
  ValueMap nested;
  Expand(flat, nested);
  return encodeFile(nested);
}

void Flatten(const ValueMap& nested, FlatMap& flat) {
  std::vector<std::string_view> path;
  flattenInto(nested, path, flat);
}

void Expand(const FlatMap& flat, ValueMap& nested) {
  // Keys come in ascending order, so a shorter key is put in before the keys inside it. With both
  // "a" and "a/b" present, "a/b" is put in second and replaces the plain value of "a".
  for (const auto& [key, v] : flat) PutValueIntoHierarchicalConfig(nested, key, v);
}

void PutValueIntoHierarchicalConfig(ValueMap& nested, std::string_view key, Value value) {
  putParts(nested, splitKey(key), 0, std::move(value));
}

// Removes names that lead to no registered option, and levels emptied by that. The registry's lock
// is held throughout, so all names are judged against the same set of options.
void CleanHierarchicalConfig(ValueMap& nested) {
  auto& r = detail::R();
  std::shared_lock l(r.optionsLock);
  cleanLocked(nested, "", r);
}

// Returns the perspective and an error together: values that pass are kept even if others fail.
// Keys without a registered option are skipped without an error.
std::pair<Perspective, Error> NewPerspective(const ValueMap& nested) {
  FlatMap flat;
  Flatten(nested, flat);
  Perspective p;
  size_t count = 0;
  Error first;
  auto& r = detail::R();
  std::shared_lock l(r.optionsLock);
  for (const auto& [key, opt] : r.options) {
    auto it = flat.find(key);
    if (it == flat.end()) continue;
    // No lock of the option: what validation reads of it is fixed at
    // registration, and a validation function may read other options.
    Result<Slot> slot = validateValue(*opt, it->second);
    if (slot) {
      p.config_.emplace(key, Perspective::Entry{opt, std::move(*slot)});
    } else {
      // Only the first error is kept in full, the rest are counted: three bad values give
      // "encountered 3 errors, first was: " and the first message.
      if (!first) first = slot.error();
      ++count;
    }
  }
  if (count > 0) {
    return {std::move(p),
            errors::WithMessage(first, fmt::format("encountered {} errors, first was: {}", count,
                                                   first.Message()))};
  }
  return {std::move(p), {}};
}

// Returns null for a missing value, a wrong type or an unknown key, and logs the last two. A
// registered option that merely has no value here is an ordinary case and is not logged. The
// pointer leads into config_, so it must not outlive the perspective.
const Perspective::Entry* Perspective::lookup(std::string_view key, OptionType requested) const {
  auto it = config_.find(key);
  if (it != config_.end()) {
    if (requested == optTypeAny || requested == it->second.option->OptType) return &it->second;
    log::Errorf("config: bad type: requested {} as {}, but is {}", key, getTypeName(requested),
                getTypeName(it->second.option->OptType));
    return nullptr;
  }
  if (!GetOption(key)) log::Errorf("config: request for unregistered option: {}", key);
  return nullptr;
}

// Asks for any type, so no type error can be logged; an unregistered key still is.
bool Perspective::Has(std::string_view key) const { return lookup(key, optTypeAny) != nullptr; }

// The second member tells whether a value was found, which sets a stored empty string apart from a
// missing one. The other getters work the same way.
std::pair<std::string, bool> Perspective::GetAsString(std::string_view key) const {
  if (auto* e = lookup(key, OptTypeString)) return {e->value->stringVal, true};
  return {"", false};
}

std::pair<std::vector<std::string>, bool> Perspective::GetAsStringArray(
    std::string_view key) const {
  // The array is held by pointer, so it is tested before being copied out.
  if (auto* e = lookup(key, OptTypeStringArray); e && e->value->stringArrayVal) {
    return {*e->value->stringArrayVal, true};
  }
  return {{}, false};
}

std::pair<int64_t, bool> Perspective::GetAsInt(std::string_view key) const {
  if (auto* e = lookup(key, OptTypeInt)) return {e->value->intVal, true};
  return {0, false};
}

std::pair<bool, bool> Perspective::GetAsBool(std::string_view key) const {
  if (auto* e = lookup(key, OptTypeBool)) return {e->value->boolVal, true};
  return {false, false};
}

}  // namespace foundation::config
