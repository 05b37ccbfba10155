// The connection that Hijack hands over, with Beast types. Include it only
// in the .cpp files that take over connections (it pulls in Beast).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "foundation/api/http.hpp"

namespace foundation::api {

class BeastHijackedConn final : public HijackedConn {
 public:
  // The io_context the socket belongs to; the new owner runs it.
  std::shared_ptr<boost::asio::io_context> ioc;
  boost::asio::ip::tcp::socket socket;
  // Bytes read past the request.
  boost::beast::flat_buffer buffer;
  // The request as received (for a WebSocket accept).
  boost::beast::http::request<boost::beast::http::string_body> request;

  BeastHijackedConn(std::shared_ptr<boost::asio::io_context> c, boost::asio::ip::tcp::socket s)
      : ioc(std::move(c)), socket(std::move(s)) {}
};

}  // namespace foundation::api
