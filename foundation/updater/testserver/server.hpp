// A loopback stand-in for the update server, for tests.
//
// The server listens on 127.0.0.1 on a free port and serves one tree of
// files (kept in memory) under two base paths, "/mirror0/" and "/mirror1/",
// which stand for the update server and a mirror: URL(0) and URL(1) are the
// base URLs to configure. Everything it is asked is logged.
//
// Faults are set per file path (relative to the tree, without a base path)
// and apply below both bases:
//   Status        answer with this status code and a short text body;
//   FailFirst     only the first FailFirst requests of the path fail (with
//                 Status, 500 when unset); later ones are served;
//   Truncate      announce the full length, send half the body, close;
//   Chunked       send the body chunked, without an announced length;
//   Hang          read the request and never answer, until the client
//                 gives up or the server stops;
//   RedirectTo    answer 302 with this Location (a path such as
//                 "/mirror1/x" or a full URL);
//   Endless       answer 200 and send bytes until the client closes:
//                 chunked, or with Announce as the announced length;
//   Announce      (>= 0) the Content-Length sent, whatever the body; the
//                 connection closes after the body.
// A path without a file and without a fault gets 404 Not Found.
//
// One thread runs all connections. All members are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace foundation::updater::testserver {

struct Fault {
  int Status = 0;
  int FailFirst = 0;
  bool Truncate = false;
  bool Chunked = false;
  bool Hang = false;
  std::string RedirectTo;
  bool Endless = false;
  int64_t Announce = -1;

  static Fault WithStatus(int code) {
    Fault f;
    f.Status = code;
    return f;
  }
  // The first n requests fail with code.
  static Fault FailingFirst(int n, int code = 500) {
    Fault f = WithStatus(code);
    f.FailFirst = n;
    return f;
  }
  static Fault Truncated() {
    Fault f;
    f.Truncate = true;
    return f;
  }
  static Fault ChunkedBody() {
    Fault f;
    f.Chunked = true;
    return f;
  }
  static Fault Hanging() {
    Fault f;
    f.Hang = true;
    return f;
  }
  // A body without end; announced as length when it is not negative.
  static Fault EndlessBody(int64_t length = -1) {
    Fault f;
    f.Endless = true;
    f.Announce = length;
    return f;
  }
  static Fault Redirect(std::string location) {
    Fault f;
    f.RedirectTo = std::move(location);
    return f;
  }
};

struct LoggedRequest {
  std::string Method;
  // The request target as sent, such as "/mirror0/all/x_v1-0-0.bin".
  std::string Target;
  // The tree path ("all/x_v1-0-0.bin"); empty when outside both bases.
  std::string Path;
  // 0 or 1; -1 when outside both bases.
  int Mirror = -1;
  // Header names in lower case.
  std::map<std::string, std::string> Headers;
  std::chrono::steady_clock::time_point At;

  bool HasHeader(const std::string& lowerName) const { return Headers.count(lowerName) != 0; }
};

class Server {
 public:
  // Listens on 127.0.0.1:0 and starts serving.
  Server();
  // Stops serving and closes every connection, hanging ones included.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>/mirror<i>/"; URL(1) has no trailing "/", so
  // that both forms of base URL are in use.
  std::string URL(int mirror) const;
  // Both base URLs, mirror 0 first.
  std::vector<std::string> URLs() const;

  // Files of the tree, by path relative to the bases.
  void Put(const std::string& path, std::string content);
  void Remove(const std::string& path);

  void SetFault(const std::string& path, Fault f);
  void ClearFault(const std::string& path);

  std::vector<LoggedRequest> Requests() const;
  // The requests whose tree path is path.
  std::vector<LoggedRequest> RequestsFor(const std::string& path) const;
  size_t RequestCount() const;
  void ClearRequests();
  // Connections that are open now (hanging ones included).
  size_t OpenConnections() const;
  // Body bytes sent by endless answers so far.
  uint64_t EndlessBytesSent() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace foundation::updater::testserver
