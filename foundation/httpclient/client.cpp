/*
 * Runs one HTTP exchange per call on libcurl's multi interface, without a thread of its own: curl
 * advances only while the caller is inside Do or Read. Do sets up a Transfer, drives it until the
 * final head is settled and moves it into a Response; Read then drives the same Transfer for the
 * body. curl's callbacks fill the Transfer's head fields and its pending buffer, and pause the
 * connection when the reader falls behind. The one piece of state touched from another thread is
 * the Waker, which lets an ended context interrupt a wait. URL wraps curl's URL parser and is
 * independent of the transfers.
 */
#include "foundation/httpclient/client.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "foundation/utils/quote.hpp"

namespace foundation::httpclient {

// Built on first use and then shared, so the identity that errors::Is looks for is the same at
// every call, whatever the order of static initialisation.
const Error& ErrTimeout() {
  static const Error e = errors::Sentinel("request timed out");
  return e;
}

const Error& ErrTruncated() {
  static const Error e = errors::Sentinel("response body ended early");
  return e;
}

// Failure reports an ended context with the context's own error, not with ErrTimeout, so a
// deadline has to be asked for separately here.
bool IsTimeout(const Error& err) {
  return errors::Is(err, ErrTimeout()) || errors::Is(err, concurrency::ErrDeadlineExceeded());
}

namespace {

// Body bytes held between two reads before the transfer is paused.
constexpr size_t kMaxPending = 256 * 1024;
// Longest single wait for network activity; cancellation wakes it earlier.
constexpr int kPollMillis = 1000;

// curl wants its global set-up done before other use and not by two threads at once. NewRequest,
// Do and URL::Parse each come through here, as any of them may be the first call.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The sizes are compared first because views need not end in a NUL and strncasecmp would accept a
// mere common prefix.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips line ends on the right only, since curl passes header lines with their CR LF. A text of
// blanks alone comes back empty, which headerLine uses to spot the end of a head.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Accepts letters, digits and the listed signs. A space would split the request line in two, so
// "GET E" is refused.
bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

// Hosts that are never reached through a proxy, besides the environment's.
std::string noProxyList() {
  std::string out;
  // The lower-case name wins, and a variable that is set but empty counts as unset, so the search
  // goes on to the other one.
  for (const char* var : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(var); v != nullptr && *v != '\0') {
      out = v;
      break;
    }
  }
  // curl takes "*" as "no proxy at all" only when it is the whole list; with more entries appended
  // it would lose that meaning.
  if (out == "*") return out;
  if (!out.empty()) out += ',';
  out += "localhost,127.0.0.0/8,::1";
  return out;
}

// Wakes a transfer's wait when its context ends. The transfer clears the
// handle before it is destroyed, so a late wake-up finds nothing to do.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu

