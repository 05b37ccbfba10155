/*
 * Checks the directory helpers against a real file system: creating, re-permissioning and
 * replacing one directory, trees with a permission per node, and the cleaning of path text. Each
 * DirsTest case works below base_, a fresh directory made in SetUp and removed in TearDown. An
 * Error tests true when it holds a failure, so ASSERT_FALSE around a call means that it succeeded.
 * Permissions are read back from disk through permOf.
 */
#include "foundation/utils/dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace utils = foundation::utils;
using foundation::Error;

namespace {

class DirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path().string() + "/dirs_test_XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs tmpl's own writable buffer, and base_
    // can be set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    // A fixed mask makes the mode checks independent of the environment: a plain mkdir with 0777
    // would leave 0777 & ~022 = 0755. The mask belongs to the whole process, so TearDown puts the
    // old one back.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(base_, ec);
  }
  static mode_t permOf(const std::string& p) {
    struct stat st {};
    // lstat does not follow links, so a link would report its own bits. 07777 marks a failed lstat
    // and cannot equal a real result, which is masked to 0777.
    if (::lstat(p.c_str(), &st) != 0) return 07777;
    return st.st_mode & 0777;
  }
  std::string base_;
  mode_t oldMask_ = 0;
};

TEST_F(DirsTest, EnsureDirectoryCreatesFixesAndReplaces) {
  std::string d = base_ + "/d";
  ASSERT_FALSE(utils::EnsureDirectory(d, 0777));
  EXPECT_EQ(permOf(d), 0777u);  // not narrowed by the umask

  ASSERT_FALSE(utils::EnsureDirectory(d, 0700));
  EXPECT_EQ(permOf(d), 0700u);

  std::string f = base_ + "/file";
  std::ofstream(f) << "x";
  ASSERT_FALSE(utils::EnsureDirectory(f, 0750));
  EXPECT_TRUE(fs::is_directory(f));
  EXPECT_EQ(permOf(f), 0750u);

  // A missing parent is not created; the call fails. rfind with position 0 is a starts-with test,
  // which leaves the system's reason after the colon open.
  Error e = utils::EnsureDirectory(base_ + "/missing/child", 0700);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("could not create dir " + base_ + "/missing/child: ", 0), 0u)
      << e.Message();
}

TEST_F(DirsTest, LinkToADirectoryIsUsedAndKept) {
  std::string target = base_ + "/target";
  ASSERT_FALSE(utils::EnsureDirectory(target, 0755));
  std::ofstream(target + "/keep") << "data";
  std::string link = base_ + "/link";
  fs::create_directory_symlink(target, link);

  ASSERT_FALSE(utils::EnsureDirectory(link, 0700));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), target);
  EXPECT_EQ(permOf(target), 0700u) << "the directory the process owns gets the bits";
  EXPECT_TRUE(fs::exists(link + "/keep"));

  // A tree rooted at the link, with a linked child, creates below both.
  std::string other = base_ + "/other";
  // core can appear in other only if the tree follows both links: link to target, then databases
  // to other.
  ASSERT_FALSE(utils::EnsureDirectory(other, 0700));
  fs::create_directory_symlink(other, target + "/databases");
  auto root = utils::NewDirStructure(link, 0755);
  root->ChildDir("databases", 0700);
  ASSERT_FALSE(root->EnsureRelPath("databases/core"));
  EXPECT_TRUE(fs::is_symlink(target + "/databases"));
  EXPECT_TRUE(fs::is_directory(other + "/core"));
  EXPECT_TRUE(fs::exists(link + "/keep"));
}

