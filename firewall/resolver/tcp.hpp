// DNS over TCP and over TLS: one long-lived connection per resolver that
// carries all of its queries, matched back by message id.
//
// Each connection has exactly one thread, the worker "dns client", which
// owns the socket (and the TLS session on it): it writes the queries, reads
// the replies and keeps the in-flight table. OpenSSL does not allow one TLS
// session to be read and written from two threads at once, so the socket is
// non-blocking and polled together with an eventfd that query threads ring
// after they put a query or a heartbeat in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "firewall/resolver/resolver.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/signal.hpp"

namespace firewall::resolver {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds tcpConnectionEstablishmentTimeout{3};
inline constexpr std::chrono::seconds tcpWriteTimeout{2};
inline constexpr std::chrono::seconds heartbeatTimeout{5};
inline constexpr std::chrono::minutes defaultClientTTL{5};
// Random message ids drawn before counting up from 0.
inline constexpr int uniqueIDTries = 10000;

namespace tcpio {

// The outcome of one non-blocking read or write.
enum class IOStatus { Done, WantRead, WantWrite, Closed, Error };
struct IOResult {
  IOStatus status = IOStatus::Done;
  size_t n = 0;
  std::string err;  // for Error
};

// A connected non-blocking byte stream: plain TCP or TLS on top of it.
// Used by one thread at a time.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual int Fd() const = 0;
  virtual IOResult Read(uint8_t* buf, size_t len) = 0;
  virtual IOResult Write(const uint8_t* buf, size_t len) = 0;
  // Ends the stream (a TLS close notification when it can go out at once)
  // and closes the socket; idempotent.
  virtual void Close() = 0;
};

struct DialOptions {
  std::string address;     // "ip:port", "[ip6]:port" or "host:port"
  bool tls = false;
  std::string serverName;  // TLS: sent and verified
  std::string caFile;      // TLS: trusted authorities; empty: the system's
  std::chrono::milliseconds timeout{3000};
  std::chrono::seconds keepAlive{300};
};

// Connects (and for TLS completes the handshake) within the time-out; the
// stream is non-blocking afterwards. Errors read as "dial tcp ...: ..." or
// "tls: ...".
Result<std::unique_ptr<Stream>> Dial(const DialOptions& opts);

}  // namespace tcpio

// Splits a byte stream into DNS messages, each behind its two-byte length.
// Holds at most one partial message.
class tcpFrameReader {
 public:
  // Adds bytes read from the stream.
  void Feed(std::span<const uint8_t> bytes);
  // The next complete message, none while it is incomplete, or the error of
  // a message that does not unpack (the stream is unusable after it).
  Result<std::optional<dnsmsg::Message>> Next();
  size_t Buffered() const { return buf_.size() - off_; }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

// One query handed to a connection.
struct tcpQuery {
  resolver::Query Query;
  dnsmsg::Name name;
  // Room for the one reply; closed when the connection ends without one.
  foundation::concurrency::Channel<dnsmsg::Message> Response{1};

  // Set once the asker stopped waiting; a reply after that is late.
  std::mutex mu;
  bool gaveUp = false;  // guarded by mu

  // The answer of a reply to this query.
  RRCachePtr MakeCacheRecord(const dnsmsg::Message& reply, const ResolverInfo& info) const;
};
using tcpQueryPtr = std::shared_ptr<tcpQuery>;

// Whether reply answers the query: a response with the same single question.
bool replyMatchesQuery(const tcpQuery& q, const dnsmsg::Message& reply);

// Gives msg an id that no in-flight query uses: its own if free, else one of
// at most uniqueIDTries random ones, else the lowest free one. False when
// every id is in use.
bool assignUniqueID(dnsmsg::Message& msg, const std::function<bool(uint16_t)>& inUse,
                    const std::function<uint16_t()>& randomID);

// One network connection and its I/O thread.
class tcpResolverConn : public std::enable_shared_from_this<tcpResolverConn> {
 public:
  // A connection on which no reply came for a whole requestTimeout while
  // queries waited (or an asker timed out with no reply since its query
  // was written), or whose oldest query waited requestTimeout plus
  // clientTTL, is abandoned: what is in flight fails and the next query
  // dials anew.
  tcpResolverConn(uint64_t id, std::unique_ptr<tcpio::Stream> stream, ResolverInfoPtr info,
                  std::string server, std::string blockDetection,
                  std::chrono::nanoseconds clientTTL,
                  std::chrono::nanoseconds requestTimeout = defaultRequestTimeout);
  ~tcpResolverConn();
  tcpResolverConn(const tcpResolverConn&) = delete;
  tcpResolverConn& operator=(const tcpResolverConn&) = delete;

