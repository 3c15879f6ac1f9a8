// The decoding thread with a stack large enough for the deepest input (see large_stack.hpp).
// Golden case: depth-20000-array; the tests OciDecodeDepth and oci_small_stack.
#include "core/oci/large_stack.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace oci::detail {

namespace {

// 10000 levels take about 1 MiB of stack in an optimised build and about 4 MiB unoptimised;
// the address sanitizer makes frames several times larger. Pages a decode does not touch cost
// nothing but address space.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackSize = size_t{128} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kStackSize = size_t{128} << 20;
#else
constexpr size_t kStackSize = size_t{16} << 20;
#endif
#else
constexpr size_t kStackSize = size_t{16} << 20;
#endif

// Whether the calling thread can take the deepest input on its own stack: the main thread, whose
// stack grows up to the soft limit, when that limit is at least half the decoding thread's stack
// (the common 8 MiB). Starting a thread costs a create about a millisecond on a large config, so
// the thread is kept for small limits and for other threads, whose stacks are fixed.
bool ownStackSuffices() {
  if (kStackSize > (size_t{16} << 20) || gettid() != getpid()) return false;
  struct rlimit limit {};
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return false;
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kStackSize / 2;
}

struct Job {
  void (*fn)(void*);
  void* arg;
};

void* runJob(void* job) {
  auto* j = static_cast<Job*>(job);
  j->fn(j->arg);
  return nullptr;
}

}  // namespace

jcr::Status runOnLargeStack(void (*fn)(void*), void* arg) {
  if (ownStackSuffices()) {
    fn(arg);
    return {};
  }
  Job job{fn, arg};
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kStackSize);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, runJob, &job);
    if (rc == 0) rc = pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0)
    return jcr::Error::text("cannot start the decoding thread with a stack of " +
                            std::to_string(kStackSize >> 20) + " MiB: " + std::strerror(rc) +
                            " (check the memory and thread limits, ulimit -v and -u)");
  return {};
}

}  // namespace oci::detail
