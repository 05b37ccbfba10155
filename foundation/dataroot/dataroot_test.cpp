#include "foundation/dataroot/dataroot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// A relative root ("--data some/dir") is taken from the working directory
// at initialisation: it stays the same folder after a change of directory,
// and compares with the absolute paths the kernel reports. Each case runs
// in a process of its own, as the root is set once per process.
TEST(DataRoot, RelativePathMadeAbsolute) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the start: it finds the folder here.
  constexpr const char* kBaseEnv = "GW_DATAROOT_TEST_BASE";
  std::string base;
  if (const char* b = std::getenv(kBaseEnv)) {
    base = b;
  } else {
    std::string tmpl = fs::temp_directory_path().string() + "/dataroot_rel_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base = tmpl;
    ASSERT_EQ(::setenv(kBaseEnv, base.c_str(), 1), 0);
    ASSERT_TRUE(fs::create_directory(base + "/sub"));
  }
  struct Case {
    std::string given, want;
  };
  for (const auto& c : std::vector<Case>{
           {"data", base + "/data"},
           {"sub/data", base + "/sub/data"},
           {"./x/../data2/", base + "/data2"},
       }) {
    SCOPED_TRACE(c.given);
    EXPECT_EXIT(
        {
          if (::chdir(base.c_str()) != 0) std::_Exit(2);
          if (dataroot::Initialize(c.given, 0755)) std::_Exit(3);
          if (::chdir("/") != 0) std::_Exit(4);
          const std::string got = dataroot::Root()->Path();
          std::fprintf(stderr, "root=%s dir=%d\n", got.c_str(), fs::is_directory(got) ? 1 : 0);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "root=" + c.want + " dir=1\n");
  }
  ::unsetenv(kBaseEnv);
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace
