/*
 * Checks at compile time that the handshake's cookie has five characters.
 */
#include "firewall/plugin/shared/handshake.hpp"

namespace firewall::plugin::shared {

static_assert(Handshake.cookie_value.size() == 5, "the cookie is a five-letter word");

}  // namespace firewall::plugin::shared
