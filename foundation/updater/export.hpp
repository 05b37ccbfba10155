// The exported state of resources, for version records and readers.
//
// An exported resource is a copy of a resource's state taken under its lock:
// the identifier, every version with its flags in the resource's order, and
// the active and selected versions (absent: null). Its JSON form:
//   {"Identifier":"all/x.bin",
//    "Versions":[{"VersionNumber":"1.0.0","Available":true,"CurrentRelease":true,
//                 "PreRelease":false,"Blacklisted":false}],
//    "ActiveVersion":null,"SelectedVersion":{...}}
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/structs/structs.hpp"

namespace foundation::updater {

struct ExportedVersion {
  std::string VersionNumber;
  bool Available = false;
  bool CurrentRelease = false;
  bool PreRelease = false;
  bool Blacklisted = false;

  static auto Describe() {
    using structs::Field;
    return structs::Struct<ExportedVersion>(
        "updater.ResourceVersion", Field("VersionNumber", &ExportedVersion::VersionNumber),
        Field("Available", &ExportedVersion::Available),
        Field("CurrentRelease", &ExportedVersion::CurrentRelease),
        Field("PreRelease", &ExportedVersion::PreRelease),
        Field("Blacklisted", &ExportedVersion::Blacklisted));
  }
};

struct ExportedResource {
  std::string Identifier;
  // Always present, so that a resource without versions shows [].
  std::optional<std::vector<ExportedVersion>> Versions;
  std::optional<ExportedVersion> ActiveVersion;
  std::optional<ExportedVersion> SelectedVersion;

  static auto Describe() {
    using structs::Field;
    return structs::Struct<ExportedResource>(
        "updater.Resource", Field("Identifier", &ExportedResource::Identifier),
        Field("Versions", &ExportedResource::Versions),
        Field("ActiveVersion", &ExportedResource::ActiveVersion),
        Field("SelectedVersion", &ExportedResource::SelectedVersion));
  }
};

}  // namespace foundation::updater
