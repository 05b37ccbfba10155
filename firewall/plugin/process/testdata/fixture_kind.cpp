/*
 * Holds both ends of a test plugin: the services it offers, and the host-side calls that drive
 * them and turn a failed status into an Error. In the main round trip the host serves HostConfig
 * on a back-channel and passes its id to Configure; the plugin dials that id, reads a value and
 * returns it as trailing metadata, which CallConfigure compares with what it expects. GRPCClient
 * hands out a stub and its channel in a std::any, and the helpers that take one rely on that exact
 * pair type. Each client call carries a deadline, so a stuck peer ends in an error.
 */
#include "firewall/plugin/process/testdata/fixture_kind.hpp"

#include <unistd.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base.grpc.pb.h"
#include "config.grpc.pb.h"
#include "firewall/plugin/process/broker.hpp"
#include "firewall/plugin/process/grpc_internal.hpp"
#include "grpc_controller.grpc.pb.h"
#include "health.grpc.pb.h"

namespace firewall::plugin::process::testdata {

namespace errors = foundation::errors;
using foundation::Error;
namespace pb = ::norvel::gatewright::plugin::proto;

namespace {

// Keeps a share of the broker, because Configure dials through it long after GRPCServer has
// returned.
class FixtureBase final : public pb::BaseService::Service {
 public:
  explicit FixtureBase(std::shared_ptr<GRPCBroker> broker) : broker_(std::move(broker)) {}

  grpc::Status Configure(grpc::ServerContext* sctx, const pb::ConfigureRequest* req,
                         pb::ConfigureResponse*) override {
    auto ch = broker_->Dial(req->backchannel_id());
    if (!ch) return grpc::Status(grpc::StatusCode::UNKNOWN, ch.error().Message());
    auto stub = pb::ConfigService::NewStub(*ch);
    grpc::ClientContext ctx;
    // Shorter than the 20 s that CallConfigure allows, which leaves time for a back-channel
    // timeout to travel back as this call's own status.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    pb::GetValueRequest greq;
    greq.set_key(req->plugin_name());
    pb::GetValueResponse gresp;
    grpc::Status st = stub->GetValue(&ctx, greq, &gresp);
    if (!st.ok()) return st;
    // Echo what came over the back-channel so the host can check it.
    sctx->AddTrailingMetadata("backchannel-value", gresp.value().string());
    return grpc::Status::OK;
  }

  grpc::Status Shutdown(grpc::ServerContext*, const pb::ShutdownRequest*,
                        pb::ShutdownResponse*) override {
    // The precision argument bounds the output, since a string_view need not end in a null byte.
    // This line goes through stdio and the one below through a bare write, so both ways of
    // producing output are used.
    std::fprintf(stdout, "%.*s\n", static_cast<int>(kStdoutLine.size()), kStdoutLine.data());
    std::fflush(stdout);
    std::string err = fmt::format("{}\n", kStderrLine);
    [[maybe_unused]] auto w = ::write(STDERR_FILENO, err.data(), err.size());
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<GRPCBroker> broker_;
};

class FixtureKind final : public GRPCKind {
 public:
  Error GRPCServer(std::shared_ptr<GRPCBroker> broker, ServerSetup& server) override {
    server.RegisterService(std::make_shared<FixtureBase>(std::move(broker)));
    return {};
  }
  foundation::Result<std::any> GRPCClient(std::shared_ptr<GRPCBroker>,
                                          std::shared_ptr<grpc::Channel> conn) override {
    // NewStub returns a unique_ptr, but std::any accepts only copyable values, so the stub moves
    // into a shared_ptr. The pair must match Dispensed exactly, or the any_cast in the helpers
    // throws.
    std::shared_ptr<pb::BaseService::Stub> stub = pb::BaseService::NewStub(conn);
    return std::any(std::make_pair(stub, conn));
  }
};

// Derives from Kind alone, so it has neither GRPCServer nor GRPCClient to offer.
class NonGRPCKind final : public Kind {};

class HostConfig final : public pb::ConfigService::Service {
 public:
  explicit HostConfig(std::string tag) : tag_(std::move(tag)) {}
  grpc::Status GetValue(grpc::ServerContext*, const pb::GetValueRequest* req,
                        pb::GetValueResponse* resp) override {
    // Key "base" with tag "t1" gives "host:base:t1". CallConfigure builds the same form, so the
    // two must change together.
    resp->mutable_value()->set_string(fmt::format("host:{}:{}", req->key(), tag_));
    return grpc::Status::OK;
  }

