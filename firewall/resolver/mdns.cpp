// Multicast DNS: the listener (sockets, readers, message handler, question
// table) and the querying half of the "mdns" resolver.
#include "firewall/resolver/mdns.hpp"
#include "firewall/resolver/internal.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "firewall/netenv/netenv.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"

namespace firewall::resolver {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
namespace log = foundation::log;
namespace modules = foundation::modules;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kPort = 5353;
constexpr uint8_t kGroup4[4] = {224, 0, 0, 251};
constexpr uint8_t kGroup6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
// Longer than the second a query waits, so a reply that comes after the query gave up still counts
// as solicited and is stored.
constexpr auto kQuestionLifetime = 10s;
constexpr auto kSendDeadline = 1s;
constexpr std::chrono::milliseconds kAnswerWait = 1s;
// More than the largest UDP payload (65,507 bytes over IPv4), so no ordinary datagram is cut off.
constexpr size_t kReceiveBuffer = 65536;
// When this many parsed messages wait for the handler, the readers block in Send and further
// packets stay in the sockets' own buffers.
constexpr size_t kQueueCapacity = 32;
// Replies of several devices to one question arrive close together. An answer modified at 100
// takes in a reply at 102 (102 - 100 <= 2); at 103 a new answer starts.
constexpr int64_t kMergeWindow = 2;  // seconds

// A file descriptor closed when its last user lets go, so that a reader
// never polls a number that was closed and handed out again.
struct FD {
  int fd;
  explicit FD(int f) : fd(f) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};
using FDPtr = std::shared_ptr<FD>;

struct Incoming {
  dnsmsg::Message msg;
  netutils::IP from;
};

// An entry of the question table, filed under the message ID of the query. text is compared with
// the question in a reply, so a reply that merely carries the same ID does not count.
struct SavedQuestion {
  dnsmsg::RR question;
  std::string text;  // the question's text form
  std::chrono::steady_clock::time_point expires;
  cc::Channel<RRCachePtr> response{0};
};

// An answer from a response nobody asked for, kept in memory only: a flood
// of them must not turn into storage writes.
struct UnsolicitedEntry {
  // The sender and both numbers are the entry's keys in the other containers; forgetUnsolicited
  // uses them to find its rows there.
  std::string sender;
  int64_t expires = 0;
  uint64_t seq = 0;
  std::shared_ptr<const RRCache> answer;  // ServedFromCache set
};

// The unsolicited answers by key (domain and type mnemonic), with their
// order of arrival, of expiry and per sender. Held for single operations;
// cache look-ups take it too.
struct UnsolicitedTable {
  // The four containers describe the same entries and change together; a row left behind in one
  // would point to an entry that is gone. The inner map of bySender runs from a sender's oldest
  // entry to its newest, and a sender without entries has no row.
  std::map<std::string, UnsolicitedEntry> byKey;
  std::map<uint64_t, std::string> bySeq;
  std::set<std::pair<int64_t, uint64_t>> byExpiry;
  std::map<std::string, std::map<uint64_t, std::string>> bySender;
  uint64_t seq = 0;
};

// handlerLock comes before questionsLock and unsolicitedLock. Those two are not held together.
struct State {
  std::mutex questionsLock;
  std::map<uint16_t, SavedQuestion> questions;  // guarded by questionsLock

  std::mutex connsLock;
  FDPtr unicast4;  // guarded by connsLock
  FDPtr unicast6;  // guarded by connsLock

  std::mutex limitsLock;
  MDNSLimits limits;  // guarded by limitsLock

  // One message at a time (the handler thread, tests and fuzzing).
  std::mutex handlerLock;

  std::mutex unsolicitedLock;
  UnsolicitedTable unsolicited;          // guarded by unsolicitedLock
  std::atomic<size_t> unsolicitedCount{0};  // for look-ups while it is empty
};

std::atomic<int64_t>& answerWaitMs() {
  static std::atomic<int64_t> ms{kAnswerWait.count()};
  return ms;
}

// A pause between sending a query and waiting for its answer, with which a test can let the answer
// arrive first.
std::atomic<int64_t>& pauseBeforeWaitMs() {
  static std::atomic<int64_t> ms{0};
  return ms;
}

State& S() {
  static auto* s = new State();  // readers and queries may outlive any owner
  return *s;
}

// Reads errno, so it has to be called right after the failed call, before anything else can change
// the value.
Error sysError(std::string_view what) {
  return errors::Errorf("{}: {}", what, std::strerror(errno));
}

uint16_t randomID() {
  uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) == static_cast<ssize_t>(sizeof id)) return id;
  std::random_device rd;
  return static_cast<uint16_t>(rd());
}

