// jentor-ctk cdi list: the jentor.com/device devices of the CDI directories, the file each comes
// from, and the conflicts that make engines refuse them.
#include "ctk/cdi_list.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>

#include "core/host/cdi.hpp"
#include "ctk/command.hpp"
#include "ctk/output.hpp"

namespace jcr::ctk {
namespace {

// The CDI files of the directory, in name order; a missing directory has none.
Result<std::vector<std::string>> specNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return names;
    return Error::withErrno(dir + ": cannot list the directory", errno);
  }
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (cdi::fileFormat(name)) names.push_back(dir + "/" + name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

struct Options {
  std::vector<std::string> dirs = kCdiDirs;
  bool json = false;
};

int list(const Options& o) {
  FoundSpecs found = findSpecs(o.dirs);
  for (const std::string& p : found.problems) {
    std::fprintf(stderr, "jentor-ctk cdi list: warning: %s\n", p.c_str());
  }
  Table table{{"DEVICE", "FILE"}, {}};
  Json out = Json::array();
  for (const cdi::SpecFile& f : found.specs) {
    for (const cdi::FileDevice& d : f.devices) {
      std::string name = std::string(cdi::kKind) + "=" + d.name;
      table.rows.push_back({name, f.path});
      out.push_back({{"device", name}, {"file", f.path}});
    }
  }
  bool ok =
      o.json ? put(stdout, jsonText(out)) : put(stdout, renderTable(table, colourWanted(stdout)));
  if (!ok) return fail("cdi list", Error::withErrno("write standard output", errno));
  // A directory that cannot be listed may hold specs that engines (running as root) read.
  if (!found.unlisted.empty()) {
    return fail("cdi list", Error::text("error: " + found.unlisted.front() +
                                        "; the list lacks what it holds: run as a user who may "
                                        "read it (root)"));
  }
  // Engines give a directory later in their list precedence over an earlier one (/var/run/cdi
  // over /etc/cdi); two files of one directory that name the same devices are a conflict, and
  // engines then refuse those devices.
  std::map<std::string, std::vector<std::string>> byDir;
  for (const cdi::SpecFile& f : found.specs)
    byDir[std::filesystem::path(f.path).parent_path().string()].push_back(f.path);
  for (const auto& [dir, files] : byDir) {
    if (files.size() < 2) continue;
    std::string names;
    for (const std::string& f : files) names += (names.empty() ? "" : ", ") + f;
    return fail("cdi list",
                Error::text("error: the kind " + std::string(cdi::kKind) + " is in " +
                            std::to_string(files.size()) + " files of " + dir + " (" + names +
                            "); engines refuse a kind given twice, and with it every device of "
                            "it: keep one file and remove the others"));
  }
  if (found.specs.size() > 1) {
    std::fprintf(stderr,
                 "jentor-ctk cdi list: note: the kind %s is in %zu directories; engines use the "
                 "file in the one read last (%s) for every device it names\n",
                 std::string(cdi::kKind).c_str(), found.specs.size(),
                 found.specs.back().path.c_str());
  }
  return 0;
}

}  // namespace

FoundSpecs findSpecs(const std::vector<std::string>& dirs) {
  FoundSpecs found;
  for (const std::string& dir : dirs) {
    Result<std::vector<std::string>> names = specNames(dir);
    if (!names) {
      found.unlisted.push_back(names.error().message());
      continue;
    }
    for (const std::string& path : *names) {
      Result<cdi::SpecFile> spec = cdi::readSpecFile(path);
      if (!spec) {
        found.problems.push_back(spec.error().message() +
                                 " (when it is a spec of this kind, engines refuse it)");
        continue;
      }
      if (spec->kind == cdi::kKind) found.specs.push_back(std::move(*spec));
    }
  }
  return found;
}

Command addCdiListCommand(CLI::App& cdi) {
  CLI::App* app = cdi.add_subcommand(
      "list",
      "List the jentor.com/device devices in the CDI directories and the file each comes from; "
      "the kind in two files is an error (exit 1)");
  auto o = std::make_shared<Options>();
  app->add_option("--dir", o->dirs,
                  "A CDI directory to read, in place of /etc/cdi and /var/run/cdi (one a --dir)")
      ->capture_default_str()
      ->allow_extra_args(false);
  addFormatOptions(app, o->json);
  return {app, [o] { return list(*o); }};
}

}  // namespace jcr::ctk