TEST_F(DirsTest, LinkToAnythingElseIsAnError) {
  std::string file = base_ + "/file";
  std::ofstream(file) << "x";
  struct Case {
    std::string link, target, want;
  };
  for (const Case& c : {
           Case{base_ + "/tofile", file, base_ + "/tofile is a symbolic link, not a directory"},
           Case{base_ + "/dangling", base_ + "/nothing",
                base_ + "/dangling is a symbolic link, not a directory: resolve " + base_ +
                    "/dangling: no such file or directory"},
       }) {
    // The two links differ in their target: one leads to a regular file, the other to nothing, and
    // only the second message carries a resolve reason.
    fs::create_symlink(c.target, c.link);
    Error e = utils::EnsureDirectory(c.link, 0700);
    ASSERT_TRUE(e) << c.link;
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_TRUE(fs::is_symlink(c.link)) << "never removed";
  }
  EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(DirsTest, TreeGivesKnownDirsTheirPermissionAndInheritsBelow) {
  auto root = utils::NewDirStructure(base_ + "/data", 0755);
  auto* dbs = root->ChildDir("databases", 0700);
  EXPECT_EQ(dbs->Path(), base_ + "/data/databases");
  EXPECT_EQ(dbs->Dir(), "databases");
  EXPECT_EQ(dbs->Parent(), root.get());
  EXPECT_FALSE(fs::exists(base_ + "/data"));  // nothing on disk yet

  // core and a were never registered, so both take 0700 from databases, the nearest known
  // directory above them.
  ASSERT_FALSE(root->EnsureAbsPath(base_ + "/data/databases/core/a"));
  EXPECT_EQ(permOf(base_ + "/data"), 0755u);
  EXPECT_EQ(permOf(base_ + "/data/databases"), 0700u);
  EXPECT_EQ(permOf(base_ + "/data/databases/core"), 0700u);
  EXPECT_EQ(permOf(base_ + "/data/databases/core/a"), 0700u);

  // Unknown directories directly under the root inherit the root's bits.
  ASSERT_FALSE(dbs->EnsureRelDir({"..", "updates", "x"}));
  // The ".." leads from databases back to data, so x lies outside databases and gets 0755, not
  // 0700.
  EXPECT_EQ(permOf(base_ + "/data/updates/x"), 0755u);
  ASSERT_FALSE(dbs->EnsureRelPath("cache/y"));
  EXPECT_EQ(permOf(base_ + "/data/databases/cache/y"), 0700u);

  // ChildDir of an existing name replaces the stored permission only.
  EXPECT_EQ(root->ChildDir("databases", 0711), dbs);
  EXPECT_EQ(dbs->Perm(), 0711u);
  // The new 0711 is only stored so far; the directory keeps 0700 until Ensure applies it.
  EXPECT_EQ(permOf(base_ + "/data/databases"), 0700u);
  ASSERT_FALSE(dbs->Ensure());
  EXPECT_EQ(permOf(base_ + "/data/databases"), 0711u);
}

TEST_F(DirsTest, EnsureAbsPathScope) {
  auto root = utils::NewDirStructure(base_ + "/data", 0755);
  // "/database" begins with the root's text "/data" but is no directory below it, so a bare prefix
  // comparison would wrongly accept this path.
  Error e = root->EnsureAbsPath(base_ + "/database/x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "path \"" + base_ + "/database/x\" is outside of DirStructure scope");
  EXPECT_FALSE(fs::exists(base_ + "/data"));

  // ".." cannot climb out of the tree.
  e = root->EnsureAbsPath(base_ + "/data/../escape");
  ASSERT_TRUE(e);
  EXPECT_FALSE(fs::exists(base_ + "/escape"));
  // The relative form reaches the same place outside the root and must fail too.
  EXPECT_TRUE(root->EnsureRelPath("../escape"));
  EXPECT_EQ(permOf(base_), 0700u);  // mkdtemp's bits, never changed

  // The root itself ensures only the root.
  ASSERT_FALSE(root->EnsureAbsPath(base_ + "/data"));
  EXPECT_TRUE(fs::is_directory(base_ + "/data"));
  EXPECT_TRUE(fs::is_empty(base_ + "/data"));
}

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The expected values follow from the text alone, as none of these paths is created. A ".."
  // above "/" is dropped ("/../a" gives "/a"), while a relative path keeps it ("a/../.." gives
  // ".."), and an empty path becomes ".".
  const Case cases[] = {{"", "."},          {"/", "/"},        {"a/b/", "a/b"}, {"//a//b", "/a/b"},
                        {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../a", "/a"}, {"a/../..", ".."},
                        {"./", "."},        {"/a/b/..", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(utils::CleanPath(c.in), c.want) << c.in;
}

}  // namespace
