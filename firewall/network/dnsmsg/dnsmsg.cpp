#include "firewall/network/dnsmsg/dnsmsg.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

// Last: the ldns headers define words that the standard headers use.
#include <ldns/ldns.h>

namespace firewall::network::dnsmsg {

namespace errors = foundation::errors;

namespace {

constexpr size_t kMaxNameWire = 255;
constexpr size_t kMaxLabel = 63;

Error statusError(ldns_status s) { return errors::New(ldns_get_errorstr_by_id(s)); }

std::string takeCString(char* s) {
  if (s == nullptr) return {};
  std::string out(s);
  std::free(s);
  return out;
}

// ldns's own text and wire functions (ldns_rr2str, ldns_rdf2str,
// ldns_pkt2wire) take a buffer of the largest message's size, 64 KiB, for
// every text or message. Done for every answer, such blocks, freed while
// the answer's records lived on in between, left holes in the caller's
// heap that grew with every name resolved. A buffer that starts small and
// grows as written takes what the output needs.
class SmallBuffer {
 public:
  SmallBuffer() : b_(ldns_buffer_new(256)) {
    if (b_ == nullptr) throw std::bad_alloc();
  }
  ~SmallBuffer() { ldns_buffer_free(b_); }
  SmallBuffer(const SmallBuffer&) = delete;
  SmallBuffer& operator=(const SmallBuffer&) = delete;
  ldns_buffer* get() { return b_; }
  // What was written, when writing succeeded.
  std::optional<std::string_view> Written(ldns_status st) const {
    if (st != LDNS_STATUS_OK || !ldns_buffer_status_ok(b_)) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(ldns_buffer_begin(b_)),
                            ldns_buffer_position(b_));
  }

 private:
  ldns_buffer* b_;
};

// The text of a field (empty when ldns cannot print it).
std::string rdfText(const ldns_rdf* rdf) {
  SmallBuffer b;
  auto text = b.Written(ldns_rdf2buffer_str(b.get(), rdf));
  return text ? std::string(*text) : std::string();
}

// Checks wire-form name bytes: labels of at most 63 bytes, no compression
// pointers, ending with the root label exactly at the end.
Error checkWireName(std::span<const uint8_t> w) {
  if (w.empty()) return errors::New("dns: empty domain name");
  if (w.size() > kMaxNameWire) return errors::New("dns: domain name too long");
  size_t i = 0;
  while (i < w.size()) {
    uint8_t len = w[i];
    if (len == 0) {
      if (i + 1 != w.size()) return errors::New("dns: bytes after the root label");
      return {};
    }
    if (len > kMaxLabel) return errors::New("dns: label too long");
    i += 1 + len;
  }
  return errors::New("dns: domain name without root label");
}

ldns_rdf* nameRdf(const Name& n) {
  auto w = n.Wire();
  return ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, w.size(), w.data());
}

// A record of class IN with owner and TTL and no data yet.
ldns_rr* newRR(const Name& owner, uint16_t type, uint32_t ttl) {
  ldns_rr* rr = ldns_rr_new();
  if (rr == nullptr) throw std::bad_alloc();
  ldns_rr_set_owner(rr, nameRdf(owner));
  ldns_rr_set_type(rr, static_cast<ldns_rr_type>(type));
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  return rr;
}

void pushRdf(ldns_rr* rr, ldns_rdf* f) {
  if (f == nullptr || !ldns_rr_push_rdf(rr, f)) {
    ldns_rdf_deep_free(f);
    ldns_rr_free(rr);
    throw std::bad_alloc();
  }
}

ldns_pkt_section toLdns(Section s) {
  switch (s) {
    case Section::Question:
      return LDNS_SECTION_QUESTION;
    case Section::Answer:
      return LDNS_SECTION_ANSWER;
    case Section::Authority:
      return LDNS_SECTION_AUTHORITY;
    case Section::Additional:
      break;
  }
  return LDNS_SECTION_ADDITIONAL;
}

