/*
 * Checks name generation over a table of paths, then the error texts and quote removal; no listed
 * path has to exist on the machine.
 */
#include "foundation/utils/osdetail/osdetail.hpp"

#include <gtest/gtest.h>

namespace osdetail = foundation::utils::osdetail;

namespace {

TEST(OSDetail, GenerateBinaryNameFromPath) {
  struct Case {
    const char* path;
    const char* want;
  };
  // "MyApp.AppImage" keeps its ending because the capitals split it into ".App" and "Image", and
  // neither is a known suffix. "/opt/app/" has nothing after its last slash and gives an empty
  // name. In the last entry the short segments merge, and only the leading delimiter bytes are
  // stripped.
  const Case cases[] = {
      {"/usr/bin/firefox", "Firefox"},
      {"/usr/lib/firefox/firefox-bin", "Firefox Bin"},
      {"/usr/libexec/gnome-shell-calendar-server", "Gnome Shell Calendar Server"},
      {"/usr/sbin/NetworkManager", "Network Manager"},
      {"/usr/bin/gnome-shell", "Gnome Shell"},
      {"firefox.exe", "Firefox"},
      {"tool.appimage", "Tool"},
      {"MyApp.AppImage", "My App App Image"},
      {"blender2.8", "Blender2 8"},
      {"gimp-2.10", "Gimp 2.10"},
      {"setup.x86_64.run", "Setup X86 64"},
      {"my_app", "My App"},
      {"steam.sh", "Steam Sh"},
      {"ab-cd", "ab-cd"},
      {"x", "X"},
      {"1password", "1password"},
      {"Xorg", "Xorg"},
      {"/opt/app/", ""},
      {"", ""},
      // Only the suffix alone is not dropped.
      {".exe", "Exe"},
      // Non-ASCII letters count as delimiters.
      {"/usr/bin/caf\xc3\xa9-tool", "Caf Tool"},
      {"/usr/bin/\xc3\xa9t\xc3\xa9", "t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(osdetail::GenerateBinaryNameFromPath(c.path), c.want) << c.path;
  }
}

TEST(OSDetail, ErrorsAndQuotes) {
  EXPECT_EQ(osdetail::ErrNotSupported().Message(), "not supported");
  EXPECT_EQ(osdetail::ErrNotFound().Message(), "not found");
  EXPECT_EQ(osdetail::ErrEmptyOutput().Message(), "command succeeded with empty output");
  EXPECT_EQ(osdetail::RemoveQuotes("\"Ubuntu\" 'LTS'"), "Ubuntu LTS");
}

}  // namespace