// Compares the endings byte by byte: upper and lower case differ, and a final dot counts.
bool inMulticastDomain(std::string_view name) {
  for (const auto& d : multicastDomains()) {
    if (name.ends_with(d)) return true;
  }
  return false;
}

sockaddr_storage groupAddr(int family, socklen_t& len) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(kPort);
    std::memcpy(&a->sin_addr, kGroup4, 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(kPort);
    std::memcpy(&a->sin6_addr, kGroup6, 16);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

// A UDP socket: joined to the group on port 5353 (multicast), or on any
// address and a port the system chooses (unicast).
Result<FDPtr> openSocket(int family, bool multicast) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Unexpected(sysError("socket"));
  // From here on the descriptor has an owner, so each early return closes it. The error text is
  // built before that close can change errno.
  auto s = std::make_shared<FD>(fd);
  int one = 1, zero = 0;
  // Without this option a socket bound to port 5353 on any IPv6 address would claim the IPv4 port
  // as well.
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return errors::Unexpected(sysError("setsockopt IPV6_V6ONLY"));
  }
  // All zero means any address and port 0, which suits the unicast socket as it is; the multicast
  // branch fills in the rest.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  }
  if (multicast) {
    // The port is shared with other multicast DNS software on the device.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      return errors::Unexpected(sysError("setsockopt SO_REUSEADDR"));
    }
    if (family == AF_INET) {
      // Bound to the group, so that unicast traffic to 5353 stays out.
      ss = groupAddr(AF_INET, len);
    } else {
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(kPort);
    }
  }
  // The reuse options must be set by now, as they count at bind: another program holding 5353
  // would make it fail otherwise.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return errors::Unexpected(sysError("bind"));
  }
  if (!multicast) return s;
  // Joined on the system's default multicast interface; only the groups
  // joined here are received.
  if (family == AF_INET) {
    ip_mreqn mreq{};
    std::memcpy(&mreq.imr_multiaddr, kGroup4, 4);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      return errors::Unexpected(sysError("join group 224.0.0.251"));
    }
    (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  } else {
    ipv6_mreq mreq{};
    std::memcpy(&mreq.ipv6mr_multiaddr, kGroup6, 16);
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) != 0) {
      return errors::Unexpected(sysError("join group ff02::fb"));
    }
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero);
  }
  return s;
}

std::optional<netutils::IP> senderIP(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return netutils::IP::FromBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&a->sin_addr), 4));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    return netutils::IP::FromBytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&a->sin6_addr), 16));
  }
  return std::nullopt;
}

