#include "firewall/plugin/process/client.hpp"

#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <grpcpp/alarm.h>
#include <grpcpp/support/client_interceptor.h>

#include <fmt/format.h>

#include "firewall/plugin/process/child_process.hpp"
#include "firewall/plugin/process/grpc_internal.hpp"
#include "firewall/plugin/process/output_lines.hpp"
#include "firewall/plugin/process/text.hpp"
#include "firewall/plugin/process/tls.hpp"
#include "firewall/plugin/process/unix_listener.hpp"
#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/log/log.hpp"
#include "foundation/utils/base64.hpp"
#include "foundation/utils/quote.hpp"
#include "grpc_broker.grpc.pb.h"
#include "grpc_controller.grpc.pb.h"
#include "grpc_stdio.grpc.pb.h"
#include "health.grpc.pb.h"

namespace firewall::plugin::process {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;
namespace pb = ::plugin;
namespace health = ::grpc::health::v1;

namespace {

Error StatusError(const grpc::Status& s) {
  return errors::Errorf("rpc error: code = {} desc = {}", static_cast<int>(s.error_code()),
                        s.error_message());
}

// The temporary folder the plugin was started with: the TMPDIR the host
// passed, else the host's own.
std::string PluginTempDir(const std::vector<std::string>& env) {
  std::string dir;
  for (const auto& e : env) {
    if (e.starts_with("TMPDIR=")) dir = e.substr(7);
  }
  if (dir.empty()) dir = TempDir();
  return dir;
}

// A killed plugin cannot remove its socket; the host does. The path comes
// from the plugin, so only a socket directly inside the temporary folder the
// plugin was given goes, never a file elsewhere the plugin names.
void RemoveLeftSocket(const std::string& path, const std::string& temp_dir) {
  if (path.empty() || temp_dir.empty()) return;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return;
  std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return;
  char dir_real[PATH_MAX], temp_real[PATH_MAX];
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  if (::realpath(dir.c_str(), dir_real) == nullptr) return;
  if (::realpath(temp_dir.c_str(), temp_real) == nullptr) return;
  if (std::strcmp(dir_real, temp_real) != 0) return;
  std::string target = std::string(dir_real) + "/" + name;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(target.c_str());
}

// The Unix socket path a handshake line announces, if any.
std::string AnnouncedSocket(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (parts.size() < 4) {
    size_t bar = line.find('|', start);
    parts.push_back(line.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (parts.size() < 4 || parts[2] != "unix") return {};
  return std::string(parts[3]);
}

// The plugin's name: its executable's file name.
// How a child ended, from its raw wait status.
std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return fmt::format("killed by signal {} ({})", WTERMSIG(status), name ? name : "unknown");
  }
  return fmt::format("wait status {}", status);
}

std::string PluginName(const std::string& cmd) {
  size_t slash = cmd.rfind('/');
  return slash == std::string::npos ? cmd : cmd.substr(slash + 1);
}

// An operation's completion, handed from the queue's thread to the thread
// that waits for it.
class OpDone {
 public:
  void* Tag() { return this; }
  void Complete(bool ok) { (void)done_.TrySend(ok); }
  bool Wait() { return *done_.Receive().item; }

 private:
  cc::Channel<bool> done_{1};
};

class StreamQueue;

// CallGate keeps the stream threads out of gRPC's polling while a unary call
// to a plugin is in flight. Every thread waiting in gRPC takes turns at
// polling the process's sockets; a stream thread that reads a call's answer
// must then wake the caller, a hand-over that costs more than the rest of
// the call. So a call kicks the polling stream threads out, and while calls
// keep coming the callers poll (for the streams too) and the stream threads
// only pick up what the callers read for them, every tick.
class CallGate {
 public:
  static CallGate& Get() {
    static CallGate* g = new CallGate();  // stream threads may outlive main
    return *g;
  }

  void Enter();
  void Leave() {
    std::lock_guard lock(mu_);
    --calls_;
  }

 private:
  friend class StreamQueue;

