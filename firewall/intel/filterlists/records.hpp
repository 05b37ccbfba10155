// The list file's entries, the list index and the cache records below
// "cache:intel/filterlists/".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/database/interface.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/structs/structs.hpp"
#include "foundation/utils/semver/semver.hpp"

namespace firewall::intel::filterlists {

using foundation::Error;
using foundation::Result;
namespace record = foundation::database::record;

inline constexpr std::string_view cacheKeyPrefix = "cache:intel/filterlists/";
inline constexpr std::string_view listIndexKey = "cache:intel/filterlists/index";
inline constexpr std::string_view cacheVersionKey = "cache:intel/filterlists/version";
inline constexpr std::string_view listsKeyPrefix = "cache:intel/filterlists/lists/";
// The reset mark of the cache: a cache written under another one counts as
// empty and is rebuilt from the base list.
inline constexpr std::string_view resetVersion = "v0.6.0";

struct entryResource {
  std::string SourceID;
  std::string ResourceID;

  static auto Describe() {
    using foundation::structs::Field;
    return foundation::structs::Struct<entryResource>(
        "filterlists.entryResource", Field("SourceID", &entryResource::SourceID, "sourceID"),
        Field("ResourceID", &entryResource::ResourceID, "resourceID"));
  }
};

// One entry of a list file.
struct listEntry {
  std::string Type;
  std::string Entity;
  bool Whitelist = false;
  std::vector<entryResource> Resources;

  static auto Describe() {
    using foundation::structs::Field;
    return foundation::structs::Struct<listEntry>(
        "filterlists.listEntry", Field("Type", &listEntry::Type, "type"),
        Field("Entity", &listEntry::Entity, "entity"),
        Field("Whitelist", &listEntry::Whitelist, "whitelist"),
        Field("Resources", &listEntry::Resources, "resources"));
  }
};

struct Category {
  std::string ID;
  std::string Parent;
  std::string Name;
  std::string Description;

  static auto Describe() {
    using foundation::structs::Field;
    return foundation::structs::Struct<Category>(
        "filterlists.Category", Field("ID", &Category::ID, "id"),
        Field("Parent", &Category::Parent, "parent,omitempty"), Field("Name", &Category::Name, "name"),
        Field("Description", &Category::Description, "description,omitempty"));
  }
};

struct Source {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Type;
  std::string URL;
  std::string Category;
  std::string Website;
  std::string License;
  std::string Contribute;

  static auto Describe() {
    using foundation::structs::Field;
    return foundation::structs::Struct<Source>(
        "filterlists.Source", Field("ID", &Source::ID, "id"), Field("Name", &Source::Name, "name"),
        Field("Description", &Source::Description, "description"),
        Field("Type", &Source::Type, "type"), Field("URL", &Source::URL, "url"),
        Field("Category", &Source::Category, "category"),
        Field("Website", &Source::Website, "website,omitempty"),
        Field("License", &Source::License, "license"),
        Field("Contribute", &Source::Contribute, "contribute"));
  }
};

// The list index, as the index file holds it and as a cache record.
struct ListIndexFile final : record::Typed<ListIndexFile> {
  std::string Version;
  std::string SchemaVersion;
  std::vector<Category> Categories;
  std::vector<Source> Sources;
  // Guards the fields above for readers that share the record.
  mutable std::shared_mutex rw;

  ListIndexFile() = default;
  ListIndexFile(const ListIndexFile& o)
      : record::Typed<ListIndexFile>(o),
        Version(o.Version),
        SchemaVersion(o.SchemaVersion),
        Categories(o.Categories),
        Sources(o.Sources) {}

  // The identifiers of the category's sources and of its sub-categories'
  // sources, sorted and distinct. A category that is its own ancestor (a
  // cycle of parents) is walked once; each such cycle adds its description
  // to cycles when given.
  std::vector<std::string> getCategorySources(std::string_view id,
                                              std::vector<std::string>* cycles = nullptr) const;
  // Each identifier as a source, else as a category; unknown ones stand for
  // nothing. Sorted and distinct; cycles as in getCategorySources. Takes the
  // read lock.
  std::vector<std::string> getDistictSourceIDs(const std::vector<std::string>& ids,
                                               std::vector<std::string>* cycles = nullptr) const;

  static auto Describe() {
    using foundation::structs::Field;
    return foundation::structs::Struct<ListIndexFile>(
        "filterlists.ListIndexFile", Field("Version", &ListIndexFile::Version, "version"),
        Field("SchemaVersion", &ListIndexFile::SchemaVersion, "schemaVersion"),
        Field("Categories", &ListIndexFile::Categories, "categories"),
        Field("Sources", &ListIndexFile::Sources, "sources"));
  }
};

struct cacheVersionRecord final : record::Typed<cacheVersionRecord> {
  std::string Version;
  std::string Reset;

  static auto Describe() {
    using foundation::structs::Field;
    return foundation::structs::Struct<cacheVersionRecord>(
        "filterlists.cacheVersionRecord", Field("Version", &cacheVersionRecord::Version),
        Field("Reset", &cacheVersionRecord::Reset));
  }
};

struct bloomFilterRecord final : record::Typed<bloomFilterRecord> {
  std::string Filter;

  static auto Describe() {
    using foundation::structs::Field;
    return foundation::structs::Struct<bloomFilterRecord>(
        "filterlists.bloomFilterRecord", Field("Filter", &bloomFilterRecord::Filter));
  }
};

struct entityRecord final : record::Typed<entityRecord> {
  std::string Value;
  std::vector<std::string> Sources;
  std::string Type;
  int64_t UpdatedAt = 0;

  static auto Describe() {
    using foundation::structs::Field;
    return foundation::structs::Struct<entityRecord>(
        "filterlists.entityRecord", Field("Value", &entityRecord::Value),
        Field("Sources", &entityRecord::Sources), Field("Type", &entityRecord::Type),
        Field("UpdatedAt", &entityRecord::UpdatedAt));
  }
};

std::string makeBloomCacheKey(std::string_view entityType);
std::string makeListCacheKey(std::string_view entityType, std::string_view value);
std::string toLower(std::string_view s);

// Reading cache records as their types through db.
Result<std::shared_ptr<bloomFilterRecord>> getBloomFilterRecord(
    foundation::database::Interface& db, std::string_view key);
Result<std::shared_ptr<ListIndexFile>> getListIndexFromCache(foundation::database::Interface& db);
Result<std::shared_ptr<entityRecord>> getEntityRecordByKey(foundation::database::Interface& db,
                                                           std::string_view key);
Result<std::shared_ptr<entityRecord>> asEntityRecord(const foundation::database::RecordPtr& r);
// The Sources of an entity record as stored (JSON), read without decoding
// the whole body; nullopt when the record is of another form or the field
// is not a list of texts (then asEntityRecord tells).
std::optional<std::vector<std::string>> scanEntitySources(const foundation::database::RecordPtr& r);
// The semantic version the cache holds; the database's not-found error when
// the record is missing or carries another reset mark.
Result<foundation::utils::semver::Version> getCacheDatabaseVersion(
    foundation::database::Interface& db);
Error setCacheDatabaseVersion(foundation::database::Interface& db, std::string_view version);

}  // namespace firewall::intel::filterlists
