#include "firewall/plugin/process/serve.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <grpcpp/ext/proto_server_reflection_plugin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "firewall/plugin/process/call_loop.hpp"
#include "firewall/plugin/process/call_pool.hpp"
#include "firewall/plugin/process/call_watch.hpp"
#include "firewall/plugin/process/grpc_internal.hpp"
#include "firewall/plugin/process/stdio_relay.hpp"
#include "firewall/plugin/process/text.hpp"
#include "firewall/plugin/process/tls.hpp"
#include "firewall/plugin/process/unix_listener.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/spawn.hpp"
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

std::atomic<uint64_t>& Interrupts() {
  static std::atomic<uint64_t> n{0};
  return n;
}

// The socket file to remove when the process ends without closing its
// listener. Written before the handshake line, read on the way out.
std::mutex& SocketMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::string& SocketPath() {
  static auto* path = new std::string;
  return *path;
}
void RemoveSocketFile() {
  std::lock_guard lock(SocketMu());
  if (!SocketPath().empty()) ::unlink(SocketPath().c_str());
}

// The unary calls of the plugin's server are served from the server's call
// loop (the kinds' through the call pool; the ones below right on the
// loop's thread). The long streams (broker, stdio, health watch, reflection)
// are on the synchronous API: one thread each while they last, up to the
// server's thread quota.
class BrokerService final : public pb::GRPCBroker::Service {
 public:
  explicit BrokerService(std::shared_ptr<GRPCBroker> broker) : broker_(std::move(broker)) {}

  grpc::Status StartStream(grpc::ServerContext*,
                           grpc::ServerReaderWriter<pb::ConnInfo, pb::ConnInfo>* stream) override {
    // The broker's sender thread, started by RunStream, takes this name;
    // gRPC's thread gets its own back at the first read.
    char own[16] = {};
    ::pthread_getname_np(::pthread_self(), own, sizeof own);
    ::pthread_setname_np(::pthread_self(), "plugin-broker");
    bool named = true;
    broker_->RunStream(
        [&](ConnInfo* out) {
          if (named) {
            ::pthread_setname_np(::pthread_self(), own);
            named = false;
          }
          pb::ConnInfo in;
          if (!stream->Read(&in)) return false;
          *out = ConnInfo{in.service_id(), in.network(), in.address()};
          return true;
        },
        [stream](const ConnInfo& info) {  // on the sender thread, beside a Read
          pb::ConnInfo m;
          m.set_service_id(info.service_id);
          m.set_network(info.network);
          m.set_address(info.address);
          return stream->Write(m);
        });
    if (named) ::pthread_setname_np(::pthread_self(), own);
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<GRPCBroker> broker_;
};

class ControllerService final : public pb::GRPCController::AsyncService, public QueuedCalls {
 public:
  explicit ControllerService(cc::Signal stop) : stop_(std::move(stop)) {}

  // The server is stopped by Serve's thread: stopping it from inside one of
  // its own calls would wait for this very call.
  void StartCalls(CallLoop& loop) override {
    ServeUnary<pb::Empty, pb::Empty>(
        loop, CallMode::kAtOnce, [this](auto*... a) { RequestShutdown(a...); },
        [stop = stop_](const cc::Context&, const pb::Empty&, pb::Empty*) {
          stop.Close();
          return grpc::Status::OK;
        });
  }

 private:
  cc::Signal stop_;
};

// The stdio stream waits for output and for the call's end alike: the call
// watcher ends its context on a cancel.
class StdioService final : public pb::GRPCStdio::Service {
 public:
  explicit StdioService(StdioRelay* relay) : relay_(relay) {}

  grpc::Status StreamStdio(grpc::ServerContext* server_ctx, const google::protobuf::Empty*,
                           grpc::ServerWriter<pb::StdioData>* writer) override {
    auto call = cc::WithCancel(cc::Context::Background());
    {
      CallWatch watch(server_ctx, call.cancel, "plugin-stdio");
      while (auto chunk = relay_->Next(call.ctx)) {
        pb::StdioData m;
        m.set_channel(chunk->channel == StdioRelay::kStdout ? pb::StdioData::STDOUT
                                                            : pb::StdioData::STDERR);
        m.set_data(std::move(chunk->data));
        if (!writer->Write(m)) break;
      }
    }
    call.cancel();
    return grpc::Status::OK;
  }