  std::mutex mu_;
  int calls_ = 0;                     // guarded by mu_
  uint64_t enters_ = 0;               // calls ever entered; guarded by mu_
  std::vector<StreamQueue*> queues_;  // guarded by mu_
};

// How often a stream thread picks up its queue while calls run.
constexpr auto kCallTick = std::chrono::milliseconds(1);
// Ticks without a new call after which a stream thread polls again.
constexpr int kQuietTicks = 50;

// StreamQueue drives the host's long-lived streams from one completion queue
// on one thread of its own; the threads that read and write them wait on our
// channels. One such thread costs far less than the callback API's pool.
class StreamQueue {
 public:
  StreamQueue() = default;
  // Start starts the queue's thread; nothing may use the queue when it fails.
  Error Start() {
    CallGate& gate = CallGate::Get();
    {
      std::lock_guard lock(gate.mu_);
      gate.queues_.push_back(this);
    }
    Error err = cc::StartThread(&thread_, [this] { Run(); });
    if (err) {
      std::lock_guard lock(gate.mu_);
      std::erase(gate.queues_, this);
    }
    return err;
  }
  ~StreamQueue() { Shutdown(); }
  StreamQueue(const StreamQueue&) = delete;
  StreamQueue& operator=(const StreamQueue&) = delete;

  grpc::CompletionQueue* Get() { return &cq_; }
  // REQUIRES: every operation started on the queue has completed or will.
  // Idempotent; call it from one thread.
  void Shutdown() {
    if (!thread_.joinable()) return;
    CallGate& gate = CallGate::Get();
    {
      // No kick may reach the queue once it is shut down.
      std::lock_guard lock(gate.mu_);
      std::erase(gate.queues_, this);
    }
    cq_.Shutdown();
    thread_.join();
  }

 private:
  friend class CallGate;

  // REQUIRES: CallGate's mu_ is held.
  void KickLocked() {
    if (!polling_ || kick_) return;
    kick_ = std::make_unique<grpc::Alarm>();
    kick_->Set(&cq_, gpr_time_0(GPR_CLOCK_MONOTONIC), &kick_);
  }

  void Run() {
    CallGate& gate = CallGate::Get();
    std::unique_lock lock(gate.mu_);
    uint64_t seen = gate.enters_;
    int quiet = 0;  // ticks without a new call
    while (true) {
      if (gate.enters_ != seen) {
        seen = gate.enters_;
        quiet = 0;
      }
      // A call that runs long with no others (a plugin waiting for its user)
      // is not worth a tick every millisecond: back to polling until the
      // next call comes.
      const bool calls = gate.calls_ > 0 && quiet < kQuietTicks;
      polling_ = !calls;
      lock.unlock();
      void* tag;
      bool ok;
      auto st = cq_.AsyncNext(
          &tag, &ok, calls ? gpr_time_0(GPR_CLOCK_MONOTONIC) : gpr_inf_future(GPR_CLOCK_MONOTONIC));
      if (st == grpc::CompletionQueue::GOT_EVENT && tag != &kick_) {
        static_cast<OpDone*>(tag)->Complete(ok);
      }
      lock.lock();
      polling_ = false;
      if (st == grpc::CompletionQueue::SHUTDOWN) return;
      if (st == grpc::CompletionQueue::GOT_EVENT) {
        if (tag == &kick_) kick_.reset();
        continue;
      }
      lock.unlock();
      std::this_thread::sleep_for(kCallTick);
      lock.lock();
      ++quiet;
    }
  }

  grpc::CompletionQueue cq_;
  bool polling_ = false;               // guarded by CallGate's mu_
  std::unique_ptr<grpc::Alarm> kick_;  // guarded by CallGate's mu_
  std::thread thread_;
};

void CallGate::Enter() {
  std::lock_guard lock(mu_);
  ++calls_;
  ++enters_;
  for (StreamQueue* q : queues_) q->KickLocked();
}

// Counts the unary calls on a plugin's connection in the CallGate.
class GateInterceptor final : public grpc::experimental::Interceptor {
 public:
  ~GateInterceptor() override {
    if (entered_) CallGate::Get().Leave();
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    using grpc::experimental::InterceptionHookPoints;
    if (!entered_ &&
        m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      entered_ = true;
      CallGate::Get().Enter();
    }
    if (entered_ && m->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      entered_ = false;
      CallGate::Get().Leave();
    }
    m->Proceed();
  }

