// The CDI spec files of this package's kind that engines would read: shared by cdi list, cdi
// validate and cdi generate's warning.
#pragma once

#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "ctk/output.hpp"

namespace jcr::ctk {

// The directories engines read CDI specs from, in their order.
inline const std::vector<std::string> kCdiDirs = {"/etc/cdi", "/var/run/cdi"};

struct SpecFile {
  std::string path;
  Json spec;
};

struct FoundSpecs {
  std::vector<SpecFile> specs;        // files of kind jentor.com/device, directory by directory
  std::vector<std::string> problems;  // "FILE: why" for the *.json and *.yaml files not read
};

// A CDI spec file, JSON or YAML by its name, as JSON (YAML's unquoted numbers become numbers).
Result<Json> readSpecFile(const std::string& path);

// The *.json and *.yaml files of the directories (each in name order) that hold the kind; a
// missing directory holds none.
FoundSpecs findSpecs(const std::vector<std::string>& dirs);

}  // namespace jcr::ctk