ldns_rr_list* sectionList(ldns_pkt* p, Section s) {
  switch (s) {
    case Section::Question:
      return ldns_pkt_question(p);
    case Section::Answer:
      return ldns_pkt_answer(p);
    case Section::Authority:
      return ldns_pkt_authority(p);
    case Section::Additional:
      break;
  }
  return ldns_pkt_additional(p);
}

// Where the name that starts at off ends in the message: after its root
// label or its first compression pointer. REQUIRES: ldns read a name there.
size_t endOfWireName(std::span<const uint8_t> w, size_t off) {
  while (off < w.size()) {
    uint8_t len = w[off];
    if ((len & 0xc0) == 0xc0) return off + 2;
    if (len == 0) return off + 1;
    off += 1 + len;
  }
  return off;
}

uint16_t read16(std::span<const uint8_t> w, size_t off) {
  return static_cast<uint16_t>((w[off] << 8) | w[off + 1]);
}

constexpr uint16_t kTypeTSIG = LDNS_RR_TYPE_TSIG;

// ldns's own name for a section that ends before its last record.
ldns_status incompleteSection(Section s) {
  switch (s) {
    case Section::Question:
      return LDNS_STATUS_WIRE_INCOMPLETE_QUESTION;
    case Section::Answer:
      return LDNS_STATUS_WIRE_INCOMPLETE_ANSWER;
    case Section::Authority:
      return LDNS_STATUS_WIRE_INCOMPLETE_AUTHORITY;
    case Section::Additional:
      break;
  }
  return LDNS_STATUS_WIRE_INCOMPLETE_ADDITIONAL;
}

Error badMessage(std::string_view why) { return errors::Errorf("dns: bad message: {}", why); }

