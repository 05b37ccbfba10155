// Internal to privnet/terminal and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "foundation/errors/errors.hpp"
#include "foundation/structs/serial.hpp"
#include "privnet/terminal/errors.hpp"

namespace privnet::terminal::detail {

using ErrorTable = std::array<Error, 256>;

// Enters a new error with that identifier and cause into the table. An
// identifier entered twice is a programming error: the program stops with
// "error with id <id> already registered".
void registerError(ErrorTable& table, uint8_t id, foundation::Error cause);

// Builds the table of registered errors; idempotent.
void initErrors();

// Loads options sent by the peer into target: any serialization format, or
// one wrapped in GZIP, which may inflate to 64 KiB at the most.
foundation::Error loadPeerOptions(std::span<const uint8_t> data, foundation::structs::Serial target);

}  // namespace privnet::terminal::detail