 private:
  bool entered_ = false;
};

class GateInterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    // Streams wait for long and without hurry.
    if (info->type() != grpc::experimental::ClientRpcInfo::Type::UNARY) return nullptr;
    return new GateInterceptor();
  }
};

// A bidirectional stream on a StreamQueue: one read and one write at a time,
// each blocking until it completes.
template <class W, class R>
class BidiStream {
 public:
  void Start(std::unique_ptr<grpc::ClientAsyncReaderWriter<W, R>> call) {
    call_ = std::move(call);
    call_->StartCall(start_.Tag());
  }
  // False at the stream's end.
  bool Read(R* out) {
    call_->Read(out, read_.Tag());
    return read_.Wait();
  }
  // False when the stream is gone. Called from one thread at a time.
  bool Write(const W& m) {
    // The call's start sends with the operations of a write: a write must
    // not overlap it.
    if (!start_seen_) {
      start_seen_ = true;
      start_ok_ = start_.Wait();
    }
    if (!start_ok_) return false;
    call_->Write(m, write_.Tag());
    return write_.Wait();
  }
  // REQUIRES: no Read or Write runs or follows. Waits for the call's end.
  grpc::Status Finish() {
    grpc::Status status;
    call_->Finish(&status, finish_.Tag());
    finish_.Wait();
    return status;
  }

 private:
  std::unique_ptr<grpc::ClientAsyncReaderWriter<W, R>> call_;
  OpDone start_, read_, write_, finish_;
  bool start_seen_ = false;  // used by the writing thread only
  bool start_ok_ = false;    // used by the writing thread only
};

template <class R>
class ReadStream {
 public:
  void Start(std::unique_ptr<grpc::ClientAsyncReader<R>> call) {
    call_ = std::move(call);
    call_->StartCall(start_.Tag());
  }
  bool Read(R* out) {
    call_->Read(out, read_.Tag());
    return read_.Wait();
  }
  grpc::Status Finish() {
    grpc::Status status;
    call_->Finish(&status, finish_.Tag());
    finish_.Wait();
    return status;
  }

 private:
  std::unique_ptr<grpc::ClientAsyncReader<R>> call_;
  OpDone start_, read_, finish_;
};

// Reachable checks that something listens at the address a handshake line
// names: gRPC connects lazily, and would only time out on the first call.
// A name rather than a numeric TCP address is left to gRPC (no lookups here).
Error Reachable(std::string_view network, const std::string& address) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_UNIX;
  if (network == "unix") {
    auto* un = reinterpret_cast<sockaddr_un*>(&ss);
    if (address.size() >= sizeof un->sun_path) {
      return errors::Errorf("dial unix {}: socket path too long", address);
    }
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, address.data(), address.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  } else if (network == "tcp") {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return {};
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), address.substr(colon + 1).c_str(), &hints, &res) != 0) {
      return {};
    }
    family = res->ai_family;
    len = res->ai_addrlen;
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    ::freeaddrinfo(res);
  } else {
    return {};  // NewChannel names the unknown type
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {};  // no socket to look with: gRPC will tell
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 5000) == 1) {
      socklen_t n = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n);
    } else {
      err = ETIMEDOUT;
    }
  }
  ::close(fd);
  // A full backlog (EAGAIN) still has a listener behind it.
  if (err == 0 || err == EAGAIN) return {};
  return errors::Errorf("dial {} {}: connect: {}", network, address, std::strerror(err));
}

}  // namespace

// The gRPC side of a started plugin: the connection, the broker stream and
// the standard output relay.
class ClientConnection {
 public:
  ClientConnection(const ClientConfig& config, std::function<void(std::string_view)> log)
      : config_(config), log_(std::move(log)) {}

  ~ClientConnection() { Close(); }

