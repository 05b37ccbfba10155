// Terminal data through a sealed crane over loopback TCP, against the same
// bytes cut into the crane's target-size chunks, each sealed with the raw
// AEAD (ChaCha20-Poly1305) and written to a loopback TCP socket, opened on
// the other side. Both carry the same bytes per iteration.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/in_turn.hpp"
#include "foundation/modules/modules.hpp"
#include "privnet/docks/crane.hpp"
#include "privnet/docks/testutil_test.hpp"
#include "privnet/terminal/msg.hpp"

namespace {

namespace docks = privnet::docks;
namespace terminal = privnet::terminal;
using foundation::container::Container;
using foundation::container::Slice;

// 4 MiB, sent once by each side per iteration. With 1024-byte frames the crane gets 4096 messages,
// with 4096-byte frames 1024.
constexpr size_t kBytesPerIteration = 4 << 20;

// Counts the bytes delivered to it.
class CountingTerminal final : public terminal::TerminalInterface {
 public:
  explicit CountingTerminal(uint32_t id) : id_(id) {}
  // Does nothing, so the sink stays attached until CraneRig's destructor removes it.
  void Abandon(terminal::Error) override {}
  foundation::concurrency::Context Ctx() const override { return foundation::concurrency::Context::Background(); }
  terminal::Error Deliver(Container c) override {
    bool done;
    {
      std::lock_guard g(mu);
      got += c.Length();
      // want is 0 while nobody waits, so deliveries before Take raise no wakeup; Take finds them
      // because its wait tests the count first.
      done = want > 0 && got >= want;
    }
    // Only the last delivery wakes the waiting sender.
    if (done) cv.notify_all();
    return {};
  }
  void Flush() override {}
  std::string FmtID() const override { return "bench"; }
  uint32_t ID() const override { return id_; }

  // Waits until n bytes arrived in all, then forgets them.
  bool Take(size_t n) {
    std::unique_lock l(mu);
    want = n;
    bool ok = cv.wait_for(l, std::chrono::seconds(30), [&] { return got >= n; });
    want = 0;
    // Subtracts n instead of zeroing, so bytes beyond n count towards the next Take. After a
    // timeout the count is left as it is.
    if (ok) got -= n;
    return ok;
  }

  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  // Both counts are guarded by mu. want is nonzero only while Take waits.
  size_t want = 0;

 private:
  uint32_t id_;
};

// The cranes' module, as the docks module is in a hub: their handler and
// loader account their work as its micro-tasks.
foundation::modules::Module* craneModule() {
  namespace modules = foundation::modules;
  // Built on the first call and shared by both cranes and by later rigs; nothing here deletes it,
  // so it lasts as long as the process.
  static modules::Module* m = [] {
    modules::Framework* fw = modules::Framework::New();
    fw->SetLogSink([](modules::LogLevel, const std::string&) {});
    modules::Module* mod = fw->Register("docks", nullptr, nullptr, nullptr);
    (void)fw->Start();
    return mod;
  }();
  return m;
}

// Two connected cranes in one process: a sends, b delivers to the sink. A non-empty err means
// setup stopped early with a and b still null and no threads started.
struct CraneRig {
  std::shared_ptr<docks::Crane> a, b;
  std::shared_ptr<CountingTerminal> sink = std::make_shared<CountingTerminal>(8);
  std::vector<std::thread> threads;
  std::string err;

  CraneRig() {
    docks::testing::UseTestRandomSource();
    auto ships = docks::testing::DockOverLoopback();
    auto sessions = docks::testing::NewW1Sessions();
    if (!ships || !sessions) {
      err = "setup failed";
      return;
    }
    auto bg = foundation::concurrency::Context::Background();
    docks::Crane::Deps deps{craneModule()};
    a = *docks::Crane::NewCrane(bg, ships->launched, nullptr, nullptr, deps);
    b = *docks::Crane::NewCrane(bg, ships->docked, nullptr, nullptr, deps);
    // Sessions and the sink are in place before the threads below start, so no loop runs on a
    // crane that is half set up.
    a->SetSession(std::move(sessions->client));
    b->SetSession(std::move(sessions->server));
    b->setTerminal(sink);
    for (auto& c : {a, b}) {
      // Three loops per crane, six threads in all. Each lambda holds its own shared_ptr, which
      // keeps the crane alive while its loop runs.
      threads.emplace_back([c] { (void)c->RunUnloader(c->Ctx()); });
      threads.emplace_back([c] { (void)c->RunHandler(c->Ctx()); });
      threads.emplace_back([c] { (void)c->RunLoader(c->Ctx()); });
    }
  }
  ~CraneRig() {
    // The sink does not leave by itself; Stop would wait for it.
    if (b) b->deleteTerminal(sink->ID());
    // Both cranes are stopped before the first join, as the thread list holds the loops of both.
    if (a) a->Stop(terminal::Error());
    if (b) b->Stop(terminal::Error());
    for (auto& t : threads) t.join();
  }

