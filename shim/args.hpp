// The command-line scan: the command word, the container it names, the runtime root, and, when
// the command creates a container, the bundle directory and the config file the runtime will read.
// It reads the command line with the grammar of the runtime in use: runc's (args_runc.cpp) or
// crun's (args_crun.cpp); for another runtime, what both read alike.
#pragma once

#include <span>
#include <string>

#include "core/base/result.hpp"

namespace jcr {

// The command-line grammars the shim knows.
enum class Grammar {
  runc,
  crun,
  // A runtime of another name: a command line counts only as far as runc and crun read it alike.
  unknown,
};

struct args {
  // The bundle option's value as the runtime reads it (the last one given wins); empty when the
  // command creates no container, when no bundle option is given, or when its value is empty.
  std::string bundleDirPath;
  // crun's --config (-f) of create and run, as given; empty when none (the bundle's config.json).
  std::string configFile;
  bool hasConfigFile = false;
  // The command word: the first element after the global options and their values; empty when
  // the command line ends before one.
  std::string cmd;
  // The container the command names (its first argument after the command's own options); empty
  // when it names none or the scan cannot tell (an option it does not know, crun's --regex).
  std::string containerId;
  // The global --root, the last one given; empty when none (the runtime's default root).
  std::string root;
  // A help or usage flag was given: the runtime prints help and creates nothing.
  bool help = false;
};

// The global options that the error exit needs: the runtime log file and its format.
struct GlobalOptions {
  std::string log;        // --log, the last one given; empty when none
  std::string logFormat;  // --log-format, the last one given
};

// Scans argv (element 0, the program's name, is skipped) with the grammar. Fails when the
// runtime would take a bundle or config option without its value, or (Grammar::unknown) when the
// command creates a container and runc and crun would read the bundle or config differently.
Result<args> getArgs(std::span<const char* const> argv, Grammar grammar = Grammar::runc);

// The global options of argv, read with runc's grammar; never fails.
GlobalOptions scanGlobalOptions(std::span<const char* const> argv);

// True for the commands that create a container from the bundle, "create" and "run", unless a
// help flag asks the runtime for help instead.
bool createsContainer(const args& a);

namespace detail {
Result<args> runcArgs(std::span<const char* const> argv);
Result<args> crunArgs(std::span<const char* const> argv);
GlobalOptions runcGlobalOptions(std::span<const char* const> argv);
}  // namespace detail

}  // namespace jcr
