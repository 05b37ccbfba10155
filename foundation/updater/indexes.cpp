#include "foundation/json/nlohmann.hpp"
#include "foundation/log/log.hpp"
#include "foundation/structs/node.hpp"
#include "foundation/updater/fs.hpp"
#include "foundation/updater/registry.hpp"

namespace foundation::updater {

Result<std::map<std::string, std::string>> ParseIndex(std::string_view data) {
  using Entries = std::map<std::string, std::string>;
  // Entry by entry as the document is read, so that a large index costs no
  // tree of its own. A null or a value of the wrong type stops that; the
  // whole reading below then tells what is wrong.
  {
    Entries entries;
    const structs::Type& version = structs::TypeOf<std::string>();
    if (json::ParseObjectMembers(data, [&](std::string&& identifier, nlohmann::ordered_json&& v) {
          if (v.is_null()) return false;
          auto& slot = entries.insert_or_assign(entries.end(), std::move(identifier), "")->second;
          return !structs::DecodeNode(v, &slot, version, "json");
        })) {
      return entries;
    }
  }
  auto doc = json::ParseOrdered(data);
  if (!doc) return errors::Unexpected(doc.error());
  // The decoder takes null for "leave as it is"; in an index it is no
  // object, and no version, so it is refused like any other wrong value.
  auto nullError = [](const structs::Type& t) {
    return errors::Unexpected(
        errors::Errorf("json: cannot unmarshal null into Go value of type {}", t.name));
  };
  if (doc->is_null()) return nullError(structs::TypeOf<Entries>());
  if (doc->is_object()) {
    for (const auto& [identifier, version] : doc->items()) {
      if (version.is_null()) return nullError(structs::TypeOf<std::string>());
    }
  }
  Entries entries;
  // The decoder goes on past a member of the wrong type and reports it at
  // the end; such a document is refused as a whole.
  if (Error e = structs::DecodeNode(*doc, &entries, structs::TypeOf<Entries>(), "json")) {
    return errors::Unexpected(e);
  }
  return entries;
}

bool IndexAuthorizes(std::string_view indexPath, std::string_view identifier) {
  size_t slash = indexPath.rfind('/');
  if (slash == std::string_view::npos) return true;
  return identifier.starts_with(indexPath.substr(0, slash + 1));
}

Error ResourceRegistry::loadIndexFile(const Index& index) {
  const std::string path = JoinPath(storageDir_->Path(), index.Path);
  auto data = ReadFileLimited(path, kMaxIndexFileSize);
  if (!data) return data.error();
  auto entries = ParseIndex(*data);
  if (!entries) return errors::Wrapf(entries.error(), "failed to parse index {}", path);
  if (entries->empty()) log::Debugf("{}: index {} is empty", Name, index.Path);
  // An empty index still names nothing from now on.
  if (Error e = addIndexResources(index.Path, *entries, index.PreRelease)) {
    log::Warningf("{}: failed to add resource: {}", Name, e);
  }
  return Error();
}

Error ResourceRegistry::LoadIndexes(const concurrency::Context& ctx) {
  std::vector<Index> indexes = getIndexes();
  if (indexes.empty()) return Error();
  const httpclient::Client client(ClientOptions);
  Error first;
  for (const Index& index : indexes) {
    Error e = loadIndexFile(index);
    if (!e) {
      log::Debugf("{}: loaded index {}", Name, index.Path);
      continue;
    }
    // A missing (or unreadable) index is fetched instead; its outcome counts.
    if (Online && (IsNotExist(e) || IsPermission(e))) {
      e = downloadIndex(ctx, client, index.Path, index.PreRelease);
    }
    if (e && !first) first = e;
  }
  return first;
}

}  // namespace foundation::updater
