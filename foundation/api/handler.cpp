// The main router and the main request handler.
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "foundation/api/api.hpp"
#include "foundation/api/internal.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/error_report.hpp"
#include "foundation/modules/modules.hpp"

namespace foundation::api {

namespace {

std::string cspFor(const Settings& s) {
  return fmt::format(
      "default-src 'self'; connect-src {} 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:",
      s.cspConnectSource);
}

struct State {
  std::shared_mutex mu;  // guards settings and csp
  std::shared_ptr<const Settings> settings = std::make_shared<Settings>();
  std::shared_ptr<const std::string> csp = std::make_shared<const std::string>(cspFor(Settings()));
  // Raised under mu with every change of the settings; read without it.
  std::atomic<uint64_t> generation{1};
  std::atomic<modules::Module*> module{nullptr};
};

State& state() {
  static auto* s = new State();
  return *s;
}

// The settings as this thread last saw them. Requests read them from here,
// so that requests on different threads share no lock or counter unless
// the settings changed.
struct ThreadSettings {
  uint64_t generation = 0;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<const std::string> csp;
};

// Requests being handled on this thread; only the outermost refreshes its
// ThreadSettings, so that what an outer request reads stays alive.
thread_local int requestDepth = 0;

const ThreadSettings& threadSettings() {
  thread_local ThreadSettings t;
  auto& st = state();
  if (t.generation != st.generation.load(std::memory_order_acquire)) {
    std::shared_lock l(st.mu);
    t.settings = st.settings;
    t.csp = st.csp;
    t.generation = st.generation.load(std::memory_order_relaxed);
  }
  return t;
}

// The handler of "/api/v1/{endpointPath:.+}": finds the endpoint of the
// request and states its permissions.
class EndpointHandler final : public Handler, public AuthenticatedHandler {
 public:
  Permission ReadPermission(HTTPRequest& r) override {
    Request* ar = nullptr;
    const Endpoint* e = internal::getAPIContext(r, &ar);
    return e ? e->Read : NotFound;
  }
  Permission WritePermission(HTTPRequest& r) override {
    Request* ar = nullptr;
    const Endpoint* e = internal::getAPIContext(r, &ar);
    return e ? e->Write : NotFound;
  }
  void ServeHTTP(ResponseWriter& w, HTTPRequest& r) override {
    Request* ar = nullptr;
    const Endpoint* e = internal::getAPIContext(r, &ar);
    if (e == nullptr || ar == nullptr) {
      PlainError(w, "404 page not found", 404);
      return;
    }
    internal::dispatch(*e, w, r);
  }
};

struct MainMux {
  std::mutex handlerLock;  // serialises registrations
  Router mux;
  MainMux() { (void)mux.Add("/api/v1/{endpointPath:.+}", std::make_shared<EndpointHandler>()); }
};

MainMux& mainMux() {
  static auto* m = new MainMux();
  return *m;
}

class LoggingResponseWriter final : public ResponseWriter {
 public:
  LoggingResponseWriter(ResponseWriter& w, HTTPRequest& r) : w_(w), r_(r) {}
  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (Status == 0) Status = status;
    w_.WriteHeader(status);
  }
  Error Write(std::string_view data) override {
    if (Status == 0) Status = 200;
    return w_.Write(data);
  }
  Result<std::unique_ptr<HijackedConn>> Hijack() override {
    auto c = w_.Hijack();
    if (c) log::Tracer(r_.Ctx).Infof("api request: {} HIJ {}", r_.RemoteAddr, r_.RequestURI());
    return c;
  }
  int Status = 0;

