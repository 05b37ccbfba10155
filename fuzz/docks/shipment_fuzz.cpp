// Fuzz target: the crane's reader of what a peer writes to the ship.
//
// The input is a byte stream read as shipments (in reads of a size chosen by
// the first byte) whose contents go through the segment reader; every
// segment is parsed for its terminal ID and type. Invariants: no shipment
// content exceeds the framing limit, no segment exceeds the segment limit,
// the reader holds no more than one segment plus one shipment, and the
// stream is never read past its end. Every shipment is also read as a
// client's start handshake message, as a server reads it, and the start
// messages' letter or controller options are parsed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/letter.hpp"
#include "foundation/container/container.hpp"
#include "privnet/docks/crane_start.hpp"
#include "privnet/docks/shipment.hpp"
#include "privnet/terminal/msg.hpp"
#include "privnet/terminal/opts.hpp"

namespace container = foundation::container;
namespace docks = privnet::docks;
namespace terminal = privnet::terminal;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  size_t step = in.empty() ? 1 : (in[0] % 7) + 1;
  size_t pos = 0;
  int readsAtEnd = 0;
  docks::ReadFunc read = [&](std::span<uint8_t> buf) -> foundation::Result<size_t> {
    size_t n = std::min({buf.size(), step, in.size() - pos});
    if (n == 0) ++readsAtEnd;
    std::copy_n(in.begin() + static_cast<ptrdiff_t>(pos), n, buf.begin());
    pos += n;
    return n;
  };

  docks::SegmentReader reader;
  for (;;) {
    auto shipment = docks::ReadShipment(read);
    if (!shipment) break;
    check(shipment->Length() >= 1 && shipment->Length() <= docks::kMaxShipmentLength);
    size_t shipmentLength = shipment->Length();
    if (auto msg = docks::ReadCraneMsg(*shipment)) {
      if (msg->type == docks::CraneMsgTypeStartEncrypted) {
        (void)crypto::LetterFromWire(msg->rest);
      } else if (msg->type == docks::CraneMsgTypeStartUnencrypted) {
        (void)terminal::ParseTerminalOpts(msg->rest);
      }
    } else {
      check(msg.error().Is(terminal::ErrMalformedData()));
    }
    auto err = reader.Feed(std::move(*shipment), [](container::Container segment) {
      check(segment.Length() <= docks::kMaxSegmentLength);
      (void)terminal::ParseIDType(segment);
    });
    if (err) {
      check(err.Is(terminal::ErrMalformedData()));
      break;
    }
    check(reader.Held() <= docks::kMaxSegmentLength + shipmentLength + 5);
  }
  check(readsAtEnd <= 1);
  return 0;
}