  Error Open(const HandshakeLine& hl) {
    // A plugin that sent a certificate is trusted by exactly that one.
    std::optional<TLSConfig> tls;
    if (!hl.server_cert_der.empty()) tls = TLSConfig{.peer_ca_pem = DerToPem(hl.server_cert_der)};
    const TLSConfig* tls_ptr = tls ? &*tls : nullptr;
    if (Error err = Reachable(hl.network, hl.address)) return err;
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> gate;
    gate.push_back(std::make_unique<GateInterceptorFactory>());
    auto ch = internal::NewChannel(hl.network, hl.address, tls_ptr, internal::ChannelArgs(),
                                   std::move(gate));
    if (!ch) return ch.error();
    channel_ = *ch;
    broker_ = std::make_shared<GRPCBroker>(config_.broker);

    // The streams get a connection of their own, so that calls on the main
    // connection never share it with a pending read.
    grpc::ChannelArguments args = internal::ChannelArgs();
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto streams = internal::NewChannel(hl.network, hl.address, tls_ptr, args);
    if (!streams) return streams.error();
    auto queue = std::make_unique<StreamQueue>();
    if (Error err = queue->Start()) return err;
    queue_ = std::move(queue);
    broker_stub_ = pb::GRPCBroker::NewStub(*streams);
    broker_stream_.Start(broker_stub_->PrepareAsyncStartStream(&broker_ctx_, queue_->Get()));
    broker_started_ = true;
    auto* stream = &broker_stream_;
    Error started = cc::StartThread(&broker_reader_, [this, stream] {
      broker_->RunStream(
          [stream](ConnInfo* out) {
            pb::ConnInfo in;
            if (!stream->Read(&in)) return false;
            *out = ConnInfo{in.service_id(), in.network(), in.address()};
            return true;
          },
          [stream](const ConnInfo& info) {
            pb::ConnInfo m;
            m.set_service_id(info.service_id);
            m.set_network(info.network);
            m.set_address(info.address);
            return stream->Write(m);
          });
    });
    if (started) return started;

    stdio_stub_ = pb::GRPCStdio::NewStub(*streams);
    stdio_stream_.Start(
        stdio_stub_->PrepareAsyncStreamStdio(&stdio_ctx_, stdio_request_, queue_->Get()));
    Error err = cc::StartThread(&stdio_reader_, [this] {
      // By default each line goes to the host's log, capped and rate limited.
      const std::string name = PluginName(config_.cmd);
      auto to_log = [name](std::string_view line) {
        foundation::log::Debugf("{}: {}", name, line);
      };
      OutputLines out_lines(to_log), err_lines(to_log);
      std::function<void(std::string_view)> out_sink = config_.sync_stdout;
      std::function<void(std::string_view)> err_sink = config_.sync_stderr;
      if (!out_sink) out_sink = [&](std::string_view d) { out_lines.Add(d); };
      if (!err_sink) err_sink = [&](std::string_view d) { err_lines.Add(d); };
      pb::StdioData m;
      while (stdio_stream_.Read(&m)) {
        if (m.channel() == pb::StdioData::STDOUT) out_sink(m.data());
        if (m.channel() == pb::StdioData::STDERR) err_sink(m.data());
      }
      out_lines.Flush();
      err_lines.Flush();
      grpc::Status st = stdio_stream_.Finish();
      if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
        log_("stdio service not available, stdout/stderr syncing unavailable");
      }
    });
    if (err) return err;
    return {};
  }

  Error Ping() {
    auto stub = health::Health::NewStub(channel_);
    grpc::ClientContext ctx;
    health::HealthCheckRequest req;
    req.set_service("plugin");
    health::HealthCheckResponse resp;
    grpc::Status st = stub->Check(&ctx, req, &resp);
    if (!st.ok()) return StatusError(st);
    if (resp.status() != health::HealthCheckResponse::SERVING) {
      return errors::Errorf("plugin is not serving: status {}", static_cast<int>(resp.status()));
    }
    return {};
  }

  // Shutdown asks the plugin to stop; the answer may be lost as the server stops.
  void Shutdown(std::chrono::nanoseconds timeout) {
    auto stub = pb::GRPCController::NewStub(channel_);
    grpc::ClientContext ctx;
    ctx.set_deadline(internal::DeadlineAfter(timeout));
    pb::Empty req, resp;
    (void)stub->Shutdown(&ctx, req, &resp);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    if (broker_) broker_->Close();
    broker_ctx_.TryCancel();
    if (broker_reader_.joinable()) broker_reader_.join();
    if (broker_started_) (void)broker_stream_.Finish();
    stdio_ctx_.TryCancel();
    if (stdio_reader_.joinable()) stdio_reader_.join();
    if (queue_) queue_->Shutdown();
  }

  std::shared_ptr<grpc::Channel> Channel() const { return channel_; }
  std::shared_ptr<GRPCBroker> Broker() const { return broker_; }

 private:
  const ClientConfig& config_;
  std::function<void(std::string_view)> log_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<GRPCBroker> broker_;

  std::unique_ptr<StreamQueue> queue_;  // outlives the streams' operations
  std::unique_ptr<pb::GRPCBroker::Stub> broker_stub_;
  grpc::ClientContext broker_ctx_;
  BidiStream<pb::ConnInfo, pb::ConnInfo> broker_stream_;
  bool broker_started_ = false;
  std::thread broker_reader_;

  std::unique_ptr<pb::GRPCStdio::Stub> stdio_stub_;
  grpc::ClientContext stdio_ctx_;
  google::protobuf::Empty stdio_request_;
  ReadStream<pb::StdioData> stdio_stream_;
  std::thread stdio_reader_;
  bool closed_ = false;
};

