// Registering the shim in one engine's configuration file. Every function takes the file's text
// ("" for a file that does not exist yet) and returns the new text; it returns the same text when
// the file already says what is asked. Everything else in the file is kept. An error says why the
// text cannot be edited (it does not parse, or its layout is beyond these edits).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace jcr::ctk::engines {

struct Registration {
  std::string name;  // the runtime's name in the engine, e.g. "jentor"
  std::string path;  // absolute path of the shim
  bool setAsDefault = false;
  bool unsetDefault = false;  // the engine's default stops being this runtime; the runtime stays
};

// Docker's daemon.json: "runtimes" and "default-runtime".
Result<std::string> configureDocker(std::string_view text, const Registration& r);
Result<std::string> removeDocker(std::string_view text, std::string_view name);

// containerd's config.toml, layouts of config version 2 and 3: a runtime handler of the CRI plugin.
Result<std::string> configureContainerd(std::string_view text, const Registration& r);
Result<std::string> removeContainerd(std::string_view text, std::string_view name);

// Which file of a containerd config.toml and the files it imports holds the CRI plugin's settings
// that containerd uses, and what would keep the plugin from serving pods.
struct ContainerdFiles {
  std::string edit;                   // the file to edit: the main file or one it imports
  bool imported = false;              // the main file imports others
  std::vector<std::string> warnings;  // the CRI plugin disabled, and by which file
};
// Reads the files path (whose text is given) imports, as containerd merges them; an error names
// an imported file that cannot be read or parsed.
Result<ContainerdFiles> containerdFiles(const std::string& path, std::string_view text);

// podman's containers.conf (the main file or a drop-in): [engine.runtimes] and [engine] runtime.
Result<std::string> configurePodman(std::string_view text, const Registration& r);
Result<std::string> removePodman(std::string_view text, std::string_view name);

// CRI-O's crio.conf (the main file or a drop-in): [crio.runtime.runtimes.NAME], default_runtime.
Result<std::string> configureCrio(std::string_view text, const Registration& r);
Result<std::string> removeCrio(std::string_view text, std::string_view name);

}  // namespace jcr::ctk::engines
