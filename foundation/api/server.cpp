// The HTTP server. The thread that runs Serve accepts connections, keeps
// the time-outs and the cap, and serves nothing itself. Each accepted
// connection joins one of a few shards (the one with the fewest): an epoll
// set and the threads that wait on it, normally one. A waiter thus wakes
// only for its own shard's connections, and threads never contend for one
// set. Every registration is one-shot, so exactly one thread owns a
// connection from the moment it reports input until it is registered again:
// that thread reads the request head without waiting, and once the head is
// complete serves the request on the spot, with blocking reads and writes
// under deadlines. When a shard's only waiter has been stuck in a request
// for a moment, the shard gets one more thread, which leaves once nothing
// is stuck.
//
// A connection waiting in its set is "parked". Eviction, time-outs and
// shutdown never close a parked connection themselves: under the server's
// mutex they mark it closing and shut its socket down, which wakes its set,
// and the thread that takes the event closes it. So a connection is freed
// only by the one thread that owns it.
//
// Every connection holds a descriptor from its accept until its close,
// whatever it waits for, also once taken for closing. The server keeps to
// its share of descriptors by that count, not by the cap: when the share is
// used, it stops accepting until a close gives one back, so a thread that
// accepts faster than the shards close never takes the rest of the
// process's descriptors.
#include "foundation/api/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/api/api.hpp"
#include "foundation/api/server_conn.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/log/log.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/utils/duration.hpp"

namespace foundation::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const Error& ErrServerClosed() {
  static const Error e = errors::Sentinel("http: Server closed");
  return e;
}

size_t ConnectionCapFor(size_t maxConnections) {
  rlimit rl{};
  size_t byFiles = maxConnections;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    // The rest of the process needs descriptors too.
    byFiles = std::max<size_t>(1, static_cast<size_t>(rl.rlim_cur) / 4);
  }
  return std::max<size_t>(1, std::min(maxConnections, byFiles));
}

namespace {

constexpr uint64_t kMaxBody = 20000000;
// Bytes one read adds to a body at most (Beast reads 64 KiB at a time).
constexpr size_t kReadChunk = 65536;
// A body this large makes the server hand freed memory back to the system
// once no body is held any more.
constexpr uint64_t kLargeBody = 1 << 20;
// Read buffers larger than this are given back between requests.
constexpr size_t kKeptBuffer = 16 << 10;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}
int64_t ns(milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// Who has a connection: the epoll set (parked), one thread (busy), or
// nobody yet (closing: its socket was shut down and the thread that takes
// its event closes it).
enum : int { kParked = 0, kBusy = 1, kClosing = 2 };
// What a parked connection waits for: to be dropped (lingering), for its
// first request, or for the next request of a kept-alive connection.
enum : uint8_t { kLinger = 0, kFirst = 1, kKept = 2 };

// A blocking stream over a non-blocking socket: reads wait (poll) until a
// deadline, or not at all (NoWait, for request heads); writes wait until the
// write deadline. Beast's synchronous reader and writer drive it.
class DeadlineStream {
 public:
  explicit DeadlineStream(int fd) : fd_(fd) {}
  void NoWait() { wait_ = false; }
  void SetDeadline(milliseconds d) {
    wait_ = true;
    deadline_ = Clock::now() + d;
  }
  void SetWriteTimeout(milliseconds d) { writeTimeout_ = d; }
  void BeginWrite() { writeDeadline_ = Clock::now() + writeTimeout_; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs, beast::error_code& ec) {
    ec = {};
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      b = *it;
      if (b.size() > 0) break;
    }
    if (b.size() == 0) return 0;
    for (;;) {
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!wait_) {
        ec = asio::error::would_block;
        return 0;
      }
      if (!waitFor(POLLIN, deadline_)) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs) {
    beast::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs, beast::error_code& ec) {
    ec = {};
    iovec iov[16];
    int cnt = 0;
    for (auto it = asio::buffer_sequence_begin(bufs);
         it != asio::buffer_sequence_end(bufs) && cnt < 16; ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[cnt].iov_base = const_cast<void*>(b.data());
      iov[cnt].iov_len = b.size();
      cnt++;
    }
    if (cnt == 0) return 0;
    ssize_t n = send(iov, cnt);
    if (n < 0) {
      ec = errno == ETIMEDOUT ? beast::error_code(beast::error::timeout)
                              : beast::error_code(errno, boost::system::system_category());
      return 0;
    }
    return static_cast<size_t>(n);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs) {
    beast::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends head, then body, in as few sends as the socket allows; false on
  // an error or after the write time-out.
  bool WriteAll(std::string_view head, std::string_view body) {
    BeginWrite();
    while (!head.empty() || !body.empty()) {
      iovec iov[2];
      int cnt = 0;
      if (!head.empty()) iov[cnt++] = {const_cast<char*>(head.data()), head.size()};
      if (!body.empty()) iov[cnt++] = {const_cast<char*>(body.data()), body.size()};
      ssize_t n = send(iov, cnt);
      if (n < 0) return false;
      auto sent = static_cast<size_t>(n);
      size_t fromHead = std::min(sent, head.size());
      head.remove_prefix(fromHead);
      body.remove_prefix(sent - fromHead);
    }
    return true;
  }

 private:
  // One sendmsg, waiting for room until the write deadline; -1 with errno
  // set (ETIMEDOUT after the deadline).
  ssize_t send(iovec* iov, int cnt) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(cnt);
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!waitFor(POLLOUT, writeDeadline_)) {
        errno = ETIMEDOUT;
        return -1;
      }
    }
  }
  // Waits until the socket is ready for events or deadline; false at the
  // deadline.
  bool waitFor(short events, Clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;  // the next call reports it
    }
  }

  int fd_;
  bool wait_ = false;
  Clock::time_point deadline_;
  Clock::time_point writeDeadline_;
  milliseconds writeTimeout_{60000};
};

// A set of connections and the threads that wait on it.
struct Shard {
  int epfd = -1;
  std::atomic<int> threads{0};  // changed under the pool's mutex
  std::atomic<int> idle{0};     // threads waiting on the set
  // Requests served; the monitor tells a stuck shard from a busy one by it.
  std::atomic<uint64_t> served{0};
  // Set when the last waiting thread took a request; the monitor looks.
  std::atomic<bool> starving{false};
  std::atomic<size_t> conns{0};  // connections that belong to it
  // Each thread's start of the event it serves (0 while it waits), so that
  // an added thread can tell whether another one is still stuck.
  std::mutex workersMu;
  std::vector<const std::atomic<int64_t>*> busySince;  // guarded by workersMu
};

// How long a connection waiting for its request is safe from eviction at
// the cap: long enough for any live client to send it, short against the
// head time-out so that silent connections still go first.
milliseconds firstRequestGrace(const ServerOptions& o) {
  return std::max(o.readHeaderTimeout / 10, milliseconds(1));
}

// A request that has run this long holds its shard up.
constexpr milliseconds kStuck{2};

