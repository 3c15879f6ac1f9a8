// The low-level runtime of the runtimes setting: the first entry found, and the grammar of its
// command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "shim/args.hpp"

namespace jcr {

struct Runtime {
  std::string path;  // as found: an absolute entry as given, a name joined to its PATH directory
  Grammar grammar = Grammar::runc;
};

// The grammar of the runtime at path, by its file name once symbolic links are followed: "runc",
// or "crun" (also "krun" and "crun-*", crun's own other names); any other name is unknown.
Grammar grammarOf(const std::string& path);

// The first entry of the runtimes setting that is found: an absolute path when it is an
// executable file (as lookPath qualifies one), a name looked up in pathEnv (kDefaultPath when
// empty). With one entry the error is its own; with several it names each.
Result<Runtime> findRuntime(const std::vector<std::string>& entries, std::string_view pathEnv);

}  // namespace jcr
