#include <gtest/gtest.h>

#include "foundation/api/api.hpp"
#include "foundation/api/testutil_test.hpp"
#include "foundation/database/record/record.hpp"

namespace foundation::api {
namespace {

using testing::UseSettings;

Endpoint action(std::string path, std::string text) {
  Endpoint e;
  e.Path = std::move(path);
  e.Read = PermitAnyone;
  e.ActionFunc = [text](Request&) -> Result<std::string> { return text; };
  return e;
}

ResponseRecorder serve(std::string method, std::string target, std::string body = "") {
  auto r = NewInProcessRequest(method, target, std::move(body));
  EXPECT_TRUE(r.has_value());
  ResponseRecorder w;
  ServeMain(w, **r);
  return w;
}

TEST(EndpointsTest, ChecksDeclarations) {
  struct Case {
    std::string name;
    std::function<void(Endpoint&)> change;
    std::string wantErr;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"blank path", [](Endpoint& e) { e.Path = "   "; }, "endpoint is invalid: path is missing"},
      {"read -2", [](Endpoint& e) { e.Read = NotFound; }, "endpoint is invalid: invalid read permission"},
      {"write 5", [](Endpoint& e) { e.Write = static_cast<Permission>(5); },
       "endpoint is invalid: invalid write permission"},
      {"read method", [](Endpoint& e) { e.ReadMethod = "POST"; }, "endpoint is invalid: invalid read method"},
      {"write method", [](Endpoint& e) { e.Write = PermitUser; e.WriteMethod = "GET"; },
       "endpoint is invalid: invalid write method"},
      {"two functions", [](Endpoint& e) { e.DataFunc = [](Request&) -> Result<std::string> { return ""; }; },
       "endpoint is invalid: only one function may be set"},
      {"no function", [](Endpoint& e) { e.ActionFunc = nullptr; },
       "endpoint is invalid: only one function may be set"},
  };
  for (const auto& c : cases) {
    Endpoint e = action("test/check/" + c.name, "x");
    c.change(e);
    Error err = RegisterEndpoint(e);
    EXPECT_TRUE(errors::Is(err, ErrInvalidEndpoint())) << c.name;
    EXPECT_EQ(err.Message(), c.wantErr) << c.name;
  }
}

TEST(EndpointsTest, CompletesDeclarationsAndExportsSorted) {
  Endpoint a = action("test/export/b", "x");
  a.Read = NotSupported;
  a.ReadMethod = "GET";
  a.Write = PermitUser;
  ASSERT_FALSE(RegisterEndpoint(a));
  Endpoint s;
  s.Path = "test/export/a";
  s.Read = PermitAnyone;
  s.StructFunc = [](Request&) -> Result<StructValue> { return StructValue(); };
  s.Parameters = {{"GET", "f", "v", "d"}};
  ASSERT_FALSE(RegisterEndpoint(s));
  Endpoint h;
  h.Path = "test/export/a/c";
  h.Read = PermitUser;
  h.HandlerFunc = [](ResponseWriter&, HTTPRequest&) {};
  ASSERT_FALSE(RegisterEndpoint(h));

  // The first registration stays.
  Endpoint dup = action("test/export/a", "y");
  EXPECT_EQ(RegisterEndpoint(dup), ErrAlreadyRegistered());

  std::vector<std::shared_ptr<const Endpoint>> mine;
  for (auto& e : ExportEndpoints()) {
    if (e->Path.starts_with("test/export/")) mine.push_back(e);
  }
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0]->Path, "test/export/a");
  EXPECT_EQ(mine[0]->MimeType, "application/json");
  EXPECT_TRUE(mine[0]->StructFunc);
  EXPECT_EQ(mine[1]->Path, "test/export/a/c");
  EXPECT_EQ(mine[1]->MimeType, "text/plain");
  EXPECT_EQ(mine[2]->Path, "test/export/b");
  EXPECT_EQ(mine[2]->ReadMethod, "");
  EXPECT_EQ(mine[2]->WriteMethod, "POST");

  auto js = ExportEndpointsJSON("");
  ASSERT_TRUE(js.has_value());
  EXPECT_NE(js->find(R"({"Path":"test/export/a","MimeType":"application/json","Read":1,)"
                     R"("ReadMethod":"GET","Name":"","Description":"","Parameters":[{"Method":"GET",)"
                     R"("Field":"f","Value":"v","Description":"d"}]})"),
            std::string::npos)
      << *js;
  EXPECT_NE(js->find(R"({"Path":"test/export/b","MimeType":"text/plain","Write":2,)"
                     R"("WriteMethod":"POST","Name":"","Description":""})"),
            std::string::npos)
      << *js;
}

