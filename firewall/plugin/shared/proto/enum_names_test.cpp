/*
 * Checks the enum texts against a hand-written table of the protocol's enums. The table drives two
 * tests: one compares numbers and names with the generated descriptors and with both forms of
 * EnumName, the other feeds numbers without a name and expects decimal text.
 */
#include "firewall/plugin/shared/proto/enum_names.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>

#include <gtest/gtest.h>

#include "config.pb.h"
#include "network.pb.h"
#include "notification.pb.h"

namespace {

namespace pb = ::norvel::gatewright::plugin::proto;
using firewall::plugin::shared::proto::EnumName;

// One enum's expectations. The entries of values stand in the schema's declaration order, because
// the test compares them with the descriptor by index.
struct EnumCase {
  const google::protobuf::EnumDescriptor* desc;
  std::function<std::string(int)> name;  // the typed helper
  std::vector<std::pair<int, std::string>> values;
  std::vector<int> unnamed;  // numbers a peer may send that have no name
};

// Wraps the overload for E as a function of int, so that enums of different types fit in one
// table. The cast is well defined for numbers without an enumerator, since the enums have int as
// their fixed base.
template <typename E>
std::function<std::string(int)> Typed() {
  return [](int n) { return EnumName(static_cast<E>(n)); };
}

// The unnamed numbers include one just past each enum's last value, a negative one for OptionType,
// and for IPVersion the gaps 1, 2, 3 and 5 around the named 4 and 6.
std::vector<EnumCase> Cases() {
  return {
      {pb::OptionType_descriptor(),
       Typed<pb::OptionType>(),
       {{0, "OPTION_TYPE_ANY"},
        {1, "OPTION_TYPE_STRING"},
        {2, "OPTION_TYPE_STRING_ARRAY"},
        {3, "OPTION_TYPE_INT"},
        {4, "OPTION_TYPE_BOOL"}},
       {5, -1}},
      {pb::Verdict_descriptor(),
       Typed<pb::Verdict>(),
       {{0, "VERDICT_UNDECIDED"},
        {1, "VERDICT_UNDETERMINABLE"},
        {2, "VERDICT_ACCEPT"},
        {3, "VERDICT_BLOCK"},
        {4, "VERDICT_DROP"},
        {5, "VERDICT_REROUTE_TO_NS"},
        {6, "VERDICT_REROUTE_TO_TUNNEL"},
        {7, "VERDICT_FAILED"}},
       {8, 9, 1000}},
      {pb::ConnectionType_descriptor(),
       Typed<pb::ConnectionType>(),
       {{0, "CONNECTION_TYPE_UNKNOWN"}, {1, "CONNECTION_TYPE_IP"}, {2, "CONNECTION_TYPE_DNS"}},
       {3}},
      {pb::IPVersion_descriptor(),
       Typed<pb::IPVersion>(),
       {{0, "IP_VERSION_UNKNOWN"}, {4, "IP_VERSION_4"}, {6, "IP_VERSION_6"}},
       {1, 2, 3, 5, 7}},
      {pb::IPScope_descriptor(),
       Typed<pb::IPScope>(),
       {{0, "IP_SCOPE_UNKNOWN"},
        {1, "IP_SCOPE_HOST_LOCAL"},
        {2, "IP_SCOPE_LINK_LOCAL"},
        {3, "IP_SCOPE_SITE_LOCAL"},
        {4, "IP_SCOPE_GLOBAL"},
        {5, "IP_SCOPE_LOCAL_MULTICAST"},
        {6, "IP_SCOPE_GLOBAL_MULTICAST"}},
       {7}},
      {pb::NotificationType_descriptor(),
       Typed<pb::NotificationType>(),
       {{0, "NOTIFICATION_TYPE_INFO"},
        {1, "NOTIFICATION_TYPE_WARNING"},
        {2, "NOTIFICATION_TYPE_PROMPT"},
        {3, "NOTIFICATION_TYPE_ERROR"}},
       {4}},
      {pb::NotificationState_descriptor(),
       Typed<pb::NotificationState>(),
       {{0, "NOTIFICATION_STATE_UNKNOWN"},
        {1, "NOTIFICATION_STATE_ACTIVE"},
        {2, "NOTIFICATION_STATE_RESPONDED"},
        {3, "NOTIFICATION_STATE_EXECUTED"}},
       {4}},
      {pb::WebhookResultAction_descriptor(),
       Typed<pb::WebhookResultAction>(),
       {{0, "WEBHOOK_RESULT_ACTION_IGNORE"}, {1, "WEBHOOK_RESULT_ACTION_DISPLAY"}},
       {2}},
  };
}

TEST(EnumNames, ValuesByNumberAndName) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.desc->full_name());
    EXPECT_EQ(c.desc->full_name(), "norvel.gatewright.plugin.proto." + c.desc->name());
    // Has to stop the test on a mismatch, because the loop below indexes c.values up to the
    // descriptor's count. It also catches a value added to the schema but not to the table.
    ASSERT_EQ(c.desc->value_count(), static_cast<int>(c.values.size()));
    for (int i = 0; i < c.desc->value_count(); ++i) {
      const auto& [number, name] = c.values[i];
      EXPECT_EQ(c.desc->value(i)->number(), number);
      EXPECT_EQ(c.desc->value(i)->name(), name);
      EXPECT_EQ(c.name(number), name);
      EXPECT_EQ(EnumName(*c.desc, number), name);
    }
  }
}

TEST(EnumNames, UnnamedNumbersPrintAsDecimal) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.desc->full_name());
    for (int n : c.unnamed) {
      // Both routes are tried, so an overload wired to a different enum's descriptor would print a
      // name here or miss one above.
      EXPECT_EQ(c.name(n), std::to_string(n));
      EXPECT_EQ(EnumName(*c.desc, n), std::to_string(n));
    }
  }
}

}  // namespace
