// The network environment: the device's own addresses, its default gateways
// and the nameservers the operating system is configured to use.
//
// Gateways come from the kernel's routing tables, nameservers from the
// network manager (over D-Bus on the system bus) and "/etc/resolv.conf".
// Both lists are cached and read again only after the network changed
// (see GetNetworkChangedFlag).
//
// All functions are safe to call from any thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "firewall/network/netutils/ip.hpp"
#include "foundation/errors/errors.hpp"
#include "foundation/utils/broadcast_flag.hpp"

namespace foundation::structs {
template <class T>
struct StructType;
}

namespace firewall::netenv {

using foundation::Error;
using foundation::Result;
namespace netutils = firewall::network::netutils;

// The search domains of one source configuration, shared by all of its
// nameservers: a copy shares the list, which never changes once made, so
// a file of many nameservers and many domains costs one list. Reads like a
// const std::vector<std::string>; in JSON a list of texts, as one.
class SearchList {
 public:
  SearchList() = default;
  SearchList(std::vector<std::string> domains);  // NOLINT: a list is a search list
  SearchList(std::initializer_list<std::string> domains)
      : SearchList(std::vector<std::string>(domains)) {}

  const std::vector<std::string>& get() const;
  operator const std::vector<std::string>&() const { return get(); }  // NOLINT
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
  const std::string& operator[](size_t i) const { return get()[i]; }
  friend bool operator==(const SearchList& a, const SearchList& b) { return a.get() == b.get(); }
  friend bool operator==(const SearchList& a, const std::vector<std::string>& b) {
    return a.get() == b;
  }

  static foundation::structs::StructType<SearchList> Describe();

 private:
  struct Ops;
  std::shared_ptr<std::vector<std::string>> list_;  // null: empty
};

// One system nameserver with the search domains of the configuration it
// came from.
struct Nameserver {
  netutils::IP IP;
  SearchList Search;

  static foundation::structs::StructType<Nameserver> Describe();
};

struct AssignedAddresses {
  std::vector<netutils::IP> IPv4;  // 4-byte form
  std::vector<netutils::IP> IPv6;
};

// GetAssignedAddresses lists the addresses of the device's interfaces.
Result<AssignedAddresses> GetAssignedAddresses();
// GetAssignedGlobalAddresses keeps the addresses whose scope is global.
Result<AssignedAddresses> GetAssignedGlobalAddresses();

// IPv6Enabled tells whether the device had an IPv6 address when the module
// prepared (true until then).
bool IPv6Enabled();

// Gateways lists the default gateways: IPv4 ones (in mapped form) first,
// then IPv6 ones, each in routing-table order. Never fails; problems are
// logged and give a shorter list.
std::vector<netutils::IP> Gateways();

// Nameservers lists the system nameservers: the network manager's first,
// then those of "/etc/resolv.conf" with an address not listed yet. Never
// fails; problems are logged and give a shorter list.
std::vector<Nameserver> Nameservers();

// GetNetworkChangedFlag returns a new flag that starts set and is set again
// by every network change; the holder refreshes it after reacting.
foundation::utils::Flag GetNetworkChangedFlag();

}  // namespace firewall::netenv
