// The CDI spec files of this package's kind that engines would read: shared by cdi list, cdi
// validate and cdi generate's warning.
#pragma once

#include <string>
#include <vector>

#include "core/host/cdi_file.hpp"

namespace jcr::ctk {

// The directories engines read CDI specs from, in their order.
inline const std::vector<std::string> kCdiDirs = {"/etc/cdi", "/var/run/cdi"};

struct FoundSpecs {
  std::vector<cdi::SpecFile> specs;   // files of kind jentor.com/device, directory by directory
  std::vector<std::string> problems;  // "FILE: why" for the *.json and *.yaml files not read
  // "DIR: why" for the directories that exist but cannot be listed: what they hold is unknown.
  std::vector<std::string> unlisted;
};

// The *.json and *.yaml files of the directories (each in name order) that hold the kind; a
// missing directory holds none.
FoundSpecs findSpecs(const std::vector<std::string>& dirs);

}  // namespace jcr::ctk
