/*
 * Validates announcements and status records before their contents are used as text, addresses or
 * policies. Text is limited by byte length and to a fixed character set, lists by entry count, and
 * addresses by length and scope. Checks run one after another and the first failure is returned,
 * so an empty Error means that every check passed. Announcements get an extra step: once the plain
 * field checks succeed, the entry and exit lists are parsed and the results stored in the
 * announcement itself.
 */
#include "privnet/hub/format.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "firewall/network/netutils/netutils.hpp"
#include "firewall/profile/endpoints/endpoints.hpp"

namespace privnet::hub {

namespace errors = foundation::errors;
namespace netutils = firewall::network::netutils;
namespace endpoints = firewall::profile::endpoints;

// The checks below never evaluate this pattern; allowedASCII and allowedRune spell out the same
// set by hand, so a change to one must be made in the other. Backslashes here only escape, and a
// backslash itself is not permitted.
const std::string_view BaselineCharset =
    "^[ !#()*+,\\-\\./0-9:=?@A-Z[\\]^_a-z{|}~ŠŒŽšœžŸ¡¿ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖØÙÚÛÜÝÞßàáâãäåæçèéêëìíîïðñòóôõöøùúûüýþÿ]*$";

namespace {

// Text limits count UTF-8 bytes, not characters: 16 times "é" takes 32 bytes and fits, 17 times
// takes 34 and fails.
constexpr size_t kMaxShort = 32;
constexpr size_t kMaxText = 255;
constexpr size_t kMaxList = 255;
constexpr size_t kMaxKey = 1024;

// Control characters, line breaks, quotes, angle brackets, "&", "%", "$" and ";" fall through to
// the default and are refused.
bool allowedASCII(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= 'a' && c <= 'z') return true;
  switch (c) {
    case ' ': case '!': case '#': case '(': case ')': case '*': case '+': case ',': case '-':
    case '.': case '/': case ':': case '=': case '?': case '@': case '[': case ']': case '^':
    case '_': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

bool allowedRune(uint32_t r) {
  if (r < 0x80) return allowedASCII(static_cast<unsigned char>(r));
  switch (r) {
    case 0x160: case 0x152: case 0x17D: case 0x161: case 0x153: case 0x17E: case 0x178:
    case 0xA1: case 0xBF:
      return true;
    default:
      break;
  }
  // À to ÿ without × (D7) and ÷ (F7).
  return r >= 0xC0 && r <= 0xFF && r != 0xD7 && r != 0xF7;
}

// Empty text passes. Testing the length first bounds the scan that follows.
Error checkText(std::string_view field, std::string_view text, size_t max) {
  if (text.size() > max) {
    return errors::Errorf("field {} with length of {} exceeds max length of {}", field,
                          text.size(), max);
  }
  if (!matchesBaselineCharset(text)) {
    return errors::Errorf("field {} contains characters not permitted by baseline validation",
                          field);
  }
  return Error{};
}

Error checkList(std::string_view field, const std::vector<std::string>& list) {
  if (list.size() > kMaxList) {
    return errors::Errorf("field {} with array/slice length of {} exceeds max length of {}",
                          field, list.size(), kMaxList);
  }
  for (const auto& e : list) {
    if (Error err = checkText(field, e, kMaxText)) return err;
  }
  return Error{};
}

Error checkIP(std::string_view field, const IP& ip) {
  // An empty address counts as not set and is accepted.
  if (ip.Empty()) return Error{};
  if (ip.Len() != 4 && ip.Len() != 16) {
    return errors::Errorf("field {} has an invalid length of {} for an IP address", field,
                          ip.Len());
  }
  if (netutils::GetIPScope(ip) == netutils::IPScope::Invalid) {
    return errors::Errorf("field {} holds an invalid IP address: {}", field, ip.String());
  }
  return Error{};
}

}  // namespace

// Decodes UTF-8 by hand and stops at the first character outside the set. Empty text matches.
bool matchesBaselineCharset(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint32_t r;
    const unsigned char c = p[i];
    if (c < 0x80) {
      r = c;
      i += 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      // For "é", bytes C3 A9, this gives (0x03 << 6) | 0x29 = 0xE9.
      r = (uint32_t(c & 0x1F) << 6) | (p[i + 1] & 0x3F);
      // Without this, C1 81 would decode to 0x41 and pass as a second spelling of "A".
      if (r < 0x80) return false;  // overlong
      i += 2;
    } else {
      // Every permitted character takes at most two bytes.
      return false;
    }
    if (!allowedRune(r)) return false;
  }
  return true;
}

Error checkAnnouncementFormat(Announcement& a) {
  if (Error e = checkAnnouncementFields(a)) return e;
  auto [entry, entryErr] = endpoints::ParseEndpoints(a.Entry);
  if (entryErr) return errors::Wrap(entryErr, "failed to parse entry policy");
  auto [exit, exitErr] = endpoints::ParseEndpoints(a.Exit);
  if (exitErr) return errors::Wrap(exitErr, "failed to parse exit policy");
  // Both policies are assigned only after both lists have parsed, so a failure leaves the
  // announcement's earlier policies untouched.
  a.entryPolicy = std::make_shared<const PolicyList>(std::move(entry));
  a.exitPolicy = std::make_shared<const PolicyList>(std::move(exit));
  return Error{};
}

Error checkAnnouncementFields(const Announcement& a) {
  if (Error e = checkText("ID", a.ID, kMaxText)) return e;
  if (Error e = checkText("Name", a.Name, kMaxShort)) return e;
  if (Error e = checkText("Group", a.Group, kMaxShort)) return e;
  if (Error e = checkText("ContactAddress", a.ContactAddress, kMaxText)) return e;
  if (Error e = checkText("ContactService", a.ContactService, kMaxText)) return e;
  if (Error e = checkList("Hosters", a.Hosters)) return e;
  if (Error e = checkText("Datacenter", a.Datacenter, kMaxText)) return e;
  if (Error e = checkIP("IPv4", a.IPv4)) return e;
  if (Error e = checkIP("IPv6", a.IPv6)) return e;
  if (Error e = checkList("Transports", a.Transports)) return e;
  if (Error e = checkList("Entry", a.Entry)) return e;
  if (Error e = checkList("Exit", a.Exit)) return e;
  return Error{};
}

Error checkStatusFormat(const Status& s) {
  if (Error e = checkText("Version", s.Version, kMaxText)) return e;
  if (s.Keys.size() > kMaxList) {
    return errors::Errorf("field Keys with array/slice length of {} exceeds max length of {}",
                          s.Keys.size(), kMaxList);
  }
  for (const auto& [id, k] : s.Keys) {
    if (Error e = checkText("Keys#ID", id, kMaxText)) return e;
    // Entries are pointers and may be null, so this must come before the first dereference.
    if (!k) return errors::New("field Keys holds a null entry");
    if (Error e = checkText("Keys.Scheme", k->Scheme, kMaxText)) return e;
    // The key is held to a size limit only; its content skips the character check.
    if (k->Key.size() > kMaxKey) {
      return errors::Errorf("field {} with length of {} exceeds max length of {}", "Keys.Key",
                            k->Key.size(), kMaxKey);
    }
  }
  if (s.Lanes.size() > kMaxList) {
    return errors::Errorf("field Lanes with array/slice length of {} exceeds max length of {}",
                          s.Lanes.size(), kMaxList);
  }
  for (const auto& l : s.Lanes) {
    if (!l) return errors::New("field Lanes holds a null entry");
    if (Error e = checkText("Lanes.ID", l->ID, kMaxText)) return e;
  }
  return Error{};
}

}  // namespace privnet::hub
