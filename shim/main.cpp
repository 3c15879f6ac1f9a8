// The entry: settings, the runtime, debug log, command-line scan, then the create path (create
// and run) or the hand-off to the runtime.
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <span>

#include "core/base/logging.hpp"
#include "core/base/result.hpp"
#include "core/base/version.hpp"
#include "shim/args.hpp"
#include "shim/create.hpp"
#include "shim/error_exit.hpp"
#include "shim/record.hpp"
#include "shim/runc.hpp"
#include "shim/runtime.hpp"
#include "shim/settings.hpp"

namespace {

using jcr::kVersion;

// Every command but a create: to the runtime the container's create was handed to when its
// record says so, else to the runtime of the settings. A delete that succeeds removes the record.
[[noreturn]] void handOff(const jcr::args& a, const jcr::Result<jcr::Runtime>& runtime,
                          std::span<const char* const> cmdline) {
  // Its own version first, then the runtime's, as the runtime prints it.
  if (a.version) {
    const std::string line = jcr::versionLine("jentor-container-runtime") + '\n';
    ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
  }
  const jcr::LineLogger* log = jcr::fileLogger();
  const std::string dir = jcr::recordDir();
  jcr::Result<std::optional<std::string>> record = jcr::readRecord(dir, a.root, a.containerId);
  if (!record && log)
    log->printf("Runtime record not read (%s); using the runtimes setting\n",
                record.error().message().c_str());
  const bool recorded = record && record->has_value();
  if (!recorded && !runtime) jcr::exitWithError(runtime.error(), "find runc path");
  const std::string path = recorded ? **record : runtime->path;
  if (log) {
    if (recorded) log->printf("Runtime of the container's create: %s\n", path.c_str());
    log->print("Command is not \"create\", executing runc doing nothing");
  }
  if (a.cmd == "restore" && runtime)
    if (jcr::Status s = jcr::recordRuntime(a.root, a.containerId, path); !s && log)
      log->printf("Runtime not recorded: %s\n", s.error().message().c_str());
  if (a.cmd == "delete" && recorded) {
    jcr::Result<int> status = jcr::runRuntime(path, cmdline);
    if (!status) jcr::exitWithError(status.error(), "run runc binary");
    if (*status == 0)
      if (jcr::Status s = jcr::removeRecord(dir, a.root, a.containerId); !s && log)
        log->printf("Runtime record kept: %s\n", s.error().message().c_str());
    std::exit(*status);
  }
  jcr::execRuntime(path, cmdline);
}

}  // namespace

int main(int argc, char** argv) {
  // No element at all is not provided for by engines; treat element 0 as empty rather than crash.
  static const char* const kEmpty[] = {""};
  std::span<const char* const> cmdline =
      argc > 0 ? std::span<const char* const>(argv, static_cast<size_t>(argc))
               : std::span<const char* const>(kEmpty);
  jcr::setProgramName(cmdline[0]);
  jcr::setCommandLine(cmdline);

  // The command decides how much a failure to read the settings or open the debug log matters:
  // a create needs its settings, while every other command (state, kill, delete) must reach the
  // runtime whatever the settings file or the debug log are, or a running container could not be
  // stopped; it then looks for the default runtime.
  jcr::Result<jcr::config> cfg = jcr::getConfig();
  const char* pathEnv = std::getenv("PATH");
  jcr::Result<jcr::Runtime> runtime =
      jcr::findRuntime(cfg ? cfg->runtimes : jcr::config{}.runtimes, pathEnv ? pathEnv : "");
  // The command line is read as the runtime reads it.
  jcr::Result<jcr::args> a = jcr::getArgs(cmdline, runtime ? runtime->grammar : jcr::Grammar::runc);
  const bool creates = !a.ok() || jcr::createsContainer(*a);
  if (!cfg) {
    if (creates) jcr::exitWithError(cfg.error(), "fail to get config");
    handOff(*a, runtime, cmdline);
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

  if (!creates) handOff(*a, runtime, cmdline);
  if (!runtime) jcr::exitWithError(runtime.error(), "find runc path");
  if (!a) jcr::exitWithError(a.error(), "fail to get args");
  // The codec decodes on a thread of its own when the stack limit is too small for the deepest
  // input; one heap for both threads keeps that thread from opening a second malloc arena, which
  // costs memory and page faults.
  mallopt(M_ARENA_MAX, 1);
  jcr::SpecReading reading;
  reading.hasConfigFile = a->hasConfigFile;
  reading.configFile = a->configFile;
  if (runtime->grammar == jcr::Grammar::crun) reading.omit = oci::Omit::emptyUnwritten;
  jcr::createContainer(*a, *cfg, reading, runtime->path, cmdline);
}
