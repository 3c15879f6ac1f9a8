/*
 * Writes log lines to a close-on-exec duplicate of standard error, or to standard error if
 * duplicating fails.
 */
#include "plugin/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "core/base/logging.hpp"

namespace plugin {
namespace {
int logFd = STDERR_FILENO;
}

void openLog() {
  int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd >= 0) logFd = fd;
}

void logLine(std::string_view text) {
  jcr::LineLogger(logFd).print(text);
}

}  // namespace plugin
