// Socket entries as the kernel's socket tables list them: an established
// socket (ConnectionInfo) or a listening or bound one (BindInfo). The owner's
// process is not in those tables; it is filled in later through SetPID.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "firewall/network/netutils/ip.hpp"
#include "foundation/structs/structs.hpp"

namespace firewall::network::socket {

// The PID of an entry whose socket's owner has not been found yet.
inline constexpr int64_t UndefinedProcessID = -1;

struct Address {
  netutils::IP IP;  // the 16-byte form when read from the tables
  uint16_t Port = 0;

  std::string String() const;
  friend bool operator==(const Address& a, const Address& b) = default;

  static foundation::structs::StructType<Address> Describe();
};

// Common part of both entries: the owner fields and the lock over them.
class socketEntry {
 public:
  int64_t GetPID() const {
    std::lock_guard l(mu_);
    return PID;
  }
  void SetPID(int64_t pid) {
    std::lock_guard l(mu_);
    PID = pid;
  }
  int64_t GetUID() const {
    std::lock_guard l(mu_);
    return UID;
  }
  // The user ID and the inode, read together.
  std::pair<int64_t, int64_t> GetUIDandInode() const {
    std::lock_guard l(mu_);
    return {UID, Inode};
  }

  // Set before the entry is shared; afterwards through the accessors.
  int64_t PID = UndefinedProcessID;
  int64_t UID = 0;
  int64_t Inode = 0;

 protected:
  socketEntry() = default;
  socketEntry(int64_t pid, int64_t uid, int64_t inode) : PID(pid), UID(uid), Inode(inode) {}

  mutable std::mutex mu_;
};

// An established socket.
class ConnectionInfo : public socketEntry {
 public:
  ConnectionInfo() = default;
  ConnectionInfo(Address local, Address remote, int64_t pid, int64_t uid, int64_t inode)
      : socketEntry(pid, uid, inode), Local(std::move(local)), Remote(std::move(remote)) {}

  Address Local;
  Address Remote;

  // A new entry with the same contents, read under the lock.
  std::shared_ptr<ConnectionInfo> Copy() const {
    std::lock_guard l(mu_);
    return std::make_shared<ConnectionInfo>(Local, Remote, PID, UID, Inode);
  }

  static foundation::structs::StructType<ConnectionInfo> Describe();
};

// A listening or bound socket.
class BindInfo : public socketEntry {
 public:
  BindInfo() = default;
  BindInfo(Address local, int64_t pid, int64_t uid, int64_t inode)
      : socketEntry(pid, uid, inode), Local(std::move(local)) {}

  Address Local;
  bool ListensAny = false;  // bound to every local address; set before the entry is shared

  // A new entry with the same contents, read under the lock.
  std::shared_ptr<BindInfo> Copy() const {
    std::lock_guard l(mu_);
    auto c = std::make_shared<BindInfo>(Local, PID, UID, Inode);
    c->ListensAny = ListensAny;
    return c;
  }

  static foundation::structs::StructType<BindInfo> Describe();
};

}  // namespace firewall::network::socket
