/*
 * Tests the HTTP helpers and the media type parser without a network. FakeRequest records the
 * headers and body it is given, and FakeResponse serves a preset content type, body or read error.
 * The tests then compare the recorded state, the decoded tree and the exact error texts. An Error
 * converts to true when it holds a failure, so EXPECT_FALSE on a call means that it succeeded.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "foundation/formats/dsd/dsd.hpp"

namespace dsd = foundation::formats::dsd;
namespace errors = foundation::errors;
using foundation::Error;
using foundation::Result;
using Bytes = std::vector<uint8_t>;

namespace {

struct FakeRequest final : dsd::HTTPRequest {
  std::map<std::string, std::string> headers;
  Bytes body;
  // Tells a body that was never set from one that was set to empty bytes.
  bool bodySet = false;
  void SetHeader(std::string_view name, std::string_view value) override {
    headers[std::string(name)] = std::string(value);
  }
  void SetBody(Bytes b) override {
    body = std::move(b);
    bodySet = true;
  }
};

struct FakeResponse final : dsd::HTTPResponse {
  std::string contentType;
  Bytes body;
  // When set, ReadBody fails with this error instead of returning body.
  Error readErr;
  bool read = false;
  std::string Header(std::string_view name) const override {
    return name == "Content-Type" ? contentType : "";
  }
  Result<Bytes> ReadBody() override {
    read = true;
    if (readErr) return errors::Unexpected(readErr);
    return body;
  }
};

TEST(DSDHTTP, DumpToRequest) {
  dsd::Tree t = {{"k", "v"}};
  dsd::TreeRef ref(t);
  FakeRequest req;
  EXPECT_FALSE(dsd::DumpToHTTPRequest(req, ref, dsd::JSON));
  EXPECT_EQ(req.headers["Accept"], "application/json");
  EXPECT_EQ(req.headers["Content-Type"], "application/json");
  EXPECT_EQ(std::string(req.body.begin(), req.body.end()), R"({"k":"v"})");

  FakeRequest cbor;
  EXPECT_FALSE(dsd::DumpToHTTPRequest(cbor, ref, dsd::CBOR));
  EXPECT_EQ(cbor.headers["Content-Type"], "application/cbor");
  // In CBOR, a1 opens a map with one pair, and each 61 announces a text string of one byte.
  EXPECT_EQ(cbor.body, (Bytes{0xa1, 0x61, 'k', 0x61, 'v'}));

  // These formats have no MIME type, and the lookup fails before any header is written, so the
  // request must stay empty.
  for (dsd::Format f : {dsd::GenCode, dsd::RAW, dsd::AUTO}) {
    FakeRequest untouched;
    EXPECT_EQ(dsd::DumpToHTTPRequest(untouched, ref, f), dsd::ErrIncompatibleFormat());
    EXPECT_TRUE(untouched.headers.empty());
    EXPECT_FALSE(untouched.bodySet);
  }

  FakeRequest accept;
  auto mt = dsd::RequestHTTPResponseFormat(accept, dsd::MsgPack);
  ASSERT_TRUE(mt);
  EXPECT_EQ(*mt, "application/msgpack");
  EXPECT_EQ(accept.headers["Accept"], "application/msgpack");
}

TEST(DSDHTTP, LoadFromResponse) {
  dsd::Tree t;
  // ref writes through to t, which is why the decoded value can be checked in t below.
  dsd::TreeRef ref(t);

  FakeResponse ok;
  ok.contentType = "application/json; charset=utf-8";
  ok.body = {'{', '"', 'a', '"', ':', '1', '}'};
  auto r = dsd::LoadFromHTTPResponse(ok, ref);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.format, dsd::JSON);
  EXPECT_EQ(t["a"], 1);

  FakeResponse text;
  // A well-formed type that maps to no format, so parsing passes and the lookup fails.
  text.contentType = "text/plain";
  text.body = {'x'};
  r = dsd::LoadFromHTTPResponse(text, ref);
  EXPECT_EQ(r.err, dsd::ErrIncompatibleFormat());
  EXPECT_TRUE(text.read);  // the body was read first

  // Reading the empty body succeeds here, so the missing header is what gets reported.
  FakeResponse none;
  EXPECT_EQ(dsd::LoadFromHTTPResponse(none, ref).err, dsd::ErrMissingContentType());

  FakeResponse broken;
  // The type is valid, so the failure can come only from reading the body.
  broken.contentType = "application/json";
  broken.readErr = errors::New("connection reset");
  EXPECT_EQ(dsd::LoadFromHTTPResponse(broken, ref).err.Message(),
            "dsd: failed to read http body: connection reset");

  FakeResponse bad;
  // The parameter has a name but no '=', which the parser refuses.
  bad.contentType = "application/json; charset";
  EXPECT_EQ(dsd::LoadFromHTTPResponse(bad, ref).err.Message(),
            "dsd: failed to parse content type: mime: invalid media parameter");
}

// Each row is one input with either its parsed type or its error. The good rows cover case
// folding, outer spaces, a quoted value, a trailing semicolon and a type without a subtype; the
// bad rows reach each error text of the parser.
TEST(DSDHTTP, ParseMediaType) {
  struct Case {
    const char* in;
    const char* want;  // media type, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"application/json", "application/json", true},
      {"Application/JSON; Charset=UTF-8", "application/json", true},
      {" text/html ;charset=\"utf-8\"", "text/html", true},
      {"text/html; charset=utf-8;", "text/html", true},
      {"text", "text", true},
      {"", "mime: no media type", false},
      {"/json", "mime: no media type", false},
      {"text json", "mime: expected slash after first token", false},
      {"text/", "mime: expected token after slash", false},
      {"text/html/x", "mime: unexpected content after media subtype", false},
      {"text/html; a=1; a=2", "mime: duplicate parameter name", false},
      {"text/html; a=\"open", "mime: invalid media parameter", false},
      {"text/html; =x", "mime: invalid media parameter", false},
  };
  for (const auto& c : cases) {
    auto r = dsd::ParseMediaType(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Message(), c.want) << c.in;
    }
  }
}

}  // namespace
