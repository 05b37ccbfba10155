// A real HTTP client (libcurl) and a server on 127.0.0.1 for the API tests.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/api/api.hpp"
#include "foundation/api/server.hpp"

namespace foundation::api::testing {

// Sends HTTP requests through libcurl to a server running in the same process, so that tests see
// real status lines, headers and bodies. A TestServer listens on a loopback port and serves from
// its own thread, and Do sends one blocking request to that port. While the transfer runs, libcurl
// hands the answer piece by piece to onHeader and onBody, which fill the Reply that Do returns.
// UseSettings installs the settings and returns a flag the test can flip.
struct Reply {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      // The first match wins; an absent header gives the same empty string as an empty one, and
      // Has tells them apart.
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
};

inline size_t onBody(char* p, size_t s, size_t n, void* ud) {
  static_cast<Reply*>(ud)->body.append(p, s * n);
  // libcurl aborts the transfer if the returned count differs from the bytes it passed in.
  return s * n;
}
inline size_t onHeader(char* p, size_t s, size_t n, void* ud) {
  std::string line(p, s * n);
  auto* r = static_cast<Reply*>(ud);
  if (line.starts_with("HTTP/")) {
    r->headers.clear();  // interim answers (100 Continue) are dropped
    return s * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    // "Content-Type: text/plain\r\n" is stored as "Content-Type" and "text/plain"; the blank line
    // that ends the headers has no colon and is skipped.
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    r->headers.emplace_back(line.substr(0, colon), v);
  }
  return s * n;
}

// One request; path is sent as written (no normalisation by the client).
inline Reply Do(uint16_t port, std::string method, std::string path,
                std::vector<std::string> headers = {}, std::string body = "",
                bool sendBody = false) {
  Reply r;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  // Keeps proxy settings in the environment from diverting loopback requests.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  if (method == "HEAD") {
    // Without this, libcurl would wait for a body that a HEAD answer never carries.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty() || sendBody) {
    // libcurl keeps only the pointer, so body must live until the transfer ends; the explicit size
    // preserves NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* hl = nullptr;
  for (const auto& h : headers) hl = curl_slist_append(hl, h.c_str());
  if (hl) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  CURLcode rc = curl_easy_perform(c);
  // A failed transfer marks the test as failed but still returns; status stays 0 if no response
  // arrived.
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " for " << method << " " << path;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return r;
}

// A server on 127.0.0.1, port 0, serving the main handler.
class TestServer {
 public:
  explicit TestServer(ServerOptions o = {}) : srv_(o) {
    EXPECT_FALSE(srv_.Listen("127.0.0.1:0"));
    thread_ = std::thread([this] { served_ = srv_.Serve(); });
  }
  ~TestServer() {
    (void)srv_.Shutdown();
    thread_.join();
  }
  uint16_t Port() const { return srv_.Port(); }
  Server& Get() { return srv_; }
  // Set by the server thread when Serve returns; until then it holds the default Error.
  Error Served() const { return served_; }

 private:
  Server srv_;
  std::thread thread_;
  Error served_;
};

// Settings with developer mode switchable by the test.
inline std::shared_ptr<std::atomic<bool>> UseSettings(std::vector<std::string> keys = {}) {
  auto dev = std::make_shared<std::atomic<bool>>(false);
  Settings s;
  // The lambda shares ownership of the flag, so a later store by the test shows at the next call.
  s.devMode = [dev] { return dev->load(); };
  s.apiKeys = [keys] { return keys; };
  s.listenAddress = [] { return std::string("127.0.0.1:817"); };
  SetSettings(s);
  return dev;
}

}  // namespace foundation::api::testing
