// ThreadSanitizer suppressions for tests that use gRPC. The system's gRPC
// (with its upb), Abseil and protobuf libraries are not built with
// ThreadSanitizer, so the synchronisation that orders accesses to gRPC's own objects (servers,
// client contexts, call operations) is invisible to it. Only frames of those
// libraries and of gRPC's header-only internals are suppressed.
// Add this file to the sources of a test executable.
extern "C" const char* __tsan_default_suppressions() {
  // gRPC's own threads (its timer thread) may end without being joined
  // before the process exits.
  return "thread:grpc_core::Thread::Thread\n"
         "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_\n"
         "race:libprotobuf.so\n"
         "race:libupb.so\n"
         "race:/usr/include/grpcpp/\n"
         "race:grpc::internal::\n"
         "race:grpc::Server\n"
         "race:grpc::ClientContext\n";
}

// Suppressed races are told apart by their stacks, not their addresses: the
// list of racy addresses grows with every call object and each later race
// is looked up in it.
extern "C" const char* __tsan_default_options() { return "suppress_equal_addresses=0"; }
