// The command-line scan: the bundle option and the word create.
#pragma once

#include <span>
#include <string>

#include "result.hpp"

namespace jcr {

struct args {
  std::string bundleDirPath;  // the element after the last "--bundle"/"-b"; empty when none
  std::string cmd;            // "create" when some element equals it, else empty
};

// Scans the whole command line, element 0 included. Fails when a bundle option is the last element.
Result<args> getArgs(std::span<const char* const> argv);

}  // namespace jcr
