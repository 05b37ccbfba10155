// An open MaxMind DB file and the lookup that fills a Location.
//
// The database maps IP networks to data maps; a Location is filled from the
// keys "continent"/"code", "country"/"iso_code", "location"/
// {"accuracy_radius","latitude","longitude"}, "autonomous_system_number"
// and "autonomous_system_organization". Missing keys leave their fields
// empty; a value of the wrong kind is an error. The file is read through a
// read-only mapping that stays valid until the DatabaseReader is destroyed, so
// readers are shared (std::shared_ptr) and the last user closes the file.
#pragma once

#include <memory>
#include <string>

#include <maxminddb.h>

#include "firewall/intel/geoip/location.hpp"
#include "firewall/network/netutils/ip.hpp"
#include "foundation/errors/errors.hpp"

namespace firewall::intel::geoip {

using foundation::Error;
using foundation::Result;

class DatabaseReader {
 public:
  // Open maps the database file at path and checks its metadata; the
  // library's error text otherwise.
  static Result<std::shared_ptr<DatabaseReader>> Open(const std::string& path);

  ~DatabaseReader();
  DatabaseReader(const DatabaseReader&) = delete;
  DatabaseReader& operator=(const DatabaseReader&) = delete;

  // 4 or 6.
  int IPVersion() const { return static_cast<int>(db_.metadata.ip_version); }

  // Lookup fills loc (which it expects empty) from the record of ip; an
  // address the database holds no record for leaves loc as it is.
  Error Lookup(const network::netutils::IP& ip, Location& loc) const;

  // The underlying handle, for comparisons in benchmarks.
  const MMDB_s* Handle() const { return &db_; }

 private:
  DatabaseReader() = default;
  MMDB_s db_{};
};

}  // namespace firewall::intel::geoip
