// The documented byte examples of frames, packed errors and init messages.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "privnet/terminal/errors.hpp"
#include "privnet/terminal/msg.hpp"
#include "privnet/terminal/opts.hpp"
#include "privnet/terminal/testutil_test.hpp"

namespace privnet::terminal {
namespace {

using foundation::container::Container;
using foundation::container::Slice;
using testing::Bytes;
using testing::C;
using testing::Hex;

// Gives a whole message with its length in front: "abc" as data for id 8 starts with 04, which
// counts one byte for ID and type and three data bytes. With no data the length is 1.
std::string frame(std::string_view data, uint32_t id, MsgType t) {
  Container c = Container::New({Slice::Copy(data)});
  MakeMsg(c, id, t);
  return Hex(c);
}

// Gives just the ID and type, without the length that frame shows. Both share one varint: id 128
// with type 1 makes 129, written as 81 01.
std::string idType(uint32_t id, MsgType t) {
  Container c;
  AddIDType(c, id, t);
  return Hex(c);
}

// Parsing takes the bytes it reads out of the container, so rest counts what follows them: "81 01
// ff" leaves 1. The byte 0b is 11 and splits into id 8 and type 3.
std::string parseIDType(std::string_view hex) {
  Container c = C(hex);
  auto r = ParseIDType(c);
  if (!r) return "error: " + r.error().Message();
  return fmt::format("id={} type={} rest={}", r->id, static_cast<int>(r->type), c.Length());
}

// The first "ext" in a result comes from the flag, the "[ext]" after it from the message itself,
// so the table checks both.
std::string describe(const Error& e) {
  return fmt::format("id={}{} {}", e.ID(), e.IsExternal() ? " ext" : "", e.Message());
}

// Tells a failure to read the ID, shown with "error: ", from an error that was read. The
// unregistered 63 still counts as read and comes out with id 0, while c8 02 stands for 328 and
// fails, being over 255.
std::string parseError(std::string_view hex) {
  auto r = ParseExternalError(Bytes(hex));
  if (!r) return "error: " + r.error().Message();
  return describe(*r);
}

// Takes the options by value, so Pack works on a copy and the caller's options stay as they were.
std::string pack(TerminalOpts opts) {
  auto r = opts.Pack();
  if (!r) return "error: " + r.error().Message();
  return Hex(*r);
}

// Shows the options after defaults and checks were applied, with the enums as numbers. The two
// directions differ: None without a size is packed without error, but refused for its size of 0
// when received. A missing submit size for Fair is read as 100.
std::string parseOpts(std::string_view hex) {
  auto r = ParseTerminalOpts(C(hex));
  if (!r) return "error: " + r.error().Message();
  return fmt::format("v={} fc={} qs={} sc={} ss={}", r->Version, static_cast<int>(r->FlowControl),
                     r->FlowControlSize, static_cast<int>(r->SubmitControl), r->SubmitControlSize);
}

// Starts from default options and lets the caller change a few, so a case can be written as one
// expression.
TerminalOpts with(std::function<void(TerminalOpts&)> set) {
  TerminalOpts o;
  set(o);
  return o;
}

// The wanted text is either a result or an error message behind "error: ", so good and failing
// input share one table.
struct ByteCase {
  const char* name;
  // Called in the loop at the end and not while the table is built, so a result is computed right
  // before it is compared.
  std::function<std::string()> run;
  std::string want;
};

TEST(ByteExamples, Table) {
  // Limits are tested from both sides: a flow control size of 1000000 passes and 1000001 is
  // refused, a submit size of 1000 passes and 1001 is refused.
  const ByteCase cases[] = {
      // Frames.
      {"data for op 8", [] { return frame("abc", 8, MsgTypeData); }, "04 0a 61 62 63"},
      {"empty stop for id 0", [] { return frame("", 0, MsgTypeStop); }, "01 03"},
      {"0B parses", [] { return parseIDType("0b"); }, "id=8 type=3 rest=0"},
      {"init for id 128", [] { return idType(128, MsgTypeInit); }, "81 01"},
      {"81 01 parses", [] { return parseIDType("81 01 ff"); }, "id=128 type=1 rest=1"},
      {"priority data for id 4", [] { return frame("", 4, MsgTypePriorityData); }, "01 04"},
      {"cut ID", [] { return parseIDType("81"); }, "error: varint: buf too small"},
      {"ID over 32 bits", [] { return parseIDType("80 80 80 80 10"); },
       "error: varint: encoded integer greater than 4294967295 (uint32)"},

      // Error forms.
      {"pack stopping", [] { return Hex(ErrStopping().Pack()); }, "02"},
      {"pack try again later", [] { return Hex(ErrTryAgainLater().Pack()); }, "72"},
      {"pack id 200",
       [] { return Hex(Error::Make(200, false, foundation::errors::New("x")).Pack()); }, "c8 01"},
      {"pack absent", [] { return Hex(Error().Pack()); }, ""},
      {"parse 72", [] { return parseError("72"); }, "id=114 ext [ext] try again later"},
      {"parse no bytes", [] { return parseError(""); }, "id=2 ext [ext] stopping"},
      {"parse 63 (unregistered)", [] { return parseError("63"); }, "id=0 ext [ext] unknown error"},
      {"parse C8 alone", [] { return parseError("c8"); },
       "error: failed to unpack error ID: varint: buf too small"},
      {"parse C8 02", [] { return parseError("c8 02"); },
       "error: failed to unpack error ID: varint: encoded integer greater than 255 (uint8)"},
      {"parse ignores trailing bytes", [] { return parseError("0e ff ff"); },
       "id=14 ext [ext] integrity violated"},
      {"parse 7d", [] { return parseError("7d"); }, "id=125 ext [ext] context canceled"},

      // Init messages.
      {"empty options", [] { return pack(TerminalOpts{}); },
       "01 43 a3 62 66 63 01 62 71 73 19 c3 50 62 73 63 01"},
      {"empty options read back",
       [] { return parseOpts("01 43 a3 62 66 63 01 62 71 73 19 c3 50 62 73 63 01"); },
       "v=1 fc=1 qs=50000 sc=1 ss=0"},
      {"crane controller options", [] { return pack(DefaultCraneControllerOpts()); },
       "01 43 a3 62 66 63 02 62 71 73 19 27 10 62 73 63 01"},
      {"all options",
       [] {
         // Flow control and its size are not set here and are left for Pack to fill in, as in the
         // case with empty options.
         return pack(with([](TerminalOpts& o) {
           o.Encrypt = true;
           o.Padding = 8;
           o.SubmitControl = SubmitControlFair;
           o.UsePriorityDataMsgs = true;
         }));
       },
       "01 43 a7 61 65 f5 61 70 08 62 66 63 01 62 71 73 19 c3 50 62 73 63 02 62 73 73 18 64 62 70 "
       "72 f5"},

      // Checks.
      {"None without size, packed",
       [] { return pack(with([](TerminalOpts& o) { o.FlowControl = FlowControlNone; })); },
       "01 43 a3 62 66 63 02 62 71 73 19 27 10 62 73 63 01"},
      {"None without size, received", [] { return parseOpts("01 43 a1 62 66 63 02"); },
       "error: invalid options: invalid flow control size of 0"},
      {"size 1000000", [] { return parseOpts("01 43 a2 62 66 63 01 62 71 73 1a 00 0f 42 40"); },
       "v=1 fc=1 qs=1000000 sc=1 ss=0"},
      {"size 1000001", [] { return parseOpts("01 43 a2 62 66 63 01 62 71 73 1a 00 0f 42 41"); },
       "error: invalid options: invalid flow control size of 1000001"},
      {"Fair without size", [] { return parseOpts("01 43 a2 62 71 73 08 62 73 63 02"); },
       "v=1 fc=1 qs=8 sc=2 ss=100"},
      {"submit size 1001",
       [] { return parseOpts("01 43 a3 62 71 73 08 62 73 63 02 62 73 73 19 03 e9"); },
       "error: invalid options: invalid submit control size of 1001"},
      {"submit size 1000",
       [] { return parseOpts("01 43 a3 62 71 73 08 62 73 63 02 62 73 73 19 03 e8"); },
       "v=1 fc=1 qs=8 sc=2 ss=1000"},
      {"flow control type 7", [] { return parseOpts("01 43 a2 62 66 63 07 62 71 73 08"); },
       "error: invalid options: unknown flow control type: 7"},
      {"submit control type 3", [] { return parseOpts("01 43 a2 62 71 73 08 62 73 63 03"); },
       "error: invalid options: unknown submit control type: 3"},
      // The options behind version 2 are garbage: they are never read.
      {"version 2", [] { return parseOpts("02 ff ff"); },
       "error: unsupported version: requested terminal version 2"},
      {"no version", [] { return parseOpts(""); },
       "error: malformed data: failed to parse version: varint: buf too small"},
      {"version varint too large", [] { return parseOpts("81 02"); },
       "error: malformed data: failed to parse version: varint: encoded integer greater than 255 "
       "(uint8)"},
      {"options in JSON",
       [] { return parseOpts("01 4a 7b 22 66 63 22 3a 32 2c 22 71 73 22 3a 35 7d"); },
       "v=1 fc=2 qs=5 sc=1 ss=0"},
  };
  for (const auto& c : cases) {
    // EXPECT goes on after a mismatch, so one run shows all cases that differ, each under its
    // name.
    EXPECT_EQ(c.run(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace privnet::terminal
