// The concurrency kit in one include: Signal, Context, Channel<T>, Select,
// Ticker, WaitGroup, ErrGroup and Spawn.
#pragma once

#include "foundation/concurrency/channel.hpp"
#include "foundation/concurrency/context.hpp"
#include "foundation/concurrency/group.hpp"
#include "foundation/concurrency/select.hpp"
#include "foundation/concurrency/signal.hpp"
#include "foundation/concurrency/spawn.hpp"
#include "foundation/concurrency/ticker.hpp"