// The socket reader: one thread per socket, never one per message.
Error listenForDNSPackets(const Context& ctx, const FDPtr& sock, const FDPtr& wake,
                          const cc::Channel<Incoming>& queue) {
  std::vector<uint8_t> buf(kReceiveBuffer);
  for (;;) {
    pollfd p[2] = {{sock->fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
    // There is no timeout: the reader sleeps until a packet comes or wake becomes readable. Nobody
    // reads wake, so one write is seen by all readers, even by one that polls later.
    int rc = ::poll(p, 2, -1);
    if (ctx.Err() || (p[1].revents & POLLIN) != 0) return {};
    if (rc < 0 && errno == EINTR) continue;
    ssize_t n = -1;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    if (rc > 0) {
      // poll can report a packet that the kernel then drops, for instance over a bad checksum. A
      // blocking read would hang there and miss the wake-up.
      n = ::recvfrom(sock->fd, buf.data(), buf.size(), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    }
    if (n < 0) {
      Error err = sysError("read udp");
      if (ctx.Err()) return {};
      log::Debugf("resolver: failed to read packet: {}", err.Message());
      return err;
    }
    auto msg = dnsmsg::Message::Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!msg) {
      log::Debugf("resolver: failed to unpack message: {}", msg.error().Message());
      continue;
    }
    auto ip = senderIP(from);
    if (!ip) continue;
    // Waits while the queue is full; an ended context breaks the wait and ends the reader without
    // an error.
    if (queue.Send(ctx, Incoming{std::move(*msg), *ip})) return {};
  }
}

Error handleMDNSMessages(const Context& ctx, const cc::Channel<Incoming>& queue) {
  for (;;) {
    auto got = queue.Receive(ctx);
    if (!got) return {};
    detail::handleMDNSMessage(got.item->msg, got.item->from);
  }
}

// Position of the record with rr's owner and type in list, or -1.
long indexOfRR(const std::vector<dnsmsg::RR>& list, const dnsmsg::RR& rr) {
  dnsmsg::Name owner = rr.Owner();
  for (size_t i = 0; i < list.size(); ++i) {
    // The record data is not compared, so of several records with one owner and type, such as two
    // A records of a host, a section keeps the last one received.
    if (list[i].Type() == rr.Type() && list[i].Owner() == owner) return static_cast<long>(i);
  }
  return -1;
}

void cleanSavedQuestions() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard l(S().questionsLock);
  std::erase_if(S().questions, [now](const auto& kv) { return kv.second.expires <= now; });
}

// Unsolicited answers. All under unsolicitedLock.

void forgetUnsolicited(std::map<std::string, UnsolicitedEntry>::iterator it) {
  auto& t = S().unsolicited;
  // e refers into byKey, so the other containers are cleared first and byKey last; erasing the
  // entry earlier would leave e dangling.
  const UnsolicitedEntry& e = it->second;
  t.bySeq.erase(e.seq);
  t.byExpiry.erase({e.expires, e.seq});
  if (auto c = t.bySender.find(e.sender); c != t.bySender.end()) {
    c->second.erase(e.seq);
    if (c->second.empty()) t.bySender.erase(c);
  }
  t.byKey.erase(it);
  S().unsolicitedCount.store(t.byKey.size());
}

// seq has to be a copy: callers pass a number that lives in one of the containers, and that
// element is erased on the way.
void forgetUnsolicitedBySeq(uint64_t seq) {
  auto& t = S().unsolicited;
  auto k = t.bySeq.find(seq);
  if (k == t.bySeq.end()) return;
  forgetUnsolicited(t.byKey.find(k->second));
}

// Keeps an unsolicited answer within the limits, pushing out expired
// entries, then the sender's oldest, then the oldest of all.
void admitUnsolicited(const std::string& key, const std::string& sender,
                      std::shared_ptr<const RRCache> answer, const MDNSLimits& lim) {
  auto& st = S();
  // A limit of zero turns the keeping of unsolicited answers off. Without this return the last
  // loop below would go on with an empty table.
  if (lim.maxUnsolicited == 0 || lim.maxPerSender == 0) return;
  std::lock_guard l(st.unsolicitedLock);
  auto& t = st.unsolicited;
  const int64_t now = NowUnix();
  // The set is ordered by expiry first, so the loop can stop at the first entry that is still
  // fresh.
  while (!t.byExpiry.empty() && t.byExpiry.begin()->first <= now) {
    forgetUnsolicitedBySeq(t.byExpiry.begin()->second);
  }
  // An old entry of the same key goes before the limits are checked, so renewing it pushes out
  // nothing else. With a limit of 2 and A and B kept, a new A removes the old one, finds one entry
  // and fits.
  if (auto it = t.byKey.find(key); it != t.byKey.end()) forgetUnsolicited(it);
  // The sender is looked up again on each round, because forgetting its last entry removes its
  // row: with a limit of 1 the second look-up finds nothing and the loop ends.
  for (auto c = t.bySender.find(sender); c != t.bySender.end() && c->second.size() >= lim.maxPerSender;
       c = t.bySender.find(sender)) {
    forgetUnsolicitedBySeq(c->second.begin()->first);
  }
  while (t.byKey.size() >= lim.maxUnsolicited) forgetUnsolicitedBySeq(t.bySeq.begin()->first);
  const uint64_t seq = ++t.seq;
  // Read before answer is moved away on the next line. The entry and byExpiry must hold the same
  // number, or the pair could not be found again.
  const int64_t expires = answer->Expires;
  t.byKey[key] = UnsolicitedEntry{sender, expires, seq, std::move(answer)};
  t.bySeq[seq] = key;
  t.byExpiry.insert({expires, seq});
  t.bySender[sender][seq] = key;
  st.unsolicitedCount.store(t.byKey.size());
}

// Keeps an answer nobody asked for: bounded in lifetime and counted
// against the limits, in memory only.
void saveUnsolicited(const RRCachePtr& rr, const std::string& sender, const MDNSLimits& lim) {
  // The bound does not fall below minMDnsTTL. If it comes to 120 s, an answer due to expire in
  // 3600 s is cut to 120, while one due in 60 keeps its 60.
  int64_t longest = std::max<int64_t>(lim.maxUnsolicitedTTL.count(), minMDnsTTL);
  rr->Expires = std::min(rr->Expires, NowUnix() + longest);
  // What a read of a stored answer would give.
  auto kept = std::make_shared<RRCache>(*rr);
  kept->ServedFromCache = true;
  kept->Modified = NowUnix();
  for (auto* sec : {&kept->Answer, &kept->Ns, &kept->Extra}) {
    std::erase_if(*sec, [](const dnsmsg::RR& r) { return r.Type() == 10 || r.Type() == dnsmsg::TypeOPT; });
  }
  // The copy must be complete here: once in the table it is const, and look-ups read it without
  // the lock.
  admitUnsolicited(rr->Domain + TypeString(rr->Question), sender, std::move(kept), lim);
}

void warnSave(const RRCache& rr, const Error& err) {
  log::Warningf("resolver: failed to cache RR {}: {}", rr.Domain, err.Message());
}

// A solicited answer replaces an unsolicited one and is stored.
void saveSolicited(const RRCachePtr& rr) {
  {
    // Look-ups ask the unsolicited table first, so an entry left there would hide the answer
    // stored below. The lock ends with this block, before the storage is written.
    auto& st = S();
    std::lock_guard l(st.unsolicitedLock);
    if (auto it = st.unsolicited.byKey.find(rr->Domain + TypeString(rr->Question));
        it != st.unsolicited.byKey.end()) {
      forgetUnsolicited(it);
    }
  }
  if (Error err = rr->Save()) warnSave(*rr, err);
}

RRCachePtr newAnswer(std::string domain, uint16_t qtype) {
  auto rr = std::make_shared<RRCache>();
  rr->Domain = std::move(domain);
  rr->Question = qtype;
  rr->RCode = dnsmsg::RcodeSuccess;
  rr->Resolver = mDNSResolver()->Info->Copy();
  return rr;
}

}  // namespace

