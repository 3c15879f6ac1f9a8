// A thin seam over the system calls whose failure the create path must survive. Production code
// calls them through sys::calls(); a test swaps single entries to make a call fail or stop short.
#pragma once

#include <sys/types.h>

namespace jcr::sys {

struct Calls {
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  int (*ftruncate)(int fd, off_t length);
  off_t (*lseek)(int fd, off_t offset, int whence);
};

// The process-wide table, holding the real calls until a test changes it.
Calls& calls();

// Swaps the table for the lifetime of the object and puts the previous one back afterwards.
class ScopedCalls {
 public:
  explicit ScopedCalls(const Calls& replacement) : saved_(calls()) { calls() = replacement; }
  ~ScopedCalls() { calls() = saved_; }
  ScopedCalls(const ScopedCalls&) = delete;
  ScopedCalls& operator=(const ScopedCalls&) = delete;

 private:
  Calls saved_;
};

}  // namespace jcr::sys
