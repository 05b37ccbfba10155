/*
 * Turns terminal options into an init message and back, filling in defaults and checking ranges on
 * the way. Packing runs the check with defaults first, so the envelope carries the resolved
 * values. Parsing reads the version, then the envelope, then runs the same check without the
 * defaults for required fields, so a peer has to announce its flow control size. Envelopes from
 * the peer pass through a loader that bounds how far gzip data may inflate.
 */
#include "privnet/terminal/opts.hpp"

#include <span>
#include <vector>

#include "foundation/formats/dsd/dsd.hpp"
#include "foundation/formats/dsd/gzip.hpp"
#include "foundation/formats/varint/varint.hpp"
#include "foundation/structs/serial.hpp"
#include "privnet/terminal/internal.hpp"

namespace privnet::terminal {

namespace container = foundation::container;
namespace dsd = foundation::formats::dsd;
namespace structs = foundation::structs;
namespace varint = foundation::formats::varint;

namespace {

foundation::Error loadOptions(std::span<const uint8_t> data, TerminalOpts& opts) {
  return detail::loadPeerOptions(data, structs::Serial::Of(opts));
}

}  // namespace

namespace detail {

// Options fit in a few dozen bytes; a compressed envelope from the peer may
// not make us inflate more than this.
constexpr size_t kMaxDecompressedOptions = 64 * 1024;

foundation::Error loadPeerOptions(std::span<const uint8_t> data, structs::Serial target) {
  auto id = varint::Unpack8(data);
  // Only gzip needs the size cap. Other formats, and an ID that cannot be read, go to the general
  // loader with the ID still in front.
  if (!id || id->value != dsd::GZIP) return dsd::Load(data, target).err;
  auto plain = dsd::GunzipCapped(data.subspan(id->n), kMaxDecompressedOptions);
  if (!plain) return plain.error();
  auto inner = varint::Unpack8(*plain);
  if (!inner) return inner.error();
  // The decompressed bytes start with a format ID of their own. It has to name a serialization
  // format, and AUTO is refused before anything is decoded.
  if (!dsd::ValidateSerializationFormat(inner->value) || inner->value == dsd::AUTO) {
    return dsd::ErrIncompatibleFormat();
  }
  return dsd::LoadAsFormat(std::span<const uint8_t>(*plain).subspan(inner->n), inner->value,
                           target);
}

}  // namespace detail

uint32_t DefaultSize(FlowControlType t) {
  switch (t) {
    case FlowControlDefault:
    case FlowControlDFQ:
      return DefaultQueueSize;
    case FlowControlNone:
      return 10000;
  }
  // Reached by values outside the enumerators, which a uint8_t enum can hold.
  return 0;
}

uint32_t DefaultSize(SubmitControlType t) {
  switch (t) {
    case SubmitControlDefault:
    case SubmitControlPlain:
      return 0;
    case SubmitControlFair:
      return 100;
  }
  return 0;
}

structs::StructType<TerminalOpts> TerminalOpts::Describe() {
  using structs::Field;
  // Version is left out of the map because it travels in front of the envelope; ParseTerminalOpts
  // puts it back.
  return structs::Struct<TerminalOpts>(
      "terminal.TerminalOpts", Field("Version", &TerminalOpts::Version, "-"),
      Field("Encrypt", &TerminalOpts::Encrypt, "e,omitempty"),
      Field("Padding", &TerminalOpts::Padding, "p,omitempty"),
      Field("FlowControl", &TerminalOpts::FlowControl, "fc,omitempty"),
      Field("FlowControlSize", &TerminalOpts::FlowControlSize, "qs,omitempty"),
      Field("SubmitControl", &TerminalOpts::SubmitControl, "sc,omitempty"),
      Field("SubmitControlSize", &TerminalOpts::SubmitControlSize, "ss,omitempty"),
      Field("UsePriorityDataMsgs", &TerminalOpts::UsePriorityDataMsgs, "pr,omitempty"));
}

// Fields are changed as the checks proceed, so a failed call can leave some defaults already
// filled in.
Error TerminalOpts::Check(bool useDefaultsForRequired) {
  if (Version == 0 && useDefaultsForRequired) Version = maxSupportedTerminalVersion;
  if (Version < minSupportedTerminalVersion || Version > maxSupportedTerminalVersion) {
    return ErrInvalidOptions().With("unsupported terminal version {}", Version);
  }

  if (FlowControl == FlowControlDefault) {
    FlowControl = defaultFlowControl;
  } else if (FlowControl > FlowControlNone) {
    return ErrInvalidOptions().With("unknown flow control type: {}",
                                    static_cast<unsigned>(FlowControl));
  }
  // Without defaults a size of 0 stays 0 and is refused just below. With them, FlowControlNone and
  // size 0 becomes 10000.
  if (FlowControlSize == 0 && useDefaultsForRequired) FlowControlSize = DefaultSize(FlowControl);
  if (FlowControlSize == 0 || FlowControlSize > MaxQueueSize) {
    return ErrInvalidOptions().With("invalid flow control size of {}", FlowControlSize);
  }

  if (SubmitControl == SubmitControlDefault) {
    SubmitControl = defaultSubmitControl;
  } else if (SubmitControl > SubmitControlFair) {
    return ErrInvalidOptions().With("unknown submit control type: {}",
                                    static_cast<unsigned>(SubmitControl));
  }
  // Filled in regardless of the flag, so a peer may omit it: Fair with 0 becomes 100, while Plain
  // stays at 0, which is valid.
  if (SubmitControlSize == 0) SubmitControlSize = DefaultSize(SubmitControl);
  if (SubmitControlSize > MaxSubmitControlSize) {
    return ErrInvalidOptions().With("invalid submit control size of {}", SubmitControlSize);
  }
  return Error();
}

std::expected<container::Container, Error> TerminalOpts::Pack() {
  // Has to run before the dump, since it sets the version and sizes written below.
  if (Error err = Check(true)) return std::unexpected(err);
  auto envelope = dsd::Dump(structs::Serial::Of(*this), dsd::CBOR);
  if (!envelope) {
    return std::unexpected(
        ErrInternalError().With("failed to pack init message: {}", envelope.error()));
  }
  return container::Container::New(
      {container::Slice(varint::Pack8(Version)), container::Slice(std::move(*envelope))});
}

std::expected<TerminalOpts, Error> ParseTerminalOpts(container::Container c) {
  auto version = c.GetNextN8();
  if (!version) {
    return std::unexpected(ErrMalformedData().With("failed to parse version: {}", version.error()));
  }
  if (*version < minSupportedTerminalVersion || *version > maxSupportedTerminalVersion) {
    return std::unexpected(ErrUnsupportedVersion().With("requested terminal version {}", *version));
  }

  TerminalOpts opts;
  container::Slice data = c.CompileData();
  if (foundation::Error err = loadOptions(data.span(), opts)) {
    return std::unexpected(ErrMalformedData().With("failed to parse init message: {}", err));
  }
  // Set before the check, which would refuse the initial version 0.
  opts.Version = *version;
  if (Error err = opts.Check(false)) return std::unexpected(err);
  return opts;
}

// Version and flow control size are still 0 here, so Check(false) would refuse these options; Pack
// turns them into 1 and 10000.
TerminalOpts DefaultCraneControllerOpts() {
  TerminalOpts opts;
  opts.FlowControl = FlowControlNone;
  opts.SubmitControl = SubmitControlPlain;
  opts.UsePriorityDataMsgs = false;
  return opts;
}

}  // namespace privnet::terminal
