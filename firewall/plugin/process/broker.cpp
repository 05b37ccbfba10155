#include "firewall/plugin/process/broker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <grpcpp/server_posix.h>

#include <fmt/format.h>

#include "firewall/plugin/process/grpc_internal.hpp"
#include "firewall/plugin/process/text.hpp"
#include "firewall/plugin/process/unix_listener.hpp"

namespace firewall::plugin::process {

namespace errors = foundation::errors;
using foundation::Error;

namespace internal {

void ServerSetupImpl::RegisterService(std::shared_ptr<grpc::Service> service) {
  builder_.RegisterService(service.get());
  services_.push_back(std::move(service));
}

foundation::Result<std::unique_ptr<ListenerServer>> ListenerServer::Start(
    grpc::ServerBuilder& builder, std::vector<std::shared_ptr<grpc::Service>> services,
    std::unique_ptr<UnixListener> listener) {
  std::unique_ptr<ListenerServer> s(new ListenerServer());
  s->services_ = std::move(services);
  s->server_ = builder.BuildAndStart();
  if (!s->server_) {
    listener->Close();
    return errors::Unexpected(errors::New("failed to start gRPC server"));
  }
  s->path_ = listener->Path();
  s->listener_ = std::move(listener);
  UnixListener* l = s->listener_.get();
  grpc::Server* server = s->server_.get();
  s->accept_ = std::thread([l, server] {
    while (true) {
      int fd = l->Accept();
      if (fd < 0) return;
      // The transport expects a non-blocking descriptor and owns it from here.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      grpc::AddInsecureChannelFromFd(server, fd);
    }
  });
  return s;
}

ListenerServer::~ListenerServer() { Stop(std::chrono::nanoseconds(0)); }

void ListenerServer::Stop(std::chrono::nanoseconds grace) {
  if (stopped_) return;
  stopped_ = true;
  listener_->Close();
  if (accept_.joinable()) accept_.join();
  server_->Shutdown(DeadlineAfter(grace));
  server_->Wait();
}

grpc::ChannelArguments ChannelArgs() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return args;
}

foundation::Result<std::shared_ptr<grpc::Channel>> NewChannel(std::string_view network,
                                                              const std::string& address,
                                                              const std::string& server_cert_pem) {
  std::string target;
  if (network == "unix") {
    target = "unix:" + address;
  } else if (network == "tcp") {
    target = address;
  } else {
    return errors::Unexpected(errors::Errorf("Unknown address type: {}", network));
  }
  grpc::ChannelArguments args = ChannelArgs();
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (server_cert_pem.empty()) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions opts;
    opts.pem_root_certs = server_cert_pem;
    creds = grpc::SslCredentials(opts);
    args.SetSslTargetNameOverride("localhost");
  }
  return grpc::CreateCustomChannel(target, creds, args);
}

std::chrono::system_clock::time_point DeadlineAfter(std::chrono::nanoseconds d) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace internal

GRPCBroker::GRPCBroker(BrokerTimeouts timeouts) : timeouts_(timeouts) {}

GRPCBroker::~GRPCBroker() {
  Close();
  std::list<Watcher> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all.swap(watchers_);
  }
  for (auto& w : all) w.thread.join();
}

uint32_t GRPCBroker::NextId() { return next_id_.fetch_add(1) + 1; }

void GRPCBroker::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
}

bool GRPCBroker::IsClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

bool GRPCBroker::WaitClosed(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [this] { return closed_; });
}

uint64_t GRPCBroker::AttachSender(SendFn send) {
  uint64_t token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    send_ = std::move(send);
    token = ++send_token_;
  }
  cv_.notify_all();
  return token;
}

void GRPCBroker::DetachSender(uint64_t token) {
  std::lock_guard<std::mutex> sl(send_mu_);  // lets a write in progress finish
  std::lock_guard<std::mutex> lock(mu_);
  if (send_token_ == token) send_ = nullptr;
}

bool GRPCBroker::Send(const ConnInfo& info) {
  std::lock_guard<std::mutex> sl(send_mu_);
  SendFn send;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return closed_ || send_ != nullptr; });
    if (closed_) return false;
    send = send_;
  }
  return send(info);
}

void GRPCBroker::Receive(ConnInfo info) {
  std::list<Watcher> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    ReapWatchersLocked(finished);
    uint32_t id = info.service_id;
    auto& entry = pending_[id];
    if (!entry) entry = std::make_shared<Pending>();
    // One message per id waits at a time; a second one while the first is
    // unread is dropped.
    if (!entry->info && !entry->used) entry->info = std::move(info);
    Watcher& w = watchers_.emplace_back();
    w.thread = std::thread([this, id, entry, &w] { WatchPending(id, entry, &w); });
  }
  cv_.notify_all();
  for (auto& w : finished) w.thread.join();
}

void GRPCBroker::ReapWatchersLocked(std::list<Watcher>& finished) {
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), watchers_, it);
    it = next;
  }
}

void GRPCBroker::WatchPending(uint32_t id, std::shared_ptr<Pending> entry, Watcher* self) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeouts_.pending_ttl, [&] { return entry->used || closed_; });
  auto it = pending_.find(id);
  if (it != pending_.end() && it->second == entry) pending_.erase(it);
  self->done = true;
}

foundation::Result<std::shared_ptr<grpc::Channel>> GRPCBroker::Dial(uint32_t id) {
  ConnInfo info;
  {
    std::unique_lock<std::mutex> lock(mu_);
    auto& slot = pending_[id];
    if (!slot) slot = std::make_shared<Pending>();
    std::shared_ptr<Pending> entry = slot;
    bool ready = cv_.wait_for(lock, timeouts_.dial_wait,
                              [&] { return closed_ || entry->info.has_value(); });
    if (!ready || !entry->info) {
      // Nothing arrived: forget the entry this dial created.
      auto it = pending_.find(id);
      if (it != pending_.end() && it->second == entry && !entry->info) pending_.erase(it);
      if (closed_) return errors::Unexpected(errors::New("broker closed"));
      return errors::Unexpected(errors::New("timeout waiting for connection info"));
    }
    info = std::move(*entry->info);
    entry->info.reset();
    entry->used = true;
  }
  cv_.notify_all();
  return internal::NewChannel(info.network, info.address);
}

foundation::Error GRPCBroker::AcceptAndServe(uint32_t id, const ServerFactory& factory) {
  auto fail = [](Error err) {
    LogLine(fmt::format("[ERR] plugin: plugin acceptAndServe error: {}", err));
    return err;
  };
  auto listener = UnixListener::Listen();
  if (!listener) return fail(listener.error());
  ConnInfo info{id, "unix", (*listener)->Path()};
  if (!Send(info)) {
    (*listener)->Close();
    return fail(errors::New("broker stream closed"));
  }
  grpc::ServerBuilder builder;
  internal::ServerSetupImpl setup(builder);
  if (Error err = factory(setup)) {
    (*listener)->Close();
    return fail(err);
  }
  auto server = internal::ListenerServer::Start(builder, setup.TakeServices(), std::move(*listener));
  if (!server) return fail(server.error());
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
  }
  (*server)->Stop(timeouts_.stop_grace);
  return {};
}

}  // namespace firewall::plugin::process
