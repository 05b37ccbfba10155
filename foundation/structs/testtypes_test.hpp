// Types shared by the field-table tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/structs/structs.hpp"

namespace foundation::structs::testing {

struct Inner {
  int64_t Load = 0;
  std::string Name;
  // The quoted names are plain text beside the member pointers, so renaming a member does not
  // rename its entry in the table.
  static auto Describe() {
    return Struct<Inner>("test.Inner", Field("Load", &Inner::Load, "load"),
                         Field("Name", &Inner::Name, "name,omitempty"));
  }
};

struct Common {
  std::string Origin;
  int32_t Rev = 0;
  static auto Describe() {
    // Nothing stands before the comma in the tag of Rev, so it carries an option but no name of
    // its own.
    return Struct<Common>("test.Common", Field("Origin", &Common::Origin),
                          Field("Rev", &Common::Rev, ",omitempty"));
  }
};

// Common is a C++ base and enters the table through Embed, ahead of the fields declared here. A
// new member needs its own Field entry in Describe as well.
struct Sample : Common {
  std::string ID;
  bool On = false;
  int8_t Small = 0;
  uint8_t Byte = 0;
  uint64_t Big = 0;
  // Held as int64_t but described with Kind::kInt, so the table calls it a word-size integer
  // although its C++ type is the 64-bit one.
  int64_t Word = 0;
  double Ratio = 0;
  float Half = 0;
  std::vector<uint8_t> Key;
  std::vector<std::string> Tags;
  std::optional<std::vector<int64_t>> Ports;
  std::optional<Inner> Info;
  std::map<std::string, int64_t> Counts;
  Value Extra;
  std::string hidden_;
  int64_t Skipped = 0;

  static auto Describe() {
    return Struct<Sample>(
        "test.Sample", Embed<Common>(), Field("ID", &Sample::ID), Field("On", &Sample::On, "on"),
        Field("Small", &Sample::Small), Field("Byte", &Sample::Byte), Field("Big", &Sample::Big),
        Field("Word", &Sample::Word).Kind(Kind::kInt), Field("Ratio", &Sample::Ratio),
        Field("Half", &Sample::Half), Field("Key", &Sample::Key, "key,omitempty"),
        Field("Tags", &Sample::Tags), Field("Ports", &Sample::Ports), Field("Info", &Sample::Info),
        Field("Counts", &Sample::Counts), Field("Extra", &Sample::Extra),
        Field("hidden", &Sample::hidden_), Field("Skipped", &Sample::Skipped, "-"));
  }
};

}  // namespace foundation::structs::testing