struct Conn {
  Conn(int f, std::string r)
      : fd(f),
        stream(f),
        remote(std::move(r)),
        ctx(concurrency::WithCancel(concurrency::Context::Background())) {}
  int fd;
  Shard* shard = nullptr;  // set before it is listed
  std::atomic<int> state{kBusy};
  std::atomic<uint8_t> phase{kFirst};
  // When it began to wait: accepted, or its last answer sent.
  std::atomic<int64_t> since{0};
  std::atomic<int64_t> deadline{0};
  // Set under the server's mutex: no longer counted against the cap (taken
  // for closing, or a newcomer answered 503); a newcomer answered 503 that
  // counts among the lingering ones (until it is taken for closing).
  bool uncounted = false;
  bool overCap = false;
  // Owner only.
  bool headStarted = false;
  uint64_t lingered = 0;
  DeadlineStream stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  std::string remote;
  // The requests' contexts derive from the connection's own, so that
  // requests on different connections share no reference counter. Nothing
  // cancels it.
  concurrency::CancelableContext ctx;
  Conn* prev = nullptr;  // the server's list, under its mutex
  Conn* next = nullptr;
};

// Tags of the set's entries that are no connection.
char listenTag, wakeTag, tickTag, backoffTag;

// Descriptors of connections taken for closing (or being closed) that the
// share holds beyond the cap and the lingering ones: while the share is
// used, at least this many are on their way to being closed, so accepting
// never waits for long.
constexpr size_t kClosingRoom = 16;

// Refused newcomers that linger at most, for a cap.
size_t lingeringBound(size_t cap) { return std::max<size_t>(16, cap / 8); }

}  // namespace

struct Server::State {
  ServerOptions opts;
  HandlerFn handler;
  Server* self = nullptr;
  int listenFd = -1;
  int family = AF_INET;
  uint16_t port = 0;
  // The accepting thread's set: listener, tick, back-off timer, wake.
  int epfd = -1, wakeFd = -1, tickFd = -1, backoffFd = -1;
  // Made by Serve before any thread uses them; fixed while serving.
  std::vector<std::unique_ptr<Shard>> shards;
  size_t cap = 0;
  // Descriptors the connections may hold: the cap, the lingering refused
  // ones, and kClosingRoom.
  size_t share = 0;
  int maxThreads = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Written under mu, read without it.
  std::atomic<bool> shuttingDown{false};
  bool serving = false;  // guarded by mu
  Conn* head = nullptr;  // all connections in accept order, guarded by mu
  Conn* tail = nullptr;  // guarded by mu
  size_t conns = 0;      // in the list, guarded by mu
  size_t counted = 0;    // counted against the cap, guarded by mu
  size_t rejects = 0;    // 503'd newcomers lingering (overCap), guarded by mu
  // Descriptors of connections, counted from the accept until the close (or
  // until a handler takes the connection over).
  std::atomic<size_t> fds{0};
  // Accepting waits for a descriptor to be given back: the listener is not
  // armed, and the one who clears the flag arms it.
  std::atomic<bool> acceptPaused{false};

  std::atomic<uint64_t> bodyBytes{0};    // held by BodyBudget objects
  std::atomic<bool> largeBodies{false};  // a large body was held since the last trim

  mutable std::mutex poolMu;
  std::condition_variable poolCv;
  int threads = 0;  // the accepting thread and the shards', guarded by poolMu
  // Some shard is starving; the monitor looks.
  std::atomic<bool> starving{false};
  std::mutex monMu;
  std::condition_variable monCv;
  bool monStop = false;  // guarded by monMu

  // Accept back-off; the accepting thread's only.
  int64_t backoffMs = 5;
  bool backingOff = false;
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;

void arm(Server::State& st, int fd, void* tag, uint32_t events = EPOLLIN | EPOLLONESHOT) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = tag;
  (void)::epoll_ctl(st.epfd, EPOLL_CTL_MOD, fd, &ev);
}

// A connection's descriptor was closed (or taken over). When accepting
// waits for one, it resumes.
void descriptorFreed(Server::State& st) {
  if (st.fds.fetch_sub(1) <= st.share && st.acceptPaused.exchange(false)) {
    arm(st, st.listenFd, &listenTag);
  }
}

// Whether the accepting thread may take one more connection. Else accepting
// pauses; a close resumes it.
bool roomToAccept(Server::State& st) {
  if (st.fds.load() < st.share) return true;
  st.acceptPaused.store(true);
  // A descriptor given back between the look and the flag found nothing to
  // resume: look again. Whoever clears the flag goes on accepting.
  return st.fds.load() < st.share && st.acceptPaused.exchange(false);
}

// Under st.mu: lists c, last.
void linkLocked(Server::State& st, Conn* c) {
  c->prev = st.tail;
  if (st.tail)
    st.tail->next = c;
  else
    st.head = c;
  st.tail = c;
  st.conns++;
  c->shard->conns.fetch_add(1, std::memory_order_relaxed);
}

// Under st.mu: unlinks c.
void unlinkLocked(Server::State& st, Conn* c) {
  if (c->prev)
    c->prev->next = c->next;
  else
    st.head = c->next;
  if (c->next)
    c->next->prev = c->prev;
  else
    st.tail = c->prev;
  c->prev = c->next = nullptr;
  st.conns--;
  c->shard->conns.fetch_sub(1, std::memory_order_relaxed);
  if (!c->uncounted) st.counted--;
  if (c->overCap) st.rejects--;
  if (st.conns == 0) st.cv.notify_all();
}

// Under st.mu: takes a parked connection for closing; false when it is not
// parked (any more).
bool takeLocked(Server::State& st, Conn* c) {
  int expected = kParked;
  if (!c->state.compare_exchange_strong(expected, kClosing)) return false;
  if (!c->uncounted) {
    c->uncounted = true;
    st.counted--;
  }
  if (c->overCap) {
    c->overCap = false;
    st.rejects--;
  }
  // Wakes the set; the thread that takes the event closes it.
  ::shutdown(c->fd, SHUT_RDWR);
  return true;
}

// Reads and drops what the client of a lingering connection sent and we
// have not read, within the linger's byte limit. A socket closed with input
// unread answers with a reset instead of its end, and a client that gets
// the reset first loses the answer it was sent.
void dropUnread(const Server::State& st, Conn* c) {
  char buf[16384];
  while (c->lingered < st.opts.maxLingerBytes) {
    ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c->lingered += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // nothing more now, the client's end, or an error
  }
}

// Closes a connection that this thread owns (or that was taken for closing
// and whose event this thread got) and frees it.
void closeConn(Server::State& st, Conn* c) {
  {
    std::lock_guard l(st.mu);
    unlinkLocked(st, c);
  }
  if (c->fd >= 0) {
    if (c->phase.load() == kLinger) dropUnread(st, c);
    ::close(c->fd);
    descriptorFreed(st);
  }
  delete c;
}

