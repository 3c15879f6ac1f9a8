// Fault injection through the system-call seam (core/base/sys.hpp): a call fails with an error
// number (every call, or only the n-th, from 1), stops short, or moves nothing; every other call
// goes to the real system call. Install the table with jcr::sys::ScopedCalls(Faults::table()).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/base/sys.hpp"

namespace testsys {

// How the calls that do not fail behave all along.
// How the calls that do not fail behave all along.
struct Shape {
  size_t readLimit = 0;         // 0: none; else every read moves at most this many bytes
  size_t writeLimit = 0;        // the same for writes
  bool fchownPretends = false;  // fchown succeeds without changing the owner (no root needed)
};

struct Faults {
  static inline Shape shape;
  static inline int readCalls, writeCalls, truncCalls, seekCalls, fsyncCalls;
  // The n-th call (0: none) fails: a write with writeErr (ENOSPC when 0), a truncate with EIO, a
  // seek with ESPIPE; or a read or write is interrupted (EINTR), or a write moves nothing.
  static inline int writeFailAt, truncFailAt, seekFailAt, readEintrAt, writeEintrAt, writeZeroAt;
  // The error number the calls fail with, 0 to let them through; writeErr without writeFailAt
  // fails every write.
  static inline int writeErr, mkostempErr, fchownErr, fchmodErr, fgetxattrErr, fsetxattrErr,
      fsyncErr, renameErr;
  static inline std::string lastTemp;  // the name the last mkostemp call tried

  static void reset(Shape s = {}) {
    shape = s;
    readCalls = writeCalls = truncCalls = seekCalls = fsyncCalls = 0;
    writeFailAt = truncFailAt = seekFailAt = readEintrAt = writeEintrAt = writeZeroAt = 0;
    writeErr = mkostempErr = fchownErr = fchmodErr = fgetxattrErr = fsetxattrErr = fsyncErr =
        renameErr = 0;
    lastTemp.clear();
  }

  static jcr::sys::Calls table() {
    jcr::sys::Calls c = jcr::sys::calls();
    c.read = [](int fd, void* buf, size_t n) -> ssize_t {
      if (++readCalls == readEintrAt) return errno = EINTR, -1;
      return ::read(fd, buf, shape.readLimit ? std::min(n, shape.readLimit) : n);
    };
    c.write = [](int fd, const void* buf, size_t n) -> ssize_t {
      ++writeCalls;
      if (writeFailAt ? writeCalls == writeFailAt : writeErr != 0)
        return errno = writeErr ? writeErr : ENOSPC, -1;
      if (writeCalls == writeEintrAt) return errno = EINTR, -1;
      if (writeCalls == writeZeroAt) return 0;
      return ::write(fd, buf, shape.writeLimit ? std::min(n, shape.writeLimit) : n);
    };
    c.ftruncate = [](int fd, off_t len) {
      if (++truncCalls == truncFailAt) return errno = EIO, -1;
      return ::ftruncate(fd, len);
    };
    c.lseek = [](int fd, off_t off, int whence) -> off_t {
      if (++seekCalls == seekFailAt) return errno = ESPIPE, -1;
      return ::lseek(fd, off, whence);
    };
    c.mkostemp = [](char* tmpl, int flags) {
      if (mkostempErr) return errno = mkostempErr, -1;
      int fd = ::mkostemp(tmpl, flags);
      lastTemp = tmpl;
      return fd;
    };
    c.fchown = [](int fd, uid_t u, gid_t g) {
      if (fchownErr) return errno = fchownErr, -1;
      return shape.fchownPretends ? 0 : ::fchown(fd, u, g);
    };
    c.fchmod = [](int fd, mode_t m) {
      return fchmodErr ? (errno = fchmodErr, -1) : ::fchmod(fd, m);
    };
    c.fgetxattr = [](int fd, const char* name, void* v, size_t n) -> ssize_t {
      return fgetxattrErr ? (errno = fgetxattrErr, -1) : ::fgetxattr(fd, name, v, n);
    };
    c.fsetxattr = [](int fd, const char* name, const void* v, size_t n, int flags) {
      return fsetxattrErr ? (errno = fsetxattrErr, -1) : ::fsetxattr(fd, name, v, n, flags);
    };
    c.fsync = [](int fd) {
      ++fsyncCalls;
      return fsyncErr ? (errno = fsyncErr, -1) : ::fsync(fd);
    };
    c.rename = [](const char* from, const char* to) {
      return renameErr ? (errno = renameErr, -1) : ::rename(from, to);
    };
    return c;
  }
};

}  // namespace testsys
