// A thin seam over the system calls whose failure the create path and the file replacement must
// survive. Production code calls them through sys::calls(); a test copies the table, swaps single
// entries to make a call fail, stop short or end the process, and installs the copy with
// ScopedCalls.
#pragma once

#include <sys/types.h>

namespace jcr::sys {

struct Calls {
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  int (*ftruncate)(int fd, off_t length);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*mkostemp)(char* pathTemplate, int flags);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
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
