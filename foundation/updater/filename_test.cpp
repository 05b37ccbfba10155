/*
 * Checks the conversion to a versioned path, the conversion back, and the identifier check. Two
 * tables fix each direction on its own, including names that do not survive the way there and
 * back; a third test then joins both directions for versions that do. The last test feeds
 * identifiers from both sides of the line between accepted and refused.
 */
#include "foundation/updater/filename.hpp"

#include <gtest/gtest.h>

#include <string>

namespace foundation::updater {
namespace {

// In "d/.hidden" the first dot opens the file name, so the part before it is empty and the version
// comes first.
TEST(VersionedPath, InsertsTheVersionBeforeTheFirstDotOfTheFileName) {
  struct Case {
    std::string identifier, version, want;
  } cases[] = {
      {"all/ui/modules/assets.zip", "0.2.4", "all/ui/modules/assets_v0-2-4.zip"},
      {"linux_amd64/core/tool", "1.2.3", "linux_amd64/core/tool_v1-2-3"},
      {"a/b/list.tar.gz", "1.2.3-beta", "a/b/list_v1-2-3-beta.tar.gz"},
      {"dir/file", "1.2.3", "dir/file_v1-2-3"},
      {"file.ext", "1.2.3", "file_v1-2-3.ext"},
      {"d/.hidden", "1.0.0", "d/_v1-0-0.hidden"},
      // Only the first two dots of the version become dashes.
      {"d/a.bin", "1.2.3.4", "d/a_v1-2-3.4.bin"},
      {"d/tool", "1.2.3-beta.2", "d/tool_v1-2-3-beta.2"},
      // Dots in the directory part stay where they are.
      {"d.x/a.bin", "1.0.0", "d.x/a_v1-0-0.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetVersionedPath(c.identifier, c.version), c.want) << c.identifier;
  }
}

// What the match leaves over closes up: in "a_v1-2-3-beta2.bin" the label stops before the 2, and
// "a" joins "2.bin". "a_v1-2.bin" has two numbers where the pattern wants three, so nothing is
// found.
TEST(VersionedPath, IsReadBackFromTheLastPathElement) {
  struct Case {
    std::string path;
    bool found;
    std::string identifier, version;
  } cases[] = {
      {"all/ui/modules/assets_v0-2-4.zip", true, "all/ui/modules/assets.zip", "0.2.4"},
      {"x/app_v1-2-3-beta.zip", true, "x/app.zip", "1.2.3-beta"},
      {"linux_amd64/core/tool_v1-2-3", true, "linux_amd64/core/tool", "1.2.3"},
      {"d/stable.json", false, "", ""},
      {"d/a_v1-2.bin", false, "", ""},
      // The label takes lower-case letters only.
      {"d/a_v1-2-3-beta2.bin", true, "d/a2.bin", "1.2.3-beta"},
      {"d/a_v1-2-3-Beta.bin", true, "d/a-Beta.bin", "1.2.3"},
      // The directory part is not looked at.
      {"d_v1-2-3/file.bin", false, "", ""},
      {"d_v1-2-3/f_v1-0-0", true, "d_v1-2-3/f", "1.0.0"},
      // The leftmost match counts.
      {"a_v1-2-3_v4-5-6.bin", true, "a_v4-5-6.bin", "1.2.3"},
      {"_v1-0-0.bin", true, ".bin", "1.0.0"},
  };
  for (const auto& c : cases) {
    IdentifierAndVersion r = GetIdentifierAndVersion(c.path);
    EXPECT_EQ(r.Found, c.found) << c.path;
    EXPECT_EQ(r.Identifier, c.identifier) << c.path;
    EXPECT_EQ(r.Version, c.version) << c.path;
  }
}

TEST(VersionedPath, RoundTripsThreeSegmentVersionsWithLowerCaseLabels) {
  const char* identifiers[] = {"all/ui/modules/assets.zip",
                               "linux_amd64/core/gatewright-core",
                               "a/b/list.tar.gz",
                               "file.ext",
                               "d/.hidden",
                               "x/y/z/no_ext"};
  const char* versions[] = {"0.0.0", "0.2.4", "1.2.3", "10.200.3000", "1.2.3-beta", "2.0.0-rc"};
  for (const char* id : identifiers) {
    for (const char* v : versions) {
      IdentifierAndVersion r = GetIdentifierAndVersion(GetVersionedPath(id, v));
      EXPECT_TRUE(r.Found) << id << " " << v;
      EXPECT_EQ(r.Identifier, id);
      EXPECT_EQ(r.Version, v);
    }
  }
}

TEST(Identifier, OnlyPathsThatStayBelowTheRootAreAccepted) {
  // Dots are refused only when they make up a whole element, "." or "..", so "a..b/c...d" passes.
  const std::string good[] = {"all/intel/geoip/geoipv4.mmdb.gz",
                              "stable.json",
                              ".bin",
                              "a/.hidden",
                              "a..b/c...d",
                              "linux_amd64/core/tool"};
  for (const auto& id : good) EXPECT_FALSE(CheckIdentifier(id)) << id;

  // The length given for the last entry keeps its NUL byte; built from the bare literal, the
  // string would end after "a" and be accepted.
  const std::string bad[] = {
      "",  "/etc/passwd", "a/../b", "..", "../x", "a/..",  "a/./b",
      ".", "./a",         "a//b",   "a/", "a\\b", "..\\x", std::string("a\0b", 3)};
  for (const auto& id : bad) {
    Error e = CheckIdentifier(id);
    ASSERT_TRUE(e) << id;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(e.Message().rfind("invalid resource identifier ", 0), 0u) << e.Message();
  }
}

}  // namespace
}  // namespace foundation::updater
