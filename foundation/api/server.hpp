// The API's HTTP server: plain HTTP/1.1 on one listening address, every
// request handed to the main handler.
//
// One thread accepts connections and hands each to a shard: an epoll set
// with a thread of its own (one shard per processor, at most 8), so an open
// connection costs one descriptor and no thread. The shard's thread that
// sees a request head complete serves that request itself (handler, body,
// answer) and then goes back to waiting. When a shard's threads are all
// stuck in requests for a moment, the shard gets one more (up to
// maxThreads in all).
//
// Protections: read time-outs for the request head and body, an idle
// time-out between requests of a kept-alive connection, a write time-out, a
// request head limit (431 beyond), a body limit of 20,000,000 bytes (larger
// bodies are not read; the request is marked BodyTooLarge and the connection
// closed after the answer), a budget for the bytes of all bodies being read,
// and a cap on open connections derived from the open-file limit. At the cap
// a new connection takes the place of a waiting one: one that has waited for
// its request past a grace (a tenth of the head time-out) or longer than
// every kept-alive one has been idle, else the kept-alive one idle the
// longest; a connection whose request may still be on its way is never
// closed for a newcomer. When none may go, the newcomer is answered 503 with
// "Connection: close". A connection holds its descriptor from its accept
// until its close, whatever it waits for: the connections hold at most the
// cap, the lingering refused ones and a few taken for closing, and while
// they hold that many, accepting waits for a close, so the rest of the
// process keeps the rest of the limit. Accept failures for want of
// descriptors or memory close nothing: accepting pauses (5 ms, doubling up
// to 1 s) and resumes.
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
  // the client still sends (at most maxLingerBytes), so that the client gets
  // the answer instead of a reset.
  std::chrono::milliseconds lingerTimeout{2000};
  size_t maxLingerBytes = 24 << 20;
  // Upper bound of open connections; the cap in force is the smaller of this
  // and a quarter of the open-file soft limit when Serve starts.
  size_t maxConnections = 4096;
  size_t maxHeaderBytes = 1 << 20;
  // Bytes of request bodies being read at once, across all connections (the
  // memory they really take); a body that would go beyond fails to read.
  size_t maxBodyBytesInFlight = 64 << 20;
  // Threads in all (the accepting one and the shards'); 0: one more than
  // the cap on connections, at most 129. A shard's threads beyond its first
  // end after 10 s without work.
  size_t maxThreads = 0;
};

// "http: Server closed": Serve's result after Shutdown.
const Error& ErrServerClosed();

// The connection cap for a given upper bound under the process's current
// open-file soft limit.
size_t ConnectionCapFor(size_t maxConnections);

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
  // Accepts and serves until Shutdown; returns ErrServerClosed then, or an
  // error that kept it from starting.
  Error Serve();
  // Listen and Serve.
  Error ListenAndServe(std::string_view address);
  // Stops accepting, closes idle connections and waits, without a time
  // limit, until active requests have been answered. Serve is not
  // restarted afterwards.
  Error Shutdown();
  // Open connections (tests).
  size_t OpenConnections() const;
  // Threads of the server's pool (tests).
  size_t Threads() const;
  // Bytes of request bodies held right now (tests).
  uint64_t BodyBytesInFlight() const;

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