// Hands c back to the set to wait for input. The caller owns c and must not
// touch it afterwards.
void park(Server::State& st, Conn* c) {
  // Read before c is parked: once it is registered again, the thread that
  // takes its event may free it.
  const int fd = c->fd;
  const int epfd = c->shard->epfd;
  c->state.store(kParked);
  // Shutdown sets its flag before it looks for parked connections, and this
  // parks before reading the flag: one of the two sees the other.
  if (st.shuttingDown.load()) {
    int expected = kParked;
    if (c->state.compare_exchange_strong(expected, kBusy)) {
      closeConn(st, c);
      return;
    }
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = c;
  // The system call itself, not the C library's function: race checkers
  // wrap that one and count the registration as a use of the descriptor
  // after c was handed over, while the hand-over is the registration
  // (nothing can take c before it).
  if (::syscall(SYS_epoll_ctl, epfd, EPOLL_CTL_MOD, fd, &ev) != 0) {
    // No event will come for it: close it here, whoever took it.
    log::Warningf("api: cannot wait for requests from {}: {}", c->remote, std::strerror(errno));
    closeConn(st, c);
  }
}

std::string remoteAddrOf(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(s6->sin6_port));
  }
  if (a.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(s4->sin_port));
  }
  return "unknown";
}

// Upgraded connections run on one io_context, with one thread while any of
// them is open: a WebSocket session costs its socket's descriptor only.
class UpgradeLoop {
 public:
  struct Lease {
    std::shared_ptr<asio::io_context> ioc;
    std::shared_ptr<void> hold;
  };
  static Result<Lease> Acquire() {
    auto& u = instance();
    std::lock_guard l(u.mu_);
    if (!u.cur_) {
      auto loop = std::make_shared<Loop>();
      loop->ioc = std::make_shared<asio::io_context>(1);
      loop->guard.emplace(asio::make_work_guard(*loop->ioc));
      if (Error err = concurrency::StartDetachedThread([ioc = loop->ioc] { ioc->run(); })) {
        return errors::Unexpected(err);
      }
      u.cur_ = loop;
    }
    u.leases_++;
    auto loop = u.cur_;
    // Released when the last holder of the taken-over connection lets go.
    std::shared_ptr<void> hold(static_cast<void*>(loop.get()), [loop](void*) {
      auto& u = instance();
      std::lock_guard l(u.mu_);
      if (--u.leases_ == 0 && u.cur_ == loop) {
        // The thread ends once the last handlers ran.
        u.cur_->guard.reset();
        u.cur_ = nullptr;
      }
    });
    return Lease{loop->ioc, std::move(hold)};
  }

 private:
  struct Loop {
    std::shared_ptr<asio::io_context> ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  };
  static UpgradeLoop& instance() {
    static auto* u = new UpgradeLoop();
    return *u;
  }
  std::mutex mu_;
  std::shared_ptr<Loop> cur_;  // guarded by mu_
  int leases_ = 0;             // guarded by mu_
};

class BeastResponseWriter final : public ResponseWriter {
 public:
  BeastResponseWriter(Server::State& st, Conn* c) : st_(st), c_(c) { header_.Reserve(16); }
  Headers& Header() override {
    if (!wroteHeader) return header_;
    // Changes after the header was written have no effect: they go to a
    // copy, made only when asked for.
    if (!late_) late_ = std::make_unique<Headers>(header_);
    return *late_;
  }
  void WriteHeader(int status) override {
    if (wroteHeader) return;
    wroteHeader = true;
    status_ = status;
  }
  // The header fields as written.
  const Headers& Sent() const { return header_; }
  Error Write(std::string_view data) override {
    if (hijacked) return errors::New("http: connection has been hijacked");
    if (!wroteHeader) WriteHeader(200);
    body_.append(data);
    return {};
  }
  Result<std::unique_ptr<HijackedConn>> Hijack() override {
    if (hijacked) return errors::Unexpected(errors::New("http: connection has been hijacked"));
    if (wroteHeader) return errors::Unexpected(errors::New("http: response already written"));
    auto lease = UpgradeLoop::Acquire();
    if (!lease) return errors::Unexpected(lease.error());
    tcp::socket s(*lease->ioc);
    beast::error_code ec;
    s.assign(st_.family == AF_INET6 ? tcp::v6() : tcp::v4(), c_->fd, ec);
    if (ec)
      return errors::Unexpected(
          errors::Errorf("http: cannot take over connection: {}", ec.message()));
    hijacked = true;
    // The set forgets it before anything else may use the descriptor.
    (void)::epoll_ctl(c_->shard->epfd, EPOLL_CTL_DEL, c_->fd, nullptr);
    c_->fd = -1;
    {
      std::lock_guard l(st_.mu);
      unlinkLocked(st_, c_);
    }
    // The session holds it now, within the sessions' own limit.
    descriptorFreed(st_);
    auto h = std::make_unique<BeastHijackedConn>(lease->ioc, std::move(lease->hold), std::move(s));
    h->buffer = std::move(c_->buffer);
    h->writeTimeout = st_.opts.writeTimeout;
    if (c_->parser) h->request = c_->parser->release();
    return std::unique_ptr<HijackedConn>(std::move(h));
  }

  bool wroteHeader = false;
  bool hijacked = false;
  int status_ = 200;
  std::string body_;

 private:
  Server::State& st_;
  Conn* c_;
  Headers header_;
  std::unique_ptr<Headers> late_;
};

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

bool FillRequestFromHead(HTTPRequest& r, const bhttp::request<bhttp::string_body>& m) {
  r.Method = std::string(m.method_string());
  r.Target = std::string(m.target());
  std::string_view t = m.target();
  std::optional<std::string> authority;
  if (!t.empty() && t.front() != '/') {
    // Absolute form: the target's authority is the host, whatever the
    // header says; the path follows it.
    size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      size_t start = scheme + 3;
      size_t end = t.find_first_of("/?#", start);
      std::string_view auth = t.substr(start, end == std::string_view::npos ? end : end - start);
      if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
      authority = std::string(auth);
      t = end == std::string_view::npos ? std::string_view("/") : t.substr(end);
    }
  }
  size_t q = t.find('?');
  auto path = PathUnescape(t.substr(0, q));
  r.Path = path ? *path : std::string(t.substr(0, q));
  if (q != std::string_view::npos) r.RawQuery = std::string(t.substr(q + 1));
  int hosts = 0;
  for (const auto& f : m) {
    if (f.name() == bhttp::field::host) hosts++;
    r.Header.Add(std::string(f.name_string()), std::string(f.value()));
  }
  r.Host = authority ? *authority : std::string(m[bhttp::field::host]);
  return hosts <= 1;
}

namespace {

std::string plainAnswer(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, bhttp::obsolete_reason(static_cast<bhttp::status>(status)), text.size(), text);
}

enum class Outcome { kSend, kSendAndClose, kHijacked };

