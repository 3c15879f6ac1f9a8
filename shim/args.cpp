/*
 * Picks the command-line scan for a runtime's grammar: runc and crun go straight to their own
 * scanner. For another runtime it runs both; when either reads a create, the line passes only if
 * both read the same command, help flag, bundle and container and crun sees no config file, and is
 * refused otherwise. A line neither reads as a create keeps only the command, help, root and
 * container that both agree on.
 */
#include "shim/args.hpp"

namespace jcr {
namespace {

// Gives the phrase for one grammar's reading in the refusal text.
std::string describe(const Result<args>& r) {
  if (!r) return "an error (" + r.error().message() + ")";
  if (!createsContainer(*r)) return "no create (command \"" + r->cmd + "\")";
  std::string s = "the bundle " + (r->bundleDirPath.empty() ? std::string("\".\"")
                                                            : "\"" + r->bundleDirPath + "\"");
  if (r->hasConfigFile) s += " and the config file \"" + r->configFile + "\"";
  return s + " for container \"" + r->containerId + "\"";
}

// What runc and crun both read the same way; a create only when they agree on all of it.
Result<args> common(std::span<const char* const> argv) {
  Result<args> runc = detail::runcArgs(argv);
  Result<args> crun = detail::crunArgs(argv);
  // Either grammar seeing a create is enough, so a line only one reads as a create is refused
  // rather than passed on as none.
  const bool creates = (runc && createsContainer(*runc)) || (crun && createsContainer(*crun));
  if (creates) {
    // A crun config file fails the match because runc has no such option and would read the
    // bundle's config.
    if (runc && crun && runc->cmd == crun->cmd && runc->help == crun->help &&
        runc->bundleDirPath == crun->bundleDirPath && !crun->hasConfigFile &&
        runc->containerId == crun->containerId)
      return crun;
    return Error::text("the runtime's command-line grammar is unknown, and runc would read " +
                       describe(runc) + " where crun would read " + describe(crun) +
                       "; name runc or crun in the runtimes setting, or write the command line "
                       "as both read it");
  }
  args a;
  if (runc && crun && runc->cmd == crun->cmd) {
    a.cmd = runc->cmd;
    // Neither creates a container: a create or run came with a help flag.
    a.help = runc->help || crun->help;
    // Root and container are kept only when both grammars agree; otherwise they stay empty.
    if (runc->root == crun->root && runc->containerId == crun->containerId) {
      a.root = runc->root;
      a.containerId = runc->containerId;
    }
  }
  return a;
}

}  // namespace

Result<args> getArgs(std::span<const char* const> argv, Grammar grammar) {
  switch (grammar) {
    case Grammar::runc:
      return detail::runcArgs(argv);
    case Grammar::crun:
      return detail::crunArgs(argv);
    case Grammar::unknown:
      break;
  }
  return common(argv);
}

GlobalOptions scanGlobalOptions(std::span<const char* const> argv) {
  return detail::runcGlobalOptions(argv);
}

bool createsContainer(const args& a) {
  return (a.cmd == "create" || a.cmd == "run") && !a.help;
}

}  // namespace jcr
