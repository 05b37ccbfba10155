// Mutual TLS material of the plugin process facility.
//
// A host that asks for mutual TLS hands the plugin its client certificate
// (PEM, in PLUGIN_CLIENT_CERT); the plugin answers with a fresh self-signed
// certificate for "localhost" in its handshake line. Each end then trusts
// exactly the other end's certificate, on the main connection and on every
// brokered one.
#pragma once

#include <string>

#include "foundation/errors/errors.hpp"

namespace firewall::plugin::process {

struct TLSConfig {
  std::string cert_pem;     // our certificate
  std::string key_pem;      // its private key
  std::string peer_ca_pem;  // the one certificate we trust for the other end
};

struct SelfSigned {
  std::string cert_pem;
  std::string cert_der;
  std::string key_pem;
};

// GenerateSelfSigned makes a P-256 key and a self-signed certificate for
// "localhost", usable by servers and clients.
foundation::Result<SelfSigned> GenerateSelfSigned();

// CheckCertPEM reports whether pem holds one certificate.
foundation::Error CheckCertPEM(const std::string& pem);

// DerToPem wraps a DER certificate in PEM armour.
std::string DerToPem(std::string_view der);

}  // namespace firewall::plugin::process
