/*
 * Pins the plugin protocol's schema: encoded bytes, decoding defaults, file contents, field
 * tables, method signatures and call paths. The encoding tests build messages and compare them
 * with literal hex in both directions. The descriptor tests walk the generated pool and compare
 * it, in declaration order, with literal lists. The service tests share one method table, and
 * CallAll makes the calls in that table's order, first against a server that records paths and
 * then against the Unimplemented services, whose messages are matched to the table by index.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base.grpc.pb.h"
#include "config.grpc.pb.h"
#include "decider.grpc.pb.h"
#include "firewall/plugin/shared/proto/unimplemented.hpp"
#include "network.grpc.pb.h"
#include "notification.grpc.pb.h"
#include "reporter.grpc.pb.h"

namespace {

namespace pb = ::norvel::gatewright::plugin::proto;
namespace gp = ::google::protobuf;
using firewall::plugin::shared::proto::UnimplementedBaseService;
using firewall::plugin::shared::proto::UnimplementedConfigService;
using firewall::plugin::shared::proto::UnimplementedDeciderService;
using firewall::plugin::shared::proto::UnimplementedNotificationService;
using firewall::plugin::shared::proto::UnimplementedReporterService;

// Prefix of the protocol's message and service names; the expected full names are composed from
// it.
constexpr const char* kPackage = "norvel.gatewright.plugin.proto";

// Prints bytes as two-digit hex separated by single spaces, the notation of the golden strings.
// Going through unsigned char keeps bytes such as 0xff from being formatted as negative numbers.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02x}", c);
  }
  return out;
}

// Reverses Hex. Spaces are skipped, and otherwise two characters are taken per step, so each byte
// must be written with two digits. "08 02" becomes the bytes 8 and 2, an empty string stays empty,
// and std::stoi throws when it finds no hex digit.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// ---- Golden encodings, computed by hand from the field tables ----

struct Golden {
  const char* name;
  // Makes a fresh message on each call, typed as the base class so that one table can hold
  // different messages.
  std::function<std::unique_ptr<gp::Message>()> build;
  const char* hex;
};

// Turns a function that fills an M into a factory for the table. M has to be named at the call,
// because it cannot be deduced from a lambda.
template <typename M>
std::function<std::unique_ptr<gp::Message>()> Build(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    // The move converts the owning pointer to M into one to the base class, as the std::function's
    // return type requires.
    return std::unique_ptr<gp::Message>(std::move(m));
  };
}

// The cases cover the encoding rules one by one: omitted defaults, nested lengths, negative
// numbers, floats, repeated fields, maps and oneofs. Each hex string lists fields by number,
// whatever the order of the setters.
std::vector<Golden> Goldens() {
  return {
      {"verdict only",
       Build<pb::DecideOnConnectionResponse>([](auto& m) { m.set_verdict(pb::VERDICT_ACCEPT); }),
       "08 02"},
      {"verdict and reason", Build<pb::DecideOnConnectionResponse>([](auto& m) {
         // BLOCK is 3, giving 08 03; the reason is field 2 with two bytes, giving 12 02 6f 6b.
         m.set_verdict(pb::VERDICT_BLOCK);
         m.set_reason("ok");
       }),
       "08 03 12 02 6f 6b"},
      {"empty response", Build<pb::DecideOnConnectionResponse>([](auto&) {}), ""},
      {"nested connection", Build<pb::DecideOnConnectionRequest>([](auto& m) {
         // Lengths count the encoded content. The entity takes 6 bytes (10 35 for port 53, then 1a
         // 02 61 2e), and the connection takes 4 for the id, 2 for the type and 2 + 6 for the
         // entity, which is 14 or 0e.
         auto* c = m.mutable_connection();
         c->set_id("c1");
         c->set_type(pb::CONNECTION_TYPE_DNS);
         c->mutable_entity()->set_port(53);
         c->mutable_entity()->set_domain("a.");
       }),
       "0a 0e 0a 02 63 31 10 02 4a 06 10 35 1a 02 61 2e"},
      {"connection scalars", Build<pb::Connection>([](auto& m) {
         m.set_ip_version(pb::IP_VERSION_6);
         // 300 needs two varint bytes: the low seven bits, 2c, with the continuation bit give ac,
         // and the remaining 2 follows.
         m.set_started(300);
         m.set_verdict(pb::VERDICT_FAILED);
         // A negative int64 takes ten varint bytes, so the process is 1 tag byte plus 10, or 0b.
         // It is set after the verdict but written before it, being field 12 against 13.
         m.mutable_process()->set_process_id(-1);
       }),
       "20 06 50 ac 02 62 0b 28 ff ff ff ff ff ff ff ff ff 01 68 07"},
      {"coordinates float", Build<pb::Coordinates>([](auto& m) {
         m.set_accuracy_radius(10);
         // Floats travel as four little-endian bytes: 1.5 is 3fc00000, written 00 00 c0 3f. The
         // longitude stays at zero and is left out.
         m.set_latitude(1.5f);
       }),
       "08 0a 15 00 00 c0 3f"},
      {"repeated cnames", Build<pb::IntelEntity>([](auto& m) {
         // Each string of a repeated field gets its own tag and length: 2a 01 78, then 2a 02 79
         // 7a.
         m.add_cnames("x");
         m.add_cnames("yz");
         m.set_scope(pb::IP_SCOPE_GLOBAL);
       }),
       "2a 01 78 2a 02 79 7a 38 04"},
      {"value members", Build<pb::Value>([](auto& m) {
         // The trailing underscores come from the protobuf generator, as int, bool and float are
         // C++ keywords. The members are independent fields, not a oneof, so all five appear in
         // the bytes.
         m.set_int_(-1);
         m.set_bool_(true);
         m.set_float_(0.5f);
         m.set_string("s");
         m.add_string_array("x");
       }),
       "08 ff ff ff ff ff ff ff ff ff 01 10 01 1d 00 00 00 3f 22 01 73 2a 01 78"},
      {"option with map", Build<pb::Option>([](auto& m) {
         // A map entry is encoded as a small message with the key as field 1 and the value as
         // field 2: 3a 07, then 0a 01 61 and 12 02 10 01. A single entry keeps the bytes
         // predictable, since the order of map entries is not fixed.
         m.set_key("k");
         m.mutable_default_()->set_int_(5);
         m.set_option_type(pb::OPTION_TYPE_INT);
         (*m.mutable_annotations())["a"].set_bool_(true);
       }),
       "22 01 6b 2a 02 08 05 30 03 3a 07 0a 01 61 12 02 10 01"},
      {"configure request", Build<pb::ConfigureRequest>([](auto& m) {
         m.set_base_directory("/d");
         m.set_plugin_name("p");
         m.set_backchannel_id(1);
         // static_config is a bytes field, yet on the wire it looks like a string: tag 22, length
         // 2, then the raw characters.
         m.set_static_config("{}");
       }),
       "0a 02 2f 64 12 01 70 18 01 22 02 7b 7d"},
      {"notification with actions", Build<pb::Notification>([](auto& m) {
         m.set_event_id("e");
         m.set_type(pb::NOTIFICATION_TYPE_PROMPT);
         // Each action is a length-prefixed element under tag 52, field 10. The first is a plain
         // answer with id and text; the second sets a oneof member, open_setting, and so carries a
         // nested message under 2a.
         auto* yes = m.add_actions();
         yes->set_id("y");
         yes->set_text("Yes");
         auto* setting = m.add_actions();
         setting->set_id("s");
         setting->mutable_open_setting()->set_key("k");
       }),
       "0a 01 65 18 02 52 08 0a 01 79 12 03 59 65 73 52 08 0a 01 73 2a 03 0a 01 6b"},
      // A oneof member is written even at its zero value: it differs from a
      // plain answer button.
      {"oneof empty url", Build<pb::NotificationAction>([](auto& m) { m.set_open_url(""); }),
       "1a 00"},
      {"webhook", Build<pb::NotificationAction>([](auto& m) {
         // The unset url and payload leave no trace: after method comes 20 01, the result action
         // in field 4.
         auto* w = m.mutable_webhook();
         w->set_method("GET");
         w->set_result_action(pb::WEBHOOK_RESULT_ACTION_DISPLAY);
       }),
       "42 07 0a 03 47 45 54 20 01"},
      {"watch request", Build<pb::WatchChangesRequest>([](auto& m) {
         // An empty string inside a repeated field is still written, as 0a 00, because dropping it
         // would change the number of elements. A singular string field would be omitted.
         m.add_keys("a");
         m.add_keys("");
       }),
       "0a 01 61 0a 00"},
  };
}

// Checks each case both ways: the built message must give exactly the expected hex, and that hex
// must parse into an equal message.
TEST(Schema, GoldenEncodings) {
  for (const auto& g : Goldens()) {
    SCOPED_TRACE(g.name);
    auto msg = g.build();
    std::string wire;
    ASSERT_TRUE(msg->SerializeToString(&wire));
    EXPECT_EQ(Hex(wire), g.hex);

    // The bytes decode back to the same message.
    std::unique_ptr<gp::Message> back(msg->New());
    ASSERT_TRUE(back->ParseFromString(Unhex(g.hex)));
    // Compared through the text form, which works for any message type and makes a mismatch
    // readable in the test output.
    EXPECT_EQ(back->DebugString(), msg->DebugString());
  }
}

// Covers what a reader gets for data that is not there: absent scalars, enums, nested messages and
// oneof members read as zero values instead of failing.
TEST(Schema, DecodingDefaults) {
  pb::DecideOnConnectionResponse resp;
  ASSERT_TRUE(resp.ParseFromString(Unhex("08 02")));
  EXPECT_EQ(resp.verdict(), pb::VERDICT_ACCEPT);
  EXPECT_EQ(resp.reason(), "");

  // Parsing clears the message first, so the ACCEPT read above does not survive an empty input,
  // which is itself a valid message.
  ASSERT_TRUE(resp.ParseFromString(""));
  EXPECT_EQ(resp.verdict(), pb::VERDICT_UNDECIDED);
  EXPECT_EQ(resp.reason(), "");

  // Enums are open: an unknown number reaches the caller unchanged.
  ASSERT_TRUE(resp.ParseFromString(Unhex("08 09")));
  // The number 9 has no name in Verdict; it is kept and, as the lines below check, written out
  // again as the same bytes.
  EXPECT_EQ(static_cast<int>(resp.verdict()), 9);
  std::string wire;
  ASSERT_TRUE(resp.SerializeToString(&wire));
  EXPECT_EQ(Hex(wire), "08 09");

  // Reading through an absent entity yields zero values.
  pb::Connection conn;
  ASSERT_TRUE(conn.ParseFromString(Unhex("0a 02 63 31")));
  // Message fields track presence, so has_entity tells an absent entity from one with zero values,
  // while the getters below cannot.
  EXPECT_FALSE(conn.has_entity());
  EXPECT_EQ(conn.entity().domain(), "");
  EXPECT_EQ(conn.entity().port(), 0);
  EXPECT_EQ(conn.entity().scope(), pb::IP_SCOPE_UNKNOWN);
  EXPECT_EQ(conn.entity().coordinates().latitude(), 0.0f);

  // A oneof alternative that is not set reads as its zero value.
  pb::NotificationAction action;
  ASSERT_TRUE(action.ParseFromString(Unhex("0a 01 79 22 01 70")));  // id "y", open_page "p"
  // Tag 22 is field 4, open_page, so that member is active while the getters of its siblings
  // return defaults.
  EXPECT_EQ(action.action_type_case(), pb::NotificationAction::kOpenPage);
  EXPECT_EQ(action.open_url(), "");
  EXPECT_EQ(action.open_setting().key(), "");
  EXPECT_EQ(action.webhook().method(), "");
  // The same object is parsed again. The bytes hold just the id "y" and the text "Yes", so the
  // oneof must be back to unset, the form of a plain answer button.
  ASSERT_TRUE(action.ParseFromString(Unhex("0a 01 79 12 03 59 65 73")));
  EXPECT_EQ(action.action_type_case(), pb::NotificationAction::ACTION_TYPE_NOT_SET);
}

// ---- Descriptors ----

struct FileSpec {
  // The expected content of one schema file. The lists follow declaration order and are compared
  // as sequences, so moving a definition also needs a change here.
  const char* file;
  std::vector<std::string> imports;
  std::vector<std::string> messages;
  std::vector<std::string> enums;
  std::vector<std::string> services;
};

// Checks what each schema file imports and declares, so an added, removed or renamed type fails
// until the list is updated.
TEST(Schema, Files) {
  const std::vector<FileSpec> files = {
      {"base.proto",
       {},
       {"ConfigureRequest", "ConfigureResponse", "ShutdownRequest", "ShutdownResponse"},
       {},
       {"BaseService"}},
      {"config.proto",
       {},
       {"Value", "Option", "RegisterRequest", "RegisterResponse", "GetValueRequest",
        "GetValueResponse", "WatchChangesRequest", "WatchChangesResponse"},
       {"OptionType"},
       {"ConfigService"}},
      {"decider.proto",
       {"network.proto"},
       {"DecideOnConnectionRequest", "DecideOnConnectionResponse"},
       {},
       {"DeciderService"}},
      {"network.proto",
       {},
       {"Coordinates", "IntelEntity", "ProcessContext", "Connection"},
       {"Verdict", "ConnectionType", "IPVersion", "IPScope"},
       {}},
      {"notification.proto",
       {},
       {"NotificationAction", "CallWebhookPayload", "OpenSettingPayload", "Notification",
        "CreateNotificationRequest", "CreateNotificationResponse", "ResolveNotificationRequest",
        "ResolveNotificationResponse", "WatchNotificationsRequest", "WatchNotificationsResponse"},
       {"NotificationType", "NotificationState", "WebhookResultAction"},
       {"NotificationService"}},
      {"reporter.proto",
       {"network.proto"},
       {"ReportConnectionRequest", "ReportConnectionRespose"},
       {},
       {"ReporterService"}},
  };
  // Touch one type per file so that the generated files are linked in.
  const std::vector<const gp::Descriptor*> anchors = {pb::ConfigureRequest::descriptor(),
                                                      pb::Value::descriptor(),
                                                      pb::DecideOnConnectionRequest::descriptor(),
                                                      pb::Connection::descriptor(),
                                                      pb::Notification::descriptor(),
                                                      pb::ReportConnectionRequest::descriptor()};
  // Ties the anchors to the table: a new file needs an anchor too, or it might not be linked in
  // and could not be found in the pool.
  ASSERT_EQ(anchors.size(), files.size());

  const auto* pool = gp::DescriptorPool::generated_pool();
  for (const auto& want : files) {
    SCOPED_TRACE(want.file);
    const auto* fd = pool->FindFileByName(want.file);
    // Stops the test when the file is missing, since fd is dereferenced from here on.
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->package(), kPackage);
    EXPECT_EQ(fd->syntax(), gp::FileDescriptor::SYNTAX_PROTO3);

    std::vector<std::string> got;
    for (int i = 0; i < fd->dependency_count(); ++i) got.push_back(fd->dependency(i)->name());
    EXPECT_EQ(got, want.imports);
    got.clear();
    // Only top-level messages are counted, so the entry type generated for the annotations map
    // does not appear in the list.
    for (int i = 0; i < fd->message_type_count(); ++i) {
      got.push_back(fd->message_type(i)->name());
      EXPECT_EQ(fd->message_type(i)->full_name(),
                fmt::format("{}.{}", kPackage, fd->message_type(i)->name()));
    }
    EXPECT_EQ(got, want.messages);
    got.clear();
    for (int i = 0; i < fd->enum_type_count(); ++i) got.push_back(fd->enum_type(i)->name());
    EXPECT_EQ(got, want.enums);
    got.clear();
    for (int i = 0; i < fd->service_count(); ++i) got.push_back(fd->service(i)->name());
    EXPECT_EQ(got, want.services);
  }
}

// One line per field: "<number> <name> <type>", with "repeated", map and
// oneof spelled out, so a wrong number, type or name shows as a diff.
std::string FieldType(const gp::FieldDescriptor* f) {
  // Messages and enums give their own short name, such as "Verdict"; for scalars the kind is the
  // name, such as "int32".
  switch (f->type()) {
    case gp::FieldDescriptor::TYPE_MESSAGE:
      return f->message_type()->name();
    case gp::FieldDescriptor::TYPE_ENUM:
      return f->enum_type()->name();
    default:
      return f->type_name();
  }
}

// Renders a message's fields in declaration order in the notation of the table in the Fields test,
// for example "7 annotations map<string, Value>" or "4 open_page string oneof action_type".
std::vector<std::string> Fields(const gp::Descriptor* d) {
  std::vector<std::string> out;
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    std::string type;
    // Tested before is_repeated, because a map field counts as repeated too and would otherwise
    // print as a repeated entry message.
    if (f->is_map()) {
      type = fmt::format("map<{}, {}>", FieldType(f->message_type()->map_key()),
                         FieldType(f->message_type()->map_value()));
    } else if (f->is_repeated()) {
      type = "repeated " + FieldType(f);
    } else {
      type = FieldType(f);
    }
    if (f->has_optional_keyword()) type = "optional " + type;
    // The real containing oneof excludes the synthetic one that protobuf creates for an optional
    // field, so such a field would print as optional and not as part of a oneof.
    if (const auto* o = f->real_containing_oneof(); o != nullptr) {
      type += " oneof " + o->name();
    }
    out.push_back(fmt::format("{} {} {}", f->number(), f->name(), type));
  }
  return out;
}

// Numbers and types decide whether two peers understand each other's bytes; this table turns a
// change to either into a test failure. The names are compared as written in the schema, including
// those the C++ accessors alter, such as default.
TEST(Schema, Fields) {
  struct Case {
    const gp::Descriptor* msg;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {pb::ConfigureRequest::descriptor(),
       {"1 base_directory string", "2 plugin_name string", "3 backchannel_id uint32",
        "4 static_config bytes"}},
      {pb::ConfigureResponse::descriptor(), {}},
      {pb::ShutdownRequest::descriptor(), {}},
      {pb::ShutdownResponse::descriptor(), {}},
      {pb::Value::descriptor(),
       {"1 int int64", "2 bool bool", "3 float float", "4 string string",
        "5 string_array repeated string"}},
      {pb::Option::descriptor(),
       {"1 name string", "2 help string", "3 description string", "4 key string", "5 default Value",
        "6 option_type OptionType", "7 annotations map<string, Value>"}},
      {pb::RegisterRequest::descriptor(), {"1 option Option"}},
      {pb::RegisterResponse::descriptor(), {}},
      {pb::GetValueRequest::descriptor(), {"1 key string"}},
      {pb::GetValueResponse::descriptor(), {"1 value Value"}},
      {pb::WatchChangesRequest::descriptor(), {"1 keys repeated string"}},
      {pb::WatchChangesResponse::descriptor(), {"1 key string", "2 value Value"}},
      {pb::DecideOnConnectionRequest::descriptor(), {"1 connection Connection"}},
      {pb::DecideOnConnectionResponse::descriptor(), {"1 verdict Verdict", "2 reason string"}},
      {pb::Coordinates::descriptor(),
       {"1 accuracy_radius int32", "2 latitude float", "3 longitude float"}},
      {pb::IntelEntity::descriptor(),
       {"1 protocol int32", "2 port int32", "3 domain string", "4 reverse_domain string",
        "5 cnames repeated string", "6 ip string", "7 scope IPScope", "8 country string",
        "9 coordinates Coordinates", "10 asn int32", "11 as_owner string"}},
      {pb::ProcessContext::descriptor(),
       {"1 name string", "2 profile string", "3 binary_path string", "4 command_line string",
        "5 process_id int64", "6 source string"}},
      {pb::Connection::descriptor(),
       {"1 id string", "2 type ConnectionType", "3 external bool", "4 ip_version IPVersion",
        "5 inbound bool", "6 ip_protocol int32", "7 local_ip string", "8 local_port int32",
        "9 entity IntelEntity", "10 started uint64", "11 tunneled bool",
        "12 process ProcessContext", "13 verdict Verdict"}},
      {pb::NotificationAction::descriptor(),
       {"1 id string", "2 text string", "3 open_url string oneof action_type",
        "4 open_page string oneof action_type",
        "5 open_setting OpenSettingPayload oneof action_type",
        "6 open_profile string oneof action_type", "7 inject_event_id string oneof action_type",
        "8 webhook CallWebhookPayload oneof action_type"}},
      {pb::CallWebhookPayload::descriptor(),
       {"1 method string", "2 url string", "3 payload string",
        "4 result_action WebhookResultAction"}},
      {pb::OpenSettingPayload::descriptor(), {"1 key string", "2 profile string"}},
      {pb::Notification::descriptor(),
       {"1 event_id string", "2 guid string", "3 type NotificationType", "4 title string",
        "5 category string", "6 message string", "7 show_on_system bool", "8 expires int64",
        "9 state NotificationState", "10 actions repeated NotificationAction"}},
      {pb::CreateNotificationRequest::descriptor(), {"1 notification Notification"}},
      {pb::CreateNotificationResponse::descriptor(), {"1 selected_action_id string"}},
      {pb::ResolveNotificationRequest::descriptor(),
       {"1 event_id string", "2 selected_action_id string"}},
      {pb::ResolveNotificationResponse::descriptor(), {}},
      {pb::WatchNotificationsRequest::descriptor(), {}},
      {pb::WatchNotificationsResponse::descriptor(), {}},
      {pb::ReportConnectionRequest::descriptor(), {"1 connection Connection"}},
      {pb::ReportConnectionRespose::descriptor(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg->full_name());
    EXPECT_EQ(Fields(c.msg), c.fields);
  }

  // The map travels as the nested entry AnnotationsEntry {1 key, 2 value}.
  const auto* entry = pb::Option::descriptor()->FindNestedTypeByName("AnnotationsEntry");
  ASSERT_NE(entry, nullptr);
  // The parentheses around the vector keep the macro from splitting its argument at the comma
  // inside the braces.
  EXPECT_EQ(Fields(entry), (std::vector<std::string>{"1 key string", "2 value Value"}));
}

// ---- Services ----

struct MethodSpec {
  // Names here are short, without the package; the full form stands in path. There is no column
  // for client streaming, because ServiceDescriptors requires it to be off for each method.
  const char* service;
  const char* method;
  const char* request;
  const char* response;
  bool server_streaming;
  const char* path;
};

// Built once on first use and kept until the process ends, so no destructor runs at exit. Three
// tests rely on the row order: it must follow the order of services and methods in
// ServiceDescriptors and the order of the calls in CallAll.
const std::vector<MethodSpec>& Methods() {
  static const auto* methods = new std::vector<MethodSpec>{
      {"BaseService", "Configure", "ConfigureRequest", "ConfigureResponse", false,
       "/norvel.gatewright.plugin.proto.BaseService/Configure"},
      {"BaseService", "Shutdown", "ShutdownRequest", "ShutdownResponse", false,
       "/norvel.gatewright.plugin.proto.BaseService/Shutdown"},
      {"ConfigService", "RegisterOption", "RegisterRequest", "RegisterResponse", false,
       "/norvel.gatewright.plugin.proto.ConfigService/RegisterOption"},
      {"ConfigService", "GetValue", "GetValueRequest", "GetValueResponse", false,
       "/norvel.gatewright.plugin.proto.ConfigService/GetValue"},
      {"ConfigService", "WatchValues", "WatchChangesRequest", "WatchChangesResponse", true,
       "/norvel.gatewright.plugin.proto.ConfigService/WatchValues"},
      {"DeciderService", "DecideOnConnection", "DecideOnConnectionRequest",
       "DecideOnConnectionResponse", false,
       "/norvel.gatewright.plugin.proto.DeciderService/DecideOnConnection"},
      {"NotificationService", "CreateNotification", "CreateNotificationRequest",
       "CreateNotificationResponse", true,
       "/norvel.gatewright.plugin.proto.NotificationService/CreateNotification"},
      {"ReporterService", "ReportConnection", "ReportConnectionRequest", "ReportConnectionRespose",
       false, "/norvel.gatewright.plugin.proto.ReporterService/ReportConnection"},
  };
  return *methods;
}

// Builds one line per method from the descriptors and compares the whole list with the method
// table, so an extra method is noticed as well as a missing one.
TEST(Schema, ServiceDescriptors) {
  // Each service's descriptor names its schema file; the generated stubs
  // agree on the registered name.
  const std::vector<std::pair<const char*, const char*>> services = {
      {"base.proto", pb::BaseService::service_full_name()},
      {"config.proto", pb::ConfigService::service_full_name()},
      {"decider.proto", pb::DeciderService::service_full_name()},
      {"notification.proto", pb::NotificationService::service_full_name()},
      {"reporter.proto", pb::ReporterService::service_full_name()},
  };
  const auto* pool = gp::DescriptorPool::generated_pool();
  ASSERT_NE(pool->FindFileByName("network.proto"), nullptr);
  // The network file supplies types for the decider and the reporter and declares no service,
  // which is why it is absent from the list above.
  EXPECT_EQ(pool->FindFileByName("network.proto")->service_count(), 0);
  std::vector<std::string> got;
  for (const auto& [file, stub_name] : services) {
    SCOPED_TRACE(file);
    const auto* fd = pool->FindFileByName(file);
    ASSERT_NE(fd, nullptr);
    // One service per file is assumed below, where service(0) is taken without a loop.
    ASSERT_EQ(fd->service_count(), 1);
    const auto* svc = fd->service(0);
    EXPECT_EQ(svc->full_name(), stub_name);
    EXPECT_EQ(svc->full_name(), fmt::format("{}.{}", kPackage, svc->name()));
    for (int i = 0; i < svc->method_count(); ++i) {
      const auto* m = svc->method(i);
      EXPECT_FALSE(m->client_streaming()) << m->full_name();
      got.push_back(fmt::format("{} {} {} {} {} /{}/{}", svc->name(), m->name(),
                                m->input_type()->name(), m->output_type()->name(),
                                m->server_streaming(), svc->full_name(), m->name()));
    }
  }
  std::vector<std::string> want;
  for (const auto& m : Methods()) {
    want.push_back(fmt::format("{} {} {} {} {} {}", m.service, m.method, m.request, m.response,
                               m.server_streaming, m.path));
  }
  EXPECT_EQ(got, want);
}

// ---- Calls through the generated stubs on an in-process channel ----

constexpr auto kCallTimeout = std::chrono::seconds(10);

// An absolute deadline, counted from the moment of the call, so each call gets the full ten
// seconds.
void SetDeadline(grpc::ClientContext& ctx) {
  ctx.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
}

// Reads a server stream to its end and gives its final status. Messages are discarded, and Finish
// comes last because the status follows whatever the server has sent. Resp must be given
// explicitly; Reader is deduced.
template <typename Resp, typename Reader>
grpc::Status Drain(std::unique_ptr<Reader> reader) {
  Resp resp;
  while (reader->Read(&resp)) {
  }
  return reader->Finish();
}

// Calls every method of the five services once, in table order.
std::vector<grpc::Status> CallAll(const std::shared_ptr<grpc::Channel>& ch) {
  // One status is appended per call, so index i of the result belongs to row i of Methods().
  std::vector<grpc::Status> out;
  auto base = pb::BaseService::NewStub(ch);
  auto config = pb::ConfigService::NewStub(ch);
  auto decider = pb::DeciderService::NewStub(ch);
  auto notification = pb::NotificationService::NewStub(ch);
  auto reporter = pb::ReporterService::NewStub(ch);
  {
    // Each call gets a scope with its own ClientContext, which gRPC does not allow to be reused.
    // The calls block until they are finished, so the server sees them in exactly this order.
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    pb::ConfigureResponse resp;
    out.push_back(base->Configure(&ctx, {}, &resp));
  }
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    pb::ShutdownResponse resp;
    out.push_back(base->Shutdown(&ctx, {}, &resp));
  }
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    pb::RegisterResponse resp;
    out.push_back(config->RegisterOption(&ctx, {}, &resp));
  }
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    pb::GetValueResponse resp;
    out.push_back(config->GetValue(&ctx, {}, &resp));
  }
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    // A streaming call reports its outcome only at the end of the stream, so the reader is drained
    // to obtain a status like those of the unary calls.
    out.push_back(Drain<pb::WatchChangesResponse>(config->WatchValues(&ctx, {})));
  }
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    pb::DecideOnConnectionResponse resp;
    out.push_back(decider->DecideOnConnection(&ctx, {}, &resp));
  }
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    out.push_back(
        Drain<pb::CreateNotificationResponse>(notification->CreateNotification(&ctx, {})));
  }
  {
    grpc::ClientContext ctx;
    SetDeadline(ctx);
    pb::ReportConnectionRespose resp;
    out.push_back(reporter->ReportConnection(&ctx, {}, &resp));
  }
  return out;
}

// Records the method path of every call it receives.
class RecordingService : public grpc::CallbackGenericService {
 public:
  // Notes the path under the lock, as calls may come in on different server threads, then leaves
  // the reply to the base class, which ends the call with UNIMPLEMENTED.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard lock(mu_);
      paths_.push_back(ctx->method());
    }
    return grpc::CallbackGenericService::CreateReactor(ctx);
  }

  // Hands out a copy taken under the lock rather than a reference to the guarded vector.
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;  // guarded by mu_
};

// Shows the paths the generated stubs really send, as a server sees them, instead of trusting the
// descriptors alone.
TEST(Schema, StubsCallFullMethodPaths) {
  RecordingService recorder;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&recorder);
  // Starts without a listening port; the calls come through the in-process channel.
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  auto statuses = CallAll(server->InProcessChannel(grpc::ChannelArguments()));
  // UNIMPLEMENTED shows that a call reached the recorder and was turned away there, and did not
  // time out.
  for (const auto& st : statuses) EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);

  std::vector<std::string> want;
  for (const auto& m : Methods()) want.push_back(m.path);
  EXPECT_EQ(recorder.Paths(), want);
  server->Shutdown();
}

// Each Unimplemented service must answer with the plain method name, for instance "method
// Configure not implemented", both for unary methods and for the two streaming ones.
TEST(Schema, UnimplementedMethodsNameThemselves) {
  // The services live on the stack and are declared before the server, because the builder takes
  // plain pointers and does not own them; they have to outlive the server.
  UnimplementedBaseService base;
  UnimplementedConfigService config;
  UnimplementedDeciderService decider;
  UnimplementedNotificationService notification;
  UnimplementedReporterService reporter;
  grpc::ServerBuilder builder;
  for (grpc::Service* svc :
       std::initializer_list<grpc::Service*>{&base, &config, &decider, &notification, &reporter}) {
    builder.RegisterService(svc);
  }
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);

  auto statuses = CallAll(server->InProcessChannel(grpc::ChannelArguments()));
  // Guards the loop, which uses one index for the statuses and for the method table.
  ASSERT_EQ(statuses.size(), Methods().size());
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i].error_code(), grpc::StatusCode::UNIMPLEMENTED);
    // The number is pinned next to the enumerator because the numeric code is what travels to the
    // peer.
    EXPECT_EQ(static_cast<int>(statuses[i].error_code()), 12);
    EXPECT_EQ(statuses[i].error_message(),
              fmt::format("method {} not implemented", Methods()[i].method));
  }
  // Stops the server while the registered services still exist.
  server->Shutdown();
}

}  // namespace
