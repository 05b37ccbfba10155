// Textual forms of the plugin protocol's enumerations.
//
// A value's textual form is its name in the schema ("VERDICT_ACCEPT"). Enums are
// open on the wire, so a peer may send a number without a name; such a number
// is carried unchanged and its textual form is the decimal number ("9").
#pragma once

#include <string>

// The generated enums are declared with an int base, so opaque declarations
// keep the generated headers out of this one.
namespace norvel::gatewright::plugin::proto {
enum OptionType : int;
enum Verdict : int;
enum ConnectionType : int;
enum IPVersion : int;
enum IPScope : int;
enum NotificationType : int;
enum NotificationState : int;
enum WebhookResultAction : int;
}  // namespace norvel::gatewright::plugin::proto

namespace google::protobuf {
class EnumDescriptor;
}  // namespace google::protobuf

namespace firewall::plugin::shared::proto {

namespace pb = ::norvel::gatewright::plugin::proto;

// Returns the name of `number` in `desc`, or its decimal form when it has none.
std::string EnumName(const google::protobuf::EnumDescriptor& desc, int number);

std::string EnumName(pb::OptionType v);
std::string EnumName(pb::Verdict v);
std::string EnumName(pb::ConnectionType v);
std::string EnumName(pb::IPVersion v);
std::string EnumName(pb::IPScope v);
std::string EnumName(pb::NotificationType v);
std::string EnumName(pb::NotificationState v);
std::string EnumName(pb::WebhookResultAction v);

}  // namespace firewall::plugin::shared::proto