  // Whether the eventfd could be made; a connection without one is unusable.
  bool Ready() const { return wakeFd_ >= 0; }
  uint64_t ID() const { return id_; }
  bool Abandoned() const { return abandoned_.load() || silent_.load(); }
  // Told by an asker whose query written at sentAt timed out: when no reply
  // came on the connection since then, it is silent and is abandoned (the
  // next query dials anew).
  void QueryTimedOut(std::chrono::steady_clock::time_point sentAt);
  // Closed once the handler has shut the connection down.
  foundation::concurrency::Signal Gone() const { return gone_; }
  const foundation::concurrency::Channel<tcpQueryPtr>& Queries() const { return queries_; }

  // Rings the handler (after a query was put into the queue).
  void Wake();
  // Asks the handler to close taken when it runs.
  void Heartbeat(const foundation::concurrency::Signal& taken);

  // The worker "dns client": serves the connection until ctx ends, the
  // stream fails or the connection is recycled, then shuts it down.
  void handler(const foundation::concurrency::Context& ctx);
  // Shuts down a connection whose handler never started.
  void shutdown();

  // The reply path of the handler, on its own for tests and fuzzing:
  // takes bytes read from the stream and hands out the complete replies;
  // an error ends the connection.
  Error onBytesRead(std::span<const uint8_t> bytes);
  // Enters a query in the in-flight table as the handler does before it
  // writes it; returns the message to write (none when no id is free).
  std::optional<dnsmsg::Message> enterQuery(const tcpQueryPtr& q);
  size_t inFlightForTesting() const { return inFlight_.size(); }
  // The message id source (tests make ids collide).
  static void setRandomIDForTesting(std::function<uint16_t()> fn);

 private:
  void handleQueryResponse(const dnsmsg::Message& msg);
  // The oldest query still in flight and when it was written, if any.
  std::optional<std::chrono::steady_clock::time_point> oldestInFlight();
  // When the connection counts as silent or too old, given the oldest
  // query in flight; none when nothing is in flight.
  std::optional<std::chrono::steady_clock::time_point> abandonAt();
  void logConnectionError(const std::string& err, bool reading, bool closed);
  size_t takeQueries();
  void takeHeartbeats();

  const uint64_t id_;
  std::unique_ptr<tcpio::Stream> stream_;  // handler only
  const ResolverInfoPtr info_;
  const std::string server_;
  const std::string blockDetection_;  // of the resolver, for late replies
  const std::chrono::nanoseconds clientTTL_;
  const std::chrono::nanoseconds requestTimeout_;
  int wakeFd_ = -1;

  foundation::concurrency::Channel<tcpQueryPtr> queries_{10};
  std::mutex hbMu_;
  std::vector<foundation::concurrency::Signal> heartbeats_;  // guarded by hbMu_
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> silent_{false};  // an asker found the connection silent
  // When the last reply to a query in flight came (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> lastReplyTicks_{0};
  std::once_flag shutdownOnce_;
  foundation::concurrency::Signal gone_;

  // Handler only.
  std::unordered_map<uint16_t, tcpQueryPtr> inFlight_;
  // Queries in the order they were entered, with that time; entries whose
  // query left inFlight_ are skipped (and dropped when they pile up).
  struct sentQuery {
    std::chrono::steady_clock::time_point at;
    uint16_t id;
    const tcpQuery* q;
  };
  std::deque<sentQuery> sentOrder_;
  std::chrono::steady_clock::time_point lastReply_{};  // of a reply to a query in flight
  tcpFrameReader reader_;
  std::vector<uint8_t> out_;  // framed messages not yet written
  size_t outOff_ = 0;
  struct pendingWrite {
    size_t end;  // offset in out_ after the message
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<pendingWrite> pending_;
  bool readyToRecycle_ = false;
  bool recycled_ = false;
};

// The transport of "tcp" resolvers, and of "dot" ones after UseTLS.
class TCPResolver final : public BasicResolverConn {
 public:
  explicit TCPResolver(const Resolver* r);
  // Switches to DNS over TLS, verified against the resolver's Domain.
  TCPResolver& UseTLS();
  Result<RRCachePtr> Query(const Context& ctx, resolver::Query& q) override;

  // Connections made so far.
  uint64_t connectionsMadeForTesting() const { return resolverConnInstanceID_.load(); }
  std::shared_ptr<tcpResolverConn> currentConnForTesting();
  void setClientTTLForTesting(std::chrono::nanoseconds ttl) { clientTTL_.store(ttl); }
  void setRequestTimeoutForTesting(std::chrono::nanoseconds d) { requestTimeout_.store(d); }

 private:
  Result<std::shared_ptr<tcpResolverConn>> getOrCreateResolverConn(const Context& ctx);

  bool useTLS_ = false;
  std::shared_ptr<tcpResolverConn> resolverConn_;  // guarded by mu_
  std::atomic<uint64_t> resolverConnInstanceID_{0};
  std::atomic<std::chrono::nanoseconds> clientTTL_{defaultClientTTL};
  std::atomic<std::chrono::nanoseconds> requestTimeout_{defaultRequestTimeout};
};

}  // namespace firewall::resolver
