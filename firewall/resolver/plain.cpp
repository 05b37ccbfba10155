// Upstream block detection and the plain DNS transport (one UDP exchange
// per query).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "firewall/netenv/online.hpp"
#include "firewall/resolver/internal.hpp"
#include "firewall/resolver/resolver.hpp"
#include "foundation/log/log.hpp"
#include "foundation/utils/duration.hpp"

namespace firewall::resolver {

namespace errors = foundation::errors;
namespace log = foundation::log;
using namespace std::chrono_literals;

// Block detection.

bool isBlockedUpstream(const Resolver& r, const dnsmsg::Message& reply) {
  const std::string& mode = r.UpstreamBlockDetection;
  if (mode == BlockDetectionZeroIP) {
    if (reply.Rcode() != dnsmsg::RcodeSuccess) return false;
    bool any = false;
    for (size_t i = 0; i < reply.Count(dnsmsg::Section::Answer); ++i) {
      dnsmsg::RR rr = reply.At(dnsmsg::Section::Answer, i);
      if (rr.Type() != dnsmsg::TypeA && rr.Type() != dnsmsg::TypeAAAA) continue;
      std::optional<netutils::IP> ip;
      if (rr.RDataCount() > 0) ip = netutils::IP::FromBytes(rr.RData(0));
      if (!ip) return false;  // a broken address is no block sign
      any = true;
      const auto& b = ip->Bytes16();
      bool zero = true;
      for (size_t k = ip->Is4() ? 12 : 0; k < 16; ++k) zero = zero && b[k] == 0;
      if (!zero) return false;
    }
    return any;
  }
  // An ordinary NXDOMAIN usually carries the zone's SOA in the authority section, so only one with
  // three empty sections is taken as a block.
  if (mode == BlockDetectionEmptyAnswer) {
    return reply.Rcode() == dnsmsg::RcodeNameError && reply.Count(dnsmsg::Section::Answer) == 0 &&
           reply.Count(dnsmsg::Section::Authority) == 0 &&
           reply.Count(dnsmsg::Section::Additional) == 0;
  }
  if (mode == BlockDetectionRefused) return reply.Rcode() == dnsmsg::RcodeRefused;
  return false;
}

bool Resolver::IsBlockedUpstream(const dnsmsg::Message& reply) const {
  return isBlockedUpstream(*this, reply);
}

// The plain transport.

namespace {

// A failed exchange; timeout tells a time-out from other network errors.
class ExchangeError final : public errors::Detail {
 public:
  ExchangeError(std::string msg, bool timeout) : msg_(std::move(msg)), timeout_(timeout) {}
  std::string Message() const override { return msg_; }
  bool Timeout() const { return timeout_; }

