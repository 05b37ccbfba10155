// Bytes from a DNS-over-TCP server: the first byte picks the size of the
// chunks the rest arrives in, and each chunk goes through the reply path of
// a connection with three queries in flight (ids 1, 2, 3). Nothing may
// crash; a query gets at most one reply and only one for its own question;
// the in-flight table only shrinks; after the shutdown every waiter that
// got no reply is released.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "firewall/resolver/tcp.hpp"

namespace resolver = firewall::resolver;
namespace dnsmsg = firewall::network::dnsmsg;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = std::max<size_t>(1, data[0]);
  std::span<const uint8_t> rest(data + 1, size - 1);

  uint16_t next = 1;
  resolver::tcpResolverConn::setRandomIDForTesting([&next] { return next++; });
  auto info = std::make_shared<resolver::ResolverInfo>();
  info->Type = "tcp";
  auto conn = std::make_shared<resolver::tcpResolverConn>(1, nullptr, info, "127.0.0.1:53",
                                                          "zeroip", std::chrono::hours(1));
  std::vector<resolver::tcpQueryPtr> queries;
  for (auto [name, type] : {std::pair{"a.test.", dnsmsg::TypeA}, std::pair{"b.test.", dnsmsg::TypeAAAA},
                            std::pair{"c.test.", dnsmsg::TypeA}}) {
    auto q = std::make_shared<resolver::tcpQuery>();
    q->Query.FQDN = name;
    q->Query.QType = type;
    q->Query.NoCaching = true;
    q->name = *dnsmsg::Name::Parse(name);
    check(conn->enterQuery(q).has_value());
    queries.push_back(q);
  }
  resolver::tcpResolverConn::setRandomIDForTesting(nullptr);
  check(conn->inFlightForTesting() == 3);

  std::vector<int> replies(queries.size(), 0);
  size_t inFlight = 3;
  for (size_t off = 0; off < rest.size(); off += chunk) {
    auto err = conn->onBytesRead(rest.subspan(off, std::min(chunk, rest.size() - off)));
    check(conn->inFlightForTesting() <= inFlight);
    inFlight = conn->inFlightForTesting();
    for (size_t i = 0; i < queries.size(); ++i) {
      auto got = queries[i]->Response.TryReceive();
      if (!got.ok()) continue;
      check(++replies[i] == 1);
      check(resolver::replyMatchesQuery(*queries[i], *got.item));
      check(got.item->ID() == i + 1);
    }
    if (err) break;
  }
  check(inFlight + static_cast<size_t>(replies[0] + replies[1] + replies[2]) == 3);
  conn->shutdown();
  check(conn->Abandoned());
  for (size_t i = 0; i < queries.size(); ++i) check(replies[i] == 1 || queries[i]->Response.IsClosed());
  return 0;
}
