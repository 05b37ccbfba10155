// Format checks of announcements and statuses: lengths, list sizes and the
// baseline character set, for received messages and loaded records alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "privnet/hub/hub.hpp"

namespace privnet::hub {

// The characters every checked text may hold, as a regular expression.
extern const std::string_view BaselineCharset;

// Whether text is valid UTF-8 made only of BaselineCharset's characters.
bool matchesBaselineCharset(std::string_view text);

// Checks the announcement's fields in order, then parses its entry and exit
// policies into it.
Error checkAnnouncementFormat(Announcement& a);
// The field checks of checkAnnouncementFormat alone.
Error checkAnnouncementFields(const Announcement& a);
// Checks the status's keys, lanes and version; null entries are refused.
Error checkStatusFormat(const Status& s);

}  // namespace privnet::hub
