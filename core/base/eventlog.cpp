/*
 * Logs event lines on a close-on-exec copy (descriptor 3 or above) of the starting standard error,
 * or on descriptor 2 until openEventLog succeeds.
 */
#include "core/base/eventlog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "core/base/logging.hpp"

namespace jcr {
namespace {
int logFd = STDERR_FILENO;
}

void openEventLog() {
  int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd >= 0) logFd = fd;
}

void logEvent(std::string_view text) {
  LineLogger(logFd).print(text);
}

}  // namespace jcr
