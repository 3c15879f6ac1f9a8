// jentor-ctk cdi validate [FILE]: a CDI spec against this host now. Stale: a node that is gone or
// has another type or other numbers, an identifier whose nodes moved, one that vanished or one the
// spec lacks.
#include <cerrno>
#include <map>
#include <memory>

#include "core/devices/inject.hpp"
#include "core/host/cdi.hpp"
#include "core/host/cdi_file.hpp"
#include "ctk/cdi_list.hpp"
#include "ctk/command.hpp"
#include "ctk/output.hpp"

namespace jcr::ctk {
namespace {

// Holds the command's options; dirs is consulted only when file is empty.
struct Options {
  std::string file;  // empty: the one file cdi list finds
  std::vector<std::string> dirs = kCdiDirs;
};

// "c 120:0"
std::string numbers(const std::string& type, int64_t major, int64_t minor) {
  return type + " " + std::to_string(major) + ":" + std::to_string(minor);
}

std::string nodeText(const cdi::FileNode& n) {
  // A field the spec left out prints as ? or -1, so a node with no minor renders as "c 120:-1" and
  // is reported as changed rather than skipped.
  return numbers(n.type.value_or("?"), n.major.value_or(-1), n.minor.value_or(-1));
}

std::vector<std::string> pathsOf(const std::vector<cdi::FileNode>& nodes) {
  std::vector<std::string> paths;
  for (const cdi::FileNode& n : nodes) paths.push_back(n.path);
  return paths;
}

std::vector<std::string> pathsOf(const std::vector<DeviceNode>& nodes) {
  std::vector<std::string> paths;
  // Copies each path into a std::string so both overloads give vectors that compare directly.
  for (const DeviceNode& n : nodes) paths.push_back(std::string(n.device.path));
  return paths;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
  // An empty list reads as "none" in the moved message, so it never ends with a blank.
  return s.empty() ? "none" : s;
}

// The nodes of the file's edits that /dev no longer holds as written.
void checkNodes(const std::string& where, const std::vector<cdi::FileNode>& nodes,
                std::vector<std::string>& stale) {
  for (const cdi::FileNode& n : nodes) {
    // Each node is looked up on the live host, so the result reflects /dev now, not when the spec
    // was written.
    Result<oci::LinuxDevice> now = deviceFromPath(n.path);
    if (!now) {
      // Only ENOENT counts as gone; any other failure is reported with its own message.
      bool gone = now.error().isErrno() && now.error().errnum() == ENOENT;
      stale.push_back(where + ": node " + n.path +
                      (gone ? " is gone" : ": " + now.error().message()));
      continue;
    }
    std::string host = numbers(now->type.str(), now->major, now->minor);
    // Comparing the rendered text checks type, major and minor at once: "c 120:0" against "c
    // 120:1" is stale.
    if (host != nodeText(n)) {
      stale.push_back(where + ": node " + n.path + " is " + host + " now, the CDI spec says " +
                      nodeText(n));
    }
  }
}

int validate(const Options& o) {
  std::string file = o.file;
  if (file.empty()) {
    // Any directory that cannot be listed stops the default choice, since it could hold a second
    // file of the kind.
    FoundSpecs found = findSpecs(o.dirs);
    if (!found.unlisted.empty()) {
      return fail("cdi validate",
                  Error::text(found.unlisted.front() + "; give FILE, or run as a user who may "
                                                       "read the directory (root)"));
    }
    // Zero files and several files fail differently: zero suggests generating one, several points
    // to cdi list.
    if (found.specs.size() != 1) {
      return fail("cdi validate",
                  Error::text(found.specs.empty()
                                  ? "no spec of kind " + std::string(cdi::kKind) +
                                        " in the CDI directories; give FILE, or write one with "
                                        "`jentor-ctk cdi generate --output /etc/cdi/jentor.json`"
                                  : "the kind " + std::string(cdi::kKind) +
                                        " is in several files; `jentor-ctk cdi list` names them"));
    }
    file = found.specs.front().path;
  }
  Result<cdi::SpecFile> spec = cdi::readSpecFile(file);
  if (!spec) return fail("cdi validate", spec.error());
  if (spec->kind != cdi::kKind) {
    return fail("cdi validate",
                Error::text(file + ": not a spec of kind " + std::string(cdi::kKind)));
  }
  Result<cdi::Spec> built = cdi::build();
  if (!built) return fail("cdi validate", built.error());

  std::vector<std::string> stale;
  // Spec-wide nodes are only checked against /dev; they belong to no identifier and are not
  // matched with the host's devices.
  checkNodes("spec-wide edits", spec->common, stale);
  std::map<std::string, std::vector<std::string>> hostDevices;
  // Keyed by identifier; the loop below erases each one the spec names, so what is left is on the
  // host but missing from the spec.
  for (const cdi::Device& d : built->devices) hostDevices[d.name] = pathsOf(d.nodes);
  for (const cdi::FileDevice& d : spec->devices) {
    std::string where = "identifier " + d.name;
    checkNodes(where, d.nodes, stale);
    auto host = hostDevices.find(d.name);
    if (host == hostDevices.end()) {
      stale.push_back(where + " is no longer on this host");
      continue;
    }
    // The vectors compare in order, so the same paths listed in another order also count as moved.
    if (pathsOf(d.nodes) != host->second) {
      stale.push_back(where + " moved: the CDI spec gives " + joined(pathsOf(d.nodes)) +
                      ", this host now " + joined(host->second));
    }
    hostDevices.erase(host);
  }
  for (const auto& [name, paths] : hostDevices) {
    stale.push_back("identifier " + name + " is on this host but not in the CDI spec");
  }
  if (stale.empty()) {
    // A failed write to standard output turns an up-to-date result into exit 1.
    return put(stdout, file + ": up to date with this host\n") ? 0 : 1;
  }
  std::string text =
      file + ": stale; write it again: jentor-ctk cdi generate --output " + file + "\n";
  for (const std::string& s : stale) text += "  " + s + "\n";
  // The stale report goes to standard error, and exit is 1 whether or not that write succeeds.
  put(stderr, text);
  return 1;
}

}  // namespace

Command addCdiValidateCommand(CLI::App& cdi) {
  CLI::App* app = cdi.add_subcommand(
      "validate",
      "Check a CDI spec against this host: nodes gone or changed, identifiers moved or vanished "
      "(exit 1 when stale)");
  auto o = std::make_shared<Options>();
  app->add_option("FILE", o->file, "The CDI spec (default: the one file `cdi list` finds)");
  // Affects only the search for a default FILE; a FILE given explicitly ignores it.
  app->add_option("--dir", o->dirs, "A CDI directory to look in for the default FILE (one a --dir)")
      ->capture_default_str()
      ->allow_extra_args(false);
  return {app, [o] { return validate(*o); }};
}

}  // namespace jcr::ctk