// Bytes of bodies being read on st's connections, taken before the memory
// is, and given back once the request is over.
class BodyBudget {
 public:
  explicit BodyBudget(Server::State& st) : st_(st) {}
  ~BodyBudget() {
    if (held_ == 0) return;
    const uint64_t before = st_.bodyBytes.fetch_sub(held_);
    // The allocator keeps freed memory of large blocks for reuse; once no
    // body is held, it is to go back to the system (trimPending).
    if (before == held_ && st_.largeBodies.exchange(false)) trimPending = true;
  }
  // Set on the thread whose request let go of the last body after large
  // ones; it trims once the request's memory is freed.
  static inline thread_local bool trimPending = false;
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;
  // Holds total bytes in all; false (nothing more held) when that would go
  // beyond the server's limit.
  bool GrowTo(uint64_t total) {
    if (total <= held_) return true;
    const uint64_t more = total - held_;
    // Never beyond the limit, not even for a moment: a refused request must
    // not count against the others, nor show in what is held.
    uint64_t cur = st_.bodyBytes.load();
    do {
      if (cur + more > st_.opts.maxBodyBytesInFlight) return false;
    } while (!st_.bodyBytes.compare_exchange_weak(cur, cur + more));
    held_ = total;
    if (held_ >= kLargeBody) st_.largeBodies.store(true);
    return true;
  }

 private:
  Server::State& st_;
  uint64_t held_ = 0;
};

// Reads the body of the request in c's parser into r; called by the handler
// (ReadBody) only once it accepted the request. The budget is charged with
// what the body's memory will be before it is taken: the stated length, or,
// for a body of unknown length, each step by which its string grows.
template <class WriteRaw>
Error readRequestBody(Server::State& st, Conn& c, WriteRaw& writeRaw, BodyBudget& budget,
                      HTTPRequest& r) {
  auto& parser = *c.parser;
  if (parser.is_done()) {
    r.Body = std::move(parser.get().body());
    return {};
  }
  auto len = parser.content_length();
  if (len && *len > kMaxBody) {
    r.BodyTooLarge = true;
    return {};
  }
  if (len && !budget.GrowTo(*len)) return errors::New(": too much request data in flight");
  if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
    writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
  }
  parser.body_limit(kMaxBody);
  c.stream.SetDeadline(st.opts.readTimeout);
  std::string& body = parser.get().body();
  // What was read of a body that is not taken goes at once.
  auto drop = [&body] { std::string().swap(body); };
  while (!parser.is_done()) {
    if (!len && body.capacity() < body.size() + kReadChunk) {
      size_t want = std::max(body.size() + kReadChunk, body.capacity() + body.capacity() / 2);
      want = std::min<size_t>(want, kMaxBody + kReadChunk);
      if (!budget.GrowTo(want)) {
        drop();
        return errors::New(": too much request data in flight");
      }
      body.reserve(want);
    }
    beast::error_code ec;
    bhttp::read_some(c.stream, c.buffer, parser, ec);
    if (ec == bhttp::error::body_limit) {
      drop();
      r.BodyTooLarge = true;
      return {};
    }
    if (ec) {
      drop();
      return errors::New(": " + ec.message());
    }
  }
  r.Body = std::move(body);
  return {};
}

// Runs the handler on the request whose head is in c's parser and renders
// the answer into head and body (unless hijacked). The body is read only
// when the handler asks for it, after its checks of the head.
template <class WriteRaw>
Outcome serveRequest(Server::State& st, Conn* c, WriteRaw& writeRaw, std::string& head,
                     std::string& body) {
  // Given back after the request (and its body) is gone.
  BodyBudget budget(st);
  HTTPRequest req(c->ctx.ctx);
  req.RemoteAddr = c->remote;
  req.ReceivedBy = st.self;
  if (!FillRequestFromHead(req, c->parser->get())) {
    head = plainAnswer(400, "400 Bad Request");
    body.clear();
    return Outcome::kSendAndClose;
  }
  req.SetBodyReader([&st, c, &writeRaw, &budget](HTTPRequest& r) {
    return readRequestBody(st, *c, writeRaw, budget, r);
  });

  BeastResponseWriter w(st, c);
  st.handler(w, req);
  if (w.hijacked) return Outcome::kHijacked;
  if (!w.wroteHeader) w.WriteHeader(200);

  // The answer goes out in one send: status line and the handler's fields
  // in order, then the body.
  const int status = w.status_;
  const bool noBody = status == 204 || status == 304 || (status >= 100 && status < 200);
  bool hasLength = false;
  bool hasType = false;
  // A body left unread (or cut short) leaves the stream mid-request.
  const bool keepAlive = c->parser->get().keep_alive() && c->parser->is_done() && !req.BodyTooLarge;
  bool closeAfter = !keepAlive || st.shuttingDown.load();
  for (const auto& [k, v] : w.Sent().All()) {
    if (beast::iequals(k, "Connection") && beast::iequals(v, "close")) closeAfter = true;
  }
  head.clear();
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  head += "\r\n";
  for (const auto& [k, v] : w.Sent().All()) {
    if (beast::iequals(k, "Content-Length")) {
      if (noBody) continue;
      hasLength = true;
    }
    if (beast::iequals(k, "Content-Type")) hasType = true;
    // Added below exactly once when the connection closes.
    if (beast::iequals(k, "Connection") && beast::iequals(v, "close")) continue;
    appendField(head, k, v);
  }
  if (!noBody && !hasLength) appendField(head, "Content-Length", std::to_string(w.body_.size()));
  if (!noBody && !w.body_.empty() && !hasType) {
    appendField(head, "Content-Type", "text/plain; charset=utf-8");
  }
  if (closeAfter) appendField(head, "Connection", "close");
  head += "\r\n";
  if (noBody || req.Method == "HEAD") {
    body.clear();
  } else {
    body = std::move(w.body_);
  }
  return closeAfter ? Outcome::kSendAndClose : Outcome::kSend;
}

// Parks c to drop what its client still sends for a while, so that the
// client reads the answer instead of a reset.
void startLinger(Server::State& st, Conn* c, uint64_t alreadyBuffered) {
  ::shutdown(c->fd, SHUT_WR);
  c->lingered = alreadyBuffered;
  c->buffer.clear();
  c->buffer.shrink_to_fit();
  c->phase.store(kLinger);
  c->deadline.store(nowNs() + ns(st.opts.lingerTimeout));
  park(st, c);
}

// A lingering connection has input: drop it; closes c at its end, at the
// byte limit or on an error.
void drainLinger(Server::State& st, Conn* c) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n > 0) {
      c->lingered += static_cast<uint64_t>(n);
      if (c->lingered >= st.opts.maxLingerBytes) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      park(st, c);
      return;
    }
    break;  // the client's end, or an error
  }
  closeConn(st, c);
}

enum class Head { kDone, kWait, kClosed };

