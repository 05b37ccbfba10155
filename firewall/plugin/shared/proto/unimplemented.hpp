// Server objects whose every method answers "not implemented".
//
// The generated service bases answer a missing method with code 12 and no
// message; peers of this protocol expect code 12 (unimplemented) with the text
// "method <Name> not implemented". Derive a server from one of these classes
// and override the methods it serves. This header pulls in the gRPC headers;
// include it only from .cpp files.
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "base.grpc.pb.h"
#include "config.grpc.pb.h"
#include "decider.grpc.pb.h"
#include "notification.grpc.pb.h"
#include "reporter.grpc.pb.h"

namespace firewall::plugin::shared::proto {

namespace pb = ::norvel::gatewright::plugin::proto;

// Returns the status for an unimplemented `method`, e.g. "Configure".
grpc::Status Unimplemented(std::string_view method);

class UnimplementedBaseService : public pb::BaseService::Service {
 public:
  grpc::Status Configure(grpc::ServerContext* ctx, const pb::ConfigureRequest* req,
                         pb::ConfigureResponse* resp) override;
  grpc::Status Shutdown(grpc::ServerContext* ctx, const pb::ShutdownRequest* req,
                        pb::ShutdownResponse* resp) override;
};

class UnimplementedConfigService : public pb::ConfigService::Service {
 public:
  grpc::Status RegisterOption(grpc::ServerContext* ctx, const pb::RegisterRequest* req,
                              pb::RegisterResponse* resp) override;
  grpc::Status GetValue(grpc::ServerContext* ctx, const pb::GetValueRequest* req,
                        pb::GetValueResponse* resp) override;
  grpc::Status WatchValues(grpc::ServerContext* ctx, const pb::WatchChangesRequest* req,
                           grpc::ServerWriter<pb::WatchChangesResponse>* writer) override;
};

class UnimplementedDeciderService : public pb::DeciderService::Service {
 public:
  grpc::Status DecideOnConnection(grpc::ServerContext* ctx,
                                  const pb::DecideOnConnectionRequest* req,
                                  pb::DecideOnConnectionResponse* resp) override;
};

class UnimplementedNotificationService : public pb::NotificationService::Service {
 public:
  grpc::Status CreateNotification(
      grpc::ServerContext* ctx, const pb::CreateNotificationRequest* req,
      grpc::ServerWriter<pb::CreateNotificationResponse>* writer) override;
};

class UnimplementedReporterService : public pb::ReporterService::Service {
 public:
  grpc::Status ReportConnection(grpc::ServerContext* ctx, const pb::ReportConnectionRequest* req,
                                pb::ReportConnectionRespose* resp) override;
};

}  // namespace firewall::plugin::shared::proto
