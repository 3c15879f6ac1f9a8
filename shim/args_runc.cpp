#include "shim/args.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

namespace jcr {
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

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view at(std::span<const char* const> argv, size_t i) {
  return argv[i] != nullptr ? argv[i] : "";
}

bool isHelp(const Option& o) {
  if (!oneOf(o.name, {"h", "help"})) return false;
  // A boolean flag: "-h=false" turns it off, as Go's flag parser reads it.
  return !o.joined || oneOf(o.value, {"1", "t", "T", "true", "TRUE", "True"});
}

// Skips runc's global options and their values; returns the index of the command word (or of the
// end) and what the caller asked for of them.
size_t skipGlobals(std::span<const char* const> argv, GlobalOptions* g, bool* help) {
  size_t i = 1;
  for (; i < argv.size() && isOption(at(argv, i)); ++i) {
    Option o = parseOption(at(argv, i));
    if (isHelp(o)) *help = true;
    if (!o.joined && oneOf(o.name, {"root", "log", "log-format", "criu", "rootless"})) {
      if (++i == argv.size()) break;
      o.value = at(argv, i);
    }
    if (o.name == "log") g->log = o.value;
    if (o.name == "log-format") g->logFormat = o.value;
  }
  if (i < argv.size() && at(argv, i) == "--") ++i;
  return i;
}

}  // namespace

GlobalOptions scanGlobalOptions(std::span<const char* const> argv) {
  GlobalOptions g;
  bool help = false;
  (void)skipGlobals(argv, &g, &help);
  return g;
}

Result<args> getArgs(std::span<const char* const> argv) {
  args a;
  GlobalOptions g;
  size_t i = skipGlobals(argv, &g, &a.help);
  if (i >= argv.size()) return a;
  a.cmd = at(argv, i);
  if (a.cmd != "create" && a.cmd != "run") return a;

  // runc moves a command's options in front of its arguments before reading them, so options
  // after the container id count as well; "--" ends them.
  for (++i; i < argv.size() && at(argv, i) != "--"; ++i) {
    if (!isOption(at(argv, i))) continue;
    Option o = parseOption(at(argv, i));
    if (isHelp(o)) a.help = true;
    if (o.joined) {
      if (oneOf(o.name, {"bundle", "b"})) a.bundleDirPath = o.value;
    } else if (oneOf(o.name, {"bundle", "b"})) {
      if (i + 1 == argv.size()) {
        // runc answers help before it looks at the values.
        if (a.help) return a;
        return Error::text("bundle option needs an argument");
      }
      a.bundleDirPath = at(argv, ++i);
    } else if (oneOf(o.name, {"console-socket", "pid-file", "preserve-fds"})) {
      ++i;
    }
  }
  return a;
}

bool createsContainer(const args& a) {
  return (a.cmd == "create" || a.cmd == "run") && !a.help;
}

}  // namespace jcr
