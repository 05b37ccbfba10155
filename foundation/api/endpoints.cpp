// The endpoint registry and the dispatch of a request to an endpoint.
#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/api/api.hpp"
#include "foundation/api/internal.hpp"
#include "foundation/database/accessor/jsonscan.hpp"
#include "foundation/database/record/record.hpp"
#include "foundation/json/nlohmann.hpp"
#include "foundation/json/writer.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/quote.hpp"

namespace foundation::api {

namespace record = database::record;

std::string_view String(Permission p) {
  switch (p) {
    case NotFound:
      return "NotFound";
    case Dynamic:
      return "Dynamic";
    case NotSupported:
      return "NotSupported";
    case PermitAnyone:
      return "PermitAnyone";
    case PermitUser:
      return "PermitUser";
    case PermitAdmin:
      return "PermitAdmin";
    case PermitSelf:
      return "PermitSelf";
  }
  return "Unknown";
}

// Has names just for the levels a token can hold; NotFound, Dynamic and NotSupported give
// "Invalid".
std::string_view Role(Permission p) {
  switch (p) {
    case PermitAnyone:
      return "Anyone";
    case PermitUser:
      return "User";
    case PermitAdmin:
      return "Admin";
    case PermitSelf:
      return "Self";
    default:
      return "Invalid";
  }
}

const Error& ErrInvalidEndpoint() {
  // Built on first use, so code that runs during static initialization can use it as well.
  static const Error e = errors::Sentinel("endpoint is invalid");
  return e;
}
const Error& ErrAlreadyRegistered() {
  static const Error e = errors::Sentinel("an endpoint for this path is already registered");
  return e;
}

namespace {

// Attaches an HTTP status to an error without changing its message. The wrapped error stays
// reachable as the cause, so comparisons with it still work, while findStatus picks up the code.
class HTTPStatusError final : public errors::Detail, public HTTPStatusProvider {
 public:
  HTTPStatusError(Error err, int code) : err_(std::move(err)), code_(code) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Causes() const override { return {err_}; }
  int HTTPStatus() const override { return code_; }

 private:
  Error err_;
  int code_;
};

// The status of the first error in the chain that offers one.
std::optional<int> findStatus(const Error& err) {
  if (!err) return std::nullopt;
  if (auto* p = dynamic_cast<const HTTPStatusProvider*>(err.GetDetail())) return p->HTTPStatus();
  // Goes depth first from the outside in, so the outer status wins: a 404 error wrapped again with
  // 403 gives 403.
  for (const auto& c : err.Causes()) {
    if (auto s = findStatus(c)) return s;
  }
  return std::nullopt;
}

int statusOf(const Error& err) { return findStatus(err).value_or(500); }

// Routes of the endpoint router point at the registry's endpoints.
class EndpointRoute final : public Handler {
 public:
  // Shares ownership of the endpoint with the registry, which keeps the plain pointer cached by
  // getAPIContext valid.
  explicit EndpointRoute(std::shared_ptr<const Endpoint> e) : ep(std::move(e)) {}
  void ServeHTTP(ResponseWriter& w, HTTPRequest& r) override { internal::dispatch(*ep, w, r); }
  std::shared_ptr<const Endpoint> ep;
};

// Holds each endpoint twice: by path in the map, for the duplicate check and the export, and as a
// route in mux, for matching requests.
struct Registry {
  std::shared_mutex lock;                                            // endpointsLock
  std::map<std::string, std::shared_ptr<const Endpoint>> endpoints;  // guarded by lock
  Router mux;                                                        // routes added under lock
};

Registry& registry() {
  // Never deleted, so it can still be used while static objects are destroyed at exit.
  static auto* r = new Registry();
  return *r;
}

// Validates the endpoint and also completes it: default methods and MIME type are filled in, and
// the method of an unsupported direction is cleared. It must therefore run before the endpoint is
// shared as const. Only a copy of the path is trimmed; the registered path stays as given.
Error check(Endpoint& e) {
  auto trimmed = e.Path;
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  trimmed.erase(trimmed.begin(), std::find_if(trimmed.begin(), trimmed.end(), notSpace));
  if (trimmed.empty() || std::none_of(trimmed.begin(), trimmed.end(), notSpace)) {
    return errors::New("path is missing");
  }
  // Relies on the numeric order of Permission, in which the values allowed here run from Dynamic
  // to PermitSelf.
  if (e.Read < Dynamic || e.Read > PermitSelf) return errors::New("invalid read permission");
  if (e.Write < Dynamic || e.Write > PermitSelf) return errors::New("invalid write permission");
  if (e.Read != NotSupported) {
    if (e.ReadMethod.empty()) e.ReadMethod = "GET";
    if (e.ReadMethod != "GET") return errors::New("invalid read method");
  } else {
    e.ReadMethod.clear();
  }
  if (e.Write != NotSupported) {
    if (e.WriteMethod.empty()) e.WriteMethod = "POST";
    if (e.WriteMethod != "PUT" && e.WriteMethod != "POST" && e.WriteMethod != "DELETE") {
      return errors::New("invalid write method");
    }
  } else {
    e.WriteMethod.clear();
  }
  // Dispatch takes the first function it finds set, so a second one would be ignored without
  // notice.
  int n = (e.ActionFunc ? 1 : 0) + (e.DataFunc ? 1 : 0) + (e.StructFunc ? 1 : 0) +
          (e.RecordFunc ? 1 : 0) + (e.HandlerFunc ? 1 : 0);
  if (n != 1) return errors::New("only one function may be set");
  if (e.MimeType.empty()) {
    e.MimeType = (e.StructFunc || e.RecordFunc) ? "application/json" : "text/plain";
  }
  return {};
}

constexpr size_t kMaxBody = 20000000;

}  // namespace

Error ErrorWithStatus(Error err, int code) {
  return Error(std::make_shared<HTTPStatusError>(std::move(err), code));
}

// Checks the endpoint, then adds it to the router and the map. Errors from either step are wrapped
// in ErrInvalidEndpoint, so callers can test for that while the message gives the reason.
Error RegisterEndpoint(Endpoint e) {
  auto ep = std::make_shared<Endpoint>(std::move(e));
  if (Error err = check(*ep)) {
    return errors::WithMessage(
        ErrInvalidEndpoint(), fmt::format("{}: {}", ErrInvalidEndpoint().Message(), err.Message()));
  }
  auto& reg = registry();
  // One exclusive lock covers the duplicate test and both insertions; otherwise two threads could
  // both find the same path free.
  std::unique_lock lock(reg.lock);
  if (reg.endpoints.contains(ep->Path)) return ErrAlreadyRegistered();
  // The router goes first because it can refuse the path; the map is then left untouched.
  auto added = reg.mux.Add("/api/v1/" + ep->Path, std::make_shared<EndpointRoute>(ep));
  if (!added) {
    return errors::WithMessage(
        ErrInvalidEndpoint(),
        fmt::format("{}: {}", ErrInvalidEndpoint().Message(), added.error().Message()));
  }
  reg.endpoints[ep->Path] = ep;
  return {};
}

std::vector<std::shared_ptr<const Endpoint>> ExportEndpoints() {
  std::vector<std::shared_ptr<const Endpoint>> out;
  {
    auto& reg = registry();
    // The lock is held just while the pointers are copied; callers work on the list without it.
    std::shared_lock lock(reg.lock);
    for (const auto& [_, e] : reg.endpoints) out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Path < b->Path; });
  return out;
}