// Reads what arrived of a request head without waiting. kClosed: c was
// closed (after an answer when the head was malformed or too large).
Head readHead(Server::State& st, Conn* c) {
  if (c->parser->is_header_done()) return Head::kDone;
  c->stream.NoWait();
  beast::error_code ec;
  bhttp::read_header(c->stream, c->buffer, *c->parser, ec);
  if (!ec) return Head::kDone;
  if (ec == asio::error::would_block) {
    if (!c->headStarted && c->buffer.size() > 0) {
      // A head has begun: it has the head time-out from now.
      c->headStarted = true;
      if (c->phase.load() == kKept) c->deadline.store(nowNs() + ns(st.opts.readHeaderTimeout));
    }
    return Head::kWait;
  }
  std::string answer;
  if (ec == bhttp::error::header_limit) {
    answer = plainAnswer(431, "431 Request Header Fields Too Large");
  } else if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
             ec != asio::error::eof && ec != asio::error::connection_reset &&
             ec != asio::error::shut_down) {
    answer = plainAnswer(400, "400 Bad Request");
  }
  if (!answer.empty()) {
    c->stream.SetWriteTimeout(st.opts.writeTimeout);
    if (c->stream.WriteAll(answer, {})) {
      startLinger(st, c, 0);
      return Head::kClosed;
    }
  }
  closeConn(st, c);
  return Head::kClosed;
}

// Runs requests of c, whose head is complete, until c waits for more input,
// closes or is taken over. This thread owns c.
void runRequests(const StatePtr& st, Conn* c) {
  const auto& o = st->opts;
  auto writeRaw = [c](std::string_view raw) {
    beast::error_code wec;
    c->stream.BeginWrite();
    asio::write(c->stream, asio::buffer(raw.data(), raw.size()), wec);
  };
  std::string head, body;
  Shard& shard = *c->shard;
  for (;;) {
    Outcome out = serveRequest(*st, c, writeRaw, head, body);
    shard.served.fetch_add(1, std::memory_order_relaxed);
    if (out == Outcome::kHijacked) {
      delete c;
      return;
    }
    const bool unreadBody = !c->parser->is_done();
    const uint64_t buffered = c->buffer.size();
    // Everything of this request is gone and the next parser is ready before
    // the answer leaves: the client's next request may arrive at once.
    c->parser.emplace();
    c->parser->header_limit(static_cast<std::uint32_t>(o.maxHeaderBytes));
    c->parser->body_limit(boost::none);
    c->headStarted = false;
    if (BodyBudget::trimPending) {
      BodyBudget::trimPending = false;
      ::malloc_trim(0);
    }
    // A kept-alive connection has waited since its answer went out, not
    // since this thread got round to parking it: the eviction's order must
    // be the order in which the peers got their answers.
    const int64_t answered = nowNs();
    if (!c->stream.WriteAll(head, body)) {
      closeConn(*st, c);
      return;
    }
    if (out == Outcome::kSendAndClose) {
      if (unreadBody) {
        startLinger(*st, c, buffered);
      } else {
        closeConn(*st, c);
      }
      return;
    }
    if (c->buffer.size() == 0) {
      if (c->buffer.capacity() > kKeptBuffer) c->buffer.shrink_to_fit();
      c->phase.store(kKept);
      c->since.store(answered);
      c->deadline.store(nowNs() + ns(o.idleTimeout));
      park(*st, c);
      return;
    }
    // The next request is here already.
    Head h = readHead(*st, c);
    if (h == Head::kClosed) return;
    if (h == Head::kWait) {
      const int64_t now = nowNs();
      c->phase.store(kKept);
      c->since.store(now);
      c->deadline.store(now + ns(o.readHeaderTimeout));
      park(*st, c);
      return;
    }
    head.clear();
  }
}

void shardLoop(StatePtr st, Shard* shard, bool added);

// Starts one more thread for shard (added: beyond its first); false at the
// limit or when none can be started.
bool spawnThread(const StatePtr& st, Shard& shard, bool added) {
  {
    std::lock_guard l(st->poolMu);
    if (st->threads >= st->maxThreads) return false;
    st->threads++;
    shard.threads.fetch_add(1);
  }
  shard.idle.fetch_add(1);
  if (Error err =
          concurrency::StartDetachedThread([st, sh = &shard, added] { shardLoop(st, sh, added); })) {
    shard.idle.fetch_sub(1);
    std::lock_guard l(st->poolMu);
    st->threads--;
    shard.threads.fetch_sub(1);
    st->poolCv.notify_all();
    return false;
  }
  return true;
}

// A thread of shard, waiting on its set, is about to serve a request. When
// it was the last one waiting, the monitor is told: should the shard serve
// no request within a moment, its threads are stuck (slow handler, slow
// body) and it gets one more. At the thread limit it serves anyway, and the
// shard's other connections wait for it.
void beginBusy(Server::State& st, Shard& shard) {
  if (shard.idle.fetch_sub(1) > 1) return;
  if (!shard.starving.exchange(true) && !st.starving.exchange(true)) {
    std::lock_guard l(st.monMu);
    st.monCv.notify_one();
  }
}

void endBusy(Shard& shard) { shard.idle.fetch_add(1); }

void monitorLoop(StatePtr st) {
  std::vector<uint64_t> served(st->shards.size());
  std::unique_lock l(st->monMu);
  for (;;) {
    st->monCv.wait(l, [&] { return st->monStop || st->starving.load(); });
    if (st->monStop) return;
    for (size_t i = 0; i < served.size(); i++) served[i] = st->shards[i]->served.load();
    if (st->monCv.wait_for(l, kStuck, [&] { return st->monStop; })) return;
    st->starving.store(false);
    bool again = false;
    for (size_t i = 0; i < served.size(); i++) {
      Shard& shard = *st->shards[i];
      if (!shard.starving.exchange(false) || shard.idle.load() > 0) continue;
      if (shard.served.load() == served[i]) {
        l.unlock();
        (void)spawnThread(st, shard, true);
        l.lock();
      } else {
        // Busy, but moving: look again in a moment.
        shard.starving.store(true);
        again = true;
      }
    }
    if (again) st->starving.store(true);
  }
}

// c has input.
void onConnEvent(const StatePtr& st, Conn* c) {
  int expected = kParked;
  if (!c->state.compare_exchange_strong(expected, kBusy)) {
    // Taken for closing (eviction, time-out, shutdown).
    closeConn(*st, c);
    return;
  }
  if (c->phase.load() == kLinger) {
    drainLinger(*st, c);
    return;
  }
  Head h = readHead(*st, c);
  if (h == Head::kClosed) return;
  if (h == Head::kWait) {
    park(*st, c);
    return;
  }
  Shard& shard = *c->shard;
  beginBusy(*st, shard);
  runRequests(st, c);
  endBusy(shard);
}

