#include "args.hpp"

#include <string_view>

namespace jcr {

Result<args> getArgs(std::span<const char* const> argv) {
  args a;
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string_view e = argv[i] ? argv[i] : "";
    if (e == "--bundle" || e == "-b") {
      if (i + 1 == argv.size()) return Error::text("bundle option needs an argument");
      a.bundleDirPath = argv[i + 1] ? argv[i + 1] : "";
      // The value is examined again in its own turn: no skip here.
    } else if (e == "create") {
      a.cmd = "create";
    }
  }
  return a;
}

}  // namespace jcr
