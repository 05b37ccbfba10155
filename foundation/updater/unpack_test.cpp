/*
 * Exercises zip and GZIP unpacking against a registry in a test directory. The archives are built
 * here with libzip and zlib, stored under versioned names, registered and selected, and then
 * unpacked through the resource or its file handle. The tests compare content, permission bits and
 * exact error texts, and check after failures that neither a target nor anything in tmp is left.
 * Sizes at the cap and one byte beyond it pin down the limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/updater/fixture_test.hpp"
#include "foundation/updater/fs.hpp"
#include "foundation/updater/unpack.hpp"

namespace foundation::updater::testing {
namespace {

// One entry for makeZip to write. The mode carries the file type as well as the permissions, as
// st_mode does.
struct ZipEntry {
  std::string name;
  std::string content;
  bool dir = false;
  uint32_t mode = 0100644;  // recorded Unix mode
  bool store = false;       // no compression
};
// The default 0100644 is a regular file with 0644; tests pass other modes to see which bits
// survive the unpacking.
ZipEntry file(std::string name, std::string content, uint32_t mode = 0100644) {
  return ZipEntry{std::move(name), std::move(content), false, mode, false};
}
ZipEntry dir(std::string name) { return ZipEntry{std::move(name), "", true, 040755, false}; }
ZipEntry uncompressed(std::string name, std::string content) {
  return ZipEntry{std::move(name), std::move(content), false, 0100644, true};
}

// Writes a zip archive with libzip; entries keep their names as given.
void makeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int err = 0;
  // ZIP_TRUNCATE drops an archive already at the path, so table cases can write the same name
  // again and again.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.dir) {
      std::string n = e.name;
      // zip_dir_add appends the slash itself, so "d/" is recorded as "d/" either way.
      if (n.ends_with('/')) n.pop_back();
      idx = zip_dir_add(za, n.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument 0 leaves the buffer with the caller. libzip reads it as late as
      // zip_close, so the entries must live until then.
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (e.store) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    // Puts the mode into the upper 16 bits, where entryMode looks for it when the system is Unix.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     e.mode << 16);
  }
  // Only this call writes the archive to disk.
  ASSERT_EQ(zip_close(za), 0);
}

// Gives one complete GZIP member; joining two results makes a stream of two members.
std::string gzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the whole result, because the single deflate call with Z_FINISH must end the stream
  // at once.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Fixes the umask at 022 for each test, so that the permission bits expected below do not depend
// on the environment.
class UnpackTest : public RegistryFixture {
 protected:
  void SetUp() override {
    // Set before the base fixture runs, so that what it creates gets this umask too; TearDown
    // undoes both in reverse.
    oldMask_ = ::umask(022);
    RegistryFixture::SetUp();
  }
  void TearDown() override {
    RegistryFixture::TearDown();
    ::umask(oldMask_);
  }

  // A missing file also reads as an empty string, so an expected "" does not prove that the file
  // exists.
  std::string read(const std::string& rel) const {
    std::ifstream in(stored(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Keeps the set-ID and sticky bits in the result, so one that slipped through would fail the
  // comparison. A missing path gives 0.
  mode_t mode(const std::string& rel) const {
    struct stat st {};
    if (::lstat(stored(rel).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  bool tmpEmpty() const {
    std::error_code ec;
    // An error, such as a missing tmp directory, gives false and so counts as not empty.
    return std::filesystem::is_empty(stored("tmp"), ec);
  }
  // Adds the stored zip resource all/ui/assets.zip 0.2.4 with these entries.
  void assets(const std::vector<ZipEntry>& entries) {
    makeZip(stored("all/ui/assets_v0-2-4.zip"), entries);
    ASSERT_FALSE(reg_->AddResource("all/ui/assets.zip", "0.2.4", true, true, false));
    // Without a selected version UnpackArchive would return without an error and without
    // unpacking.
    reg_->SelectVersions();
  }
  Error unpackAssets() { return resource("all/ui/assets.zip")->UnpackArchive(); }

  const std::string target_ = "all/ui/assets_v0-2-4";
  mode_t oldMask_ = 0;
};

TEST_F(UnpackTest, ZipIsUnpackedBesideTheArchive) {
  assets({
      dir("a/"),
      file("a/b.txt", "inner"),
      file("/top.txt", "top"),
      file("run", "#!/bin/sh\n", 0106777),
      file("ro.txt", "ro", 0100444),
  });
  ASSERT_FALSE(unpackAssets());
  EXPECT_EQ(read(target_ + "/a/b.txt"), "inner");
  // The leading slash of "/top.txt" does not lead to the file system root; the entry lands in the
  // target.
  EXPECT_EQ(read(target_ + "/top.txt"), "top");
  // No set-user-ID, set-group-ID or world-writable bit from an archive.
  EXPECT_EQ(mode(target_ + "/run"), 0755u);
  // 0444 passes the mask 0755 and the umask 022 unchanged.
  EXPECT_EQ(mode(target_ + "/ro.txt"), 0444u);
  EXPECT_EQ(mode(target_), 0755u);
  EXPECT_TRUE(tmpEmpty());
  // Unpacked once: a second run finds the target and reads nothing.
  std::filesystem::remove(stored("all/ui/assets_v0-2-4.zip"));
  // With the archive gone, opening it would fail, so success shows that the existing directory
  // ended the call first.
  EXPECT_FALSE(unpackAssets());
}

// The exact text in each case shows which step refused the archive. "climbs out" and "archive over
// the cap" begin with an entry that unpacks well, so they also show that finished entries are
// removed.
TEST_F(UnpackTest, ZipFailuresLeaveNothingBehind) {
  const std::string work = stored("tmp/assets_v0-2-4");
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    uint64_t cap;
    std::string want;
  } cases[] = {
      {"climbs out",
       {file("ok.txt", "fine"), file("../x", "evil")},
       kMaxUnpackSize,
       "failed to extract archive file ../x: entry path leads outside of the destination"},
      {"climbs far",
       {file("a/../../../x", "evil")},
       kMaxUnpackSize,
       "failed to extract archive file a/../../../x: entry path leads outside of the destination"},
      {"no parent entry",
       {file("a/b", "orphan")},
       kMaxUnpackSize,
       "failed to extract archive file a/b: failed to open destination file " + work +
           "/a/b: open " + work + "/a/b: no such file or directory"},
      {"directory over a file",
       {file("d", "x"), dir("d/")},
       kMaxUnpackSize,
       "failed to extract archive file d/: failed to create directory " + work + "/d: mkdir " +
           work + "/d: file exists"},
      {"entry over the cap",
       {file("big", std::string(1001, 'b'))},
       1000,
       "failed to extract archive file big: unpacked size exceeds the limit of 1000 bytes"},
      {"archive over the cap",
       {file("one", std::string(600, '1')), file("two", std::string(600, '2'))},
       1000,
       "failed to extract archive file two: unpacked size exceeds the limit of 1000 bytes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case registers the same resource and version, so the earlier registration has to go
    // first.
    reg_->ResetResources();
    reg_->MaxUnpackSize = tc.cap;
    assets(tc.entries);
    Error e = unpackAssets();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), tc.want);
    EXPECT_FALSE(exists(target_));
    EXPECT_TRUE(tmpEmpty());
    // Places where a climbing entry could land. From the work directory in tmp, "a/../../../x"
    // leads to "x"; seen from the target it would be "all/x", and "../x" would be "all/ui/x". From
    // the work directory "../x" is "tmp/x", which tmpEmpty would notice.
    EXPECT_FALSE(exists("x"));
    EXPECT_FALSE(exists("all/ui/x"));
    EXPECT_FALSE(exists("all/x"));
  }
  // At the cap exactly is fine.
  reg_->ResetResources();
  reg_->MaxUnpackSize = 1000;
  // The budget of 1000 covers the entry and ends at 0; only a further byte would be refused.
  assets({file("exact", std::string(1000, 'e'))});
  ASSERT_FALSE(unpackAssets());
  EXPECT_EQ(read(target_ + "/exact").size(), 1000u);
}

TEST_F(UnpackTest, ZipTargetAndArchiveProblems) {
  // A file at the target blocks and stays.
  assets({file("x", "x")});
  put(target_, "mine");
  // The call returns before its cleanup is set up, which is why the foreign file survives.
  Error blocked = unpackAssets();
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked.Message(), "destination for unpacking is blocked by file: assets_v0-2-4");
  EXPECT_EQ(read(target_), "mine");
  std::filesystem::remove(stored(target_));

  // Not an archive.
  put("all/ui/assets_v0-2-4.zip", "not a zip archive at all");
  Error notZip = unpackAssets();
  ASSERT_TRUE(notZip);
  // The part after the colon is libzip's own text for the error code.
  EXPECT_EQ(notZip.Message(), "failed to open zip reader: Not a zip archive");
  EXPECT_FALSE(exists(target_));

  // Corrupt content: the checksum fails.
  makeZip(stored("all/ui/assets_v0-2-4.zip"), {uncompressed("data", "the quick brown fox")});
  {
    // The entry is stored uncompressed, so its text can be found in the archive. Replacing it with
    // the same number of bytes keeps all offsets valid and leaves only the checksum wrong.
    std::fstream f(stored("all/ui/assets_v0-2-4.zip"),
                   std::ios::in | std::ios::out | std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    size_t at = ss.str().find("quick");
    ASSERT_NE(at, std::string::npos);
    // The seek is also needed to switch the file stream from reading to writing.
    f.seekp(static_cast<std::streamoff>(at));
    f.write("QUICK", 5);
  }
  Error crc = unpackAssets();
  ASSERT_TRUE(crc);
  // Only the start is compared, as the rest comes from libzip.
  EXPECT_TRUE(crc.Message().starts_with("failed to extract archive file data: ")) << crc.Message();
  EXPECT_FALSE(exists(target_));
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(UnpackTest, UnpackResourcesCombinesFailures) {
  // One good archive, one file that is no zip, one with a blocked target and one without a
  // version. "all/other.zip" is registered below but left out here, so it must stay packed.
  reg_->AutoUnpack = {"all/ui/assets.zip", "all/data.bin", "all/blocked.zip", "all/nosel.zip"};
  assets({file("f", "f")});
  put("all/data_v1-0-0.bin");
  ASSERT_FALSE(reg_->AddResource("all/data.bin", "1.0.0", true, false, false));
  makeZip(stored("all/blocked_v1-0-0.zip"), {file("f", "f")});
  put("all/blocked_v1-0-0", "file in the way");
  ASSERT_FALSE(reg_->AddResource("all/blocked.zip", "1.0.0", true, false, false));
  // A resource left without versions has nothing selected.
  EXPECT_TRUE(reg_->AddResource("all/nosel.zip", "not a version", true, false, false));
  makeZip(stored("all/other_v1-0-0.zip"), {file("f", "f")});
  ASSERT_FALSE(reg_->AddResource("all/other.zip", "1.0.0", true, false, false));
  reg_->SelectVersions();

  Error e = reg_->UnpackResources();
  ASSERT_TRUE(e);
  const std::string m = e.Message();
  EXPECT_NE(m.find("all/data.bin: unsupported file type for unpacking"), std::string::npos) << m;
  EXPECT_NE(m.find("all/blocked.zip: destination for unpacking is blocked by file: blocked_v1-0-0"),
            std::string::npos)
      << m;
  // Nothing selected counts as success, so this id must not show up among the failures.
  EXPECT_EQ(m.find("nosel"), std::string::npos) << m;
  // The good archive is unpacked although others in the same run failed.
  EXPECT_EQ(read(target_ + "/f"), "f");
  EXPECT_FALSE(exists("all/other_v1-0-0"));
}

// Adds a stored GZIP file to the zip fixture; the tests reach it through its file handle, not
// through UnpackArchive.
class GzipTest : public UnpackTest {
 protected:
  // Stores content as all/intel/geo_v1-2-3.mmdb.gz and gives its handle.
  File geo(const std::string& stored) {
    put("all/intel/geo_v1-2-3.mmdb.gz", stored);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_FALSE(reg_->AddResource("all/intel/geo.mmdb.gz", "1.2.3", true, true, false));
    auto f = resource("all/intel/geo.mmdb.gz")->GetFile();
    EXPECT_TRUE(f);
    return *f;
  }
  const std::string unpacked_ = "all/intel/geo_v1-2-3.mmdb";
};

TEST_F(GzipTest, UnpacksOnceToTheTarget) {
  // Two members in a row must read as one text, which takes the reader through its reset between
  // members.
  File f = geo(gzip("first member, ") + gzip("second member"));
  auto p = f.Unpack(".gz", UnpackGZIP);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, stored(unpacked_));
  EXPECT_EQ(read(unpacked_), "first member, second member");
  EXPECT_EQ(mode(unpacked_), 0600u);
  EXPECT_TRUE(tmpEmpty());

  // Whatever is at the target is taken as it is, without reading.
  put(unpacked_, "");
  // Counts how often the unpacker runs: a target that exists must be returned without calling it.
  int calls = 0;
  Unpacker counting = [&](Reader& in) {
    ++calls;
    return UnpackGZIP(in);
  };
  auto again = f.Unpack(".gz", counting);
  ASSERT_TRUE(again);
  EXPECT_EQ(read(unpacked_), "");
  // A suffix the path does not end with names the stored file itself.
  auto same = f.Unpack(".zip", counting);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, f.Path());
  EXPECT_EQ(calls, 0);
  // An empty suffix adds "-unpacked".
  auto plain = f.Unpack("", counting);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, f.Path() + "-unpacked");
  EXPECT_EQ(calls, 1);
}

TEST_F(GzipTest, FailuresLeaveNoTarget) {
  const std::string data(5000, 'g');
  const std::string packed = gzip(data);
  // The first case fails in CappedReader when the total reaches 5000. Cutting 10 bytes removes the
  // 8-byte trailer and the last two bytes of compressed data. "not gzip" and "empty" already fail
  // while the header is read, and the junk is refused as the header of a second member.
  struct Case {
    const char* name;
    std::string stored;
    uint64_t cap;
    std::string want;  // a part of the error text
  } cases[] = {
      {"over the cap", packed, 4999, "unpacked size exceeds the limit of 4999 bytes"},
      {"cut short", packed.substr(0, packed.size() - 10), kMaxUnpackSize, "gzip: unexpected EOF"},
      {"not gzip", "plain text, not compressed", kMaxUnpackSize, "gzip: incorrect header check"},
      {"empty", "", kMaxUnpackSize, "gzip: EOF"},
      {"garbage after a member", packed + "junk", kMaxUnpackSize, "gzip: incorrect header check"},
      {"bad checksum",
       [&] {
         std::string s = packed;
         // The last 8 bytes are the checksum and the length, 4 bytes each, so the sixth from the
         // end is within the checksum.
         s[s.size() - 6] ^= 0x55;
         return s;
       }(),
       kMaxUnpackSize, "gzip: incorrect data check"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reg_->ResetResources();
    reg_->MaxUnpackSize = tc.cap;
    File f = geo(tc.stored);
    auto p = f.Unpack(".gz", UnpackGZIP);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Message().find(tc.want), std::string::npos) << p.error().Message();
    EXPECT_FALSE(exists(unpacked_));
    EXPECT_TRUE(tmpEmpty());
  }
  // At the cap exactly is fine.
  reg_->ResetResources();
  reg_->MaxUnpackSize = 5000;
  File f = geo(packed);
  ASSERT_TRUE(f.Unpack(".gz", UnpackGZIP));
  EXPECT_EQ(read(unpacked_), data);

  // A stored file that is gone.
  std::filesystem::remove(stored(unpacked_));
  // The unpacked file was removed first; otherwise Unpack would return it and never try to open
  // the stored one.
  std::filesystem::remove(f.Path());
  auto gone = f.Unpack(".gz", UnpackGZIP);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotExist(gone.error())) << gone.error().Message();
}

}  // namespace
}  // namespace foundation::updater::testing
