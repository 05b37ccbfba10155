// ThreadSanitizer suppressions for the DNS-over-HTTPS tests. The system's
// libcurl and OpenSSL are not built with ThreadSanitizer: the reference
// counts that order one connection's use of a shared TLS session before
// another's release of it are invisible to it, so their frames are
// suppressed.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcrypto.so\n"
         "race:libssl.so\n"
         "race:libcurl.so\n";
}