 private:
  std::string msg_;
  bool timeout_;
};

Error exchangeError(std::string msg, bool timeout) {
  return Error(std::make_shared<ExchangeError>(std::move(msg), timeout));
}

uint16_t randomID() {
  uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) return id;
  std::random_device rd;
  return static_cast<uint16_t>(rd());
}

// "host:port" or "[host]:port" with an IP address as host.
bool toSockaddr(const std::string& addr, sockaddr_storage& ss, socklen_t& len) {
  std::string host, port;
  if (!splitHostPort(addr, host, port)) return false;
  auto ip = netutils::IP::Parse(host);
  // Five characters at most keep strtoul far from overflow: 70000 passes here and is turned down
  // by the range check.
  if (!ip || port.empty() || port.size() > 5) return false;
  unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
  if (p > 65535) return false;
  std::memset(&ss, 0, sizeof ss);
  if (ip->Is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(p));
    std::memcpy(&a->sin_addr, ip->Bytes16().data() + 12, 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(p));
    std::memcpy(&a->sin6_addr, ip->Bytes16().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  return true;
}

// Whether reply answers query: same ID and the same single question.
bool matchesQuery(const dnsmsg::Message& query, const dnsmsg::Message& reply) {
  if (!reply.Response() || reply.ID() != query.ID()) return false;
  if (reply.Count(dnsmsg::Section::Question) != 1) return false;
  // Index 0 relies on the query holding a question, which Query appends. Names compare without
  // regard to letter case, as DNS does.
  dnsmsg::RR q = query.At(dnsmsg::Section::Question, 0);
  dnsmsg::RR a = reply.At(dnsmsg::Section::Question, 0);
  return q.Type() == a.Type() && q.Class() == a.Class() && q.Owner().EqualFold(a.Owner());
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Per-step time-out of an exchange without an overall one.
constexpr auto kStepTimeout = 2s;

// Uses a fresh socket for one query and waits for a matching reply, a network error or the
// deadline. A given timeout covers sending and reading together; without one the read gets the
// full kStepTimeout after the send.
Result<dnsmsg::Message> exchangeUDP(const dnsmsg::Message& msg, const std::string& server,
                                    std::optional<std::chrono::nanoseconds> timeout) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!toSockaddr(server, ss, len)) {
    return errors::Unexpected(exchangeError(fmt::format("dial udp {}: invalid address", server), false));
  }
  auto wire = msg.Pack();
  if (!wire) return errors::Unexpected(wire.error());
  auto deadline = std::chrono::steady_clock::now() + (timeout ? *timeout : kStepTimeout);

  // Non-blocking, so a recv after poll returns EAGAIN instead of hanging when the datagram is gone
  // by then, and the loop goes back to poll under the deadline.
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return errors::Unexpected(
        exchangeError(fmt::format("dial udp {}: {}", server, std::strerror(errno)), false));
  }
  FdCloser closer{fd};
  // Connected, so that an ICMP error comes back as a socket error and only
  // the server's address can answer.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return errors::Unexpected(
        exchangeError(fmt::format("dial udp {}: {}", server, std::strerror(errno)), false));
  }
  if (::send(fd, wire->data(), wire->size(), MSG_NOSIGNAL) < 0) {
    return errors::Unexpected(
        exchangeError(fmt::format("write udp {}: {}", server, std::strerror(errno)), false));
  }
  if (!timeout) deadline = std::chrono::steady_clock::now() + kStepTimeout;
  // A reply is read into a buffer of its own size: one of the largest
  // message's size for every query, freed while the answer's records lived
  // on, left holes in the caller's heap that grew with every fresh name.
  // Not zeroed: only what the reply fills is read.
  uint8_t small[4096];
  std::unique_ptr<uint8_t[]> large;
  for (;;) {
    // Worked out anew in each pass against a fixed deadline, so interrupts and dropped datagrams
    // do not lengthen the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      return errors::Unexpected(exchangeError(fmt::format("read udp {}: i/o timeout", server), true));
    }
    pollfd p{fd, POLLIN, 0};
    // left is cut to whole milliseconds, so 299.6 ms becomes 299, and the added one makes poll
    // sleep 300, past the deadline, rather than wake just short of it.
    int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errors::Unexpected(
          exchangeError(fmt::format("read udp {}: {}", server, std::strerror(errno)), false));
    }
    if (rc == 0) continue;
    // Peeking with MSG_TRUNC gives the datagram's full length and leaves it queued for the real
    // read. A pending socket error, such as a refused port, shows up here as -1, with errno kept
    // for the check below.
    ssize_t size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    uint8_t* buf = small;
    if (size > static_cast<ssize_t>(sizeof small)) {
      large = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size));
      buf = large.get();
    }
    ssize_t n = size < 0 ? size : ::recv(fd, buf, std::max<size_t>(static_cast<size_t>(size), 1), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return errors::Unexpected(
          exchangeError(fmt::format("read udp {}: {}", server, std::strerror(errno)), false));
    }
    auto reply = dnsmsg::Message::Unpack(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    large.reset();
    // Anything that is not the answer to this query is dropped; the real
    // answer may still come within the time-out.
    if (!reply || !matchesQuery(msg, *reply)) continue;
    return std::move(*reply);
  }
}

}  // namespace

bool isTimeoutError(const Error& err) {
  auto* e = errors::As<ExchangeError>(err);
  return e != nullptr && e->Timeout();
}

bool FairSlots::AcquireUntil(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard l(mu_);
    // A free slot goes only to a caller who finds nobody queued; otherwise a newcomer could
    // overtake the waiters.
    if (free_ > 0 && waiting_.empty()) {
      --free_;
      return true;
    }
    w = std::make_shared<Waiter>();
    waiting_.push_back(w);
  }
  std::unique_lock wl(w->mu);
  if (w->cv.wait_until(wl, deadline, [&] { return w->granted; })) return true;
  wl.unlock();
  {
    std::lock_guard l(mu_);
    // Still queued means no releaser has picked this waiter. It must leave the queue, or a later
    // Release would hand a slot to a caller that is gone and the slot would be lost.
    if (auto it = std::find(waiting_.begin(), waiting_.end(), w); it != waiting_.end()) {
      waiting_.erase(it);
      return false;
    }
  }
  // A releaser took it off to hand it the slot: the grant is on its way.
  wl.lock();
  // No deadline here: the slot is already set aside for this waiter, so true may come back
  // slightly after the deadline.
  w->cv.wait(wl, [&] { return w->granted; });
  return true;
}

