// The connection that Hijack hands over, with Beast types. Include it only
// in the .cpp files that take over connections (it pulls in Beast).
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "foundation/api/http.hpp"

namespace foundation::api {

class BeastHijackedConn final : public HijackedConn {
 public:
  // The io_context the socket belongs to: one shared by all taken-over
  // connections, run by a thread of its own while any of them is open.
  std::shared_ptr<boost::asio::io_context> ioc;
  // Keeps that thread running; hold it as long as the connection is used.
  std::shared_ptr<void> lease;
  boost::asio::ip::tcp::socket socket;
  // Bytes read past the request.
  boost::beast::flat_buffer buffer;
  // The request as received (for a WebSocket accept).
  boost::beast::http::request<boost::beast::http::string_body> request;
  // The server's write time-out: how long one write may wait for a peer
  // that does not read.
  std::chrono::milliseconds writeTimeout{60000};

  BeastHijackedConn(std::shared_ptr<boost::asio::io_context> c, std::shared_ptr<void> l,
                    boost::asio::ip::tcp::socket s)
      : ioc(std::move(c)), lease(std::move(l)), socket(std::move(s)) {}
};

// Fills r from a parsed request head as the server does (method, target,
// path, query, fields, host: an absolute target's authority before the Host
// field); false for a head that names its host more than once, which the
// server answers 400.
bool FillRequestFromHead(HTTPRequest& r,
                         const boost::beast::http::request<boost::beast::http::string_body>& m);

}  // namespace foundation::api
