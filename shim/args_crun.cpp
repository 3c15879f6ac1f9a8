// crun's command-line grammar (glibc's argp over getopt_long, in order): a long option has two
// dashes and may be abbreviated to any prefix that names one option; its value is joined by "="
// or, when it needs one, the next element. Short options have one dash and may be grouped; a
// value is the rest of the element (-bDIR) or the next element. Options end at the first element
// that is not one, at both levels: the global options at the command word, a command's options
// at its container id. Every level also takes argp's own -?, --help, --usage and --program-name.
#include <algorithm>
#include <string_view>

#include "shim/args.hpp"

namespace jcr::detail {
namespace {

enum class Value { none, required, optional };

struct Opt {
  std::string_view name;  // the long name; empty: a short option only
  char letter = 0;        // the short name; 0: none
  Value value = Value::none;
};

using Opts = std::span<const Opt>;

constexpr Value N = Value::none, R = Value::required, O = Value::optional;

// crun 1.8's global options.
constexpr Opt kGlobal[] = {{"debug", 0, N},    {"cgroup-manager", 0, R}, {"systemd-cgroup", 0, N},
                           {"log", 0, R},      {"log-format", 0, R},     {"root", 0, R},
                           {"rootless", 0, R}, {"version", 'v', N},      {"", 'V', N}};

// argp's options of every level (program-name and HANG are hidden from --help).
constexpr Opt kArgp[] = {{"help", '?', N}, {"usage", 0, N}, {"program-name", 0, R}, {"HANG", 0, O}};

struct Command {
  std::string_view name;
  Opts opts;
  bool namesContainer = true;
};

constexpr Opt kCreate[] = {
    {"bundle", 'b', R}, {"config", 'f', R}, {"console-socket", 0, R}, {"preserve-fds", 0, R},
    {"no-pivot", 0, N}, {"pid-file", 0, R}, {"no-subreaper", 0, N},   {"no-new-keyring", 0, N}};
constexpr Opt kRun[] = {{"bundle", 'b', R},     {"config", 'f', R},       {"console-socket", 0, R},
                        {"preserve-fds", 0, R}, {"no-pivot", 0, N},       {"pid-file", 0, R},
                        {"no-subreaper", 0, N}, {"no-new-keyring", 0, N}, {"detach", 'd', N}};
constexpr Opt kDelete[] = {{"force", 'f', N}, {"regex", 'r', N}};
constexpr Opt kKill[] = {{"all", 'a', N}, {"regex", 'r', N}};
constexpr Opt kExec[] = {
    {"console-socket", 0, R}, {"tty", 't', O},    {"process", 'p', R},    {"cwd", 0, R},
    {"cgroup", 0, R},         {"detach", 'd', N}, {"user", 'u', R},       {"env", 'e', R},
    {"cap", 'c', R},          {"pid-file", 0, R}, {"preserve-fds", 0, R}, {"no-new-privs", 0, N},
    {"process-label", 0, R},  {"apparmor", 0, R}};
constexpr Opt kUpdate[] = {
    {"resources", 'r', R},        {"blkio-weight", 0, R},      {"cpu-period", 0, R},
    {"cpu-quota", 0, R},          {"cpu-share", 0, R},         {"cpu-rt-period", 0, R},
    {"cpu-rt-runtime", 0, R},     {"cpuset-cpus", 0, R},       {"cpuset-mems", 0, R},
    {"kernel-memory", 0, R},      {"kernel-memory-tcp", 0, R}, {"memory", 0, R},
    {"memory-reservation", 0, R}, {"memory-swap", 0, R},       {"pids-limit", 0, R}};
constexpr Opt kPs[] = {{"format", 'f', R}};
constexpr Opt kCheckpoint[] = {{"image-path", 0, R},    {"work-path", 0, R},
                               {"leave-running", 0, N}, {"tcp-established", 0, N},
                               {"ext-unix-sk", 0, N},   {"shell-job", 0, N},
                               {"file-locks", 0, N},    {"parent-path", 0, R},
                               {"pre-dump", 0, N},      {"manage-cgroups-mode", 0, R}};
constexpr Opt kRestore[] = {
    {"bundle", 'b', R},        {"image-path", 0, R},         {"work-path", 0, R},
    {"tcp-established", 0, N}, {"ext-unix-sk", 0, N},        {"shell-job", 0, N},
    {"detach", 'd', N},        {"pid-file", 0, R},           {"console-socket", 0, R},
    {"file-locks", 0, N},      {"manage-cgroups-mode", 0, R}};
constexpr Opt kList[] = {{"quiet", 'q', N}, {"format", 'f', R}};
constexpr Opt kSpec[] = {{"bundle", 'b', R}, {"file", 'f', R}, {"rootless", 0, N}};

constexpr Command kCommands[] = {
    {"create", kCreate},
    {"run", kRun},
    {"delete", kDelete},
    {"kill", kKill},
    {"exec", kExec},
    {"state", {}},
    {"start", {}},
    {"pause", {}},
    {"resume", {}},
    {"update", kUpdate},
    {"ps", kPs},
    {"checkpoint", kCheckpoint},
    {"restore", kRestore},
    {"list", kList, false},
    {"spec", kSpec, false},
};
std::string_view at(std::span<const char* const> argv, size_t i) {
  return argv[i] != nullptr ? argv[i] : "";
}

// One option as read, with its value.
struct Read {
  const Opt* opt = nullptr;
  std::string_view value;
};

// The options of one level, read from element i on in order: calls take(read) for each option,
// and returns the index of the first element that is not an option (or of the end), or an error
// as crun would refuse the line.
template <class Take>
Result<size_t> readLevel(std::span<const char* const> argv, size_t i, const Opts& own, Take take) {
  // The level's own options, then argp's.
  const Opts levels[] = {own, kArgp};
  auto each = [&levels](auto fn) {
    for (Opts level : levels)
      for (const Opt& o : level) fn(&o);
  };
  for (; i < argv.size(); ++i) {
    std::string_view e = at(argv, i);
    if (e == "--") return i + 1;
    if (e.size() < 2 || e[0] != '-') return i;
    if (e[1] == '-') {
      std::string_view body = e.substr(2);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      const Opt* match = nullptr;
      each([&](const Opt* o) {
        if (!o->name.empty() && o->name == name) match = o;
      });
      const Opt* other = nullptr;
      if (match == nullptr) {
        each([&](const Opt* o) {
          if (o->name.empty() || !o->name.starts_with(name)) return;
          (match == nullptr ? match : other) = o;
        });
        if (other != nullptr)
          return Error::text("option " + std::string(e) + " is ambiguous: it abbreviates --" +
                             std::string(match->name) + " and --" + std::string(other->name));
      }
      if (match == nullptr) return Error::text("unrecognized option " + std::string(e));
      Read r{match, {}};
      if (eq != std::string_view::npos) {
        if (match->value == Value::none)
          return Error::text("option --" + std::string(match->name) + " takes no value");
        r.value = body.substr(eq + 1);
      } else if (match->value == Value::required) {
        if (i + 1 == argv.size())
          return Error::text("option --" + std::string(match->name) + " needs a value");
        r.value = at(argv, ++i);
      }
      take(r);
      continue;
    }
    // A group of short options; one that takes a value ends the group.
    for (size_t k = 1; k < e.size(); ++k) {
      const Opt* found = nullptr;
      each([&](const Opt* o) {
        if (found == nullptr && o->letter == e[k]) found = o;
      });
      if (found == nullptr)
        return Error::text("invalid option -" + std::string(1, e[k]) + " in " + std::string(e));
      Read r{found, {}};
      if (found->value != Value::none) {
        r.value = e.substr(k + 1);
        if (r.value.empty() && found->value == Value::required) {
          if (i + 1 == argv.size())
            return Error::text("option -" + std::string(1, e[k]) + " needs a value");
          r.value = at(argv, ++i);
        }
        take(r);
        break;
      }
      take(r);
    }
  }
  return i;
}

bool isHelp(const Read& r) {
  return r.opt->name == "help" || r.opt->name == "usage";
}

}  // namespace

Result<args> crunArgs(std::span<const char* const> argv) {
  args a;
  Result<size_t> globals = readLevel(argv, 1, kGlobal, [&](const Read& r) {
    if (isHelp(r) || r.opt->letter == 'v' || r.opt->letter == 'V') a.help = true;
    if (r.opt->name == "root") a.root = r.value;
  });
  if (!globals) {
    // crun refuses the line before it looks at the command, so nothing is created; but where the
    // scan may have gone wrong, a line that may be a create is not handed over unread.
    for (size_t k = 1; k < argv.size(); ++k)
      if (at(argv, k) == "create" || at(argv, k) == "run")
        return Error::text("crun would refuse the command line: " + globals.error().message());
    return a;
  }
  if (*globals >= argv.size() || a.help) return a;
  size_t i = *globals;
  a.cmd = at(argv, i);
  const Command* c = std::find_if(std::begin(kCommands), std::end(kCommands),
                                  [&](const Command& k) { return k.name == a.cmd; });
  if (c == std::end(kCommands)) return a;
  const bool creates = a.cmd == "create" || a.cmd == "run";
  bool regex = false;
  // The command's parser sees the command word as element 0.
  Result<size_t> first = readLevel(argv, i + 1, c->opts, [&](const Read& r) {
    if (isHelp(r)) a.help = true;
    if (r.opt->name == "regex") regex = true;
    if (!creates) return;
    if (r.opt->name == "bundle") a.bundleDirPath = r.value;
    if (r.opt->name == "config") {
      a.configFile = r.value;
      a.hasConfigFile = true;
    }
  });
  if (!first) {
    if (creates && !a.help)
      return Error::text("crun would refuse the command line: " + first.error().message());
    return a;
  }
  if (c->namesContainer && !regex && *first < argv.size()) a.containerId = at(argv, *first);
  return a;
}

}  // namespace jcr::detail
