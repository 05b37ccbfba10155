// Fuzz target: the terminal's readers of what a peer sends.
//
// Every input is read four ways: as a sequence of message frames (length,
// ID/type, data), as a packed error from a stop message, as an init message
// with terminal options (also accepted as a peer's terminal), and as a
// sequence of duplex flow queue units (each a block: varint length, then
// the unit) delivered into a small queue. What parses must pack and parse
// again to the same value; a violated invariant aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "foundation/concurrency/context.hpp"
#include "foundation/container/container.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "privnet/terminal/errors.hpp"
#include "privnet/terminal/flow.hpp"
#include "privnet/terminal/msg.hpp"
#include "privnet/terminal/opts.hpp"
#include "privnet/terminal/terminal.hpp"

namespace container = foundation::container;
namespace terminal = privnet::terminal;
namespace varint = foundation::formats::varint;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Splits the input into compartments, as a receiving layer may hand it over.
container::Container split(std::span<const uint8_t> data) {
  size_t step = data.empty() ? 1 : (data[0] % 5) + 1;
  container::Container c;
  for (size_t i = 0; i < data.size(); i += step) {
    c.Append(container::Slice::Borrow(data.subspan(i, std::min(step, data.size() - i))));
  }
  return c;
}

void fuzzFrames(std::span<const uint8_t> data) {
  container::Container c = split(data);
  while (c.HoldsData()) {
    auto length = c.GetNextN32();
    if (!length || *length == 0) return;
    auto msg = c.GetAsContainer(*length);
    if (!msg) return;
    size_t before = msg->Length();
    auto idType = terminal::ParseIDType(*msg);
    if (!idType) {
      check(msg->Length() == before);
      return;
    }
    check((idType->id & 3) == 0 && idType->type <= terminal::MsgTypeStop);
    size_t used = before - msg->Length();
    check(used >= 1 && used <= varint::kMaxLen32);

    // Framed again, it reads back the same.
    container::Container again = container::Container::New({msg->CompileData()});
    terminal::MakeMsg(again, idType->id, idType->type);
    auto len2 = again.GetNextN32();
    check(len2 && *len2 == again.Length());
    auto idType2 = terminal::ParseIDType(again);
    check(idType2 && idType2->id == idType->id && idType2->type == idType->type);
    check(again.Length() == msg->Length());
  }
}

void fuzzError(std::span<const uint8_t> data) {
  auto parsed = terminal::ParseExternalError(data);
  if (!parsed) return;
  check(*parsed && parsed->IsExternal());
  check(terminal::RegisteredError(parsed->ID()) || parsed->ID() == 0);
  auto packed = parsed->Pack();
  auto again = terminal::ParseExternalError(packed);
  check(again && again->ID() == parsed->ID());
}

void fuzzInit(std::span<const uint8_t> data) {
  auto opts = terminal::ParseTerminalOpts(split(data));
  if (!opts) {
    check(static_cast<bool>(opts.error()));
    return;
  }
  terminal::TerminalOpts checked = *opts;
  check(!checked.Check(false) && checked == *opts);
  terminal::TerminalOpts copy = *opts;
  auto packed = copy.Pack();
  check(packed && copy == *opts);
  auto again = terminal::ParseTerminalOpts(*packed);
  check(again && *again == *opts);

  // Accepted as a peer's terminal on a crane, its batches fit into one
  // segment; options that leave no room are refused.
  auto [ctx, cancel] = foundation::concurrency::WithCancel(foundation::concurrency::Context::Background());
  auto t = terminal::TerminalBase::NewRemoteBaseTerminal(
      ctx, 8, "fuzz", nullptr, *packed,
      [](container::Container, bool) { return terminal::Error(); }, true,
      terminal::Delivery::kNeverWaits);
  if (!t) {
    check(t.error().Is(terminal::ErrInvalidOptions()) ||
          (opts->Encrypt && t.error().Is(terminal::ErrInternalError())));
    return;
  }
  check(t->terminal->Opts() == *opts);
  size_t most = t->terminal->MaxBatchLength();
  check(most > 0 && most + terminal::kMaxFramingLength <= terminal::kMaxSegmentLength);
  check(opts->Padding <= 1 || most % opts->Padding == 0);
  // Its deliveries never wait, whatever queue size the peer asked for:
  // without flow control the first units are taken; once the terminal
  // ended every one is refused.
  for (int i = 0; i < 2; ++i) {
    terminal::Error err = t->terminal->Deliver(container::Container::New({container::Slice::Copy(data)}));
    if (opts->FlowControl == terminal::FlowControlNone) {
      check(!err);
    } else {
      check(!err || err.Is(terminal::ErrMalformedData()) || err.Is(terminal::ErrQueueOverflow()));
    }
  }
  cancel();
  if (opts->FlowControl == terminal::FlowControlNone) {
    check(t->terminal->Deliver(container::Container()).Is(terminal::ErrStopping()));
  }
}

void fuzzFlowUnits(std::span<const uint8_t> data) {
  if (data.empty()) return;
  uint32_t size = (data[0] % 16) + 1;
  auto q =
      terminal::NewDuplexFlowQueue(foundation::concurrency::Context::Background(), size,
                                   [](container::Container, bool) { return terminal::Error(); });
  container::Container c = split(data.subspan(1));
  while (c.HoldsData()) {
    auto unit = c.GetNextBlockAsContainer();
    if (!unit) return;
    size_t queued = q->RecvQueueLen();
    terminal::Error err = q->Deliver(std::move(*unit));
    if (err) {
      check(err.Is(terminal::ErrMalformedData()) || err.Is(terminal::ErrQueueOverflow()));
      check(q->RecvQueueLen() == queued);
    }
    check(q->RecvQueueLen() <= size);
    if (q->RecvQueueLen() > 0 && data[0] & 0x80) (void)q->Receive().TryReceive();
  }
  (void)q->FlowStats();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  fuzzFrames(in);
  fuzzError(in);
  fuzzInit(in);
  fuzzFlowUnits(in);
  return 0;
}