  // Runs on whichever thread ends the context. curl_multi_wakeup is the multi call that curl
  // allows from another thread, and holding the lock keeps the destructor from cleaning up the
  // handle meanwhile.
  void Wake() {
    std::lock_guard<std::mutex> l(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

}  // namespace

// Everything curl points into while a request runs. It lives on the heap and must not change its
// address, as the callbacks, the error buffer and the header list are registered by raw pointer;
// moving the unique_ptr from Do to Response keeps that address.
struct Response::Transfer {
  concurrency::Context ctx;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Shared with the callback registered in Do, which may still run after this Transfer is gone;
  // its copy keeps the Waker alive, not the Transfer.
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  concurrency::AfterFuncHandle wakeOnCancel;
  bool followRedirects = true;
  bool tls = false;  // an https request

  // The head of the response being received (the last one after redirects).
  int code = 0;
  std::string status;
  std::vector<std::pair<std::string, std::string>> headers;
  bool sawLocation = false;
  // Once true, the head fields are frozen: onHeader drops what follows, so references given out by
  // Response stay unchanged.
  bool headDone = false;
  int64_t contentLength = -1;
  std::string url;

  // Body bytes received but not read yet.
  std::string pending;
  // Offset of the first unread byte in pending. Reading moves it forward instead of erasing from
  // the front; onBody resets both once everything is read.
  size_t pendingOff = 0;
  // Set by onBody when it refuses data, cleared by Read, which must then resume the transfer
  // itself.
  bool paused = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  // Tells Failure why a callback aborted, since curl itself would report just a write error.
  bool outOfMemory = false;

  // The order matters: the Waker lets go of the multi handle before that handle is freed, the easy
  // handle leaves the multi before either is cleaned up, and the header list goes last because
  // curl uses it without a copy. Removing the easy handle a second time, after Close, is harmless
  // to curl.
  ~Transfer() {
    {
      std::lock_guard<std::mutex> l(waker->mu);
      waker->multi = nullptr;
    }
    wakeOnCancel.Stop();
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (headerList != nullptr) curl_slist_free_all(headerList);
  }

  size_t Unread() const { return pending.size() - pendingOff; }

  // An exception must not pass through curl's C code, so it is caught here. Returning a number
  // other than len makes curl abort the transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    // Trailers of a chunked body come this way too; the head is settled.
    if (t->headDone) return len;
    try {
      t->headerLine(std::string_view(data, len));
    } catch (const std::bad_alloc&) {
      t->outOfMemory = true;
      return 0;
    }
    return len;
  }

  // Takes one line at a time and keeps the state of the latest head. "HTTP/1.1 404 Not Found"
  // gives code 404 and status "404 Not Found"; "HTTP/2 200" has no phrase, so StatusText adds
  // "OK".
  void headerLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new response: an interim one, a redirect, or the final one.
      headers.clear();
      // Without this reset the Location of a followed redirect would still count against the
      // response after it.
      sawLocation = false;
      std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
      rest = trim(rest);
      std::string_view codeText = rest.substr(0, std::min<size_t>(3, rest.size()));
      code = 0;
      // Builds the number digit by digit: "404" goes 4, 40, 404.
      for (char c : codeText) code = code * 10 + (c >= '0' && c <= '9' ? c - '0' : 0);
      std::string_view reason = rest.size() > 3 ? trim(rest.substr(3)) : std::string_view();
      status = std::string(codeText);
      if (reason.empty()) reason = StatusText(code);
      if (!reason.empty()) {
        status += ' ';
        status += reason;
      }
      return;
    }
    std::string_view l = trim(line);
    // With redirects on, a 100 and a 302 with Location leave headDone false and the next status
    // line starts afresh; a 304 without Location, or a 302 when redirects are off, settles the
    // head.
    if (l.empty()) {
      // End of a head. Interim answers and redirects that will be followed
      // are not the final response.
      if (code >= 200 && !(followRedirects && code / 100 == 3 && sawLocation)) headDone = true;
      return;
    }
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = trim(l.substr(0, colon));
    if (equalFold(name, "Location")) sawLocation = true;
    headers.emplace_back(std::string(name), std::string(trim(l.substr(colon + 1))));
  }

  // The limit is tested before appending, so pending may pass kMaxPending by one chunk: with
  // 262143 bytes unread the next chunk is still taken, and the one after it is held back.
  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    t->headDone = true;
    // Hold back until the reader has caught up; curl keeps the data.
    if (t->Unread() >= kMaxPending) {
      // Nothing of this chunk may be stored before pausing: curl delivers the same bytes again on
      // resume, and they would appear twice.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    try {
      if (t->pendingOff == t->pending.size()) {
        t->pending.clear();
        t->pendingOff = 0;
      }
      t->pending.append(data, len);
    } catch (const std::bad_alloc&) {
      t->outOfMemory = true;
      return 0;
    }
    return len;
  }

  // A non-zero result makes curl abort, which stops a Perform in progress once the context has
  // ended. Failure then gives the context's error in place of curl's.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->ctx.Err() ? 1 : 0;
  }

  // One round of network work; notes when the transfer has finished.
  void Perform() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    // The result is copied out because the message belongs to curl and is valid only for a while.
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
        done = true;
        result = m->data.result;
      }
    }
  }

  // curl_multi_poll also sleeps when there is no socket to watch yet, and a wake-up sent just
  // before it makes it return at once. A cancellation between the context check and this call is
  // therefore not lost.
  void Wait() { curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr); }

  // The error of a finished transfer; the context's when it ended.
  Error Failure() const {
    // The context comes first because its end shows up in curl as a mere aborted callback.
    if (Error e = ctx.Err()) return e;
    if (outOfMemory) return errors::New("out of memory");
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    switch (result) {
      // Without a Location in the last head it was no redirect that failed, and curl's own text is
      // used.
      case CURLE_UNSUPPORTED_PROTOCOL:
        // A redirect to a scheme that is not followed: the head that asked
        // for it is the last one received.
        for (const auto& [name, value] : headers) {
          if (!equalFold(name, "Location")) continue;
          return errors::Errorf("refused redirect to {}: {}", utils::Quote(value),
                                tls ? "an https request follows https redirects only"
                                    : "only http and https are followed");
        }
        return errors::New(text);
      case CURLE_OPERATION_TIMEDOUT:
        return errors::WithMessage(ErrTimeout(), text);
      case CURLE_PARTIAL_FILE:
        return errors::WithMessage(ErrTruncated(), text);
      default:
        return errors::New(text);
    }
  }

  // Reads the facts of the head once it is complete.
  void TakeHead() {
    // curl gives -1 when no length was announced, as with a chunked body.
    curl_off_t cl = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK) {
      contentLength = cl;
    }
    char* eff = nullptr;
    // The string belongs to the easy handle: it is copied and must not be freed here.
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff != nullptr) {
      url = eff;
    }
  }
};

