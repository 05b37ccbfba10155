// The DNS-over-HTTPS transport and the trusted certificate authorities of
// the encrypted transports.
#include "firewall/resolver/https.hpp"
#include "firewall/resolver/internal.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/random.h>

#include <array>
#include <mutex>
#include <random>
#include <vector>

#include "foundation/utils/base64.hpp"

namespace firewall::resolver {

namespace errors = foundation::errors;
namespace cc = foundation::concurrency;

// Trusted certificate authorities.

namespace {
std::mutex& caLock() {
  static auto* m = new std::mutex();
  return *m;
}
std::string& caFile() {
  static auto* s = new std::string();
  return *s;
}
}  // namespace

void SetTrustedCAFile(std::string path) {
  std::lock_guard l(caLock());
  caFile() = std::move(path);
}

std::string TrustedCAFile() {
  std::lock_guard l(caLock());
  return caFile();
}

// The HTTPS transport.

namespace {

// Idle handles kept beyond this are let go with their connections.
constexpr size_t kMaxIdleHandles = 8;

uint16_t randomID() {
  uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) return id;
  std::random_device rd;
  return static_cast<uint16_t>(rd());
}

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The host of "host:port" or "[host]:port".
std::string hostOf(const std::string& addr) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    return close == std::string::npos ? addr : addr.substr(1, close - 1);
  }
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(0, colon);
}

// What one transfer collects; the callbacks run on the querying thread.
struct Transfer {
  const Context* ctx;
  std::vector<uint8_t> body;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (len > httpsMaxBody - t->body.size()) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  t->body.insert(t->body.end(), data, data + len);
  return len;
}

// Called while the transfer waits or moves data; ends it with its context.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Err() ? 1 : 0;
}

int sslCtxIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Sets the server name of a connection as its handshake begins.
void onHandshake(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  auto* name = static_cast<const std::string*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslCtxIndex()));
  if (name != nullptr) SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name->c_str());
}

}  // namespace

struct HTTPSResolver::Client {
  // Makes OpenSSL check the certificate against verifyName; called by
  // libcurl for every new connection.
  static CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
    auto* c = static_cast<Client*>(user);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = netutils::IP::Parse(c->verifyName)
                 ? X509_VERIFY_PARAM_set1_ip_asc(param, c->verifyName.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, c->verifyName.data(), c->verifyName.size());
    if (ok != 1 || sslCtxIndex() < 0) return CURLE_SSL_CERTPROBLEM;
    if (!netutils::IP::Parse(c->verifyName)) {
      if (SSL_CTX_set_ex_data(ctx, sslCtxIndex(), &c->verifyName) != 1) return CURLE_SSL_CERTPROBLEM;
      SSL_CTX_set_info_callback(ctx, &onHandshake);
    }
    return CURLE_OK;
  }

  struct Handle {
    CURL* h = nullptr;
    std::string caFile;  // the trusted CA setting it was made with
    std::chrono::system_clock::time_point lastUsed;
  };

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::mutex mu;
  std::vector<Handle> idle;  // guarded by mu; the most recently used last

  // The name the certificate is checked against when the URL's host is an
  // address; empty when it is the URL's host itself.
  std::string verifyName;

  ~Client() {
    for (auto& h : idle) curl_easy_cleanup(h.h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client*>(user)->shareLocks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Client*>(user)->shareLocks[data].unlock();
  }

  // An idle handle made with the current CA setting, or a new one.
  Result<Handle> take(const std::string& ca) {
    std::vector<Handle> drop;
    Handle got;
    {
      std::lock_guard l(mu);
      auto now = Now();
      std::erase_if(idle, [&](const Handle& h) {
        bool stale = h.caFile != ca || now - h.lastUsed >= httpsIdleConnTimeout || h.lastUsed > now;
        if (stale) drop.push_back(h);
        return stale;
      });
      if (!idle.empty()) {
        got = idle.back();
        idle.pop_back();
      }
    }
    for (auto& h : drop) curl_easy_cleanup(h.h);
    if (got.h != nullptr) return got;
    return make(ca);
  }

  void giveBack(Handle h) {
    h.lastUsed = Now();
    CURL* extra = nullptr;
    {
      std::lock_guard l(mu);
      if (idle.size() >= kMaxIdleHandles) {
        extra = idle.front().h;
        idle.erase(idle.begin());
      }
      idle.push_back(h);
    }
    if (extra != nullptr) curl_easy_cleanup(extra);
  }

  Result<Handle> make(const std::string& ca) {
    CURL* h = curl_easy_init();
    if (h == nullptr) return errors::Unexpected(errors::New("cannot create an HTTP client handle"));
    bool ok = true;
    auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(h, o, v) == CURLE_OK; };
    set(CURLOPT_SHARE, share);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    if (verifyName.empty()) {
      set(CURLOPT_SSL_VERIFYHOST, 2L);
    } else {
      // libcurl checks only the URL's host; OpenSSL checks the verify name
      // during the handshake instead (and sends it as the server name).
      set(CURLOPT_SSL_VERIFYHOST, 0L);
      set(CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);
      set(CURLOPT_SSL_CTX_DATA, this);
    }
    if (!ca.empty()) set(CURLOPT_CAINFO, ca.c_str());
    // No proxy, whatever the environment says.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(httpsIdleConnTimeout.count()));
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(httpsMaxBody));
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &onProgress);
    if (!ok) {
      curl_easy_cleanup(h);
      return errors::Unexpected(errors::New("cannot set up an HTTP client handle"));
    }
    return Handle{h, ca, {}};
  }
};

