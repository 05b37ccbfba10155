/*
 * Builds the gRPC statuses that stand in for handlers a server does not supply. The overrides
 * below ignore their arguments, leave responses and writers untouched, and pass their own method
 * name to Unimplemented, which pairs the status code with a readable message. No state is kept, so
 * the result depends only on that name.
 */
#include "firewall/plugin/shared/proto/unimplemented.hpp"

#include <string>

#include <fmt/format.h>

namespace firewall::plugin::shared::proto {

grpc::Status Unimplemented(std::string_view method) {
  // Unimplemented("GetValue") gives code UNIMPLEMENTED with the message "method GetValue not
  // implemented".
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      fmt::format("method {} not implemented", method));
}

grpc::Status UnimplementedBaseService::Configure(grpc::ServerContext*, const pb::ConfigureRequest*,
                                                 pb::ConfigureResponse*) {
  return Unimplemented("Configure");
}

grpc::Status UnimplementedBaseService::Shutdown(grpc::ServerContext*, const pb::ShutdownRequest*,
                                                pb::ShutdownResponse*) {
  return Unimplemented("Shutdown");
}

grpc::Status UnimplementedConfigService::RegisterOption(grpc::ServerContext*,
                                                        const pb::RegisterRequest*,
                                                        pb::RegisterResponse*) {
  // The name is a plain literal that nothing ties to the method, so renaming an RPC means changing
  // this text by hand too.
  return Unimplemented("RegisterOption");
}

grpc::Status UnimplementedConfigService::GetValue(grpc::ServerContext*, const pb::GetValueRequest*,
                                                  pb::GetValueResponse*) {
  return Unimplemented("GetValue");
}

grpc::Status UnimplementedConfigService::WatchValues(
    grpc::ServerContext*, const pb::WatchChangesRequest*,
    grpc::ServerWriter<pb::WatchChangesResponse>*) {
  // The text carries the method name, WatchValues, although the message types say WatchChanges.
  // Returning without a write ends the stream at once, so the client reads no messages and gets
  // just this status.
  return Unimplemented("WatchValues");
}

grpc::Status UnimplementedDeciderService::DecideOnConnection(grpc::ServerContext*,
                                                             const pb::DecideOnConnectionRequest*,
                                                             pb::DecideOnConnectionResponse*) {
  return Unimplemented("DecideOnConnection");
}

grpc::Status UnimplementedNotificationService::CreateNotification(
    grpc::ServerContext*, const pb::CreateNotificationRequest*,
    grpc::ServerWriter<pb::CreateNotificationResponse>*) {
  // Also server-streaming: the status closes the stream before any response is written.
  return Unimplemented("CreateNotification");
}

grpc::Status UnimplementedReporterService::ReportConnection(grpc::ServerContext*,
                                                            const pb::ReportConnectionRequest*,
                                                            pb::ReportConnectionRespose*) {
  return Unimplemented("ReportConnection");
}

}  // namespace firewall::plugin::shared::proto
