// ThreadSanitizer's settings for the plugin and its tests, built in when JCR_TSAN is on.
//
// Debian's gRPC, absl and protobuf are not instrumented: ThreadSanitizer does not see their locks,
// so every copy or free they make of a buffer another thread filled looks like a race. Accesses
// made inside those libraries are left out; every access of code built here is still checked.
extern "C" const char* __tsan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "ignore_noninstrumented_modules=1";
}
