// The command-line scan: runc's command word and, when that command creates a container, the
// bundle directory runc will use. It reads the command line with runc's own grammar.
#pragma once

#include <span>
#include <string>

#include "core/base/result.hpp"

namespace jcr {

struct args {
  // The bundle option's value as runc reads it (the last one given wins); empty when the command
  // creates no container, when no bundle option is given, or when its value is empty.
  std::string bundleDirPath;
  // The command word: the first element after runc's global options and their values; empty when
  // the command line ends before one.
  std::string cmd;
  // A help flag was given (-h, --help, -help; among runc's global options or a create's or run's
  // own): runc prints help and creates nothing.
  bool help = false;
};

// runc's global options that the error exit needs: the runtime log file and its format.
struct GlobalOptions {
  std::string log;        // --log, the last one given; empty when none
  std::string logFormat;  // --log-format, the last one given
};

// Scans argv (element 0, the program's name, is skipped). Global options are skipped with their
// values (--root, --log, --log-format, --criu and --rootless take one; written with one or two
// dashes, the value joined by "=" or as the next element). Only after "create" and "run" are the
// command's own options read, up to "--": the bundle option in every form runc accepts (--bundle,
// -bundle, -b, -b=D, ...), skipping the values of --console-socket, --pid-file and --preserve-fds.
// Fails when a bundle option of create or run is the last element.
Result<args> getArgs(std::span<const char* const> argv);

// The global options of argv, read with the same grammar; never fails.
GlobalOptions scanGlobalOptions(std::span<const char* const> argv);

// True for the commands that create a container from the bundle, "create" and "run", unless a
// help flag asks runc for help instead.
bool createsContainer(const args& a);

}  // namespace jcr