void startBackoff(Server::State& st, int err) {
  const milliseconds backoff(st.backoffMs);
  if (!st.backingOff) {
    log::Warningf("api: cannot accept connections: {} - retrying in {}", std::strerror(err),
                  utils::FormatDuration(backoff));
  }
  st.backingOff = true;
  itimerspec its{};
  its.it_value.tv_sec = backoff.count() / 1000;
  its.it_value.tv_nsec = (backoff.count() % 1000) * 1000000;
  if (::timerfd_settime(st.backoffFd, 0, &its, nullptr) != 0) {
    // Without a timer, try again at once rather than never.
    arm(st, st.listenFd, &listenTag);
  }
  st.backoffMs = std::min<int64_t>(backoff.count() * 2, 1000);
}

// Under st.mu: the refused connection that has lingered longest and waits
// in its set, or none.
Conn* oldestRefusedLocked(Server::State& st) {
  for (Conn* x = st.head; x != nullptr; x = x->next) {
    if (x->overCap && x->state.load() == kParked) return x;
  }
  return nullptr;
}

// Answers a newcomer that finds every connection busy, and lets it linger
// (outside the cap) so that it reads the answer: it ends when its client
// does, at its time-out or at the byte limit, and at most an eighth of the
// cap (at least 16) linger, the one lingering longest giving way to a
// newcomer. Its request is read and dropped before the close, whichever
// way it ends, so that its client gets the answer, not a reset.
void reject(const StatePtr& st, Conn* c) {
  static const std::string answer = plainAnswer(503, "Too many open connections.\n");
  (void)::send(c->fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::shutdown(c->fd, SHUT_WR);
  c->phase.store(kLinger);
  c->deadline.store(nowNs() + ns(st->opts.lingerTimeout));
  bool linger = false;
  {
    std::lock_guard l(st->mu);
    if (!st->shuttingDown.load()) {
      if (st->rejects >= lingeringBound(st->cap)) {
        if (Conn* oldest = oldestRefusedLocked(*st)) (void)takeLocked(*st, oldest);
      }
      // Full only while every lingering one is in its thread's hands.
      if (st->rejects < lingeringBound(st->cap)) {
        linger = true;
        c->overCap = true;
        c->uncounted = true;
        st->rejects++;
        linkLocked(*st, c);
      }
    }
  }
  if (!linger) {
    dropUnread(*st, c);
    ::close(c->fd);
    descriptorFreed(*st);
    delete c;
    return;
  }
  const int fd = c->fd;
  const int epfd = c->shard->epfd;
  c->state.store(kParked);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = c;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) closeConn(*st, c);
}

// Under st.mu: the parked connection that makes room for a newcomer at the
// cap, or none. A lingering one goes first (its answer is out). One that
// waits for its request goes only once it had time to send it: past a
// grace, or when it has waited longer than every kept-alive one; a client
// that opens connections and sends nothing (slow loris) thus loses them
// first, while a fresh request that has not been read yet is never cut.
// Otherwise the kept-alive one idle the longest goes.
Conn* evictionVictimLocked(Server::State& st, int64_t now) {
  Conn* oldest[3] = {nullptr, nullptr, nullptr};  // by phase
  for (Conn* x = st.head; x != nullptr; x = x->next) {
    if (x->uncounted || x->state.load() != kParked) continue;
    Conn*& o = oldest[x->phase.load()];
    if (o == nullptr || x->since.load() < o->since.load()) o = x;
  }
  if (oldest[kLinger] != nullptr) return oldest[kLinger];
  Conn* first = oldest[kFirst];
  Conn* kept = oldest[kKept];
  if (first != nullptr && (now - first->since.load() >= ns(firstRequestGrace(st.opts)) ||
                           (kept != nullptr && first->since.load() < kept->since.load()))) {
    return first;
  }
  return kept;
}

// Admits an accepted socket; false when its set-up failed for want of
// memory or room (the socket is closed).
bool admit(const StatePtr& st, int fd, const sockaddr_storage& addr) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Conn* c = nullptr;
  try {
    c = new Conn(fd, remoteAddrOf(addr));
    c->parser.emplace();
  } catch (const std::bad_alloc&) {
    delete c;
    ::close(fd);
    descriptorFreed(*st);
    errno = ENOMEM;
    return false;
  }
  c->parser->header_limit(static_cast<std::uint32_t>(st->opts.maxHeaderBytes));
  c->parser->body_limit(boost::none);
  c->stream.SetWriteTimeout(st->opts.writeTimeout);
  // The shard with the fewest connections takes it.
  c->shard = st->shards.front().get();
  for (const auto& sh : st->shards) {
    if (sh->conns.load(std::memory_order_relaxed) <
        c->shard->conns.load(std::memory_order_relaxed)) {
      c->shard = sh.get();
    }
  }
  const int epfd = c->shard->epfd;
  const int64_t now = nowNs();
  c->since.store(now);
  c->deadline.store(now + ns(st->opts.readHeaderTimeout));
  bool full = false;
  {
    std::lock_guard l(st->mu);
    if (st->shuttingDown.load()) {
      ::close(fd);
      descriptorFreed(*st);
      delete c;
      return true;
    }
    while (st->counted >= st->cap) {
      Conn* victim = evictionVictimLocked(*st, now);
      if (victim == nullptr) {
        full = true;
        break;
      }
      (void)takeLocked(*st, victim);
    }
    if (!full) {
      linkLocked(*st, c);
      st->counted++;
      c->state.store(kParked);
    }
  }
  if (full) {
    reject(st, c);
    return true;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = c;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    int err = errno;
    closeConn(*st, c);
    errno = err;
    return false;
  }
  return true;
}

void onAccept(const StatePtr& st) {
  for (int i = 0; i < 64; i++) {
    // The share is used: the next connection waits in the backlog until a
    // descriptor is given back (which arms the listener again).
    if (!roomToAccept(*st)) return;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(st->listenFd, reinterpret_cast<sockaddr*>(&addr), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (st->shuttingDown.load()) return;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      // Out of descriptors or memory (or worse): the listener and the open
      // connections stay; accepting pauses.
      startBackoff(*st, err);
      return;
    }
    st->fds.fetch_add(1);
    if (!admit(st, fd, addr)) {
      startBackoff(*st, errno);
      return;
    }
    st->backoffMs = 5;
    st->backingOff = false;
  }
  if (!st->shuttingDown.load()) arm(*st, st->listenFd, &listenTag);
}

// Closes the parked connections whose time ran out.
void onTick(const StatePtr& st) {
  uint64_t n;
  (void)!::read(st->tickFd, &n, sizeof n);
  const int64_t now = nowNs();
  {
    std::lock_guard l(st->mu);
    for (Conn* c = st->head; c != nullptr; c = c->next) {
      if (c->state.load() == kParked && c->deadline.load() <= now) (void)takeLocked(*st, c);
    }
  }
  arm(*st, st->tickFd, &tickTag);
}

