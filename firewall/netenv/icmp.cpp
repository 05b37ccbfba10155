/*
 * Encodes and decodes ICMP echo messages, sends them through a raw socket and passes intercepted
 * packets to one listener. A probe goes from buildEchoRequest to WriteTo; replies come back
 * through SubmitPacketToICMPListener into the listener's queue, where parsed layers can be given
 * to decodeICMPReply. Listener state is shared by the whole process under two locks, one for whose
 * turn it is and one for the input. No function here holds both at once, so they need no locking
 * order.
 */
#include "firewall/netenv/icmp.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace firewall::netenv {

namespace errors = foundation::errors;

// Adds big-endian 16-bit words, folds the carries back in and inverts the result. A trailing odd
// byte counts as the high half of a word: 00 01 f2 gives 0x0001 + 0xf200 = 0xf201, inverted
// 0x0dfe. The 32-bit sum can take 65537 words of 0xffff without overflowing.
uint16_t icmpChecksum(std::span<const uint8_t> b) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) sum += (uint32_t(b[i]) << 8) | b[i + 1];
  if (i < b.size()) sum += uint32_t(b[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::vector<uint8_t> buildEchoRequest(uint16_t id, uint16_t seq) {
  std::vector<uint8_t> m = {kICMPEchoRequest,  0,           0, 0, uint8_t(id >> 8), uint8_t(id),
                            uint8_t(seq >> 8), uint8_t(seq)};
  // The checksum bytes must still be zero here. For id 0xbeef and seq 0x0102 the words 0x0800,
  // 0xbeef and 0x0102 add up to 0xc7f1, so 0x380e is stored.
  uint16_t sum = icmpChecksum(m);
  m[2] = uint8_t(sum >> 8);
  m[3] = uint8_t(sum);
  return m;
}

namespace {

constexpr size_t kICMPHeaderLen = 8;
constexpr size_t kIPv4HeaderLen = 20;
constexpr uint8_t kProtocolICMP = 1;

// Reads byte by byte, so neither alignment nor host byte order matters. The caller guarantees two
// readable bytes.
uint16_t be16(const uint8_t* p) { return uint16_t((uint16_t(p[0]) << 8) | p[1]); }

}  // namespace

// The checksum is copied, not verified; running icmpChecksum over the whole message gives 0 when
// it matches.
std::optional<packet::ICMPv4Layer> parseICMPv4(std::span<const uint8_t> msg) {
  if (msg.size() < kICMPHeaderLen) return std::nullopt;
  packet::ICMPv4Layer l;
  l.Type = msg[0];
  l.Code = msg[1];
  l.Checksum = be16(&msg[2]);
  l.ID = be16(&msg[4]);
  l.Seq = be16(&msg[6]);
  l.Payload.assign(msg.begin() + kICMPHeaderLen, msg.end());
  return l;
}

std::optional<ICMPReply> decodeICMPReply(const packet::ICMPv4Layer& layer) {
  switch (layer.Type) {
    case kICMPEchoReply:
      return ICMPReply{layer.Type, layer.ID, layer.Seq};
    case kICMPDestinationUnreachable:
    case kICMPTimeExceeded: {
      // The quoted packet: its IPv4 header without options, then the first
      // 8 bytes of our echo. Any other length is not one of ours.
      const auto& d = layer.Payload;
      // Exactly 28 bytes. This check must come first, as it makes the fixed offsets below valid.
      if (d.size() != kIPv4HeaderLen + kICMPHeaderLen) return std::nullopt;
      if (d[0] != 0x45) return std::nullopt;  // version 4, header length 20
      if (d[9] != kProtocolICMP) return std::nullopt;
      const uint8_t* echo = d.data() + kIPv4HeaderLen;
      if (echo[0] != kICMPEchoRequest && echo[0] != kICMPEchoReply) return std::nullopt;
      // The type is that of the outer error, while id and seq come from the quoted echo, at
      // payload offsets 24 and 26.
      return ICMPReply{layer.Type, be16(echo + 4), be16(echo + 6)};
    }
    default:
      return std::nullopt;
  }
}

std::string SyscallError::Message() const { return op_ + ": " + std::strerror(errnum_); }

// Searches depth first. A system call error with another errno does not end the search; its causes
// are still visited.
bool IsErrno(const Error& err, int errnum) {
  if (!err) return false;
  if (auto* s = dynamic_cast<const SyscallError*>(err.GetDetail()); s && s->Errno() == errnum) {
    return true;
  }
  for (const auto& c : err.Causes()) {
    if (IsErrno(c, errnum)) return true;
  }
  return false;
}

namespace {

Error syscallError(std::string op, int errnum) {
  return Error(std::make_shared<const SyscallError>(std::move(op), errnum));
}

// Owns the descriptor and closes it on destruction.
class RawICMPConn : public ICMPConn {
 public:
  explicit RawICMPConn(int fd) : fd_(fd) {}
  ~RawICMPConn() override { ::close(fd_); }

  // The TTL stays on the socket, so it must be set before the probe it is meant for and applies to
  // later ones too.
  Error SetTTL(int ttl) override {
    if (::setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) != 0) {
      return syscallError("setsockopt", errno);
    }
    return {};
  }

  Error WriteTo(std::span<const uint8_t> msg, const netutils::IP& dst) override {
    if (!dst.Is4()) return errors::Errorf("not an IPv4 address: {}", dst.String());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // A named local, so that the bytes taken from it stay valid until the memcpy.
    const netutils::IP d4 = dst.To4();
    auto b = d4.Bytes();
    std::memcpy(&sa.sin_addr, b.data(), 4);
    // The kernel adds the IPv4 header, so msg starts at the ICMP type.
    ssize_t n = ::sendto(fd_, msg.data(), msg.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&sa), sizeof(sa));
    if (n < 0) return syscallError("sendto", errno);
    return {};
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<ICMPConn>> openRawICMPConn() {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return errors::Unexpected(syscallError("socket", errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return errors::Unexpected(syscallError("bind", e));
  }
  return std::unique_ptr<ICMPConn>(new RawICMPConn(fd));
}

// The listener.

namespace {

struct ListenerState {
  // The listener lock: held from ListenToICMP until done, possibly by
  // another thread, so it is a flag with a condition rather than a mutex.
  std::mutex listenerMu;
  std::condition_variable listenerFree;
  bool active = false;  // guarded by listenerMu

  // The input lock: the feeder checks enabled and queues under it, so the
  // queue is never used after done closed it.
  std::mutex inputMu;
  bool enabled = false;              // guarded by inputMu
  netutils::IP target;               // guarded by inputMu
  std::optional<PacketQueue> queue;  // guarded by inputMu
};

// Never deleted, so threads still running at process exit can use the locks.
ListenerState& L() {
  static ListenerState* s = new ListenerState();
  return *s;
}

}  // namespace

// Blocks without a timeout. A thread that still holds an active listener must not call this, as it
// would wait for itself.
std::unique_ptr<ICMPListener> ListenToICMP(const netutils::IP& target) {
  auto& s = L();
  {
    std::unique_lock l(s.listenerMu);
    s.listenerFree.wait(l, [&] { return !s.active; });
    s.active = true;
  }
  // Each listener gets a new queue, so packets meant for an earlier target cannot reach it.
  PacketQueue q(kICMPListenerQueueSize);
  {
    std::lock_guard l(s.inputMu);
    s.queue = q;
    s.target = target;
    s.enabled = true;
  }
  return std::unique_ptr<ICMPListener>(new ICMPListener(std::move(q)));
}

// The input side is cleared before active is released. In the reverse order, a new listener could
// install its queue and target and have them wiped here.
void ICMPListener::done() {
  std::call_once(once_, [this] {
    auto& s = L();
    {
      std::lock_guard l(s.inputMu);
      s.enabled = false;
      s.target = netutils::IP();
      s.queue.reset();
      packets_.Close();
    }
    {
      std::lock_guard l(s.listenerMu);
      s.active = false;
    }
    // Waking one waiter is enough, since only one can become active.
    s.listenerFree.notify_one();
  });
}

bool SubmitPacketToICMPListener(PacketPtr p) {
  if (!p) return false;
  auto& s = L();
  std::lock_guard l(s.inputMu);
  if (!s.enabled || !s.queue) return false;
  // False when the queue is full; the packet is then dropped.
  return s.queue->TrySend(std::move(p));
}

netutils::IP ICMPListenerTarget() {
  auto& s = L();
  std::lock_guard l(s.inputMu);
  return s.target;
}

}  // namespace firewall::netenv
