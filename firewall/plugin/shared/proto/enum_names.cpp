/*
 * Turns protocol enum values into text by looking them up in their protobuf descriptors. Each
 * typed overload pairs its enum's descriptor with the value, which converts to int, and leaves the
 * lookup and the fallback to the generic overload.
 */
#include "firewall/plugin/shared/proto/enum_names.hpp"

#include <google/protobuf/descriptor.h>

#include <fmt/format.h>

#include "config.pb.h"
#include "network.pb.h"
#include "notification.pb.h"

namespace firewall::plugin::shared::proto {

// The lookup gives null for a number the schema does not name. For Verdict, 2 gives
// "VERDICT_ACCEPT" and 9 gives "9".
std::string EnumName(const google::protobuf::EnumDescriptor& desc, int number) {
  if (const auto* value = desc.FindValueByNumber(number); value != nullptr) {
    return value->name();
  }
  return fmt::format("{}", number);
}

std::string EnumName(pb::OptionType v) { return EnumName(*pb::OptionType_descriptor(), v); }
std::string EnumName(pb::Verdict v) { return EnumName(*pb::Verdict_descriptor(), v); }
std::string EnumName(pb::ConnectionType v) { return EnumName(*pb::ConnectionType_descriptor(), v); }
std::string EnumName(pb::IPVersion v) { return EnumName(*pb::IPVersion_descriptor(), v); }
std::string EnumName(pb::IPScope v) { return EnumName(*pb::IPScope_descriptor(), v); }
std::string EnumName(pb::NotificationType v) {
  return EnumName(*pb::NotificationType_descriptor(), v);
}
std::string EnumName(pb::NotificationState v) {
  return EnumName(*pb::NotificationState_descriptor(), v);
}
std::string EnumName(pb::WebhookResultAction v) {
  return EnumName(*pb::WebhookResultAction_descriptor(), v);
}

}  // namespace firewall::plugin::shared::proto