MDNSLimits mdnsLimits() {
  std::lock_guard l(S().limitsLock);
  return S().limits;
}

void setMDNSLimits(const MDNSLimits& limits) {
  std::lock_guard l(S().limitsLock);
  S().limits = limits;
}

RRCachePtr unsolicitedMDNSAnswer(std::string_view domain, uint16_t qtype) {
  auto& st = S();
  // The counter spares look-ups the lock while nothing is kept.
  if (st.unsolicitedCount.load() == 0 || !inMulticastDomain(domain)) return nullptr;
  std::string key(domain);
  key += TypeString(qtype);
  std::shared_ptr<const RRCache> a;
  {
    std::lock_guard l(st.unsolicitedLock);
    auto it = st.unsolicited.byKey.find(key);
    if (it == st.unsolicited.byKey.end()) return nullptr;
    // Only the pointer is taken under the lock. It keeps the answer alive for the check and the
    // copy below, even if the entry is forgotten meanwhile.
    a = it->second.answer;
  }
  if (a->Expired()) return nullptr;
  return std::make_shared<RRCache>(*a);
}

void forgetUnsolicitedMDNSAnswers() {
  // Declared before the lock and so destroyed after its release: the old entries are freed without
  // holding up look-ups.
  UnsolicitedTable dropped;
  std::lock_guard l(S().unsolicitedLock);
  std::swap(dropped, S().unsolicited);
  S().unsolicitedCount.store(0);
}

