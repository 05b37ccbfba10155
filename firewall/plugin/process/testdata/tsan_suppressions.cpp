// ThreadSanitizer suppressions for the facility's tests. The system's gRPC
// (with its upb), Abseil, protobuf and OpenSSL are not built with ThreadSanitizer, so their internal
// synchronisation is invisible to it: their frames are suppressed, and so is
// gRPC's header code reading buffers that gRPC core filled on another thread.
extern "C" const char* __tsan_default_suppressions() {
  // gRPC's own threads (its timer thread) may end without being joined
  // before the process exits.
  return "thread:grpc_core::Thread::Thread\n"
         "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_*\n"
         "race:libprotobuf.so\n"
         "race:libupb.so\n"
         "race:libcrypto.so\n"
         "race:libssl.so\n"
         "race:/usr/include/grpcpp/\n";
}

// Suppressed races are told apart by their stacks, not their addresses: the
// list of racy addresses grows with every call object and each later race
// is looked up in it.
extern "C" const char* __tsan_default_options() { return "suppress_equal_addresses=0"; }
