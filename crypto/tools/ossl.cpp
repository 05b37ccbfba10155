#include "crypto/tools/ossl.hpp"

#include <openssl/err.h>

#include <string>

namespace crypto::tools::ossl {

foundation::Error Error(std::string_view what) {
  std::string text(what);
  // The earliest entry names the cause; later ones are callers' context.
  if (unsigned long code = ERR_peek_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    text += ": ";
    text += reason != nullptr ? reason : buf;
  }
  ERR_clear_error();
  return foundation::errors::New(std::move(text));
}

void Clear() { ERR_clear_error(); }

}  // namespace crypto::tools::ossl
