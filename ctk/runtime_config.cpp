/*
 * Registers the container-runtime shim with docker, containerd, podman or CRI-O, or takes it out,
 * by editing that engine's configuration file. addRuntimeCommand fills one RuntimeOptions shared
 * by the configure and remove subcommands, and runRuntime checks it, follows the file through
 * links (and for containerd through its imports), locks the file, reads it, and has the engine's
 * configure or remove function produce the new text. The result is then printed as a diff, written
 * in place with a backup, or, for an emptied TOML drop-in, deleted. Each lock is taken before its
 * read and held until the write, and a successful write ends with how to make the engine reload.
 */
#include "ctk/runtime_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>

#include "core/base/file.hpp"
#include "core/base/text.hpp"
#include "core/devices/settings.hpp"
#include "ctk/command.hpp"
#include "ctk/engines/engines.hpp"
#include "ctk/runtime_config_diff.hpp"
#include "ctk/runtime_config_file.hpp"

namespace jcr::ctk {
namespace {

// Where the package keeps what it must know at removal; it exists only where the package is
// installed. The engine files given with --config are listed there, one "ENGINE PATH" a line, so
// that the package's removal can name each one that still registers the shim.
constexpr const char* kStateDir = "/var/lib/jentor-container-runtime";

// Appends "ENGINE PATH" to the state list only where the state directory exists, and only when
// that exact line is not already there: it counts as present at the file's start or right after a
// line break.
void rememberConfigFile(const char* engine, const std::string& path) {
  struct stat st;
  if (::stat(kStateDir, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::string list = std::string(kStateDir) + "/engine-files";
  const std::string line = std::string(engine) + " " + path + "\n";
  Result<std::string> known = readRegularFile(list);
  // An unreadable or absent list is not a match, so the append below creates it.
  if (known && (known->starts_with(line) || known->find("\n" + line) != std::string::npos)) return;
  int fd = ::open(list.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // The write's result is discarded for the same reason.
  if (fd < 0) return;  // a note for the removal, never a reason to fail the command
  (void)writeAll(fd, line);
  ::close(fd);
}

// One row per supported engine: its usual file, how it reloads, and the text transforms that add
// or take out a runtime.
struct Engine {
  const char* name;
  const char* config;   // the file edited without --config
  const char* restart;  // the command that makes the engine read it; empty: read on every command
  Result<std::string> (*configure)(std::string_view, const engines::Registration&);
  Result<std::string> (*remove)(std::string_view, std::string_view);
  // Only TOML engines have an emptied file deleted rather than written.
  bool toml;  // a TOML file that remove leaves empty is deleted
};

// Podman has no restart command: it reads its drop-in on every command.
constexpr Engine kEngines[] = {
    {"docker", "/etc/docker/daemon.json", "systemctl restart docker", engines::configureDocker,
     engines::removeDocker, false},
    {"containerd", "/etc/containerd/config.toml", "systemctl restart containerd",
     engines::configureContainerd, engines::removeContainerd, true},
    {"podman", "/etc/containers/containers.conf.d/99-jentor.conf", "", engines::configurePodman,
     engines::removePodman, true},
    {"crio", "/etc/crio/crio.conf.d/99-jentor.conf", "systemctl restart crio",
     engines::configureCrio, engines::removeCrio, true},
};

// A linear search by exact name; nullptr for an unknown engine.
const Engine* findEngine(const std::string& name) {
  for (const Engine& e : kEngines)
    if (name == e.name) return &e;
  return nullptr;
}

// Valid UTF-8 without control characters.
bool isText(std::string_view s) {
  while (!s.empty()) {
    CodePoint c = decodeUtf8(s);
    if (c.len == 0 || c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) return false;
    s.remove_prefix(c.len);
  }
  return true;
}

// ASCII letters, digits, '_' and '-' only; an empty name is refused.
bool validName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// True when path is a regular file this process may execute.
bool executable(const std::string& path) {
  // stat follows links, so a link to an executable regular file passes.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Which low-level runtime the registered shim hands containers over to, and how to choose crun.
std::string runtimeNote() {
  // When the settings cannot be read, the note names runc as the default and gives the read error.
  Result<config> settings = getConfig();
  std::string now;
  if (settings) {
    for (const std::string& r : settings->runtimes)
      now += (now.empty() ? "" : ", ") + jcr::quoted(r);
    now = "runtimes = [" + now + "]";
  } else {
    now = "the default runtimes = [\"runc\"] (the file cannot be read: " +
          settings.error().message() + ")";
  }
  return "The shim hands containers over to the first runtime found of " + now + " in " +
         std::string(kSettingsPath) + "; to use crun, set runtimes = [\"crun\"] there\n";
}

}  // namespace

// The shim beside this binary wins when it is executable: /opt/j/bin/jentor-ctk gives
// /opt/j/bin/jentor-container-runtime. readlink adds no terminator, so the string is built from
// its length.
std::string defaultShimPath() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    std::string beside = dir.substr(0, dir.find_last_of('/') + 1) + "jentor-container-runtime";
    if (executable(beside)) return beside;
  }
  return "/usr/bin/jentor-container-runtime";
}

// Empty for an engine kEngines does not name.
std::string defaultConfigPath(const std::string& engine) {
  const Engine* e = findEngine(engine);
  return e ? e->config : "";
}

// Returns 0 when the file was written, deleted, already as asked or shown as a diff, and 1 on any
// error; all text goes to out and err.
int runRuntime(const RuntimeOptions& o, bool configure, std::ostream& out, std::ostream& err) {
  const std::string cmd = configure ? "runtime configure" : "runtime remove";
  const Engine* engine = findEngine(o.engine);
  // Any caller may pass options, so the engine is checked here as well as by the parser.
  if (!engine) {
    err << "jentor-ctk " << cmd << ": unknown engine \"" << o.engine
        << "\" (use docker, containerd, podman or crio)\n";
    return 1;
  }
  if (!validName(o.name)) {
    err << "jentor-ctk " << cmd << ": --name \"" << o.name
        << "\" may hold only letters, digits, '-' and '_'\n";
    return 1;
  }
  // The path checks apply to configure only; remove does not use the path.
  if (configure && !isText(o.path)) {
    err << "jentor-ctk " << cmd << ": --path " << jcr::quoted(o.path)
        << " is not plain UTF-8 text (it holds an invalid byte or a control character), which an "
           "engine's configuration file cannot carry\n";
    return 1;
  }
  if (configure && (o.path.empty() || o.path.front() != '/')) {
    err << "jentor-ctk " << cmd << ": --path \"" << o.path
        << "\" is not an absolute path; engines start the runtime from any directory\n";
    return 1;
  }
  const std::string named = o.config.empty() ? engine->config : o.config;
  // A link (to a file managed elsewhere) stays a link: the file it leads to is edited, and its
  // backup and lock go beside that file.
  Result<std::string> target = followLinks(named);
  if (!target) {
    err << "jentor-ctk " << cmd << ": " << target.error().message()
        << "; give --config the file itself\n";
    return 1;
  }
  const std::string& path = *target;
  // Held from the read to the rename: another run's change is read, never overwritten.
  Result<ConfigLock> lock = o.dryRun ? ConfigLock() : lockConfigFile(path);
  if (!lock) {
    err << "jentor-ctk " << cmd << ": " << lock.error().message()
        << "; check that the directory is writable\n";
    return 1;
  }
  auto file = readConfigFile(path);
  if (!file) {
    err << "jentor-ctk " << cmd << ": " << file.error().message() << "\n";
    return 1;
  }
  // containerd uses the CRI plugin's table of the last file among those the main file imports
  // that holds one: that file is edited, under its own lock as well.
  std::optional<Result<ConfigLock>> importLock;
  // Only an existing containerd file is searched for imports.
  if (std::string_view(engine->name) == "containerd" && file->exists) {
    auto files = engines::containerdFiles(path, file->text);
    if (!files) {
      err << "jentor-ctk " << cmd << ": " << path << ": " << files.error().message()
          << "; the file is left unchanged\n";
      return 1;
    }
    for (const std::string& w : files->warnings)
      err << "jentor-ctk " << cmd << ": warning: " << w << "\n";
    // The main file's lock stays held in lock while the imported file is locked and read in its
    // place.
    if (files->edit != path) {
      err << "jentor-ctk " << cmd << ": note: " << path << " imports " << files->edit
          << ", whose CRI plugin table replaces that of the files before it: editing "
          << files->edit << "\n";
      importLock.emplace(o.dryRun ? ConfigLock() : lockConfigFile(files->edit));
      if (!*importLock) {
        err << "jentor-ctk " << cmd << ": " << importLock->error().message()
            << "; check that the directory is writable\n";
        return 1;
      }
      file = readConfigFile(files->edit);
      if (!file) {
        err << "jentor-ctk " << cmd << ": " << file.error().message() << "\n";
        return 1;
      }
    }
  }
  // After an import redirect this is the imported file, which every later message and write uses.
  const std::string shown = file->path;
  auto edited =
      configure ? engine->configure(file->text, {o.name, o.path, o.setAsDefault, o.unsetAsDefault})
                : engine->remove(file->text, o.name);
  if (!edited) {
    err << "jentor-ctk " << cmd << ": " << shown << ": " << edited.error().message()
        << "; the file is left unchanged\n";
    return 1;
  }
  // Only a warning: the registration is still written.
  if (configure && !executable(o.path)) {
    err << "jentor-ctk " << cmd << ": warning: --path " << o.path
        << " is not an executable file here; the engine will fail to start containers with this "
           "runtime until the shim is installed there\n";
  }
  // A drop-in that a link leads to is emptied rather than deleted, which would leave the link
  // dangling.
  const bool drop = engine->toml && file->exists && !configure && shown == named &&
                    edited->find_first_not_of(" \t\r\n") == std::string::npos;
  // A blank drop-in to delete still goes on even when remove changed no text.
  if (*edited == file->text && !drop) {
    out << shown << ": " << (configure ? "already registers" : "does not register")
        << " the runtime \"" << o.name << "\"; nothing to change\n";
    return 0;
  }
  if (o.dryRun) {
    // A new file's old side and a deleted file's new side are named /dev/null, as diff shows
    // creations and deletions.
    Result<std::string> diff =
        unifiedDiff(file->text, drop ? "" : *edited, file->exists ? shown : "/dev/null",
                    drop ? "/dev/null" : shown);
    if (!diff) {
      err << "jentor-ctk " << cmd << ": --dry-run: " << diff.error().message()
          << "; check that diff(1) is installed (diffutils)\n";
      return 1;
    }
    out << *diff;
    return 0;
  }
  Status written = drop ? deleteConfigFile(*file) : replaceConfigFile(*file, *edited);
  if (!written) {
    err << "jentor-ctk " << cmd << ": " << written.error().message()
        << "; check that the directory is writable\n";
    return 1;
  }
  // The named path, link included, is listed only after a successful write to an explicit
  // --config.
  if (configure && !o.config.empty()) rememberConfigFile(engine->name, named);
  out << (drop ? "Deleted " : "Wrote ") << shown;
  if (shown != named) out << " (the target of the link " << named << ", which stays)";
  // backupPath is only mentioned when there was an old file to keep.
  if (file->exists) out << " (the old file is kept as " << backupPath(shown) << ")";
  out << "\n";
  // An empty restart string means the engine reads the change at its next command.
  if (*engine->restart)
    out << "Restart " << engine->name << " to apply the change: " << engine->restart << "\n";
  else
    out << engine->name << " reads the change at its next command: nothing to restart\n";
  if (configure) out << runtimeNote();
  return 0;
}

Command addRuntimeCommand(CLI::App& parent) {
  CLI::App* app = parent.add_subcommand("runtime", "Register the shim with a container engine");
  app->require_subcommand(1);
  // One options object serves both subcommands; require_subcommand(1) lets only one of them be
  // parsed.
  auto o = std::make_shared<RuntimeOptions>();
  // Computed before parsing so that capture_default_str shows it in the help.
  o->path = defaultShimPath();
  const std::vector<std::string> names{"docker", "containerd", "podman", "crio"};
  CLI::App* conf = app->add_subcommand("configure", "Register the shim in the engine's settings");
  CLI::App* rm = app->add_subcommand("remove", "Take the shim out of the engine's settings");
  for (CLI::App* sub : {conf, rm}) {
    sub->add_option("--engine", o->engine, "docker, containerd, podman or crio")
        ->required()
        ->check(CLI::IsMember(names));
    sub->add_option("--config", o->config,
                    "The file to edit (default: the engine's usual file, see the man page)");
    sub->add_option("--name", o->name, "The runtime's name in the engine")->capture_default_str();
    sub->add_flag("--dry-run", o->dryRun, "Print the change as a unified diff, write nothing");
  }
  conf->add_option("--path", o->path,
                   "Absolute path of the shim (default: the one beside jentor-ctk, else "
                   "/usr/bin/jentor-container-runtime)")
      ->capture_default_str();
  CLI::Option* set =
      conf->add_flag("--set-as-default", o->setAsDefault, "Make it the engine's default runtime");
  conf->add_flag("--unset-as-default", o->unsetAsDefault,
                 "Stop it being the engine's default runtime, keeping it registered")
      ->excludes(set);
  // configure's parsed state decides between configure and remove.
  return {app, [o, conf] { return runRuntime(*o, conf->parsed(), std::cout, std::cerr); }};
}

}  // namespace jcr::ctk
