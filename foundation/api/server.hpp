// The API's HTTP server: plain HTTP/1.1 on one listening address, one thread
// per connection, every request handed to the main handler.
//
// Protections: read time-outs for the request head and body, an idle
// time-out between requests of a kept-alive connection, a write time-out, a
// cap on open connections, a request head limit, and a body limit of
// 20,000,000 bytes (larger bodies are not read; the request is marked
// BodyTooLarge and the connection closed after the answer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/api/http.hpp"
#include "foundation/errors/errors.hpp"

namespace foundation::api {

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{10000};
  std::chrono::milliseconds readTimeout{60000};
  std::chrono::milliseconds idleTimeout{120000};
  std::chrono::milliseconds writeTimeout{60000};
  // How long a connection closed with a request body left unread drops what
  // the client still sends, so that the client gets the answer.
  std::chrono::milliseconds lingerTimeout{500};
  size_t maxConnections = 512;
  size_t maxHeaderBytes = 1 << 20;
  // Bytes of request bodies being read at once, across all connections; a
  // body that would go beyond fails to read.
  size_t maxBodyBytesInFlight = 64 << 20;
};

// "http: Server closed": Serve's result after Shutdown.
const Error& ErrServerClosed();

class Server {
 public:
  explicit Server(ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The handler for every request; ServeMain unless set. Set before Serve.
  void SetHandler(HandlerFn fn);
  // Binds and listens on "host:port" or "[v6]:port" (port 0 picks one).
  Error Listen(std::string_view address);
  // The bound port, 0 before Listen.
  uint16_t Port() const;
  // Accepts and serves until Shutdown; returns ErrServerClosed then, or the
  // accept error.
  Error Serve();
  // Listen and Serve.
  Error ListenAndServe(std::string_view address);
  // Stops accepting, closes idle connections and waits, without a time
  // limit, until active requests have been answered. Serve is not
  // restarted afterwards.
  Error Shutdown();
  // Open connections (tests).
  size_t OpenConnections() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The process-wide API server: reads the listen address (Settings), logs
// "api: starting to listen on %s" and serves as the worker "http endpoint" of
// the API module, restarting after failures (every restartDelay) until
// ShutdownAPIServer.
void ServeAPI(std::chrono::milliseconds restartDelay = std::chrono::seconds(10));
Error ShutdownAPIServer();
// The port of the process-wide server once it listens, else 0.
uint16_t APIServerPort();

}  // namespace foundation::api
