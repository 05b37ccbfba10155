/*
 * Opens a MaxMind DB file with libmaxminddb and copies selected values from an address's record
 * into a Location. Open builds the shared reader, and the destructor releases the mapping. Lookup
 * turns the address into a sockaddr, finds the record and checks that it is a map, then reads it
 * with submap and the read helpers, which all go through value. The first error ends a lookup, so
 * loc may already hold the fields that were read before it.
 */
#include "firewall/intel/geoip/reader.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

namespace firewall::intel::geoip {

namespace errors = foundation::errors;

Result<std::shared_ptr<DatabaseReader>> DatabaseReader::Open(const std::string& path) {
  // The constructor is private, which rules out std::make_shared; the nothrow form gives null
  // instead of throwing, so the next line can return an error.
  std::shared_ptr<DatabaseReader> r(new (std::nothrow) DatabaseReader());
  if (!r) return errors::Unexpected(errors::New("out of memory"));
  int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &r->db_);
  if (status != MMDB_SUCCESS) {
    // MMDB_open cleans up after itself on failure; nothing to close.
    r->db_ = MMDB_s{};
    return errors::Unexpected(errors::New(MMDB_strerror(status)));
  }
  return r;
}

DatabaseReader::~DatabaseReader() {
  // A null filename marks a handle that holds no open file. Open resets db_ to that state when it
  // fails, because r is still destroyed on that path.
  if (db_.filename != nullptr) MMDB_close(&db_);
}

namespace {

Error lookupError(const char* path, int status) {
  return errors::Errorf("reading {}: {}", path, MMDB_strerror(status));
}

Error kindError(const char* path, uint32_t type) {
  return errors::Errorf("reading {}: unexpected data type {}", path, type);
}

// value reads the value under key of the map at entry; has is false when the
// map has no such key. REQUIRES: entry is a map.
Error value(const MMDB_entry_s& entry, const char* key, const char* name, MMDB_entry_data_s& out,
            bool& has) {
  // The library wants a pointer to a non-const entry, so it gets a copy.
  MMDB_entry_s e = entry;
  // aget takes the path as an array; the variadic forms allocate one.
  const char* const path[] = {key, nullptr};
  int status = MMDB_aget_value(&e, &out, path);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) {
    has = false;  // on a map this means the key is not there
    return {};
  }
  if (status != MMDB_SUCCESS) return lookupError(name, status);
  has = out.has_data;
  return {};
}

// submap reads the map under key; has is false when there is none.
Error submap(const MMDB_entry_s& entry, const char* key, MMDB_entry_s& out, bool& has) {
  MMDB_entry_data_s d{};
  if (Error e = value(entry, key, key, d, has)) return e;
  if (!has) return {};
  if (d.type != MMDB_DATA_TYPE_MAP) return kindError(key, d.type);
  // For a map, offset is its position in the data section, so this entry can be searched like the
  // top record. out is written only when has is true; callers must test has first, or they would
  // read whatever out held before.
  out = MMDB_entry_s{entry.mmdb, d.offset};
  return {};
}

Error readString(const MMDB_entry_s& entry, const char* key, const char* name, std::string& dst) {
  MMDB_entry_data_s d{};
  bool has = false;
  if (Error e = value(entry, key, name, d, has)) return e;
  if (!has) return {};
  if (d.type != MMDB_DATA_TYPE_UTF8_STRING) return kindError(name, d.type);
  // The library's string points into the file's data and has no terminating NUL, so the length
  // must come from data_size. The copy lets the text outlive the reader.
  dst.assign(d.utf8_string, d.data_size);
  return {};
}

// Accepts several integer widths, widens them to uint64_t and checks the result against max before
// touching dst. With a max of 65535, a stored 300 is accepted whether it is a uint16 or a uint32,
// while 70000 is an error.
Error readUint(const MMDB_entry_s& entry, const char* key, const char* name, uint64_t max,
               uint64_t& dst) {
  MMDB_entry_data_s d{};
  bool has = false;
  if (Error e = value(entry, key, name, d, has)) return e;
  if (!has) return {};
  uint64_t v = 0;
  switch (d.type) {
    case MMDB_DATA_TYPE_UINT16:
      v = d.uint16;
      break;
    case MMDB_DATA_TYPE_UINT32:
      v = d.uint32;
      break;
    case MMDB_DATA_TYPE_UINT64:
      v = d.uint64;
      break;
    case MMDB_DATA_TYPE_INT32:
      // The sign must be checked before the cast: -1 would turn into 18446744073709551615, which
      // passes when max is the uint64_t maximum.
      if (d.int32 < 0) return errors::Errorf("reading {}: negative value {}", name, d.int32);
      v = static_cast<uint64_t>(d.int32);
      break;
    default:
      return kindError(name, d.type);
  }
  if (v > max) return errors::Errorf("reading {}: value {} out of range", name, v);
  dst = v;
  return {};
}