HTTPSResolver::HTTPSResolver(const Resolver* r) : BasicResolverConn(r), client_(new Client()) {
  curlGlobalInit();
  client_->share = curl_share_init();
  if (client_->share != nullptr) {
    curl_share_setopt(client_->share, CURLSHOPT_LOCKFUNC, &Client::lock);
    curl_share_setopt(client_->share, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    curl_share_setopt(client_->share, CURLSHOPT_USERDATA, client_.get());
    curl_share_setopt(client_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(client_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  const std::string& domain = r->Info->Domain;
  if (!domain.empty() && hostOf(r->ServerAddress) != domain) client_->verifyName = domain;
}

HTTPSResolver::~HTTPSResolver() = default;

std::shared_ptr<HTTPSResolver> NewHTTPSResolver(const Resolver* r) {
  return std::make_shared<HTTPSResolver>(r);
}

std::string HTTPSResolver::RequestURL(std::span<const uint8_t> packed) const {
  std::string url = "https://" + resolver()->ServerAddress + resolver()->Path + "?dns=";
  foundation::utils::AppendBase64(
      url, std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()),
      foundation::utils::Base64Encoding::kRawURL);
  return url;
}

size_t HTTPSResolver::idleHandlesForTesting() {
  std::lock_guard l(client_->mu);
  return client_->idle.size();
}

Result<RRCachePtr> HTTPSResolver::Query(const Context& ctx, resolver::Query& q) {
  const Resolver* r = resolver();
  auto name = dnsmsg::Name::Parse(q.FQDN);
  if (!name) return errors::Unexpected(name.error());
  dnsmsg::Message msg;
  msg.SetID(randomID());
  msg.SetRecursionDesired(true);
  if (Error err = msg.Append(dnsmsg::Section::Question, dnsmsg::RR::NewQuestion(*name, q.QType))) {
    return errors::Unexpected(err);
  }
  auto wire = msg.Pack();
  if (!wire) return errors::Unexpected(wire.error());
  std::string url = RequestURL(*wire);
  if (client_->share == nullptr) {
    return errors::Unexpected(errors::Errorf("Get \"{}\": cannot create an HTTP client", url));
  }
  if (Error err = ctx.Err()) {
    return errors::Unexpected(errors::WithMessage(err, fmt::format("Get \"{}\": {}", url, err.Message())));
  }
  auto handle = client_->take(TrustedCAFile());
  if (!handle) {
    return errors::Unexpected(errors::Errorf("Get \"{}\": {}", url, handle.error().Message()));
  }
  CURL* h = handle->h;
  Transfer t{&ctx, {}, false};
  t.body.reserve(512);
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  // The context's deadline ends the transfer on time; a plain cancel is
  // noticed by the progress callback.
  long timeoutMs = 0;
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
    timeoutMs = std::max<long>(1, static_cast<long>(left.count()));
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  client_->giveBack(*handle);

  if (rc != CURLE_OK) {
    if (Error err = ctx.Err()) {
      return errors::Unexpected(
          errors::WithMessage(err, fmt::format("Get \"{}\": {}", url, err.Message())));
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && timeoutMs > 0) {
      const Error& err = cc::ErrDeadlineExceeded();
      return errors::Unexpected(
          errors::WithMessage(err, fmt::format("Get \"{}\": {}", url, err.Message())));
    }
    if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      return errors::Unexpected(errors::Errorf(
          "Get \"{}\": reading the response body: more than {} bytes", url, httpsMaxBody));
    }
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    return errors::Unexpected(errors::Errorf("Get \"{}\": {}", url, detail));
  }

  // The status and content type are not looked at: an error page fails
  // here as a message that does not unpack.
  auto reply = dnsmsg::Message::Unpack(t.body);
  if (!reply) return errors::Unexpected(reply.error());

  return newRRCacheFromReply(q.FQDN, q.QType, *reply, *r->Info);
}

}  // namespace firewall::resolver