namespace detail {

void handleMDNSMessage(const dnsmsg::Message& msg, const netutils::IP& from) {
  // Queries of other hosts, error replies and replies without answers end here, before a lock is
  // taken.
  if (!msg.Response() || msg.Rcode() != dnsmsg::RcodeSuccess ||
      msg.Count(dnsmsg::Section::Answer) == 0) {
    return;
  }
  const MDNSLimits lim = mdnsLimits();
  const std::string sender = from.String();
  // Held to the end, since reading a cached answer, adding records and saving it must not mix with
  // another message for the same question.
  std::lock_guard handlerGuard(S().handlerLock);

  std::optional<SavedQuestion> saved;
  {
    std::lock_guard l(S().questionsLock);
    // The entry is copied and stays in the table, so replies of further devices within its
    // lifetime count as solicited too.
    if (auto it = S().questions.find(msg.ID()); it != S().questions.end()) saved = it->second;
  }
  std::optional<dnsmsg::RR> question;
  // A multicast reply may leave out the question; the saved one then fills in. With neither,
  // question stays empty and the records are only kept one by one at the end.
  if (msg.Count(dnsmsg::Section::Question) == 0) {
    if (saved) question = saved->question;
  } else {
    question = msg.At(dnsmsg::Section::Question, 0);
    if (saved && saved->text != question->String()) saved.reset();
  }
  std::string qname;
  if (question) {
    if (question->Class() != dnsmsg::ClassINET && question->Class() != DNSClassMulticast) return;
    qname = question->Owner().String();
    // An answer under a name outside the link's domains could stand in for
    // one from a real resolver.
    if (!inMulticastDomain(qname)) return;
  }

  RRCachePtr answer;
  if (question) {
    auto cached = GetRRCache(qname, question->Type());
    // A recent answer is extended, so that the replies of several devices add up instead of
    // replacing each other.
    if (cached && NowUnix() - (*cached)->Modified <= kMergeWindow && !(*cached)->Expired()) {
      answer = std::move(*cached);
      answer->ServedFromCache = false;
    } else {
      answer = newAnswer(qname, question->Type());
    }
  }

  bool added = false;
  std::map<std::string, dnsmsg::RR> remembered;
  const std::pair<dnsmsg::Section, std::vector<dnsmsg::RR> RRCache::*> sections[] = {
      {dnsmsg::Section::Answer, &RRCache::Answer},
      {dnsmsg::Section::Authority, &RRCache::Ns},
      {dnsmsg::Section::Additional, &RRCache::Extra}};
  for (const auto& [section, field] : sections) {
    for (size_t i = 0; i < msg.Count(section); ++i) {
      dnsmsg::RR rr = msg.At(section, i);
      std::string owner = rr.Owner().String();
      // A question inside the multicast domains does not vouch for the records, so each owner is
      // checked on its own.
      if (!inMulticastDomain(owner)) continue;
      if (answer) {
        auto& list = (*answer).*field;
        long at = indexOfRR(list, rr);
        if (at >= 0) {
          // A replaced record needs no room, so this works even when the section is full.
          list[static_cast<size_t>(at)] = rr;
          added = true;
        } else if (list.size() < lim.maxRecordsPerSection) {
          list.push_back(rr);
          added = true;
        }
      }
      switch (rr.Type()) {
        case dnsmsg::TypeA:
          remembered.insert_or_assign(owner + "A", std::move(rr));
          break;
        case dnsmsg::TypeAAAA:
          remembered.insert_or_assign(owner + "AAAA", std::move(rr));
          break;
        case dnsmsg::TypePTR:
          // A name such as "_http._tcp.local." is a service type that many instances share; a
          // single record kept under it would pass for the full list.
          if (!owner.starts_with("_")) remembered.insert_or_assign(owner + "PTR", std::move(rr));
          break;
        default:
          break;
      }
    }
  }

  std::string questionKey;
  if (answer) {
    // Has the form of the keys in remembered, for example "host.local.A". The loop below skips
    // this key, so that a single record does not replace the merged answer.
    questionKey = qname + TypeString(question->Type());
    answer->Clean(minMDnsTTL);
    if (saved) {
      saveSolicited(answer);
      (void)saved->response.TrySend(answer);  // the first answer waits for the query
    } else if (added) {
      saveUnsolicited(answer, sender, lim);
    }
    // These records went through the answer's cleaning too.
    for (auto& [key, rr] : remembered) rr.SetTTL(17);
  }

  // One message adds at most a sender's share.
  size_t stored = 0;
  for (auto& [key, rr] : remembered) {
    if (key == questionKey) continue;
    // With a share of 3, the fourth record ends the loop.
    if (stored++ >= lim.maxPerSender) break;
    auto own = newAnswer(rr.Owner().String(), rr.Type());
    own->Answer.push_back(std::move(rr));
    own->Clean(minMDnsTTL);
    saveUnsolicited(own, sender, lim);
  }

  cleanSavedQuestions();
}

void setAnswerWaitForTesting(std::chrono::milliseconds wait) { answerWaitMs().store(wait.count()); }

void setPauseBeforeWaitForTesting(std::chrono::milliseconds pause) {
  pauseBeforeWaitMs().store(pause.count());
}

bool mdnsListeningForTesting() {
  std::lock_guard l(S().connsLock);
  return S().unicast4 != nullptr || S().unicast6 != nullptr;
}

size_t unsolicitedCountForTesting() {
  std::lock_guard l(S().unsolicitedLock);
  return S().unsolicited.byKey.size();
}

void resetMDNSForTesting() {
  forgetUnsolicitedMDNSAnswers();
  std::lock_guard l(S().questionsLock);
  S().questions.clear();
}

}  // namespace detail