 private:
  ResponseWriter& w_;
  HTTPRequest& r_;
};

bool devMode(const Settings& s) { return s.devMode && s.devMode(); }

// Splits "host:port", "[v6]:port", "host" into the host name without port.
std::string_view hostName(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return hostport;
    return hostport.substr(1, end - 1);
  }
  size_t colon = hostport.rfind(':');
  if (colon != std::string_view::npos && hostport.find(':') == colon)
    return hostport.substr(0, colon);
  return hostport;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Only names this server answers for: a page on another site that rebinds
// its own name to 127.0.0.1 still sends its own name.
bool hostAllowed(const Settings& s, std::string_view host) {
  std::string_view name = hostName(host);
  if (name == "127.0.0.1" || name == "::1" || equalFold(name, "localhost")) return true;
  if (s.listenAddress) {
    std::string listen = s.listenAddress();
    std::string_view ln = hostName(listen);
    if (!ln.empty() && ln != "0.0.0.0" && ln != "::" && equalFold(ln, name)) return true;
  }
  return false;
}

struct ParsedOrigin {
  std::string scheme;
  std::string host;  // with port
  std::string hostname;
};

std::optional<ParsedOrigin> parseOrigin(std::string_view o) {
  ParsedOrigin p;
  size_t colon = o.find(':');
  if (colon == std::string_view::npos) {
    // A relative reference: no scheme and no host.
    if (o.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
    return p;
  }
  std::string_view scheme = o.substr(0, colon);
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front())))
    return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  p.scheme = std::string(scheme);
  for (auto& c : p.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = o.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return p;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  for (char c : auth) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  if (!auth.empty() && auth.front() == '[' && auth.find(']') == std::string_view::npos) {
    return std::nullopt;
  }
  p.host = std::string(auth);
  p.hostname = std::string(hostName(auth));
  // A port must be numeric.
  size_t portColon = auth.rfind(':');
  size_t bracket = auth.rfind(']');
  if (portColon != std::string_view::npos &&
      (bracket == std::string_view::npos || portColon > bracket) &&
      (auth.front() == '[' || auth.find(':') == portColon)) {
    for (char c : auth.substr(portColon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }
  return p;
}

// s as HTML text or attribute value: the query of a redirect is the
// client's own text.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Whether cleaning leaves p as it is: it begins with a slash and has no
// empty, "." or ".." element (a trailing slash is kept by cleaning).
bool pathIsClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  size_t start = 1;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view el = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (el == "." || el == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (el.empty()) return false;
    start = slash + 1;
  }
}

void handle(ResponseWriter& rw, HTTPRequest& r) {
  auto traced = log::AddTracer(r.Ctx);
  if (traced.tracer) r.Ctx = traced.ctx;
  auto tracer = log::Tracer(r.Ctx);
  Request apiReq;
  apiReq.HTTP = &r;
  Request* prevAPI = r.APIRequest();
  struct Restore {
    HTTPRequest& r;
    Request* prev;
    ~Restore() { internal::setAPIRequest(r, prev); }
  } restore{r, prevAPI};
  internal::setAPIRequest(r, &apiReq);
  LoggingResponseWriter lrw(rw, r);

  tracer.Tracef("api request: {} ___ {} {}", r.RemoteAddr, r.Method, r.RequestURI());
  struct Finish {
    LoggingResponseWriter& w;
    HTTPRequest& r;
    log::ContextTracer t;
    ~Finish() {
      if (w.Status != 0) {
        log::Tracer(r.Ctx).Debugf("api request: {} {} {} {}", r.RemoteAddr, w.Status, r.Method,
                                  r.RequestURI());
      }
      t.Submit();
    }
  } finish{lrw, r, traced.tracer};

  ThreadSettings nested;
  const ThreadSettings* cur = &nested;
  if (requestDepth == 0) {
    cur = &threadSettings();
  } else {
    auto& st = state();
    std::shared_lock l(st.mu);
    nested.settings = st.settings;
    nested.csp = st.csp;
  }
  requestDepth++;
  struct Leave {
    ~Leave() { requestDepth--; }
  } leave;
  const Settings& settings = *cur->settings;
  const bool dev = devMode(settings);
  Headers& h = rw.Header();
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "deny");
  h.Set("X-XSS-Protection", "1; mode=block");
  h.Set("X-DNS-Prefetch-Control", "off");
  if (!dev) {
    h.Set("Content-Security-Policy", *cur->csp);
  }

  if (!r.InProcess() && !hostAllowed(settings, r.Host)) {
    tracer.Warningf("api: denied request from {}: host {} is not allowed", r.RemoteAddr, r.Host);
    // A request without a host is malformed; one for another host is refused.
    PlainError(lrw, "Invalid Host.", r.Host.empty() ? 400 : 403);
    return;
  }

  bool preflight = false;
  std::string origin = r.Header.Get("Origin");
  if (!origin.empty()) {
    auto o = parseOrigin(origin);
    if (!o) {
      tracer.Warningf("api: denied request from {}: failed to parse origin header: {}",
                      r.RemoteAddr, fmt::format("parse {:?}: invalid URL", origin));
      PlainError(lrw, "Invalid Origin.", 403);
      return;
    }
    bool ok = o->host == r.Host || o->hostname == r.Host || o->scheme == "chrome-extension" ||
              (dev && (o->hostname == "127.0.0.1" || o->hostname == "localhost"));
    if (!ok) {
      tracer.Warningf("api: denied request from {}: Origin (`{}`) and Host (`{}`) do not match",
                      r.RemoteAddr, origin, r.Host);
      PlainError(lrw, "Cross-Origin Request Denied.", 403);
      return;
    }
    h.Set("Access-Control-Allow-Origin", origin);
    h.Set("Access-Control-Allow-Methods", "*");
    h.Set("Access-Control-Allow-Headers", "*");
    h.Set("Access-Control-Allow-Credentials", "true");
    h.Set("Access-Control-Expose-Headers", "*");
    h.Set("Access-Control-Max-Age", "60");
    h.Add("Vary", "Origin");
    preflight = r.Method == "OPTIONS" && !r.Header.Get("Access-Control-Request-Method").empty();
  }

  if (!pathIsClean(r.Path)) {
    std::string cleaned = CleanRequestPath(r.Path);
    std::string loc = PathEscape(cleaned);
    if (!r.RawQuery.empty()) loc += "?" + r.RawQuery;
    h.Set("Location", loc);
    if (r.Method == "GET" || r.Method == "HEAD") h.Set("Content-Type", "text/html; charset=utf-8");
    lrw.WriteHeader(301);
    if (r.Method == "GET") {
      (void)lrw.Write("<a href=\"" + htmlEscape(loc) + "\">Moved Permanently</a>.\n\n");
    }
    return;
  }

  auto m = mainMux().mux.Match(r.Path, r.Method);
  Handler* handler = nullptr;
  if (m.result == MatchResult::kMatched) {
    // Routes and their handlers live as long as the router.
    handler = m.route->GetHandler();
    apiReq.MatchedRoute = m.route;
    apiReq.URLVars = std::move(m.vars);
  } else if (m.result == MatchResult::kMethodMismatch) {
    PlainError(lrw, "Method not allowed.", 405);
    return;
  } else {
    PlainError(lrw, "Not found.", 404);
    return;
  }

  auto eff = GetEffectiveMethod(r);
  if (!eff.ok) {
    PlainError(lrw, "Method not allowed.", 405);
    return;
  }
  if (preflight) {
    lrw.WriteHeader(200);
    return;
  }

  auto token = internal::authenticateRequest(lrw, r, handler, eff.read);
  if (!token) return;
  apiReq.AuthToken = std::move(token);

  if (auto* mh = dynamic_cast<ModuleHandler*>(handler)) {
    if (!ModuleIsReady(mh->BelongsTo())) {
      PlainError(lrw, "The API endpoint is not ready yet. Please try again later.", 503);
      return;
    }
  }

  try {
    handler->ServeHTTP(lrw, r);
  } catch (...) {
    std::string value = modules::PanicValueText(std::current_exception());
    log::Tracer(r.Ctx).Errorf("api: handler of {} panicked: {}", r.RequestURI(), value);
    if (dev) {
      PlainError(
          lrw, fmt::format("Internal Server Error: {}\n\n{}", value, modules::CurrentStackTrace()),
          500);
    } else {
      PlainError(lrw, "Internal Server Error.", 500);
    }
  }
}

}  // namespace