 private:
  StdioRelay* relay_;
};

// Health checking for "" and "plugin". The check is answered right on the
// loop's thread, queue or not: it never waits.
class HealthService final : public health::Health::WithAsyncMethod_Check<health::Health::Service>,
                            public QueuedCalls {
 public:
  void StartCalls(CallLoop& loop) override {
    ServeUnary<health::HealthCheckRequest, health::HealthCheckResponse>(
        loop, CallMode::kAtOnce, [this](auto*... a) { RequestCheck(a...); },
        [](const cc::Context&, const health::HealthCheckRequest& req,
           health::HealthCheckResponse* resp) {
          if (!Known(req.service())) {
            return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
          }
          resp->set_status(health::HealthCheckResponse::SERVING);
          return grpc::Status::OK;
        });
  }

  // The status never changes while serving: send it once, then hold the
  // stream open until the caller or the server ends it.
  grpc::Status Watch(grpc::ServerContext* ctx, const health::HealthCheckRequest* req,
                     grpc::ServerWriter<health::HealthCheckResponse>* writer) override {
    health::HealthCheckResponse resp;
    resp.set_status(Known(req->service()) ? health::HealthCheckResponse::SERVING
                                          : health::HealthCheckResponse::SERVICE_UNKNOWN);
    if (!writer->Write(resp)) return grpc::Status::OK;
    while (!ctx->IsCancelled() && !stopped_.WaitFor(std::chrono::milliseconds(100))) {
    }
    return grpc::Status::OK;
  }

  void Stop() { stopped_.Close(); }

 private:
  static bool Known(const std::string& service) { return service.empty() || service == "plugin"; }
  cc::Signal stopped_;
};

// Watches the process's signals and its host. SIGINT, SIGTERM and SIGHUP
// are blocked in every thread, so they only ever arrive here: interrupts
// are counted and ignored; SIGTERM and SIGHUP remove the socket file and
// then end the process as they would have. The host's end of the real
// standard output hanging up (the host is gone: killed, crashed) calls
// host_gone once.
class SignalWatcher {
 public:
  // Without a watcher the signals stay blocked: interrupts are still
  // ignored, only neither counted nor logged, and SIGTERM and SIGHUP wait;
  // the reason goes to the plugin's log.
  SignalWatcher(std::function<void(std::string_view)> trace, int host_out,
                std::function<void()> host_gone)
      : trace_(std::move(trace)), host_out_(host_out), host_gone_(std::move(host_gone)) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sig_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Error err = sig_fd_ < 0 || stop_fd_ < 0
                    ? errors::Errorf("signal descriptors: {}", std::strerror(errno))
                    : cc::StartThread(&thread_, [this] { Loop(); });
    if (err) LogLine(fmt::format("signals are not watched: {}", err));
  }
  ~SignalWatcher() {
    uint64_t one = 1;
    if (stop_fd_ >= 0) [[maybe_unused]]
      auto w = ::write(stop_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (sig_fd_ >= 0) ::close(sig_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

 private:
  void Loop() {
    ::pthread_setname_np(::pthread_self(), "plugin-signals");
    bool watch_host = host_out_ >= 0;
    while (true) {
      // No events asked of the host's pipe: poll reports its hang-up alone.
      pollfd fds[3] = {{sig_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {host_out_, 0, 0}};
      if (::poll(fds, watch_host ? 3 : 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (watch_host && (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        watch_host = false;
        if (host_gone_) host_gone_();
      }
      signalfd_siginfo info;
      while (::read(sig_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        const int sig = static_cast<int>(info.ssi_signo);
        if (sig == SIGINT) {
          Interrupts().fetch_add(1);
          if (trace_) trace_("plugin received interrupt signal, ignoring");
          continue;
        }
        // The end the signal asked for, without the socket file.
        RemoveSocketFile();
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        ::_exit(128 + sig);
      }
    }
  }

  std::function<void(std::string_view)> trace_;
  int host_out_;
  std::function<void()> host_gone_;
  int sig_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t w = ::write(fd, s.data(), s.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s.remove_prefix(static_cast<size_t>(w));
  }
}

// The synchronous server's threads: those polling for calls and those
// serving the streams.
int MaxServerThreads() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(32, 4 * cores);
}

void EnableServerFeatures() {
  static std::once_flag once;
  std::call_once(once, [] { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });
}

}  // namespace

void PrepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

uint64_t InterruptCount() { return Interrupts().load(); }

void ExitProcess(int status) {
  RemoveSocketFile();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

void Serve(const ServeConfig& config) {
  PrepareProcess();
  const auto& hs = config.handshake;

  if (!CookieMatches(hs, std::getenv(std::string(hs.cookie_key).c_str()))) {
    WriteAll(STDERR_FILENO, kNotAPluginMessage);
    ::_exit(1);
  }

  const char* offered = std::getenv(std::string(kEnvProtocolVersions).c_str());
  const uint32_t own[] = {hs.protocol_version};
  uint32_t version =
      NegotiateVersion(offered ? offered : "", own, [](std::string_view w) { LogLine(w); });

  // Plain: a socket of ours, handed connection by connection to gRPC. Mutual
  // TLS (on the host's request): gRPC binds a reserved path itself, and the
  // handshake line carries our fresh certificate.
  std::unique_ptr<UnixListener> listener;
  std::string tls_path;
  std::optional<TLSConfig> tls;
  std::string cert_b64;
  const char* client_cert = std::getenv(std::string(kEnvClientCert).c_str());
  if (client_cert == nullptr || *client_cert == '\0') {
    auto l = UnixListener::Listen();
    if (!l) {
      LogLine(fmt::format("plugin init error: {}", l.error()));
      return;
    }
    listener = std::move(*l);
  } else {
    auto path = ReserveSocketPath();
    Error err = path ? CheckCertPEM(client_cert) : path.error();
    foundation::Result<SelfSigned> own = err ? errors::Unexpected(err) : GenerateSelfSigned();
    if (!own) {
      LogLine(fmt::format("plugin init error: {}", own.error()));
      return;
    }
    tls_path = *path;
    tls = TLSConfig{own->cert_pem, own->key_pem, client_cert};
    cert_b64 =
        foundation::utils::Base64Encode(own->cert_der, foundation::utils::Base64Encoding::kRawStd);
  }

  auto relay = StdioRelay::Start();
  if (!relay) {
    LogLine(fmt::format("plugin init error: {}", relay.error()));
    return;
  }

  auto broker = std::make_shared<GRPCBroker>(config.broker, tls);
  cc::Signal stop;
  EnableServerFeatures();
  CallPool::Get().SetLimits(config.calls);
  grpc::ServerBuilder builder;
  // The synchronous server starts a thread for each stream: cap them, so
  // that streams beyond are refused (RESOURCE_EXHAUSTED) rather than served
  // on ever more threads. The unary calls are the call loop's.
  grpc::ResourceQuota quota("plugin");
  quota.SetMaxThreads(MaxServerThreads());
  builder.SetResourceQuota(quota);
  internal::ServerSetupImpl setup(builder);
  setup.RegisterService(std::make_shared<BrokerService>(broker));
  setup.RegisterService(std::make_shared<ControllerService>(stop));
  setup.RegisterService(std::make_shared<StdioService>(relay->get()));
  auto health_service = std::make_shared<HealthService>();
  setup.RegisterService(health_service);
  for (const auto& [name, kind] : config.plugins) {
    Error err;
    auto* grpc_kind = dynamic_cast<GRPCKind*>(kind.get());
    if (grpc_kind == nullptr) {
      err = errors::Errorf("{} is not a GRPC-compatible plugin", foundation::utils::Quote(name));
    } else if (Error reg = grpc_kind->GRPCServer(broker, setup)) {
      err = errors::WithMessage(
          reg, fmt::format("error registering {}: {}", foundation::utils::Quote(name), reg));
    }
    if (err) {
      (*relay)->Restore();  // so that the log line reaches someone
      LogLine(fmt::format("protocol init: {}", err));
      if (listener) listener->Close();
      return;
    }
  }
  auto server =
      tls ? internal::ListenerServer::StartTLS(builder, setup.TakeServices(), tls_path, *tls)
          : internal::ListenerServer::Start(builder, setup.TakeServices(), std::move(listener));
  if (!server) {
    (*relay)->Restore();
    LogLine(fmt::format("protocol init: {}", server.error()));
    return;
  }

  {
    std::lock_guard lock(SocketMu());
    SocketPath() = (*server)->Path();
  }
  WriteAll((*relay)->RealStdout(),
           FormatHandshakeLine(version, "unix", (*server)->Path(), kProtocolGRPC, cert_b64));
  {
    // A host that is gone stops the plugin as its controller would: a
    // dropped connection alone does not.
    SignalWatcher signals(config.trace, (*relay)->RealStdout(), [stop]() mutable {
      LogLine("the host is gone: stopping");
      stop.Close();
    });
    stop.Wait();
    (*relay)->Stop();
    health_service->Stop();
    broker->Close();
    // Stopping cancels the calls still running: from its shortest tick on,
    // the watcher tells the stdio stream within milliseconds; the unary
    // calls hear of it from their done events.
    CallWatch::LookNow();
    (*server)->Stop(std::chrono::nanoseconds(0));
  }
  {
    std::lock_guard lock(SocketMu());
    SocketPath().clear();  // the listener removed it
  }
  (*relay)->Restore();
}

}  // namespace firewall::plugin::process