Error listenToMDNS(const Context& ctx) {
  modules::Module* m = module();
  if (m == nullptr) return errors::New("resolver module not registered");
  cc::Channel<Incoming> queue(kQueueCapacity);
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return sysError("eventfd");
  auto wake = std::make_shared<FD>(efd);

  // Each reader gets its own references to the socket, the wake descriptor and the queue, so they
  // last until it returns, even after this function has.
  auto startReader = [&](const char* name, const FDPtr& sock) {
    m->StartServiceWorker(name, 0s, [sock, wake, queue](const Context& c) {
      return listenForDNSPackets(c, sock, wake, queue);
    });
  };
  FDPtr m4, u4, m6, u6;
  // A socket that cannot be opened costs only its own listener; the others still start.
  if (auto s = openSocket(AF_INET, true)) {
    m4 = *s;
    startReader("mdns udp4 multicast listener", m4);
  } else {
    log::Warningf("intel(mdns): failed to create udp4 listen multicast socket: {}", s.error().Message());
  }
  // Queries are sent from the unicast sockets, so replies sent straight back to the asking port
  // arrive here.
  if (auto s = openSocket(AF_INET, false)) {
    u4 = *s;
    startReader("mdns udp4 unicast listener", u4);
  } else {
    log::Warningf("intel(mdns): failed to create udp4 listen socket: {}", s.error().Message());
  }
  if (netenv::IPv6Enabled()) {
    if (auto s = openSocket(AF_INET6, true)) {
      m6 = *s;
      startReader("mdns udp6 multicast listener", m6);
    } else {
      log::Warningf("intel(mdns): failed to create udp6 listen multicast socket: {}",
                    s.error().Message());
    }
    if (auto s = openSocket(AF_INET6, false)) {
      u6 = *s;
      startReader("mdns udp6 unicast listener", u6);
    } else {
      log::Warningf("intel(mdns): failed to create udp6 listen socket: {}", s.error().Message());
    }
  } else {
    log::Warning("resolver: no IPv6 stack detected, disabling IPv6 mDNS resolver");
  }
  m->StartServiceWorker("mdns message handler", 0s,
                        [queue](const Context& c) { return handleMDNSMessages(c, queue); });
  {
    // Queries fail until the sockets are published here, after the readers and the handler were
    // started.
    std::lock_guard l(S().connsLock);
    S().unicast4 = u4;
    S().unicast6 = u6;
  }

  ctx.Done().Wait();

  {
    // Withdrawn first, so that new queries fail at once instead of waiting for replies nobody
    // reads.
    std::lock_guard l(S().connsLock);
    S().unicast6.reset();
    S().unicast4.reset();
  }
  // Each reader holds its socket and lets go when it sees the wake-up.
  u6.reset();
  m6.reset();
  u4.reset();
  m4.reset();
  // An eventfd takes a value of eight bytes. Without this write a reader in poll would not notice
  // the end of its context until a packet came.
  uint64_t one = 1;
  (void)!::write(wake->fd, &one, sizeof one);
  return {};
}