 private:
  std::string tag_;
};

using Dispensed = std::pair<std::shared_ptr<pb::BaseService::Stub>, std::shared_ptr<grpc::Channel>>;

// An OK status becomes an empty Error, which tests as false; a refused connection, for example,
// reads "rpc error: code = 14 desc = ...".
Error FromStatus(const grpc::Status& st) {
  if (st.ok()) return {};
  return errors::Errorf("rpc error: code = {} desc = {}", static_cast<int>(st.error_code()),
                        st.error_message());
}

}  // namespace

std::shared_ptr<GRPCKind> NewFixtureKind() { return std::make_shared<FixtureKind>(); }
std::shared_ptr<Kind> NewNonGRPCKind() { return std::make_shared<NonGRPCKind>(); }

ServerFactory HostConfigFactory(std::string tag) {
  // The tag is captured by copy, so the factory may run after this function has returned, and each
  // run registers a service of its own.
  return [tag](ServerSetup& setup) -> Error {
    setup.RegisterService(std::make_shared<HostConfig>(tag));
    return {};
  };
}

foundation::Result<std::string> CallGetValue(std::shared_ptr<grpc::Channel> conn,
                                             const std::string& key) {
  auto stub = pb::ConfigService::NewStub(conn);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  pb::GetValueRequest req;
  req.set_key(key);
  pb::GetValueResponse resp;
  if (Error err = FromStatus(stub->GetValue(&ctx, req, &resp))) return errors::Unexpected(err);
  return resp.value().string();
}

Error CallConfigure(const std::any& client, uint32_t backchannel_id, const std::string& name,
                    const std::string& tag) {
  // Throws std::bad_any_cast if client does not hold the pair that FixtureKind::GRPCClient makes.
  const auto& d = std::any_cast<const Dispensed&>(client);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  pb::ConfigureRequest req;
  req.set_backchannel_id(backchannel_id);
  req.set_plugin_name(name);
  pb::ConfigureResponse resp;
  if (Error err = FromStatus(d.first->Configure(&ctx, req, &resp))) return err;
  std::string want = fmt::format("host:{}:{}", name, tag);
  // Trailing metadata may be read only once the call has finished. Its values are not
  // null-terminated, hence the explicit size below. A missing entry becomes an empty string, which
  // never equals a value starting with "host:".
  auto md = ctx.GetServerTrailingMetadata();
  auto it = md.find("backchannel-value");
  std::string got = it == md.end() ? "" : std::string(it->second.data(), it->second.size());
  if (got != want) return errors::Errorf("back-channel answered '{}', want '{}'", got, want);
  return {};
}

Error CallWriteLines(const std::any& client) {
  const auto& d = std::any_cast<const Dispensed&>(client);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  pb::ShutdownRequest req;
  pb::ShutdownResponse resp;
  // This is the base service's Shutdown, which only prints; ShutdownAt calls the controller's.
  return FromStatus(d.first->Shutdown(&ctx, req, &resp));
}

// Speaks to the reflection service through a generic stub with raw bytes, so no generated
// reflection code is needed. The result is the first response message, still encoded; service
// names stand in it as plain text.
foundation::Result<std::string> ListServicesRaw(const std::any& client) {
  const auto& d = std::any_cast<const Dispensed&>(client);
  grpc::GenericStub stub(d.second);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  grpc::CompletionQueue cq;
  auto call =
      stub.PrepareCall(&ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
  void* tag;
  bool ok;
  // One operation is pending at a time and each has its own number as tag, so the next event must
  // carry the number just started.
  auto step = [&](int want) {
    return cq.Next(&tag, &ok) && ok && tag == reinterpret_cast<void*>(static_cast<intptr_t>(want));
  };
  call->StartCall(reinterpret_cast<void*>(1));
  if (!step(1)) return errors::Unexpected(errors::New("reflection: start failed"));
  // ServerReflectionRequest{list_services: ""}: field 7, length-delimited, empty.
  const char req_bytes[] = {0x3a, 0x00};
  grpc::Slice slice(req_bytes, sizeof req_bytes);
  grpc::ByteBuffer req(&slice, 1);
  call->Write(req, reinterpret_cast<void*>(2));
  if (!step(2)) return errors::Unexpected(errors::New("reflection: write failed"));
  grpc::ByteBuffer resp;
  call->Read(&resp, reinterpret_cast<void*>(3));
  if (!step(3)) return errors::Unexpected(errors::New("reflection: read failed"));
  // Tells the server that no further request follows, so it can end the stream and let Finish
  // complete.
  call->WritesDone(reinterpret_cast<void*>(4));
  step(4);
  grpc::Status st;
  call->Finish(&st, reinterpret_cast<void*>(5));
  while (cq.Next(&tag, &ok) && tag != reinterpret_cast<void*>(5)) {
  }
  std::vector<grpc::Slice> slices;
  (void)resp.Dump(&slices);
  std::string out;
  // A response may arrive in several slices, which are joined in order.
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  // A completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return out;
}

foundation::Error PingAt(const std::string& address, const TLSConfig* tls) {
  auto ch = internal::NewChannel("unix", address, tls);
  if (!ch) return ch.error();
  auto stub = ::grpc::health::v1::Health::NewStub(*ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ::grpc::health::v1::HealthCheckRequest req;
  req.set_service("plugin");
  ::grpc::health::v1::HealthCheckResponse resp;
  if (Error err = FromStatus(stub->Check(&ctx, req, &resp))) return err;
  // A successful call is not enough: the service can answer and still report another status.
  if (resp.status() != ::grpc::health::v1::HealthCheckResponse::SERVING)
    return errors::New("not serving");
  return {};
}

foundation::Error ShutdownAt(const std::string& address, const TLSConfig* tls) {
  auto ch = internal::NewChannel("unix", address, tls);
  if (!ch) return ch.error();
  auto stub = ::plugin::GRPCController::NewStub(*ch);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ::plugin::Empty req, resp;
  return FromStatus(stub->Shutdown(&ctx, req, &resp));
}

void ServeWithoutStdio() {
  class Health final : public ::grpc::health::v1::Health::Service {
    grpc::Status Check(grpc::ServerContext*, const ::grpc::health::v1::HealthCheckRequest*,
                       ::grpc::health::v1::HealthCheckResponse* resp) override {
      resp->set_status(::grpc::health::v1::HealthCheckResponse::SERVING);
      return grpc::Status::OK;
    }
  } health;
  const char* tmp = std::getenv("TMPDIR");
  // The process id keeps plugins that run at the same time on separate sockets.
  std::string path = fmt::format("{}/plugin-nostdio-{}", tmp ? tmp : "/tmp", ::getpid());
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  b.RegisterService(&health);
  auto server = b.BuildAndStart();
  // Announced only after BuildAndStart, so the socket is already there when the host reads the
  // line and connects.
  std::string line = fmt::format("1|1|unix|{}|grpc|\n", path);
  [[maybe_unused]] auto w = ::write(STDOUT_FILENO, line.data(), line.size());
  // Nothing here shuts the server down, so this blocks until the process is ended, and the local
  // health service outlives the calls it answers.
  server->Wait();
}

}  // namespace firewall::plugin::process::testdata
