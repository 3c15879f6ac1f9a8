#include "core/base/file.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/base/sys.hpp"

namespace jcr {

const char* fileKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default:
      return "not a regular file";
  }
}

Status readAll(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = sys::calls().read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno);
    }
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

Status writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = sys::calls().write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno);
    }
    if (n == 0) return Error::text("short write");
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace jcr