Result<RRCachePtr> queryMulticastDNS(const Context& ctx, const Query& q) {
  // Own references keep the sockets open for this query even if the listener shuts down meanwhile.
  FDPtr u4, u6;
  {
    std::lock_guard l(S().connsLock);
    u4 = S().unicast4;
    u6 = S().unicast6;
  }
  if (!u4 && !u6) return errors::Unexpected(errors::New("unicast mdns connections not initialized"));
  log::Tracer(ctx).Tracef("resolver: resolving with mDNS");

  auto name = dnsmsg::Name::Parse(q.FQDN);
  if (!name) return errors::Unexpected(name.error());
  dnsmsg::Message msg;
  msg.SetRecursionDesired(false);
  (void)msg.Append(dnsmsg::Section::Question, dnsmsg::RR::NewQuestion(*name, q.QType));

  cc::Channel<RRCachePtr> response(1);  // an answer that comes before the wait begins is kept
  {
    std::lock_guard l(S().questionsLock);
    // A waiting query keeps its id: another one would take its answer.
    uint16_t id = randomID();
    for (int i = 0; i < 8 && S().questions.contains(id); ++i) id = randomID();
    // The question enters the table before anything is sent; otherwise a quick reply would count
    // as unsolicited and not reach this query.
    msg.SetID(id);
    dnsmsg::RR question = msg.At(dnsmsg::Section::Question, 0);
    std::string text = question.String();
    S().questions.insert_or_assign(id, SavedQuestion{std::move(question), std::move(text),
                                                     std::chrono::steady_clock::now() + kQuestionLifetime,
                                                     response});
  }
  auto wire = msg.Pack();
  if (!wire) return errors::Unexpected(errors::Wrap(wire.error(), "failed to pack query"));

  auto send = [&](const FDPtr& s, int family) -> Error {
    timeval tv{};
    // Cut to whole seconds: a deadline below one second would become 0, which the socket takes as
    // no limit.
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kSendDeadline).count();
    if (::setsockopt(s->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return errors::Wrap(sysError("set write deadline"), "failed to configure query (set timout)");
    }
    socklen_t len = 0;
    sockaddr_storage to = groupAddr(family, len);
    if (::sendto(s->fd, wire->data(), wire->size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                 len) < 0) {
      return errors::Wrap(sysError("write udp"), "failed to send query");
    }
    return {};
  };
  // A questions go out over IPv4 only and AAAA over IPv6 only; other types use both sockets where
  // they exist.
  if (u4 && q.QType != dnsmsg::TypeAAAA) {
    if (Error err = send(u4, AF_INET)) return errors::Unexpected(err);
  }
  if (u6 && q.QType != dnsmsg::TypeA) {
    if (Error err = send(u6, AF_INET6)) return errors::Unexpected(err);
  }

  if (int64_t pause = pauseBeforeWaitMs().load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  std::optional<RRCachePtr> got;
  // Index 0 is an answer and 1 the end of the context; on a timeout the code falls through to the
  // cache.
  cc::Selected s = cc::SelectFor(std::chrono::milliseconds(answerWaitMs().load()), {cc::RecvCase(response, got), cc::DoneCase(ctx)});
  if (s.index == 1) return errors::Unexpected(ctx.Err());
  if (s.index == 0 && got && *got) return *got;
  // No answer came in time, but the cache may still hold one, for example from an unsolicited
  // announcement.
  if (auto cached = GetRRCache(q.FQDN, q.QType)) return *cached;
  auto rr = newAnswer(q.FQDN, q.QType);
  // Silence is reported as a name that does not exist, in a record that is not saved here.
  rr->RCode = dnsmsg::RcodeNameError;
  return rr;
}

}  // namespace firewall::resolver
