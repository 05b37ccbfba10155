/*
 * Builds the database keys for filter list data, reads and writes the records behind them, and
 * resolves list IDs to source IDs through the category index. The typed getters fetch by key and
 * pass through one helper that turns a record into its type, whether it arrives wrapped in
 * serialized form or as an object. For entity records there is also a shortcut that reads just the
 * sources out of the serialized JSON. For the index, a temporary tree of categories is built on
 * each query and walked without recursion, so cycles and long chains do no harm.
 */
#include "firewall/intel/filterlists/records.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "foundation/database/accessor/jsonscan.hpp"
#include "foundation/database/database.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::intel::filterlists {

namespace errors = foundation::errors;
namespace database = foundation::database;
namespace semver = foundation::utils::semver;

std::string toLower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a byte above 0x7F can be as a plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string makeBloomCacheKey(std::string_view entityType) {
  std::string key;
  // The 6 is the length of "bloom/".
  key.reserve(cacheKeyPrefix.size() + 6 + entityType.size());
  key.append(cacheKeyPrefix).append("bloom/").append(entityType);
  return key;
}

// Type and value go in unchanged, so "domain" and "ads.example.com." end in
// "domain/ads.example.com.". Callers must normalize both the same way when writing and when
// reading, or the record is not found.
std::string makeListCacheKey(std::string_view entityType, std::string_view value) {
  std::string key;
  key.reserve(listsKeyPrefix.size() + entityType.size() + 1 + value.size());
  key.append(listsKeyPrefix).append(entityType).append("/").append(value);
  return key;
}

namespace {

// The record as T: a wrapped record is unwrapped into a new T, a T is used
// as it is, anything else gives mismatch(type name).
template <class T, class Mismatch>
Result<std::shared_ptr<T>> asType(const database::RecordPtr& r, Mismatch mismatch) {
  if (r->IsWrapped()) {
    // The unwrapped record is a new object of the caller's own, while the branch below returns the
    // object that others may hold too, whose fields need its lock.
    auto t = std::make_shared<T>();
    if (Error err = record::Unwrap(*r, *t)) return errors::Unexpected(err);
    return t;
  }
  if (auto t = std::dynamic_pointer_cast<T>(r)) return t;
  return errors::Unexpected(mismatch(r->TypeName()));
}

}  // namespace

Result<std::shared_ptr<bloomFilterRecord>> getBloomFilterRecord(database::Interface& db,
                                                                std::string_view key) {
  auto r = db.Get(key);
  // The database error is passed on as it is, so callers can still tell "not found" from other
  // failures.
  if (!r) return errors::Unexpected(r.error());
  return asType<bloomFilterRecord>(*r, [](const std::string& t) {
    return errors::Errorf("invalid type, expected bloomFilterRecord but got {}", t);
  });
}

Result<std::shared_ptr<ListIndexFile>> getListIndexFromCache(database::Interface& db) {
  auto r = db.Get(listIndexKey);
  if (!r) return errors::Unexpected(r.error());
  return asType<ListIndexFile>(*r, [](const std::string& t) {
    return errors::Errorf("invalid type, expected ListIndexFile but got {}", t);
  });
}

// Takes a record that was already fetched, for callers that do not go by key. The pointer must not
// be null.
Result<std::shared_ptr<entityRecord>> asEntityRecord(const database::RecordPtr& r) {
  return asType<entityRecord>(r, [](const std::string& t) {
    return errors::Errorf("record not of type *entityRecord, but {}", t);
  });
}

Result<std::shared_ptr<entityRecord>> getEntityRecordByKey(database::Interface& db,
                                                           std::string_view key) {
  auto r = db.Get(key);
  if (!r) return errors::Unexpected(r.error());
  return asEntityRecord(*r);
}

