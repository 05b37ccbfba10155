// DNS names, resource records and messages (RFC 1035), over ldns.
//
// Name is a domain name held in wire form: a sequence of labels, each a
// length byte and that many bytes, ending with the empty root label. Its text
// form is the presentation format (labels joined by dots, special bytes
// escaped as "\." or "\DDD", a closing dot).
//
// RR is one resource record, Message one DNS message; both own their ldns
// objects and copy deeply. Records are best built as structures (NewA,
// NewAAAA, NewTXT, WithRData): the owner name then never passes through zone
// text, so a name from outside cannot change what the record says. Parse
// reads one zone-file line and is meant for text the program itself wrote.
//
// None of these types shares state: a value belongs to one thread at a time,
// and distinct values may be used from any threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/errors.hpp"

struct ldns_struct_rr;
struct ldns_struct_pkt;

namespace firewall::network::dnsmsg {

using foundation::Error;
using foundation::Result;

// Record types.
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeNS = 2;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeSOA = 6;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeANY = 255;

// Classes.
inline constexpr uint16_t ClassINET = 1;

// Opcodes.
inline constexpr uint8_t OpcodeQuery = 0;
inline constexpr uint8_t OpcodeIQuery = 1;
inline constexpr uint8_t OpcodeStatus = 2;
inline constexpr uint8_t OpcodeNotify = 4;
inline constexpr uint8_t OpcodeUpdate = 5;

// Response codes.
inline constexpr uint8_t RcodeSuccess = 0;
inline constexpr uint8_t RcodeFormatError = 1;
inline constexpr uint8_t RcodeServerFailure = 2;
inline constexpr uint8_t RcodeNameError = 3;
inline constexpr uint8_t RcodeNotImplemented = 4;
inline constexpr uint8_t RcodeRefused = 5;

// Longest text string of a TXT record.
inline constexpr size_t MaxTXTStringLen = 255;
// Longest DNS message.
inline constexpr size_t MaxMessageLen = 65535;

// A domain name, always absolute.
class Name {
 public:
  // The root name ".".
  Name();
  // Parse reads a name in presentation format; a name without the closing
  // dot is taken as absolute. Fails for empty text, a NUL byte, an empty
  // label, a label over 63 bytes or a name over 255 bytes in wire form.
  static Result<Name> Parse(std::string_view text);
  // FromWire takes wire-form bytes, checking their structure.
  static Result<Name> FromWire(std::span<const uint8_t> wire);

  // Presentation format with the closing dot.
  std::string String() const;
  std::span<const uint8_t> Wire() const {
    return {reinterpret_cast<const uint8_t*>(wire_.data()), wire_.size()};
  }
  // Byte-exact comparison (DNS compares names without regard to ASCII case;
  // use EqualFold for that).
  friend bool operator==(const Name&, const Name&) = default;
  bool EqualFold(const Name& other) const;

 private:
  std::string wire_;
};

// One resource record, or one question (a record without TTL or data).
class RR {
 public:
  // REQUIRES: rr is not null; the RR takes ownership of it.
  explicit RR(ldns_struct_rr* rr) : rr_(rr) {}
  RR(const RR& o);
  RR& operator=(const RR& o);
  RR(RR&& o) noexcept : rr_(o.rr_) { o.rr_ = nullptr; }
  RR& operator=(RR&& o) noexcept;
  ~RR();

  // Parse reads one zone-file line ("owner TTL class type data"); names
  // without a closing dot are relative to the root. A line break or other
  // control character but tab is refused, even inside quotes (write it as
  // "\010"); parentheses around the data stay valid.
  static Result<RR> Parse(std::string_view line);
  // A question: owner, type and class, no TTL or data.
  static RR NewQuestion(const Name& owner, uint16_t type, uint16_t cls = ClassINET);
  static RR NewA(const Name& owner, uint32_t ttl, std::span<const uint8_t, 4> addr);
  static RR NewAAAA(const Name& owner, uint32_t ttl, std::span<const uint8_t, 16> addr);
  // A TXT record of class IN holding text unchanged; text longer than
  // MaxTXTStringLen bytes is split into several strings of at most that size.
  static RR NewTXT(const Name& owner, uint32_t ttl, std::string_view text);
  // A record of class IN whose data is read from presentation text. The
  // owner is taken as a structure; data must be trusted text (our own).
  static Result<RR> WithRData(const Name& owner, uint16_t type, uint32_t ttl,
                              std::string_view data);

  Name Owner() const;
  uint16_t Type() const;
  uint16_t Class() const;
  uint32_t TTL() const;
  void SetTTL(uint32_t ttl);
  // Number of data fields and the wire bytes of field i (an A record's four
  // address bytes, a TXT string with its length byte, ...).
  size_t RDataCount() const;
  std::span<const uint8_t> RData(size_t i) const;
  // The text strings of a TXT record, without length bytes.
  std::vector<std::string> TXT() const;
  // Presentation form of the record, without a line break.
  std::string String() const;

  ldns_struct_rr* Raw() const { return rr_; }
  // Gives up ownership.
  ldns_struct_rr* Release() {
    auto* r = rr_;
    rr_ = nullptr;
    return r;
  }

 private:
  ldns_struct_rr* rr_ = nullptr;
};

enum class Section { Question, Answer, Authority, Additional };

// A DNS message. A new message is an empty query with ID 0.
class Message {
 public:
  Message();
  Message(const Message& o);
  Message& operator=(const Message& o);
  Message(Message&& o) noexcept : pkt_(o.pkt_) { o.pkt_ = nullptr; }
  Message& operator=(Message&& o) noexcept;
  ~Message();

  // Reads a message in wire form (at most MaxMessageLen bytes).
  static Result<Message> Unpack(std::span<const uint8_t> wire);
  Result<std::vector<uint8_t>> Pack() const;

  // ReplyTo makes the header of a reply: the request's ID and opcode, the
  // response flag, and for a standard query the request's recursion-desired
  // and checking-disabled flags; a copy of the request's first question
  // only; every other flag clear, response code success, other sections empty.
  static Message ReplyTo(const Message& request);

  uint16_t ID() const;
  void SetID(uint16_t id);
  uint8_t Opcode() const;
  void SetOpcode(uint8_t op);
  uint8_t Rcode() const;
  void SetRcode(uint8_t rcode);
  bool Response() const;
  void SetResponse(bool v);
  bool Authoritative() const;
  void SetAuthoritative(bool v);
  bool Truncated() const;
  void SetTruncated(bool v);
  bool RecursionDesired() const;
  void SetRecursionDesired(bool v);
  bool RecursionAvailable() const;
  void SetRecursionAvailable(bool v);
  bool AuthenticatedData() const;
  void SetAuthenticatedData(bool v);
  bool CheckingDisabled() const;
  void SetCheckingDisabled(bool v);

  size_t Count(Section s) const;
  // A copy of record i of the section. REQUIRES: i < Count(s).
  RR At(Section s, size_t i) const;
  std::vector<RR> Records(Section s) const;
  // Fails when the section already holds 65535 records.
  Error Append(Section s, RR rr);

  // Multi-line presentation form, as dig shows a message.
  std::string String() const;

  ldns_struct_pkt* Raw() const { return pkt_; }

 private:
  explicit Message(ldns_struct_pkt* p) : pkt_(p) {}
  ldns_struct_pkt* pkt_ = nullptr;
};

}  // namespace firewall::network::dnsmsg