Result<std::string> ExportEndpointsJSON(std::string_view indent) {
  json::Writer w(indent);
  w.BeginArray();
  for (const auto& e : ExportEndpoints()) {
    w.BeginObject();
    w.Key("Path").String(e->Path);
    w.Key("MimeType").String(e->MimeType);
    // Permissions are written as numbers and left out when zero, as are empty methods and empty
    // parameter lists.
    if (e->Read != 0) w.Key("Read").Int64(e->Read);
    if (!e->ReadMethod.empty()) w.Key("ReadMethod").String(e->ReadMethod);
    if (e->Write != 0) w.Key("Write").Int64(e->Write);
    if (!e->WriteMethod.empty()) w.Key("WriteMethod").String(e->WriteMethod);
    w.Key("Name").String(e->Name);
    w.Key("Description").String(e->Description);
    if (!e->Parameters.empty()) {
      w.Key("Parameters").BeginArray();
      for (const auto& p : e->Parameters) {
        w.BeginObject();
        w.Key("Method").String(p.Method);
        w.Key("Field").String(p.Field);
        w.Key("Value").String(p.Value);
        w.Key("Description").String(p.Description);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Finish();
}

void TextResponse(ResponseWriter& w, HTTPRequest& r, std::string_view text) {
  // Headers have to be set before WriteHeader sends them. By the time Write can fail the status is
  // already out, so the failure is only logged.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  std::string body(text);
  body.push_back('\n');
  if (Error err = w.Write(body)) {
    log::Tracer(r.Ctx).Warningf("api: failed to write text response: {}", err);
  }
}

// Renders a record as JSON with its metadata under "_meta". It takes the record's lock itself, and
// the local guard releases it on every early return. With withFormat the result starts with the
// format byte 'J'.
Result<std::string> MarshalRecord(record::Record& r, bool withFormat) {
  r.Lock();
  struct Unlock {
    record::Record& r;
    ~Unlock() { r.Unlock(); }
  } unlock{r};
  auto data = r.Marshal(formats::dsd::JSON);
  if (!data) return errors::Unexpected(data.error());
  std::string_view body(reinterpret_cast<const char*>(data->data()), data->size());
  // Takes off the format byte in front of the JSON text, which would otherwise not parse.
  if (!body.empty() && body.front() == 'J') body.remove_prefix(1);
  // The record's own JSON stays as it is (numbers keep their text); only
  // "_meta" is set in it.
  std::string out(body);
  size_t first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    out = "{}";
  } else {
    // The parsed tree serves only to prove that the text is a JSON object; the edits below are
    // made in the text itself.
    auto parsed = json::ParseOrdered(body);
    if (!parsed) return errors::Unexpected(parsed.error());
    if (!parsed->is_object()) {
      return errors::Unexpected(errors::New("record is not a JSON object"));
    }
  }
  auto meta = r.GetMeta();
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  // A record without metadata reports zero for all four times.
  m["Created"] = meta ? meta->Created : 0;
  m["Modified"] = meta ? meta->Modified : 0;
  m["Expires"] = meta ? meta->Expires : 0;
  m["Deleted"] = meta ? meta->Deleted : 0;
  m["Key"] = r.DatabaseName() + ":" + r.DatabaseKey();
  auto metaText = json::Marshal(m);
  if (!metaText) return errors::Unexpected(metaText.error());
  std::string_view doc = out;
  if (auto old = database::accessor::jsonscan::Find(doc, "_meta")) {
    // The view found points into out, so its offset and length are worked out before replace
    // changes the buffer.
    out.replace(static_cast<size_t>(old->data() - doc.data()), old->size(), *metaText);
  } else {
    // In {"a":1} the first inner character is at 1 and the closing brace at 6, so a comma is put
    // before the new member. In {} both positions are 1 and no comma is added.
    size_t close = out.find_last_not_of(" \t\r\n");
    size_t inner = out.find_first_not_of(" \t\r\n", out.find('{') + 1);
    std::string member = "\"_meta\":" + *metaText;
    if (inner != close) member.insert(member.begin(), ',');
    out.insert(close, member);
  }
  if (withFormat) out.insert(out.begin(), 'J');
  return out;
}

namespace internal {

Router& EndpointRouter() { return registry().mux; }

std::shared_mutex& EndpointsLock() { return registry().lock; }

// Finds the endpoint for a request and remembers it in the API request, so later calls skip the
// matching. The result is null without an API request, without a matching route, or when the route
// leads to some other handler; in that last case the route and URL variables are still stored.
const Endpoint* getAPIContext(HTTPRequest& r, Request** out) {
  Request* ar = GetAPIRequest(r);
  *out = ar;
  if (ar == nullptr) return nullptr;
  if (ar->HandlerCache != nullptr) return ar->HandlerCache;
  // The router matches without a lock, and endpoints are never removed.
  auto m = registry().mux.Match(r.Path, r.Method);
  if (m.result != MatchResult::kMatched) return nullptr;
  ar->MatchedRoute = m.route;
  for (auto& [k, v] : m.vars) ar->URLVars[k] = v;
  auto* er = dynamic_cast<EndpointRoute*>(m.route->GetHandler());
  if (er == nullptr) return nullptr;
  ar->HandlerCache = er->ep.get();
  return ar->HandlerCache;
}

// Reads the body; false when the answer has been written.
bool readBody(ResponseWriter& w, HTTPRequest& r, std::string* out) {
  if (Error err = r.ReadBody()) {
    PlainError(w, "failed to read body" + err.Message(), 500);
    return false;
  }
  if (r.BodyTooLarge || r.Body.size() > kMaxBody) {
    PlainError(w, "too much input data", 413);
    return false;
  }
  // Moved, not copied: a large body is held once.
  *out = std::move(r.Body);
  // From here on r.Body holds nothing dependable; handlers find the input in the API request.
  return true;
}

// Runs one endpoint: readiness, method and body are checked first, then the endpoint's function
// fills either data or err, and a common end turns these into the response.
void dispatch(const Endpoint& e, ResponseWriter& w, HTTPRequest& r) {
  Request* ar = GetAPIRequest(r);
  if (ar == nullptr) {
    PlainError(w, "404 page not found", 404);
    return;
  }
  auto tracer = log::Tracer(r.Ctx);
  // May block for a while, since ModuleIsReady waits for a module that is about to come online.
  if (!ModuleIsReady(e.BelongsTo)) {
    PlainError(
        w,
        "The API endpoint is not ready yet or the its module is not enabled. Please try again "
        "later.",
        503);
    return;
  }
  // Answered before the method check, without running the endpoint.
  if (r.Method == "OPTIONS") {
    w.WriteHeader(204);
    return;
  }
  auto eff = GetEffectiveMethod(r);
  if (!eff.ok) {
    PlainError(w, "unsupported method for the actions API", 405);
    return;
  }
  constexpr std::string_view kFuture =
      " - this will be an error and abort the request in the future";
  // A different method of the right direction is only logged: PUT on an endpoint that wants POST
  // still runs. HEAD counts as GET and gives no warning.
  if (eff.read && eff.method != e.ReadMethod) {
    tracer.Warningf("api: method {} does not match required read method {}{}",
                    utils::Quote(r.Method), utils::Quote(e.ReadMethod), kFuture);
  } else if (!eff.read && eff.method != e.WriteMethod) {
    tracer.Warningf("api: method {} does not match required write method {}{}",
                    utils::Quote(r.Method), utils::Quote(e.WriteMethod), kFuture);
  }
  // A DELETE request's body is not read, so InputData is not filled for it.
  if (eff.method == "PUT" || eff.method == "POST") {
    if (!readBody(w, r, &ar->InputData)) return;
  }

  std::string data;
  Error err;
  if (e.ActionFunc) {
    auto res = e.ActionFunc(*ar);
    if (res) {
      data = std::move(*res);
      // Ensures that an action's text ends in a newline. An empty result becomes a single newline
      // and so is not treated as missing output below.
      if (data.empty() || data.back() != '\n') data.push_back('\n');
    } else {
      err = res.error();
    }
  } else if (e.DataFunc) {
    auto res = e.DataFunc(*ar);
    if (res)
      data = std::move(*res);
    else
      err = res.error();
  } else if (e.StructFunc) {
    auto res = e.StructFunc(*ar);
    if (!res) {
      err = res.error();
    } else if (*res) {
      auto text = res->Marshal();
      if (text)
        data = std::move(*text);
      else
        err = text.error();
    }
  } else if (e.RecordFunc) {
    auto res = e.RecordFunc(*ar);
    if (!res) {
      err = res.error();
    } else if (*res) {
      auto text = MarshalRecord(**res, false);
      if (text)
        data = std::move(*text);
      else
        err = text.error();
    }
  } else if (e.HandlerFunc) {
    // This function writes its own response, so the common end must not run after it.
    e.HandlerFunc(w, r);
    return;
  } else {
    PlainError(w, "missing handler", 500);
    return;
  }

  if (err) {
    // The status comes from ErrorWithStatus if one is in the error's chain, else it is 500.
    PlainError(w, err.Message(), statusOf(err));
    return;
  }
  if (data.empty() || r.Method == "HEAD") {
    w.WriteHeader(204);
    return;
  }
  w.Header().Set("Content-Type", e.MimeType + "; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(data.size()));
  w.WriteHeader(200);
  if (Error werr = w.Write(data)) tracer.Warningf("api: failed to write response: {}", werr);
}

}  // namespace internal

// Reduces a request to the method that matters for permissions. HEAD becomes GET, and a preflight
// OPTIONS stands for the method it announces: one asking for DELETE gives DELETE with read false.
// An OPTIONS without that header, or another method such as PATCH, leaves ok false.
EffectiveMethod GetEffectiveMethod(const HTTPRequest& r) {
  EffectiveMethod m;
  std::string method = r.Method;
  if (method == "OPTIONS") {
    method = r.Header.Get("Access-Control-Request-Method");
    if (method.empty()) return m;
  }
  if (method == "GET" || method == "HEAD") {
    m.method = "GET";
    m.read = true;
    m.ok = true;
  } else if (method == "PUT" || method == "POST" || method == "DELETE") {
    m.method = method;
    m.ok = true;
  }
  return m;
}

namespace {
std::mutex& readinessMu() {
  static auto* m = new std::mutex();
  return *m;
}
ReadinessTiming& readinessTiming() {
  static auto* t = new ReadinessTiming();
  return *t;
}
}  // namespace

void SetReadinessTimingForTesting(ReadinessTiming t) {
  std::lock_guard l(readinessMu());
  readinessTiming() = t;
}

// An endpoint without a module is always ready. A module that is offline and not about to start
// fails at once; otherwise its state is polled until it is online or the wait is used up.
bool ModuleIsReady(modules::Module* m) {
  if (m == nullptr || m->Online()) return true;
  if (!m->OnlineSoon()) return false;
  ReadinessTiming t;
  {
    // Works on a copy, so the mutex is not held while sleeping.
    std::lock_guard l(readinessMu());
    t = readinessTiming();
  }
  std::chrono::milliseconds waited{0};
  // Counts ticks, not measured time: a tick of 100 ms and a limit of 250 ms give three sleeps. The
  // tick must be above zero, or the limit is never reached.
  while (waited < t.maxWait) {
    if (t.sleep) {
      t.sleep(t.tick);
    } else {
      std::this_thread::sleep_for(t.tick);
    }
    waited += t.tick;
    if (m->Online()) return true;
  }
  return false;
}

}  // namespace foundation::api
