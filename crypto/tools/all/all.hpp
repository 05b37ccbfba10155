// Every tool of the crypto library: InitComponent fills the hash-tool
// registry and then the tool registry, in this order, before the library
// is used.
#pragma once

namespace crypto::tools::all {

// Registers the hash tools, the key-exchange tools and the standard
// primitives; idempotent.
void InitComponent();

}  // namespace crypto::tools::all