TEST(EndpointsTest, DispatchesEveryFunctionKind) {
  UseSettings();
  ASSERT_FALSE(RegisterEndpoint(action("test/d/ok", "OK")));
  ASSERT_FALSE(RegisterEndpoint(action("test/d/empty", "")));
  ASSERT_FALSE(RegisterEndpoint(action("test/d/nl", "line\n")));
  Endpoint data;
  data.Path = "test/d/data";
  data.Read = PermitAnyone;
  data.MimeType = "application/octet-stream";
  data.DataFunc = [](Request&) -> Result<std::string> { return std::string("\x01\x02", 2); };
  ASSERT_FALSE(RegisterEndpoint(data));
  Endpoint none;
  none.Path = "test/d/none";
  none.Read = PermitAnyone;
  none.StructFunc = [](Request&) -> Result<StructValue> { return StructValue(); };
  ASSERT_FALSE(RegisterEndpoint(none));
  Endpoint st;
  st.Path = "test/d/struct/{id:[0-9]+}";
  st.Read = PermitAnyone;
  st.StructFunc = [](Request& r) -> Result<StructValue> {
    return StructValue::JSON("{\"id\":\"" + r.URLVars["id"] + "\"}");
  };
  ASSERT_FALSE(RegisterEndpoint(st));
  Endpoint e404;
  e404.Path = "test/d/e404";
  e404.Read = PermitAnyone;
  e404.ActionFunc = [](Request&) -> Result<std::string> {
    return errors::Unexpected(errors::Wrap(ErrorWithStatus(errors::New("no such thing"), 404), "lookup"));
  };
  ASSERT_FALSE(RegisterEndpoint(e404));
  Endpoint e500;
  e500.Path = "test/d/e500";
  e500.Read = PermitAnyone;
  e500.DataFunc = [](Request&) -> Result<std::string> { return errors::Unexpected(errors::New("broken")); };
  ASSERT_FALSE(RegisterEndpoint(e500));
  Endpoint echo;
  echo.Path = "test/d/echo";
  echo.Write = PermitAnyone;
  echo.ActionFunc = [](Request& r) -> Result<std::string> { return r.HTTP->Method + " " + r.InputData; };
  ASSERT_FALSE(RegisterEndpoint(echo));

  struct Case {
    std::string method, target, body;
    int code;
    std::string wantBody, wantType;
  };
  std::vector<Case> cases = {
      {"GET", "/api/v1/test/d/ok", "", 200, "OK\n", "text/plain; charset=utf-8"},
      {"GET", "/api/v1/test/d/empty", "", 200, "\n", "text/plain; charset=utf-8"},
      {"GET", "/api/v1/test/d/nl", "", 200, "line\n", "text/plain; charset=utf-8"},
      {"GET", "/api/v1/test/d/data", "", 200, std::string("\x01\x02", 2),
       "application/octet-stream; charset=utf-8"},
      {"GET", "/api/v1/test/d/none", "", 204, "", ""},
      {"HEAD", "/api/v1/test/d/ok", "", 204, "", ""},
      {"GET", "/api/v1/test/d/struct/42", "", 200, "{\"id\":\"42\"}", "application/json; charset=utf-8"},
      {"GET", "/api/v1/test/d/struct/x", "", 404, "Not found.\n", "text/plain; charset=utf-8"},
      {"GET", "/api/v1/test/d/e404", "", 404, "lookup: no such thing\n", "text/plain; charset=utf-8"},
      {"GET", "/api/v1/test/d/e500", "", 500, "broken\n", "text/plain; charset=utf-8"},
      {"POST", "/api/v1/test/d/echo", "abc", 200, "POST abc\n", "text/plain; charset=utf-8"},
      // A method that differs from WriteMethod is served (and logged).
      {"PUT", "/api/v1/test/d/echo", "x|y", 200, "PUT x|y\n", "text/plain; charset=utf-8"},
      {"GET", "/api/v1/test/d/echo", "", 405, "Method not allowed.\n", "text/plain; charset=utf-8"},
      {"GET", "/api/v1/test/d/missing", "", 404, "Not found.\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto w = serve(c.method, c.target, c.body);
    EXPECT_EQ(w.Code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(w.Body, c.wantBody) << c.method << " " << c.target;
    EXPECT_EQ(w.HeaderMap.Get("Content-Type"), c.wantType) << c.method << " " << c.target;
    if (c.code == 200) {
      EXPECT_EQ(w.HeaderMap.Get("Content-Length"), std::to_string(c.wantBody.size()));
    }
  }
}

TEST(EndpointsTest, RefusesTooLargeBodiesWithoutCallingTheFunction) {
  UseSettings();
  std::atomic<int> calls{0};
  Endpoint e;
  e.Path = "test/d/big";
  e.Write = PermitAnyone;
  e.ActionFunc = [&](Request&) -> Result<std::string> {
    calls++;
    return "ok";
  };
  ASSERT_FALSE(RegisterEndpoint(e));
  auto r = NewInProcessRequest("POST", "/api/v1/test/d/big", "").value();
  r->BodyTooLarge = true;
  ResponseRecorder w;
  ServeMain(w, *r);
  EXPECT_EQ(w.Code, 413);
  EXPECT_EQ(w.Body, "too much input data\n");
  EXPECT_EQ(calls.load(), 0);
}

TEST(EndpointsTest, MarshalRecordAddsMeta) {
  auto meta = std::make_shared<database::record::Meta>();
  meta->Created = 10;
  meta->Modified = 20;
  meta->MakeSecret();
  auto w = database::record::NewWrapper("core:some/key", meta, formats::dsd::JSON,
                                        R"({"A":1,"_meta":{"x":1},"B":"<"})");
  auto out = MarshalRecord(*w, true);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // The record's own text stays as stored; "_meta" replaces a member of
  // that name in place.
  EXPECT_EQ(*out,
            R"(J{"A":1,"_meta":{"Created":10,"Modified":20,"Expires":0,"Deleted":0,)"
            R"("Key":"core:some/key"},"B":"<"})");
  const std::string metaText =
      R"("_meta":{"Created":10,"Modified":20,"Expires":0,"Deleted":0,"Key":"core:some/key"})";
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {R"({"F":1.0,"Big":123456789012345678901234567890,"E":1e300})",
       R"({"F":1.0,"Big":123456789012345678901234567890,"E":1e300,)" + metaText + "}"},
      {"{}", "{" + metaText + "}"},
      {"{ }", "{ " + metaText + "}"},
      {R"( {"a" : [1, 2] } )", R"( {"a" : [1, 2] ,)" + metaText + "} "},
  };
  for (const auto& c : cases) {
    auto r = database::record::NewWrapper("core:some/key", meta, formats::dsd::JSON, c.body);
    auto got = MarshalRecord(*r, false);
    ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.body;
  }
  auto list = database::record::NewWrapper("core:some/key", meta, formats::dsd::JSON, "[1]");
  EXPECT_EQ(MarshalRecord(*list, false).error().Message(), "record is not a JSON object");
  auto plain = MarshalRecord(*w, false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->front(), '{');

  Endpoint e;
  e.Path = "test/d/record";
  e.Read = PermitAnyone;
  e.RecordFunc = [w](Request&) -> Result<std::shared_ptr<database::record::Record>> { return w; };
  ASSERT_FALSE(RegisterEndpoint(e));
  UseSettings();
  auto rec = serve("GET", "/api/v1/test/d/record");
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Body, *plain);
  EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "application/json; charset=utf-8");
}

TEST(EndpointsTest, PermissionTexts) {
  struct Case {
    int p;
    std::string_view s, role;
  };
  for (auto c : std::vector<Case>{{-2, "NotFound", "Invalid"},
                                  {-1, "Dynamic", "Invalid"},
                                  {0, "NotSupported", "Invalid"},
                                  {1, "PermitAnyone", "Anyone"},
                                  {2, "PermitUser", "User"},
                                  {3, "PermitAdmin", "Admin"},
                                  {4, "PermitSelf", "Self"},
                                  {7, "Unknown", "Invalid"}}) {
    EXPECT_EQ(String(static_cast<Permission>(c.p)), c.s);
    EXPECT_EQ(Role(static_cast<Permission>(c.p)), c.role);
  }
}

}  // namespace
}  // namespace foundation::api
