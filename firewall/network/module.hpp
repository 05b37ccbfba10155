// The module "network" (dependencies "base" and "processes"): it registers
// the debug endpoints while it prepares and, when it starts, the database
// "network", the connection metrics, the cleaner and the writer of open DNS
// requests.
#pragma once

namespace firewall::network {

// Registers the module "network" with the process-wide framework; idempotent.
void InitComponent();

}  // namespace firewall::network