namespace {

// The texts of a JSON array of strings, read in one pass; nullopt for
// anything else.
std::optional<std::vector<std::string>> scanStringArray(std::string_view list) {
  namespace jsonscan = database::accessor::jsonscan;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // The caller has checked that the text begins with "[".
  size_t i = 1;  // after '['
  std::vector<std::string> out;
  auto skip = [&] {
    while (i < list.size() && isSpace(list[i])) ++i;
  };
  skip();
  // An empty array is a valid result with no strings, not the nullopt that stands for unusable
  // input.
  if (i < list.size() && list[i] == ']') return out;
  // Each round reads one string and then needs a comma or the closing bracket. After a comma
  // another string must follow, so ["a",] is refused.
  for (;;) {
    skip();
    if (i >= list.size() || list[i] != '"') return std::nullopt;
    const size_t start = i++;
    bool plain = true;
    while (i < list.size() && list[i] != '"') {
      const auto c = static_cast<unsigned char>(list[i]);
      if (c == '\\') {
        plain = false;
        // Steps onto the escaped character and the increment below steps past it, so an escaped
        // quote does not end the string.
        ++i;
      } else if (c >= 0x80 || c < 0x20) {
        plain = false;
      }
      ++i;
    }
    // Also catches a backslash as the last byte, where the index has moved past the end.
    if (i >= list.size()) return std::nullopt;
    ++i;  // the closing quote
    if (plain) {
      // Cuts off both quotes without decoding. For ["ab"] start is 1 and i is 5, which gives 2
      // characters from position 2.
      out.emplace_back(list.substr(start + 1, i - start - 2));
    } else {
      auto text = jsonscan::Unquote(list.substr(start, i - start));
      if (!text) return std::nullopt;
      out.push_back(std::move(*text));
    }
    skip();
    if (i >= list.size()) return std::nullopt;
    if (list[i] == ']') return out;
    if (list[i] != ',') return std::nullopt;
    ++i;
  }
}

}  // namespace

// Avoids decoding the whole record. Here nullopt means that this way gave no answer, because the
// record is not wrapped, not JSON or has no readable "Sources" array; it does not mean that there
// are no sources.
std::optional<std::vector<std::string>> scanEntitySources(const database::RecordPtr& r) {
  auto* w = dynamic_cast<record::Wrapper*>(r.get());
  if (w == nullptr) return std::nullopt;
  std::optional<std::vector<std::string>> out;
  // Held until the scan is done, because the list is a view into the record's data. The result
  // consists of copies and may outlive the lock.
  w->Lock();
  if (w->Format == foundation::formats::dsd::JSON) {
    auto list = database::accessor::jsonscan::Find(w->Data.view(), "Sources");
    if (list && !list->empty() && list->front() == '[') out = scanStringArray(*list);
  }
  w->Unlock();
  return out;
}

Result<semver::Version> getCacheDatabaseVersion(database::Interface& db) {
  auto r = db.Get(cacheVersionKey);
  if (!r) return errors::Unexpected(r.error());
  auto v = asType<cacheVersionRecord>(*r, [](const std::string& t) {
    return errors::Errorf("invalid type, expected cacheVersionRecord but got {}", t);
  });
  if (!v) return errors::Unexpected(v.error());
  std::string version, reset;
  (*v)->Lock();
  version = (*v)->Version;
  reset = (*v)->Reset;
  (*v)->Unlock();
  // Data written under another reset mark counts as absent, so to callers it looks the same as an
  // empty cache.
  if (reset != resetVersion) return errors::Unexpected(database::ErrNotFound());
  return semver::Parse(version);
}

// The text is not checked here; a version that does not parse shows up as an error on the next
// read.
Error setCacheDatabaseVersion(database::Interface& db, std::string_view version) {
  auto r = std::make_shared<cacheVersionRecord>();
  r->Version = std::string(version);
  r->Reset = std::string(resetVersion);
  if (Error err = r->SetKey(cacheVersionKey)) return err;
  return db.Put(r);
}

// The index.

