// The HTTP request and response model the API's handlers see.
//
// The server (server.cpp) parses a request from the network into an
// HTTPRequest and collects the handler's answer through a ResponseWriter; the
// in-process builder (NewInProcessRequest) and the ResponseRecorder serve a
// request without any connection. No Beast type appears here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::api {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of name; empty when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces all values of name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  void Clear() { fields_.clear(); }
  void Reserve(size_t n) { fields_.reserve(n); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class Request;
class HTTPRequest;
class Server;
namespace internal {
void setAPIRequest(HTTPRequest& r, Request* ar);
}

// One HTTP request. Path is the percent-decoded path, RawQuery the text after
// the question mark, Target the request URI as received.
class HTTPRequest {
 public:
  HTTPRequest() = default;
  explicit HTTPRequest(concurrency::Context ctx) : Ctx(std::move(ctx)) {}

  std::string Method;
  std::string Target;
  std::string Path;
  std::string RawQuery;
  std::string Host;
  std::string RemoteAddr;
  Headers Header;
  // Empty until ReadBody read it: the server decides on the request head
  // before it reads any body.
  std::string Body;
  // Set when the declared or read body exceeded the server's limit; Body is
  // then empty.
  bool BodyTooLarge = false;
  concurrency::Context Ctx;
  // The server that read the request; null for one built in-process.
  Server* ReceivedBy = nullptr;

  // Reads the body into Body (or sets BodyTooLarge) on the first call; the
  // read's error, also on later calls. Nothing to do for a request whose
  // body is already there (built in-process, or by a test).
  Error ReadBody();
  // The server's way of reading the body, used once by ReadBody.
  void SetBodyReader(std::function<Error(HTTPRequest&)> reader) {
    bodyReader_ = std::move(reader);
  }

  // True only for requests built in-process (NewInProcessRequest); the
  // network server never sets it.
  bool InProcess() const { return inProcess_; }
  // The first value of a query parameter; empty when absent.
  std::string QueryValue(std::string_view key) const;
  std::map<std::string, std::vector<std::string>> Query() const;
  // The value of the first cookie named name.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The request URI with path and query: Path percent-encoded, then "?" and
  // RawQuery when not empty.
  std::string RequestURI() const { return Target; }

  // The API request attached by the main handler, or nullptr.
  Request* APIRequest() const { return apiRequest_; }

 private:
  friend void internal::setAPIRequest(HTTPRequest& r, Request* ar);
  friend Result<std::unique_ptr<HTTPRequest>> NewInProcessRequest(std::string_view, std::string_view,
                                                                   std::string);
  bool inProcess_ = false;
  Request* apiRequest_ = nullptr;
  std::function<Error(HTTPRequest&)> bodyReader_;
  Error bodyErr_;
};

// Builds a request served without a connection: remote address
// "websocket-bridge", Host "127.0.0.1", InProcess() true. Method must be a
// token, target an origin-form request URI.
Result<std::unique_ptr<HTTPRequest>> NewInProcessRequest(std::string_view method,
                                                         std::string_view target,
                                                         std::string body);

// The raw connection handed over for a protocol upgrade; the server's
// implementation lives in server_conn.hpp.
class HijackedConn {
 public:
  virtual ~HijackedConn() = default;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header map to send; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  // Sends the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when none was sent.
  virtual Error Write(std::string_view data) = 0;
  // Takes over the connection; the server sends nothing more on it.
  virtual Result<std::unique_ptr<HijackedConn>> Hijack();
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, HTTPRequest& r) = 0;
};

using HandlerFn = std::function<void(ResponseWriter&, HTTPRequest&)>;

// A Handler over a function.
class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, HTTPRequest& r) override { fn_(w, r); }

 private:
  HandlerFn fn_;
};

// Collects an answer in memory; Code starts at 200.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view data) override;

  int Code = 200;
  Headers HeaderMap;  // the headers as sent (snapshot at WriteHeader)
  std::string Body;
  bool WroteHeader = false;

 private:
  Headers header_;
};

// Writes a plain error reply: status, "text/plain; charset=utf-8", nosniff,
// the text and a line feed.
void PlainError(ResponseWriter& w, std::string_view text, int status);

// A Set-Cookie value.
struct SetCookie {
  std::string Name;
  std::string Value;
  std::string Path;
  int MaxAge = 0;  // < 0: "Max-Age=0" (delete now); 0: none
  bool HttpOnly = false;
  bool SameSiteStrict = false;
  std::string String() const;
};
void AddCookie(ResponseWriter& w, const SetCookie& c);

// Percent-decoding of a path; nullopt for a bad escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Query-component decoding ('+' is a blank); nullopt for a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Escapes a path for a URL (keeps "/" and unreserved characters).
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
// Parses "a=1&b=2"; bad pairs are skipped.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view q);

}  // namespace foundation::api