Client::Client(ClientConfig config) : config_(std::move(config)) {}

Client::~Client() { Kill(); }

void Client::Log(std::string_view line) const {
  if (config_.log) {
    config_.log(line);
  } else {
    LogLine(line);
  }
}

Error Client::Start() {
  std::lock_guard<std::mutex> life(life_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return start_err_;
    started_ = true;
  }
  Error err = StartLocked();
  std::lock_guard<std::mutex> lock(mu_);
  start_err_ = err;
  return err;
}

Error Client::StartLocked() {
  // What the reader threads hand over while we wait for the handshake line.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> line;
    bool stdout_closed = false;
    bool exited = false;
  };
  auto wait = std::make_shared<Wait>();
  auto output = config_.output;
  if (!output) {
    // As the relayed output: the host's log at debug level, each line capped
    // and their rate limited, whatever the plugin writes before or after its
    // handshake. The two readers share the limit.
    struct Limited {
      explicit Limited(std::function<void(std::string_view)> emit) : lines(std::move(emit)) {}
      std::mutex mu;
      OutputLines lines;
    };
    auto limited =
        std::make_shared<Limited>([name = PluginName(config_.cmd)](std::string_view line) {
          foundation::log::Debugf("{}: {}", name, line);
        });
    output = [limited](std::string_view l) {
      std::lock_guard lock(limited->mu);
      limited->lines.Add(l);
      limited->lines.Add("\n");
    };
  }

  ChildOptions opts;
  opts.path = config_.cmd;
  opts.args = config_.args;
  const std::vector<uint32_t> versions = {config_.handshake.protocol_version};
  opts.extra_env = EnvironmentFor(config_.handshake, versions);
  for (const auto& e : config_.env) opts.extra_env.push_back(e);
  opts.on_stdout = [wait, output](std::string_view l) {
    {
      std::lock_guard<std::mutex> lock(wait->mu);
      if (!wait->line) {
        wait->line.emplace(l);
        wait->cv.notify_all();
        return;
      }
    }
    output(l);
  };
  opts.on_stdout_closed = [wait] {
    std::lock_guard<std::mutex> lock(wait->mu);
    wait->stdout_closed = true;
    wait->cv.notify_all();
  };
  opts.on_stderr = output;
  auto child = ChildProcess::Start(std::move(opts));
  if (!child) return child.error();
  child_ = std::move(*child);
  pid_ = child_->Pid();
  child_->OnExit([this, wait] {
    exited_ = true;
    std::lock_guard<std::mutex> lock(wait->mu);
    wait->exited = true;
    wait->cv.notify_all();
  });

  std::optional<std::string> line;
  bool exited;
  {
    std::unique_lock<std::mutex> lock(wait->mu);
    wait->cv.wait_for(lock, config_.start_timeout,
                      [&] { return wait->line || (wait->exited && wait->stdout_closed); });
    line = wait->line;
    exited = wait->exited;
  }
  auto fail = [this](Error err) {
    child_.reset();  // kills and reaps
    return err;
  };
  if (!line) {
    if (exited) {
      // The error text is fixed; how the process ended goes to the log.
      Log(fmt::format("plugin ended before its handshake: {}",
                      DescribeWaitStatus(child_->WaitStatus())));
      return fail(errors::New("plugin exited before we could connect"));
    }
    return fail(errors::New("timeout while waiting for plugin to start"));
  }
  auto hl = ParseHandshakeLine(*line, versions, config_.allowed_protocols);
  if (!hl) {
    Error err = fail(hl.error());
    RemoveLeftSocket(AnnouncedSocket(*line), PluginTempDir(config_.env));
    return err;
  }
  if (hl->network == "unix") socket_path_ = hl->address;

  auto conn = std::make_shared<ClientConnection>(config_, [this](std::string_view l) { Log(l); });
  if (Error err = conn->Open(*hl)) {
    conn.reset();
    err = fail(err);
    RemoveLeftSocket(socket_path_, PluginTempDir(config_.env));
    return err;
  }
  std::lock_guard<std::mutex> lock(mu_);
  conn_ = std::move(conn);
  version_ = hl->app_version;
  return {};
}