// Hands the slot straight to the longest waiter without touching free_, so no newcomer can grab it
// in between; free_ grows only when nobody waits.
void FairSlots::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard l(mu_);
    if (waiting_.empty()) {
      ++free_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  {
    std::lock_guard wl(next->mu);
    // Set under the waiter's own mutex, so the waiter cannot miss it between testing granted and
    // going to sleep.
    next->granted = true;
  }
  next->cv.notify_one();
}

size_t FairSlots::Waiting() {
  std::lock_guard l(mu_);
  return waiting_.size();
}

Result<RRCachePtr> PlainResolver::Query(const Context& ctx, resolver::Query& q) {
  const Resolver* r = resolver();
  auto name = dnsmsg::Name::Parse(q.FQDN);
  if (!name) return errors::Unexpected(name.error());
  dnsmsg::Message msg;
  msg.SetID(randomID());
  msg.SetRecursionDesired(true);
  (void)msg.Append(dnsmsg::Section::Question, dnsmsg::RR::NewQuestion(*name, q.QType));

  std::optional<std::chrono::nanoseconds> timeout;
  // Without a context deadline timeout stays empty, and the slot wait and the read then get
  // kStepTimeout each.
  if (auto dl = ctx.Deadline()) {
    auto left = *dl - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      return errors::Unexpected(
          exchangeError(fmt::format("read udp {}: i/o timeout", r->ServerAddress), true));
    }
    timeout = std::min<std::chrono::nanoseconds>(left, defaultRequestTimeout);
  }

  auto start = std::chrono::steady_clock::now();
  if (!slots_.AcquireUntil(start + (timeout ? *timeout : kStepTimeout))) {
    return errors::Unexpected(
        exchangeError(fmt::format("read udp {}: i/o timeout", r->ServerAddress), true));
  }
  // The wait for a slot counts against the caller's time: of 300 ms, 120 spent waiting leave 180.
  // A slot granted late could leave nothing, so the value is held at 1 ns, which exchangeUDP finds
  // used up before its first poll.
  if (timeout) {
    *timeout -= std::chrono::steady_clock::now() - start;
    if (*timeout <= std::chrono::nanoseconds::zero()) *timeout = std::chrono::nanoseconds(1);
  }
  auto reply = exchangeUDP(msg, r->ServerAddress, timeout);
  // Given back before the result is looked at, so a failed exchange returns it too and the work
  // below holds no slot.
  slots_.Release();
  log::Tracer(ctx).Tracef("resolver: query took {}",
                          foundation::utils::FormatDuration(std::chrono::steady_clock::now() - start));
  if (!reply) {
    // A refused or unreachable server hints at a lost connection. A time-out does not count, and
    // nothing is triggered when the state is already offline.
    if (!isTimeoutError(reply.error()) && errors::As<ExchangeError>(reply.error()) != nullptr &&
        netenv::Online()) {
      netenv::triggerOnlineStatusInvestigation();
    }
    return errors::Unexpected(reply.error());
  }
  // Checked before the online test below, so a blocked reply is not taken as a sign that the
  // network is back.
  if (r->IsBlockedUpstream(*reply)) {
    return errors::Unexpected(NewBlockedUpstreamError(r->Info->DescriptiveName()));
  }
  if (!netenv::Online()) netenv::triggerOnlineStatusInvestigation();

  return newRRCacheFromReply(q.FQDN, q.QType, *reply, *r->Info);
}

RRCachePtr newRRCacheFromReply(const std::string& fqdn, uint16_t qtype,
                               const dnsmsg::Message& reply, const ResolverInfo& info) {
  auto rr = std::make_shared<RRCache>();
  rr->Domain = fqdn;
  rr->Question = qtype;
  rr->RCode = reply.Rcode();
  rr->Answer = reply.Records(dnsmsg::Section::Answer);
  rr->Ns = reply.Records(dnsmsg::Section::Authority);
  rr->Extra = reply.Records(dnsmsg::Section::Additional);
  // The record gets its own copy of the info instead of a reference to the caller's object.
  rr->Resolver = info.Copy();
  rr->Truncated = reply.Truncated();
  return rr;
}

bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    // In "[::1]:53" the mark is at 4: the host is the three characters from 1, and the port starts
    // at 6.
    auto close = addr.find("]:");
    if (close == std::string::npos) return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  return !host.empty() && !port.empty();
}

}  // namespace firewall::resolver
