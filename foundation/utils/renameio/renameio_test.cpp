/*
 * Runs the atomic replacement against real directories and checks both the returned errors and
 * what is left on disk. TempDirectory and ScopedTmpdir give each test its own paths and TMPDIR
 * value and undo them at scope end, while namesIn looks for leftover temporary files by their
 * dotted prefix. The tests cover the choice of directory, a successful replacement, abandonment, a
 * failing rename, the file operations and creation errors.
 */
#include "foundation/utils/renameio/renameio.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using foundation::Error;

namespace fs = std::filesystem;
namespace renameio = foundation::utils::renameio;

namespace {

// A fresh directory under `parent`, removed at the end.
class TempDirectory {
 public:
  explicit TempDirectory(const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/renameio_test_XXXXXX";
    // mkdtemp fills in the X characters of tmpl. An empty path_ marks failure, and the destructor
    // then removes nothing.
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDirectory() {
    std::error_code ec;
    // The error_code overload reports file system errors through ec instead of throwing from a
    // destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or unsets) TMPDIR for one test.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(std::optional<std::string> value) {
    // old_ stays empty if the variable was not set, so that the destructor can tell "unset" from
    // "set to an empty string". The environment belongs to the whole process, so tests using this
    // must not run in parallel threads.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::vector<std::string> namesIn(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  return out;
}

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Equal device numbers stand for one file system, the condition for a rename between the two; a
// failed stat gives false.
bool sameDevice(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

TEST(RenameIO, ExplicitDirectoryIsUsedAsIs) {
  TempDirectory dest, other;
  std::string path = dest.path() + "/file.txt";
  auto f = renameio::TempFile(other.path(), path);
  ASSERT_TRUE(f) << f.error().Message();
  // The end of the name is random, so only the part up to the base name can be compared.
  EXPECT_EQ(f->Name().rfind(other.path() + "/.file.txt", 0), 0u) << f->Name();
  struct stat st {};
  ASSERT_EQ(::fstat(f->Fd(), &st), 0);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RenameIO, TmpdirOnSameFileSystemIsUsed) {
  TempDirectory dest;
  // With TMPDIR unset, tempDir has to fall back to /tmp.
  ScopedTmpdir unset(std::nullopt);
  if (!sameDevice("/tmp", dest.path())) GTEST_SKIP() << "/tmp is not usable";
  std::string path = dest.path() + "/data.bin";
  EXPECT_EQ(renameio::tempDir("", path), "/tmp");
  // The test files are gone from both places.
  EXPECT_TRUE(namesIn("/tmp", ".data.bin").empty());
  EXPECT_TRUE(namesIn(dest.path(), ".data.bin").empty());
}

TEST(RenameIO, TmpdirOnOtherFileSystemFallsBackToDestination) {
  TempDirectory dest;
  if (sameDevice("/dev/shm", dest.path())) GTEST_SKIP() << "no second file system";
  TempDirectory shm("/dev/shm");
  ScopedTmpdir env(shm.path());
  std::string path = dest.path() + "/x.json";
  // Creating the probe in shared memory works, but renaming it across file systems fails, and
  // neither probe may remain.
  EXPECT_EQ(renameio::tempDir("", path), dest.path());
  EXPECT_TRUE(namesIn(shm.path(), ".x.json").empty());
  EXPECT_TRUE(namesIn(dest.path(), ".x.json").empty());
  auto f = renameio::TempFile("", path);
  ASSERT_TRUE(f);
  EXPECT_EQ(fs::path(f->Name()).parent_path().string(), dest.path());
}

TEST(RenameIO, MissingTmpdirFallsBackToDestination) {
  TempDirectory dest;
  // Here the first probe cannot even be created, so the fallback is taken before any rename.
  ScopedTmpdir env(dest.path() + "/does-not-exist");
  EXPECT_EQ(renameio::tempDir("", dest.path() + "/f"), dest.path());
}

TEST(RenameIO, ReplaceAndCleanup) {
  TempDirectory dir;
  std::string path = dir.path() + "/target";
  { std::ofstream(path) << "old"; }
  {
    auto f = renameio::TempFile(dir.path(), path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(std::string_view("new content")));
    EXPECT_EQ(readFile(path), "old");  // not visible before the rename
    // An Error is true when something failed, so EXPECT_FALSE means success; a Result is the other
    // way round and is true when it holds a value.
    EXPECT_FALSE(f->CloseAtomicallyReplace());
    EXPECT_FALSE(f->Cleanup());  // nothing to do after success
  }
  EXPECT_EQ(readFile(path), "new content");
  EXPECT_EQ(namesIn(dir.path(), ".target").size(), 0u);

  {
    auto f = renameio::TempFile(dir.path(), path);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(std::string_view("abandoned")));
    // Shows that the file exists beforehand, so that the zero count after Cleanup proves a
    // removal.
    EXPECT_EQ(namesIn(dir.path(), ".target").size(), 1u);
    EXPECT_FALSE(f->Cleanup());
    EXPECT_EQ(namesIn(dir.path(), ".target").size(), 0u);
  }
  {
    // The destructor cleans up as well.
    auto f = renameio::TempFile(dir.path(), path);
    ASSERT_TRUE(f);
  }
  EXPECT_EQ(namesIn(dir.path(), ".target").size(), 0u);
  EXPECT_EQ(readFile(path), "new content");
}

TEST(RenameIO, FailedRenameKeepsDestinationAndLeavesNoTempFile) {
  TempDirectory dir;
  std::string path = dir.path() + "/busy";
  // A regular file cannot be renamed onto a directory, which makes the last step fail after sync
  // and close have succeeded.
  fs::create_directory(path);
  std::ofstream(path + "/inside") << "x";
  {
    auto f = renameio::TempFile(dir.path(), path);
    ASSERT_TRUE(f);
    Error err = f->CloseAtomicallyReplace();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("rename " + f->Name() + " " + path + ": ", 0), 0u)
        << err.Message();
    // The descriptor is already closed at this point, but done_ is still false, so Cleanup only
    // has to unlink.
    EXPECT_FALSE(f->Cleanup());
  }
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(namesIn(dir.path(), ".busy").size(), 0u);
}

TEST(RenameIO, FileOperationsActOnTheTemporaryFile) {
  TempDirectory dir;
  std::string path = dir.path() + "/ops";
  auto f = renameio::TempFile(dir.path(), path);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write(std::string_view("hello world")));
  // Writing left the offset at 11, so reading back needs a rewind.
  auto pos = f->Seek(0, SEEK_SET);
  ASSERT_TRUE(pos);
  EXPECT_EQ(*pos, 0);
  std::vector<uint8_t> buf(5);
  auto n = f->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "hello");
  // Truncating changes the size but not the offset, which the read above left at 5.
  ASSERT_FALSE(f->Truncate(5));
  auto st = f->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 5);
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  // Using the process's own ids lets the call succeed without privileges.
  ASSERT_FALSE(f->Chown(::geteuid(), ::getegid()));
  auto end = f->Seek(0, SEEK_END);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 5);
  // value_or(99) keeps a failed read from passing as the 0 expected at the end.
  EXPECT_EQ(f->Read(buf).value_or(99), 0u) << "at the end";
  ASSERT_FALSE(f->CloseAtomicallyReplace());
  EXPECT_TRUE(f->Done());
  EXPECT_EQ(readFile(path), "hello");

  // Closed directly: the replacement fails, the cleanup removes it.
  auto g = renameio::TempFile(dir.path(), path);
  ASSERT_TRUE(g);
  ASSERT_FALSE(g->Close());
  EXPECT_EQ(g->Fd(), -1);
  // The second Close finds fd_ at -1 and reports an error.
  EXPECT_TRUE(g->Close());
  Error err = g->CloseAtomicallyReplace();
  ASSERT_TRUE(err);
  // The failure comes from the initial fsync on descriptor -1, so no rename is attempted and the
  // destination keeps "hello".
  EXPECT_EQ(err.Message(), "sync " + g->Name() + ": bad file descriptor");
  EXPECT_FALSE(g->Cleanup());
  EXPECT_EQ(namesIn(dir.path(), ".ops").size(), 0u);
  EXPECT_EQ(readFile(path), "hello");
}

TEST(RenameIO, CreationErrorIsReported) {
  // An explicit directory skips the probing, so the error comes directly from creating the file.
  auto f = renameio::TempFile("/nonexistent-dir-for-test", "/nonexistent-dir-for-test/f");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message().rfind("open /nonexistent-dir-for-test/.f", 0), 0u)
      << f.error().Message();
  EXPECT_NE(f.error().Message().find(": no such file or directory"), std::string::npos);
}

}  // namespace
