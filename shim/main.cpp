// The entry: settings, debug log, command-line scan, then the create path (create and run) or the
// hand-off to runc.
#include <malloc.h>

#include <span>

#include "core/base/logging.hpp"
#include "core/base/result.hpp"
#include "core/base/version.hpp"
#include "shim/args.hpp"
#include "shim/create.hpp"
#include "shim/error_exit.hpp"
#include "shim/runc.hpp"
#include "shim/settings.hpp"

namespace {
using jcr::kVersion;
}

int main(int argc, char** argv) {
  // No element at all is not provided for by engines; treat element 0 as empty rather than crash.
  static const char* const kEmpty[] = {""};
  std::span<const char* const> cmdline =
      argc > 0 ? std::span<const char* const>(argv, static_cast<size_t>(argc))
               : std::span<const char* const>(kEmpty);
  jcr::setProgramName(cmdline[0]);
  jcr::setCommandLine(cmdline);

  jcr::config cfg = jcr::valueOrExit(jcr::getConfig(), "fail to get config");
  int logFd = jcr::valueOrExit(jcr::openDebugLog(cfg.debugFilePath), "fail to open debug log file");
  jcr::setFileLogger(logFd);
  const jcr::LineLogger& log = *jcr::fileLogger();
  log.printf("Jentor-continer-runtime Version: %s\n", kVersion);
  log.printf("Running %s\n", cmdline[0]);

  jcr::args a = jcr::valueOrExit(jcr::getArgs(cmdline), "fail to get args");
  if (!jcr::createsContainer(a)) {
    log.print("Command is not \"create\", executing runc doing nothing");
    jcr::execRunc(cmdline);
  }
  // The codec decodes on a thread of its own (for its stack); one heap for both threads keeps
  // that thread from opening a second malloc arena, which costs memory and page faults.
  mallopt(M_ARENA_MAX, 1);
  jcr::createContainer(a.bundleDirPath, cmdline);
}
