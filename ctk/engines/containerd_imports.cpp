// containerd's `imports`: the files a config.toml imports are read after it, in order (each
// pattern's matches sorted by name), and a plugin's table in a later file replaces that plugin's
// table of the files before it whole (`containerd config dump` shows the result). So the CRI
// plugin's runtimes are those of the last file that holds the plugin's table, and that is the file
// to edit. disabled_plugins adds up over the files. containerd 1.6 takes a relative pattern from
// its working directory, not from the importing file's: "/" for the service, so here too.
#include <glob.h>

#include <algorithm>

#include "core/base/file.hpp"
#include "core/base/toml.hpp"
#include "ctk/engines/engines.hpp"

namespace jcr::ctk::engines {
namespace {

constexpr size_t kMaxFiles = 256;  // a loop of imports ends here

struct Walk {
  std::vector<std::string> files;       // in merge order, the main file first
  std::vector<std::string> disabledIn;  // "FILE: ID" for each file disabling the CRI plugin
  std::string criFile;                  // the last file holding the CRI plugin's table
};

Status visit(const std::string& path, std::string_view text, Walk& w) {
  if (w.files.size() >= kMaxFiles)
    return Error::text("more than " + std::to_string(kMaxFiles) + " files through `imports`");
  w.files.push_back(path);
  // toml++ must not see what it cannot read (core/base/toml.hpp); the main file's edit reports
  // its own errors with their place.
  const bool main = w.files.size() == 1;
  if (std::optional<TomlRefusal> no = unreadableByToml(text)) {
    if (main) return {};
    return Error::text(path + ": line " + std::to_string(no->place.line) + ", column " +
                       std::to_string(no->place.column) + ": " + no->why);
  }
  toml::parse_result r = toml::parse(text);
  if (!r) {
    if (main) return {};
    return Error::text(path + ": line " + std::to_string(r.error().source().begin.line) +
                       ", column " + std::to_string(r.error().source().begin.column) + ": " +
                       std::string(r.error().description()));
  }
  const toml::table& t = r.table();
  for (const char* id : {"io.containerd.grpc.v1.cri", "io.containerd.cri.v1.runtime"})
    if (t.at_path("plugins").as_table() && t["plugins"].as_table()->contains(id)) w.criFile = path;
  if (const toml::array* off = t["disabled_plugins"].as_array()) {
    for (const auto& e : *off) {
      auto id = e.value<std::string>();
      if (id && (*id == "cri" || *id == "io.containerd.grpc.v1.cri" ||
                 *id == "io.containerd.cri.v1.runtime"))
        w.disabledIn.push_back(path + " disables \"" + *id + "\"");
    }
  }
  const toml::array* imports = t["imports"].as_array();
  if (!imports) return {};
  for (const auto& e : *imports) {
    auto pattern = e.value<std::string>();
    if (!pattern) return Error::text(path + ": `imports` holds something other than a string");
    std::string p = pattern->front() == '/' ? *pattern : "/" + *pattern;
    if (p == path) continue;  // containerd lists the main file among its imports itself
    glob_t g{};
    std::vector<std::string> matches;
    // A pattern that matches nothing imports nothing; a plain name must be there.
    const bool wild = p.find_first_of("*?[") != std::string::npos;
    if (::glob(p.c_str(), wild ? 0 : GLOB_NOCHECK, nullptr, &g) == 0)
      for (size_t i = 0; i < g.gl_pathc; ++i) matches.emplace_back(g.gl_pathv[i]);
    ::globfree(&g);
    for (const std::string& m : matches) {
      if (std::find(w.files.begin(), w.files.end(), m) != w.files.end()) continue;
      Result<std::string> imported = readRegularFile(m);
      if (!imported)
        return Error::text(path + " imports " + m +
                           ", which cannot be read: " + imported.error().message());
      if (Status s = visit(m, *imported, w); !s) return s;
    }
  }
  return {};
}

}  // namespace

Result<ContainerdFiles> containerdFiles(const std::string& path, std::string_view text) {
  Walk w;
  if (Status s = visit(path, text, w); !s) return s.error();
  ContainerdFiles out;
  out.edit = w.criFile.empty() ? path : w.criFile;
  out.imported = w.files.size() > 1;
  for (const std::string& d : w.disabledIn)
    out.warnings.push_back(
        "containerd's CRI plugin is disabled (" + d +
        " in disabled_plugins): no pod runs with any of its runtimes until it is taken out");
  return out;
}

}  // namespace jcr::ctk::engines
