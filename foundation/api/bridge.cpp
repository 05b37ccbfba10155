// The bridge database "api".
#include "foundation/api/bridge.hpp"

#include "foundation/api/api.hpp"
#include "foundation/database/controller.hpp"
#include "foundation/database/database.hpp"
#include "foundation/database/storage/storage.hpp"
#include "foundation/utils/quote.hpp"

namespace foundation::api {

namespace record = database::record;

namespace {

// The final slash matters to the scope check in callAPI: without it, a path such as "/api/v1x"
// would pass as well.
constexpr std::string_view kPrefix = "/api/v1/";

// Lexical cleaning of a slash-separated absolute path, without a trailing
// slash.
std::string cleanPath(std::string_view p) {
  std::string c = CleanRequestPath(p);
  if (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

// Form encoding: blanks become "+".
std::string formEscape(std::string_view s) {
  std::string e = QueryEscape(s);
  std::string out;
  // A match skips two characters here and the third through the loop's own step. Near the end
  // compare sees a shorter piece, which cannot equal "%20".
  for (size_t i = 0; i < e.size(); i++) {
    if (e.compare(i, 3, "%20") == 0) {
      out.push_back('+');
      i += 2;
    } else {
      out.push_back(e[i]);
    }
  }
  return out;
}

// Turns the joined text into a request target: control characters and broken escapes are refused,
// then the path is decoded and encoded anew so that its escaping is uniform. A non-empty Query
// replaces any query in the text: with {"a": "x y", "b": "1"}, "?q=2" gives way to "?a=x+y&b=1".
Result<std::string> buildTarget(const EndpointBridgeRequest& req, const std::string& joined) {
  auto fail = [&](std::string why) {
    return errors::Unexpected(
        errors::Wrap(errors::New(fmt::format("parse {}: {}", utils::Quote(joined), why)),
                     "failed to build bridged request url"));
  };
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, from being negative and counted as
  // control characters.
  for (char c : joined) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  size_t q = joined.find('?');
  std::string_view rawPath = std::string_view(joined).substr(0, q);
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < rawPath.size(); i++) {
    if (rawPath[i] != '%') continue;
    // An escape needs two characters after the "%": "%41" at the very end passes, "%4" does not.
    if (i + 2 >= rawPath.size() || !isHex(rawPath[i + 1]) || !isHex(rawPath[i + 2])) {
      return fail(fmt::format("invalid URL escape {}", utils::Quote(rawPath.substr(i, 3))));
    }
  }
  auto path = PathUnescape(rawPath);
  if (!path) return fail("invalid URL escape");
  std::string target = PathEscape(*path);
  std::string rawQuery = q == std::string::npos ? std::string() : joined.substr(q + 1);
  if (!req.Query.empty()) {
    // Keys sorted (std::map), one value each.
    rawQuery.clear();
    for (const auto& [k, v] : req.Query) {
      if (!rawQuery.empty()) rawQuery.push_back('&');
      rawQuery += formEscape(k) + "=" + formEscape(v);
    }
  }
  if (!rawQuery.empty()) target += "?" + rawQuery;
  return target;
}

// Stores nothing: Get and Put both turn the record's key into a call of callAPI and hand back its
// response as the record.
class EndpointBridgeStorage final : public database::storage::InjectBase,
                                    public database::storage::MetaHandler {
 public:
  Result<database::storage::RecordPtr> Get(std::string_view key) override {
    if (key.empty()) return errors::Unexpected(database::ErrNotFound());
    EndpointBridgeRequest req;
    req.Method = "GET";
    req.Path = std::string(key);
    auto res = callAPI(req);
    if (!res) return errors::Unexpected(res.error());
    return std::shared_ptr<record::Record>(std::move(*res));
  }

  // Answers for any key with fresh metadata and does not run the endpoint.
  Result<std::shared_ptr<record::Meta>> GetMeta(std::string_view) override {
    auto m = std::make_shared<record::Meta>();
    m->Update();
    return m;
  }

  // REQUIRES: the caller holds r's lock.
  Result<database::storage::RecordPtr> Put(const database::storage::RecordPtr& r) override {
    // A wrapped record is decoded into a separate request, which owned keeps alive during the
    // call. A typed one is used in place, so the Path and default Method set on the way are
    // written into the caller's record; hence the need for its lock.
    if (r->DatabaseKey().empty()) return errors::Unexpected(database::ErrNotFound());
    std::shared_ptr<EndpointBridgeRequest> owned;
    EndpointBridgeRequest* req = nullptr;
    if (r->IsWrapped()) {
      owned = std::make_shared<EndpointBridgeRequest>();
      if (Error err = record::Unwrap(*r, *owned)) return errors::Unexpected(err);
      req = owned.get();
    } else {
      req = dynamic_cast<EndpointBridgeRequest*>(r.get());
      if (req == nullptr) {
        return errors::Unexpected(
            errors::Errorf("record not of type *EndpointBridgeRequest, but {}", r->TypeName()));
      }
    }
    // The key decides which endpoint is called, whatever Path the record itself carries.
    req->Path = r->DatabaseKey();
    auto res = callAPI(*req);
    if (!res) return errors::Unexpected(res.error());
    return std::shared_ptr<record::Record>(std::move(*res));
  }

  bool ReadOnly() override { return false; }
};

}  // namespace

// Builds an in-process request, runs it through ServeMain into a recorder and turns the result
// into a record. It fills in an empty Method in req itself.
Result<std::shared_ptr<EndpointBridgeResponse>> callAPI(EndpointBridgeRequest& req) {
  std::string joined = cleanPath(std::string(kPrefix) + "/" + req.Path);
  if (req.Path.empty()) joined = cleanPath(kPrefix);
  // The test looks at the cleaned text, where "../x" has become "/api/x" and fails. An empty Path
  // fails too, since cleaning leaves "/api/v1" without its last slash.
  if (!joined.starts_with(kPrefix)) {
    return errors::Unexpected(
        errors::Errorf("bridged request for {} violates scope", utils::Quote(joined)));
  }
  if (req.Method.empty()) req.Method = req.Data.empty() ? "GET" : "POST";
  auto target = buildTarget(req, joined);
  if (!target) return errors::Unexpected(target.error());
  auto hr = NewInProcessRequest(
      req.Method, *target,
      std::string(reinterpret_cast<const char*>(req.Data.data()), req.Data.size()));
  if (!hr) return errors::Unexpected(hr.error());
  if (!req.MimeType.empty()) (*hr)->Header.Set("Content-Type", req.MimeType);

  ResponseRecorder rec;
  ServeMain(rec, **hr);
  // Only 200 yields a record. Dispatch answers 204 when an endpoint has no output, which ends in
  // the default branch as an error.
  switch (rec.Code) {
    case 200: {
      auto resp = std::make_shared<EndpointBridgeResponse>();
      resp->MimeType = (rec.WroteHeader ? rec.HeaderMap : rec.Header()).Get("Content-Type");
      resp->Body = std::move(rec.Body);
      // Uses the path as it was requested, not the cleaned one, so the answer appears under the
      // key that was asked for.
      if (Error err = resp->SetKey("api:" + req.Path)) return errors::Unexpected(err);
      auto meta = std::make_shared<record::Meta>();
      meta->Update();
      resp->SetMeta(std::move(meta));
      return resp;
    }
    case 500:
      return errors::Unexpected(errors::Errorf("bridged api call failed: {}", rec.Body));
    default:
      return errors::Unexpected(
          errors::Errorf("bridged api call returned unexpected error code {}", rec.Code));
  }
}

Error registerEndpointBridgeDB() {
  auto db = std::make_shared<database::Database>();
  db->Name = "api";
  db->Description = "API Bridge";
  db->StorageType = database::kStorageTypeInjected;
  // Registration comes first because the storage is then attached to the database by its name.
  if (auto r = database::Register(db); !r) return r.error();
  auto c = database::InjectDatabase("api", std::make_shared<EndpointBridgeStorage>());
  if (!c) return c.error();
  return {};
}

}  // namespace foundation::api