namespace internal {
void setAPIRequest(HTTPRequest& r, Request* ar) { r.apiRequest_ = ar; }
bool DevMode() { return devMode(*GetSettings()); }
}  // namespace internal

Result<Route*> RegisterHandler(std::string_view pathTemplate, std::shared_ptr<Handler> handler) {
  auto& m = mainMux();
  std::lock_guard l(m.handlerLock);
  return m.mux.Add(pathTemplate, std::move(handler));
}

void ServeMain(ResponseWriter& w, HTTPRequest& r) {
  modules::Module* mod = GetModule();
  if (mod == nullptr) {
    handle(w, r);
    return;
  }
  (void)mod->RunWorker("http request", [&](const concurrency::Context&) -> Error {
    handle(w, r);
    return {};
  });
}

void SetSettings(Settings s) {
  auto csp = std::make_shared<const std::string>(cspFor(s));
  auto& st = state();
  std::unique_lock l(st.mu);
  st.csp = std::move(csp);
  st.settings = std::make_shared<const Settings>(std::move(s));
  st.generation.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const Settings> GetSettings() {
  auto& st = state();
  std::shared_lock l(st.mu);
  return st.settings;
}

void SetModule(modules::Module* m) { state().module.store(m, std::memory_order_release); }

modules::Module* GetModule() { return state().module.load(std::memory_order_acquire); }

std::string CleanRequestPath(std::string_view p) {
  if (pathIsClean(p)) return std::string(p);
  if (p.empty()) return "/";
  std::string path(p);
  if (path.front() != '/') path.insert(path.begin(), '/');
  bool trailing = path.back() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view el = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  for (auto el : parts) {
    out.push_back('/');
    out.append(el);
  }
  if (out.empty()) out.push_back('/');
  if (trailing && out != "/") out.push_back('/');
  return out;
}

void InitComponent() {
  (void)mainMux();
  internal::initModule();
}

}  // namespace foundation::api
