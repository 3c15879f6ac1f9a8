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

  // The command decides how much a failure to read the settings or open the debug log matters:
  // a create needs its settings, while every other command (state, kill, delete) must reach runc
  // whatever the settings file or the debug log are, or a running container could not be stopped.
  jcr::Result<jcr::args> a = jcr::getArgs(cmdline);
  const bool creates = !a.ok() || jcr::createsContainer(*a);
  jcr::Result<jcr::config> cfg = jcr::getConfig();
  if (!cfg) {
    if (creates) jcr::exitWithError(cfg.error(), "fail to get config");
    jcr::execRunc(cmdline);
  }
  // The debug log is diagnostics: when it cannot be opened (a rootless user, a log replaced by
  // another owner's file), the command goes on without it; a create says so once.
  if (jcr::Result<int> logFd = jcr::openDebugLog(cfg->debugFilePath)) {
    jcr::setFileLogger(*logFd);
  } else if (creates) {
    jcr::stderrLogger().print("WARNING: " + jcr::programName() + ": fail to open debug log file: " +
                              logFd.error().message() + "; going on without it");
  }
  if (const jcr::LineLogger* log = jcr::fileLogger()) {
    log->printf("Jentor-continer-runtime Version: %s\n", kVersion);
    log->printf("Running %s\n", cmdline[0]);
  }

  if (!a) jcr::exitWithError(a.error(), "fail to get args");
  if (!creates) {
    if (const jcr::LineLogger* log = jcr::fileLogger())
      log->print("Command is not \"create\", executing runc doing nothing");
    jcr::execRunc(cmdline);
  }
  // The codec decodes on a thread of its own when the stack limit is too small for the deepest
  // input; one heap for both threads keeps that thread from opening a second malloc arena, which
  // costs memory and page faults.
  mallopt(M_ARENA_MAX, 1);
  jcr::createContainer(a->bundleDirPath, *cfg, cmdline);
}
