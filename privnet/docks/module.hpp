// The module "docks": owns the cranes of the process. Its start registers
// the crane metrics, its stop stops every crane.
#pragma once

#include "foundation/modules/modules.hpp"

namespace privnet::docks {

// The registered module "docks"; nullptr before registration.
foundation::modules::Module* module();

// Registers the module "docks" and the ship builders; idempotent.
void InitComponent();

namespace detail {
// Registers the module "docks" with fw (tests use a framework of their own)
// and makes it the home of the cranes' workers.
foundation::modules::Module* registerModule(foundation::modules::Framework& fw);
}  // namespace detail

}  // namespace privnet::docks
