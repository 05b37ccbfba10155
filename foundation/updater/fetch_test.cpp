/*
 * Exercises the registry's download side against a local HTTP test server whose faults are set per
 * path: single files, index files, and the update cycle that fetches newer releases. A typical
 * test puts content or a fault on the server, registers versions with AddResource or an index,
 * runs one registry call, then compares the error text, the stored bytes, the requests the server
 * recorded and the temporary folder. The fixture links the registry to the server's mirrors and
 * shortens the retry waits, so tests change reg_ fields before the call they are meant to affect.
 * Errors convert to true on failure, so ASSERT_FALSE around a registry call means it succeeded.
 * One test starts its own binary again on a small tmpfs to see how downloads behave when disk
 * space is short.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <optional>
#include <thread>

#include "foundation/concurrency/spawn.hpp"
#include "foundation/concurrency/spawn_testing.hpp"
#include "foundation/httpclient/tls_server_test.hpp"
#include "foundation/log/capture_test.hpp"
#include "foundation/log/log.hpp"
#include "foundation/updater/fixture_test.hpp"
#include "foundation/updater/fs.hpp"
#include "foundation/updater/testserver/server.hpp"

namespace foundation::updater::testing {
namespace {

using namespace std::chrono_literals;
using testserver::Fault;
using testserver::Server;

// Joins a registry to a running test server and adds helpers that look at the outcome from
// outside: stored bytes, permission bits, leftover temporary files and exported flags. An
// identifier and its version map to one storage path, used on the server as well: all/x.bin at
// 1.0.0 is all/x_v1-0-0.bin.
class FetchTest : public RegistryFixture {
 protected:
  void SetUp() override {
    // The base set-up goes first, because the lines after it already write through reg_.
    RegistryFixture::SetUp();
    reg_->UpdateURLs = srv_.URLs();
    reg_->Online = true;
    // Waits between tries are multiples of this unit, so 5 ms keeps even a test that uses up all
    // its tries short.
    reg_->RetryWaitUnit = kUnit;
    // These options govern calls that take no client, such as GetFile. Tests that call fetchFile,
    // fetchData or makeRequest directly pass client_, which is given the same two limits.
    reg_->ClientOptions.ConnectTimeout = 2s;
    reg_->ClientOptions.Timeout = 10s;
  }

  // A file that cannot be opened reads as an empty string, so a comparison with non-empty content
  // also shows that the file is there.
  std::string read(const std::string& rel) const {
    std::ifstream in(stored(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Gives 0 for a file that is missing. The mask drops the file type and keeps the permission bits
  // together with setuid, setgid and sticky, so an unexpected special bit would fail a comparison
  // with 0755.
  mode_t mode(const std::string& rel) const {
    struct stat st {};
    if (::stat(stored(rel).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // Entries of the temporary directory.
  size_t tmpEntries() const {
    // Counts direct entries only. A folder that cannot be opened sets ec and counts as 0, so a
    // temporary folder that does not exist passes as empty.
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(stored("tmp"), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }
  // The quoted request URL of path on a mirror.
  std::string quotedURL(const std::string& path, int mirror = 0) const {
    std::string base = srv_.URL(mirror);
    // Adds the slash only where the base has none, so the result matches the URL in the registry's
    // messages character for character.
    if (!base.ends_with('/')) base += '/';
    return "\"" + base + path + "\"";
  }
  // Finds the live version object that fetchFile needs. Callers dereference the result directly,
  // so the version must have been added before; otherwise it is null.
  std::shared_ptr<ResourceVersion> version(const std::string& id, const std::string& v) {
    auto r = resource(id);
    for (const auto& rv : r->Versions) {
      if (rv->VersionNumber == v) return rv;
    }
    return nullptr;
  }
  // Reads the Available flag from an exported copy of the resource. An unknown version gives
  // false, the same as one that is not available, but the resource itself must exist.
  bool available(const std::string& id, const std::string& v) {
    ExportedResource exported = resource(id)->Export();
    for (const auto& e : *exported.Versions) {
      if (e.VersionNumber == v) return e.Available;
    }
    return false;
  }

  static constexpr std::chrono::milliseconds kUnit{5};
  // Declared before client_, so the server outlives the client when the fixture is torn down.
  Server srv_;
  httpclient::Client client_{[] {
    httpclient::Options o;
    o.ConnectTimeout = 2s;
    o.Timeout = 10s;
    return o;
  }()};
  concurrency::Context bg_ = concurrency::Context::Background();
};

TEST_F(FetchTest, GetFileAlternatesMirrorsWithGrowingWaits) {
  const std::string path = "all/intel/x_v1-0-0.bin";
  srv_.Put(path, "payload");
  // Four failures use up tries 0 to 3, so only the fifth and last try can succeed. That makes
  // every wait and both mirrors visible in one call.
  srv_.SetFault(path, Fault::FailingFirst(4, 503));
  ASSERT_FALSE(reg_->AddResource("all/intel/x.bin", "1.0.0", false, true, false));

  auto f = reg_->GetFile("all/intel/x.bin");
  ASSERT_TRUE(f) << f.error().Message();
  auto reqs = srv_.RequestsFor(path);
  ASSERT_EQ(reqs.size(), 5u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    // The try number picks the mirror: tries 0, 2 and 4 go to mirror 0, tries 1 and 3 to mirror 1.
    EXPECT_EQ(reqs[i].Mirror, static_cast<int>(i % 2)) << "try " << i;
    if (i > 0) {
      // The wait before try i is at least i squared units: 5, 20, 45 and 80 ms with the 5 ms unit.
      // Only the lower bound is checked, since a busy machine may add to it.
      EXPECT_GE(reqs[i].At - reqs[i - 1].At, kUnit * static_cast<int>(i * i))
          << "wait before try " << i;
    }
  }
  EXPECT_EQ(read(path), "payload");
  // Fetched resources end up executable, unlike index files, which are stored with 0644.
  EXPECT_EQ(mode(path), 0755u);
  EXPECT_EQ(tmpEntries(), 0u);
  EXPECT_EQ(f->Path(), stored(path));
  auto e = resource("all/intel/x.bin")->Export();
  ASSERT_TRUE(e.ActiveVersion);
  EXPECT_EQ(e.ActiveVersion->VersionNumber, "1.0.0");
  // A download by GetFile leaves the flag alone.
  EXPECT_FALSE(e.Versions->front().Available);
}

TEST_F(FetchTest, GetFileFailsAfterFiveTries) {
  ASSERT_FALSE(reg_->AddResource("all/gone.bin", "2.0.0", false, true, false));
  auto f = reg_->GetFile("all/gone.bin");
  ASSERT_FALSE(f);
  // The error comes from the last try. That is number 4, an even one, so the message names mirror
  // 0.
  EXPECT_EQ(f.error().Message(),
            "failed to fetch " + quotedURL("all/gone_v2-0-0.bin", 0) + ": 404 404 Not Found");
  EXPECT_EQ(srv_.RequestsFor("all/gone_v2-0-0.bin").size(), 5u);
  EXPECT_FALSE(exists("all/gone_v2-0-0.bin"));
  EXPECT_EQ(tmpEntries(), 0u);
}

TEST_F(FetchTest, GetFileWithoutRequest) {
  // Unknown identifier.
  auto f = reg_->GetFile("all/unknown.bin");
  ASSERT_FALSE(f);
  EXPECT_TRUE(errors::Is(f.error(), ErrNotFound()));
  // Stored: handed out and marked active, nothing fetched.
  put("all/here_v1-0-0.bin");
  // The third argument marks the version as available, which matches the file just put in storage;
  // this is what lets GetFile answer without a request.
  ASSERT_FALSE(reg_->AddResource("all/here.bin", "1.0.0", true, false, false));
  auto here = reg_->GetFile("all/here.bin");
  ASSERT_TRUE(here);
  EXPECT_EQ(resource("all/here.bin")->Export().ActiveVersion->VersionNumber, "1.0.0");
  // Not stored while offline.
  ASSERT_FALSE(reg_->AddResource("all/remote.bin", "1.0.0", false, true, false));
  reg_->Online = false;
  auto remote = reg_->GetFile("all/remote.bin");
  ASSERT_FALSE(remote);
  EXPECT_TRUE(errors::Is(remote.error(), ErrNotAvailableLocally()));
  // The server was never contacted in any of the three cases, including the stored one, which ran
  // while the registry was still online.
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

TEST_F(FetchTest, FetchFileChecksTheLength) {
  ASSERT_FALSE(reg_->AddResource("all/cut.bin", "1.0.0", false, true, false));
  ASSERT_FALSE(reg_->AddResource("all/chunked.bin", "1.0.0", false, true, false));
  srv_.Put("all/cut_v1-0-0.bin", std::string(100, 'c'));
  // The server announces 100 bytes but sends 50, so the count of written bytes gives the cut away.
  srv_.SetFault("all/cut_v1-0-0.bin", Fault::Truncated());
  srv_.Put("all/chunked_v1-0-0.bin", std::string(100, 'k'));
  // All 100 bytes arrive, but a chunked answer carries no length, which shows up as -1. A download
  // whose length cannot be confirmed is refused even when it is complete.
  srv_.SetFault("all/chunked_v1-0-0.bin", Fault::ChunkedBody());
  struct Case {
    std::string id, path, want;
  } cases[] = {
      {"all/cut.bin", "all/cut_v1-0-0.bin",
       "failed to finish download of " + quotedURL("all/cut_v1-0-0.bin") +
           ": written 50 out of 100 bytes"},
      {"all/chunked.bin", "all/chunked_v1-0-0.bin",
       "failed to finish download of " + quotedURL("all/chunked_v1-0-0.bin") +
           ": written 100 out of -1 bytes"},
  };
  for (const auto& tc : cases) {
    // Try number 0 means no wait beforehand and mirror 0, which is also the mirror quotedURL uses
    // by default.
    Error e = reg_->fetchFile(bg_, client_, *version(tc.id, "1.0.0"), 0);
    ASSERT_TRUE(e) << tc.id;
    EXPECT_EQ(e.Message(), tc.want);
    EXPECT_FALSE(exists(tc.path)) << tc.id;
    EXPECT_EQ(tmpEntries(), 0u) << tc.id;
  }
}

// A body that runs past the cap stops there, whether its length was
// announced (refused before anything is written), wrong, or never given;
// the stored version stays and no temporary file is left.
TEST_F(FetchTest, DownloadsStopAtTheCap) {
  // This is the 1048576 in the messages below. The cases sit on both sides of it: 1048577 bytes
  // must fail, exactly 1048576 must be stored.
  constexpr uint64_t kCap = 1 << 20;
  reg_->MaxDownloadSize = kCap;
  const std::string id = "all/big.bin";
  const std::string path = "all/big_v2-0-0.bin";
  put("all/big_v1-0-0.bin", "old version");
  ASSERT_FALSE(reg_->AddResource(id, "1.0.0", true, false, false));
  ASSERT_FALSE(reg_->AddResource(id, "2.0.0", false, true, false));
  const std::string url = quotedURL(path);
  struct Case {
    const char* name;
    std::string content;  // served when no fault is set
    Fault fault;
    bool hasFault;
    std::string want;  // empty: stored
  } cases[] = {
      {"announced far past the cap", "", Fault::EndlessBody(1000000000000), true,
       "failed to download " + url +
           ": announced length of 1000000000000 bytes exceeds the limit of 1048576 bytes"},
      {"endless and chunked", "", Fault::EndlessBody(), true,
       "failed to download " + url + ": body exceeds the limit of 1048576 bytes"},
      {"one byte past the cap, announced", std::string(kCap + 1, 'x'), {}, false,
       "failed to download " + url +
           ": announced length of 1048577 bytes exceeds the limit of 1048576 bytes"},
      {"one byte past the cap, chunked", std::string(kCap + 1, 'x'), Fault::ChunkedBody(), true,
       "failed to download " + url + ": body exceeds the limit of 1048576 bytes"},
      {"announced below the cap, sent without end", "", Fault::EndlessBody(kCap / 2), true, ""},
      {"exactly the cap", std::string(kCap, 'x'), {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.Put(path, c.content);
    // A fault stays on its path until it is replaced or cleared, so a case without one has to
    // remove what the previous case set.
    if (c.hasFault) {
      srv_.SetFault(path, c.fault);
    } else {
      srv_.ClearFault(path);
    }
    // Clears away a file stored by an earlier case, so the checks on whether it exists speak about
    // this case alone.
    std::filesystem::remove(stored(path));
    Error e = reg_->fetchFile(bg_, client_, *version(id, "2.0.0"), 0);
    if (c.want.empty()) {
      ASSERT_FALSE(e) << e.Message();
      // Among the cases that succeed, empty content marks the one served by the endless body,
      // which ends at its announced half of the cap; the other one has exactly the cap.
      EXPECT_EQ(std::filesystem::file_size(stored(path)), c.content.empty() ? kCap / 2 : kCap);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), c.want);
      EXPECT_FALSE(exists(path));
    }
    EXPECT_EQ(read("all/big_v1-0-0.bin"), "old version");
    EXPECT_EQ(tmpEntries(), 0u);
  }
  // Through the update cycle: the new version is not taken, the old one
  // stays selected.
  srv_.SetFault(path, Fault::EndlessBody());
  std::filesystem::remove(stored(path));
  // A download that fails does not make the cycle fail. The only trace checked here is that the
  // version stays unavailable.
  ASSERT_FALSE(reg_->DownloadUpdates(bg_));
  EXPECT_FALSE(available(id, "2.0.0"));
  // Selection runs again while offline and has to settle on 1.0.0, the version whose file is still
  // in storage.
  reg_->Online = false;
  reg_->SelectVersions();
  EXPECT_EQ(selected(id), "1.0.0");
  EXPECT_EQ(read("all/big_v1-0-0.bin"), "old version");
  EXPECT_EQ(tmpEntries(), 0u);
}

// Runs the current test again in a private mount namespace, with the
// temporary folder on a tmpfs of mib MiB, and reports its outcome. Empty
// when it passed; "skip: ..." when no such namespace can be made here.
std::string runOnSmallDisk(int mib) {
  std::string dir = std::filesystem::temp_directory_path().string() + "/updater_disk_XXXXXX";
  // mkdtemp replaces the X characters in place, so from here on dir holds the real folder name.
  if (::mkdtemp(dir.data()) == nullptr) return "cannot make a folder for the small disk";
  std::string unshare;
  // Plain unshare -m needs privileges. The second form also creates a user namespace with the
  // caller mapped to root, which many systems allow to ordinary users. Each is tried on the
  // command true, and the first that works is used.
  for (const char* u : {"unshare -m", "unshare -rm"}) {
    if (std::system((std::string(u) + " true 2>/dev/null").c_str()) == 0) {
      unshare = u;
      break;
    }
  }
  if (unshare.empty()) {
    std::filesystem::remove(dir);
    return "skip: no mount namespace (unshare -m refused)";
  }
  // The name of the running test becomes the filter of the child, so the child runs this one test
  // and nothing else.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The variable tells the child that it is already on the small disk, which stops it from
  // starting another child, and TMPDIR moves its temporary files onto the tmpfs. Inside the shell
  // script $0 is the folder, $1 the test binary and $2 the filter. Exit code 77 is kept for a
  // failed mount, so the parent can tell that from a failed test.
  const std::string cmd = "GW_UPDATER_SMALL_DISK=1 TMPDIR='" + dir + "' " + unshare +
                          " -- sh -c 'mount -t tmpfs -o size=" + std::to_string(mib) +
                          "m tmpfs \"$0\" || exit 77; exec \"$1\" --gtest_filter=\"$2\"' '" + dir +
                          "' '" + self + "' '" + filter + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  // The tmpfs was mounted only in the child's namespace. Seen from here the folder is still empty,
  // so a plain remove is enough.
  std::filesystem::remove(dir);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return "skip: cannot mount a tmpfs: " + out;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the run on the small disk failed:\n" + out;
  // gtest also exits with 0 when the filter matches nothing or the test was skipped, so success
  // requires the summary line that counts one passed test.
  if (out.find("[  PASSED  ] 1 test") == std::string::npos) return "no test ran:\n" + out;
  return "";
}

// Uses the blocks available to unprivileged processes, not all free blocks, counted in
// fragment-size units as statvfs defines them. Returns 0 when the call fails.
uint64_t freeBytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// On a disk smaller than the cap, a download takes at most half the free
// space, and downloads side by side share what is left: the disk never
// fills, the errors say why, and the stored version stays.
TEST_F(FetchTest, DownloadsLeaveFreeSpaceOnASmallDisk) {
  // Without the variable this is the parent: it only starts the child and passes on its outcome.
  // The rest of the test runs in the child alone.
  if (std::getenv("GW_UPDATER_SMALL_DISK") == nullptr) {
    const std::string outcome = runOnSmallDisk(16);
    // Six is the length of the prefix, so what remains is the bare reason.
    if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome.substr(6);
    EXPECT_EQ(outcome, "");
    return;
  }
  const std::string tmp = stored("tmp");
  // The tmpfs has 16 MiB, so 17 MiB or more free means the temporary folder ended up on some other
  // disk, and filling that one must not be attempted.
  ASSERT_LT(freeBytes(tmp), 17u << 20) << "not on the small disk";
  put("all/big_v1-0-0.bin", "old version");
  ASSERT_FALSE(reg_->AddResource("all/big.bin", "1.0.0", true, false, false));
  ASSERT_FALSE(reg_->AddResource("all/big.bin", "2.0.0", false, true, false));
  const std::string path = "all/big_v2-0-0.bin";
  const std::string url = quotedURL(path);

  // One download: half of what is free, or the cap when that is less.
  struct Case {
    int64_t announced;
    uint64_t cap;
    const char* want;  // with the limit and the free space to read
  } cases[] = {
      {-1, kMaxUnpackSize,
       "body exceeds the limit of %lu bytes (half of the %lu bytes free in the storage)"},
      {1000000000000, kMaxUnpackSize,
       "announced length of 1000000000000 bytes exceeds the limit of %lu bytes (half of the %lu "
       "bytes free in the storage)"},
      {-1, 1 << 20, "body exceeds the limit of %lu bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    reg_->MaxDownloadSize = c.cap;
    srv_.SetFault(path, Fault::EndlessBody(c.announced));
    const uint64_t before = freeBytes(tmp);
    Error e = reg_->fetchFile(bg_, client_, *version("all/big.bin", "2.0.0"), 0);
    ASSERT_TRUE(e);
    uint64_t limit = 0, usable = 0;
    const std::string head = "failed to download " + url + ": ";
    const std::string m = e.Message();
    ASSERT_TRUE(m.starts_with(head)) << m;
    // With about 16 MiB free, half is about 8 MiB. The 1 MiB cap is lower, so it is the limit and
    // the message does not mention free space. With the larger cap, half of the free space
    // decides.
    if (c.cap < before / 2) {
      EXPECT_EQ(m, head + "body exceeds the limit of " + std::to_string(c.cap) + " bytes");
    } else {
      ASSERT_EQ(std::sscanf(m.c_str() + head.size(), c.want, &limit, &usable), 2) << m;
      EXPECT_EQ(limit, usable / 2);
      // Exact equality is possible because nothing else writes to this tmpfs between the
      // measurement and the download.
      EXPECT_EQ(usable, before);
    }
    EXPECT_EQ(freeBytes(tmp), before) << "nothing is left behind";
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(tmpEntries(), 0u);
  }
  reg_->MaxDownloadSize = kMaxUnpackSize;
  // all/big.bin still has a newer release than the stored one, so the cycle below tries it too.
  // Left in place, its endless body would run into the limit as well and upset the count of three
  // messages.
  srv_.ClearFault(path);

  // Three at once: while they run, the disk keeps free space.
  const uint64_t before = freeBytes(tmp);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "all/endless" + std::to_string(i);
    ASSERT_FALSE(reg_->AddResource(id + ".bin", "1.0.0", false, true, false));
    srv_.SetFault(id + "_v1-0-0.bin", Fault::EndlessBody());
    // Nothing of these resources is stored or in use, so only being mandatory makes the cycle
    // fetch them.
    reg_->MandatoryUpdates.push_back(id + ".bin");
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> leastFree{before};
  // Samples the free space about every 200 microseconds while the downloads run. This thread is
  // the only one that writes leastFree, so a separate load and store cannot lose an update.
  std::thread watcher([&] {
    while (!done.load()) {
      const uint64_t f = freeBytes(tmp);
      if (f < leastFree.load()) leastFree.store(f);
      std::this_thread::sleep_for(200us);
    }
  });
  log::testing::LogCapture logs;
  ASSERT_FALSE(reg_->DownloadUpdates(bg_));
  done.store(true);
  watcher.join();
  // One message for each of the three endless downloads, and no write that failed for lack of
  // space.
  EXPECT_EQ(logs.Count("body exceeds the limit of"), 3u) << logs.All();
  EXPECT_EQ(logs.Count("no space left"), 0u) << logs.All();
  // If three downloads in turn each take half of what is left, one eighth remains, about 2 of 16
  // MiB. The bound of one sixteenth leaves room below that.
  EXPECT_GT(leastFree.load(), before / 16);
  EXPECT_EQ(freeBytes(tmp), before);
  EXPECT_EQ(tmpEntries(), 0u);
  EXPECT_EQ(read("all/big_v1-0-0.bin"), "old version");
}

TEST_F(FetchTest, RequestsCarryUserAgentOnlyWhenSet) {
  srv_.Put("all/a_v1-0-0.bin", "a");
  ASSERT_FALSE(reg_->AddResource("all/a.bin", "1.0.0", false, true, false));
  // fetchFile downloads even when the file is already stored, so calling it twice for one version
  // gives two requests to compare.
  ASSERT_FALSE(reg_->fetchFile(bg_, client_, *version("all/a.bin", "1.0.0"), 0));
  reg_->UserAgent = "Core";
  ASSERT_FALSE(reg_->fetchFile(bg_, client_, *version("all/a.bin", "1.0.0"), 0));
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].HasHeader("user-agent"));
  EXPECT_EQ(reqs[1].Headers["user-agent"], "Core");
  for (const auto& r : reqs) {
    EXPECT_FALSE(r.HasHeader("accept-encoding"));
    // Both calls used try number 0, so both went to the first mirror.
    EXPECT_EQ(r.Target, "/mirror0/all/a_v1-0-0.bin");
  }
}

// An update server reached over https is never left for plain http.
TEST_F(FetchTest, HttpsUpdateServerRedirectingToHttpFails) {
  httpclient::testing::TLSServer tls;
  // Start returns the reason when the TLS server cannot run here, and an empty string on success.
  // It is given the plain server's URL, which is where its to-http/ paths redirect.
  if (std::string why = tls.Start(srv_.URL(0)); !why.empty()) GTEST_SKIP() << why;
  // Makes the client accept the certificate of the test server; without it the handshake would
  // fail before any redirect is seen.
  reg_->ClientOptions.CAFile = tls.CAFile();
  const std::string path = "all/x_v1-0-0.bin";
  srv_.Put(path, "over plain http");
  ASSERT_FALSE(reg_->AddResource("all/x.bin", "1.0.0", false, true, false));

  reg_->UpdateURLs = {tls.URL("to-http/")};
  auto f = reg_->GetFile("all/x.bin");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "failed to make request to \"" + tls.URL("to-http/" + path) +
                                     "\": refused redirect to \"" + srv_.URL(0) + path +
                                     "\": an https request follows https redirects only");
  // The plain server has the file ready, so an empty list shows that the redirect was refused
  // before a request was sent, not that the download failed later.
  EXPECT_TRUE(srv_.RequestsFor(path).empty());
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(tmpEntries(), 0u);

  reg_->UpdateURLs = {tls.URL("to-https/")};
  f = reg_->GetFile("all/x.bin");
  ASSERT_TRUE(f) << f.error().Message();
  // The two servers hold different content, so the bytes show that the file came over TLS.
  EXPECT_EQ(read(path), "over tls");
}

TEST_F(FetchTest, MakeRequestErrors) {
  reg_->UpdateURLs.clear();
  // With no URL there is no mirror to pick, and the call has to say so instead of trying.
  auto none = reg_->makeRequest(bg_, client_, "all/a_v1-0-0.bin", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no update URLs configured");

  reg_->UpdateURLs = {"::not a url"};
  auto bad = reg_->makeRequest(bg_, client_, "x", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to parse update URL \"::not a url\": "))
      << bad.error().Message();

  reg_->UpdateURLs = {srv_.URL(0)};
  srv_.SetFault("redir", Fault::Redirect("/mirror1/target"));
  srv_.Put("target", "t");
  auto redirected = reg_->makeRequest(bg_, client_, "redir", 0);
  ASSERT_TRUE(redirected) << redirected.error().Message();
  // The redirect leads to the other mirror's path on the same server and is followed, so the
  // status is that of the target, not the 3xx answer.
  EXPECT_EQ(redirected->Response->StatusCode(), 200);
}

TEST_F(FetchTest, FetchDataBoundsWhatItHolds) {
  srv_.Put("stable.json", "{}");
  auto ok = reg_->fetchData(bg_, client_, "stable.json", 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{}");

  // One byte over the index limit, which the expected message shows to be 16777216; the announced
  // length alone is enough to refuse it.
  srv_.Put("big.json", std::string(kMaxIndexFileSize + 1, ' '));
  auto big = reg_->fetchData(bg_, client_, "big.json", 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "failed to download " + quotedURL("big.json") +
                                       ": announced length of 16777217 bytes exceeds the limit "
                                       "of 16777216 bytes");
  // The same content without an announced length: the excess can be noticed only while the body is
  // being read.
  srv_.SetFault("big.json", Fault::ChunkedBody());
  auto bigChunked = reg_->fetchData(bg_, client_, "big.json", 0);
  ASSERT_FALSE(bigChunked);
  EXPECT_NE(bigChunked.error().Message().find("exceeds the limit"), std::string::npos);

  srv_.Put("chunked.json", "{}");
  // Index data follows the same rule as files: two bytes arrived, but no length was given to
  // confirm them, so the result is refused.
  srv_.SetFault("chunked.json", Fault::ChunkedBody());
  auto chunked = reg_->fetchData(bg_, client_, "chunked.json", 0);
  ASSERT_FALSE(chunked);
  EXPECT_EQ(chunked.error().Message(), "failed to finish download of " + quotedURL("chunked.json") +
                                           ": written 2 out of -1 bytes");
}

TEST_F(FetchTest, CancelledWaitIsAnError) {
  srv_.Put("all/a_v1-0-0.bin", "a");
  ASSERT_FALSE(reg_->AddResource("all/a.bin", "1.0.0", false, true, false));
  auto [ctx, cancel] = concurrency::WithCancel(bg_);
  cancel();
  // A try number above 0 starts with a wait, and that wait is where the cancelled context must end
  // the call. Hence no request reaches the server in either case.
  Error file = reg_->fetchFile(ctx, client_, *version("all/a.bin", "1.0.0"), 1);
  ASSERT_TRUE(file);
  EXPECT_TRUE(errors::Is(file, concurrency::ErrCanceled())) << file.Message();
  auto data = reg_->fetchData(ctx, client_, "stable.json", 2);
  ASSERT_FALSE(data);
  EXPECT_TRUE(errors::Is(data.error(), concurrency::ErrCanceled()));
  EXPECT_EQ(srv_.RequestCount(), 0u);
  EXPECT_FALSE(exists("all/a_v1-0-0.bin"));
}

TEST_F(FetchTest, HangingServerEndsInTimeOut) {
  srv_.SetFault("all/h_v1-0-0.bin", Fault::Hanging());
  ASSERT_FALSE(reg_->AddResource("all/h.bin", "1.0.0", false, true, false));
  // The limit holds for each try: five tries of 200 ms plus waits of at least 150 ms come to a
  // little over one second, far from the 10 s bound below.
  reg_->ClientOptions.Timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto f = reg_->GetFile("all/h.bin");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(f);
  EXPECT_TRUE(httpclient::IsTimeout(f.error())) << f.error().Message();
  EXPECT_TRUE(f.error().Message().starts_with("failed to make request to " +
                                              quotedURL("all/h_v1-0-0.bin", 0) + ": "))
      << f.error().Message();
  EXPECT_EQ(srv_.RequestsFor("all/h_v1-0-0.bin").size(), 5u);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(tmpEntries(), 0u);
}

TEST_F(FetchTest, UpdateIndexesAppliesAuthorityAndStoresBytes) {
  const std::string intel =
      "{\"all/intel/lists/index.dsd\": \"2023.1.2\",\n \"linux_amd64/app\": \"9.9.9\"}";
  const std::string stable = "{\"linux_amd64/core/tool\":\"1.2.3\"}";
  srv_.Put("all/intel/intel.json", intel);
  srv_.Put("stable.json", stable);
  reg_->AddIndex({"all/intel/intel.json", false});
  reg_->AddIndex({"stable.json", false});
  reg_->AddIndex({"beta.json", true});  // missing on the server

  // Two of the three indexes load, and that is enough for success even though beta.json fails.
  ASSERT_FALSE(reg_->UpdateIndexes(bg_));
  EXPECT_EQ(read("all/intel/intel.json"), intel);
  EXPECT_EQ(read("stable.json"), stable);
  EXPECT_EQ(mode("stable.json"), 0644u);
  EXPECT_FALSE(exists("beta.json"));
  EXPECT_EQ(versions("all/intel/lists/index.dsd"), std::vector<std::string>{"2023.1.2"});
  // An index kept in all/intel/ may not add a resource outside that folder; the entry is left out
  // without failing the index. stable.json lies at the root and can name linux_amd64/ entries.
  EXPECT_FALSE(resource("linux_amd64/app"));
  EXPECT_EQ(versions("linux_amd64/core/tool"), std::vector<std::string>{"1.2.3"});
  EXPECT_TRUE(resource("linux_amd64/core/tool")->Export().Versions->front().CurrentRelease);
  // An index gets three tries, where GetFile makes five.
  EXPECT_EQ(srv_.RequestsFor("beta.json").size(), 3u);
  EXPECT_EQ(tmpEntries(), 0u);

  // Every index failing is an error naming the last one.
  srv_.Remove("all/intel/intel.json");
  srv_.Remove("stable.json");
  Error e = reg_->UpdateIndexes(bg_);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with(
      "failed to update all indexes, last error was: failed to download index beta.json: "
      "failed to fetch "))
      << e.Message();
  // The stored copies stay as they were.
  EXPECT_EQ(read("stable.json"), stable);

  reg_->ResetIndexes();
  // Updating with an empty index list counts as an error, not as a success with nothing to do.
  EXPECT_TRUE(reg_->UpdateIndexes(bg_));
}

// After a successful index update, what no index names and nobody uses
// leaves the registry; everything that is stored, in use, held, mandatory
// or still named by an index (also one that failed this time) stays.
TEST_F(FetchTest, UpdateIndexesDropsResourcesNoIndexNames) {
  reg_->MandatoryUpdates = {"all/mandatory.bin"};
  const std::string first =
      R"({"all/gone.bin":"1.0.0","all/stored.bin":"2.0.0","all/active.bin":"1.0.0",)"
      R"("all/held.bin":"1.0.0","all/mandatory.bin":"1.0.0","all/kept.bin":"1.0.0"})";
  srv_.Put("stable.json", first);
  srv_.Put("beta.json", R"({"all/beta.bin":"1.0.0-beta"})");
  reg_->AddIndex({"stable.json", false});
  reg_->AddIndex({"beta.json", true});
  ASSERT_FALSE(reg_->UpdateIndexes(bg_));
  // Storing 1.0.0, which no index names, gives this resource a file on disk. That keeps it once
  // the next index drops it.
  put("all/stored_v1-0-0.bin");
  ASSERT_FALSE(reg_->ScanStorage(""));
  // The handle is gone after this statement; the active mark on the version is what stays behind.
  resource("all/active.bin")->GetFile()->markActiveWithLocking();
  // Here it is the other way round: the version is not marked active, and only this living handle
  // keeps the resource.
  std::optional<File> held = resource("all/held.bin")->GetFile().value();

  // The next index names only one of them; the beta index fails this time.
  const std::string second = R"({"all/kept.bin":"1.1.0"})";
  srv_.Put("stable.json", second);
  srv_.Remove("beta.json");
  ASSERT_FALSE(reg_->UpdateIndexes(bg_));
  EXPECT_EQ(read("stable.json"), second) << "stored as downloaded";
  // all/beta.bin stays because beta.json is still on the list: what it named at its last
  // successful download counts while it cannot be fetched.
  struct Case {
    const char* id;
    bool kept;
  } cases[] = {
      {"all/gone.bin", false},     {"all/stored.bin", true}, {"all/active.bin", true},
      {"all/held.bin", true},      {"all/mandatory.bin", true}, {"all/kept.bin", true},
      {"all/beta.bin", true},
  };
  for (const auto& c : cases) EXPECT_EQ(resource(c.id) != nullptr, c.kept) << c.id;
  // A kept resource keeps its versions as well, including 2.0.0, which no index names any more.
  // The newer version comes first.
  EXPECT_EQ(versions("all/stored.bin"), (std::vector<std::string>{"2.0.0", "1.0.0"}));

  // A handle let go of, and an index taken off the list, keep nothing.
  held.reset();
  reg_->ResetIndexes();
  reg_->AddIndex({"stable.json", false});
  ASSERT_FALSE(reg_->UpdateIndexes(bg_));
  EXPECT_FALSE(resource("all/held.bin"));
  EXPECT_FALSE(resource("all/beta.bin"));
  EXPECT_TRUE(resource("all/kept.bin"));

  // When no index could be updated, nothing is dropped.
  ASSERT_FALSE(reg_->AddResource("all/extra.bin", "1.0.0", false, false, false));
  srv_.Remove("stable.json");
  ASSERT_TRUE(reg_->UpdateIndexes(bg_));
  EXPECT_TRUE(resource("all/extra.bin"));
}

// The resident set of this process in bytes.
uint64_t residentBytes() {
  // The first two fields of statm are the total and the resident size, both in pages, hence the
  // multiplication by the page size. If the file cannot be read the result is 0.
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Every check brings an index of 100,000 identifiers never seen before; the
// registry keeps one index's worth, not the sum of all checks.
TEST_F(FetchTest, FreshIndexesKeepTheRegistryAtOneIndexWorth) {
  constexpr int kMembers = 100000;
  constexpr int kChecks = 4;
  put("all/stored_v1-0-0.bin");
  ASSERT_FALSE(reg_->ScanStorage(""));
  reg_->AddIndex({"stable.json", false});
  for (int check = 0; check < kChecks; ++check) {
    std::string index = "{";
    for (int i = 0; i < kMembers; ++i) {
      if (i > 0) index += ",";
      // The check number is part of the identifier, so no two indexes share a name. If old names
      // were kept, the fourth check would end with 400001 resources instead of 100001.
      index += "\"all/check" + std::to_string(check) + "/resource" + std::to_string(i) +
               ".bin\":\"1.0." + std::to_string(i) + "\"";
    }
    index += "}";
    srv_.Put("stable.json", std::move(index));
    ASSERT_FALSE(reg_->UpdateIndexes(bg_));
    const size_t resources = reg_->Export().size();
    // The one extra resource is all/stored.bin, which survives each check because its file is in
    // storage.
    EXPECT_EQ(resources, kMembers + 1u) << "check " << check;
    // The memory figure is printed for the reader only; the test passes or fails on the number of
    // resources.
    std::printf("check %d: %zu resources, resident %.1f MiB\n", check + 1, resources,
                static_cast<double>(residentBytes()) / (1 << 20));
  }
  EXPECT_TRUE(resource("all/stored.bin"));
  EXPECT_FALSE(resource("all/check0/resource0.bin"));
}

TEST_F(FetchTest, MalformedIndexIsNotStored) {
  // Valid JSON, but an array where an object of strings is expected.
  srv_.Put("stable.json", "[1, 2]");
  reg_->AddIndex({"stable.json", false});
  Error e = reg_->UpdateIndexes(bg_);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("failed to parse index stable.json: "), std::string::npos)
      << e.Message();
  EXPECT_FALSE(exists("stable.json"));

  // Refused as a whole: nothing is added, and the index stored before stays.
  const std::string good = R"({"all/old.bin":"1.0.0"})";
  // Written straight into storage, so the loop can show that a refused download does not replace
  // the copy already there.
  put("stable.json", good);
  struct Case {
    const char* doc;
    const char* err;
  } cases[] = {
      {"null", "json: cannot unmarshal null into Go value of type map[string]string"},
      {R"({"all/a.bin": "1.0.0", "all/b.bin": null})",
       "json: cannot unmarshal null into Go value of type string"},
      {R"({"all/a.bin": "1.0.0", "all/b.bin": 2})",
       "json: cannot unmarshal number 2 into Go value of type string"},
      {R"("1.0.0")", "json: cannot unmarshal string into Go value of type map[string]string"},
  };
  for (const auto& c : cases) {
    srv_.Put("stable.json", c.doc);
    e = reg_->UpdateIndexes(bg_);
    ASSERT_TRUE(e) << c.doc;
    EXPECT_EQ(e.Message(), std::string("failed to update all indexes, last error was: failed to "
                                       "parse index stable.json: ") +
                               c.err);
    EXPECT_EQ(read("stable.json"), good) << c.doc;
    EXPECT_FALSE(resource("all/a.bin")) << c.doc;
    EXPECT_FALSE(resource("all/b.bin")) << c.doc;
  }
}

TEST_F(FetchTest, LoadIndexesDownloadsMissingIndexWhenOnline) {
  srv_.Put("stable.json", "{\"all/a.bin\":\"1.0.0\"}");
  reg_->AddIndex({"stable.json", false});
  reg_->Online = false;
  // Offline, a missing index can only be reported; the error still tests as not-exist, and no
  // request is made.
  Error offline = reg_->LoadIndexes(bg_);
  ASSERT_TRUE(offline);
  EXPECT_TRUE(IsNotExist(offline)) << offline.Message();
  EXPECT_EQ(srv_.RequestCount(), 0u);

  reg_->Online = true;
  ASSERT_FALSE(reg_->LoadIndexes(bg_));
  // The downloaded index is stored as well as applied, so a later load can find it in storage.
  EXPECT_EQ(read("stable.json"), "{\"all/a.bin\":\"1.0.0\"}");
  EXPECT_EQ(versions("all/a.bin"), std::vector<std::string>{"1.0.0"});
}

TEST_F(FetchTest, DownloadUpdatesFetchesOnlyNeededReleases) {
  reg_->MandatoryUpdates = {"all/mandatory.bin"};
  // Stored in an older version.
  put("all/stored_v1-0-0.bin");
  ASSERT_FALSE(reg_->AddResource("all/stored.bin", "1.0.0", true, false, false));
  ASSERT_FALSE(reg_->AddResource("all/stored.bin", "2.0.0", false, true, false));
  srv_.Put("all/stored_v2-0-0.bin", "stored v2");
  // In use: its active version is not stored any more.
  ASSERT_FALSE(reg_->AddResource("all/inuse.bin", "1.0.0", false, false, false));
  {
    // Taking the handle from the resource, not from the registry, downloads nothing. The block
    // ends its life, so only the active mark is left to show that the resource is in use.
    auto f = resource("all/inuse.bin")->GetFile();
    ASSERT_TRUE(f);
    f->markActiveWithLocking();
  }
  ASSERT_FALSE(reg_->AddResource("all/inuse.bin", "1.1.0", false, true, false));
  srv_.Put("all/inuse_v1-1-0.bin", "in use v1.1");
  // Mandatory, nothing stored.
  ASSERT_FALSE(reg_->AddResource("all/mandatory.bin", "3.0.0", false, true, false));
  srv_.Put("all/mandatory_v3-0-0.bin", "mandatory");
  // Named by an index only: not fetched.
  ASSERT_FALSE(reg_->AddResource("all/unused.bin", "1.0.0", false, true, false));
  srv_.Put("all/unused_v1-0-0.bin", "unused");
  // Needed, but the server fails it every time.
  put("all/broken_v1-0-0.bin");
  ASSERT_FALSE(reg_->AddResource("all/broken.bin", "1.0.0", true, false, false));
  // Nothing is put on the server for 1.1.0, so every request for it gets a 404.
  ASSERT_FALSE(reg_->AddResource("all/broken.bin", "1.1.0", false, true, false));

  // The cycle reports success although one download fails; the failure shows in the flag of that
  // version and in its three requests.
  ASSERT_FALSE(reg_->DownloadUpdates(bg_));
  EXPECT_TRUE(available("all/stored.bin", "2.0.0"));
  EXPECT_TRUE(available("all/inuse.bin", "1.1.0"));
  EXPECT_TRUE(available("all/mandatory.bin", "3.0.0"));
  EXPECT_FALSE(available("all/unused.bin", "1.0.0"));
  EXPECT_FALSE(available("all/broken.bin", "1.1.0"));
  EXPECT_EQ(read("all/stored_v2-0-0.bin"), "stored v2");
  EXPECT_EQ(read("all/mandatory_v3-0-0.bin"), "mandatory");
  EXPECT_TRUE(srv_.RequestsFor("all/unused_v1-0-0.bin").empty());
  EXPECT_EQ(srv_.RequestsFor("all/broken_v1-1-0.bin").size(), 3u);
  EXPECT_EQ(tmpEntries(), 0u);

  // Nothing left to do.
  srv_.ClearRequests();
  srv_.Put("all/broken_v1-1-0.bin", "fixed");
  // A version that failed before is tried again by the next cycle. After that everything needed is
  // stored, and the third cycle sends no request.
  ASSERT_FALSE(reg_->DownloadUpdates(bg_));
  EXPECT_TRUE(available("all/broken.bin", "1.1.0"));
  srv_.ClearRequests();
  ASSERT_FALSE(reg_->DownloadUpdates(bg_));
  EXPECT_EQ(srv_.RequestCount(), 0u);
}

TEST_F(FetchTest, DownloadUpdatesCancelledDuringWaitMarksNothing) {
  put("all/slow_v1-0-0.bin");
  ASSERT_FALSE(reg_->AddResource("all/slow.bin", "1.0.0", true, false, false));
  ASSERT_FALSE(reg_->AddResource("all/slow.bin", "2.0.0", false, true, false));
  srv_.Put("all/slow_v2-0-0.bin", "v2");
  srv_.SetFault("all/slow_v2-0-0.bin", Fault::FailingFirst(1));
  // After the first failure the wait is one unit, now 10 s. The 5 s bound below can therefore hold
  // only if cancelling ends the wait early.
  reg_->RetryWaitUnit = 10s;

  auto [ctx, cancel] = concurrency::WithCancel(bg_);
  // Cancels as soon as the server has seen the first request, so the cancellation falls after the
  // failed try and not before the cycle starts. It gives up waiting after 500 rounds of 10 ms.
  std::thread canceller([&srv = srv_, c = cancel] {
    for (int i = 0; i < 500 && srv.RequestCount() == 0; ++i) std::this_thread::sleep_for(10ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(reg_->DownloadUpdates(ctx));
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(srv_.RequestsFor("all/slow_v2-0-0.bin").size(), 1u);
  EXPECT_FALSE(available("all/slow.bin", "2.0.0"));
  EXPECT_FALSE(exists("all/slow_v2-0-0.bin"));
}

// Threads that cannot be created leave their downloads to the started ones
// and the caller: every download still happens, and a warning says why.
TEST_F(FetchTest, DownloadUpdatesWithFewerThreadsThanDownloads) {
  // Four downloads against zero, one or two threads that can be started; with zero the caller has
  // to do all the work itself.
  for (int threads : {0, 1, 2}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
      std::string id = "all/t" + std::to_string(threads) + "n" + std::to_string(i);
      // The content is the identifier itself, so a file stored under the wrong name would be
      // noticed.
      srv_.Put(id + "_v1-0-0.bin", id);
      ASSERT_FALSE(reg_->AddResource(id + ".bin", "1.0.0", false, true, false));
      ids.push_back(id);
    }
    // Leaves only this round's four resources on the list.
    reg_->MandatoryUpdates.clear();
    for (const auto& id : ids) reg_->MandatoryUpdates.push_back(id + ".bin");
    const uint64_t warnings = log::TotalWarningLogLines();
    concurrency::FailThreadCreationAfterForTesting(threads);
    Error err = reg_->DownloadUpdates(bg_);
    // Switched off before the first assertion: a failed ASSERT returns at once and would leave
    // thread creation broken for the tests that follow.
    concurrency::SetFailThreadCreationForTesting(false);
    ASSERT_FALSE(err);
    // One warning per cycle, no matter how many threads could not be started.
    EXPECT_EQ(log::TotalWarningLogLines(), warnings + 1);
    for (const auto& id : ids) {
      EXPECT_TRUE(available(id + ".bin", "1.0.0")) << id;
      EXPECT_EQ(read(id + "_v1-0-0.bin"), id);
    }
  }
}

TEST_F(FetchTest, ConcurrentGetFileOfOneVersion) {
  const std::string content(200000, 'p');
  srv_.Put("all/p_v1-0-0.bin", content);
  ASSERT_FALSE(reg_->AddResource("all/p.bin", "1.0.0", false, true, false));
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      // The threads may overlap in any way, so the number of requests is not checked. What counts
      // is that each call succeeds, the file is whole and no temporary file remains.
      if (reg_->GetFile("all/p.bin")) ok.fetch_add(1);
    });
  }
  // All threads must be finished before the file and the temporary folder are examined.
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(read("all/p_v1-0-0.bin"), content);
  EXPECT_EQ(tmpEntries(), 0u);
}

}  // namespace
}  // namespace foundation::updater::testing
