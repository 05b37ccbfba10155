// ThreadSanitizer suppressions for tests that use gRPC. The system's gRPC and
// Abseil are not built with ThreadSanitizer, so their internal
// synchronisation is invisible to it; only their frames are suppressed.
// Add this file to the sources of a test executable.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_*\n"
         "race:libprotobuf.so\n";
}