// Drops every entry of that name in any letter case and appends the new one, so a replaced header
// moves to the end of the list.
void Request::SetHeader(std::string_view name, std::string value) {
  std::erase_if(Headers, [&](const auto& h) { return equalFold(h.first, name); });
  Headers.emplace_back(std::string(name), std::move(value));
}

// Checks without touching the network. The URL is kept as given, not in the parser's normal form.
// Do does not repeat these checks for a Request filled in by hand.
Result<Request> NewRequest(std::string method, std::string url) {
  if (!validMethod(method)) {
    return errors::Unexpected(errors::Errorf("invalid method {}", utils::Quote(method)));
  }
  globalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return errors::Unexpected(errors::New("out of memory"));
  // The flag lets the parser pass schemes curl does not know, so that they reach the comparison
  // below and get its clearer message. A text without a scheme still fails here.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return errors::Unexpected(errors::New(curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return errors::Unexpected(errors::New("no scheme in request URL"));
  }
  std::string s = scheme;
  curl_free(scheme);
  if (!equalFold(s, "http") && !equalFold(s, "https")) {
    return errors::Unexpected(errors::Errorf("unsupported protocol scheme {}", utils::Quote(s)));
  }
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr ||
      *host == '\0') {
    if (host != nullptr) curl_free(host);
    return errors::Unexpected(errors::New("no host in request URL"));
  }
  curl_free(host);
  Request r;
  r.Method = std::move(method);
  r.URL = std::move(url);
  return r;
}

// Do is the one place that builds a Response, with a non-null Transfer whose head is settled; the
// methods below rely on that and do not test t_.
Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Response::~Response() = default;

int Response::StatusCode() const { return t_->code; }
const std::string& Response::Status() const { return t_->status; }
int64_t Response::ContentLength() const { return t_->contentLength; }
const std::vector<std::pair<std::string, std::string>>& Response::Headers() const {
  return t_->headers;
}
const std::string& Response::URL() const { return t_->url; }

// Gives a copy. A header present with an empty value yields an empty string, a missing one
// nullopt.
std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : t_->headers) {
    if (equalFold(k, name)) return v;
  }
  return std::nullopt;
}