  // Submits data as messages of frameSize bytes, the last one possibly shorter, then waits for the
  // sink to count them all. Returns an empty string on success, otherwise the reason.
  std::string Send(const std::string& data, size_t frameSize) {
    for (size_t off = 0; off < data.size(); off += frameSize) {
      Container c = Container::New({Slice::Copy(std::string_view(data).substr(off, frameSize))});
      // 8 is the id the sink was created with; the two must match for b to find the terminal.
      terminal::MakeMsg(c, 8, terminal::MsgTypeData);
      if (a->submitTerminalMsg(std::move(c), false)) return "crane ended";
    }
    return sink->Take(data.size()) ? "" : "crane delivered too little";
  }
};

// ChaCha20-Poly1305 of one direction, nonce from a counter.
class Aead {
 public:
  // Every instance fills its key with the same bytes, so a sealer and an opener agree without an
  // exchange.
  Aead() : ctx_(EVP_CIPHER_CTX_new()) { std::memset(key_, 7, sizeof(key_)); }
  ~Aead() { EVP_CIPHER_CTX_free(ctx_); }
  // out = ciphertext || tag
  bool Seal(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    nonce();
    // The 16 extra bytes hold the tag: 1000 bytes of input give 1016 of output, with the tag
    // starting at offset 1000.
    out.resize(n + 16);
    int len = 0;
    if (EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key_, iv_) != 1) return false;
    if (EVP_EncryptUpdate(ctx_, out.data(), &len, in, static_cast<int>(n)) != 1) return false;
    if (EVP_EncryptFinal_ex(ctx_, out.data() + len, &len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n) == 1;
  }
  bool Open(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    if (n < 16) return false;
    // Advances once per chunk, as in Seal. The opener must therefore see every chunk once and in
    // order, which TCP's ordering provides.
    nonce();
    out.resize(n - 16);
    int len = 0;
    if (EVP_DecryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key_, iv_) != 1) return false;
    if (EVP_DecryptUpdate(ctx_, out.data(), &len, in, static_cast<int>(n - 16)) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(in + n - 16)) != 1) return false;
    // The tag is checked here, so out already holds decrypted bytes when this fails; use it only
    // if Open returned true.
    return EVP_DecryptFinal_ex(ctx_, out.data() + len, &len) == 1;
  }

 private:
  // Counts before use, so the first nonce holds 1 and none repeats under this instance's key. The
  // counter fills the first 8 of the 12 bytes; the last 4 stay zero.
  void nonce() {
    ++counter_;
    std::memcpy(iv_, &counter_, sizeof(counter_));
  }
  EVP_CIPHER_CTX* ctx_;
  uint8_t key_[32];
  uint8_t iv_[12] = {};
  uint64_t counter_ = 0;
};

// Loops because a read on a stream may return fewer bytes than asked for. End of stream and errors
// both give false.
bool readFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A loopback TCP connection: the sender seals and writes length-prefixed
// chunks, a reader thread opens them.
struct RawRig {
  int tx = -1, rx = -1;
  // Only the sending thread uses sealer and only the reader thread uses opener, so neither needs
  // the mutex; got, want and failed do.
  Aead sealer, opener;
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  size_t want = 0;
  bool failed = false;
  std::string err;

