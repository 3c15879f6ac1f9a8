// jentor-ctk cdi list: the jentor.com/device devices of the CDI directories, the file each comes
// from, and the conflicts that make engines refuse them.
#include "ctk/cdi_list.hpp"

#include <dirent.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>

#include "core/base/file.hpp"
#include "core/host/cdi.hpp"
#include "ctk/command.hpp"

namespace jcr::ctk {
namespace {

// YAML as JSON: plain scalars that read as whole numbers become numbers, the rest texts.
Json yamlJson(const YAML::Node& n) {
  if (n.IsMap()) {
    Json j = Json::object();
    for (const auto& kv : n) j[kv.first.as<std::string>()] = yamlJson(kv.second);
    return j;
  }
  if (n.IsSequence()) {
    Json j = Json::array();
    for (const auto& v : n) j.push_back(yamlJson(v));
    return j;
  }
  if (!n.IsScalar()) return nullptr;
  const std::string& text = n.Scalar();
  if (n.Tag() != "!" && !text.empty() &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::stoll(text);
  }
  return text;
}

std::vector<std::string> specNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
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
  for (const SpecFile& f : found.specs) {
    for (const Json& d : f.spec.value("devices", Json::array())) {
      std::string name = std::string(cdi::kKind) + "=" + d.value("name", "");
      table.rows.push_back({name, f.path});
      out.push_back({{"device", name}, {"file", f.path}});
    }
  }
  bool ok =
      o.json ? put(stdout, jsonText(out)) : put(stdout, renderTable(table, colourWanted(stdout)));
  if (!ok) return fail("cdi list", Error::withErrno("write standard output", errno));
  // Engines give a directory later in their list precedence over an earlier one (/var/run/cdi
  // over /etc/cdi); two files of one directory that name the same devices are a conflict, and
  // engines then refuse those devices.
  std::map<std::string, std::vector<std::string>> byDir;
  for (const SpecFile& f : found.specs)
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

Result<Json> readSpecFile(const std::string& path) {
  Result<cdi::Format> format = cdi::fileFormat(path);
  if (!format) return format.error();
  Result<std::string> text = readRegularFile(path);
  if (!text) return text.error();
  try {
    if (*format == cdi::Format::Json) return Json::parse(*text);
    return yamlJson(YAML::Load(*text));
  } catch (const std::exception& e) {
    return Error::text(path + ": not a CDI spec that can be read: " + e.what());
  }
}

FoundSpecs findSpecs(const std::vector<std::string>& dirs) {
  FoundSpecs found;
  for (const std::string& dir : dirs) {
    for (const std::string& path : specNames(dir)) {
      Result<Json> spec = readSpecFile(path);
      if (!spec) {
        found.problems.push_back(spec.error().message() +
                                 " (when it is a spec of this kind, engines refuse it)");
        continue;
      }
      if (spec->is_object() && spec->value("kind", "") == cdi::kKind) {
        found.specs.push_back({path, std::move(*spec)});
      }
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
                  "A CDI directory to read, in place of /etc/cdi and /var/run/cdi")
      ->capture_default_str();
  addFormatOptions(app, o->json);
  return {app, [o] { return list(*o); }};
}

}  // namespace jcr::ctk