// Waits for events of the accepting thread's set until Shutdown.
void acceptLoop(const StatePtr& st) {
  for (;;) {
    epoll_event ev{};
    int n = ::epoll_wait(st->epfd, &ev, 1, -1);
    if (n <= 0) {
      if (n < 0 && errno != EINTR) {
        log::Errorf("api: waiting for connections failed: {}", std::strerror(errno));
        std::this_thread::sleep_for(milliseconds(100));
      }
      continue;
    }
    void* tag = ev.data.ptr;
    if (tag == &wakeTag) return;
    if (tag == &listenTag) {
      onAccept(st);
    } else if (tag == &tickTag) {
      onTick(st);
    } else if (tag == &backoffTag) {
      uint64_t v;
      (void)!::read(st->backoffFd, &v, sizeof v);
      arm(*st, st->backoffFd, &backoffTag);
      if (!st->shuttingDown.load()) arm(*st, st->listenFd, &listenTag);
    }
  }
}

// Whether a thread of shard other than mine has been in one event for
// kStuck or longer.
bool othersStuck(Shard& shard, const std::atomic<int64_t>* mine) {
  const int64_t before = nowNs() - std::chrono::nanoseconds(kStuck).count();
  std::lock_guard l(shard.workersMu);
  for (const auto* since : shard.busySince) {
    if (since == mine) continue;
    const int64_t t = since->load(std::memory_order_relaxed);
    if (t != 0 && t <= before) return true;
  }
  return false;
}

// A thread of shard: serves its connections until Shutdown. One added to
// the shard ends as soon as it has served an event while no other thread of
// the shard is stuck (a busy machine that merely held a thread back from
// running looks stuck for a moment, and such threads must not pile up), or
// once it had nothing to do for 10 s while another thread waits on the set.
// The shard's first waits without a time-out (a timed wait costs a timer on
// every sleep).
void shardLoop(StatePtr st, Shard* shard, bool added) {
  const int timeout = added ? 10000 : -1;
  std::atomic<int64_t> since{0};
  {
    std::lock_guard l(shard->workersMu);
    shard->busySince.push_back(&since);
  }
  enum { kShutdown, kIdle, kSurplus } why = kShutdown;
  for (;;) {
    epoll_event ev{};
    int n = ::epoll_wait(shard->epfd, &ev, 1, timeout);
    if (n == 0) {
      // Only while another thread waits on the set.
      if (shard->idle.fetch_sub(1) > 1) {
        why = kIdle;
        break;
      }
      shard->idle.fetch_add(1);
      continue;
    }
    if (n < 0) {
      if (errno != EINTR) {
        log::Errorf("api: waiting for requests failed: {}", std::strerror(errno));
        std::this_thread::sleep_for(milliseconds(100));
      }
      continue;
    }
    if (ev.data.ptr == &wakeTag) break;
    since.store(nowNs(), std::memory_order_relaxed);
    onConnEvent(st, static_cast<Conn*>(ev.data.ptr));
    since.store(0, std::memory_order_relaxed);
    if (added && !othersStuck(*shard, &since)) {
      why = kSurplus;
      break;
    }
  }
  {
    std::lock_guard l(shard->workersMu);
    std::erase(shard->busySince, &since);
  }
  if (why == kSurplus) {
    // Leaves the waiters as a busy thread would: when it was the last one,
    // the monitor looks whether the others are stuck.
    beginBusy(*st, *shard);
  } else if (why == kShutdown) {
    shard->idle.fetch_sub(1);
  }
  std::lock_guard l(st->poolMu);
  shard->threads.fetch_sub(1);
  st->threads--;
  st->poolCv.notify_all();
}

// "host:port" or "[v6]:port".
Result<tcp::endpoint> parseAddress(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find("]:");
    if (end == std::string_view::npos) {
      return errors::Unexpected(errors::Errorf("invalid listen address {:?}", address));
    }
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return errors::Unexpected(errors::Errorf("invalid listen address {:?}", address));
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  beast::error_code ec;
  auto addr = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                           : asio::ip::make_address(std::string(host), ec);
  if (ec)
    return errors::Unexpected(
        errors::Errorf("invalid listen address {:?}: {}", address, ec.message()));
  unsigned long p = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9')
      return errors::Unexpected(errors::Errorf("invalid listen port {:?}", port));
    p = p * 10 + static_cast<unsigned long>(ch - '0');
    if (p > 65535) return errors::Unexpected(errors::Errorf("invalid listen port {:?}", port));
  }
  if (port.empty()) return errors::Unexpected(errors::Errorf("invalid listen port {:?}", port));
  return tcp::endpoint(addr, static_cast<uint16_t>(p));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Server::Server(ServerOptions opts) : s_(std::make_shared<State>()) {
  s_->opts = opts;
  s_->self = this;
  s_->handler = [](ResponseWriter& w, HTTPRequest& r) { ServeMain(w, r); };
}

Server::~Server() { (void)Shutdown(); }

void Server::SetHandler(HandlerFn fn) { s_->handler = std::move(fn); }

Error Server::Listen(std::string_view address) {
  auto ep = parseAddress(address);
  if (!ep) return ep.error();
  std::lock_guard l(s_->mu);
  if (s_->listenFd >= 0) return errors::New("http: server is listening already");
  const int family = ep->address().is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Errorf("listen tcp {}: {}", address, std::strerror(errno));
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, ep->data(), static_cast<socklen_t>(ep->size())) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return errors::Errorf("listen tcp {}: {}", address, std::strerror(err));
  }
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  s_->port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                      : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  s_->family = family;
  s_->listenFd = fd;
  return {};
}

uint16_t Server::Port() const { return s_->port; }

