#include "shim/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/file.hpp"

namespace jcr {

Result<int> openDebugLog(const std::string& path) {
  // O_NONBLOCK: opening a FIFO that no process reads fails (ENXIO) instead of waiting for one.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) {
    if (errno == ENXIO) {
      return Error::text("open " + path + ": " + std::strerror(ENXIO) +
                         " (a FIFO or socket that no process reads)");
    }
    return Error::withErrno("open " + path, errno);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::withErrno("stat " + path, e);
  }
  if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return Error::text("open " + path + ": " + fileKind(st.st_mode) +
                       ", but the debug log must be a regular file or a character device");
  }
  // From here on writes wait as usual (on a terminal, say): the file status flags become O_APPEND
  // alone.
  ::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

}  // namespace jcr
