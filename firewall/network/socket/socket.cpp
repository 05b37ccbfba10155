/*
 * Formats socket addresses as text and describes Address, ConnectionInfo and BindInfo to the
 * structs library as named fields. The Describe functions pass pointers to members and read no
 * entry, so they take no lock.
 */
#include "firewall/network/socket/socket.hpp"

#include <fmt/format.h>

namespace firewall::network::socket {

namespace structs = foundation::structs;

std::string Address::String() const {
  if (IP.Is4() || IP.Empty()) return fmt::format("{}:{}", IP.String(), Port);
  return fmt::format("[{}]:{}", IP.String(), Port);
}

structs::StructType<Address> Address::Describe() {
  return structs::Struct<Address>("socket.Address", structs::Field("IP", &Address::IP),
                                  structs::Field("Port", &Address::Port));
}

structs::StructType<ConnectionInfo> ConnectionInfo::Describe() {
  using structs::Field;
  // PID, UID and Inode are inherited, so their member pointers have the type of socketEntry; the
  // casts turn them into pointers to members of ConnectionInfo.
  return structs::Struct<ConnectionInfo>(
      "socket.ConnectionInfo", Field("Local", &ConnectionInfo::Local),
      Field("Remote", &ConnectionInfo::Remote), Field("PID", static_cast<int64_t ConnectionInfo::*>(&ConnectionInfo::PID)),
      Field("UID", static_cast<int64_t ConnectionInfo::*>(&ConnectionInfo::UID)), Field("Inode", static_cast<int64_t ConnectionInfo::*>(&ConnectionInfo::Inode)));
}

structs::StructType<BindInfo> BindInfo::Describe() {
  using structs::Field;
  // ListensAny is declared in BindInfo itself and needs no cast.
  return structs::Struct<BindInfo>(
      "socket.BindInfo", Field("Local", &BindInfo::Local), Field("PID", static_cast<int64_t BindInfo::*>(&BindInfo::PID)),
      Field("UID", static_cast<int64_t BindInfo::*>(&BindInfo::UID)), Field("Inode", static_cast<int64_t BindInfo::*>(&BindInfo::Inode)),
      Field("ListensAny", &BindInfo::ListensAny));
}

}  // namespace firewall::network::socket
