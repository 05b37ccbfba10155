/*
 * Chains three component initialisers, hash tools first, and keeps no state of its own.
 */
#include "crypto/tools/all/all.hpp"

#include "crypto/hashtools/hashtools.hpp"
#include "crypto/tools/ecdh/ecdh.hpp"
#include "crypto/tools/stdprims/stdprims.hpp"

namespace crypto::tools::all {

void InitComponent() {
  hashtools::InitComponent();
  ecdh::InitComponent();
  stdprims::InitComponent();
}

}  // namespace crypto::tools::all