// Blocks until there is a byte, an end or an error. Buffered bytes come before all else, so those
// received ahead of a failure or a cancellation are still delivered. The network is driven only
// when the buffer is empty, which is what holds back a fast server.
Result<size_t> Response::Read(std::span<uint8_t> buf) {
  Transfer& t = *t_;
  // An empty buf also gives 0, which a caller cannot tell from the end of the body.
  if (buf.empty()) return size_t{0};
  while (true) {
    if (t.Unread() > 0) {
      size_t n = std::min(buf.size(), t.Unread());
      std::memcpy(buf.data(), t.pending.data() + t.pendingOff, n);
      t.pendingOff += n;
      return n;
    }
    if (t.done) {
      if (t.result == CURLE_OK) return size_t{0};
      return errors::Unexpected(t.Failure());
    }
    if (Error e = t.ctx.Err()) return errors::Unexpected(e);
    if (t.paused) {
      // May hand over the held data at once.
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
      continue;
    }
    t.Perform();
    // Skips the wait when the round brought something; otherwise ready data could sit through a
    // whole poll.
    if (t.Unread() > 0 || t.done) continue;
    t.Wait();
  }
}

// Sets the state that Read takes for a clean end: done, CURLE_OK and nothing pending. On a
// transfer already done it changes nothing, so bytes or an error still waiting there remain
// readable.
void Response::Close() {
  Transfer& t = *t_;
  if (t.done) return;
  curl_multi_remove_handle(t.multi, t.easy);
  t.done = true;
  t.result = CURLE_OK;
  t.pending.clear();
  t.pendingOff = 0;
}

Client::Client(Options options) : options_(std::move(options)) {}

Result<std::unique_ptr<Response>> Client::Get(const concurrency::Context& ctx,
                                              const std::string& url) const {
  auto req = NewRequest("GET", url);
  if (!req) return errors::Unexpected(req.error());
  return Do(ctx, *req);
}

