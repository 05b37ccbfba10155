// The module "terminal": home of the terminals' workers and micro-tasks.
// Its start makes a new entropy feeder (for the padding terminals receive)
// and locks the operation registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "foundation/modules/modules.hpp"
#include "foundation/rng/rng.hpp"

namespace privnet::terminal {

// The registered module "terminal"; nullptr before registration.
foundation::modules::Module* module();

// Hands received padding to the entropy feeder; dropped before the module
// started.
void supplyEntropy(std::span<const uint8_t> data, int64_t entropy);

// InitComponent (errors.hpp) builds the error table, registers the module
// with the process-wide framework and the operation "debug/count".

namespace detail {

using FeederFactory = std::function<std::shared_ptr<foundation::rng::Feeder>()>;
using EntropySink = std::function<void(std::span<const uint8_t>, int64_t)>;

// Registers the module "terminal" with fw (dependency "base" when
// withBase) and makes it the terminal module. newFeeder makes the feeder
// at the start (rng::NewFeeder when empty).
foundation::modules::Module* registerModule(foundation::modules::Framework& fw, bool withBase,
                                            FeederFactory newFeeder);

// Receives padding instead of the feeder (tests); empty restores the feeder.
void setEntropySinkForTesting(EntropySink sink);

// Registers "debug/count"; idempotent.
void registerCounterOp();

}  // namespace detail

}  // namespace privnet::terminal