namespace {

// The index's categories by parent and sources by category, so that a walk
// costs the size of the index once, however the categories nest.
class categoryTree {
 public:
  // The maps hold views of the index's strings, so the index must outlive the tree and must not
  // change meanwhile.
  explicit categoryTree(const ListIndexFile& idx) {
    for (const Category& c : idx.Categories) children_.emplace(c.Parent, c.ID);
    for (const Source& s : idx.Sources) sources_.emplace(s.Category, s.ID);
  }

  // Adds the sources of id and of its sub-categories to out. Walks with a
  // stack of its own (a chain of categories may be as long as the index);
  // a category met again while its own sub-tree is walked closes a cycle,
  // which is described in cycles and not walked again.
  void Collect(std::string_view id, std::set<std::string>& out,
               std::set<std::string>& cycles) const {
    // done holds the categories visited so far, onPath just those whose sub-tree is still open.
    // Both start empty on each call.
    std::set<std::string_view> done, onPath;
    struct Step {
      std::string_view id;
      bool leave;
    };
    std::vector<Step> stack{{id, false}};
    while (!stack.empty()) {
      const Step step = stack.back();
      stack.pop_back();
      // The marker comes up once the whole sub-tree has been handled, so the category is no longer
      // an ancestor of what follows.
      if (step.leave) {
        onPath.erase(step.id);
        continue;
      }
      // Has to come before the check of done: a category on the path is in done as well, and the
      // cycle would go unreported.
      if (onPath.contains(step.id)) {
        cycles.insert(fmt::format("category {:?} is its own ancestor", std::string(step.id)));
        continue;
      }
      // A category reached a second time outside its own sub-tree is skipped, since its sources
      // are already in out.
      if (!done.insert(step.id).second) continue;
      onPath.insert(step.id);
      // Pushed before the sub-categories, so the stack returns it after all of them. From "loop-a"
      // with child "loop-b" and back, "loop-a" is still on the path when it comes up again.
      stack.push_back({step.id, true});
      for (auto [it, end] = sources_.equal_range(step.id); it != end; ++it) {
        out.emplace(it->second);
      }
      for (auto [it, end] = children_.equal_range(step.id); it != end; ++it) {
        stack.push_back({it->second, false});
      }
    }
  }

 private:
  std::multimap<std::string_view, std::string_view> children_, sources_;
};

// Callers that do not care about cycles pass null.
void appendCycles(const std::set<std::string>& found, std::vector<std::string>* cycles) {
  if (cycles) cycles->insert(cycles->end(), found.begin(), found.end());
}

}  // namespace

// Takes no lock itself, so the caller has to keep the index from changing during the call.
std::vector<std::string> ListIndexFile::getCategorySources(std::string_view id,
                                                           std::vector<std::string>* cycles) const {
  std::set<std::string> out, found;
  categoryTree(*this).Collect(id, out, found);
  appendCycles(found, cycles);
  return std::vector<std::string>(out.begin(), out.end());
}

std::vector<std::string> ListIndexFile::getDistictSourceIDs(const std::vector<std::string>& ids,
                                                            std::vector<std::string>* cycles) const {
  // Held to the end, because both the ID set and the tree point into the index's strings.
  std::shared_lock lock(rw);
  std::set<std::string_view> sourceIDs;
  for (const Source& s : Sources) sourceIDs.insert(s.ID);
  // Built once and used for all the IDs.
  const categoryTree tree(*this);
  std::set<std::string> out, found;
  for (const std::string& id : ids) {
    // An ID that names both a source and a category counts as the source, and the category is not
    // walked.
    if (sourceIDs.contains(id)) {
      out.insert(id);
      continue;
    }
    tree.Collect(id, out, found);
  }
  appendCycles(found, cycles);
  // The set has removed duplicates and sorted the IDs: "mal", "ads-mobile-games" and "g-games" can
  // give "g-games", "mal".
  return std::vector<std::string>(out.begin(), out.end());
}

}  // namespace firewall::intel::filterlists