// Each early return destroys t, and with it the connection and whatever was set up so far.
Result<std::unique_ptr<Response>> Client::Do(const concurrency::Context& ctx,
                                             const Request& req) const {
  if (Error e = ctx.Err()) return errors::Unexpected(e);
  globalInit();
  const Options& o = options_;
  std::unique_ptr<Response::Transfer> t;
  try {
    t = std::make_unique<Response::Transfer>();
  } catch (const std::bad_alloc&) {
    return errors::Unexpected(errors::New("out of memory"));
  }
  t->ctx = ctx;
  t->followRedirects = o.FollowRedirects;
  t->tls = req.URL.size() >= 6 && equalFold(std::string_view(req.URL).substr(0, 6), "https:");
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (t->multi == nullptr || t->easy == nullptr) {
    return errors::Unexpected(errors::New("out of memory"));
  }
  CURL* h = t->easy;
  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
  // Keeps curl from using signals for time-outs, which would not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // What an https request fetches rests on the server's TLS: it never goes
  // on over plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, t->tls ? "https" : "http,https");
  if (!o.CAFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.CAFile.c_str());
  // NOBODY tells curl that no body follows; with the method name alone it would wait for the bytes
  // that Content-Length announces.
  if (req.Method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.Method != "GET") {
    // Replaces just the method word of the request; no request body is sent along.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  // Bodies as received: no Accept-Encoding, no decoding.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Chunk framing is still removed, so onBody sees the content alone.
  curl_easy_setopt(h, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  // A proxy's "200" answer to CONNECT would otherwise reach headerLine and be taken for the final
  // head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // curl_easy_setopt is variadic and reads these values as long, hence the casts.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.ConnectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.Timeout.count()));
  if (o.LowSpeedTime.count() > 0 && o.LowSpeedLimit > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, o.LowSpeedLimit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.LowSpeedTime.count()));
  }
  if (o.FollowRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.MaxRedirects);
  }
  std::string noProxy;
  if (o.UseProxy) {
    noProxy = noProxyList();
    // This option overrides the environment's no_proxy inside curl, which is why noProxyList
    // carries those entries over.
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  std::string iface;
  if (!o.LocalAddress.empty()) {
    // The prefix makes curl read the rest as an address or host name, not as the name of a network
    // interface.
    iface = "host!" + o.LocalAddress;
    curl_easy_setopt(h, CURLOPT_INTERFACE, iface.c_str());
  }
  if (o.ReceiveBufferSize > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, o.ReceiveBufferSize);

  for (const auto& [name, value] : req.Headers) {
    // "Name;" is curl's form of a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t->headerList, line.c_str());
    // On failure curl leaves the old list intact and t still owns it, so the destructor frees it.
    if (next == nullptr) return errors::Unexpected(errors::New("out of memory"));
    t->headerList = next;
  }
  if (!o.KeepAlive) {
    curl_slist* next = curl_slist_append(t->headerList, "Connection: close");
    if (next == nullptr) return errors::Unexpected(errors::New("out of memory"));
    t->headerList = next;
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (t->headerList != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headerList);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Response::Transfer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Response::Transfer::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  // Without this curl does not call onProgress.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Response::Transfer::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, t.get());

  if (curl_multi_add_handle(t->multi, h) != CURLM_OK) {
    return errors::Unexpected(errors::New("failed to start transfer"));
  }
  {
    std::lock_guard<std::mutex> l(t->waker->mu);
    // Set before the callback is registered, so that a cancellation arriving right after finds a
    // handle to wake.
    t->waker->multi = t->multi;
  }
  t->wakeOnCancel = concurrency::AfterFunc(ctx, [w = t->waker] { w->Wake(); });

  while (!t->headDone && !t->done) {
    if (Error e = ctx.Err()) return errors::Unexpected(e);
    t->Perform();
    // The head may be complete now; waiting first could delay the return by up to kPollMillis.
    if (t->headDone || t->done) break;
    t->Wait();
  }
  // A failure after the final head belongs to the body and shows on Read.
  if (!t->headDone) {
    if (t->result != CURLE_OK) return errors::Unexpected(t->Failure());
    // curl finished well although no head met headerLine's test and no body byte came: the last
    // head received is then the answer.
    t->headDone = true;
  }
  t->TakeHead();
  return std::unique_ptr<Response>(new Response(std::move(t)));
}

struct URL::Handle {
  CURLU* u = nullptr;
  ~Handle() {
    if (u != nullptr) curl_url_cleanup(u);
  }
};

URL::URL(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
// A moved-from URL holds no handle; it may be assigned to or destroyed, but Path, SetPath and
// String must not be called on it.
URL::URL(URL&&) noexcept = default;
URL& URL::operator=(URL&&) noexcept = default;
URL::~URL() = default;

// Goes by curl's parser alone; the scheme is not compared with http and https as in NewRequest.
Result<URL> URL::Parse(std::string_view text) {
  globalInit();
  auto h = std::make_unique<Handle>();
  h->u = curl_url();
  if (h->u == nullptr) return errors::Unexpected(errors::New("out of memory"));
  std::string t(text);
  if (CURLUcode rc = curl_url_set(h->u, CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return errors::Unexpected(errors::New(curl_url_strerror(rc)));
  }
  return URL(std::move(h));
}

// "/a%20b.zip" gives "/a b.zip". A path that cannot be decoded also gives "/". As "%2F" turns into
// a plain slash, the result passed to SetPath need not restore the same URL.
std::string URL::Path() const {
  char* p = nullptr;
  if (curl_url_get(h_->u, CURLUPART_PATH, &p, CURLU_URLDECODE) != CURLUE_OK || p == nullptr) {
    return "/";
  }
  std::string out = p;
  curl_free(p);
  return out.empty() ? "/" : out;
}

// Expects plain text, not an encoded path: slashes stay, but a "%" is itself encoded, so "a%20b"
// would become "a%2520b". Query and host are kept.
Error URL::SetPath(std::string_view path) {
  std::string p(path);
  if (CURLUcode rc = curl_url_set(h_->u, CURLUPART_PATH, p.c_str(), CURLU_URLENCODE);
      rc != CURLUE_OK) {
    return errors::New(curl_url_strerror(rc));
  }
  return Error();
}

// Gives an empty string when curl cannot put the URL together.
std::string URL::String() const {
  char* s = nullptr;
  if (curl_url_get(h_->u, CURLUPART_URL, &s, 0) != CURLUE_OK || s == nullptr) return "";
  std::string out = s;
  curl_free(s);
  return out;
}

// The views point to constants and stay valid for the whole run. For a code not listed, such as
// 299, headerLine leaves the status as the bare number.
std::string_view StatusText(int code) {
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, text] : kTexts) {
    if (c == code) return text;
  }
  return {};
}

}  // namespace foundation::httpclient