ldns_pkt* newPkt() {
  ldns_pkt* p = ldns_pkt_new();
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// ---- Name ----

Name::Name() : wire_(1, '\0') {}

Result<Name> Name::Parse(std::string_view text) {
  if (text.empty()) return errors::Unexpected(errors::New("dns: empty domain name"));
  if (text.find('\0') != std::string_view::npos) {
    return errors::Unexpected(errors::New("dns: NUL byte in domain name"));
  }
  std::string s(text);
  ldns_rdf* d = nullptr;
  ldns_status st = ldns_str2rdf_dname(&d, s.c_str());
  if (st != LDNS_STATUS_OK) {
    return errors::Unexpected(errors::Wrapf(statusError(st), "dns: bad domain name"));
  }
  std::unique_ptr<ldns_rdf, void (*)(ldns_rdf*)> guard(d, ldns_rdf_deep_free);
  std::span<const uint8_t> w(ldns_rdf_data(d), ldns_rdf_size(d));
  // ldns ends every name with the root label, relative ones included.
  return FromWire(w);
}

Result<Name> Name::FromWire(std::span<const uint8_t> wire) {
  if (Error err = checkWireName(wire)) return errors::Unexpected(err);
  Name n;
  n.wire_.assign(reinterpret_cast<const char*>(wire.data()), wire.size());
  return n;
}

std::string Name::String() const {
  ldns_rdf* d = nameRdf(*this);
  if (d == nullptr) throw std::bad_alloc();
  std::string s = rdfText(d);
  ldns_rdf_deep_free(d);
  return s;
}

bool Name::EqualFold(const Name& other) const {
  if (wire_.size() != other.wire_.size()) return false;
  for (size_t i = 0; i < wire_.size(); i++) {
    auto a = static_cast<unsigned char>(wire_[i]);
    auto b = static_cast<unsigned char>(other.wire_[i]);
    if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
    if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
    if (a != b) return false;
  }
  return true;
}

// ---- RR ----

RR::RR(const RR& o) : rr_(o.rr_ ? ldns_rr_clone(o.rr_) : nullptr) {
  if (o.rr_ && !rr_) throw std::bad_alloc();
}

RR& RR::operator=(const RR& o) {
  if (this != &o) {
    RR copy(o);
    std::swap(rr_, copy.rr_);
  }
  return *this;
}

RR& RR::operator=(RR&& o) noexcept {
  if (this != &o) {
    if (rr_) ldns_rr_free(rr_);
    rr_ = o.rr_;
    o.rr_ = nullptr;
  }
  return *this;
}

RR::~RR() {
  if (rr_) ldns_rr_free(rr_);
}

namespace {

// Field kinds whose text ldns reads back as the same bytes and whose text
// readers free what they made when they refuse. Several other readers
// (IPSECKEY gateways, CERT types, ...) lose memory on refusal, and some
// printers write text their reader refuses, so records with other fields
// are written and read only in the generic form "\\# length hex", which
// ldns reads as wire bytes.
bool textSafeField(ldns_rdf_type t) {
  switch (t) {
    case LDNS_RDF_TYPE_DNAME:
    case LDNS_RDF_TYPE_INT8:
    case LDNS_RDF_TYPE_INT16:
    case LDNS_RDF_TYPE_INT32:
    case LDNS_RDF_TYPE_A:
    case LDNS_RDF_TYPE_AAAA:
    case LDNS_RDF_TYPE_STR:
    case LDNS_RDF_TYPE_B64:
    case LDNS_RDF_TYPE_HEX:
    case LDNS_RDF_TYPE_TYPE:
    case LDNS_RDF_TYPE_CLASS:
    case LDNS_RDF_TYPE_ALG:
    case LDNS_RDF_TYPE_PERIOD:
    case LDNS_RDF_TYPE_TAG:
    case LDNS_RDF_TYPE_LONG_STR:
      return true;
    default:
      return false;
  }
}

// The kind of field i of the type; none past its last field.
ldns_rdf_type fieldType(const ldns_rr_descriptor* d, size_t i) {
  if (i >= d->_maximum && d->_variable == LDNS_RDF_TYPE_NONE) return LDNS_RDF_TYPE_NONE;
  return ldns_rr_descriptor_field_type(d, i);
}

// Whether records of the type are read from and written as ldns's own
// text; NXT data ldns reads only in the generic form.
bool textSafeType(uint16_t type) {
  if (type == LDNS_RR_TYPE_NXT) return false;
  const ldns_rr_descriptor* d = ldns_rr_descript(type);
  if (d == nullptr) return false;
  for (size_t i = 0; i < d->_maximum; ++i) {
    if (!textSafeField(fieldType(d, i))) return false;
  }
  return true;
}

// Whether each field of the record is of the kind its type has there
// (unknown types have one field of unknown data). ldns's text reader can
// make records whose bytes its own reader refuses.
bool fieldsOfItsType(const ldns_rr* rr) {
  const ldns_rr_descriptor* d = ldns_rr_descript(static_cast<uint16_t>(ldns_rr_get_type(rr)));
  if (d == nullptr) return true;
  for (size_t i = 0; i < ldns_rr_rd_count(rr); i++) {
    if (ldns_rdf_get_type(ldns_rr_rdf(rr, i)) != fieldType(d, i)) return false;
  }
  return true;
}

// Whether data text is the generic form "\\# length hex" with exactly
// length bytes of hex.
bool isGenericData(std::string_view data) {
  size_t i = data.find_first_not_of(" \t");
  if (i == std::string_view::npos || data.substr(i, 2) != "\\#") return false;
  data.remove_prefix(i + 2);
  if (data.empty() || (data[0] != ' ' && data[0] != '\t')) return false;
  data.remove_prefix(std::min(data.size(), data.find_first_not_of(" \t")));
  size_t length = 0, digits = 0;
  while (digits < data.size() && std::isdigit(static_cast<unsigned char>(data[digits])) && digits < 6) {
    length = length * 10 + static_cast<size_t>(data[digits] - '0');
    ++digits;
  }
  if (digits == 0) return false;
  data.remove_prefix(digits);
  if (!data.empty() && data[0] != ' ' && data[0] != '\t') return false;
  size_t hex = 0;
  for (char c : data) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      ++hex;
    } else if (c != ' ' && c != '\t') {
      return false;
    }
  }
  return hex == 2 * length;
}

