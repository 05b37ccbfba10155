#include "foundation/dataroot/dataroot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
namespace dataroot = foundation::dataroot;

namespace {

mode_t permOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

// The data root is process-wide and set once, so one test covers its life.
TEST(DataRoot, InitializeOnce) {
  std::string tmpl = fs::temp_directory_path().string() + "/dataroot_test_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string base = tmpl;
  mode_t oldMask = ::umask(077);

  EXPECT_EQ(dataroot::Root(), nullptr);
  std::string first = base + "/data";
  ASSERT_FALSE(dataroot::Initialize(first, 0755));
  ASSERT_NE(dataroot::Root(), nullptr);
  EXPECT_EQ(dataroot::Root()->Path(), first);
  EXPECT_EQ(permOf(first), 0755u) << "the umask must not narrow the root's permission";

  foundation::Error err = dataroot::Initialize(base + "/other", 0700);
  EXPECT_EQ(err.Message(), "already initialized");
  EXPECT_EQ(dataroot::Root()->Path(), first);
  EXPECT_FALSE(fs::exists(base + "/other"));

  // Components create their sub-directories through the root.
  ASSERT_FALSE(dataroot::Root()->ChildDir("databases", 0700)->Ensure());
  EXPECT_EQ(permOf(first + "/databases"), 0700u);

  ::umask(oldMask);
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace
