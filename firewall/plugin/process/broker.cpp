/*
 * Serves, announces and dials numbered gRPC connections. AcceptAndServe starts a ListenerServer
 * and sends a ConnInfo through outbox_; RunStream writes it to the other end, where Receive files
 * it under its id until Dial takes it and makes a channel. Dial and Receive may come in either
 * order: the earlier one creates the Pending entry, and they meet in its one-place channel. The
 * table is guarded by its mutex, which is not held while Dial waits. Close ends ctx_, and with it
 * the waits in Dial and AcceptAndServe.
 */
#include "firewall/plugin/process/broker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grpcpp/server_posix.h>

#include <fmt/format.h>

#include "firewall/plugin/process/grpc_internal.hpp"
#include "firewall/plugin/process/text.hpp"
#include "firewall/plugin/process/unix_listener.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/spawn.hpp"

namespace firewall::plugin::process {

namespace cc = foundation::concurrency;
namespace errors = foundation::errors;
using foundation::Error;

namespace internal {

// The builder gets a bare pointer, so services_ keeps the reference; a service has to outlive the
// server that uses it.
void ServerSetupImpl::RegisterService(std::shared_ptr<grpc::Service> service) {
  builder_.RegisterService(service.get());
  services_.push_back(std::move(service));
}

Error ListenerServer::Build(grpc::ServerBuilder& builder) {
  // The loop is made before BuildAndStart because later changes to the builder no longer reach a
  // started server. It may be null, and then there is nothing to start.
  loop_ = CallLoop::For(builder, services_);
  server_ = builder.BuildAndStart();
  if (!server_) return errors::New("failed to start gRPC server");
  if (loop_) return loop_->Start();
  return {};
}

foundation::Result<std::unique_ptr<ListenerServer>> ListenerServer::Start(
    grpc::ServerBuilder& builder, std::vector<std::shared_ptr<grpc::Service>> services,
    std::unique_ptr<UnixListener> listener) {
  std::unique_ptr<ListenerServer> s(new ListenerServer());
  // Held by s from here on, so the services last as long as the server built from them.
  s->services_ = std::move(services);
  if (Error err = s->Build(builder)) {
    // The listener has not moved into s yet, so the destructor of s could not close it.
    listener->Close();
    return errors::Unexpected(err);  // the destructor stops what started
  }
  s->path_ = listener->Path();
  s->listener_ = std::move(listener);
  // Bare pointers are enough for the thread: Stop joins it before the server is shut down, and s
  // owns both objects until then.
  UnixListener* l = s->listener_.get();
  grpc::Server* server = s->server_.get();
  Error err = cc::StartThread(&s->accept_, [l, server] {
    while (true) {
      int fd = l->Accept();
      // Closing the listener makes Accept fail, which is how Stop ends this thread.
      if (fd < 0) return;
      // The transport expects a non-blocking descriptor and owns it from here.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      grpc::AddInsecureChannelFromFd(server, fd);
    }
  });
  if (err) return errors::Unexpected(err);  // the destructor stops the server
  return s;
}

foundation::Result<std::unique_ptr<ListenerServer>> ListenerServer::StartTLS(
    grpc::ServerBuilder& builder, std::vector<std::shared_ptr<grpc::Service>> services,
    const std::string& path, const TLSConfig& tls) {
  std::unique_ptr<ListenerServer> s(new ListenerServer());
  s->services_ = std::move(services);
  // Handing over accepted descriptors, as Start does, gives insecure channels. With TLS gRPC
  // therefore listens on the path itself, and there is neither a listener_ nor an accept thread.
  grpc::SslServerCredentialsOptions opts(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = tls.peer_ca_pem;
  opts.pem_key_cert_pairs.push_back({tls.key_pem, tls.cert_pem});
  builder.AddListeningPort("unix:" + path, grpc::SslServerCredentials(opts));
  if (Error err = s->Build(builder)) {
    // Build fails in two ways: without a server_ the message names the path, otherwise the loop's
    // own error is passed on.
    return errors::Unexpected(s->server_ ? err : errors::Errorf("failed to listen on {}", path));
  }
  ::chmod(path.c_str(), 0600);
  s->path_ = path;
  return s;
}

ListenerServer::~ListenerServer() { Stop(std::chrono::nanoseconds(0)); }

void ListenerServer::Stop(std::chrono::nanoseconds grace) {
  // Makes the destructor harmless after an explicit Stop.
  if (stopped_) return;
  stopped_ = true;
  // The order matters: first no new connections, then the join of the thread that feeds the
  // server, then the server itself. The call loop stops last because calls may still need it while
  // the server drains.
  if (listener_) {
    listener_->Close();
  } else {
    ::unlink(path_.c_str());
  }
  if (accept_.joinable()) accept_.join();
  if (server_) {
    // Running calls may finish until the deadline and are cancelled after it; a grace of zero
    // cancels them at once.
    server_->Shutdown(DeadlineAfter(grace));
    server_->Wait();
  }
  if (loop_) loop_->Stop();
}

grpc::ChannelArguments ChannelArgs() {
  grpc::ChannelArguments args;
  // Without this gRPC would follow proxy settings from the environment.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return args;
}

foundation::Result<std::shared_ptr<grpc::Channel>> NewChannel(
    std::string_view network, const std::string& address, const TLSConfig* tls,
    grpc::ChannelArguments args,
    std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>>
        interceptors) {
  std::string target;
  if (network == "unix") {
    target = "unix:" + address;
  } else if (network == "tcp") {
    target = address;
  } else {
    return errors::Unexpected(errors::Errorf("Unknown address type: {}", network));
  }
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls == nullptr) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = tls->peer_ca_pem;
    opts.pem_private_key = tls->key_pem;
    opts.pem_cert_chain = tls->cert_pem;
    creds = grpc::SslCredentials(opts);
    // A socket path is no host name to check a certificate against, so the peer's certificate has
    // to be valid for "localhost".
    args.SetSslTargetNameOverride("localhost");
  }
  // Neither call connects yet: an address nobody serves shows up at the first RPC, not here.
  if (interceptors.empty()) return grpc::CreateCustomChannel(target, creds, args);
  return grpc::experimental::CreateCustomChannelWithInterceptors(target, creds, args,
                                                                 std::move(interceptors));
}

std::chrono::system_clock::time_point DeadlineAfter(std::chrono::nanoseconds d) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace internal

GRPCBroker::GRPCBroker(BrokerTimeouts timeouts, std::optional<TLSConfig> tls)
    : timeouts_(timeouts), tls_(std::move(tls)) {
  auto c = cc::WithCancel(cc::Context::Background());
  ctx_ = c.ctx;
  cancel_ = c.cancel;
}

GRPCBroker::~GRPCBroker() { Close(); }

// fetch_add gives the value before the addition, so the first call returns 0 + 1 = 1.
uint32_t GRPCBroker::NextId() { return next_id_.fetch_add(1) + 1; }

void GRPCBroker::Close() {
  cancel_();
  outbox_.Close();
}

bool GRPCBroker::IsClosed() const { return static_cast<bool>(ctx_.Err()); }

std::shared_ptr<GRPCBroker::Pending> GRPCBroker::EntryForLocked(uint32_t id) {
  // For an unknown id operator[] inserts a null pointer, which is filled before the lock is
  // released.
  auto& slot = table_->pending[id];
  if (!slot) slot = std::make_shared<Pending>();
  return slot;
}

void GRPCBroker::EraseLocked(std::map<uint32_t, std::shared_ptr<Pending>>::iterator it) {
  // A nonzero expires marks an entry that was counted in stored. An entry made by a waiting Dial
  // was not, and lowering the count for it could wrap the unsigned value.
  if (it->second->expires != Clock::time_point{}) --table_->stored;
  table_->pending.erase(it);
}

// Stops at the first record not yet due, so the cost follows what has expired and not the size of
// the table. A Dial that uses an entry leaves its record in the queue; the checks below recognise
// such leftovers.
void GRPCBroker::SweepLocked(Clock::time_point now) {
  auto& q = table_->expiries;
  while (!q.empty() && q.front().at <= now) {
    Expiry e = std::move(q.front());
    q.pop_front();
    auto entry = e.entry.lock();
    if (!entry || entry->expires != e.at) continue;  // used or stored again since
    auto it = table_->pending.find(e.id);
    // The id may belong to a newer entry by now, which must stay.
    if (it != table_->pending.end() && it->second == entry) EraseLocked(it);
  }
}

// Waiting Dials are counted too, as they have entries of their own.
size_t GRPCBroker::PendingCount() {
  std::lock_guard<std::mutex> lock(table_->mu);
  SweepLocked(Clock::now());
  return table_->pending.size();
}

void GRPCBroker::RunStream(const std::function<bool(ConnInfo*)>& read,
                           const std::function<bool(const ConnInfo&)>& write) {
  // A child of ctx_, so the sender stops on Close as well as at the end of this stream.
  auto stream = cc::WithCancel(ctx_);
  cc::Signal sender_done;
  cc::Channel<ConnInfo> outbox = outbox_;
  Error err = cc::TrySpawn([stream_ctx = stream.ctx, outbox, &write, sender_done] {
    while (true) {
      std::optional<ConnInfo> item;
      auto s = cc::Select({cc::RecvCase(outbox, item), cc::DoneCase(stream_ctx)});
      // Index 0 without an item means the outbox was closed; the other index means the stream's
      // context ended.
      if (s.index != 0 || !item) break;
      if (!write(*item)) break;  // the stream is gone
    }
    sender_done.Close();
  });
  if (err) {
    // Without a sender nothing can be announced: the stream ends now.
    LogLine(fmt::format("[ERR] plugin: broker stream: {}", err));
    stream.cancel();
    return;
  }
  ConnInfo in;
  while (read(&in)) Receive(std::move(in));
  // The sender may still be waiting for a message; this wakes it so that the wait below can end.
  stream.cancel();
  sender_done.Wait();  // write must not outlive the call
}

void GRPCBroker::Receive(ConnInfo info) {
  if (ctx_.Err()) return;
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(table_->mu);
  SweepLocked(now);
  auto it = table_->pending.find(info.service_id);
  // One message per id waits at a time; a second one while the first is
  // unread is dropped, and so is one beyond the cap.
  if (it != table_->pending.end() && it->second->expires != Clock::time_point{}) return;
  // Only entries with a message count here, not waiting Dials. With max_pending 4 and ids 1 to 10
  // arriving at once, 1 to 4 are stored and the rest dropped.
  if (table_->stored >= timeouts_.max_pending) return;
  uint32_t id = info.service_id;
  auto entry = it != table_->pending.end() ? it->second : EntryForLocked(id);
  if (!entry->info.TrySend(std::move(info))) return;
  // expires, stored and expiries change together under the lock; EraseLocked and SweepLocked
  // depend on their agreement.
  entry->expires = now + std::chrono::duration_cast<Clock::duration>(timeouts_.pending_ttl);
  ++table_->stored;
  table_->expiries.push_back(Expiry{entry->expires, id, entry});
}

foundation::Result<std::shared_ptr<grpc::Channel>> GRPCBroker::Dial(uint32_t id) {
  return Dial(cc::Context::Background(), id);
}

foundation::Result<std::shared_ptr<grpc::Channel>> GRPCBroker::Dial(const cc::Context& ctx,
                                                                    uint32_t id) {
  std::shared_ptr<Pending> entry;
  {
    std::lock_guard<std::mutex> lock(table_->mu);
    SweepLocked(Clock::now());
    // Registered before the wait, so a message that arrives later lands in the very channel this
    // call watches.
    entry = EntryForLocked(id);
  }
  // Ends after dial_wait or with ctx, whichever comes first. The error below is therefore chosen
  // by asking ctx_ and ctx themselves, and a timeout is reported only if neither has ended.
  auto wait = cc::WithTimeout(ctx, std::chrono::duration_cast<cc::Duration>(timeouts_.dial_wait));
  std::optional<ConnInfo> item;
  auto sel =
      cc::Select({cc::RecvCase(entry->info, item), cc::DoneCase(wait.ctx), cc::DoneCase(ctx_)});
  wait.cancel();
  {
    // Used or not, the entry goes, unless a message just arrived unread.
    std::lock_guard<std::mutex> lock(table_->mu);
    auto it = table_->pending.find(id);
    if (it != table_->pending.end() && it->second == entry &&
        (item || entry->info.Len() == 0)) {
      EraseLocked(it);
    }
  }
  if (sel.index != 0 || !item) {
    if (ctx_.Err()) return errors::Unexpected(errors::New("broker closed"));
    if (Error err = ctx.Err()) return errors::Unexpected(err);
    return errors::Unexpected(errors::New("timeout waiting for connection info"));
  }
  return internal::NewChannel(item->network, item->address, tls_ ? &*tls_ : nullptr);
}

foundation::Error GRPCBroker::AcceptAndServe(uint32_t id, const ServerFactory& factory) {
  auto fail = [](Error err) {
    LogLine(fmt::format("[ERR] plugin: plugin acceptAndServe error: {}", err));
    return err;
  };
  grpc::ServerBuilder builder;
  internal::ServerSetupImpl setup(builder);
  foundation::Result<std::unique_ptr<internal::ListenerServer>> server;
  if (tls_) {
    // gRPC binds this socket itself, so it listens before it is announced.
    auto path = ReserveSocketPath();
    if (!path) return fail(path.error());
    if (Error err = factory(setup)) return fail(err);
    server = internal::ListenerServer::StartTLS(builder, setup.TakeServices(), *path, *tls_);
    if (!server) return fail(server.error());
    // The outbox has no buffer, so this blocks until a stream takes the message or the broker
    // closes. On failure the server's destructor stops it and removes the socket.
    if (Error err = outbox_.Send(ctx_, ConnInfo{id, "unix", *path})) return fail(err);
  } else {
    auto listener = UnixListener::Listen();
    if (!listener) return fail(listener.error());
    if (Error err = outbox_.Send(ctx_, ConnInfo{id, "unix", (*listener)->Path()})) {
      (*listener)->Close();
      return fail(err);
    }
    // The path is already announced at this point, so a failure has to close the listener that the
    // other end may be connecting to.
    if (Error err = factory(setup)) {
      (*listener)->Close();
      return fail(err);
    }
    server = internal::ListenerServer::Start(builder, setup.TakeServices(), std::move(*listener));
  }
  if (!server) return fail(server.error());
  // Holds the calling thread until Close, so each id served at the same time needs a thread of its
  // own.
  ctx_.Done().Wait();
  (*server)->Stop(timeouts_.stop_grace);
  return {};
}

}  // namespace firewall::plugin::process