// Whether ldns's record reader would hand the line's data to a field
// reader of a type that is read only in the generic form. The line is
// split by ldns's own tokenizer and its words are taken as that reader
// takes them: the owner, then a TTL (a word starting with a digit), a
// class or the type, then a class or the type, then the type.
bool needsGenericData(std::string_view line) {
  ldns_buffer* b = ldns_buffer_new(line.size() + 1);
  if (b == nullptr) throw std::bad_alloc();
  ldns_buffer_write(b, line.data(), line.size());
  ldns_buffer_flip(b);
  std::string word(line.size() + 2, '\0');
  auto next = [&]() -> bool { return ldns_bget_token(b, word.data(), "\t\n ", word.size() - 1) >= 0; };
  auto isClass = [&] { return ldns_get_rr_class_by_name(word.c_str()) != 0; };
  // Words ldns cannot take fail the line before any data is read.
  bool ok = next() && next();
  if (ok && word[0] != '\0' && !std::isdigit(static_cast<unsigned char>(word[0]))) {
    if (isClass()) ok = next();  // no TTL: a class, then the type
  } else if (ok) {
    ok = next();  // a TTL, then a class or the type
    if (ok && isClass()) ok = next();
  }
  bool refuse = false;
  if (ok) {
    refuse = !textSafeType(ldns_get_rr_type_by_name(word.c_str())) &&
             !isGenericData(line.substr(std::min(line.size(), ldns_buffer_position(b))));
  }
  ldns_buffer_free(b);
  return refuse;
}

// A record text is one line, and the only control character a printed
// record holds is the tab between its fields (ldns prints other ones inside
// texts as "\DDD"). Line breaks inside parentheses make ldns's tokenizer
// write past its buffers, so such texts never reach it.
Error checkRecordText(std::string_view line) {
  for (char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) continue;
    if (c == 0) return errors::New("dns: NUL byte in record text");
    if (c == '\n' || c == '\r') return errors::New("dns: line break in record text");
    return errors::Errorf("dns: control character {:#04x} in record text", c);
  }
  return {};
}

}  // namespace

Result<RR> RR::Parse(std::string_view line) {
  if (Error err = checkRecordText(line)) return errors::Unexpected(err);
  if (needsGenericData(line)) {
    return errors::Unexpected(errors::New("dns: records of this type are read only in the generic form"));
  }
  std::string s(line);
  ldns_rdf* origin = ldns_dname_new_frm_str(".");
  ldns_rr* rr = nullptr;
  ldns_status st = ldns_rr_new_frm_str(&rr, s.c_str(), 3600, origin, nullptr);
  ldns_rdf_deep_free(origin);
  if (st != LDNS_STATUS_OK) {
    if (rr) ldns_rr_free(rr);
    return errors::Unexpected(statusError(st));
  }
  if (rr == nullptr) return errors::Unexpected(errors::New("dns: no record"));
  RR out(rr);
  if (!fieldsOfItsType(rr)) {
    return errors::Unexpected(errors::New("dns: record data does not match its type"));
  }
  return out;
}

RR RR::NewQuestion(const Name& owner, uint16_t type, uint16_t cls) {
  ldns_rr* rr = newRR(owner, type, 0);
  ldns_rr_set_class(rr, static_cast<ldns_rr_class>(cls));
  ldns_rr_set_question(rr, true);
  return RR(rr);
}

RR RR::NewA(const Name& owner, uint32_t ttl, std::span<const uint8_t, 4> addr) {
  ldns_rr* rr = newRR(owner, TypeA, ttl);
  pushRdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, addr.size(), addr.data()));
  return RR(rr);
}

RR RR::NewAAAA(const Name& owner, uint32_t ttl, std::span<const uint8_t, 16> addr) {
  ldns_rr* rr = newRR(owner, TypeAAAA, ttl);
  pushRdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, addr.size(), addr.data()));
  return RR(rr);
}

