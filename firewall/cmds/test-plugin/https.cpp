/*
 * Makes an HTTPS GET purely for the traffic it causes: the body is discarded and the outcome is
 * not reported to the caller.
 */
#include "firewall/cmds/test-plugin/https.hpp"

#include <curl/curl.h>

namespace firewall::cmds::test_plugin {

namespace {

// libcurl aborts the transfer unless the full byte count is returned.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

void InitHTTPS() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

void HTTPSGet(const std::string& url) {
  InitHTTPS();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a multi-threaded
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  (void)curl_easy_perform(curl);
  curl_easy_cleanup(curl);
}

}  // namespace firewall::cmds::test_plugin