Error Server::Serve() {
  // Large blocks (request bodies above all) get memory of their own from
  // the system and give it back when freed. By default the allocator raises
  // that threshold after the first such block is freed, and bodies then
  // stay resident in its arenas after their requests.
  static std::once_flag allocatorTuned;
  std::call_once(allocatorTuned, [] { (void)::mallopt(M_MMAP_THRESHOLD, kLargeBody); });
  auto st = s_;
  {
    std::lock_guard l(st->mu);
    if (st->shuttingDown.load()) return ErrServerClosed();
    if (st->listenFd < 0) return errors::New("http: server is not listening");
    if (st->serving) return errors::New("http: server is serving already");
    st->serving = true;
  }
  auto closeAll = [&] {
    closeFd(st->epfd);
    closeFd(st->wakeFd);
    closeFd(st->tickFd);
    closeFd(st->backoffFd);
    for (auto& sh : st->shards) closeFd(sh->epfd);
    st->shards.clear();
  };
  auto fail = [&](std::string_view what) {
    Error err = errors::Errorf("http: {}: {}", what, std::strerror(errno));
    std::lock_guard l(st->mu);
    closeAll();
    st->serving = false;
    return err;
  };
  st->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (st->epfd < 0) return fail("epoll");
  {
    std::lock_guard l(st->mu);
    st->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  if (st->wakeFd < 0) return fail("eventfd");
  st->tickFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  st->backoffFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (st->tickFd < 0 || st->backoffFd < 0) return fail("timerfd");

  const auto& o = st->opts;
  st->cap = ConnectionCapFor(o.maxConnections);
  st->share = st->cap + lingeringBound(st->cap) + kClosingRoom;
  // The accepting thread and one per connection at most.
  st->maxThreads =
      static_cast<int>(o.maxThreads != 0 ? o.maxThreads : std::min<size_t>(st->cap, 128) + 1);
  st->maxThreads = std::max(st->maxThreads, 2);
  // One shard per processor (at most 8), each with a thread of its own.
  const int shards = std::min(
      std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8), st->maxThreads - 1);

  // Time-outs are checked a few times per shortest time-out.
  auto tick = std::min({o.readHeaderTimeout, o.idleTimeout, o.lingerTimeout}) / 8;
  tick = std::clamp<milliseconds>(tick, milliseconds(1), milliseconds(1000));
  itimerspec its{};
  its.it_value.tv_sec = tick.count() / 1000;
  its.it_value.tv_nsec = (tick.count() % 1000) * 1000000;
  its.it_interval = its.it_value;
  if (::timerfd_settime(st->tickFd, 0, &its, nullptr) != 0) return fail("timerfd");

  struct Entry {
    int fd;
    void* tag;
    uint32_t events;
  };
  auto add = [](int epfd, const Entry& e) {
    epoll_event ev{};
    ev.events = e.events;
    ev.data.ptr = e.tag;
    return ::epoll_ctl(epfd, EPOLL_CTL_ADD, e.fd, &ev) == 0;
  };
  for (const Entry& e :
       {Entry{st->listenFd, &listenTag, EPOLLIN | EPOLLONESHOT},
        Entry{st->wakeFd, &wakeTag, EPOLLIN}, Entry{st->tickFd, &tickTag, EPOLLIN | EPOLLONESHOT},
        Entry{st->backoffFd, &backoffTag, EPOLLIN | EPOLLONESHOT}}) {
    if (!add(st->epfd, e)) return fail("epoll");
  }
  for (int i = 0; i < shards; i++) {
    auto sh = std::make_unique<Shard>();
    sh->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    st->shards.push_back(std::move(sh));
    Shard& shard = *st->shards.back();
    if (shard.epfd < 0) return fail("epoll");
    // The wake-up stays readable: every thread of every shard sees it.
    if (!add(shard.epfd, Entry{st->wakeFd, &wakeTag, EPOLLIN})) return fail("epoll");
  }

  {
    std::lock_guard l(st->poolMu);
    st->threads = 1;
  }
  // A shard whose thread cannot start is left out.
  for (size_t i = 0; i < st->shards.size();) {
    if (spawnThread(st, *st->shards[i], false)) {
      i++;
      continue;
    }
    closeFd(st->shards[i]->epfd);
    st->shards.erase(st->shards.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (st->shards.empty()) {
    errno = EAGAIN;
    {
      std::lock_guard l(st->poolMu);
      st->threads = 0;
    }
    return fail("cannot start threads");
  }
  // Shutdown may have come meanwhile; it wakes the threads only once serving.
  if (st->shuttingDown.load()) {
    uint64_t one = 1;
    (void)!::write(st->wakeFd, &one, sizeof one);
  }
  // Without the monitor the shards keep their threads; they still serve.
  std::thread monitor;
  {
    std::lock_guard l(st->monMu);
    st->monStop = false;
  }
  (void)concurrency::StartThread(&monitor, [st] { monitorLoop(st); });
  acceptLoop(st);
  {
    std::lock_guard l(st->monMu);
    st->monStop = true;
    st->monCv.notify_all();
  }
  if (monitor.joinable()) monitor.join();

  {
    std::unique_lock l(st->poolMu);
    st->poolCv.wait(l, [&] { return st->threads == 1; });
    st->threads = 0;
  }
  // Under the mutex: Shutdown writes to the wake-up descriptor under it.
  std::lock_guard l(st->mu);
  closeAll();
  closeFd(st->listenFd);
  st->serving = false;
  st->cv.notify_all();
  return ErrServerClosed();
}

Error Server::ListenAndServe(std::string_view address) {
  if (Error err = Listen(address)) return err;
  return Serve();
}

Error Server::Shutdown() {
  auto& st = *s_;
  std::unique_lock l(st.mu);
  st.shuttingDown.store(true);
  if (!st.serving) {
    closeFd(st.listenFd);
    return {};
  }
  // No more connections: a listening socket shut down refuses them and
  // wakes the thread that accepts.
  ::shutdown(st.listenFd, SHUT_RD);
  for (Conn* c = st.head; c != nullptr; c = c->next) (void)takeLocked(st, c);
  st.cv.wait(l, [&] { return st.conns == 0 || !st.serving; });
  if (st.serving && st.wakeFd >= 0) {
    uint64_t one = 1;
    (void)!::write(st.wakeFd, &one, sizeof one);
  }
  return {};
}

size_t Server::OpenConnections() const {
  std::lock_guard l(s_->mu);
  return s_->conns;
}

size_t Server::Threads() const {
  std::lock_guard l(s_->poolMu);
  return static_cast<size_t>(s_->threads);
}

uint64_t Server::BodyBytesInFlight() const { return s_->bodyBytes.load(); }

namespace {

struct APIServer {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<Server> server;  // guarded by mu
  bool closed = false;             // guarded by mu
};

APIServer& apiServer() {
  static auto* s = new APIServer();
  return *s;
}

}  // namespace

void ServeAPI(std::chrono::milliseconds restartDelay) {
  auto& as = apiServer();
  auto settings = GetSettings();
  std::string address = settings->listenAddress ? settings->listenAddress() : std::string();
  log::Infof("api: starting to listen on {}", address);
  for (;;) {
    Server* srv = nullptr;
    {
      std::lock_guard l(as.mu);
      if (as.closed) return;
      as.server = std::make_unique<Server>();
      srv = as.server.get();
    }
    auto run = [&](const concurrency::Context&) -> Error {
      if (Error err = srv->Listen(address)) return err;
      return srv->Serve();
    };
    Error err;
    if (modules::Module* m = GetModule()) {
      err = m->RunWorker("http endpoint", run);
    } else {
      err = run(concurrency::Context::Background());
    }
    if (errors::Is(err, ErrServerClosed())) return;
    log::Errorf("api: http endpoint failed: {} - restarting in {}", err,
                utils::FormatDuration(restartDelay));
    std::unique_lock l(as.mu);
    if (as.cv.wait_for(l, restartDelay, [&] { return as.closed; })) return;
  }
}

Error ShutdownAPIServer() {
  auto& as = apiServer();
  std::unique_lock l(as.mu);
  as.closed = true;
  as.cv.notify_all();
  Server* srv = as.server.get();
  l.unlock();
  if (srv == nullptr) return {};
  return srv->Shutdown();
}

uint16_t APIServerPort() {
  auto& as = apiServer();
  std::lock_guard l(as.mu);
  return as.server ? as.server->Port() : 0;
}

}  // namespace foundation::api