RR RR::NewTXT(const Name& owner, uint32_t ttl, std::string_view text) {
  ldns_rr* rr = newRR(owner, TypeTXT, ttl);
  // Each string is a length byte and up to 255 bytes; an empty text is one
  // empty string.
  size_t off = 0;
  do {
    size_t n = std::min(MaxTXTStringLen, text.size() - off);
    uint8_t buf[MaxTXTStringLen + 1];
    buf[0] = static_cast<uint8_t>(n);
    std::memcpy(buf + 1, text.data() + off, n);
    pushRdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, n + 1, buf));
    off += n;
  } while (off < text.size());
  return RR(rr);
}

Result<RR> RR::WithRData(const Name& owner, uint16_t type, uint32_t ttl, std::string_view data) {
  if (data.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return errors::Unexpected(errors::New("dns: line break in record data"));
  }
  std::string typeName = takeCString(ldns_rr_type2str(static_cast<ldns_rr_type>(type)));
  auto parsed = Parse(fmt::format(". {} IN {} {}", ttl, typeName, data));
  if (!parsed) return parsed;
  ldns_rdf* old = ldns_rr_owner(parsed->rr_);
  ldns_rr_set_owner(parsed->rr_, nameRdf(owner));
  ldns_rdf_deep_free(old);
  return parsed;
}

Name RR::Owner() const {
  const ldns_rdf* d = ldns_rr_owner(rr_);
  if (d == nullptr) return Name();
  auto n = Name::FromWire({ldns_rdf_data(d), ldns_rdf_size(d)});
  return n ? *n : Name();
}

uint16_t RR::Type() const { return static_cast<uint16_t>(ldns_rr_get_type(rr_)); }
uint16_t RR::Class() const { return static_cast<uint16_t>(ldns_rr_get_class(rr_)); }
uint32_t RR::TTL() const { return ldns_rr_ttl(rr_); }
void RR::SetTTL(uint32_t ttl) { ldns_rr_set_ttl(rr_, ttl); }
size_t RR::RDataCount() const { return ldns_rr_rd_count(rr_); }

std::span<const uint8_t> RR::RData(size_t i) const {
  const ldns_rdf* f = ldns_rr_rdf(rr_, i);
  if (f == nullptr) return {};
  return {ldns_rdf_data(f), ldns_rdf_size(f)};
}

std::vector<std::string> RR::TXT() const {
  std::vector<std::string> out;
  if (Type() != TypeTXT) return out;
  for (size_t i = 0; i < RDataCount(); i++) {
    auto d = RData(i);
    if (d.empty()) continue;
    size_t n = std::min<size_t>(d[0], d.size() - 1);
    out.emplace_back(reinterpret_cast<const char*>(d.data() + 1), n);
  }
  return out;
}

