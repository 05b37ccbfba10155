#include "foundation/metrics/push.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/ticker.hpp"
#include "foundation/log/log.hpp"
#include "foundation/metrics/metrics.hpp"
#include "foundation/utils/quote.hpp"

namespace foundation::metrics {

namespace {

// Error bodies beyond this are cut; the push target is outside input.
constexpr size_t kMaxErrorBody = 64 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const concurrency::Context* ctx;
  std::string statusLine;  // of the last response, without "HTTP/x "
  std::string body;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view h(data, size * n);
  if (h.starts_with("HTTP/")) {
    auto sp = h.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : h.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) {
      rest.remove_suffix(1);
    }
    t->statusLine = std::string(rest);
    t->body.clear();
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() < kMaxErrorBody) {
    t->body.append(data, std::min(len, kMaxErrorBody - t->body.size()));
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Err() ? 1 : 0;
}

std::string_view reasonPhrase(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace

namespace {

// The textual form for an address libcurl does not take (nothing is pushed
// to it then). The user information ends at the last "@" before the path: a
// password may hold an unescaped "@", and taking too much hides more, never
// less.
std::string redactText(std::string_view address) {
  size_t begin = address.find("://");
  begin = begin == std::string_view::npos ? 0 : begin + 3;
  size_t end = address.find('/', begin);
  std::string_view authority =
      address.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(address);
  return fmt::format("{}***{}", address.substr(0, begin + colon + 1), address.substr(begin + at));
}

struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

}  // namespace

std::string RedactAddress(std::string_view address) {
  // Read the way the push reads it: libcurl takes forms a textual search
  // misses ("http:/user:pw@host", "http:///user:pw@host") and sends their
  // credentials all the same. An address it refuses is not pushed to.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  const std::string text(address);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return redactText(address);
  }
  CurlText password;
  switch (curl_url_get(url.get(), CURLUPART_PASSWORD, &password.p, 0)) {
    case CURLUE_OK:
      break;
    case CURLUE_NO_PASSWORD:
      return text;
    default:
      return "***";
  }
  CurlText shown;
  if (curl_url_set(url.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &shown.p, 0) != CURLUE_OK || shown.p == nullptr) {
    return "***";
  }
  return shown.p;
}

Error PushMetrics(const concurrency::Context& ctx, const std::string& address,
                  std::chrono::milliseconds timeout) {
  std::string body;
  WriteMetrics(body, PermitSelf, ExpertiseLevelDeveloper);
  if (body.empty()) {
    log::Debug("metrics: not pushing metrics, nothing to send");
    return {};
  }
  globalInit();

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return errors::Wrap(errors::New("out of memory"), "failed to create request");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0); rc != CURLUE_OK) {
    return errors::Wrap(errors::New(curl_url_strerror(rc)), "failed to create request");
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return errors::Wrap(errors::New("out of memory"), "failed to create request");

  // No headers of our own: drop the ones curl would add for a POST.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdrs(headers, curl_slist_free_all);

  Transfer t{&ctx, {}, {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  const long timeoutMs = std::max<long>(1, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  const std::string shown = RedactAddress(address);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) {
      return errors::Wrapf(ctx.Err(), "Post {}", utils::Quote(shown));
    }
    std::string msg = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return errors::Errorf("Post {}: {}", utils::Quote(shown), msg);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) {
    std::string status = t.statusLine;
    if (status.find(' ') == std::string::npos) {  // HTTP/2 sends no reason phrase
      status = fmt::format("{} {}", code, reasonPhrase(code));
    }
    return errors::Errorf("got {} while writing metrics to {}: {}", status, shown, t.body);
  }
  return {};
}

Error RunMetricsPusher(const concurrency::Context& ctx, const std::string& address,
                       std::chrono::nanoseconds interval) {
  // Half the interval, but never so short that a push on a busy machine
  // cannot make it (short intervals are for tests).
  const auto timeout = std::min<std::chrono::milliseconds>(
      kPushTimeout,
      std::max<std::chrono::milliseconds>(
          std::chrono::seconds(1),
          std::chrono::duration_cast<std::chrono::milliseconds>(interval / 2)));
  concurrency::Ticker ticker(interval);
  for (;;) {
    std::optional<concurrency::TimePoint> tick;
    auto sel =
        concurrency::Select({concurrency::RecvCase(ticker.C(), tick), concurrency::DoneCase(ctx)});
    if (sel.index != 0) {
      ticker.Stop();
      return {};
    }
    if (Error err = PushMetrics(ctx, address, timeout); err) {
      ticker.Stop();
      // A push cut short by the stop is not a failure.
      return ctx.Err() ? Error() : err;
    }
  }
}

}  // namespace foundation::metrics
