// Terminal options, announced by the opening side in its init message.
//
// Init message:
//   version  varint of an 8-bit value (01 for version 1, the only one)
//   options  a serialization envelope (foundation/formats/dsd): written as
//            'C' (43) and a CBOR map; read in any format the envelope reads
//
// CBOR keys (left out when zero or false):
//   "e"  Encrypt              "p"  Padding
//   "fc" FlowControl          "qs" FlowControlSize
//   "sc" SubmitControl        "ss" SubmitControlSize
//   "pr" UsePriorityDataMsgs
//
// Empty options pack to 01 43 A3 62 66 63 01 62 71 73 19 C3 50 62 73 63 01
// (DFQ with 50000, Plain with submit size 0).
#pragma once

#include <cstdint>
#include <expected>

#include "foundation/container/container.hpp"
#include "foundation/structs/structs.hpp"
#include "privnet/terminal/errors.hpp"

namespace privnet::terminal {

inline constexpr uint8_t minSupportedTerminalVersion = 1;
inline constexpr uint8_t maxSupportedTerminalVersion = 1;

enum FlowControlType : uint8_t {
  FlowControlDefault = 0,  // stands for defaultFlowControl
  FlowControlDFQ = 1,      // the duplex flow queue
  FlowControlNone = 2,     // direct delivery
};
inline constexpr FlowControlType defaultFlowControl = FlowControlDFQ;

enum SubmitControlType : uint8_t {
  SubmitControlDefault = 0,  // stands for defaultSubmitControl
  SubmitControlPlain = 1,
  SubmitControlFair = 2,
};
inline constexpr SubmitControlType defaultSubmitControl = SubmitControlPlain;

inline constexpr uint32_t DefaultQueueSize = 50000;
inline constexpr uint32_t MaxQueueSize = 1000000;
inline constexpr uint32_t MaxSubmitControlSize = 1000;

// Default queue size of a flow control type: 50000 for DFQ and the default,
// 10000 for None, 0 for any other value.
uint32_t DefaultSize(FlowControlType t);
// Default size of a submit control type: 100 for Fair, 0 for any other value.
uint32_t DefaultSize(SubmitControlType t);

struct TerminalOpts {
  uint8_t Version = 0;  // terminal protocol version; written in front of the map
  bool Encrypt = false;
  uint16_t Padding = 0;  // pad batches to a multiple of this; 0: no padding
  FlowControlType FlowControl = FlowControlDefault;
  uint32_t FlowControlSize = 0;  // also the capacity of the submit queue
  SubmitControlType SubmitControl = SubmitControlDefault;
  uint32_t SubmitControlSize = 0;  // checked and exchanged only
  bool UsePriorityDataMsgs = false;

  // Checks the options and fills defaults in place; with
  // useDefaultsForRequired also the version and the flow control size.
  // Failures are ErrInvalidOptions.
  Error Check(bool useDefaultsForRequired);

  // Pack checks with defaults (changing the options) and returns the init
  // message as two compartments: version, envelope.
  std::expected<foundation::container::Container, Error> Pack();

  static foundation::structs::StructType<TerminalOpts> Describe();

  friend bool operator==(const TerminalOpts&, const TerminalOpts&) = default;
};

// ParseTerminalOpts reads an init message and checks it without defaults.
// Errors: ErrMalformedData (version or options unreadable),
// ErrUnsupportedVersion (before the options are read), ErrInvalidOptions.
std::expected<TerminalOpts, Error> ParseTerminalOpts(foundation::container::Container c);

// The options of a crane's controller terminal: no flow control, plain
// submit control, no priority data messages; the rest is filled in when
// the options are packed.
TerminalOpts DefaultCraneControllerOpts();

}  // namespace privnet::terminal
