#include "foundation/structs/serial.hpp"

#include "foundation/structs/node.hpp"

namespace foundation::structs {

Error Serial::ToTree(formats::dsd::Tree& out) const {
  auto n = EncodeNode(obj_, *type_, true);
  if (!n) return n.error();
  out = std::move(*n);
  return Error();
}

Error Serial::FromTree(const formats::dsd::Tree& in) {
  // The envelope names the format in its own message.
  return DecodeNode(in, obj_, *type_, "");
}

}  // namespace foundation::structs