foundation::Result<std::any> Client::Dispense(const std::string& name) {
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<GRPCBroker> broker;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!conn_) return errors::Unexpected(errors::New("plugin not started"));
    channel = conn_->Channel();
    broker = conn_->Broker();
  }
  auto it = config_.plugins.find(name);
  if (it == config_.plugins.end()) {
    return errors::Unexpected(errors::Errorf("unknown plugin type: {}", name));
  }
  auto* kind = dynamic_cast<GRPCKind*>(it->second.get());
  if (kind == nullptr) {
    return errors::Unexpected(
        errors::Errorf("{} is not a GRPC-compatible plugin", foundation::utils::Quote(name)));
  }
  return kind->GRPCClient(broker, channel);
}

Error Client::Ping() {
  std::shared_ptr<ClientConnection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = conn_;
  }
  if (!conn) return errors::New("plugin not started");
  return conn->Ping();
}

std::shared_ptr<GRPCBroker> Client::Broker() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conn_ ? conn_->Broker() : nullptr;
}

uint32_t Client::ProtocolVersion() const {
  std::lock_guard<std::mutex> lock(mu_);
  return version_;
}

void Client::Kill() {
  std::lock_guard<std::mutex> life(life_mu_);
  if (!child_) return;
  std::shared_ptr<ClientConnection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn.swap(conn_);
  }
  if (!child_->Exited()) {
    // One grace period covers the request and the wait for the exit.
    const auto deadline = std::chrono::steady_clock::now() + config_.kill_grace;
    if (conn) conn->Shutdown(config_.kill_grace);
    auto left = std::max(deadline - std::chrono::steady_clock::now(),
                         std::chrono::steady_clock::duration::zero());
    if (!child_->WaitExited(std::chrono::duration_cast<std::chrono::nanoseconds>(left))) {
      Log("plugin failed to exit gracefully");
      child_->Kill();
      child_->WaitExited(std::chrono::hours(24));
      RemoveLeftSocket(socket_path_, PluginTempDir(config_.env));
    }
  }
  if (conn) conn->Close();
  conn.reset();
  child_.reset();  // reaps and stops the output readers
}

bool Client::Exited() const { return exited_; }

pid_t Client::Pid() const { return pid_; }

}  // namespace firewall::plugin::process
