/*
 * Answers lookups between numbers and names of ports and IP protocols from two constant tables.
 * The four public functions each hand one table to nameOf or numberOf, which scan it from the
 * front and return nullopt when no row matches. The returned names point at string literals, so
 * they stay valid for the life of the program.
 */
#include "firewall/network/reference/reference.hpp"

#include <array>
#include <utility>

namespace firewall::network::reference {

namespace {

// One table per kind serves both directions (portNames doubles as the
// name-to-number table, protocolNames likewise): the tables are short, and
// one list cannot let the two directions drift apart.
constexpr std::array<std::pair<uint16_t, std::string_view>, 24> portNames{{
    {20, "FTP-DATA"},   {21, "FTP"},       {22, "SSH"},       {23, "TELNET"},
    {25, "SMTP"},       {43, "WHOIS"},     {53, "DNS"},       {67, "DHCP-SERVER"},
    {68, "DHCP-CLIENT"}, {69, "TFTP"},     {80, "HTTP"},      {110, "POP3"},
    {123, "NTP"},       {143, "IMAP"},     {161, "SNMP"},     {179, "BGP"},
    {194, "IRC"},       {389, "LDAP"},     {443, "HTTPS"},    {445, "SMB"},
    {465, "SMTP-SSL"},  {587, "SMTP-ALT"}, {993, "IMAP-SSL"}, {995, "POP3-SSL"},
}};

// The size must equal the number of rows: spare rows would be zero-filled, and number 0 would then
// be found. The spellings are separate from those of the packet module, which writes ICMPv6 and
// UDPLite.
constexpr std::array<std::pair<uint8_t, std::string_view>, 8> protocolNames{{
    {1, "ICMP"},
    {2, "IGMP"},
    {6, "TCP"},
    {17, "UDP"},
    {27, "RDP"},
    {33, "DCCP"},
    {58, "ICMP6"},
    {136, "UDP-LITE"},
}};

// N is deduced from the table and the argument together, so both must have the same integer type.
template <class N, size_t S>
std::optional<std::string_view> nameOf(const std::array<std::pair<N, std::string_view>, S>& t,
                                       N number) {
  for (const auto& [n, name] : t) {
    if (n == number) return name;
  }
  return std::nullopt;
}

// Compares exact bytes, so case matters. Should two rows share a name, the earlier one wins.
template <class N, size_t S>
std::optional<N> numberOf(const std::array<std::pair<N, std::string_view>, S>& t,
                          std::string_view name) {
  for (const auto& [n, nm] : t) {
    if (nm == name) return n;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> GetPortName(uint16_t port) { return nameOf(portNames, port); }
std::optional<uint16_t> GetPortNumber(std::string_view name) { return numberOf(portNames, name); }
std::optional<std::string_view> GetProtocolName(uint8_t protocol) {
  return nameOf(protocolNames, protocol);
}
std::optional<uint8_t> GetProtocolNumber(std::string_view name) {
  return numberOf(protocolNames, name);
}

}  // namespace firewall::network::reference
