// Request heads come from any local process: any bytes. A head the parser
// takes is turned into a request as the server does and handed to the main
// handler (origin and host checks, path cleaning, routing, authentication,
// dispatch). Nothing may crash, every answer has a status and carries the
// security headers, and a request without a host is refused.
#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/api/api.hpp"
#include "foundation/api/server_conn.hpp"

namespace api = foundation::api;
namespace bhttp = boost::beast::http;

namespace {

void setUp() {
  static bool done = [] {
    api::Settings s;
    s.devMode = [] { return false; };
    s.listenAddress = [] { return std::string("127.0.0.1:817"); };
    api::SetSettings(s);
    api::Endpoint ping;
    ping.Path = "fuzz/ping";
    ping.Read = api::PermitAnyone;
    ping.ActionFunc = [](api::Request&) -> foundation::Result<std::string> { return "Pong."; };
    (void)api::RegisterEndpoint(ping);
    api::Endpoint post;
    post.Path = "fuzz/post/{id:[a-z]+}";
    post.Write = api::PermitAnyone;
    post.ActionFunc = [](api::Request& r) -> foundation::Result<std::string> {
      return std::to_string(r.InputData.size());
    };
    (void)api::RegisterEndpoint(post);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUp();
  bhttp::request_parser<bhttp::string_body> p;
  p.header_limit(64 << 10);
  p.body_limit(64 << 10);
  p.eager(true);
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(data, size), ec);
  if (!p.is_header_done()) return 0;
  api::HTTPRequest r;
  r.RemoteAddr = "127.0.0.1:40000";
  if (!api::FillRequestFromHead(r, p.get())) return 0;
  if (p.is_done()) r.Body = p.get().body();
  api::ResponseRecorder w;
  api::ServeMain(w, r);
  if (w.Code < 100 || w.Code > 599) std::abort();
  if (w.HeaderMap.Get("X-Frame-Options") != "deny") std::abort();
  // A request without a host never gets past the host check.
  if (r.Host.empty() && (w.Code != 400 || w.Body != "Invalid Host.\n")) std::abort();
  return 0;
}
