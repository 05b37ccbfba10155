/*
 * Registers the module "cabin", whose preparation loads the exchange key tools and then the public
 * hub options, after initializing the components it builds on.
 */
#include <mutex>

#include "crypto/crypto.hpp"
#include "foundation/config/module.hpp"
#include "foundation/modules/modules.hpp"
#include "foundation/rng/rng.hpp"
#include "privnet/cabin/identity.hpp"
#include "privnet/cabin/publichub.hpp"
#include "privnet/conf/conf.hpp"

namespace privnet::cabin {

Error prepModule() {
  // A failure here ends preparation before any public hub option is registered.
  if (Error err = loadExchKeyTools()) return err;
  return prep();
}

void InitComponent() {
  static std::once_flag once;
  // Repeated calls do nothing, so the module is registered once.
  std::call_once(once, [] {
    foundation::modules::InitComponent();
    foundation::rng::InitComponent();
    foundation::config::InitComponent();
    crypto::InitComponent();
    conf::InitComponent();
    (void)foundation::modules::Default().Register("cabin", [] { return prepModule(); }, nullptr,
                                                  nullptr, {"base", "rng"});
  });
}

}  // namespace privnet::cabin
