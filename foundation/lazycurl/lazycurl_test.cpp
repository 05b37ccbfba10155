#include "foundation/lazycurl/lazycurl.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

namespace foundation::lazycurl {
namespace {

// Looks for name as a substring of each mapping line, so "libcurl.so" also matches a file with a
// version suffix. If the maps file can't be opened, the loop reads nothing and the answer is
// false.
bool MappedInProcess(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// Taken before any test runs.
const bool kMappedAtStart = MappedInProcess("libcurl.so");

// Writes what a transfer receives into a std::string.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  // The data has no terminating zero, so the length must be given. Returning any other count would
  // make libcurl stop the transfer with a write error.
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The first call loads the library; every kind of option argument (long,
// pointer, function, curl_off_t) and of information reaches it intact.
TEST(LazyCurlTest, LoadsOnFirstUseAndForwardsEveryArgumentKind) {
  EXPECT_FALSE(kMappedAtStart);

  // mkstemp overwrites the X characters in place, hence a writable array and not a string literal.
  char path[] = "/tmp/lazycurlXXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string content = "0123456789abcdefghij";
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);

  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  EXPECT_TRUE(Loaded());
  EXPECT_TRUE(MappedInProcess("libcurl.so"));

  CURLU* url = curl_url();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(curl_url_set(url, CURLUPART_URL, (std::string("file://") + path).c_str(), 0),
            CURLUE_OK);
  char* got = nullptr;
  ASSERT_EQ(curl_url_get(url, CURLUPART_PATH, &got, 0), CURLUE_OK);
  EXPECT_EQ(std::string(got), path);
  // curl_url_get allocates the string, and the caller must release it with curl_free.
  curl_free(got);

  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  std::string body;
  // The easy handle uses this URL handle during the transfer, so url is cleaned up only after h.
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_CURLU, url), CURLE_OK);                  // pointer
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect), CURLE_OK);      // function
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &body), CURLE_OK);            // pointer
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), CURLE_OK);                // long
  // Skipping 10 of the 20 bytes leaves "abcdefghij", which gives both the body and the download
  // size of 10 expected below.
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, curl_off_t{10}), CURLE_OK);  // off_t
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "file"), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  EXPECT_EQ(body, "abcdefghij");
  curl_off_t size = 0;
  EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(size, 10);
  // An unknown option is refused by the library itself.
  EXPECT_EQ(curl_easy_setopt(h, static_cast<CURLoption>(9999), 0L), CURLE_UNKNOWN_OPTION);
  EXPECT_STREQ(curl_easy_strerror(CURLE_UNKNOWN_OPTION), "An unknown option was passed in to libcurl");
  curl_easy_cleanup(h);
  curl_url_cleanup(url);
  ::unlink(path);

  CURLSH* share = curl_share_init();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_UNSHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_USERDATA, nullptr), CURLSHE_OK);
  EXPECT_EQ(curl_share_cleanup(share), CURLSHE_OK);

  curl_slist* list = curl_slist_append(nullptr, "X-One: 1");
  list = curl_slist_append(list, "X-Two: 2");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->next->data, "X-Two: 2");
  curl_slist_free_all(list);
}

// Threads that make their first calls at once share one loading.
TEST(LazyCurlTest, ConcurrentFirstCalls) {
  std::vector<std::thread> threads;
  // The vector is sized before the threads start and each thread writes only its own element, so
  // no lock is needed.
  std::vector<CURL*> handles(8, nullptr);
  for (size_t i = 0; i < handles.size(); ++i) {
    threads.emplace_back([&handles, i] { handles[i] = curl_easy_init(); });
  }
  for (auto& t : threads) t.join();
  for (CURL* h : handles) {
    EXPECT_NE(h, nullptr);
    curl_easy_cleanup(h);
  }
  EXPECT_TRUE(Loaded());
}

}  // namespace
}  // namespace foundation::lazycurl