Error readDouble(const MMDB_entry_s& entry, const char* key, const char* name, double& dst) {
  MMDB_entry_data_s d{};
  bool has = false;
  if (Error e = value(entry, key, name, d, has)) return e;
  if (!has) return {};
  switch (d.type) {
    case MMDB_DATA_TYPE_DOUBLE:
      dst = d.double_value;
      return {};
    case MMDB_DATA_TYPE_FLOAT:
      // Widening a float to double is exact, so both stored forms can share one destination type.
      dst = d.float_value;
      return {};
    default:
      return kindError(name, d.type);
  }
}

}  // namespace

Error DatabaseReader::Lookup(const network::netutils::IP& ip, Location& loc) const {
  // sockaddr_storage is large and aligned enough for either family, and zeroing it leaves the
  // unused fields, such as the port, at 0.
  sockaddr_storage ss{};
  if (ip.Len() == network::netutils::IPv4Len) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, ip.Bytes().data(), 4);
  } else if (ip.Len() == network::netutils::IPv6Len) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, ip.Bytes().data(), 16);
  } else {
    // A default-made IP also ends here, before the database is consulted.
    return errors::New("invalid IP address");
  }
  int mmdbErr = MMDB_SUCCESS;
  MMDB_lookup_result_s res =
      MMDB_lookup_sockaddr(&db_, reinterpret_cast<const sockaddr*>(&ss), &mmdbErr);
  if (mmdbErr != MMDB_SUCCESS) return errors::New(MMDB_strerror(mmdbErr));
  if (!res.found_entry) return {};

  // The record must be a map for any of its keys to be read.
  MMDB_entry_data_s top{};
  // A path holding just the terminator selects the record itself rather than a value inside it.
  const char* const none[] = {nullptr};
  if (int st = MMDB_aget_value(&res.entry, &top, none); st != MMDB_SUCCESS)
    return lookupError("record", st);
  if (!top.has_data) return {};
  if (top.type != MMDB_DATA_TYPE_MAP) return kindError("record", top.type);

  const MMDB_entry_s& rec = res.entry;
  // sub and has are reused for each nested map. Each submap call sets has afresh, and the reads
  // after it depend on that, since sub keeps the previous map when a key is absent.
  MMDB_entry_s sub{};
  bool has = false;
  Error e;
  if ((e = submap(rec, "continent", sub, has))) return e;
  if (has && (e = readString(sub, "code", "continent/code", loc.Continent.Code))) return e;
  if ((e = submap(rec, "country", sub, has))) return e;
  if (has && (e = readString(sub, "iso_code", "country/iso_code", loc.Country.ISOCode))) return e;
  // readUint writes 64 bits, so the radius goes through this local. The uint16_t maximum passed
  // below makes the later narrowing cast lossless, and an absent radius stays 0.
  uint64_t radius = 0;
  if ((e = submap(rec, "location", sub, has))) return e;
  // Each assignment tests true when it holds an error, so the || chain stops at the first failed
  // read and e keeps that error.
  if (has &&
      ((e = readUint(sub, "accuracy_radius", "location/accuracy_radius",
                     std::numeric_limits<uint16_t>::max(), radius)) ||
       (e = readDouble(sub, "latitude", "location/latitude", loc.Coordinates.Latitude)) ||
       (e = readDouble(sub, "longitude", "location/longitude", loc.Coordinates.Longitude)))) {
    return e;
  }
  // These two keys sit at the top level of the record, so they are read from rec, not sub. The
  // uint64_t maximum means that no stored number is out of range.
  if ((e = readUint(rec, "autonomous_system_number", "autonomous_system_number",
                    std::numeric_limits<uint64_t>::max(), loc.AutonomousSystemNumber)) ||
      (e = readString(rec, "autonomous_system_organization", "autonomous_system_organization",
                      loc.AutonomousSystemOrganization))) {
    return e;
  }
  loc.Coordinates.AccuracyRadius = static_cast<uint16_t>(radius);
  return {};
}

}  // namespace firewall::intel::geoip
