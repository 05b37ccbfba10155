/*
 * Pins the wire contract of the broker, controller, stdio and health services: message bytes,
 * field tables, method signatures and call paths. The golden and descriptor tests look at the
 * generated code directly. The service tests share one method table, compared first with the
 * descriptors and then with the paths a recording server receives from real stub calls. Both
 * comparisons depend on order, so the table, the file list and the sequence of calls have to stay
 * aligned.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "grpc_broker.grpc.pb.h"
#include "grpc_controller.grpc.pb.h"
#include "grpc_stdio.grpc.pb.h"
#include "health.grpc.pb.h"

namespace {

namespace gp = ::google::protobuf;
namespace health = ::grpc::health::v1;

// Prints bytes as two-digit hex separated by single spaces; empty input gives an empty string.
// Iterating as unsigned char keeps bytes of 0x80 and above from turning negative.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02x}", c);
  }
  return out;
}

// A failed serialization is reported here but does not stop the test; the comparison in the caller
// then runs on whatever was written.
std::string Wire(const gp::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return Hex(out);
}

TEST(FacilitySchema, GoldenEncodings) {
  ::plugin::ConnInfo info;
  info.set_service_id(1);
  info.set_network("unix");
  info.set_address("/tmp/x");
  // Each field is a tag, (number << 3) | wire type, and then its value: 08 01 is field 1 as a
  // varint, 12 04 is field 2 with the four bytes of "unix", and 1a 06 is field 3 with six bytes.
  EXPECT_EQ(Wire(info), "08 01 12 04 75 6e 69 78 1a 06 2f 74 6d 70 2f 78");

  ::plugin::StdioData data;
  data.set_channel(::plugin::StdioData::STDERR);
  // The explicit length of 2 keeps the NUL byte, which a plain C string would lose. It shows in
  // the result as 12 02 68 00.
  data.set_data(std::string("h\0", 2));
  EXPECT_EQ(Wire(data), "08 02 12 02 68 00");

  // A message without fields encodes to no bytes at all.
  EXPECT_EQ(Wire(::plugin::Empty()), "");

  health::HealthCheckRequest req;
  req.set_service("plugin");
  EXPECT_EQ(Wire(req), "0a 06 70 6c 75 67 69 6e");
  health::HealthCheckResponse resp;
  resp.set_status(health::HealthCheckResponse::SERVING);
  EXPECT_EQ(Wire(resp), "08 01");
}

// Compares each message's file, full name and fields with literals. Fields are listed in
// declaration order, so a reordering in the schema shows up as well as a changed number.
TEST(FacilitySchema, Descriptors) {
  struct Case {
    const gp::Descriptor* msg;
    const char* file;
    const char* full_name;
    std::vector<std::string> fields;  // "<number> <name>"
  };
  const std::vector<Case> cases = {
      {::plugin::ConnInfo::descriptor(),
       "grpc_broker.proto",
       "plugin.ConnInfo",
       {"1 service_id uint32", "2 network string", "3 address string"}},
      {::plugin::Empty::descriptor(), "grpc_controller.proto", "plugin.Empty", {}},
      {::plugin::StdioData::descriptor(),
       "grpc_stdio.proto",
       "plugin.StdioData",
       {"1 channel enum", "2 data bytes"}},
      {health::HealthCheckRequest::descriptor(),
       "health.proto",
       "grpc.health.v1.HealthCheckRequest",
       {"1 service string"}},
      {health::HealthCheckResponse::descriptor(),
       "health.proto",
       "grpc.health.v1.HealthCheckResponse",
       {"1 status enum"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full_name);
    EXPECT_EQ(c.msg->file()->name(), c.file);
    EXPECT_EQ(c.msg->full_name(), c.full_name);
    std::vector<std::string> fields;
    for (int i = 0; i < c.msg->field_count(); ++i) {
      const auto* f = c.msg->field(i);
      // type_name gives only the kind of type, so an enum field reads "1 channel enum" without
      // saying which enum. The values of the two enums are checked separately below.
      fields.push_back(fmt::format("{} {} {}", f->number(), f->name(), f->type_name()));
    }
    EXPECT_EQ(fields, c.fields);
  }

  const auto* channel = ::plugin::StdioData_Channel_descriptor();
  // Fixes the number of values as well, so an addition to the enum fails here even though the
  // three lookups would still succeed.
  ASSERT_EQ(channel->value_count(), 3);
  EXPECT_EQ(channel->FindValueByNumber(0)->name(), "INVALID");
  EXPECT_EQ(channel->FindValueByNumber(1)->name(), "STDOUT");
  EXPECT_EQ(channel->FindValueByNumber(2)->name(), "STDERR");

  const auto* status = health::HealthCheckResponse_ServingStatus_descriptor();
  ASSERT_EQ(status->value_count(), 4);
  EXPECT_EQ(status->FindValueByNumber(0)->name(), "UNKNOWN");
  EXPECT_EQ(status->FindValueByNumber(1)->name(), "SERVING");
  EXPECT_EQ(status->FindValueByNumber(2)->name(), "NOT_SERVING");
  EXPECT_EQ(status->FindValueByNumber(3)->name(), "SERVICE_UNKNOWN");
}

// A method's expected shape: the schema file, full names of request and response, streaming on
// either side, and the path a call carries on the wire.
struct MethodSpec {
  const char* file;
  const char* request;
  const char* response;
  bool client_streaming;
  bool server_streaming;
  const char* path;
};

// Built on first use and deliberately not deleted, so no destructor runs at exit. The rows follow
// the order of the files in Services and of the calls in StubsCallFullMethodPaths; a new row needs
// the matching place in both.
const std::vector<MethodSpec>& Methods() {
  static const auto* methods = new std::vector<MethodSpec>{
      {"grpc_broker.proto", "plugin.ConnInfo", "plugin.ConnInfo", true, true,
       "/plugin.GRPCBroker/StartStream"},
      {"grpc_controller.proto", "plugin.Empty", "plugin.Empty", false, false,
       "/plugin.GRPCController/Shutdown"},
      {"grpc_stdio.proto", "google.protobuf.Empty", "plugin.StdioData", false, true,
       "/plugin.GRPCStdio/StreamStdio"},
      {"health.proto", "grpc.health.v1.HealthCheckRequest", "grpc.health.v1.HealthCheckResponse",
       false, false, "/grpc.health.v1.Health/Check"},
      {"health.proto", "grpc.health.v1.HealthCheckRequest", "grpc.health.v1.HealthCheckResponse",
       false, true, "/grpc.health.v1.Health/Watch"},
  };
  return *methods;
}

TEST(FacilitySchema, Services) {
  // Registered names as the generated stubs carry them.
  EXPECT_STREQ(::plugin::GRPCBroker::service_full_name(), "plugin.GRPCBroker");
  EXPECT_STREQ(::plugin::GRPCController::service_full_name(), "plugin.GRPCController");
  EXPECT_STREQ(::plugin::GRPCStdio::service_full_name(), "plugin.GRPCStdio");
  EXPECT_STREQ(health::Health::service_full_name(), "grpc.health.v1.Health");

  // The pool knows the schema files linked into this binary; the generated types used in this test
  // program bring them in.
  const auto* pool = gp::DescriptorPool::generated_pool();
  std::vector<std::string> got;
  for (const char* file :
       {"grpc_broker.proto", "grpc_controller.proto", "grpc_stdio.proto", "health.proto"}) {
    const auto* fd = pool->FindFileByName(file);
    ASSERT_NE(fd, nullptr) << file;
    for (int s = 0; s < fd->service_count(); ++s) {
      const auto* svc = fd->service(s);
      for (int i = 0; i < svc->method_count(); ++i) {
        const auto* m = svc->method(i);
        // Both sides are rendered with the same layout, so a difference in a single flag or name
        // shows as a readable line in the failure.
        got.push_back(fmt::format("{} {} {} {} {} /{}/{}", file, m->input_type()->full_name(),
                                  m->output_type()->full_name(), m->client_streaming(),
                                  m->server_streaming(), svc->full_name(), m->name()));
      }
    }
  }
  std::vector<std::string> want;
  for (const auto& m : Methods()) {
    want.push_back(fmt::format("{} {} {} {} {} {}", m.file, m.request, m.response,
                               m.client_streaming, m.server_streaming, m.path));
  }
  EXPECT_EQ(got, want);
}

// Accepts calls to methods that are not registered and notes their paths, which shows what the
// stubs send without implementing any service.
class RecordingService : public grpc::CallbackGenericService {
 public:
  // The lock covers only the append, since calls may arrive on different server threads. The base
  // class then supplies a reactor that finishes the call with UNIMPLEMENTED.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard lock(mu_);
      paths_.push_back(ctx->method());
    }
    return grpc::CallbackGenericService::CreateReactor(ctx);
  }

  // Returns a copy made under the lock, so the caller can compare it without holding mu_.
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;  // guarded by mu_
};

// Ten seconds from now, so an unanswered call ends with an error instead of blocking the test.
void SetDeadline(grpc::ClientContext& ctx) {
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
}

TEST(FacilitySchema, StubsCallFullMethodPaths) {
  RecordingService recorder;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&recorder);
  // No listening port is added; the in-process channel below is the way in.
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto ch = server->InProcessChannel(grpc::ChannelArguments());

  std::vector<grpc::Status> statuses;
  {
    // A ClientContext serves a single call, so each block makes its own.
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    auto stream = ::plugin::GRPCBroker::NewStub(ch)->StartStream(&ctx);
    // Closes the client's half of the stream. Reading until Read returns false then leaves only
    // the final status for Finish to collect.
    stream->WritesDone();
    ::plugin::ConnInfo info;
    while (stream->Read(&info)) {
    }
    statuses.push_back(stream->Finish());
  }
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    ::plugin::Empty resp;
    statuses.push_back(::plugin::GRPCController::NewStub(ch)->Shutdown(&ctx, {}, &resp));
  }
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    auto reader = ::plugin::GRPCStdio::NewStub(ch)->StreamStdio(&ctx, gp::Empty());
    ::plugin::StdioData data;
    while (reader->Read(&data)) {
    }
    statuses.push_back(reader->Finish());
  }
  auto health_stub = health::Health::NewStub(ch);
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    health::HealthCheckResponse resp;
    statuses.push_back(health_stub->Check(&ctx, {}, &resp));
  }
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    auto reader = health_stub->Watch(&ctx, {});
    health::HealthCheckResponse resp;
    while (reader->Read(&resp)) {
    }
    statuses.push_back(reader->Finish());
  }

  for (const auto& st : statuses) EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  std::vector<std::string> want;
  for (const auto& m : Methods()) want.push_back(m.path);
  // The calls are blocking and run one after another, so the recorded order equals the order of
  // the table.
  EXPECT_EQ(recorder.Paths(), want);
  server->Shutdown();
}

}  // namespace
