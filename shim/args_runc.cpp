// runc's command-line grammar (urfave/cli over Go's flag package): an option is written with one
// or two dashes, its value joined by "=" or as the next element; no abbreviations, no grouped
// short flags. Global options come before the command word; a command's own options may also
// follow its arguments (runc moves them to the front), except for exec and ps, whose options end
// at the container id; "--" ends them.
#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "shim/args.hpp"

namespace jcr::detail {
namespace {

// An option element as runc's flag parser sees it: one or two leading dashes, then the name,
// then optionally "=" and a value.
struct Option {
  std::string_view name;
  bool joined = false;  // the value follows "=" in the same element
  std::string_view value;
};

bool isOption(std::string_view e) {
  return e.size() > 1 && e[0] == '-' && e != "--";
}

Option parseOption(std::string_view e) {
  e.remove_prefix(e.starts_with("--") ? 2 : 1);
  Option o;
  size_t eq = e.find('=');
  o.name = e.substr(0, eq);
  if (eq != std::string_view::npos) {
    o.joined = true;
    o.value = e.substr(eq + 1);
  }
  return o;
}

using Names = std::span<const std::string_view>;

bool oneOf(std::string_view name, Names names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return oneOf(name, Names(names.begin(), names.size()));
}

std::string_view at(std::span<const char* const> argv, size_t i) {
  return argv[i] != nullptr ? argv[i] : "";
}

bool isHelp(const Option& o) {
  if (!oneOf(o.name, {"h", "help"})) return false;
  // A boolean flag: "-h=false" turns it off, as Go's flag parser reads it.
  return !o.joined || oneOf(o.value, {"1", "t", "T", "true", "TRUE", "True"});
}

// A command of runc 1.1: the names of its options that take a value, and whether its options end
// at its first argument.
struct Command {
  std::string_view name;
  Names valued;
  bool inOrder = false;
  bool namesContainer = true;
};

using V = std::string_view;
constexpr V kCreate[] = {"bundle", "b", "console-socket", "pid-file", "preserve-fds"};
constexpr V kExec[] = {
    "console-socket", "cwd",      "env", "e", "user",         "u",     "process", "p", "pid-file",
    "process-label",  "apparmor", "cap", "c", "preserve-fds", "cgroup"};
constexpr V kFormat[] = {"format", "f"};
constexpr V kUpdate[] = {"resources",       "r",
                         "blkio-weight",    "cpu-period",
                         "cpu-quota",       "cpu-share",
                         "cpu-rt-period",   "cpu-rt-runtime",
                         "cpuset-cpus",     "cpuset-mems",
                         "kernel-memory",   "kernel-memory-tcp",
                         "memory",          "memory-reservation",
                         "memory-swap",     "pids-limit",
                         "l3-cache-schema", "mem-bw-schema"};
constexpr V kEvents[] = {"interval"};
constexpr V kCheckpoint[] = {"image-path",  "work-path",           "parent-path", "status-fd",
                             "page-server", "manage-cgroups-mode", "empty-ns"};
constexpr V kRestore[] = {
    "console-socket", "image-path", "work-path",   "manage-cgroups-mode", "bundle", "b",
    "pid-file",       "empty-ns",   "lsm-profile", "lsm-mount-context"};
constexpr V kSpec[] = {"bundle", "b"};

constexpr Command kCommands[] = {
    {"create", kCreate},
    {"run", kCreate},
    {"exec", kExec, true},
    {"ps", kFormat, true},
    {"update", kUpdate},
    {"events", kEvents},
    {"checkpoint", kCheckpoint},
    {"restore", kRestore},
    {"delete", {}},
    {"kill", {}},
    {"state", {}},
    {"start", {}},
    {"pause", {}},
    {"resume", {}},
    {"list", kFormat, false, false},
    {"spec", kSpec, false, false},
};

// Skips runc's global options and their values; returns the index of the command word (or of the
// end) and what the caller asked for of them.
size_t skipGlobals(std::span<const char* const> argv, GlobalOptions* g, args* a) {
  size_t i = 1;
  for (; i < argv.size() && isOption(at(argv, i)); ++i) {
    Option o = parseOption(at(argv, i));
    if (isHelp(o)) a->help = true;
    if (!o.joined && oneOf(o.name, {"root", "log", "log-format", "criu", "rootless"})) {
      if (++i == argv.size()) break;
      o.value = at(argv, i);
    }
    if (o.name == "log") g->log = o.value;
    if (o.name == "log-format") g->logFormat = o.value;
    if (o.name == "root") a->root = o.value;
  }
  if (i < argv.size() && at(argv, i) == "--") ++i;
  return i;
}

}  // namespace

GlobalOptions runcGlobalOptions(std::span<const char* const> argv) {
  GlobalOptions g;
  args a;
  (void)skipGlobals(argv, &g, &a);
  return g;
}

Result<args> runcArgs(std::span<const char* const> argv) {
  args a;
  GlobalOptions g;
  size_t i = skipGlobals(argv, &g, &a);
  if (i >= argv.size()) return a;
  a.cmd = at(argv, i);
  const Command* c = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [&](const Command& k) { return k.name == a.cmd; });
  if (c == std::end(kCommands)) return a;
  const bool creates = a.cmd == "create" || a.cmd == "run";

  bool idFound = false;
  for (++i; i < argv.size() && at(argv, i) != "--"; ++i) {
    std::string_view e = at(argv, i);
    if (!isOption(e)) {
      if (!idFound && c->namesContainer) a.containerId = e;
      idFound = true;
      if (c->inOrder) break;
      continue;
    }
    Option o = parseOption(e);
    if (isHelp(o)) a.help = true;
    if (o.joined) {
      if (creates && oneOf(o.name, {"bundle", "b"})) a.bundleDirPath = o.value;
    } else if (oneOf(o.name, c->valued)) {
      if (i + 1 == argv.size()) {
        // runc answers help before it looks at the values.
        if (!creates || a.help || !oneOf(o.name, {"bundle", "b"})) break;
        return Error::text("bundle option needs an argument");
      }
      ++i;
      if (creates && oneOf(o.name, {"bundle", "b"})) a.bundleDirPath = at(argv, i);
    }
  }
  // After "--" the first element is the id when none came before.
  if (!idFound && c->namesContainer && i + 1 < argv.size() && at(argv, i) == "--")
    a.containerId = at(argv, i + 1);
  return a;
}

}  // namespace jcr::detail