namespace {

// Whether the record is written in the generic form: its type is not read
// from ldns's own text (see textSafeType), or its fields are not the ones
// its type has (too few, or one read as unknown data, which prints as a
// "\\#" form the reader does not take inside other fields).
bool needsGenericText(const ldns_rr* rr) {
  if (!textSafeType(static_cast<uint16_t>(ldns_rr_get_type(rr)))) return true;
  // Fewer fields than the type needs print as text its reader refuses.
  const ldns_rr_descriptor* d = ldns_rr_descript(static_cast<uint16_t>(ldns_rr_get_type(rr)));
  if (ldns_rr_rd_count(rr) < d->_minimum) return true;
  for (size_t i = 0; i < ldns_rr_rd_count(rr); i++) {
    ldns_rdf_type t = ldns_rdf_get_type(ldns_rr_rdf(rr, i));
    if (!textSafeField(t) || t != fieldType(d, i)) return true;
  }
  return false;
}

// The record with all its data as one "\# length hex" field, which ldns
// reads back as the same bytes for every type.
std::string genericText(const ldns_rr* rr) {
  std::string data;
  for (size_t i = 0; i < ldns_rr_rd_count(rr); i++) {
    const ldns_rdf* f = ldns_rr_rdf(rr, i);
    data.append(reinterpret_cast<const char*>(ldns_rdf_data(f)), ldns_rdf_size(f));
  }
  std::string out = ldns_rr_owner(rr) != nullptr ? rdfText(ldns_rr_owner(rr)) : ".";
  out += fmt::format("\t{}\t{}\t{}\t\\# {}", ldns_rr_ttl(rr),
                     takeCString(ldns_rr_class2str(ldns_rr_get_class(rr))),
                     takeCString(ldns_rr_type2str(ldns_rr_get_type(rr))), data.size());
  if (!data.empty()) out += ' ';
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

namespace {

std::string recordText(const ldns_rr* rr) {
  const bool question = ldns_rr_is_question(rr);
  if (!question && needsGenericText(rr)) return genericText(rr);
  SmallBuffer b;
  auto text = b.Written(ldns_rr2buffer_str(b.get(), rr));
  // ldns prints nothing for data it cannot show.
  if (!text && !question) return genericText(rr);
  std::string s(text.value_or(std::string_view()));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::string RR::String() const {
  std::string s = recordText(rr_);
  // ldns prints a first label beginning with "@" as it is, and its reader
  // takes an owner beginning with "@" for the origin, whatever follows.
  if (s.starts_with('@')) s.insert(0, 1, '\\');
  return s;
}

// ---- Message ----

Message::Message() : pkt_(newPkt()) {}

Message::Message(const Message& o) : pkt_(ldns_pkt_clone(o.pkt_)) {
  if (pkt_ == nullptr) throw std::bad_alloc();
}

Message& Message::operator=(const Message& o) {
  if (this != &o) {
    Message copy(o);
    std::swap(pkt_, copy.pkt_);
  }
  return *this;
}

Message& Message::operator=(Message&& o) noexcept {
  if (this != &o) {
    if (pkt_) ldns_pkt_free(pkt_);
    pkt_ = o.pkt_;
    o.pkt_ = nullptr;
  }
  return *this;
}

Message::~Message() {
  if (pkt_) ldns_pkt_free(pkt_);
}

// One walk over the records with ldns's record reader decides both what the
// records are and whether the message is refused; every record read is
// either in the message or freed, whatever follows it. (ldns_wire2pkt
// keeps only the last of several TSIG records and never frees the others,
// and its record reader lets a field run past the record's stated length,
// so no walk of our own can tell beforehand what it will read.)
Result<Message> Message::Unpack(std::span<const uint8_t> wire) {
  if (wire.size() > MaxMessageLen) {
    return errors::Unexpected(errors::New("dns: message too long"));
  }
  if (wire.size() < LDNS_HEADER_SIZE) {
    return errors::Unexpected(badMessage(ldns_get_errorstr_by_id(LDNS_STATUS_WIRE_INCOMPLETE_HEADER)));
  }
  Message m;
  ldns_pkt* p = m.pkt_;
  const uint8_t* w = wire.data();
  ldns_pkt_set_id(p, read16(wire, 0));
  ldns_pkt_set_qr(p, (w[2] & 0x80) != 0);
  ldns_pkt_set_opcode(p, static_cast<ldns_pkt_opcode>((w[2] >> 3) & 0x0f));
  ldns_pkt_set_aa(p, (w[2] & 0x04) != 0);
  ldns_pkt_set_tc(p, (w[2] & 0x02) != 0);
  ldns_pkt_set_rd(p, (w[2] & 0x01) != 0);
  ldns_pkt_set_ra(p, (w[3] & 0x80) != 0);
  ldns_pkt_set_ad(p, (w[3] & 0x20) != 0);
  ldns_pkt_set_cd(p, (w[3] & 0x10) != 0);
  ldns_pkt_set_rcode(p, w[3] & 0x0f);
  const uint16_t counts[4] = {read16(wire, 4), read16(wire, 6), read16(wire, 8), read16(wire, 10)};
  ldns_pkt_set_qdcount(p, counts[0]);
  ldns_pkt_set_ancount(p, counts[1]);
  ldns_pkt_set_nscount(p, counts[2]);
  ldns_pkt_set_arcount(p, counts[3]);

  size_t pos = LDNS_HEADER_SIZE;
  std::optional<RR> tsig;
  uint16_t opts = 0;
  for (Section s : {Section::Question, Section::Answer, Section::Authority, Section::Additional}) {
    for (uint16_t i = 0; i < counts[static_cast<int>(s)]; ++i) {
      const size_t start = pos;
      ldns_rr* raw = nullptr;
      ldns_status st = ldns_wire2rr(&raw, w, wire.size(), &pos, toLdns(s));
      if (st != LDNS_STATUS_OK) {
        if (raw != nullptr) ldns_rr_free(raw);
        if (st == LDNS_STATUS_PACKET_OVERFLOW) st = incompleteSection(s);
        return errors::Unexpected(badMessage(ldns_get_errorstr_by_id(st)));
      }
      RR rr(raw);
      if (tsig) {
        return errors::Unexpected(badMessage(rr.Type() == kTypeTSIG ? "more than one TSIG record"
                                                                   : "TSIG record not last"));
      }
      if (s != Section::Question) {
        // Owner, then type, class, TTL and data length: the data must end
        // exactly where its fields were read to.
        const size_t fixed = endOfWireName(wire, start);
        if (fixed + 10 > pos || fixed + 10 + read16(wire, fixed + 8) != pos) {
          return errors::Unexpected(badMessage("record data does not match its length"));
        }
      }
      if (s == Section::Additional && rr.Type() == TypeOPT) {
        // The OPT record becomes the message's EDNS settings.
        uint32_t ttl = rr.TTL();
        ldns_pkt_set_edns_udp_size(p, rr.Class());
        ldns_pkt_set_edns_extended_rcode(p, static_cast<uint8_t>(ttl >> 24));
        ldns_pkt_set_edns_version(p, static_cast<uint8_t>(ttl >> 16));
        ldns_pkt_set_edns_z(p, static_cast<uint16_t>(ttl));
        if (const ldns_rdf* data = ldns_rr_rdf(rr.Raw(), 0)) {
          ldns_rdf* copy = ldns_rdf_clone(data);
          if (copy == nullptr) throw std::bad_alloc();
          ldns_rdf_deep_free(ldns_pkt_edns_data(p));
          ldns_pkt_set_edns_data(p, copy);
        }
        ++opts;
        continue;
      }
      if (s == Section::Additional && rr.Type() == kTypeTSIG) {
        tsig = std::move(rr);
        continue;
      }
      if (!ldns_rr_list_push_rr(sectionList(p, s), rr.Raw())) throw std::bad_alloc();
      rr.Release();
    }
  }
  uint16_t arcount = counts[3] - opts;
  if (tsig) {
    ldns_pkt_set_tsig(p, tsig->Release());
    --arcount;
  }
  ldns_pkt_set_arcount(p, arcount);
  ldns_pkt_set_size(p, wire.size());
  p->_edns_present = static_cast<uint8_t>(opts);
  return m;
}

Result<std::vector<uint8_t>> Message::Pack() const {
  SmallBuffer b;
  ldns_status st = ldns_pkt2buffer_wire(b.get(), pkt_);
  if (st == LDNS_STATUS_OK) st = ldns_buffer_status(b.get());
  if (st != LDNS_STATUS_OK) {
    return errors::Unexpected(errors::Wrapf(statusError(st), "dns: cannot pack message"));
  }
  const auto* data = static_cast<const uint8_t*>(ldns_buffer_begin(b.get()));
  std::vector<uint8_t> out(data, data + ldns_buffer_position(b.get()));
  if (out.size() > MaxMessageLen) {
    return errors::Unexpected(errors::New("dns: message too long"));
  }
  return out;
}

Message Message::ReplyTo(const Message& request) {
  Message m;
  ldns_pkt_set_id(m.pkt_, ldns_pkt_id(request.pkt_));
  ldns_pkt_set_qr(m.pkt_, true);
  ldns_pkt_opcode op = ldns_pkt_get_opcode(request.pkt_);
  ldns_pkt_set_opcode(m.pkt_, op);
  if (op == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(m.pkt_, ldns_pkt_rd(request.pkt_));
    ldns_pkt_set_cd(m.pkt_, ldns_pkt_cd(request.pkt_));
  }
  if (request.Count(Section::Question) > 0) {
    Error err = m.Append(Section::Question, request.At(Section::Question, 0));
    (void)err;  // a fresh message has room for one question
  }
  return m;
}

uint16_t Message::ID() const { return ldns_pkt_id(pkt_); }
void Message::SetID(uint16_t id) { ldns_pkt_set_id(pkt_, id); }
uint8_t Message::Opcode() const { return static_cast<uint8_t>(ldns_pkt_get_opcode(pkt_)); }
void Message::SetOpcode(uint8_t op) {
  ldns_pkt_set_opcode(pkt_, static_cast<ldns_pkt_opcode>(op & 0x0f));
}
uint8_t Message::Rcode() const { return ldns_pkt_get_rcode(pkt_); }
void Message::SetRcode(uint8_t rcode) { ldns_pkt_set_rcode(pkt_, rcode & 0x0f); }
bool Message::Response() const { return ldns_pkt_qr(pkt_); }
void Message::SetResponse(bool v) { ldns_pkt_set_qr(pkt_, v); }
bool Message::Authoritative() const { return ldns_pkt_aa(pkt_); }
void Message::SetAuthoritative(bool v) { ldns_pkt_set_aa(pkt_, v); }
bool Message::Truncated() const { return ldns_pkt_tc(pkt_); }
void Message::SetTruncated(bool v) { ldns_pkt_set_tc(pkt_, v); }
bool Message::RecursionDesired() const { return ldns_pkt_rd(pkt_); }
void Message::SetRecursionDesired(bool v) { ldns_pkt_set_rd(pkt_, v); }
bool Message::RecursionAvailable() const { return ldns_pkt_ra(pkt_); }
void Message::SetRecursionAvailable(bool v) { ldns_pkt_set_ra(pkt_, v); }
bool Message::AuthenticatedData() const { return ldns_pkt_ad(pkt_); }
void Message::SetAuthenticatedData(bool v) { ldns_pkt_set_ad(pkt_, v); }
bool Message::CheckingDisabled() const { return ldns_pkt_cd(pkt_); }
void Message::SetCheckingDisabled(bool v) { ldns_pkt_set_cd(pkt_, v); }

size_t Message::Count(Section s) const {
  const ldns_rr_list* l = sectionList(pkt_, s);
  return l ? ldns_rr_list_rr_count(l) : 0;
}

RR Message::At(Section s, size_t i) const {
  const ldns_rr_list* l = sectionList(pkt_, s);
  const ldns_rr* rr = l ? ldns_rr_list_rr(l, i) : nullptr;
  if (rr == nullptr) throw std::out_of_range("dns: record index out of range");
  ldns_rr* c = ldns_rr_clone(rr);
  if (c == nullptr) throw std::bad_alloc();
  return RR(c);
}

std::vector<RR> Message::Records(Section s) const {
  std::vector<RR> out;
  size_t n = Count(s);
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(At(s, i));
  return out;
}

Error Message::Append(Section s, RR rr) {
  if (rr.Raw() == nullptr) return errors::New("dns: empty record");
  if (Count(s) >= 0xffff) return errors::New("dns: section full");
  ldns_rr* raw = rr.Release();
  if (s == Section::Question) ldns_rr_set_question(raw, true);
  if (!ldns_pkt_push_rr(pkt_, toLdns(s), raw)) {
    ldns_rr_free(raw);
    throw std::bad_alloc();
  }
  return {};
}

std::string Message::String() const { return takeCString(ldns_pkt2str(pkt_)); }

}  // namespace firewall::network::dnsmsg
