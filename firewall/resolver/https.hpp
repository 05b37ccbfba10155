// DNS over HTTPS: each query is one GET request with the message in the
// query parameter "dns"; the reply is the response body.
//
// Every resolver keeps its own libcurl handles, each with the connection
// it last used, and hands them from query to query, so connections stay
// open and are reused (HTTP/2 where the server offers it). A query runs one
// blocking transfer on the caller's thread; concurrent queries take
// different handles. libcurl does not support one connection cache used by
// several threads at once, so only name lookups and TLS sessions are shared
// between the handles.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "firewall/resolver/resolver.hpp"

namespace firewall::resolver {

// A connection unused for this long is closed, not reused.
inline constexpr std::chrono::seconds httpsIdleConnTimeout{180};
// Reply bodies beyond the largest DNS message are refused.
inline constexpr size_t httpsMaxBody = dnsmsg::MaxMessageLen;

class HTTPSResolver final : public BasicResolverConn {
 public:
  explicit HTTPSResolver(const Resolver* r);
  ~HTTPSResolver() override;

  Result<RRCachePtr> Query(const Context& ctx, resolver::Query& q) override;

  // "https://", the server address, the path, "?" and "dns=" with the
  // message in unpadded base64url.
  std::string RequestURL(std::span<const uint8_t> packed) const;

  // Handles with an open connection waiting for the next query (tests).
  size_t idleHandlesForTesting();

 private:
  struct Client;
  std::unique_ptr<Client> client_;
};

std::shared_ptr<HTTPSResolver> NewHTTPSResolver(const Resolver* r);

}  // namespace firewall::resolver