  RawRig() {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(addr);
    // The port is left at 0, so the system picks a free one; getsockname writes it back into addr
    // for the connect below.
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
      err = "listen failed";
      ::close(l);
      return;
    }
    tx = ::socket(AF_INET, SOCK_STREAM, 0);
    // One thread can connect and then accept, because the listen backlog completes the connection
    // before accept is called.
    if (::connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) err = "connect failed";
    rx = ::accept(l, nullptr, nullptr);
    ::close(l);
    if (rx < 0) err = "accept failed";
    // The socket options of a TCP ship.
    int one = 1;
    ::setsockopt(tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ::setsockopt(rx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    reader = std::thread([this] { read(); });
  }
  ~RawRig() {
    ::shutdown(tx, SHUT_RDWR);
    ::shutdown(rx, SHUT_RDWR);
    // The shutdowns above make a blocked read return, so the reader can finish. The descriptors
    // are closed only after it has stopped using them.
    reader.join();
    ::close(tx);
    ::close(rx);
  }

  void read() {
    std::vector<uint8_t> buf, plain;
    for (;;) {
      uint8_t prefix[2];
      // End of stream at a chunk boundary is the normal way out and does not set failed.
      if (!readFull(rx, prefix, 2)) break;
      // High byte first: a sealed length of 1040 travels as 4, 16 and is read as 4 * 256 + 16. Two
      // bytes reach 65535, so a chunk can have at most 65519 bytes before its tag.
      size_t n = (size_t{prefix[0]} << 8) | prefix[1];
      buf.resize(n);
      bool ok = readFull(rx, buf.data(), n) && opener.Open(buf.data(), n, plain);
      bool wake;
      {
        std::lock_guard g(mu);
        if (ok) {
          got += plain.size();
        } else {
          failed = true;
        }
        // A failure also wakes the sender, which would otherwise wait out its 30 seconds. failed
        // is never reset, so later Sends report it too.
        wake = !ok || (want > 0 && got >= want);
      }
      if (wake) cv.notify_all();
      if (!ok) break;
    }
  }

  std::string Send(const std::string& data, size_t chunk) {
    std::vector<uint8_t> sealed;
    std::vector<uint8_t> wire;
    for (size_t off = 0; off < data.size(); off += chunk) {
      size_t n = std::min(chunk, data.size() - off);
      if (!sealer.Seal(reinterpret_cast<const uint8_t*>(data.data()) + off, n, sealed)) return "seal failed";
      wire.assign({static_cast<uint8_t>(sealed.size() >> 8), static_cast<uint8_t>(sealed.size())});
      // Prefix and sealed bytes go out in one write; with TCP_NODELAY set, a separate write could
      // send the two-byte prefix in a packet of its own.
      wire.insert(wire.end(), sealed.begin(), sealed.end());
      if (!writeFull(tx, wire.data(), wire.size())) return "write failed";
    }
    std::unique_lock l(mu);
    want = data.size();
    bool ok = cv.wait_for(l, std::chrono::seconds(30), [&] { return failed || got >= data.size(); });
    want = 0;
    if (!ok) return "too little";
    if (failed) return "open failed";
    got -= data.size();
    return "";
  }
};

// Arg: bytes of terminal data per frame.
void BM_CraneSealedTCP_vs_RawAEADTCP(benchmark::State& state) {
  const size_t frame = static_cast<size_t>(state.range(0));
  std::string data(kBytesPerIteration, '\0');
  // 131 is odd, so the low byte runs through all 256 values before repeating: 7, 138, 13 and so
  // on.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  CraneRig crane;
  RawRig raw;
  // Must come before the crane is used: after a failed setup crane.a is null.
  if (!crane.err.empty() || !raw.err.empty()) {
    state.SkipWithError((crane.err + raw.err).c_str());
    return;
  }
  // Taken from the sending crane, so the raw side cuts its data at the same target size whatever
  // the frame argument is.
  const size_t chunk = static_cast<size_t>(crane.a->TargetLoadSize());
  bench::TimeInTurn<std::milli>(
      state, "crane_ms", [&] { return crane.Send(data, frame); }, "raw_aead_ms",
      [&] { return raw.Send(data, chunk); });
  // Doubled because each iteration sends the data through both sides, 8 MiB in all.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(data.size()));
  state.counters["chunk"] = static_cast<double>(chunk);
}
BENCHMARK(BM_CraneSealedTCP_vs_RawAEADTCP)->Arg(1024)->Arg(4096)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
