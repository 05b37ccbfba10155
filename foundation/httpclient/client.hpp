// An HTTP client over libcurl.
//
// A Client holds the settings of its requests; every request runs on its own
// connection, so one Client may be used from several threads at once. Do
// sends a request and returns as soon as the head of the final response has
// arrived (redirects followed when the settings say so); the body is then
// read from the Response in pieces, so nothing is held in memory whole.
//
// Every request is bounded in time: a connect time-out, a low-speed limit
// (also while waiting for the answer) and a time-out for the whole exchange.
// A context cancels a request at any point: while connecting, waiting or
// reading the body; its error (ErrCanceled, ErrDeadlineExceeded) is returned.
//
// Only http and https are spoken, also after a redirect; an https request
// follows https redirects only, as what it fetches rests on the server's
// TLS. No Accept-Encoding
// is sent and bodies are given as received. Proxies come from the usual
// environment variables (http_proxy, https_proxy, no_proxy); loopback
// addresses never go through a proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/concurrency/context.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::httpclient {

// A request or a body read that ran into a time-out (connect, low speed or
// overall); the error's text names which.
const Error& ErrTimeout();
// The connection ended before the announced body was complete; the text
// tells how many bytes were missing.
const Error& ErrTruncated();
// Whether err is a time-out of the client or an exceeded context deadline.
bool IsTimeout(const Error& err);

struct Options {
  // Connection set-up, name resolution and TLS handshake included.
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
  // A transfer below LowSpeedLimit bytes per second for LowSpeedTime is
  // given up; this also ends the wait for an answer that never comes.
  // LowSpeedTime counts in whole seconds; 0 turns the check off.
  long LowSpeedLimit = 1024;
  std::chrono::seconds LowSpeedTime{60};
  // The whole exchange, from connecting to the body's last byte; 0: none.
  std::chrono::milliseconds Timeout{std::chrono::hours(1)};
  // Redirects: followed, at most MaxRedirects in a row; otherwise the
  // redirect response itself is the answer.
  bool FollowRedirects = true;
  long MaxRedirects = 10;
  // Proxies from the environment; false: always connect directly.
  bool UseProxy = true;
  // The local address to connect from; empty: any.
  std::string LocalAddress;
  // false: asks the server to close the connection after the answer.
  bool KeepAlive = true;
  // Receive buffer in bytes (at least 1024); 0: the library's default.
  long ReceiveBufferSize = 0;
  // A PEM file of the certificate authorities trusted for https; empty:
  // the system's.
  std::string CAFile;
};

struct Request {
  std::string Method = "GET";
  std::string URL;
  // Extra header lines, sent as given and in this order.
  std::vector<std::pair<std::string, std::string>> Headers;

  // Sets the header to value as its only value.
  void SetHeader(std::string_view name, std::string value);
};

// NewRequest checks the URL (http or https, with a host) and gives a
// request without extra headers.
Result<Request> NewRequest(std::string method, std::string url);

// The answer to a request. Read it from one thread; destroying it (or
// Close) ends the transfer and its connection.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // The status code of the final response, such as 404.
  int StatusCode() const;
  // The code and its reason phrase, such as "404 Not Found"; the standard
  // phrase when the server sent none (HTTP/2).
  const std::string& Status() const;
  // The announced body length; -1 when none was announced.
  int64_t ContentLength() const;
  // The first value of the header (case-insensitive name), if any.
  std::optional<std::string> Header(std::string_view name) const;
  // All headers of the final response, in order.
  const std::vector<std::pair<std::string, std::string>>& Headers() const;
  // The URL that gave the final response (after redirects).
  const std::string& URL() const;

  // Read fills up to buf.size() bytes of the body and returns their number;
  // 0 at the end of the body. A failed transfer gives its error after the
  // bytes that arrived before it: ErrTruncated when the connection ended
  // early, ErrTimeout, or the context's error.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Ends the transfer; later reads give the end of the body.
  void Close();

  struct Transfer;

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

class Client {
 public:
  explicit Client(Options options = {});

  const Options& Settings() const { return options_; }

  // Do sends the request and waits for the head of the final response.
  // Errors: the transfer's (refused connection, name resolution, TLS,
  // ErrTimeout, too many redirects), or the context's.
  Result<std::unique_ptr<Response>> Do(const concurrency::Context& ctx, const Request& req) const;
  // A GET request for url.
  Result<std::unique_ptr<Response>> Get(const concurrency::Context& ctx,
                                        const std::string& url) const;

 private:
  Options options_;
};

// A parsed http or https URL.
class URL {
 public:
  // Parse checks text as an absolute URL; the error is the parser's.
  static Result<URL> Parse(std::string_view text);
  URL(URL&&) noexcept;
  URL& operator=(URL&&) noexcept;
  ~URL();

  // The path, percent-decoded; "/" when the URL has none.
  std::string Path() const;
  // Replaces the path; characters that need it are percent-encoded.
  Error SetPath(std::string_view path);
  // The URL's text form.
  std::string String() const;

  struct Handle;

 private:
  explicit URL(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

// The standard reason phrase of a status code ("Not Found" for 404); empty
// for an unknown code.
std::string_view StatusText(int code);

}  // namespace foundation::httpclient
