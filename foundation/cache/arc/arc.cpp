/*
 * Gives caches a default clock that wall-clock changes cannot move.
 */
#include "foundation/cache/arc/arc.hpp"

namespace foundation::cache::arc {

Clock SystemClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace foundation::cache::arc
